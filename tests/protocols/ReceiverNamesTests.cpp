/*
 * Checks the lookups that turn a receiver's numeric input and listening-mode codes into display
 * names. They take a number that is already parsed, and the codes tried here without a name give
 * UNKNOWN. The Pioneer mode lookup also takes a model-years text, which changes what the same code
 * means.
 */
#include "protocols/ReceiverNames.h"

#include <gtest/gtest.h>

TEST(ReceiverNames, Lookups) {
    struct Case {
        std::string got, expected;
    };
    // Yamaha codes are two ASCII characters packed into one number, the first times 256: '1' and
    // '0' give 0x31 * 256 + 0x30 = 0x3130.
    const Case cases[] = {
        {receiverOnkyoInput(0x2B), "NETWORK"},
        {receiverOnkyoInput(0x09), "UNKNOWN"},
        {receiverOnkyoInput(0x80), "SOURCE"},
        {receiverOnkyoMode(0x82), "DTS:X"},
        {receiverOnkyoMode(0x10), "UNKNOWN"},
        {receiverOnkyoMode(0xA7), "DOLBY EX AUDYSSEY"},
        {receiverSonyInput(0x30), "Server"},
        {receiverSonyInput(0x3E), "SEN"},
        {receiverSonyInput(0x1D), "UNKNOWN"},
        {receiverPioneerInput(25), "BD"},
        {receiverPioneerInput(7), "UNKNOWN"},
        {receiverPioneerInput(49), "GAME"},
        {receiverPioneerMode(1, ""), "STEREO"},
        {receiverPioneerMode(1, "Older Models 2005"), "PRO LOGIC II MUSIC"},
        {receiverPioneerMode(0x0110, "2009 Models"), "PRO LOGIC II MUSIC"},
        {receiverPioneerMode(0x0000, "2009 Models"), "PRO LOGIC II MOVIE"},  // not one of the five
        {receiverPioneerMode(0x131F, ""), "Neo:X+THX GAMES"},
        {receiverPioneerMode(0x0101, ""), "[)(] PLIIx MOVIE"},
        {receiverPioneerMode(0x9999, ""), "UNKNOWN"},
        {receiverYamahaInput('1' * 256 + '0'), "MULTI CH IN"},
        {receiverYamahaInput('1' * 256 + '1'), "UNKNOWN"},
        {receiverYamahaMode('0' * 256 + ':'), "ROYAUMONT"},
        {receiverYamahaMode('0' * 256 + 'A'), "ROYAUMONT"},
        {receiverYamahaMode('8' * 256 + '0'), "STRAIGHT"},
    };
    // EXPECT_EQ lets the remaining cases run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(ReceiverNames, PioneerModesDependOnTheModelYears) {
    EXPECT_EQ(receiverPioneerMode(1, "Older Models"), "PRO LOGIC II MUSIC");
    EXPECT_EQ(receiverPioneerMode(1, ""), "STEREO");
    EXPECT_EQ(receiverSonyInput(0x1B), "BD");
    EXPECT_EQ(receiverOnkyoInput(0x24), "FM");
    // 0x3044 is the packed pair '0' (0x30) and 'D' (0x44).
    EXPECT_EQ(receiverYamahaInput(0x3044), "NET/USB");
}
