// Russound multizone status lines.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(RussoundFeedback, ZonesComeFromTheLine) {
    FamilyTranscriptHarness h(familyDevice(14, "Russound"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/russound.txt"));
    // A mute value in lower case and other keys report nothing.
    EXPECT_EQ(run.summaries(), (Lines{"4=20@2", "3=1@3"}));
    EXPECT_TRUE(h.feed("N C[1].Z[x].volume=\"20\"\r\nN C[1].Z[2].volume=\"up\"\r\nC[1\r\n").feedback().empty());
}
