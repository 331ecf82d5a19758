// Sensor state lines.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(SensorStateFeedback, SensorStateLines) {
    FamilyTranscriptHarness h(familyDevice(1, "Acme", "lineio", kCodeSetSensorState));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/sensor.txt"));
    // Fatal on purpose, because element 0 is read next. The level 80 is the value, while "5"
    // travels separately as text in the params.
    ASSERT_EQ(run.summaries(), (Lines{"27=80@0"}));
    EXPECT_EQ(run.feedback()[0].params.objectForKey("param"), Value("5"));
}
