// The sync-stream version tests and the sync event names shared by hub and handset.
#include <gtest/gtest.h>

#include "webservice/TovrinWebShared.h"

// Runs tables of inputs through the static helpers of TovrinWebShared and compares each answer
// with the expected one. One table maps sync-stream version strings to two feature checks, the
// other maps numeric event types to display names. The checks are EXPECT, so a failing row is
// reported and the remaining rows still run.
TEST(WebSharedTests, VersionFeatureTests) {
    struct Case {
        // Absent and empty are separate cases; both must yield no support.
        std::optional<std::string_view> version;
        // True from 1.1 up. Parts compare as whole numbers: 4294967297 cut to 32 bits would become
        // 1, turning that row into 1.0 and failing it.
        bool hardwareHub;
        // True from 1.5 up, so 1.10 passes because 10 exceeds 5, though as text or a decimal it
        // would sort lower.
        bool relayCommands;
    } cases[] = {
        {"1.1", true, false},   {"1.4", true, false},   {"1.5", true, true},     {"2.0", true, true},
        {"1.0", false, false},  {"0.9", false, false},  {"1", false, false},     {"1.5.2", false, false},
        {"", false, false},     {std::nullopt, false, false}, {"1.10", true, true}, {"3", false, false},
        {"1.x", false, false},  {"x.5", false, false},  {"1.5beta", true, true}, {".5", false, false},
        {"1.", false, false},   {"4294967297.0", true, true},  // too large for 32 bits: still above 1
    };
    for (const Case& c : cases) {
        // An empty optional must not be dereferenced, so it gets a printable label for the failure
        // message.
        const std::string shown = c.version ? std::string(*c.version) : "(none)";
        EXPECT_EQ(TovrinWebShared::hasSupportFor5XXHardwareHubWithSyncStreamVersion(c.version), c.hardwareHub) << shown;
        EXPECT_EQ(TovrinWebShared::hasSupportForHubRelayCommandsWithSyncStreamVersion(c.version), c.relayCommands) << shown;
    }
    // What this hub announces supports both.
    EXPECT_TRUE(TovrinWebShared::hasSupportForHubRelayCommandsWithSyncStreamVersion(TovrinWebShared::syncStreamVersion));
}

TEST(WebSharedTests, SyncEventNames) {
    // Codes jump from 16 to 100, so 17, 99 and 103 pin the edges of both ranges.
    const std::pair<std::int64_t, const char*> names[] = {
        {1, "client connected"},  {2, "client disconnected"}, {3, "sync"},           {4, "sync response"},
        {5, "config notify"},     {6, "config restore"},      {7, "ping"},           {8, "pong"},
        {9, "pair request"},      {10, "pair update"},        {11, "config validate"}, {12, "state sync request"},
        {13, "state sync response"}, {14, "hub relay command request"}, {15, "hub relay command response"},
        {16, "hub relay refresh auth"}, {100, "lock client"}, {101, "agent command"}, {102, "agent activity"},
        {0, "<unknown>"},         {17, "<unknown>"},          {99, "<unknown>"},     {103, "<unknown>"},
        {-1, "<unknown>"},        {INT64_MIN, "<unknown>"},
    };
    for (const auto& [type, name] : names) EXPECT_EQ(TovrinWebShared::stringForTovrinSyncWebServiceEventType(type), name) << type;
}
