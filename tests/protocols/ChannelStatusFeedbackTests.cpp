// Channel status lines of a tuner.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(ChannelStatusFeedback, LiveChannelAndTuningFailure) {
    FamilyTranscriptHarness channels(familyDevice(13, "Acme", "lineio", "6B3CD112-C980-4D62-B126-D0F97593F347"));
    const auto tuned = channels.feedAtEverySplit(readTranscriptFixture("smalllines/channels.txt"));
    EXPECT_EQ(tuned.summaries(), (Lines{"501=204@0", "58=no signal"}));
    EXPECT_TRUE(tuned.feedback()[0].params.objectForKey("param").isNil());
}
