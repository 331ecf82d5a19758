#pragma once
// The rules every Kodi list builder shares (KodiGuideFamily's rows): detail texts, orders, the
// watched value and the play-queue test. Internal to the Kodi family's files.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ObjectHelpers.h"
#include "foundation/StringComparison.h"
#include "foundation/StringDisplay.h"
#include "foundation/UnicodeText.h"
#include "guide/GuideDelegate.h"
#include "platform/Value.h"

inline std::optional<std::string> kodiRowText(const Value& record, std::string_view key) { return record.objectForKey(key).asString(); }

// "3 songs", "1 song"; nothing without a count.
inline std::optional<std::string> kodiRowCountText(const Value& count, const char* singular, const char* plural) {
    return GuideDelegate::favoritesCount(count, std::string(singular), std::string(plural));
}

// A record's "time" (whole seconds) as "m:ss" or "h:mm:ss"; a missing time reads as 0.
inline std::string kodiRowTimeText(const Value& record) {
    const std::int64_t seconds = requireNumber(record.objectForKey("time")).asInteger().value_or(0);
    return stringWithSeconds(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

inline void kodiRowSetWatched(MutableDictionary& row, const Value& record) {
    if (const Value watched = GuideDelegate::watchedValueFromPlayedBubbleStatus(record.objectForKey("playedBubbleStatus")); !watched.isNil())
        row.setObject(watched, "watched");
}

// An entry of the player's play queue: its rows never offer to queue it again.
inline bool kodiRowIsQueueEntry(const Value& record) { return !record.objectForKey("playlistId").isNil(); }

inline std::string kodiRowTitle(const Value& row) { return row.objectForKey("chname").asString().value_or(""); }

inline Array kodiRowsListStyle(std::vector<Value> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
        return appleListStyleLocalizedCompare(kodiRowTitle(a), kodiRowTitle(b)) == OrderedAscending;
    });
    return Array::make(std::move(rows));
}

inline Array kodiRowsLocaleOrder(std::vector<Value> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) { return localizedCompare(kodiRowTitle(a), kodiRowTitle(b), false) < 0; });
    return Array::make(std::move(rows));
}

inline Array kodiRowsNewestFirst(std::vector<Value> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) { return numericCompare(kodiRowTitle(b), kodiRowTitle(a)) < 0; });
    return Array::make(std::move(rows));
}

inline Array kodiRowsListOf(const Value& list) { return list.asArray().value_or(Array::make()); }
