// McIntosh receiver lines.
#include <gtest/gtest.h>

#include "protocols/FamilyTranscriptHarness.h"

using Lines = std::vector<std::string>;

TEST(McIntoshFeedback, PowerDependsOnTheZone) {
    FamilyTranscriptHarness h(familyDevice(16, "McIntosh"));
    h.prepare = [](FakeFeedbackActivityState& ac) { ac.setReceiverZone(2); };
    const auto run = h.feedAtEverySplit(readTranscriptFixture("linefamilies/mcintosh.txt"));
    EXPECT_EQ(run.summaries(), (Lines{"5=1@2", "3=1@2", "4=40@2", "25=BD Player@2", "26=PURE STEREO", "26="}));
    // Power is on when the number equals the zone, for zones 1 and 2: "!POWER(2)" is on in zone 2
    // and off in zone 1. Zone 3 is off even for 3. Empty brackets count as off, and as volume 0.
    const std::tuple<std::int64_t, const char*, const char*> cases[] = {
        {2, "!POWER(2)\r\n", "5=1@2"}, {2, "!POWER(1)\r\n", "5=0@2"}, {1, "!POWER(1)\r\n", "5=1@1"},
        {1, "!POWER(2)\r\n", "5=0@1"}, {3, "!POWER(3)\r\n", "5=0@3"}, {1, "!POWER()\r\n", "5=0@1"},
        {1, "!VOL()\r\n", "4=0@1"},
    };
    for (const auto& [zone, line, expected] : cases) {
        h.prepare = [zone = zone](FakeFeedbackActivityState& ac) { ac.setReceiverZone(zone); };
        EXPECT_EQ(h.feed(line).summaries(), Lines{expected}) << zone << " " << line;
    }
    // Drops the last case's zone setting. Unlike power and volume, an empty source reports
    // nothing.
    h.prepare = {};
    EXPECT_TRUE(h.feed("!SRC()\r\n").feedback().empty());
}
