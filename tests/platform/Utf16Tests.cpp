/*
 * Checks functions that measure, compare, cut and search UTF-8 text as if it were UTF-16, as well
 * as the conversions both ways. The expected numbers rest on two rules: a character above U+FFFF
 * takes two units, and a byte that belongs to no well-formed sequence takes one unit and reads as
 * U+FFFD. Tables of fixed cases cover the edges, and a random test holds the comparison against
 * one made on fully converted texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/Utf16.h"

namespace {

const std::string kE = "\xC3\xA9";                   // é U+00E9
const std::string kGrin = "\xF0\x9F\x98\x80";        // 😀 U+1F600
const std::string kTilde = "\xEF\xBD\x9E";           // ～ U+FF5E
const std::string kPrivate = "\xEE\x80\x80";         // U+E000
// The first character that needs a surrogate pair, D800 DC00, so its leading unit is the lowest
// surrogate there is.
const std::string kLinearB = "\xF0\x90\x80\x80";     // U+10000
const std::string kReplacement = "\xEF\xBF\xBD";     // U+FFFD

// Worked through: "a😀b" is 1 + 2 + 1 = 4 units, and an "a" followed by three bytes of a cut-off
// emoji is 1 + 3 = 4, since the incomplete sequence counts byte by byte.
TEST(Utf16Length, CountsCodeUnits) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"abc", 3},
        {kE, 1},
        {kGrin, 2},
        {"a" + kGrin + "b", 4},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 2},          // 日本
        {"\xFF", 1},                              // never valid
        {"\x80", 1},                              // stray continuation byte
        {"\xE2\x82", 2},                          // truncated: one unit per byte
        {"\xC0\xAF", 2},                          // overlong "/"
        {"\xED\xA0\x80", 3},                      // an encoded surrogate
        {"\xF4\x90\x80\x80", 4},                  // above U+10FFFF
        {"a\xF0\x9F\x98", 4},                     // 😀 cut short
        {kReplacement, 1},
    };
    for (const auto& [text, length] : cases) EXPECT_EQ(utf16Length(text), length) << testing::PrintToString(text);
}

// A real U+FFFD in the text is well formed and must not be taken for a sign of bad bytes, although
// bad bytes read as the same character elsewhere.
TEST(Utf16Validity, WellFormedOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true}, {"plain", true}, {kE + kGrin + kTilde, true}, {kReplacement, true},
        {"\xFF", false}, {"\x80", false}, {"\xE2\x82", false}, {"\xC0\xAF", false},
        {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"ok\xC3", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf16Compare, OrdersByCodeUnits) {
    struct Case {
        std::string a, b;
        int expected;
    };
    // A result of 0 means equal as UTF-16, not equal bytes: FF and FE differ but both read as
    // U+FFFD. For the same reason FF sorts after U+FF5E.
    const std::vector<Case> cases = {
        {"a", "b", -1},
        {"a", "a", 0},
        {"", "", 0},
        {"", "a", -1},
        {"ab", "a", 1},
        {"Z", "a", -1},
        {kE, "e", 1},
        {kTilde, kGrin, 1},        // UTF-8 bytes say the opposite: EF < F0
        {kPrivate, kLinearB, 1},   // U+E000 after the surrogate 0xD800
        {"x" + kTilde, "x" + kGrin, 1},
        {kGrin, "\xF0\x9F\x98\x81", -1},
        {kGrin + "a", kGrin, 1},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x99\x80", -1},  // same high surrogate, low units differ
        {"\xFF", "\xFE", 0},       // both read as U+FFFD
        {"\xFF", kReplacement, 0},
        {"\xFF", kTilde, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
        EXPECT_EQ(utf16Compare(c.a, c.b), c.expected);
        // Swapping the texts must flip the sign exactly, which also pins the results to -1, 0 and
        // 1.
        EXPECT_EQ(utf16Compare(c.b, c.a), -c.expected);
    }
}

// The comparison skips the common prefix; random texts with invalid bytes in odd places check
// that it agrees with comparing the full conversions.
TEST(Utf16Compare, AgreesWithComparingConvertedTexts) {
    // Some pieces are fragments that become valid next to each other: F0 9F, then 98, then 80 make
    // up 😀. Whether a byte is valid thus depends on its neighbours, which is where skipping a
    // common prefix could go wrong.
    const std::vector<std::string> pieces = {"a", "b", kE, kGrin, kTilde, kPrivate, kLinearB, "\xF0\x9F", "\x98",
                                             "\x80", "\xC3", "\xFF", "\xED\xA0\x80", kReplacement};
    // The fixed seed makes a failing pair come up again on the next run.
    std::mt19937 random(12345);
    auto randomText = [&] {
        std::string text;
        const int count = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string a = randomText();
        // About half the time the second text starts with a piece of the first, cut at any byte
        // and so possibly inside a character. The + 1 allows the whole text to be taken and avoids
        // a division by zero when it is empty.
        std::string b = (random() % 2) ? a.substr(0, random() % (a.size() + 1)) + randomText() : randomText();
        const std::u16string ua = toUtf16(a), ub = toUtf16(b);
        const int expected = ua < ub ? -1 : (ua == ub ? 0 : 1);
        ASSERT_EQ(utf16Compare(a, b), expected) << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
    }
}

TEST(Utf16Substring, RangesInCodeUnits) {
    // Units by index: 0 is a, 1 and 2 are the two halves of 😀, 3 is b. A range that takes one half
    // gets U+FFFD in its place, since half a pair has no UTF-8 form.
    const std::string text = "a" + kGrin + "b";
    struct Case {
        std::size_t location, length;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, 1, "a"},
        {1, 2, kGrin},
        {3, 1, "b"},
        {0, 4, text},
        {0, 0, ""},
        {1, 1, kReplacement},               // the high half of 😀
        {2, 2, kReplacement + "b"},         // the low half, then b
        {0, 2, "a" + kReplacement},
        {4, 1, ""},
        {10, 2, ""},
        {2, SIZE_MAX, kReplacement + "b"},
        {0, 100, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.location) + "," + std::to_string(c.length));
        const std::string part = utf16Substring(text, c.location, c.length);
        EXPECT_EQ(part, c.expected);
        const std::size_t total = utf16Length(text);
        // The test is made before the subtraction because these are unsigned: location 10 of 4
        // units would otherwise give a huge count. The SIZE_MAX case asks the same care of the
        // function, as location plus length would wrap around.
        const std::size_t available = c.location >= total ? 0 : total - c.location;
        EXPECT_EQ(utf16Length(part), std::min(c.length, available));
    }
}

TEST(Utf16Substring, InvalidBytesAreKeptAsTheyAre) {
    // The literal is split because a hex escape takes in as many hex digits as follow, and b is
    // one.
    EXPECT_EQ(utf16Substring("a\xFF" "b", 1, 2), "\xFF" "b");
    EXPECT_EQ(utf16Substring("\xE2\x82" "c", 1, 1), "\x82");
}

TEST(Utf16Search, IndexOfInCodeUnits) {
    // Units by index: a at 0, 😀 at 1 and 2, b at 3, é at 4, c at 5.
    const std::string text = "a" + kGrin + "b" + kE + "c";
    EXPECT_EQ(utf16IndexOf(text, "b"), 3u);
    EXPECT_EQ(utf16IndexOf(text, kGrin), 1u);
    EXPECT_EQ(utf16IndexOf(text, "c"), 5u);
    EXPECT_EQ(utf16IndexOf(text, "a"), 0u);
    EXPECT_EQ(utf16IndexOf(text, "d"), std::nullopt);
    // An empty text is not found anywhere, unlike with std::string::find, which would answer 0.
    EXPECT_EQ(utf16IndexOf(text, ""), std::nullopt);
    EXPECT_EQ(utf16IndexOf("", "a"), std::nullopt);
    EXPECT_EQ(utf16IndexOf("\xFF" "b", "b"), 1u);
    // A9 is the second byte of é. A byte search would find it, but on its own it reads as U+FFFD,
    // which é does not contain.
    EXPECT_EQ(utf16IndexOf(kE, "\xA9"), std::nullopt);  // never inside a character
    EXPECT_EQ(utf16IndexOf("x\xFF", "\xFE"), 1u);       // both read as U+FFFD
}

TEST(Utf16Search, CharactersAndOffsets) {
    const std::string text = "a" + kGrin + "b";
    EXPECT_EQ(utf16CharacterAt(text, 0), u'a');
    EXPECT_EQ(utf16CharacterAt(text, 1), char16_t(0xD83D));
    EXPECT_EQ(utf16CharacterAt(text, 2), char16_t(0xDE00));
    EXPECT_EQ(utf16CharacterAt(text, 3), u'b');
    EXPECT_EQ(utf16CharacterAt(text, 4), std::nullopt);
    EXPECT_EQ(utf16CharacterAt("\xFF", 0), char16_t(0xFFFD));

    EXPECT_EQ(utf8OffsetOfUtf16Index(text, 0), 0u);
    EXPECT_EQ(utf8OffsetOfUtf16Index(text, 1), 1u);
    EXPECT_EQ(utf8OffsetOfUtf16Index(text, 2), 1u);  // inside 😀: where 😀 begins
    EXPECT_EQ(utf8OffsetOfUtf16Index(text, 3), 5u);
    // Past the end the answer stops at the length: 6 bytes here, and 4 units in the opposite
    // direction below.
    EXPECT_EQ(utf8OffsetOfUtf16Index(text, 9), 6u);

    EXPECT_EQ(utf16IndexOfUtf8Offset(text, 0), 0u);
    EXPECT_EQ(utf16IndexOfUtf8Offset(text, 1), 1u);
    EXPECT_EQ(utf16IndexOfUtf8Offset(text, 2), 3u);  // cuts 😀: counted as before
    EXPECT_EQ(utf16IndexOfUtf8Offset(text, 5), 3u);
    EXPECT_EQ(utf16IndexOfUtf8Offset(text, 99), 4u);
}

TEST(Utf16Conversion, RoundTripsAndRefusesLoneSurrogates) {
    const std::string text = "a" + kE + kGrin + kTilde;
    const std::u16string units = toUtf16(text);
    EXPECT_EQ(units, (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00, 0xFF5E}));
    EXPECT_EQ(fromUtf16(units), text);
    // Empty input gives an empty text, which is different from the missing result that marks a
    // failed conversion.
    EXPECT_EQ(fromUtf16(u""), "");
    // A bad byte turns into U+FFFD for good, so only well-formed text comes back unchanged from a
    // round trip.
    EXPECT_EQ(toUtf16("x\xFF" "y"), (std::u16string{u'x', 0xFFFD, u'y'}));
    EXPECT_EQ(fromUtf16(std::u16string{0xD83D}), std::nullopt);
    EXPECT_EQ(fromUtf16(std::u16string{0xDE00, u'a'}), std::nullopt);
    EXPECT_EQ(fromUtf16(std::u16string{0xD83D, u'a'}), std::nullopt);
    // The highest pair there is, U+10FFFF, must still be accepted.
    EXPECT_EQ(fromUtf16(std::u16string{0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF");
}

}  // namespace
