/*
 * Joins a series title and an episode title with a space into one search text, after cutting a
 * closing year in brackets from a one-line series title.
 */
#include "guide/ListingsSearchText.h"

#include <string_view>

std::optional<std::string> searchFilterForSeries(const std::optional<std::string>& series, const std::optional<std::string>& episode) {
    if (!series || series->empty() || !episode || episode->empty()) return std::nullopt;
    std::string title = *series;
    // " (yyyy)" at the very end, after text on one line, is the year of the series and not searched.
    const std::size_t n = title.size();
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The length test must come first, since n - 7 would wrap around for shorter titles.
    const bool endsWithYear = n >= 7 && title.compare(n - 7, 2, " (") == 0 && isDigit(title[n - 5]) && isDigit(title[n - 4]) &&
                              isDigit(title[n - 3]) && isDigit(title[n - 2]) && title[n - 1] == ')';
    if (endsWithYear) {
        const std::string_view head(title.data(), n - 7);
        // The multi-byte strings are U+0085, U+2028 and U+2029 in UTF-8, line breaks which the
        // single-byte search cannot find.
        const bool oneLine = head.find_first_of("\n\r\v\f") == std::string_view::npos && head.find("\xC2\x85") == std::string_view::npos &&
                             head.find("\xE2\x80\xA8") == std::string_view::npos && head.find("\xE2\x80\xA9") == std::string_view::npos;
        if (oneLine) title.resize(n - 7);
    }
    return title + " " + *episode;
}
