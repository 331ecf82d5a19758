/*
 * Checks how short text replies from switchers, receivers and other line devices become feedback.
 * Each test builds a harness from a device record, feeds it a transcript or handwritten bytes and
 * compares the summaries, which read code=value@zone. Unreadable or unfinished replies are mixed
 * in and must report nothing, in some cases leaving a log line. Tests that check the log create
 * the LogCapture first, so that it is in place before anything is fed.
 */
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "support/LogCapture.h"

using Lines = std::vector<std::string>;

TEST(SmallLineFeedback, MirageReportsOneValuePerLineFromThatLinesFields) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(14, "Mirage"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("smalllines/mirage.txt"));
    // Volume 0x20 of zone 3, mute of zone 3, input "05" of zone 2; kind 05, a short line and bad
    // fields report nothing.
    EXPECT_EQ(run.summaries(), (Lines{"4=32@3", "3=1@3", "25=05@2"}));
    EXPECT_TRUE(log.logged("mirageMultizoneLineFeedback: short line, ignoring: 0203"));
    EXPECT_TRUE(log.logged("mirageMultizoneLineFeedback: zone is not a number, ignoring: 04x2zz"));
}

TEST(SmallLineFeedback, EmotivaReportsVolumeOnlyFromLinesThatCarryIt) {
    FamilyTranscriptHarness h(familyDevice(16, "Emotiva"));
    // Has to be set before feeding. The zone chosen here is the one expected in 4=-35.5@2.
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverZone(2); };
    const auto run = h.feedAtEverySplit(readTranscriptFixture("smalllines/emotiva.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"4=-35.5@2"}));
    // A volume that is not a number, a mute line and the bare word volume all lack a usable level.
    EXPECT_TRUE(h.feed("<volume value=\"max\"/>\n<mute value=\"On\"/>\nvolume\n").feedback().empty());
}

TEST(SmallLineFeedback, ShinybowRepliesAreReadWholeHoweverTheyArrive) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(14, "Shinybow"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("smalllines/shinybow.txt"));
    // Names are caseless; a value of 0 unmutes; other names report nothing.
    EXPECT_EQ(run.summaries(), (Lines{"4=25@1", "3=1@2", "3=0@3"}));
    // A reply cut short reports nothing until its end arrives.
    auto p = h.feed({Bytes{'V', 'O', 'L', 'U', 'M', 'E', '0', '1', '?', '#', '2'}});
    EXPECT_TRUE(p.feedback().empty());
    EXPECT_TRUE(h.feed("VOLUME01?#x;").feedback().empty());
    // The logged reply begins at its own VOLUME, so the unfinished text from the feed before was
    // not put in front of it.
    EXPECT_TRUE(log.logged("shinybowSwitcherFeedback: value is not a number, ignoring: VOLUME01?#x"));
}

TEST(SmallLineFeedback, ShinybowTextWithoutAnEndIsNotKeptForever) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(14, "Shinybow"));
    // If the 2000 bytes were kept, they would become part of the next name and MUTE would not be
    // recognised.
    auto run = h.feed({Bytes(2000, 'A'), Bytes{'M', 'U', 'T', 'E', '0', '1', '?', '#', '1', ';'}});
    EXPECT_EQ(run.summaries(), (Lines{"3=1@1"}));
    EXPECT_NE(log.text().find("shinybowSwitcherFeedback: no end of reply"), std::string::npos);
}

TEST(SmallLineFeedback, BracketedLevelsAndChannelLines) {
    FamilyTranscriptHarness levels(familyDevice(12, "Acme", "lineio", "45C1EF1B-C896-42ED-A3BD-CA5906A88EE8"));
    const auto run = levels.feedAtEverySplit(readTranscriptFixture("smalllines/bracketed.txt"));
    ASSERT_EQ(run.summaries(), (Lines{"1000=50@0", "1000=100@0"}));
    // Compares the whole dictionary, so an extra key would fail too.
    EXPECT_EQ(run.feedback()[0].params, Value(Dictionary::make({{"zone", 0}, {"param", "12"}})));
    EXPECT_EQ(run.feedback()[1].params.objectForKey("param"), Value("7"));

    FamilyTranscriptHarness channels(familyDevice(13, "Acme", "lineio", "6B3CD112-C980-4D62-B126-D0F97593F347"));
    const auto tuned = channels.feedAtEverySplit(readTranscriptFixture("smalllines/channels.txt"));
    EXPECT_EQ(tuned.summaries(), (Lines{"501=204@0", "58=no signal"}));
    // A channel number belongs to no numbered input, so its params carry no param.
    EXPECT_TRUE(tuned.feedback()[0].params.objectForKey("param").isNil());
}
