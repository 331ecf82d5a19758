// Emotiva receiver lines.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(EmotivaFeedback, VolumeOnlyFromLinesThatCarryIt) {
    FamilyTranscriptHarness h(familyDevice(16, "Emotiva"));
    // Replaces the harness's zone 1, so the expected @2 has to come from the activity controller.
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverZone(2); };
    const auto run = h.feedAtEverySplit(readTranscriptFixture("smalllines/emotiva.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"4=-35.5@2"}));
    // A volume that is no number, a mute and a bare word report nothing.
    EXPECT_TRUE(h.feed("<volume value=\"max\"/>\n<mute value=\"On\"/>\nvolume\n").feedback().empty());
}
