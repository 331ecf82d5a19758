/*
 * Runs short texts through Scanner, a cursor that moves forward over UTF-8 text, and checks the
 * result of each call, the value it hands back and where the location ends up. Successive scans on
 * one scanner build on each other: a success moves the location past what it took, and a failure
 * leaves it where it was, so the order of calls within a test matters. CharacterSet supplies the
 * characters to skip or collect and is also tested for membership. Locations are counted in UTF-16
 * units, not bytes.
 */
#include "platform/Scanner.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "platform/Utf16.h"

TEST(Scanner, SkipsWhiteSpaceBeforeEachScanByDefault) {
    Scanner scanner("  MV 455\r\n");
    EXPECT_TRUE(scanner.scanString("MV"));
    int volume = 0;
    EXPECT_TRUE(scanner.scanInt(&volume));
    EXPECT_EQ(volume, 455);
    EXPECT_TRUE(scanner.isAtEnd());
}

TEST(Scanner, WithoutSkippingWhiteSpaceIsText) {
    Scanner scanner(" MV");
    // nullopt turns skipping off, so the leading space has to be matched as text before "MV" can
    // be reached.
    scanner.setCharactersToBeSkipped(std::nullopt);
    EXPECT_FALSE(scanner.scanString("MV"));
    EXPECT_FALSE(scanner.isAtEnd());
    std::string space;
    EXPECT_TRUE(scanner.scanString(" ", &space));
    EXPECT_EQ(space, " ");
}

TEST(Scanner, StringsCompareCaselessUnlessAsked) {
    Scanner caseless("pwON");
    std::string matched;
    EXPECT_TRUE(caseless.scanString("PWon", &matched));
    EXPECT_EQ(matched, "pwON");  // what the text holds, not the pattern
    Scanner exact("pwON");
    exact.setCaseSensitive(true);
    // The failed "PW" consumes nothing, which is why "pw" can still match from the start.
    EXPECT_FALSE(exact.scanString("PW"));
    EXPECT_TRUE(exact.scanString("pw"));
}

TEST(Scanner, FailedScanLeavesTheLocationIncludingSkippedSpace) {
    Scanner scanner("a   b");
    EXPECT_TRUE(scanner.scanString("a"));
    EXPECT_EQ(scanner.scanLocation(), 1u);
    // The scan passes three spaces and meets 'b' at location 4. The failure restores 1, not 4.
    EXPECT_FALSE(scanner.scanInt());
    EXPECT_FALSE(scanner.scanString("c"));
    EXPECT_EQ(scanner.scanLocation(), 1u);
}

TEST(Scanner, ScanUpToStringStopsBeforeItOrAtTheEnd) {
    Scanner scanner("<Power>On</Power>");
    std::string value;
    EXPECT_TRUE(scanner.scanString("<Power>"));
    EXPECT_TRUE(scanner.scanUpToString("</", &value));
    EXPECT_EQ(value, "On");
    // Already at the text: nothing lies before it.
    EXPECT_FALSE(scanner.scanUpToString("</", &value));
    // A text that is never found counts as success as long as something was left to take: the
    // whole remainder is handed back.
    EXPECT_TRUE(scanner.scanUpToString("nowhere", &value));
    EXPECT_EQ(value, "</Power>");
    EXPECT_TRUE(scanner.isAtEnd());
}

TEST(Scanner, CharacterSetScans) {
    Scanner scanner("1234ABC<tail");
    std::string digits, upTo;
    EXPECT_TRUE(scanner.scanCharactersFromSet(CharacterSet::decimalDigitCharacterSet(), &digits));
    EXPECT_EQ(digits, "1234");
    // The location is now at 'A'. An empty run is a failure, not a success with an empty string.
    EXPECT_FALSE(scanner.scanCharactersFromSet(CharacterSet::decimalDigitCharacterSet(), &digits));
    EXPECT_TRUE(scanner.scanUpToCharactersFromSet(CharacterSet::characterSetWithCharactersInString("<"), &upTo));
    EXPECT_EQ(upTo, "ABC");
    EXPECT_FALSE(scanner.scanUpToCharactersFromSet(CharacterSet::characterSetWithCharactersInString("<"), &upTo));
}

TEST(Scanner, IntegersSaturateAndNeedADigit) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
        // Expected location afterwards. A lone "-" gives its sign back and ends at 0, while an
        // overflowing number is still consumed whole: 20 digits, or 21 characters with the sign.
        std::size_t end;
    };
    const Case cases[] = {
        {"-42x", true, -42, 3},
        {"+7", true, 7, 2},
        {"-", false, 0, 0},
        {"x1", false, 0, 0},
        {"99999999999999999999", true, LLONG_MAX, 20},
        {"-99999999999999999999", true, LLONG_MIN, 21},
    };
    for (const auto& c : cases) {
        Scanner scanner(c.text);
        long long value = 0;
        EXPECT_EQ(scanner.scanLongLong(&value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        EXPECT_EQ(scanner.scanLocation(), c.end) << c.text;
    }
    // 3000000000 fits a long long but not an int, so scanInt must clamp to the int range; plain
    // truncation to 32 bits would give -1294967296.
    Scanner small("3000000000");
    int value = 0;
    EXPECT_TRUE(small.scanInt(&value));
    EXPECT_EQ(value, INT_MAX);
}

TEST(Scanner, HexWithAndWithoutPrefix) {
    unsigned value = 0;
    Scanner prefixed("0x1A2b rest");
    EXPECT_TRUE(prefixed.scanHexInt(&value));
    EXPECT_EQ(value, 0x1A2Bu);
    Scanner bare("ff");
    EXPECT_TRUE(bare.scanHexInt(&value));
    EXPECT_EQ(value, 0xFFu);
    // "0x" followed by no hex digit: the 0 is the number.
    Scanner zero("0xg");
    EXPECT_TRUE(zero.scanHexInt(&value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(zero.scanLocation(), 1u);
    // Ten hex digits need 40 bits; the value saturates instead of keeping the low 32.
    Scanner huge("FFFFFFFFFF");
    EXPECT_TRUE(huge.scanHexInt(&value));
    EXPECT_EQ(value, UINT_MAX);
    Scanner none("zz");
    EXPECT_FALSE(none.scanHexInt(&value));
}

TEST(Scanner, DecimalsIgnoreTheLocaleAndNeedDigits) {
    double value = 0;
    Scanner scanner("-12.5e2dB");
    EXPECT_TRUE(scanner.scanDouble(&value));
    EXPECT_DOUBLE_EQ(value, -1250.0);
    EXPECT_EQ(scanner.remainder(), "dB");
    Scanner fraction(".5");
    EXPECT_TRUE(fraction.scanDouble(&value));
    EXPECT_DOUBLE_EQ(value, 0.5);
    // An exponent marker without digits is not part of the number.
    Scanner dangling("3e+");
    EXPECT_TRUE(dangling.scanDouble(&value));
    EXPECT_DOUBLE_EQ(value, 3.0);
    EXPECT_EQ(dangling.remainder(), "e+");
    Scanner dot(".");
    EXPECT_FALSE(dot.scanDouble(&value));
    // Too large for a double, yet still a successful scan: the result is infinity, not the largest
    // finite value as with integers.
    Scanner huge("1e999");
    EXPECT_TRUE(huge.scanDouble(&value));
    EXPECT_TRUE(std::isinf(value));
    float f = 0;
    Scanner single("2.25");
    EXPECT_TRUE(single.scanFloat(&f));
    EXPECT_FLOAT_EQ(f, 2.25f);
}

TEST(Scanner, LocationsCountUtf16Units) {
    // In UTF-8 these characters take 2, 4 and 1 bytes, so a byte count would put "x" at 6 instead
    // of 3.
    Scanner scanner("é😀x");
    EXPECT_TRUE(scanner.scanUpToString("x"));
    EXPECT_EQ(scanner.scanLocation(), 3u);  // é is 1 unit, the emoji 2
    scanner.setScanLocation(1);
    std::string rest;
    EXPECT_TRUE(scanner.scanUpToString("nothing", &rest));
    EXPECT_EQ(rest, "😀x");
    // A location beyond the 4 units of this text is accepted and behaves as the end.
    scanner.setScanLocation(100);
    EXPECT_TRUE(scanner.isAtEnd());
}

TEST(Scanner, IsAtEndIgnoresTrailingSkippableCharacters) {
    Scanner scanner("x \r\n\t");
    EXPECT_TRUE(scanner.scanString("x"));
    EXPECT_TRUE(scanner.isAtEnd());
    scanner.setCharactersToBeSkipped(CharacterSet::whitespaceCharacterSet());
    EXPECT_FALSE(scanner.isAtEnd());  // CR and LF are not white space alone
}

TEST(CharacterSet, MembershipAndInversion) {
    // Members are whole code points: the two UTF-8 bytes of é form one member.
    const auto set = CharacterSet::characterSetWithCharactersInString("<é");
    EXPECT_TRUE(set.characterIsMember('<'));
    EXPECT_TRUE(set.characterIsMember(U'é'));
    EXPECT_FALSE(set.characterIsMember('>'));
    EXPECT_TRUE(set.invertedSet().characterIsMember('>'));
    EXPECT_TRUE(CharacterSet::letterCharacterSet().characterIsMember(U'ß'));
    EXPECT_TRUE(CharacterSet::whitespaceCharacterSet().characterIsMember(0x00A0));
    EXPECT_TRUE(CharacterSet::newlineCharacterSet().characterIsMember(0x2028));
    // The second argument is a length, not a last character: 'a' and 3 cover a, b and c.
    EXPECT_TRUE(CharacterSet::characterSetWithRange('a', 3).characterIsMember('c'));
    EXPECT_FALSE(CharacterSet::characterSetWithRange('a', 3).characterIsMember('d'));
}

TEST(Scanner, InvalidUtf8AndEveryScanAtEveryLocationStayInBounds) {
    // Holds sequences cut short after 1 of 2, 2 of 3 and 3 of 4 bytes, plus 0xFF, which is never
    // valid. The pieces are joined with + because a hex escape would otherwise swallow a following
    // digit, as in "\xC35".
    const std::string text = std::string("MV\xC3") + "5\xE2\x80" + "0x\xF0\x9F\x98" + "1e" + "\xFF-";
    Scanner scanner(text);
    const auto digits = CharacterSet::decimalDigitCharacterSet();
    // Goes one past the length so that an out-of-range location is tried too.
    for (std::size_t location = 0; location <= utf16Length(text) + 1; ++location) {
        for (int kind = 0; kind < 8; ++kind) {
            // Set again for each kind, since the previous scan may have moved it.
            scanner.setScanLocation(location);
            std::string into;
            double d;
            unsigned h;
            long long ll;
            switch (kind) {
            case 0: scanner.scanString("5", &into); break;
            case 1: scanner.scanUpToString("e", &into); break;
            case 2: scanner.scanCharactersFromSet(digits, &into); break;
            case 3: scanner.scanUpToCharactersFromSet(digits, &into); break;
            case 4: scanner.scanDouble(&d); break;
            case 5: scanner.scanHexInt(&h); break;
            case 6: scanner.scanLongLong(&ll); break;
            default: scanner.isAtEnd(); break;
            }
            EXPECT_LE(scanner.scanLocation(), utf16Length(text));
        }
    }
}
