#pragma once
// TiVoGuide: the TiVo family of an activity's guide: the DVR's recordings (the playlist state's
// "recordings", stored by the activity) as rows, the episodes of each season pass folded into one
// folder row, details that complete a row, and cover art downloaded once into the guide's image
// cache (GuideImageQueue: "gic" in the caches directory, files named by the digest of the key).
//
//   TiVoGuide(guide).tivoIncPlaylistSubscriptionFilterID(std::nullopt);   // 32034: the top list
//   TiVoGuide(guide).tivoIncPlaylistItem(details);                       // 32028: season, episode, art
//
// A row's key is its "collectionId" (folders) or "contentId"; its image is the cached file of that
// key, with "tivo:" made "tivo-".
//
// Threads: the guide's (downloads complete on the same loop).

#include <optional>
#include <string>

#include "platform/Value.h"

class GuideDelegate;

class TiVoGuide {
public:
    explicit TiVoGuide(GuideDelegate& guide) : guide_(guide) {}

    // The rows of the recordings: all of them grouped (no filter), or one season pass's.
    static Array tivoRows(const Value& recordings, const std::optional<std::string>& filter, GuideDelegate& guide);
    static std::optional<std::string> tivoRowKey(const Value& row);
    // The season pass a recording belongs to (its first subscription, when that is a season pass).
    static std::optional<std::string> tivoSeasonPassID(const Value& recording);
    // "yyyy-MM-dd HH:mm:ss" (GMT) as the DVR writes start times; nothing when unreadable.
    static std::optional<Date> tivoDateFromString(const std::string& text);

    void tivoIncPlaylistSubscriptionFilterID(const std::optional<std::string>& filter);
    void tivoIncPlaylistItem(const Value& details);
    // An image was stored under `key` (either form of the prefix): the row that shows it is redrawn.
    void tivoItemRefreshImage(const std::string& key);

private:
    GuideDelegate& guide_;
};
