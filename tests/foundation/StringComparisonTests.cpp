/*
 * Table and property tests for text comparison: a title order, a file name order, the sort key for
 * titles, and checks for prefixes, suffixes, contained text, changes and edit distance. Both
 * orders are tested in the same way: a table fixes single answers, a shared helper checks the
 * ordering laws over a whole corpus, and a real std::sort through the matching functor shows the
 * resulting list. The last test fixes how text that is not valid UTF-8 is treated.
 */
#include "foundation/StringComparison.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Compare = ComparisonResult (*)(std::string_view, std::string_view);

// Checks the properties std::sort relies on over every pair and triple of a corpus.
void expectStrictWeakOrder(Compare compare, const std::vector<std::string>& corpus) {
    // Only OrderedAscending counts as less, the way a sort predicate sees it; OrderedSame stands
    // for equivalence.
    auto less = [&](const std::string& a, const std::string& b) { return compare(a, b) == OrderedAscending; };
    auto same = [&](const std::string& a, const std::string& b) { return compare(a, b) == OrderedSame; };
    for (const std::string& a : corpus) {
        EXPECT_FALSE(less(a, a)) << "irreflexive: " << a;
        EXPECT_TRUE(same(a, a)) << a;
        for (const std::string& b : corpus) {
            const ComparisonResult ab = compare(a, b);
            const ComparisonResult ba = compare(b, a);
            // This relies on the enum values being symmetric around OrderedSame as 0, so that
            // swapping the arguments negates the result.
            EXPECT_EQ(static_cast<int>(ab), -static_cast<int>(ba)) << "antisymmetric: '" << a << "' vs '" << b << "'";
            for (const std::string& c : corpus) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << "transitive: " << a << " < " << b << " < " << c;
                }
                // Equivalence must carry over as well: if a ties with b and b with c but a sorts
                // before c, std::sort has no consistent order to produce.
                if (same(a, b) && same(b, c)) {
                    EXPECT_TRUE(same(a, c)) << "equivalence: " << a << ", " << b << ", " << c;
                }
            }
        }
    }
}

// The corpus mixes letters, digits, punctuation, blanks and empty text, because the laws are most
// likely to break where two kinds meet. "The Beatles" and "beatles" supply a tie. The helper's
// work grows with the cube of the size: 24 titles make 13,824 triples.
const std::vector<std::string> kTitles = {
    "abba", "10cc", "Track 2", "Track 10", "The Beatles", "beatles", "A Tribe", "...And Justice", "'Til Tuesday",
    "!!!", "#1 Hits", "$ign", "9 to 5", "", "   ", "Élan", "elan", "Zoë", "😀 Party", "東京", "2Pac", "--", "_x", "\"Quoted\"",
};

// Holds the special names "." and "..", upper and lower case forms of the same word, and "007"
// beside "7", whose numeric values are equal.
const std::vector<std::string> kFileNames = {
    ".", "..", "", "9", "10", "2 files", "Apple", "apple", "Zebra", "zebra", "_private", "-dash", "#hash", "Éclair",
    "éclair", "東京", "😀.png", ".hidden", "~tilde", "007", "7",
};

}  // namespace

TEST(StringComparison, SortKeyTable) {
    // Leading blanks and punctuation go first, then one leading "The" or "A", and the remaining
    // words are capitalised. "The The" keeps its second word, a lone "A" has nothing to be an
    // article for, and "An" is not dropped. Text made only of punctuation stays as it is, while
    // text made only of blanks becomes empty. A slash does not start a new word, hence "Ac/dc".
    const std::pair<std::string, std::string> cases[] = {
        {"the beatles", "Beatles"},
        {"  ...And Justice", "And Justice"},
        {"An Apple", "An Apple"},
        {"The The", "The"},
        {"A", "A"},
        {"'Til Tuesday", "Til Tuesday"},
        {"`quoted", "Quoted"},
        {"\"Hello\" world", "Hello\" World"},
        {"a tribe called quest", "Tribe Called Quest"},
        {"!!!", "!!!"},
        {"¡hola señor", "Hola Señor"},
        {"élan VITAL", "Élan Vital"},
        {"😀 party time", "Party Time"},
        {"AC/DC", "Ac/dc"},
        {"  \t\n", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(appleStyleSortNormalizedString(input), expected) << input;
}

TEST(StringComparison, ListStyleCases) {
    struct Case {
        const char* a;
        const char* b;
        ComparisonResult expected;
    };
    // Titles that begin with a letter come first, then the other non-empty ones, then empty text.
    // Numbers count by value: "Track 2" precedes "Track 10", and "2 Unlimited" precedes "10 Years"
    // although the character '1' is lower than '2'.
    const Case cases[] = {
        {"abba", "10cc", OrderedAscending},
        {"10cc", "abba", OrderedDescending},
        {"Track 2", "Track 10", OrderedAscending},
        {"The Beatles", "beatles", OrderedSame},   // same key after the article is dropped
        {"2 Unlimited", "10 Years", OrderedAscending},
        {"", "", OrderedSame},
        {"", "abba", OrderedDescending},
        {"abba", "", OrderedAscending},
        {"!!!", "", OrderedAscending},
        {"Élan", "Zoë", OrderedAscending},         // locale order, not code units
        {"東京", "10cc", OrderedAscending},          // a letter, whatever the script
        {"!!!", "#1 Hits", OrderedAscending},       // neither starts with a letter: code-unit order
        {"#1 Hits", "!!!", OrderedDescending},
        {"9 to 5", "!!!", OrderedDescending},
    };
    for (const Case& c : cases) EXPECT_EQ(appleListStyleLocalizedCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(StringComparison, ListStyleIsAStrictWeakOrder) {
    expectStrictWeakOrder(appleListStyleLocalizedCompare, kTitles);
    // No two titles here compare as the same, because std::sort may leave equal elements in either
    // order and the expected list would then not be fixed.
    std::vector<std::string> sorted = {"10cc", "", "Track 10", "abba", "!!!", "Track 2", "The Beatles"};
    std::sort(sorted.begin(), sorted.end(), AppleListStyleLess{});
    EXPECT_EQ(sorted, (std::vector<std::string>{"abba", "The Beatles", "Track 2", "Track 10", "!!!", "10cc", ""}));
}

TEST(StringComparison, FolderStyleCases) {
    struct Case {
        const char* a;
        const char* b;
        ComparisonResult expected;
    };
    // The groups run ".", "..", names with a leading digit, upper-case names, lower-case names,
    // and the empty name last. The group decides before the letters do, so "Zebra" sorts ahead of
    // "apple" in the sorted list below.
    const Case cases[] = {
        {".", "..", OrderedAscending},
        {"..", ".", OrderedDescending},
        {"..", "Zebra", OrderedAscending},
        {"9", "Apple", OrderedAscending},
        {"Apple", "apple", OrderedAscending},
        {"apple", "Apple", OrderedDescending},
        {"9", "10", OrderedAscending},
        {"Zebra", "9", OrderedDescending},
        {"Apple", "Zebra", OrderedAscending},
        {"apple", "zebra", OrderedAscending},
        {"Éclair", "Zebra", OrderedAscending},  // locale order among upper-case names
        // Consistent answers where the rules looked at one side only:
        {"Zebra", "..", OrderedDescending},
        {"9", ".", OrderedDescending},
        {".", ".", OrderedSame},
        {"..", "..", OrderedSame},
        {"", "", OrderedSame},
        {"", ".", OrderedDescending},
        {"apple", "", OrderedAscending},
    };
    for (const Case& c : cases) EXPECT_EQ(appleFolderStyleLocalizedCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(StringComparison, FolderStyleIsAStrictWeakOrder) {
    expectStrictWeakOrder(appleFolderStyleLocalizedCompare, kFileNames);
    std::vector<std::string> sorted = {"zebra", "Apple", "..", "10", "", "apple", ".", "9", "Zebra"};
    std::sort(sorted.begin(), sorted.end(), AppleFolderStyleLess{});
    EXPECT_EQ(sorted, (std::vector<std::string>{".", "..", "9", "10", "Apple", "Zebra", "apple", "zebra", ""}));
}

TEST(StringComparison, PrefixTable) {
    struct Case {
        const char* text;
        const char* prefix;
        unsigned options;
        bool expected;
    };
    // Case and diacritics are folded only when their option bits are set; the backwards and
    // numeric bits change nothing. An empty prefix never matches. The two emoji differ only in
    // their last unit (D83D DE00 against D83D DE03), so a match must cover the whole character.
    const Case cases[] = {
        {"Hello", "he", CaseInsensitiveSearch, true},
        {"Hello", "he", 0, false},
        {"Hello", "He", 0, true},
        {"Élan vital", "éL", CaseInsensitiveSearch, true},
        {"Élan", "Elan", DiacriticInsensitiveSearch, true},
        {"Élan", "elan", CaseInsensitiveSearch | DiacriticInsensitiveSearch, true},
        {"Élan", "Elan", CaseInsensitiveSearch, false},
        {"😀abc", "😀a", 0, true},
        {"😀abc", "😃", 0, false},
        {"STRASSE", "straße", CaseInsensitiveSearch, false},  // different lengths never match
        {"e\xCC\x81tude", "\xC3\xA9", 0, false},              // decomposed vs composed: lengths differ
        {"abc", "", 0, false},
        {"ab", "abc", 0, false},
        {"Hello", "hello", CaseInsensitiveSearch | BackwardsSearch | NumericSearch, true},
    };
    for (const Case& c : cases) EXPECT_EQ(hasPrefix(c.text, c.prefix, c.options), c.expected) << c.text << " / " << c.prefix;
}

TEST(StringComparison, SuffixesContainmentAndChanges) {
    // Suffixes are compared exactly, so both spellings must be listed and "photo.Jpg" matches
    // neither. An empty suffix does not match.
    EXPECT_TRUE(hasSuffixFromArray("photo.JPG", {".jpg", ".JPG"}));
    EXPECT_FALSE(hasSuffixFromArray("photo.Jpg", {".jpg", ".JPG"}));
    EXPECT_FALSE(hasSuffixFromArray("photo", {""}));
    EXPECT_TRUE(hasSuffixFromArray("Zoë", {"ë"}));
    EXPECT_TRUE(hasSuffixFromArray("song.mp3", Array::make({42, "mp3"})));  // non-strings skipped
    EXPECT_FALSE(hasSuffixFromArray("song.mp3", Array::make({42, Value::null()})));

    EXPECT_TRUE(r_containsString("naïve café", "é"));
    EXPECT_FALSE(r_containsString("abc", "B"));
    // Empty text is not contained in anything, unlike std::string::find, which would find it at
    // position 0.
    EXPECT_FALSE(r_containsString("abc", ""));

    // A missing text and an empty one count as the same in both directions; otherwise the
    // comparison is exact, accents included.
    EXPECT_FALSE(stringIsChangedFromString(std::nullopt, ""));
    EXPECT_FALSE(stringIsChangedFromString("", std::nullopt));
    EXPECT_FALSE(stringIsChangedFromString(std::nullopt, std::nullopt));
    EXPECT_FALSE(stringIsChangedFromString("a@b.c", std::string("a@b.c")));
    EXPECT_TRUE(stringIsChangedFromString(std::nullopt, "x"));
    EXPECT_TRUE(stringIsChangedFromString("é", "e"));
}

TEST(StringComparison, LevenshteinTable) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    // Distances count bytes. "kitten" needs two replacements and one insertion to become
    // "sitting". "é" is two bytes, so turning it into "e" takes one replacement and one deletion,
    // and removing the four-byte emoji costs 4.
    const Case cases[] = {
        {"kitten", "sitting", 3}, {"", "", 0}, {"", "abc", 3}, {"abc", "", 3}, {"flaw", "lawn", 2},
        {"Kitchen", "kitchen", 1},  // case counts
        {"é", "e", 2},              // two UTF-8 bytes against one
        {"😀", "", 4}, {"living room", "livingroom", 1},
    };
    // Both argument orders are tried, so the shorter text is on the left once and on the right
    // once.
    for (const Case& c : cases) {
        EXPECT_EQ(levenshteinDistanceToString(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(levenshteinDistanceToString(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

TEST(StringComparison, InvalidUtf8ComparesAsTheEmptyText) {
    EXPECT_EQ(appleListStyleLocalizedCompare("\xFF", ""), OrderedSame);
    EXPECT_EQ(appleListStyleLocalizedCompare("abba", "\xC3"), OrderedAscending);
    EXPECT_EQ(appleFolderStyleLocalizedCompare("\xFF", "a"), OrderedDescending);
    // One bad byte empties the whole text; the valid "The " in front of it is not kept.
    EXPECT_EQ(appleStyleSortNormalizedString("The \xFF"), "");
    // Compared byte by byte this would match. Both sides count as empty instead, and an empty
    // prefix never matches.
    EXPECT_FALSE(hasPrefix("\xFFsecret", "\xFF", 0));
}
