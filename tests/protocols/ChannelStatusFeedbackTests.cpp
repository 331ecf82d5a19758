// Channel status lines of a tuner.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(ChannelStatusFeedback, LiveChannelAndTuningFailure) {
    FamilyTranscriptHarness channels(familyDevice(13, "Acme", "lineio", kCodeSetChannelStatusPlayer));
    const auto tuned = channels.feedAtEverySplit(readTranscriptFixture("smalllines/channels.txt"));
    // Both the order and the count matter: one live channel, 204 in zone 0, then the failure as a
    // text with no zone, and nothing else.
    EXPECT_EQ(tuned.summaries(), (Lines{"501=204@0", "58=no signal"}));
    EXPECT_TRUE(tuned.feedback()[0].params.objectForKey("param").isNil());
}
