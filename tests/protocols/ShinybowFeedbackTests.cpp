// Shinybow switcher replies.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "support/LogCapture.h"

using Lines = std::vector<std::string>;

TEST(ShinybowFeedback, RepliesAreReadWholeHoweverTheyArrive) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(14, "Shinybow"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("smalllines/shinybow.txt"));
    // Names are caseless; a value of 0 unmutes; other names report nothing.
    EXPECT_EQ(run.summaries(), (Lines{"4=25@1", "3=1@2", "3=0@3"}));
    // A reply cut short reports nothing until its end arrives.
    auto p = h.feed({Bytes{'V', 'O', 'L', 'U', 'M', 'E', '0', '1', '?', '#', '2'}});
    EXPECT_TRUE(p.feedback().empty());
    EXPECT_TRUE(h.feed("VOLUME01?#x;").feedback().empty());
    EXPECT_TRUE(log.logged("shinybowSwitcherFeedback: value is not a number, ignoring: VOLUME01?#x"));
}

TEST(ShinybowFeedback, TextWithoutAnEndIsNotKeptForever) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(14, "Shinybow"));
    auto run = h.feed({Bytes(2000, 'A'), Bytes{'M', 'U', 'T', 'E', '0', '1', '?', '#', '1', ';'}});
    EXPECT_EQ(run.summaries(), (Lines{"3=1@1"}));
    EXPECT_NE(log.text().find("shinybowSwitcherFeedback: no end of reply"), std::string::npos);
}
