#include "foundation/StringComparison.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "foundation/UnicodeText.h"
#include "platform/Utf16.h"

namespace {

ComparisonResult resultOf(int order) {
    return order < 0 ? OrderedAscending : order > 0 ? OrderedDescending : OrderedSame;
}

ComparisonResult compareRanks(int a, int b) { return resultOf(a < b ? -1 : a > b ? 1 : 0); }

// The bytes of the leading run of characters that are neither letters, digits nor white space,
// or 0 when the run is the whole text (such a text keeps its characters).
std::size_t leadingPunctuationLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        const char32_t c = firstCharacter(rest);
        if (isLetterCharacter(c) || isDecimalDigitCharacter(c) || isWhitespaceCharacter(c)) return i;
        i += utf8OffsetOfUtf16Index(rest, c >= 0x10000 ? 2 : 1);
    }
    return 0;
}

std::string sortKey(std::string_view text) {
    std::string key = capitalizedString(trimmedWhitespace(text));
    std::size_t drop = 0;
    if (key.starts_with("A ")) {
        drop = 2;
    } else if (key.starts_with("The ")) {
        drop = 4;
    } else if (key.starts_with('"') || key.starts_with('\'') || key.starts_with('`')) {
        drop = 1;
    } else {
        drop = leadingPunctuationLength(key);
    }
    return capitalizedString(trimmedWhitespace(std::string_view(key).substr(drop)));
}

// Media-list groups: titles that start with a letter, every other title, the empty title.
int listRank(std::string_view key) {
    if (key.empty()) return 2;
    return isLetterCharacter(firstCharacter(key)) ? 0 : 1;
}

// Folder groups: ".", "..", digit first, upper-case letter first, the rest, the empty name.
int folderRank(std::string_view name) {
    if (name.empty()) return 5;
    if (name == ".") return 0;
    if (name == "..") return 1;
    const char32_t c = firstCharacter(name);
    if (isDecimalDigitCharacter(c)) return 2;
    if (isUppercaseLetterCharacter(c)) return 3;
    return 4;
}

// Code points of valid UTF-8, with their UTF-16 widths.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> points;
    const std::u16string units = toUtf16(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        points.push_back(c);
    }
    return points;
}

char32_t comparable(char32_t c, unsigned options) {
    if (options & DiacriticInsensitiveSearch) c = characterWithoutDiacritics(c);
    if (options & CaseInsensitiveSearch) c = foldedCharacter(c);
    return c;
}

bool endsWith(std::string_view text, std::string_view suffix) { return !suffix.empty() && text.ends_with(suffix); }

}  // namespace

std::string appleStyleSortNormalizedString(std::string_view text) {
    return sortKey(checkedUtf8(text, "appleStyleSortNormalizedString"));
}

ComparisonResult appleListStyleLocalizedCompare(std::string_view text, std::string_view other) {
    // The ranks make the order a strict weak one: two titles that both start with neither a letter
    // nor a digit, or a digit against such a title, would otherwise each sort after the other.
    const std::string a = sortKey(checkedUtf8(text, "appleListStyleLocalizedCompare"));
    const std::string b = sortKey(checkedUtf8(other, "appleListStyleLocalizedCompare"));
    const int rankA = listRank(a);
    const int rankB = listRank(b);
    if (rankA != rankB) return compareRanks(rankA, rankB);
    if (rankA == 0) return resultOf(localizedCompare(a, b, true));
    if (rankA == 1) return resultOf(numericCompare(a, b));
    return OrderedSame;
}

ComparisonResult appleFolderStyleLocalizedCompare(std::string_view text, std::string_view other) {
    // "." and ".." lead whichever side they are on, equal names are the same, and names of the last
    // group all compare in locale order: every pair has one consistent answer.
    const std::string_view a = checkedUtf8(text, "appleFolderStyleLocalizedCompare");
    const std::string_view b = checkedUtf8(other, "appleFolderStyleLocalizedCompare");
    const int rankA = folderRank(a);
    const int rankB = folderRank(b);
    if (rankA != rankB) return compareRanks(rankA, rankB);
    switch (rankA) {
        case 2: return resultOf(numericCompare(a, b));
        case 3:
        case 4: return resultOf(localizedCompare(a, b, false));
        default: return OrderedSame;
    }
}

bool hasPrefix(std::string_view text, std::string_view prefix, unsigned options) {
    const std::vector<char32_t> x = codePoints(checkedUtf8(text, "hasPrefix"));
    const std::vector<char32_t> p = codePoints(checkedUtf8(prefix, "hasPrefix"));
    if (p.empty() || p.size() > x.size()) return false;
    std::size_t matchedUnits = 0;
    std::size_t prefixUnits = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (comparable(x[i], options) != comparable(p[i], options)) return false;
        matchedUnits += x[i] >= 0x10000 ? 2 : 1;
        prefixUnits += p[i] >= 0x10000 ? 2 : 1;
    }
    return matchedUnits == prefixUnits;
}

bool hasSuffixFromArray(std::string_view text, const Array& suffixes) {
    const std::string_view checked = checkedUtf8(text, "hasSuffixFromArray");
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const Value& suffix) {
        const std::string* s = suffix.stringPointer();
        return s && endsWith(checked, *s);
    });
}

bool hasSuffixFromArray(std::string_view text, std::initializer_list<std::string_view> suffixes) {
    const std::string_view checked = checkedUtf8(text, "hasSuffixFromArray");
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view suffix) { return endsWith(checked, suffix); });
}

bool r_containsString(std::string_view text, std::string_view other) {
    const std::string_view checked = checkedUtf8(text, "r_containsString");
    return !other.empty() && checked.find(other) != std::string_view::npos;
}

bool stringIsChangedFromString(std::optional<std::string_view> text, std::optional<std::string_view> other) {
    return checkedUtf8(text.value_or(""), "stringIsChangedFromString") !=
           checkedUtf8(other.value_or(""), "stringIsChangedFromString");
}

std::size_t levenshteinDistanceToString(std::string_view text, std::string_view other) {
    const std::string_view a = checkedUtf8(text, "levenshteinDistanceToString");
    const std::string_view b = checkedUtf8(other, "levenshteinDistanceToString");
    // row[i] is the distance between the first i bytes of a and the bytes of b seen so far.
    std::vector<std::size_t> row(a.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t j = 1; j <= b.size(); ++j) {
        std::size_t diagonal = row[0];
        row[0] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            const std::size_t above = row[i];
            const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[i] = std::min({above + 1, row[i - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[a.size()];
}
