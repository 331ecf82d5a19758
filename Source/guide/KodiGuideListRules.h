#pragma once
// The rules every Kodi list builder shares (KodiGuideFamily's rows): detail texts, orders, the
// watched value and the play-queue test. Internal to the Kodi family's files.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// Sorts rows by a key made once per row: the comparisons (collation, title normalising) are the
// costly part, so no comparator may remake a key. Rows with equal keys keep their order.
template <class MakeKey, class Less>
Array kodiRowsSortedByKey(std::vector<Value> rows, MakeKey makeKey, Less less) {
    using Key = decltype(makeKey(rows.front()));
    std::vector<std::pair<Key, Value>> keyed;
    keyed.reserve(rows.size());
    for (Value& row : rows) {
        Key key = makeKey(row);
        keyed.emplace_back(std::move(key), std::move(row));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first); });
    for (std::size_t i = 0; i < keyed.size(); ++i) rows[i] = std::move(keyed[i].second);
    return Array::make(std::move(rows));
}

// appleListStyleLocalizedCompare's order, its normalised title and group made once per title.
struct KodiListStyleKey {
    int group;  // 0 starts with a letter, 1 anything else, 2 empty
    std::string text;
};

inline KodiListStyleKey kodiListStyleKey(const std::string& title) {
    std::string text = appleStyleSortNormalizedString(title);
    const int group = text.empty() ? 2 : isLetterCharacter(firstCharacter(text)) ? 0 : 1;
    return {group, std::move(text)};
}

inline bool kodiListStyleLess(const KodiListStyleKey& a, const KodiListStyleKey& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.group == 0) return localizedCompare(a.text, b.text, true) < 0;
    if (a.group == 1) return numericCompare(a.text, b.text) < 0;
    return false;
}

inline Array kodiRowsListStyle(std::vector<Value> rows) {
    return kodiRowsSortedByKey(std::move(rows), [](const Value& row) { return kodiListStyleKey(kodiRowTitle(row)); }, kodiListStyleLess);
}

inline Array kodiRowsLocaleOrder(std::vector<Value> rows) {
    return kodiRowsSortedByKey(std::move(rows), kodiRowTitle, [](const std::string& a, const std::string& b) { return localizedCompare(a, b, false) < 0; });
}

inline Array kodiRowsNewestFirst(std::vector<Value> rows) {
    return kodiRowsSortedByKey(std::move(rows), kodiRowTitle, [](const std::string& a, const std::string& b) { return numericCompare(b, a) < 0; });
}

// The stored list, or an empty one (made only when needed).
inline Array kodiRowsListOf(const Value& list) {
    if (OptionalContainer<Array> records = list.asArray()) return *std::move(records);
    return Array::make();
}
