// IR conversion: the documented vectors digit for digit, a table of hand-built RC5 and RC6 codes
// decoded back from their flattened timings, the round trip through the gateway's text, and bad input.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codesets/IRConversion.h"

namespace {

// One RC5 code in three notations: the short Pronto form (system 0, command 12), the raw Pronto
// form it flattens to, and the gateway text. The raw and gateway forms carry the same 24 timings
// in a different base, for example 0040 as 64 and 09B7 as 2487, so a change to one constant must
// be carried into the others.
constexpr const char* kRC5Code = "5000 0073 0000 0001 0000 000C";
// The third word, 000C, counts 12 on/off pairs in the one-time part and the fourth counts none in
// the repeated part. The last space, 09B7, is the long gap that closes the frame.
constexpr const char* kRC5Raw =
    "0000 0073 000C 0000 0020 0020 0040 0020 0020 0020 0020 0020 0020 0020 0020 0020 0020 0020 0020 0020 0020 0040 0020 0020 "
    "0040 0020 0020 09B7";
// The fields are the carrier in Hz, a %d placeholder for the repeat count, the 1-based position
// where the repeated part starts, and then the timings in carrier cycles.
constexpr const char* kRC5Timing = "36000,%d,1,32,32,64,32,32,32,32,32,32,32,32,32,32,32,32,32,32,64,32,32,64,32,32,2487";

// Splits on white space and reads base 16. A word that is not hexadecimal reads as 0, so this
// suits converter output and not the checking of bad input.
std::vector<unsigned> words(const std::string& code) {
    std::vector<unsigned> result;
    std::istringstream in(code);
    std::string word;
    while (in >> word) result.push_back(static_cast<unsigned>(std::strtoul(word.c_str(), nullptr, 16)));
    return result;
}

// An empty field in the middle is kept, but a comma at the very end adds no empty last field. The
// field counts in the tests rely on texts that end in a number.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> result;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, ',')) result.push_back(field);
    return result;
}

// The half-bit string of a raw code whose timings are whole units of `cycles` (the final gap counts
// as one unit of silence).
std::string halfBits(const std::string& raw, unsigned cycles) {
    // The first four words are the header, so pairs start at index 4. With 32 cycles a unit, the
    // pair 0040 0020 becomes "110".
    const std::vector<unsigned> w = words(raw);
    std::string bits;
    for (std::size_t i = 4; i + 1 < w.size(); i += 2) {
        bits.append(w[i] / cycles, '1');
        // The last space includes the gap after the frame, 09B7 in the RC5 sample, which would
        // give 77 zeros at 32 cycles. One zero is enough to complete a final bit whose second half
        // is silent.
        bits.append(i + 2 < w.size() ? w[i + 1] / cycles : 1, '0');
    }
    return bits;
}

// Decodes Manchester pairs: `one` is the pair of a 1 bit.
std::vector<int> decode(const std::string& pairs, const std::string& one) {
    std::vector<int> bits;
    // A lone last character is ignored. It occurs when the final bit ends in a mark, because
    // halfBits still adds its one unit of silence. A pair other than `one` counts as 0.
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) bits.push_back(pairs.substr(i, 2) == one ? 1 : 0);
    return bits;
}

// Reads the most significant bit first: 0,0,1,1,0,0 gives 12. The index is not checked, so the
// caller must make sure that from + count bits exist.
unsigned valueOf(const std::vector<int>& bits, std::size_t from, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 2 + unsigned(bits[from + i]);
    return value;
}

// Pads to four digits as Pronto words need, so 12 becomes "000C".
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

}  // namespace

// The same code without the toggle must match the sample exactly. With the toggle it need only
// differ here; the decoding test below checks which bit moved.
TEST(IRConversion, FlattensTheDocumentedRC5CodeDigitForDigit) {
    EXPECT_EQ(IRConversion::flattenPronto5000(kRC5Code, false), kRC5Raw);
    const std::optional<std::string> toggled = IRConversion::flattenPronto5000(kRC5Code, true);
    ASSERT_TRUE(toggled);
    EXPECT_NE(*toggled, kRC5Raw);
}

// An RC5 receiver tells a new key press from a held key by the toggle bit, so the gateway text
// carries both variants, split by a semicolon, with the toggle-off one first.
TEST(IRConversion, GatewayTextOfTheRC5CodeHasBothToggleVariants) {
    const std::optional<std::string> text = IRConversion::gcFromProntoCode(kRC5Code);
    ASSERT_TRUE(text);
    const std::size_t separator = text->find(';');
    ASSERT_NE(separator, std::string::npos);
    EXPECT_EQ(text->substr(0, separator), kRC5Timing);
    const std::string second = text->substr(separator + 1);
    // rfind with position 0 tests for a prefix. Start, field and toggle bits of 1 followed by a 0
    // give the half-bits 01 01 01 10; without the leading silence that is 1 0 1 0 11 0, hence
    // 32,32,32,32,64.
    EXPECT_EQ(second.rfind("36000,%d,1,32,32,32,32,64,", 0), 0u) << second;
    EXPECT_EQ(fields(second).size(), 3u + 24u);
    EXPECT_EQ(fields(kRC5Timing).size(), 3u + 24u);
}

TEST(IRConversion, RC6ModeZeroStartsWithItsLeaderAtSixteenCyclesAUnit) {
    const std::optional<std::string> raw = IRConversion::flattenPronto6000("6000 0073 0000 0001 0000 000C", false);
    ASSERT_TRUE(raw);
    const std::vector<unsigned> w = words(*raw);
    // Four header words, then 21 on/off pairs. Neighbouring half-bits of the same level merge into
    // one timing, so the pair count depends on the data bits and holds for command 12 only.
    ASSERT_EQ(w.size(), 4u + 2u * 21u);
    EXPECT_EQ(w[2], 21u);
    EXPECT_EQ(w[3], 0u);
    // Four header words of five characters each put the first pair at offset 20. The leader is 6
    // units on and 2 off: 6 * 16 = 96 = 0060 and 2 * 16 = 32 = 0020.
    EXPECT_EQ(raw->substr(20, 9), "0060 0020");
}

TEST(IRConversion, GatewayTextBackToProntoMovesTheWholeCodeIntoTheRepeatPart) {
    std::optional<std::string> pronto;
    ASSERT_TRUE(IRConversion::convertGCToPronto(kRC5Timing, &pronto));
    // The start position 1 says that repetition begins with the first timing, so the 12 pairs are
    // counted in the fourth word. The carrier word comes back as 0074 and not 0073, because the
    // gateway text holds a rounded 36000 Hz.
    std::string expected = "0000 0074 0000 000C";
    // Index 3 skips the carrier, repeat count and start position.
    for (std::size_t i = 3; i < fields(kRC5Timing).size(); ++i) expected += " " + hex4(unsigned(std::stoul(fields(kRC5Timing)[i])));
    EXPECT_EQ(pronto, expected);
}

TEST(IRConversion, RC5CodesDecodeBackToTheirFields) {
    struct Case {
        unsigned system, command;
    };
    // The cases cover both ends of system (0 to 31) and command (0 to 127), and both sides of 64,
    // where the second frame bit changes its value.
    for (const Case& c : {Case{0, 0}, Case{0, 12}, Case{5, 53}, Case{31, 63}, Case{20, 64}, Case{31, 127}, Case{17, 100}}) {
        for (bool toggle : {false, true}) {
            const std::string code = "5000 0073 0000 0001 " + hex4(c.system) + " " + hex4(c.command);
            const std::optional<std::string> raw = IRConversion::flattenPronto5000(code, toggle);
            ASSERT_TRUE(raw) << code;
            // Leading silence was dropped: put back the first half-bit of the start bit.
            const std::vector<int> bits = decode("0" + halfBits(*raw, 32), "01");
            // One start bit, one field bit, the toggle, five system bits and six command bits make
            // 14.
            ASSERT_GE(bits.size(), 14u) << code;
            EXPECT_EQ(bits[0], 1) << code;
            // The field bit is the inverse of the command's seventh bit. Command 100 sends 0 here
            // and 100 & 63 = 36 in the six command bits.
            EXPECT_EQ(bits[1], c.command < 64 ? 1 : 0) << code;
            EXPECT_EQ(bits[2], toggle ? 1 : 0) << code;
            EXPECT_EQ(valueOf(bits, 3, 5), c.system) << code;
            EXPECT_EQ(valueOf(bits, 8, 6), c.command & 63) << code;
        }
    }
}

TEST(IRConversion, RC6CodesDecodeBackToTheirFields) {
    struct Case {
        unsigned customer, system, command;
        bool mode6A;
    };
    // Customers up to 127 use the short form and those from 32768 the long one; both edges of the
    // long range are here, and the top of the short one.
    const Case cases[] = {{0, 0, 0, false},     {0, 4, 12, false},      {0, 255, 255, false},   {0, 128, 1, false},
                          {5, 17, 200, true},   {127, 0, 255, true},    {32768, 3, 9, true},    {65535, 255, 0, true}};
    for (const Case& c : cases) {
        for (bool toggle : {false, true}) {
            const std::string code = c.mode6A ? "6001 0073 0000 0002 " + hex4(c.customer) + " " + hex4(c.system) + " " + hex4(c.command) + " 0000"
                                              : "6000 0073 0000 0001 " + hex4(c.system) + " " + hex4(c.command);
            const std::optional<std::string> raw =
                c.mode6A ? IRConversion::flattenPronto6001(code, toggle) : IRConversion::flattenPronto6000(code, toggle);
            ASSERT_TRUE(raw) << code;
            std::string units = halfBits(*raw, 16);
            // Six units of mark, two of silence, then the start bit as "10". RC6 writes a 1 as
            // mark then silence, the reverse of RC5, so decode gets "10" below and "01" in the RC5
            // tests.
            EXPECT_EQ(units.substr(0, 10), "1111110010") << code;  // leader and start bit
            // Three mode bits: "10 10 01" is 110, mode 6, and "01 01 01" is mode 0.
            EXPECT_EQ(units.substr(10, 6), c.mode6A ? "101001" : "010101") << code;
            // The toggle bit is twice as wide as the others, so it takes four units and has to be
            // cut out before the rest is decoded in pairs.
            EXPECT_EQ(units.substr(16, 4), toggle ? "1100" : "0011") << code;
            const std::vector<int> bits = decode(units.substr(20), "10");
            std::size_t at = 0;
            if (c.mode6A) {
                // The first customer bit selects the length: 0 is followed by 7 bits, 1 by 15.
                // Customer 65535 gives 1 and then 32767, and system starts at bit 16 instead of 8.
                const bool longCustomer = c.customer >= 32768;
                EXPECT_EQ(bits[0], longCustomer ? 1 : 0) << code;
                EXPECT_EQ(valueOf(bits, 1, longCustomer ? 15 : 7), c.customer & (longCustomer ? 0x7FFF : 0x7F)) << code;
                at = longCustomer ? 16 : 8;
            }
            EXPECT_EQ(valueOf(bits, at, 8), c.system) << code;
            EXPECT_EQ(valueOf(bits, at + 8, 8), c.command) << code;
        }
    }
}

TEST(IRConversion, RC5xPutsTwoSilentBitTimesBeforeCommandAndData) {
    const std::optional<std::string> raw = IRConversion::flattenPronto5001("5001 0073 0000 0002 0005 0021 002A 0000", false);
    ASSERT_TRUE(raw);
    // As in the RC5 test, the first half of the start bit is silence that the raw code cannot
    // hold, so it is put back to keep the pairs aligned.
    const std::string units = "0" + halfBits(*raw, 32);
    const std::vector<int> head = decode(units.substr(0, 16), "01");
    EXPECT_EQ(valueOf(head, 3, 5), 5u);
    // The first 16 half-bits are start, field, toggle and five system bits. Two silent bit times
    // are four half-bits, so command and data begin at 20.
    EXPECT_EQ(units.substr(16, 4), "0000");
    const std::vector<int> tail = decode(units.substr(20), "01");
    EXPECT_EQ(valueOf(tail, 0, 6), 0x21u);
    EXPECT_EQ(valueOf(tail, 6, 6), 0x2Au);
}

TEST(IRConversion, ExtraWordPutsThePairsIntoTheRepeatSequence) {
    // The optional seventh word chooses the part: 0 counts the 12 pairs as one-time (third word),
    // 1 as repeated (fourth word).
    const std::vector<unsigned> once = words(*IRConversion::flattenPronto5000("5000 0073 0000 0001 0000 000C 0000", false));
    const std::vector<unsigned> repeat = words(*IRConversion::flattenPronto5000("5000 0073 0000 0001 0000 000C 0001", false));
    EXPECT_EQ(once[2], 12u);
    EXPECT_EQ(once[3], 0u);
    EXPECT_EQ(repeat[2], 0u);
    EXPECT_EQ(repeat[3], 12u);
    // The start position stays 1, since no one-time timings come before the repeated part.
    EXPECT_EQ(IRConversion::gcFromProntoCode("5000 0073 0000 0001 0000 000C 0001")->substr(0, 12), "36000,%d,1,3");
}

TEST(IRConversion, RawCodesRoundTripThroughTheGatewayText) {
    for (const char* raw : {"0000 006D 0000 0002 0060 0018 0030 0018", "0000 006D 0002 0002 0060 0018 0030 0018 0018 0018 0018 03F6",
                            kRC5Raw}) {
        const std::optional<std::string> timing = IRConversion::gcFromProntoCode(raw);
        ASSERT_TRUE(timing) << raw;
        const std::optional<std::string> back = IRConversion::prontoFromGCCode(*timing);
        ASSERT_TRUE(back) << *timing;
        // The timings are compared and not the Pronto text, which may change on the way: 006D
        // returns as 006E, and a code with only one-time pairs returns as a repeated one.
        EXPECT_EQ(IRConversion::gcFromProntoCode(*back), timing) << *back;
    }
    EXPECT_EQ(IRConversion::gcFromProntoCode("0000 006D 0000 0002 0060 0018 0030 0018"), "38000,%d,1,96,24,48,24");
    // One one-time pair fills timings 1 and 2, so repetition starts at 3. The space of 0000
    // reaches the gateway as 10, not 0.
    EXPECT_EQ(IRConversion::gcFromProntoCode("0000 006D 0001 0001 0060 0000 0030 0018"), "38000,%d,3,96,10,48,24");
}

TEST(IRConversion, TwoRawCodesJoinedBySemicolonStayTwo) {
    const std::string a = "0000 006D 0000 0001 0060 0018";
    const std::string b = "0000 006D 0000 0001 0030 0018";
    EXPECT_EQ(IRConversion::gcFromProntoCode(a + ";" + b), "38000,%d,1,96,24;38000,%d,1,48,24");
    EXPECT_EQ(IRConversion::gcFromProntoCode(a + ";zzzz"), "38000,%d,1,96,24");  // an unusable second half is dropped
    EXPECT_FALSE(IRConversion::gcFromProntoCode(std::string(kRC5Code) + ";" + a));  // the first must be one raw code
    // Each half keeps its own header and carrier word, so either one can stand alone.
    EXPECT_EQ(IRConversion::prontoFromGCCode("38000,%d,1,96,24;38000,%d,1,48,24"), "0000 006E 0000 0001 0060 0018;0000 006E 0000 0001 0030 0018");
}

TEST(IRConversion, BadInputGivesNothing) {
    // Seeded with text, so the first failing case has to clear both outputs and not just leave
    // them untouched.
    std::optional<std::string> zero = "left over";
    std::optional<std::string> one = "left over";
    struct Case {
        const char* code;
        const char* why;
    };
    // Several cases sit one step beyond a limit: system 0020 is 32 against 31, command 0080 is 128
    // against 127, RC5x data 0040 is 64 against 63. RC6A customers 128 and 32767 are the two ends
    // of the range that neither the short nor the long form covers.
    for (const Case& c : {Case{"0000 006D 0000 0000", "no timings"}, Case{"0000 0000 0000 0001 0060 0018", "zero carrier"},
                          Case{"0000 2063 0000 0001 0060 0018", "carrier below 500 Hz, 0 kHz to the gateway"},
                          Case{"5000 3933 0000 0001 0000 000C", "RC5 at 283 Hz"},
                          Case{"0000 006D 0001 0002 0060", "repeated part past the timings"},
                          Case{"7000 006D 0000 0001 0060 0018", "unknown form"}, Case{"000", "too short"},
                          Case{"0000 006D 0000 0001 00G0 0018", "not hexadecimal"},
                          Case{"5000 0073 0000 0001 0020 000C", "RC5 system above 31"},
                          Case{"5000 0073 0000 0001 0000 0080", "RC5 command above 127"},
                          Case{"5000 0073 0000 0002 0000 000C", "RC5 count"}, Case{"5000 0073 0001 0001 0000 000C", "word 2"},
                          Case{"5001 0073 0000 0002 0001 0002 0040 0000", "RC5x data above 63"},
                          Case{"5001 0073 0000 0002 0001 0002 0003 0001", "RC5x word 7"},
                          Case{"6001 0073 0000 0002 0080 0001 0002 0000", "RC6A customer 128"},
                          Case{"6001 0073 0000 0002 7FFF 0001 0002 0000", "RC6A customer 32767"},
                          Case{"6001 0073 0000 0002 0001 0001 0002", "RC6A seven words"},
                          Case{"6000 0073 0000 0001 0100 0001", "RC6 system above 255"}}) {
        EXPECT_FALSE(IRConversion::convertProntoToGC(c.code, &zero, &one)) << c.why;
        EXPECT_FALSE(zero) << c.why;
        EXPECT_FALSE(one) << c.why;
        EXPECT_FALSE(IRConversion::gcFromProntoCode(c.code)) << c.why;
    }
    // The flattening functions refuse such codes themselves, not just the gateway conversion built
    // on them.
    EXPECT_FALSE(IRConversion::flattenPronto6001("6001 0073 0000 0002 0080 0001 0002 0000", false));
    EXPECT_FALSE(IRConversion::flattenPronto6001("6001 0073 0000 0002 0001 0001 0002", false));
    EXPECT_FALSE(IRConversion::flattenPronto5000("5000  0073 0000 0001 0000 000C", false));  // double space
}

TEST(IRConversion, OddTimingsStillDeliverTheProntoText) {
    std::optional<std::string> pronto;
    // The false result and the filled text belong together: three timings make one whole pair,
    // counted as 0001, while the unpaired 0030 is still written out. A caller that looks only at
    // the text will accept it.
    EXPECT_FALSE(IRConversion::convertGCToPronto("38000,1,1,96,24,48", &pronto));
    EXPECT_EQ(pronto, "0000 006E 0000 0001 0060 0018 0030");  // 38 kHz reads back as word 110, the gateway rounding
    EXPECT_EQ(IRConversion::prontoFromGCCode("38000,1,1,96,24,48"), "0000 006E 0000 0001 0060 0018 0030");
    // With two halves the leniency ends: an odd first half gives nothing, though the second is
    // well formed.
    EXPECT_FALSE(IRConversion::prontoFromGCCode("38000,1,1,96,24,48;38000,1,1,96,24"));
}

TEST(IRConversion, UnreadableTimingTextGivesNothing) {
    // The start position is 1-based and must lie within the timings, so 0 and 9 fail for two
    // timings. 70000 does not fit a four-digit Pronto word, whose largest value is 65535.
    for (const char* text : {"", "38000", "38000,,1,96,24", "38000,%d,,96,24", "38000,%d,1", "38000,%d,1,96,x4", "999,%d,1,96,24",
                             "38000,%d,0,96,24", "38000,%d,9,96,24", "38000,%d,1,96,70000"}) {
        // Seeded anew in every pass, so each text must clear the output by itself.
        std::optional<std::string> pronto = "left over";
        EXPECT_FALSE(IRConversion::convertGCToPronto(text, &pronto)) << text;
        EXPECT_FALSE(pronto) << text;
    }
}

TEST(IRConversion, AppendBitsCountsInEitherDirectionAndRefusesHighBits) {
    std::string text;
    // Both end positions are included and their order sets the direction: 3 down to 0 reads 0b1011
    // as 1,0,1,1, while 0 up to 3 reads it as 1,1,0,1, hence "bbab".
    IRConversionAppendBits(text, 0b1011, 3, 0, "0", "1");
    EXPECT_EQ(text, "1011");
    text.clear();
    IRConversionAppendBits(text, 0b1011, 0, 3, "a", "b");
    EXPECT_EQ(text, "bbab");
    text.clear();
    // Bit 16 is refused as a whole: nothing is appended, not even the valid bits 15 to 0.
    IRConversionAppendBits(text, 1, 16, 0, "0", "1");
    EXPECT_EQ(text, "");
}
