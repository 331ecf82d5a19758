/*
 * Checks the text parsing helpers against tables of inputs and expected results: addresses, header
 * tokens, query strings, URL paths, splitting, stripping, numbers and short hashes. Most tests
 * loop over such a table and print the failing input, so a new edge case is usually one more row.
 * The rows pin down odd results as well as ordinary ones, and callers may depend on either. The
 * tests share no state except errno, which the number test resets for itself.
 */
#include "foundation/StringParsing.h"

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Lets a table row state its expected dictionary in one expression, right beside the input that
// should produce it.
Dictionary dict(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Dictionary::make(entries); }

}  // namespace

TEST(StringParsing, DottedQuadsAreFourPlainOctets) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.5", true}, {"0.0.0.0", true},   {"255.255.255.255", true}, {"10.0.0.1", true},
        {"256.0.0.1", false},  {"01.2.3.4", false}, {"1.2.3", false},          {"1.2.3.4.", false},
        {"1.2.3.4.5", false},  {"1..3.4", false},   {"a.b.c.d", false},        {"1.2.3.4 ", false},
        {"", false},           {"1234.1.1.1", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isDottedQuad(text), expected) << text;
}

TEST(StringParsing, HeaderValueTokens) {
    // Commas inside quotes do not split: nonce="x,y" stays one token. Text after a closing quote
    // is joined on without its space, so "x y" z reads as "x yz". A repeated name keeps its last
    // value, and a token with an empty name or an empty value is left out, quoted or not.
    const std::pair<std::string, Dictionary> cases[] = {
        {R"(realm="a b", nonce="x,y", qop=auth)", dict({{"realm", "a b"}, {"nonce", "x,y"}, {"qop", "auth"}})},
        {"a=1, b=", dict({{"a", "1"}})},
        {R"(realm="Zoë's hub", algorithm=MD5, realm="again")", dict({{"realm", "again"}, {"algorithm", "MD5"}})},
        {R"(opaque="", stale=FALSE)", dict({{"stale", "FALSE"}})},
        {R"(a = "x y" z)", dict({{"a", "x yz"}})},
        {"=value, name", dict({})},
        {R"(qop="auth,auth-int")", dict({{"qop", "auth,auth-int"}})},
        {"", dict({})},
    };
    for (const auto& [input, expected] : cases) {
        const Dictionary tokens = tokenizedHTTPHeaderValueString(input);
        EXPECT_TRUE(tokens.isEqual(expected)) << input << " -> " << Value(tokens).description();
    }
}

TEST(StringParsing, QueryDictionary) {
    // A part without "=" has its own name as value, so "y" gives y=y. With several "=" the last
    // piece wins: "a=b=c" gives a=c. A "+" stays a plus sign, and "empty=" keeps its key with an
    // empty value, unlike the header tokens above.
    const std::pair<std::string, Dictionary> cases[] = {
        {"x=%41&y", dict({{"x", "A"}, {"y", "y"}})},
        {"a=b=c", dict({{"a", "c"}})},
        {"a=1&a=2", dict({{"a", "2"}})},
        {"pid=5&state=play", dict({{"pid", "5"}, {"state", "play"}})},
        {"q=a+b%20c", dict({{"q", "a+b c"}})},
        {"name=Zo%C3%AB&emoji=%F0%9F%98%80", dict({{"name", "Zoë"}, {"emoji", "😀"}})},
        {"bad=%zz&good=1", dict({{"good", "1"}})},     // undecodable parts are skipped
        {"half=%C3&good=1", dict({{"good", "1"}})},    // decodes to invalid UTF-8
        {"cut=%4&good=1", dict({{"good", "1"}})},
        {"a=1&&b=2", dict({{"a", "1"}, {"b", "2"}})},
        {"empty=", dict({{"empty", ""}})},
        {"", dict({})},
    };
    for (const auto& [input, expected] : cases) {
        const Dictionary query = httpQueryDictionary(input);
        EXPECT_TRUE(query.isEqual(expected)) << input << " -> " << Value(query).description();
    }
}

TEST(StringParsing, AppendingUrlPathComponents) {
    struct Case {
        const char* base;
        const char* component;
        const char* expected;
    };
    const Case cases[] = {
        {"http://host/a/", "/b", "http://host/a/b"},
        {"http://host", "b", "http://host/b"},
        {"http://host//a", "b//c/", "http://host/a/b/c"},
        {"https://h:8080/x", "ünïcode", "https://h:8080/x/ünïcode"},
        {"http://", "x", "http://x"},
        {"a/b", "c", "a/b/c"},
        {"/", "c", "/c"},
        {"", "c", "c"},
        {"a/", "", "a"},
        {"file:///tmp", "x", "file:///tmp/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(stringByAppendingURLPathComponent(c.base, c.component), c.expected) << c.base << " + " << c.component;
}

TEST(StringParsing, ComponentsKeepEmptyPieces) {
    using Pieces = std::vector<std::string_view>;
    // Matches are taken from the left and do not overlap: in "aaa" the separator "aa" uses the
    // first two letters, which leaves "" before it and "a" after it. An empty separator does not
    // split, and empty text still gives one empty piece.
    const std::tuple<std::string_view, std::string_view, Pieces> cases[] = {
        {"a&b=c", "&", {"a", "b=c"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a,", ",", {"", "a", ""}},
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {"l1\r\nl2\r\n", "\r\n", {"l1", "l2", ""}},
        {"aaa", "aa", {"", "a"}},
        {"a b", "", {"a b"}},
    };
    for (const auto& [text, separator, expected] : cases) {
        EXPECT_EQ(componentsSeparatedByString(text, separator), expected) << text << " by " << separator;
    }
}

// What goes is everything up to and including the first separator, not just a separator at the
// very start: "api/v1" with "/" leaves "v1". Without a match, or with an empty separator, the text
// comes back whole.
TEST(StringParsing, RemovingPrefix) {
    EXPECT_EQ(stringByRemovingPrefix("a.b.c", "."), "b.c");
    EXPECT_EQ(stringByRemovingPrefix("abc", "."), "abc");
    EXPECT_EQ(stringByRemovingPrefix("/api/v1/stream", "/"), "api/v1/stream");
    EXPECT_EQ(stringByRemovingPrefix("api/v1", "/"), "v1");
    EXPECT_EQ(stringByRemovingPrefix("a.", "."), "");
    EXPECT_EQ(stringByRemovingPrefix("é::ü::ö", "::"), "ü::ö");
    EXPECT_EQ(stringByRemovingPrefix("abc", ""), "abc");
}

TEST(StringParsing, RemovingWhitespace) {
    const std::pair<std::string, std::string> cases[] = {
        {" a\tb\nc\r\n", "abc"},
        {"no\xC2\xA0" "break", "nobreak"},          // U+00A0
        {"line\xE2\x80\xA8sep", "linesep"},         // U+2028
        {"ideo\xE3\x80\x80graphic", "ideographic"},  // U+3000
        {"Zoë 😀 x", "Zoë😀x"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        const std::optional<std::string> stripped = stringByRemovingWhitespace(input);
        // The result is optional, so the test stops here on a missing one instead of dereferencing
        // it below.
        ASSERT_TRUE(stripped) << input;
        EXPECT_EQ(*stripped, expected) << input;
    }
}

TEST(StringParsing, SubstringsCountUtf16Units) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(substringsWithLength("abcde", 2), (Pieces{"ab", "cd", "e"}));
    EXPECT_EQ(substringsWithLength("abcd", 2), (Pieces{"ab", "cd"}));
    EXPECT_EQ(substringsWithLength("", 3), (Pieces{""}));
    EXPECT_EQ(substringsWithLength("abc", 0), (Pieces{"abc"}));
    // Each "é" is one UTF-16 unit and the emoji is two, so pieces of two units hold two letters or
    // one emoji, whatever their UTF-8 byte counts are.
    EXPECT_EQ(substringsWithLength("éé😀", 2), (Pieces{"éé", "😀"}));
    // A boundary inside a surrogate pair: both halves become U+FFFD, lengths stay in units.
    EXPECT_EQ(substringsWithLength("a😀b", 2), (Pieces{"a\xEF\xBF\xBD", "\xEF\xBF\xBD" "b"}));
}

TEST(StringParsing, LeadingUnsignedNumbers) {
    struct Case {
        const char* text;
        std::uint64_t value;
        int error;  // 0: errno left alone
    };
    // UINT64_MAX is both the largest readable number and the failure result, so only errno tells
    // them apart: 18446744073709551615 leaves it at 0, one more sets ERANGE. Empty text gives
    // EINVAL, while text without leading digits gives ERANGE.
    const Case cases[] = {
        {"42", 42, 0},
        {"  42kg", 42, 0},
        {"\t\n7", 7, 0},
        {"18446744073709551615", UINT64_MAX, 0},
        {"18446744073709551616", UINT64_MAX, ERANGE},
        {"", UINT64_MAX, EINVAL},
        {"abc", UINT64_MAX, ERANGE},
        {"   ", UINT64_MAX, ERANGE},
        {"-5", UINT64_MAX, ERANGE},
        {"٣", UINT64_MAX, ERANGE},  // only ASCII digits count
    };
    for (const Case& c : cases) {
        // A successful read leaves errno alone, so a value left by an earlier row would otherwise
        // show up as this row's error.
        errno = 0;
        EXPECT_EQ(unsignedLongLongValue(c.text), c.value) << c.text;
        EXPECT_EQ(errno, c.error) << c.text;
    }
}

TEST(StringParsing, Uuid16IsTheStartOfTheMd5) {
    // The first two digest bytes are joined with the high byte first: 0x90 and 0x01 give 0x9001,
    // not 0x0190.
    EXPECT_EQ(uuid16("abc"), 0x9001);  // md5("abc") = 900150983cd2...
    EXPECT_EQ(uuid16(""), 0xd41d);
    EXPECT_EQ(uuid16("é"), 0x66dd);    // md5("é") = 66ddcd97...
}
