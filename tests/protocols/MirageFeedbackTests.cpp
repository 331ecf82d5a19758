// Mirage multizone lines.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "support/LogCapture.h"

using Lines = std::vector<std::string>;

TEST(MirageFeedback, OneValuePerLineFromThatLinesFields) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(14, "Mirage"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("smalllines/mirage.txt"));
    // Volume 0x20 of zone 3, mute of zone 3, input "05" of zone 2; kind 05, a short line and bad
    // fields report nothing.
    EXPECT_EQ(run.summaries(), (Lines{"4=32@3", "3=1@3", "25=05@2"}));
    EXPECT_TRUE(log.logged("mirageMultizoneLineFeedback: short line, ignoring: 0203"));
    EXPECT_TRUE(log.logged("mirageMultizoneLineFeedback: zone is not a number, ignoring: 04x2zz"));
}
