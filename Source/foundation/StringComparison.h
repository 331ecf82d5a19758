#pragma once
// Sorting and comparing texts: the media-list and folder orders, prefix and suffix tests, and the
// edit distance of spoken-name matching. Lengths and positions are UTF-16 code units.
//
// Sorting
//   appleStyleSortNormalizedString("the beatles") -> "Beatles" (articles "A "/"The ", a leading
//     quote or leading punctuation dropped; words capitalised)
//   appleListStyleLocalizedCompare(a, b)   media lists: titles that start with a letter first, in
//     the current locale's order with numbers by value; then every other title (numbers by value,
//     code-unit order otherwise); empty titles last
//   appleFolderStyleLocalizedCompare(a, b) file names: ".", "..", names that start with a digit
//     (numbers by value), with an upper-case letter (locale order), the rest (locale order); empty last
//   Both are strict weak orders, safe for std::sort; AppleListStyleLess / AppleFolderStyleLess
//   adapt them:  std::sort(names.begin(), names.end(), AppleListStyleLess{});
//
// Testing
//   hasPrefix("Élan", "éL", CaseInsensitiveSearch) -> true
//   hasSuffixFromArray("photo.JPG", {".jpg", ".JPG"}) -> true (plain, case-sensitive)
//   r_containsString("abc", "bc") -> true;  an empty needle is never found
//   stringIsChangedFromString(std::nullopt, "") -> false (a missing text counts as empty)
//   levenshteinDistanceToString("kitten", "sitting") -> 3 (over UTF-8 bytes)
//
// Text that is not valid UTF-8 reads as the empty text (logged; see UnicodeText.h). Every function
// may run on any thread.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// The platform's comparison result.
enum ComparisonResult : int { OrderedAscending = -1, OrderedSame = 0, OrderedDescending = 1 };

// The platform's string-compare options, as numbered there. hasPrefix honours the case and
// diacritic options; the others do not change a prefix test.
enum StringCompareOptions : unsigned {
    CaseInsensitiveSearch = 1,
    LiteralSearch = 2,
    BackwardsSearch = 4,
    AnchoredSearch = 8,
    NumericSearch = 64,
    DiacriticInsensitiveSearch = 128,
};

std::string appleStyleSortNormalizedString(std::string_view text);
ComparisonResult appleListStyleLocalizedCompare(std::string_view text, std::string_view other);
ComparisonResult appleFolderStyleLocalizedCompare(std::string_view text, std::string_view other);

struct AppleListStyleLess {
    bool operator()(std::string_view a, std::string_view b) const {
        return appleListStyleLocalizedCompare(a, b) == OrderedAscending;
    }
};
struct AppleFolderStyleLess {
    bool operator()(std::string_view a, std::string_view b) const {
        return appleFolderStyleLocalizedCompare(a, b) == OrderedAscending;
    }
};

// True when `prefix` matches the start of `text` under the options and the matched part of `text`
// has as many UTF-16 units as `prefix`. An empty prefix never matches.
bool hasPrefix(std::string_view text, std::string_view prefix, unsigned options);
// Non-string elements of the array are skipped; an empty suffix never matches.
bool hasSuffixFromArray(std::string_view text, const Array& suffixes);
bool hasSuffixFromArray(std::string_view text, std::initializer_list<std::string_view> suffixes);
bool r_containsString(std::string_view text, std::string_view other);
bool stringIsChangedFromString(std::optional<std::string_view> text, std::optional<std::string_view> other);
std::size_t levenshteinDistanceToString(std::string_view text, std::string_view other);
