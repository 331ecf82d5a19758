// NAD receiver lines.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

// The recorded transcript must give five reports wherever it is split, and the later power-off
// line must return only its own report, none of the earlier ones.
TEST(NADFeedback, PowerMuteVolumeInputAndMode) {
    FamilyTranscriptHarness h(familyDevice(16, "NAD"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/nad.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"5=1@1", "3=0@1", "4=-35.5@1", "25=BD@1", "26=EARS"}));
    EXPECT_EQ(h.feed("Main.Power=Off\r\n").summaries(), Lines{"5=0@1"});
}
