#pragma once
// TovrinGranuleStoredConfigurations: a whole configuration as a short list of "add" granules, one
// per level with the level's entire content, then the image files and the list of image files.
// Reach it through TovrinGranule (TovrinGranule.h):
//   auto granules = TovrinGranule::itemGranulesFromConfigAtPath(settingsDirectory);
//
// The list, in order:
//   tovrin   (add)  the configuration without the five state keys ("sync" removed when read from
//                   a directory or a backup, kept for an in-memory configuration)
//   state    (add)  the five state keys present ("lastActivities", ...); empty when none is
//   channels (add)  "TovrinChannels.plist" or {}       codes (add)  "TovrinCodes.plist" or []
//   images/<name> (modify) one per non-empty image file, then the file-list granule of level 7
//
// Sources: a configuration directory ("Tovrin.plist", the two optional property lists and the
// folder "images"), a configuration dictionary in memory with the directory of its files, or a
// service backup (gzip-compressed property list {"config", "channels", "codes", "images"}).
// Every failure logs once (level 1, "sync") and gives nothing: never a partial list. A backup is
// outside input: it is shown in log lines only in its masked form, and image names that could
// leave the images directory are refused by the granule paths.

#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinGranuleStoredConfigurations {
public:
    static std::optional<Array> itemGranulesFromConfigAtPath(const std::string& path);
    static std::optional<Array> itemGranulesFromConfig(const Dictionary& config, const std::string& atPath, bool includeImages);
    static std::optional<Array> itemGranulesFromTovrinServiceBackupData(const Bytes& data);
    static std::optional<Array> internalItemGranulesFromConfigPartsTovrinData(const Value& tovrinData, const Value& state,
                                                                              const Value& channels, const Value& codes);
    static std::optional<Array> itemGranulesFromHashGranule(const Value& hashGranule);
    // The granules of the state level, in order; nothing when none remains.
    static std::optional<Array> jsonEncodedWidgetGranulesFromJSONEncodedItemGranules(const Array& itemGranules);
};
