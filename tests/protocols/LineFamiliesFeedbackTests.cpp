#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "protocols/MarantzVolume.h"
#include "support/LogCapture.h"

using Lines = std::vector<std::string>;

TEST(LineFamiliesFeedback, RussoundZonesComeFromTheLine) {
    FamilyTranscriptHarness h(familyDevice(14, "Russound"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/russound.txt"));
    // A mute value in lower case and other keys report nothing.
    EXPECT_EQ(run.summaries(), (Lines{"4=20@2", "3=1@3"}));
    EXPECT_TRUE(h.feed("N C[1].Z[x].volume=\"20\"\r\nN C[1].Z[2].volume=\"up\"\r\nC[1\r\n").feedback().empty());
}

TEST(LineFamiliesFeedback, SensorStateLines) {
    FamilyTranscriptHarness h(familyDevice(1, "Acme", "lineio", "EDFD19BA-2814-4775-BF47-0014EA35C9BF"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/sensor.txt"));
    ASSERT_EQ(run.summaries(), (Lines{"27=80@0"}));
    EXPECT_EQ(run.feedback()[0].params.objectForKey("param"), Value("5"));
}

TEST(LineFamiliesFeedback, BluRayPositionLinesAreExactlyTwelveDigits) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(2, "Pioneer", "lineio", "0655AF2C-E971-499F-AF36-8CA347BCBFB8"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/pioneer-bdp.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"10=12", "13=4445"}));
    EXPECT_TRUE(log.logged("Pioneer BDP Received Elapsed 12, 1:14:5"));
    // Only the activity's progress device reports its position.
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setProgressDevice(Value()); };
    EXPECT_TRUE(h.feed("001012011405\r\n").feedback().empty());
}

TEST(LineFamiliesFeedback, MarantzOlderModels) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(16, "Marantz", "lineio-crlf", "TEST-CODESET", "Older Models 2008"));
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverZone(1); };
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/marantz.txt"));
    // A volume cut short is no volume (not 0 dB); "@SUR:" with one character reports nothing.
    EXPECT_EQ(run.summaries(), (Lines{"5=1@1", "3=0@1", "4=-35.5@1", "25=CD@1", "25=Z@1", "26=NEO6 CINEMA"}));
    EXPECT_TRUE(log.logged("marantzOlderLineFeedback: short volume, ignoring: @VOL:-3"));
    EXPECT_EQ(h.feed("@SRC:C\r\n@SUR:0h\r\n@SUR:0H\r\n@SUR:0q\r\n@PWR:1\r\n").summaries(),
              (Lines{"25=CD@1", "26=MULTI CH", "26=MULTI CH", "26=0q", "5=0@1"}));
}

TEST(LineFamiliesFeedback, MarantzVolumeText) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"-355", -35.5}, {"-350", -35.0}, {"+05", 5.0}, {"0055", 5.5}, {"-005", -0.5}, {"+105", 10.5},
        {"-3", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"-3x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(decodeMarantzVolume(text), expected) << text;
}

TEST(LineFamiliesFeedback, McIntoshPowerDependsOnTheZone) {
    FamilyTranscriptHarness h(familyDevice(16, "McIntosh"));
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverZone(2); };
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/mcintosh.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"5=1@2", "3=1@2", "4=40@2", "25=BD Player@2", "26=PURE STEREO", "26="}));
    const std::tuple<std::int64_t, const char*, const char*> cases[] = {
        {2, "!POWER(2)\r\n", "5=1@2"}, {2, "!POWER(1)\r\n", "5=0@2"}, {1, "!POWER(1)\r\n", "5=1@1"},
        {1, "!POWER(2)\r\n", "5=0@1"}, {3, "!POWER(3)\r\n", "5=0@3"}, {1, "!POWER()\r\n", "5=0@1"},
        {1, "!VOL()\r\n", "4=0@1"},
    };
    for (const auto& [zone, line, expected] : cases) {
        h.prepare = [zone = zone](FakeFeedbackActivityState& ac) { ac.setReceiverZone(zone); };
        EXPECT_EQ(h.feed(line).summaries(), Lines{expected}) << zone << " " << line;
    }
    h.prepare = {};
    EXPECT_TRUE(h.feed("!SRC()\r\n").feedback().empty());
}

TEST(LineFamiliesFeedback, NAD) {
    FamilyTranscriptHarness h(familyDevice(16, "NAD"));
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/nad.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"5=1@1", "3=0@1", "4=-35.5@1", "25=BD@1", "26=EARS"}));
    EXPECT_EQ(h.feed("Main.Power=Off\r\n").summaries(), Lines{"5=0@1"});
}

TEST(LineFamiliesFeedback, RepliesOfOtherFamiliesAndGarbageAreHarmless) {
    LogCapture log;
    const Dictionary devices[] = {
        familyDevice(14, "Russound"), familyDevice(16, "McIntosh"), familyDevice(16, "NAD"),
        familyDevice(16, "Marantz", "lineio-crlf", "TEST-CODESET", "Older Models"),
        familyDevice(1, "Acme", "lineio", "EDFD19BA-2814-4775-BF47-0014EA35C9BF"),
        familyDevice(2, "Pioneer", "lineio", "0655AF2C-E971-499F-AF36-8CA347BCBFB8"),
        familyDevice(14, "Mirage"), familyDevice(16, "Emotiva"), familyDevice(14, "Shinybow"),
    };
    const std::string junk = std::string("PWR0\r\n@MAIN:VOL=-20\r\nMV505\r\n\x01\x02\xff\xfe\r\n[\r\n!\r\n@\r\nstate,\r\n") +
                             std::string(4000, '(') + "\r\n\"\"\"\r\n";
    for (const auto& device : devices) {
        FamilyTranscriptHarness h(device);
        const auto run = h.feed(junk);
        EXPECT_TRUE(run.feedback().empty()) << device.stringForKey("brand").value_or("") << ::testing::PrintToString(run.summaries());
        EXPECT_TRUE(run.goOn);
    }
    // The receiver families say what they passed over.
    for (const char* family : {"nadLineFeedback", "marantzOlderLineFeedback", "russoundLineFeedback", "sensorStateLineFeedback",
                               "positionLineFeedback"})
        EXPECT_TRUE(log.logged(std::string(family) == "positionLineFeedback" ? std::string(family) + ": not a position, ignoring: PWR0"
                                                                            : std::string(family) + ": unknown line, ignoring: PWR0"))
            << family;
}
