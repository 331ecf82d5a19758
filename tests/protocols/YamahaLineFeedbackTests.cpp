/*
 * Feeds Yamaha receiver lines such as "@MAIN:VOL=-35.5" to the parser and checks both what is
 * reported and what is remembered. A test sets the activity's starting state through the harness's
 * prepare hook, feeds text, and reads the returned run: its feedback summaries and the tuner
 * record in the first entry of the activity's tuner array. Power, volume and similar values show
 * up as feedback marked with their zone, while tuner and server lines change the record and
 * republish it.
 */
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "protocols/YamahaLineFeedback.h"
#include "support/LogCapture.h"

namespace {

FamilyTranscriptHarness yamaha() { return FamilyTranscriptHarness(familyDevice(16, "Yamaha")); }

// Gives an empty dictionary when the first entry is missing or is not a dictionary. A nil check on
// a key therefore also passes when no record was made.
Dictionary tunerRecord(const FamilyRun& run) {
    auto record = run.activityController->tunerArray().objectAtIndex(0).asDictionary();
    return record ? *record : Dictionary::make();
}

}  // namespace

TEST(YamahaLineFeedback, RecordedTranscriptGivesTheSameFeedbackHoweverItArrives) {
    auto h = yamaha();
    // The receiver has to count as on, or the main zone's volume and input would be held back. The
    // old track name shows that the record is updated, and the second entry shows that the rest of
    // the array is left alone.
    h.prepare = [](FakeFeedbackActivityState& ac) {
        ac.setReceiverOnStatus(1);
        ac.setTunerArray(Array::make({Dictionary::make({{"trackName", "Old"}}), Dictionary::make({{"keep", 1}})}));
    };
    const auto run = h.feedAtEverySplit(readTranscriptFixture("yamaha/receiver-lines.txt"));
    // The number after "@" is the zone, 1 for MAIN and 2 for ZONE2: "4=-40@2" is a volume in the
    // second zone. Tuner entries are followed by a "3112" for the republished record.
    EXPECT_EQ(run.summaries(),
              (std::vector<std::string>{"5=1@1", "4=-35.5@1", "3=0@1", "25=HDMI1@1", "26=7ch Stereo", "5=0@2", "4=-40@2",
                                        // band AM, AM frequency, FM frequency ignored while on AM
                                        "3112=(null)", "501=1010@0", "3112=(null)", "3112=(null)",
                                        "3002=Jazz FM@0", "3112=(null)", "3000=Blue in Green@0", "3112=(null)",
                                        "3001=Kind of Blue@0", "3112=(null)", "3003=Miles Davis@0", "3112=(null)",
                                        // a display line, the current line, a key nobody reads
                                        "3112=(null)", "3112=(null)", "3112=(null)"}));
    const Dictionary record = tunerRecord(run);
    EXPECT_EQ(record.objectForKey("channel"), Value("Jazz FM"));
    EXPECT_EQ(record.objectForKey("chnum"), Value("1010"));
    EXPECT_EQ(record.objectForKey("trackName"), Value("Blue in Green"));
    EXPECT_EQ(record.objectForKey("album"), Value("Kind of Blue"));
    EXPECT_EQ(record.objectForKey("artist"), Value("Miles Davis"));
    EXPECT_EQ(record.objectForKey("lines").objectAtIndex(1), Value("Second line"));
    EXPECT_EQ(record.objectForKey("lines").count(), 10u);
    EXPECT_EQ(record.objectForKey("lineselect"), Value(0));
    // Only the first entry of the tuner array is the record.
    EXPECT_EQ(run.activityController->tunerArray().objectAtIndex(1), Value(Dictionary::make({{"keep", 1}})));
    // The band is remembered in the parser's state, because a later frequency line does not say
    // which band is playing.
    EXPECT_TRUE(run.parser->familyState<YamahaLineFeedback::State>().receiverAM);
}

// The main volume and input come while the receiver is off and are dropped. ZONE2's power is
// reported regardless, and its volume after that passes. When MAIN comes on last, only its power
// is reported: the dropped values are not replayed.
TEST(YamahaLineFeedback, ZoneValuesWaitForTheReceiverToBeOnButPowerDoesNot) {
    auto h = yamaha();
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverOnStatus(0); };
    EXPECT_EQ(h.feed("@MAIN:VOL=-35.5\r\n@MAIN:INP=AV1\r\n@ZONE2:PWR=On\r\n@ZONE2:VOL=-20\r\n@MAIN:PWR=On\r\n").summaries(),
              (std::vector<std::string>{"5=1@2", "4=-20@2", "5=1@1"}));
}

TEST(YamahaLineFeedback, BandAndFrequencyReports) {
    auto h = yamaha();
    // FM frequency while the band is AM changes nothing but still republishes the record.
    auto run = h.feed("@TUN:BAND=AM\r\n@TUN:FMFREQ=98.50\r\n");
    EXPECT_EQ(run.summaries(), (std::vector<std::string>{"3112=(null)", "3112=(null)"}));
    // Until a station name arrives, the band's name stands in as the channel.
    EXPECT_EQ(tunerRecord(run).objectForKey("channel"), Value("AM"));
    EXPECT_TRUE(tunerRecord(run).objectForKey("chnum").isNil());
    run = h.feed("@TUN:BAND=FM\r\n@TUN:FMFREQ=98.50\r\n@TUN:AMFREQ=1010\r\n");
    // The AM frequency that follows is ignored on FM. The frequency stays text, so the last zero
    // of "98.50" survives.
    EXPECT_EQ(tunerRecord(run).objectForKey("chnum"), Value("98.50"));
    EXPECT_EQ(tunerRecord(run).objectForKey("channel"), Value("FM"));
}

TEST(YamahaLineFeedback, CurrentLineKeepsTheSignOfTheRemainder) {
    // The line number becomes an index as (n - 1) % 8, and the remainder in C++ takes the sign of
    // the dividend: 9 gives 8 % 8 = 0, 0 gives -1 % 8 = -1 and -8 gives -9 % 8 = -1. A modulo that
    // rounds down would give 7 for the last two.
    const std::pair<const char*, std::int64_t> cases[] = {{"9", 0}, {"1", 0}, {"8", 7}, {"0", -1}, {"-8", -1}};
    for (const auto& [n, expected] : cases) {
        const auto run = yamaha().feed(std::string("@SERVER:CURRLINE=") + n + "\r\n");
        EXPECT_EQ(tunerRecord(run).objectForKey("lineselect"), Value(expected)) << n;
    }
}

TEST(YamahaLineFeedback, BadAndForeignLinesReportNothingAndLeaveTheRecordAlone) {
    LogCapture log;
    auto h = yamaha();
    // Covers missing and unreadable values, a line without a key, an unknown unit, text without
    // the "@" form, display line numbers on either side of the valid range and one very long line.
    const std::string lines[] = {"@MAIN:VOL=\r\n", "@MAIN:VOL=loud\r\n", "@MAIN\r\n", "@SYS:PWR=On\r\n", "PWR01\r\n",
                                 "@SERVER:LINE11TXT=x\r\n", "@SERVER:LINE0TXT=x\r\n", "@SERVER:STATION=\r\n",
                                 std::string(3000, '@') + "\r\n"};
    for (const auto& line : lines) {
        const auto run = h.feed(line);
        // A line that changes nothing may still republish the record, so tuner updates are allowed
        // here and other feedback is not.
        for (const auto& f : run.feedback()) EXPECT_EQ(f.code, FeedbackTunerUpdate) << line.substr(0, 30);
        EXPECT_TRUE(tunerRecord(run).objectForKey("lines").isNil()) << line.substr(0, 30);
        EXPECT_TRUE(tunerRecord(run).objectForKey("channel").isNil()) << line.substr(0, 30);
    }
    EXPECT_TRUE(log.logged("yamahaReceiverLineFeedback: no volume, ignoring: @MAIN:VOL=loud"));
    EXPECT_TRUE(log.logged("yamahaReceiverLineFeedback: unknown line, ignoring: PWR01"));
    // Source lines of a device that is not the activity's main device are not its tuner.
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setDevice(Dictionary::make({{"uuid", "OTHER"}})); };
    // Not even a tuner update is expected, unlike for the lines above.
    EXPECT_TRUE(h.feed("@NETRADIO:SONG=x\r\n").feedback().empty());
}
