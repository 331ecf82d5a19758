// Older Marantz receiver lines.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"
#include "protocols/MarantzOlderFeedback.h"
#include "support/LogCapture.h"

using Lines = std::vector<std::string>;

TEST(MarantzOlderFeedback, MarantzOlderModels) {
    LogCapture log;
    FamilyTranscriptHarness h(familyDevice(16, "Marantz", "lineio-crlf", "TEST-CODESET", "Older Models 2008"));
    // The lines carry no zone; the "@1" in the expected summaries comes from this setting.
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverZone(1); };
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/marantz.txt"));
    // A volume cut short is no volume (not 0 dB); "@SUR:" with one character reports nothing.
    EXPECT_EQ(run.summaries(), (Lines{"5=1@1", "3=0@1", "4=-35.5@1", "25=CD@1", "25=Z@1", "26=NEO6 CINEMA"}));
    EXPECT_TRUE(log.logged("marantzOlderLineFeedback: short volume, ignoring: @VOL:-3"));
    // Surround codes match in either case, so "0h" and "0H" give the same name, while the unlisted
    // "0q" is passed on as it came. Power value 1 means off.
    EXPECT_EQ(h.feed("@SRC:C\r\n@SUR:0h\r\n@SUR:0H\r\n@SUR:0q\r\n@PWR:1\r\n").summaries(),
              (Lines{"25=CD@1", "26=MULTI CH", "26=MULTI CH", "26=0q", "5=0@1"}));
}

// The first character holds the sign, the next two the whole decibels, and a further digit the
// tenths: "-355" is -(35 + 0.5), and "+05" is 5.0. "-005" must keep its minus although the whole
// part is zero. Fewer than two digits or a stray letter gives no value.
TEST(MarantzOlderFeedback, MarantzVolumeText) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"-355", -35.5}, {"-350", -35.0}, {"+05", 5.0}, {"0055", 5.5}, {"-005", -0.5}, {"+105", 10.5},
        {"-3", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"-3x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(decodeMarantzVolume(text), expected) << text;
}
