// Cover art a player sends as bytes (one reply per delivery).
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(TunerCoverImageFeedback, StoredInTheTunerRecordThenAnnounced) {
    const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xFF, 0xD9};
    FamilyTranscriptHarness player(familyDevice(2, "Oppo", "http", kCodeSetOppoJSON));
    player.prepare = [](FakeFeedbackActivityState& ac) { ac.setTunerArray(Array::make({Dictionary::make({{"trackName", "T"}})})); };
    const auto run = player.feed({jpeg});
    // Stored first, then announced without a value.
    EXPECT_EQ(run.summaries(), Lines{"3112=(null)"});
    EXPECT_EQ(run.activityController->tunerArray().objectAtIndex(0),
              Value(Dictionary::make({{"trackName", "T"}, {"jacketimage", jpeg}})));
}
