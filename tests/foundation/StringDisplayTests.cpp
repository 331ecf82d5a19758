/*
 * Tests for functions that turn values into text for people and logs: masked secrets and
 * addresses, shortened text, hex dumps, durations, sizes, dates and error messages. Most are plain
 * tables of input and expected output. The locale-dependent ones run in child processes, because
 * their formatters keep the first locale they see.
 */
#include "foundation/StringDisplay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include "support/LogCapture.h"

TEST(StringDisplay, ObfuscatedTexts) {
    // Lengths are UTF-16 units. Up to 12 units the first half is shown, rounded down: "secret"
    // shows 3, and the 3 units of "é😀" show 1. From 13 units on, the first four and last four are
    // shown. A single character shows nothing of itself.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "..."},
        {"ab", "a ..."},
        {"secret", "sec ..."},
        {"123456789012", "123456 ..."},
        {"1234567890123", "1234 ... 0123"},
        {"passwörd-zoë-42", "pass ... ë-42"},
        {"😀😀😀😀😀😀😀", "😀😀 ... 😀😀"},  // 14 units: two emoji on each side
        {"é😀", "é ..."},                  // 3 units: the first one
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(obfuscatedString(input), expected) << input;
}

TEST(StringDisplay, HiddenEmailAddresses) {
    // From five units on, the local part keeps its first and last character with an asterisk for
    // each one between: 5 units give 3, 10 give 8. The shorter ones here show the first character
    // and a fixed four asterisks, so their length stays hidden. The domain is left readable.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"ab@example.com", "a****@example.com"},
        {"abcd@x.io", "a****@x.io"},
        {"abcdef@x.io", "a****f@x.io"},
        {"abcde@x.io", "a***e@x.io"},
        {"abcdefghijklmno@x.io", "a*************o@x.io"},     // 15 units
        {"abcdefghijklmnop@x.io", "a**************p@x.io"},    // 16 units: 14 asterisks
        {"zoë.müller@café.fr", "z********r@café.fr"},
        {"@example.com", std::nullopt},                          // empty local part
        {"not an address", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(stringByHidingEmailAddress(input), expected) << input;
}

TEST(StringDisplay, TruncatedTexts) {
    // The index counts UTF-16 units, and the dots are added only if something was cut off. Index 2
    // therefore keeps one whole emoji, while index 1 splits it and the lone half turns into
    // U+FFFD.
    EXPECT_EQ(truncatedStringAtIndex("", 0), "");
    EXPECT_EQ(truncatedStringAtIndex("abcdef", 3), "abc...");
    EXPECT_EQ(truncatedStringAtIndex("abc", 3), "abc");
    EXPECT_EQ(truncatedStringAtIndex("abc", 10), "abc");
    EXPECT_EQ(truncatedStringAtIndex("abc", 0), "...");
    EXPECT_EQ(truncatedStringAtIndex("éèê", 2), "éè...");
    EXPECT_EQ(truncatedStringAtIndex("😀😀", 2), "😀...");
    EXPECT_EQ(truncatedStringAtIndex("😀", 1), "\xEF\xBF\xBD...");  // half a pair
}

TEST(StringDisplay, HexDumps) {
    Bytes bytes;
    // Produces 0x3E to 0x60, printable apart from the two bytes replaced below, which appear as
    // dots in the text column. 35 bytes fill one row of 32 and leave 3 for a second.
    for (int i = 0; i < 35; ++i) bytes.push_back(static_cast<std::uint8_t>(0x3E + i));
    bytes[1] = 0x00;
    bytes[2] = 0xFF;
    EXPECT_EQ(hexStringWithData(Bytes{0xAB, 0x01, 0xFF}), "AB01FF");
    EXPECT_EQ(stringWithHexData(bytes),
              "length 35:\n"
              "0x0000  3E00FF41 42434445  46474849 4A4B4C4D  4E4F5051 52535455  56575859 5A5B5C5D  :  >..ABCDE FGHIJKLM  NOPQRSTU VWXYZ[\\]  \n"
              "0x0020  5E5F60                                                                      :  ^_`                                   ");
    // This form puts 16 bytes in a row, so 18 bytes reach offset 0x0010. A short last row is
    // padded to keep the text column aligned, and no line break follows it.
    EXPECT_EQ(string16WithHexData(Bytes(bytes.begin(), bytes.begin() + 18)),
              "length 18:\n"
              "0x0000  3E 00 FF 41 42 43 44 45  46 47 48 49 4A 4B 4C 4D  :  >..ABCDE FGHIJKLM \n"
              "0x0010  4E 4F                                             :  NO                ");
    EXPECT_EQ(stringWithHexData(Bytes()), "length 0:\n");
    EXPECT_EQ(string16WithHexBytes(nullptr, 0), "length 0:\n");
    EXPECT_EQ(stringWithHexBytes("AB", 2), stringWithHexData(Bytes{'A', 'B'}));
}

// Other bytes become \x and two lower-case hex digits. That includes the space and the no-break
// space 0xA0, which would be invisible in a log.
TEST(StringDisplay, RawBytes) {
    // Letters, digits, punctuation and symbols as themselves (bytes as Latin-1 characters).
    EXPECT_EQ(stringWithRawData(Bytes{'a', 0x00, 0xE9, 0xA0, 0xA7, '\n', '~', 0x7F, 0xD7, ' '}), "a\\x00é\\xa0§\\x0a~\\x7f×\\x20");
    EXPECT_EQ(stringWithRawBytes("OK!", 3), "OK!");
    EXPECT_EQ(stringWithRawData(Bytes()), "");
}

TEST(StringDisplay, LoggingTexts) {
    // The length is that of the original text, 7, although CR LF is shown as one line feed. A CR
    // on its own stays.
    EXPECT_EQ(stringWithLoggingString(Value("a\r\nb\rc\n")), "length 7: [a\nb\rc\n]");
    // A length given by the caller is printed before the measured one; the emoji counts as two
    // units, which makes 6.
    EXPECT_EQ(stringWithLoggingString(Value("zoë 😀"), 10), "length 10/6: [zoë 😀]");
    EXPECT_EQ(stringWithLoggingString(Value()), "length 0: (nil)");
    EXPECT_EQ(stringWithLoggingString(Value(), 5), "length 5/0: (nil)");
    EXPECT_EQ(stringWithLoggingString(Value("")), "length 0: []");

    EXPECT_EQ(stringWithLoggingData(Value(bytesFromString("HTTP/1.1 200\r\n\r\n"))), "length 16: [HTTP/1.1 200\n\n]");
    EXPECT_EQ(stringWithLoggingData(Value(Bytes{'c', 'a', 'f', 0xE9}), 2), "length 2/4: [café]");  // Latin-1 fallback
    EXPECT_EQ(stringWithLoggingData(Value(bytesFromString("zoë"))), "length 4: [zoë]");
    EXPECT_EQ(stringWithLoggingData(Value(Bytes())), "length 0: []");
    EXPECT_EQ(stringWithLoggingData(Value()), "length 0: (nil)");
}

TEST(StringDisplay, LoggingTextsOfAnotherKindAreLogged) {
    // The capture has to exist before the calls whose log lines it collects.
    LogCapture log;
    // A value of the wrong kind is shown as if it were missing, and the log names the kind that
    // was found.
    EXPECT_EQ(stringWithLoggingString(Value(42)), "length 0: (nil)");
    EXPECT_EQ(stringWithLoggingData(Value("text")), "length 0: (nil)");
    const std::string text = log.text();
    EXPECT_NE(text.find("stringWithLoggingString: unexpected NSNumber instead of text"), std::string::npos) << text;
    EXPECT_NE(text.find("stringWithLoggingData: unexpected"), std::string::npos);
}

TEST(StringDisplay, Durations) {
    // Parts of a second are dropped, not rounded: 59999 ms is 0:59. Hours appear once there is at
    // least one and do not roll over into days, so 90061 s is 25:01:01.
    const std::pair<std::string, std::string> cases[] = {
        {stringWithMilliseconds(0), "0:00"},
        {stringWithMilliseconds(59999), "0:59"},
        {stringWithMilliseconds(61000), "1:01"},
        {stringWithMilliseconds(3599999), "59:59"},
        {stringWithMilliseconds(3600000), "1:00:00"},
        {stringWithMilliseconds(36005000), "10:00:05"},
        {stringWithSeconds(0), "0:00"},
        {stringWithSeconds(3599), "59:59"},
        {stringWithSeconds(3600), "1:00:00"},
        {stringWithSeconds(90061), "25:01:01"},
        {stringWithMinutes(59), "59:00"},
        {stringWithMinutes(61), "1:01:00"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(StringDisplay, Sizes) {
    // The unit changes as soon as one decimal would round up to 1024.0. 1023.95 * 1024 is
    // 1048524.8, so 1048524 stays in KB and 1048525 is already 1.0 MB. GB is the last unit, which
    // is why 5 * 1024 GB prints as 5120.0 GB.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048524, "1023.9 KB"},  // the largest count below 1023.95 KB
        {1048525, "1.0 MB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {5497558138880, "5120.0 GB"},
    };
    for (const auto& [count, expected] : cases) EXPECT_EQ(stringWithSize(count), expected) << count;
}

// Run in a fresh process: the formatters take the process locale once, on first use.
[[noreturn]] void checkLocaleTexts(const char* locale, const char* timeZone, const char* exactSize, const char* epoch) {
    UErrorCode status = U_ZERO_ERROR;
    // Locale and time zone must be in place before the first formatter call below, as later
    // changes would have no effect.
    uloc_setDefault(locale, &status);
    setenv("TZ", timeZone, 1);
    tzset();
    const std::string size = stringWithExactSize(1234567);
    const std::string date = stringWithEpoch(1709251199);  // 2024-02-29 23:59:59 UTC
    // The largest 64-bit count does not fit a signed integer; the check asks only that some text
    // comes back.
    const std::string huge = stringWithExactSize(UINT64_MAX);
    fprintf(stderr, "'%s' '%s' '%s'\n", size.c_str(), date.c_str(), huge.c_str());
    std::exit(size == exactSize && date == epoch && !huge.empty() ? 0 : 1);
}

TEST(StringDisplay, LocaleTextsFollowTheLocaleAndTimeZone) {
    // In this style the child starts the test binary anew instead of continuing a fork, so it does
    // not inherit formatters that earlier tests have already set up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkLocaleTexts("en_US", "UTC", "1,234,567", "2/29/24"), testing::ExitedWithCode(0), "");
    // India is 5:30 ahead of UTC, so one second before midnight on 29 February is already 1 March
    // there. This shows that the time zone is used along with the locale.
    EXPECT_EXIT(checkLocaleTexts("de_DE", "Asia/Kolkata", "1.234.567", "01.03.24"), testing::ExitedWithCode(0), "");
}

TEST(StringDisplay, ErrorTexts) {
    EXPECT_EQ(stringWithErrnoValue(ENOENT), "2 (No such file or directory)");
    EXPECT_EQ(stringWithErrnoValue(EPIPE), "32 (Broken pipe)");
    EXPECT_EQ(stringWithErrnoValue(123456), "123456 (Unknown error 123456)");
    EXPECT_EQ(stringWithOSError(-25300), "The specified item could not be found in the keychain.");
    EXPECT_FALSE(stringWithOSError(-1).empty());
}
