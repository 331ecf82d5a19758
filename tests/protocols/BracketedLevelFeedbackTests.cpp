// Bracketed light level lines.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(BracketedLevelFeedback, LevelOfTheBracketedLight) {
    FamilyTranscriptHarness levels(familyDevice(12, "Acme", "lineio", kCodeSetBracketedLevels));
    const auto run = levels.feedAtEverySplit(readTranscriptFixture("smalllines/bracketed.txt"));
    // Asserted, not just expected, because the next lines index both entries. The level is the
    // feedback value, while the light's bracketed number travels separately in param, as text.
    ASSERT_EQ(run.summaries(), (Lines{"1000=50@0", "1000=100@0"}));
    EXPECT_EQ(run.feedback()[0].params, Value(Dictionary::make({{"zone", 0}, {"param", "12"}})));
    EXPECT_EQ(run.feedback()[1].params.objectForKey("param"), Value("7"));
}
