// Blu-ray player position lines.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "protocols/FamilyTranscriptHarness.h"
#include "support/LogCapture.h"

using Lines = std::vector<std::string>;

// The logged 1:14:5 must come out as seconds: 1 * 3600 + 14 * 60 + 5 = 4445. The line fed at the
// end has the full twelve digits, so its silence is due to the missing progress device, not to its
// length.
TEST(PositionFeedback, BluRayPositionLinesAreExactlyTwelveDigits) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(2, "Pioneer", "lineio", kCodeSetPioneerBluRay));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/pioneer-bdp.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"10=12", "13=4445"}));
    EXPECT_TRUE(log.logged("Pioneer BDP Received Elapsed 12, 1:14:5"));
    // Only the activity's progress device reports its position.
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setProgressDevice(Value()); };
    EXPECT_TRUE(h.feed("001012011405\r\n").feedback().empty());
}
