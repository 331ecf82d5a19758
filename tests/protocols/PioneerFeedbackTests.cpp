/*
 * Feeds a Pioneer receiver's text lines to the feedback parser and checks the codes, values and
 * zones that come out. Each test builds a harness for one device record, feeds it lines ending in
 * CR LF and inspects the run it gets back, which holds the feedback and the activity state. Simple
 * feedback is compared in the form "code=value@zone", while display and tuner records are compared
 * as structures. A prepare hook has to be set before the feed whose activity state it fills. The
 * device's category matters too, as it selects the volume scale and the reading of listening
 * modes.
 */
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "support/LogCapture.h"

namespace {

FamilyTranscriptHarness pioneer(const char* cat = "") { return FamilyTranscriptHarness(familyDevice(16, "Pioneer", "lineio", "TEST-CODESET", cat)); }

// Reads the display lines of the first record. A record without lines gives an empty result, and
// an entry that is not a string shows as "?", so it cannot pass for a blank line.
std::vector<std::string> linesOf(const RecordedFeedback& f) {
    std::vector<std::string> out;
    if (auto lines = f.value.objectAtIndex(0).objectForKey("lines").asArray())
        for (const Value& line : *lines) out.push_back(line.asString().value_or("?"));
    return out;
}

}  // namespace

TEST(PioneerFeedback, RecordedTranscriptGivesTheSameFeedbackHoweverItArrives) {
    LogCapture log;
    const auto run = pioneer().feedAtEverySplit(readTranscriptFixture("pioneer/receiver.txt"));
    const auto& f = run.feedback();
    // Nine simple reports and four tuner records make 13. The ASSERT also guards the slice of nine
    // and the fixed indexes up to 12 below.
    ASSERT_EQ(f.size(), 13u) << ::testing::PrintToString(run.summaries());
    const auto all = run.summaries();
    const std::vector<std::string> head(all.begin(), all.begin() + 9);
    EXPECT_EQ(head, (std::vector<std::string>{"5=1@1", "4=-20@1", "3=0@1", "25=BD@1", "5=0@2", "25=DVD@2", "4=-55.5@2",
                                              "3=1@3", "26=[)(] PLIIx MOVIE@0"}));
    // Tuner frequency, satellite channel and two display lines, each a one-record array at zone 0.
    EXPECT_EQ(f[9].code, FeedbackTunerUpdate);
    EXPECT_EQ(f[9].value, Value(Array::make({Dictionary::make({{"channel", "FM 105.50"}})})));
    EXPECT_EQ(f[10].value, Value(Array::make({Dictionary::make({{"channel", "12"}})})));
    EXPECT_EQ(f[10].params, Value(Dictionary::make({{"zone", 0}})));
    // Display text is trimmed: the log keeps the raw "  Jazz FM ", the record holds "Jazz FM".
    // Index 1 on the wire is the first of ten slots, and unused slots are empty strings.
    EXPECT_EQ(linesOf(f[11]), (std::vector<std::string>{"Jazz FM", "", "", "", "", "", "", "", "", ""}));
    // The display line reports are not stored: the activity controller takes them from feedback 3112.
    EXPECT_EQ(linesOf(f[12])[2], "Track 3");
    // Counted from zero, like the list: 2 is the slot that holds "Track 3".
    EXPECT_EQ(f[12].value.objectAtIndex(0).objectForKey("lineselect"), Value(2));
    EXPECT_TRUE(run.activityController->tunerArray().isNil());
    EXPECT_TRUE(log.logged("G = GEH01020\"  Jazz FM \""));
}

TEST(PioneerFeedback, VolumeScalesOfTheModelGenerations) {
    struct Case {
        const char* cat;
        const char* line;
        double dB;
    };
    // By default a step is half a dB and 161 is 0 dB, so HZV100 is (100 - 161) / 2 = -30.5. Older
    // models use whole dB with 081 as 0 dB, so 050 is 50 - 81 = -31. Their 000 stands apart: it is
    // expected at -81.5, not at the -81 the same sum would give.
    const Case cases[] = {
        {"", "VOL161\r\n", 0.0},
        {"2015 Models", "VOL000\r\n", -80.5},
        {"Older Models", "VOL081\r\n", 0.0},
        {"Older Models", "VOL000\r\n", -81.5},
        {"Older Models", "VOL050\r\n", -31.0},
        {"", "HZV100\r\n", -30.5},
    };
    for (const auto& c : cases) {
        const auto run = pioneer(c.cat).feed(c.line);
        ASSERT_EQ(run.feedback().size(), 1u) << c.cat << " " << c.line;
        EXPECT_EQ(run.feedback()[0].value, Value(c.dB)) << c.cat << " " << c.line;
    }
}

TEST(PioneerFeedback, ValuesOfTheReceiverZoneWaitUntilItIsKnownToBeOn) {
    auto h = pioneer();
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverOnStatus(0); };
    // VOL, MUT, FN and LM belong to the receiver's own zone and are held back while its status is
    // 0. ZV050 is zone 2, (50 - 161) / 2 = -55.5, and passes. PWR0 means on, hence 5=1.
    auto run = h.feed("VOL121\r\nMUT0\r\nFN25\r\nZV050\r\nLM0101\r\nPWR0\r\n");
    // Only zone 2's volume and the power line report; the status is undetermined again.
    EXPECT_EQ(run.summaries(), (std::vector<std::string>{"4=-55.5@2", "5=1@1"}));
    EXPECT_EQ(run.activityController->receiverOnStatus(), -1);

    // With a cold shutdown under way and no power line in the feed, the lines are dropped and the
    // status stays 0.
    h.prepare = [](FakeFeedbackActivityState& ac) {
        ac.setReceiverOnStatus(0);
        ac.setReceiverColdShutdown(true);
    };
    run = h.feed("VOL121\r\nLM0101\r\n");
    EXPECT_TRUE(run.feedback().empty());
    EXPECT_EQ(run.activityController->receiverOnStatus(), 0);
}

TEST(PioneerFeedback, ListeningModeIsDecimalForOlderGenerations) {
    EXPECT_EQ(pioneer("Older Models").feed("LM0001\r\n").summaries(), (std::vector<std::string>{"26=PRO LOGIC II MUSIC@0"}));
    // The same line as above names another mode here, so the category decides how the number is
    // read. The next case has a "c" among its digits, which only a hexadecimal reading accepts.
    EXPECT_EQ(pioneer("").feed("LM0001\r\n").summaries(), (std::vector<std::string>{"26=STEREO@0"}));
    EXPECT_EQ(pioneer("").feed("LM010c\r\n").summaries(), (std::vector<std::string>{"26=2ch STRAIGHT DECODE@0"}));
}

TEST(PioneerFeedback, CutShortOrMalformedFixedWidthFieldsReportNothing) {
    LogCapture log;
    // Covers fields that are too short (FRF105 has three of five digits, SIR01 two of three), an
    // unknown band letter, letters among digits, bare prefixes and bytes that are no text.
    const char* lines[] = {"FRF105\r\n", "FRA0\r\n", "FR\r\n", "FRX10550\r\n", "FRF10a50\r\n", "SIR01\r\n", "XM\r\n",
                           "SIRabc\r\n", "PWR\r\n", "VOL\r\n", "GE\r\n", "\x01\xff\r\n", "MUTX\r\n"};
    for (const char* line : lines) {
        const auto run = pioneer().feed(line);
        // A display line without its fields still reports the unchanged record, as every display line does.
        if (std::string(line) == "GE\r\n") {
            ASSERT_EQ(run.feedback().size(), 1u);
            EXPECT_EQ(run.feedback()[0].value, Value(Array::make({Dictionary::make()})));
            continue;
        }
        EXPECT_TRUE(run.feedback().empty()) << line << ::testing::PrintToString(run.summaries());
    }
    EXPECT_TRUE(log.logged("pioneerReceiverLineFeedback: short frequency, ignoring: FRF105"));
    EXPECT_TRUE(log.logged("pioneerReceiverLineFeedback: short channel, ignoring: SIR01"));
    EXPECT_TRUE(log.logged("pioneerReceiverLineFeedback: no band, ignoring: FRX10550"));
}

TEST(PioneerFeedback, DisplayLineEdges) {
    auto h = pioneer();
    h.prepare = [](FakeFeedbackActivityState& ac) {
        // Starts from a record with only two lines, to show that a bad index leaves it alone and a
        // good one fills it up.
        ac.setTunerArray(Array::make({Dictionary::make({{"trackName", "Old"}, {"lines", Array::make({"a", "b"})}})}));
    };
    // Index character "0" is line -1: the record goes out unchanged.
    auto run = h.feed("GEH00020\"Nope\"\r\n");
    ASSERT_EQ(run.feedback().size(), 1u);
    EXPECT_EQ(run.feedback()[0].value.objectAtIndex(0).objectForKey("trackName"), Value("Old"));
    EXPECT_EQ(run.feedback()[0].value.objectAtIndex(0).objectForKey("lines"), Value(Array::make({"a", "b"})));
    // Line 10 is ":"; the kept lines are padded to ten.
    run = h.feed("GEH0:000\"Tenth\"\r\n");
    const auto lines = linesOf(run.feedback()[0]);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "a");
    // ":" is the character after "9", so the index is 10 and the text lands in the last slot, 9.
    EXPECT_EQ(lines[9], "Tenth");
    // Lines of a device that is not the activity's main device are not the activity's tuner.
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setDevice(Dictionary::make({{"uuid", "OTHER"}})); };
    // Each of these lines would give a tuner report if the device were the activity's main one.
    EXPECT_TRUE(h.feed("GEH01020\"x\"\r\nFRF10550\r\nSIR012\r\n").feedback().empty());
}

TEST(PioneerFeedback, RepliesOfOtherFamiliesAndGarbageAreHarmless) {
    LogCapture log;
    // The NUL bytes need an explicit length; built from a plain literal, the string would end at
    // the first one and be empty.
    const std::string junk[] = {"@MAIN:VOL=-35.5\r\n", "MV505\r\n", "!POWER(1)\r\n", std::string("\0\0\0", 3) + "\r\n",
                                std::string(5000, 'G') + "\r\n", "\xc3\x28\xa0\xa1\r\n"};
    for (const auto& text : junk) {
        const auto run = pioneer().feed(text);
        // Junk need not be silent, but the one code it may cause is a tuner update, not a change
        // of power, volume or input.
        for (const auto& f : run.feedback()) EXPECT_EQ(f.code, FeedbackTunerUpdate) << text.substr(0, 20);
        EXPECT_TRUE(run.goOn);
    }
    EXPECT_TRUE(log.logged("pioneerReceiverLineFeedback: unknown line, ignoring: @MAIN:VOL=-35.5"));
}
