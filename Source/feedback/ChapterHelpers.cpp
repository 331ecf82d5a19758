/*
 * Reads chapter start times and converts between elapsed time and chapter numbers counted from 1.
 */
#include "feedback/ChapterHelpers.h"

#include <algorithm>

std::vector<std::int64_t> chapterStartTimes(const Value& chapters) {
    std::vector<std::int64_t> starts;
    const std::optional<Array> list = chapters.asArray();
    if (!list) return starts;
    starts.reserve(list->count());
    for (const Value& chapter : *list) {
        const std::optional<Dictionary> entry = chapter.asDictionary();
        // Only the first value of an entry is read; one that is no integer counts as 0.
        if (entry && entry->count() > 0) starts.push_back(entry->entries().front().value.asInteger().value_or(0));
    }
    return starts;
}

std::int64_t chapterContainingElapsed(const std::vector<std::int64_t>& starts, std::int64_t elapsed) {
    for (std::size_t index = 0; index < starts.size(); ++index) {
        if (starts[index] > elapsed) continue;
        // For starts 0, 300 and 900, 450 is in chapter 2; the last chapter has no end.
        if (index + 1 == starts.size() || elapsed < starts[index + 1]) return static_cast<std::int64_t>(index) + 1;
    }
    return 0;
}

std::int64_t chapterStartSeconds(const std::vector<std::int64_t>& starts, std::int64_t chapter) {
    if (starts.empty()) return 0;
    const std::int64_t count = static_cast<std::int64_t>(starts.size());
    // With 3 chapters, 0 gives the first and 9 the third.
    const std::int64_t number = std::clamp<std::int64_t>(chapter, 1, count);
    return static_cast<std::int32_t>(starts[static_cast<std::size_t>(number - 1)]);
}
