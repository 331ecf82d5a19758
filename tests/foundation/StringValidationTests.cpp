/*
 * Checks the yes-or-no validators with lists of texts to accept and to reject, and the number
 * readers with tables of expected results. The validators run directly in the test process. The
 * number checks depend on the locale, so each runs in a process of its own, sets en_US before the
 * first read and reports its mismatches through the exit code. Details of a mismatch go to stderr.
 */
#include "foundation/StringValidation.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

TEST(StringValidation, BooleanRepresentations) {
    // Case and surrounding white space are ignored, but a space inside the word is not: "On\n"
    // passes and "o n" fails.
    for (const char* yes : {"true", "FALSE", " Yes ", "no", "On\n", "oFF", "\tTRUE\t"}) EXPECT_TRUE(isBooleanRepresentation(yes)) << yes;
    for (const char* no : {"", "1", "0", "y", "truee", "o n", "ja", "nö"}) EXPECT_FALSE(isBooleanRepresentation(no)) << no;
}

// Run in a fresh process: the number readers take the process locale once, on first use. Exits
// with the number of mismatches.
[[noreturn]] void checkNumberRepresentationsInEnglishUS() {
    UErrorCode status = U_ZERO_ERROR;
    // This has to come before the first number read; a later change of locale would go unnoticed
    // by the readers.
    uloc_setDefault("en_US", &status);
    struct Case {
        const char* text;
        bool accepted;
        const char* reason;  // the last style that read the whole text
    };
    // Several styles may read the same text, and the last to succeed names the reason: plain
    // digits such as "12" end up as "spell out style". "$12.50" and "12%" show the currency and
    // percent styles. Rejected texts leave the reason empty.
    const Case cases[] = {
        {"12", true, "spell out style"},
        {"-3", true, "spell out style"},
        {"1,234.5", true, "spell out style"},
        {"$12.50", true, "currency style"},
        {"12%", true, "percent style"},
        {"1.2E3", true, "spell out style"},
        {"twelve", true, "spell out style"},
        {"one hundred", true, "spell out style"},
        {"abc", false, ""},
        {"12abc", false, ""},
        {"", false, ""},
        {" 12", false, ""},
    };
    int failures = 0;
    for (const Case& c : cases) {
        // Made anew for each row, so a reason left by the row before cannot pass for this one's.
        std::string reason;
        const bool accepted = isNumberRepresentationWithReason(c.text, &reason);
        if (accepted != c.accepted || reason != c.reason) {
            fprintf(stderr, "'%s': %d '%s'\n", c.text, accepted, reason.c_str());
            ++failures;
        }
    }
    if (!isNumberRepresentationWithReason("7")) ++failures;  // no place for a reason
    // At most 13 mismatches can be counted, 12 rows and the extra check, so the count fits an exit
    // status, which would wrap to 0 at 256.
    std::exit(failures);
}

TEST(StringValidation, NumberRepresentationsInEnglishUS) {
    // The "threadsafe" style starts the test binary again for the child instead of only forking,
    // so number reads made by earlier tests cannot have fixed the locale already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkNumberRepresentationsInEnglishUS(), testing::ExitedWithCode(0), "");
}

TEST(StringValidation, HexBytes) {
    // Digits must come in pairs, in either case, and no digits at all also counts as valid. A
    // full-width zero is not a hex digit.
    for (const char* yes : {"", "0aFF", "1234567890abcdefABCDEF"}) EXPECT_TRUE(isHexBytesString(yes)) << yes;
    for (const char* no : {"abc", "0x", "zz", "é0", "0a F", "０a"}) EXPECT_FALSE(isHexBytesString(no)) << no;
}

TEST(StringValidation, Ipv4Addresses) {
    for (const char* yes : {"10.0.0.1", "255.255.255.255", "0.0.0.0", "192.168.1.20"}) EXPECT_TRUE(isValidIPV4AddressString(yes)) << yes;
    for (const char* no : {"", "256.0.0.1", "10.0.0", "10.0.0.1.5", "10.0.0.1 ", "a.b.c.d", "::1", "10.0.0.01", "1"}) {
        EXPECT_FALSE(isValidIPV4AddressString(no)) << no;
    }
}

TEST(StringValidation, EmailAddresses) {
    // The part before "@" may be empty, as in "@name.tld", but a dot with text after it has to
    // follow the "@": "ab.c@d" fails although it has both signs. White space anywhere rejects the
    // address, U+00A0 included.
    for (const char* yes : {"a@b.c", "@name.tld", "zoë@café.fr", "first.last@host.example.com", "a@b.c.d"}) {
        EXPECT_TRUE(isValidEmailAddressString(yes)) << yes;
    }
    for (const char* no : {"", "a@b.", "a b@c.d", "a@b.c\n", "ab.c@d", "a.b@c", "no-at.all", "a@b\xC2\xA0.c", "x@y"}) {
        EXPECT_FALSE(isValidEmailAddressString(no)) << no;
    }
}

TEST(StringValidation, FullNames) {
    // A name needs two parts with spaces between them, and digits are fine beside letters: "1a b2"
    // passes, "12 34" does not. A tab does not stand in for the space.
    for (const char* yes : {"Ada Lovelace", "Zoë Ñandú", "東 京", "x  y", "1a b2"}) EXPECT_TRUE(isValidFullNameString(yes)) << yes;
    for (const char* no : {"", "Ada", " Lovelace", "Ada ", "12 34", "Ada\tLovelace", "- x"}) EXPECT_FALSE(isValidFullNameString(no)) << no;
}

// In a fresh process, as above. Exits with the number of mismatches.
[[noreturn]] void checkDecimalNumbersInEnglishUS() {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    struct Case {
        const char* text;
        const char* read;  // the Value's description; "" for no number, "*" for any
        bool whole;
    };
    // Only plain decimal text counts here, so "12%", "$12" and "twelve", which the check above
    // accepts, give no number. Grouping is read away: "1,500" becomes 1500. The last row is 2^63,
    // one past the largest signed 64-bit integer.
    const Case cases[] = {
        {"250", "250", true},     {"1,500", "1500", true}, {"-5", "-5", true},  {"12.5", "12.5", false},
        {"-0", "0", true},        {"0.25", "0.25", false}, {"abc", "", false},  {"12abc", "", false},
        {"", "", false},          {" 12", "", false},      {"12%", "", false},  {"$12", "", false},
        {"NaN", "", false},       {"∞", "", false},        {"-∞", "", false},   {"twelve", "", false},
        {"9223372036854775808", "*", false},  // past the integers: a real
    };
    int failures = 0;
    for (const Case& c : cases) {
        const std::optional<Value> number = numberFromDecimalString(c.text);
        const std::string read = number ? number->description() : "";
        const bool readAsExpected = std::string(c.read) == "*" ? !read.empty() : read == c.read;
        // The whole flag is compared only when a number was read; in rows without one it has no
        // effect.
        if (!readAsExpected || (number && number->isInteger() != c.whole)) {
            fprintf(stderr, "'%s': '%s'\n", c.text, read.c_str());
            ++failures;
        }
    }
    std::exit(failures);
}

TEST(StringValidation, DecimalNumbersInEnglishUS) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkDecimalNumbersInEnglishUS(), testing::ExitedWithCode(0), "");
}
