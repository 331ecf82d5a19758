/*
 * Compares the output of stringWithFormat with expected text, from plain printf conversions to
 * objects printed through "%@", and checks the text and out parameter of Error. Most tests list
 * pairs of actual and expected text for one shared helper to compare. The formatter goes by the
 * real type of each argument, so an integer is not cut to fit its conversion, and a conversion
 * whose argument does not fit stays in the text. Random formats then check that no combination
 * throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Exception.h"
#include "platform/Format.h"

namespace {

// Both texts are complete before any comparison starts, so an exception in one case ends the test
// before the others are compared.
struct FormatCase {
    std::string actual;
    std::string expected;
};

void expectAll(const std::vector<FormatCase>& cases) {
    // Goes on after a mismatch and gives the index of the case, counted from 0 in its list.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
}

// A scoped enum does not turn into an integer by itself, so the formatter has to do it; Red prints
// as 2.
enum class Colour { Red = 2 };

TEST(StringWithFormat, PrintfConversions) {
    // In the second case "%@" does not take the number 812 and stays as written, but still uses it
    // up, so "%llu" gets 4711. "%.0f" turns 2.5 into 2 because an exact half goes to the even
    // digit, and 9.96 with one decimal becomes 10.0, padded to five places. "%c" accepts a number
    // as a character code, 75 being K, while "%C" takes a code point and writes it as UTF-8. The
    // grouping flag in "%'d" is accepted but adds no separators.
    expectAll({
        {stringWithFormat("%@.%03d", std::string("2024-05-06 07:08:09"), 45), "2024-05-06 07:08:09.045"},
        {stringWithFormat("%@[%@:%llu]", "Agent", 812, std::uint64_t(4711)), "Agent[%@:4711]"},
        {stringWithFormat("%llu", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {stringWithFormat("%.16f", 1000000000.5), "1000000000.5000000000000000"},
        {stringWithFormat("%-5s|", "ab"), "ab   |"},
        {stringWithFormat("%5s|", std::string("ab")), "   ab|"},
        {stringWithFormat("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
        {stringWithFormat("%02X-%02X", std::uint8_t(0x0a), std::uint8_t(0xbc)), "0A-BC"},
        {stringWithFormat("%%"), "%"},
        {stringWithFormat("100%% of %d%%", 5), "100% of 5%"},
        {stringWithFormat("%+d % d %05d %-4d|", 3, 3, -42, 7), "+3  3 -0042 7   |"},
        {stringWithFormat("%08.3f|%e|%g|%G", 3.14159, 12345.678, 0.0001, 1e-10), "0003.142|1.234568e+04|0.0001|1E-10"},
        {stringWithFormat("%.0f %5.1f", 2.5, 9.96), "2  10.0"},
        {stringWithFormat("%c%c", 'O', 75), "OK"},
        {stringWithFormat("%C", 0xE9), "\xC3\xA9"},
        {stringWithFormat("%zu %ld %lld %qd %jd %hhu", std::size_t(7), 8L, 9LL, 10LL, std::intmax_t(11), 12), "7 8 9 10 11 12"},
        {stringWithFormat("%D %U %O", -5, 5u, 8u), "-5 5 10"},
        {stringWithFormat("%d", Colour::Red), "2"},
        {stringWithFormat("%d %d", true, false), "1 0"},
        {stringWithFormat("%'d", 1234567), "1234567"},
    });
}

// An integer prints its full value whatever the length modifier; "h" and "hh" narrow explicitly.
TEST(StringWithFormat, IntegersKeepTheirOwnWidth) {
    // 2 to the power of 40 survives "%d", where a 32-bit reading would give 0. Unsigned output
    // keeps the argument's own width: -1 as an int gives 4294967295, as 64 bits
    // 18446744073709551615, and as 16 bits in hex ffff. Narrowing drops the high bits: 70000 -
    // 65536 = 4464 for "%hd", and 255 becomes -1 for "%hhd". Integers given to "%f" are converted
    // first.
    expectAll({
        {stringWithFormat("%d", std::int64_t(1) << 40), "1099511627776"},
        {stringWithFormat("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {stringWithFormat("%i", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {stringWithFormat("%u", -1), "4294967295"},
        {stringWithFormat("%lu", std::int64_t(-1)), "18446744073709551615"},
        {stringWithFormat("%x", std::int16_t(-1)), "ffff"},
        {stringWithFormat("%llx", std::int64_t(-2)), "fffffffffffffffe"},
        {stringWithFormat("%hhx", 0x1ff), "ff"},
        {stringWithFormat("%hd", 70000), "4464"},
        {stringWithFormat("%hhd", 255), "-1"},
        {stringWithFormat("%f", 2), "2.000000"},
        {stringWithFormat("%.1f", std::uint64_t(3)), "3.0"},
    });
}

TEST(StringWithFormat, StarWidthPrecisionAndPositions) {
    // A star takes its number from the arguments before the value itself. A negative width means
    // left-aligned, so -5 pads 42 on the right to five places, and a negative precision counts as
    // none, which gives the usual six decimals. Numbered positions start at 1 and may use one
    // argument twice.
    expectAll({
        {stringWithFormat("%*d|", 5, 42), "   42|"},
        {stringWithFormat("%-*d|", 5, 42), "42   |"},
        {stringWithFormat("%*d|", -5, 42), "42   |"},
        {stringWithFormat("%.*f", 2, 3.14159), "3.14"},
        {stringWithFormat("%.*f", -1, 0.5), "0.500000"},
        {stringWithFormat("%*.*s|", 6, 3, "abcdef"), "   abc|"},
        {stringWithFormat("%2$@ %1$@", "a", "b"), "b a"},
        {stringWithFormat("%1$d-%1$d", 7), "7-7"},
    });
}

TEST(StringWithFormat, ObjectsThroughPercentAt) {
    auto dictionary = MutableDictionary::make({{"key", "value"}, {"n", 1}});
    // An empty optional prints like a null pointer or an empty Value, as "(null)", while a filled
    // one prints what it holds.
    const std::optional<std::string> absent;
    const Error error("URLConnection", 3, "timed out");
    // Inside a collection a text with a space is put in quotes and a plain word is not. A boolean
    // prints as 1, and an exception prints only its message.
    expectAll({
        {stringWithFormat("%@", Value()), "(null)"},
        {stringWithFormat("%@", static_cast<const char*>(nullptr)), "(null)"},
        {stringWithFormat("%@", nullptr), "(null)"},
        {stringWithFormat("%s", static_cast<const char*>(nullptr)), "(null)"},
        {stringWithFormat("%@", absent), "(null)"},
        {stringWithFormat("%@|%s", std::optional<std::string>("x"), std::optional<std::string>("y")), "x|y"},
        {stringWithFormat("%@", Value("plain text")), "plain text"},
        {stringWithFormat("%@", std::string_view("view")), "view"},
        {stringWithFormat("%@", dictionary), "{\n    key = value;\n    n = 1;\n}"},
        {stringWithFormat("%@", Array::make({1, "a b"})), "(\n    1,\n    \"a b\"\n)"},
        {stringWithFormat("%@", Set::make({1})), "{(\n    1\n)}"},
        {stringWithFormat("%@", Value(true)), "1"},
        {stringWithFormat("%@", Value(2.5)), "2.5"},
        {stringWithFormat("%@", Date::dateWithTimeIntervalSince1970(1714979289)), "2024-05-06 07:08:09 +0000"},
        {stringWithFormat("error %@", error), "error Error Domain=URLConnection Code=3 \"timed out\""},
        {stringWithFormat("caught %@", Exception(InvalidArgumentException, "bad key")), "caught bad key"},
        {stringWithFormat("caught %@", std::runtime_error("plain")), "caught plain"},
        {stringWithFormat("%-4@|%4@|", "ab", "cd"), "ab  |  cd|"},
    });
}

TEST(StringWithFormat, TextWidthAndPrecisionCountUtf16Units) {
    // The emoji takes two UTF-16 units, so a width of 3 adds one space where é gets two. Precision
    // counts the same way and cuts between characters, not bytes: two units keep the whole
    // four-byte emoji and drop the x after it.
    expectAll({
        {stringWithFormat("%3@|", "\xC3\xA9"), "  \xC3\xA9|"},                          // é is one unit
        {stringWithFormat("%3s|", "\xF0\x9F\x98\x80"), " \xF0\x9F\x98\x80|"},           // 😀 is two
        {stringWithFormat("%.2@|", "\xF0\x9F\x98\x80x"), "\xF0\x9F\x98\x80|"},
        {stringWithFormat("%.1s|", "\xC3\xA9t\xC3\xA9"), "\xC3\xA9|"},
    });
}

// Never a crash: a conversion without a fitting argument stays as written.
TEST(StringWithFormat, MissingOrWrongArgumentsLeaveTheConversionText) {
    // Its address goes to "%n" below, with which printf would write a count through the pointer.
    int local = 0;
    // A Value is not unpacked for "%d", "%s" or "%c"; it has to be printed with "%@". An unknown
    // conversion such as "%k" uses up no argument, so the "%d" after it still gets 5. Very large
    // widths and precisions, written out or passed through a star, are refused as well, so a
    // format cannot ask for a gigantic text.
    expectAll({
        {stringWithFormat("%d and %@"), "%d and %@"},
        {stringWithFormat("%d %d", 1), "1 %d"},
        {stringWithFormat("%d", Value(1)), "%d"},
        {stringWithFormat("%5.2d|", Value("x")), "%5.2d|"},
        {stringWithFormat("%s", 5), "%s"},
        {stringWithFormat("%@", 5), "%@"},
        {stringWithFormat("%s", Value("text")), "%s"},
        {stringWithFormat("%d", 1.5), "%d"},
        {stringWithFormat("%x", "text"), "%x"},
        {stringWithFormat("%f", "text"), "%f"},
        {stringWithFormat("%*d", "wide", 5), "%*d"},
        {stringWithFormat("%3$d", 1, 2), "%3$d"},
        {stringWithFormat("%0$d", 1), "%0$d"},
        {stringWithFormat("%k %d", 5), "%k 5"},
        {stringWithFormat("%n", &local), "%n"},
        {stringWithFormat("50%"), "50%"},
        {stringWithFormat("%-"), "%-"},
        {stringWithFormat("%.3l"), "%.3l"},
        {stringWithFormat("%999999999d", 1), "%999999999d"},
        {stringWithFormat("%*d", 1 << 30, 1), "%*d"},
        {stringWithFormat("%.*f", std::numeric_limits<std::uint64_t>::max(), 1.0), "%.*f"},
        {stringWithFormat("%c", Value()), "%c"},
        {stringWithFormat(""), ""},
        {stringWithFormat("no conversions"), "no conversions"},
    });
    // Still zero, so "%n" wrote nothing.
    EXPECT_EQ(local, 0);
}

TEST(ErrorText, PlatformFormAndOutParameter) {
    EXPECT_EQ(Error("URLConnection", -1001, "").text(), "Error Domain=URLConnection Code=-1001 \"\"");
    // A null out parameter is allowed: the call simply has nowhere to store the error.
    Error::set(nullptr, "Domain", 1, "ignored");
    Error out;
    Error::set(&out, "Domain", 2, "failed", Dictionary::make({{"path", "/tmp/x"}}));
    EXPECT_EQ(out.domain, "Domain");
    EXPECT_EQ(out.code, 2);
    EXPECT_EQ(out.localizedDescription(), "failed");
    EXPECT_EQ(out.userInfo.stringForKey("path"), "/tmp/x");
}

// Any format with any arguments gives some text: random formats from printf's own pieces.
TEST(StringWithFormat, RandomFormatsNeverFail) {
    // Contains broken pieces on purpose, among them a lone "$", bare length modifiers and "\xF0",
    // which begins a four-byte UTF-8 character that never follows.
    const std::vector<std::string> pieces = {"%", "%%", "d", "s", "@", "x", "f", "c", "C", "p", "*", ".", "-", "+", "#",
                                             "0", "5", "12", "$", "1$", "l", "ll", "h", "hh", "z", "q", "L", "n", " ", "\xF0"};
    // The fixed seed gives the same 20000 formats in each run, so a failing one can be found
    // again.
    std::mt19937 random(3);
    const Value dictionary = Dictionary::make({{"k", 1}});
    for (int i = 0; i < 20000; ++i) {
        std::string format;
        // One to eight pieces, so the format is never empty.
        const int count = static_cast<int>(random() % 8) + 1;
        for (int k = 0; k < count; ++k) format += pieces[random() % pieces.size()];
        std::string text;
        // The arguments mix types, so most conversions meet some that do not fit, and a star may
        // pick up the -7 as its width. The text itself is not compared.
        ASSERT_NO_THROW(text = stringWithFormat(format, -7, "text", 2.5, dictionary, std::uint64_t(9), Value()));
        // Without arguments, conversions and stars alike find nothing to take.
        ASSERT_NO_THROW(text = stringWithFormat(format));
    }
}

TEST(StringWithFormat, PointersPrintInHex) {
    int object = 0;
    const std::string text = stringWithFormat("%p", static_cast<const void*>(&object));
    EXPECT_EQ(text.rfind("0x", 0), 0u);
    // Reads the digits after "0x" back as a number, so the check does not depend on their count or
    // letter case.
    EXPECT_EQ(std::stoull(text.substr(2), nullptr, 16), reinterpret_cast<std::uintptr_t>(&object));
    // A null pointer prints as a plain zero address, not as the "(nil)" of glibc's printf.
    EXPECT_EQ(stringWithFormat("%p", static_cast<const void*>(nullptr)), "0x0");
    EXPECT_EQ(stringWithFormat("%-5p|%5p", static_cast<const void*>(nullptr), static_cast<const void*>(nullptr)), "0x0  |  0x0");
}

// A comma as decimal separator in the global C++ locale must not reach the output.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3 asks for groups of three digits, so a stream using this locale
    // would print 1234567 as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

TEST(StringWithFormat, OutputIgnoresTheProcessLocale) {
    // The new locale takes ownership of the facet and deletes it with the last locale that uses
    // it. Setting the global locale affects the whole process, so the old one is kept for putting
    // back.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string text = stringWithFormat("%.2f %d %g %@", 1234.5, 1234567, 0.25, Value(1.5));
    // Restored before the check, so that the test framework's own output is not written under the
    // comma locale.
    std::locale::global(previous);
    EXPECT_EQ(text, "1234.50 1234567 0.25 1.5");
}

}  // namespace
