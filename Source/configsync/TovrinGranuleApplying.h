#pragma once
// TovrinGranuleApplying: the engine that turns granules into changes of the live configuration.
// Reach it through TovrinGranule (TovrinGranule.h):
//   TovrinGranule::internalApplyGranules(granules);   // then persist them (saving and announcing)
//
// A batch is applied in order, one granule at a time under the configuration lock; whole batches
// follow each other (a class-wide monitor, always taken before the configuration lock: never start
// a batch while holding that lock). Each granule is logged (level 5, "logGranule: ...") and its
// path walked through the document of TovrinConfiguration::shared():
//   tovrin{rooms}[0]{devices}[1]{name}   the key "name" of that device record
//   state{lastActivities}{R-1}           the state keys live at the document's top level too
//   tovrin / state alone                 the whole level is brought to the value; the other level's
//                                        keys and "sync" are kept
//   images/tv.png                        the file in the settings directory's "images"
//   images with dataKey "list"           removes the image files the list does not name
// Operations: 1 modify, 2 add (index = count appends), 3 delete. The walk copies each container on
// its path into the configuration's open edit (untouched siblings stay shared) and the document is
// published, frozen, after every granule. What is stored is a deep immutable copy of the value; an
// equal value of the same family leaves the stored one (and its identity) alone.
//   channels alone                       the whole channel guides (TovrinGuides::syncGuides)
//   codes alone                          the whole user codes (the code sets' syncUserCodes)
//
// What is refused, logged (context "sync") and changes nothing more: an unknown operation, an
// empty or malformed path, a step into a missing parent or through a value of the wrong kind, an
// index out of bounds, a value that a property list cannot hold (null, sets), a file atom below
// the level root. A batch goes on with the next granule after a refused one; nothing applied is
// undone.
//
// The builders compare a wanted value with an array element or a dictionary entry and give the
// granule to send, or nothing when there is nothing to do. itemGranulesForPath() reads the current
// contents at a path as modify granules (for a peer that asks what differs).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinGranuleApplying {
public:
    static constexpr std::uint64_t applicationStateApplied = 1;
    static constexpr std::uint64_t applicationStateRejected = 2;
    static constexpr std::uint64_t applicationStateQueued = 3;
    static constexpr std::uint64_t applicationStateDequeued = 4;
    static constexpr std::uint64_t applicationStateRead = 5;

    // This process holds the hub role.
    static bool isServerDevice();
    // "applied", "rejected", "queued", "dequeued", "read" or "<unknown>".
    static std::string tovrinGranuleApplicationStateStringFromApplicationState(std::uint64_t applicationState);
    // One level-5 line; values under credential keys are shown as "<redacted>".
    static void logGranule(const Value& granule, std::uint64_t applicationState);

    static void internalApplyGranules(const Array& granules);
    // One granule of a running batch (called outside a batch it logs and goes on).
    static void internalApplyGranule(const Value& granule);

    // The path walk; the caller holds the configuration lock.
    static void updateConfigurationPath(std::string_view path, std::uint64_t operation,
                                        const std::optional<std::string>& key, const Value& value);
    static void applyGranuleOperation(std::uint64_t operation, const Value& toArray, const Value& value, std::int64_t index);
    static void applyGranuleOperation(std::uint64_t operation, const Value& toDictionary, const Value& value,
                                      const std::optional<std::string>& key);
    // A file at an absolute path; the value must be non-empty data for every operation.
    static void applyGranuleOperation(std::uint64_t operation, const std::string& toPath, const Value& value);
    static void replaceConfigRootLevel(std::uint64_t level, const Value& value);
    // Removes the entries of the directory (relative to the settings directory) not named in the list.
    static void prunePath(std::string_view path, const Array& usingFileList);

    static std::optional<MutableDictionary> createGranuleForArray(const Value& array, std::string_view atPath,
                                                                  const Value& value, std::int64_t index,
                                                                  std::uint64_t operation);
    static std::optional<MutableDictionary> createGranuleForDictionary(const Value& dictionary, std::string_view atPath,
                                                                       const Value& value,
                                                                       const std::optional<std::string>& key);

    static std::optional<Array> itemGranulesForPath(std::string_view path);
};
