// ecobee accounts: the revision summary, the stored thermostat list and its thermostat feedback,
// the token check, and the whole polling cycle against a fake ecobee cloud over HTTPS.
#include <gtest/gtest.h>

#include "CloudFamilyHarness.h"
#include "FakeCloudService.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "platform/Date.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "protocols/EcobeeFeedback.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The three commands of the polling cycle: the summary, the thermostat list and the token refresh.
// The tests compare sent commands against these same names.
const std::vector<std::string> kEcobeeRequests = {".STATUS", ".THERMOSTAT STATUS", ".TOKEN STATUS"};

// Turns the fixture's bytes into a string, so that one recorded reply can be delivered directly
// and can also be quoted into the cloud script of the polling test.
std::string ecobeeFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("ecobee/" + name);
    return std::string(bytes.begin(), bytes.end());
}

struct EcobeeAccount : CloudFamilyHarness {
    EcobeeAccount() : CloudFamilyHarness(cloudDevice(29, kCodeSetEcobee), kEcobeeRequests) {}

    // Tokens with the last refresh `age` seconds ago (none when age is negative).
    void setTokens(double age) {
        // An age of 600 puts the refresh 600 seconds into the past. A negative age passes nil for
        // the time only: both tokens are still stored, so the account has tokens but no known
        // refresh.
        const Value refreshed = age < 0 ? Value() : Value(Date::dateWithTimeIntervalSince1970(Date::now().timeIntervalSince1970() - age));
        TovrinGranule::updateAccessToken(Value("access-1"), Value("refresh-1"), refreshed, "CLOUD-1");
    }
    // Seconds since the stored refresh time. timeIntervalSinceNow is negative for a past date,
    // hence the minus sign; without a stored date the result is -1.
    double lastRefreshAge() const {
        const auto last = TovrinConfiguration::shared().lastTokenRefreshForDevice(Value(device)).asDate();
        return last ? -last->timeIntervalSinceNow() : -1;
    }
};

}  // namespace

// The parser starts with no manifest. Each revision entry is a colon-separated string: field 0
// becomes the address, field 1 the name and field 3 the vers, so
// "311019854215:Hallway:true:171214192025:x" is stored with vers 171214192025.
TEST(EcobeeFeedback, FirstSummaryStoresTheRevisionsAndAsksForTheThermostats) {
    EcobeeAccount h;
    h.deliver(ecobeeFixture("summary.json"), ".STATUS");
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS"}));
    const Value manifest = h.stored().objectForKey("manifest");
    EXPECT_EQ(manifest, Value(Array::make({Value(Dictionary::make({{"address", "311019854215"}, {"name", "Hallway"}, {"vers", "171214192025"}})),
                                           Value(Dictionary::make({{"address", "311019854216"}, {"name", "Bedroom"}, {"vers", "171214192009"}}))})));
    // The changed record is announced once, and the announced copy already carries the new
    // manifest, so a listener need not read the configuration again.
    ASSERT_EQ(h.activity->updatedDevices.size(), 1u);
    EXPECT_EQ(h.activity->updatedDevices[0].objectForKey("manifest"), manifest);

    // No thermostat list stored yet: the same summary asks again.
    h.resetParser();
    h.deliver(ecobeeFixture("summary.json"), ".STATUS");
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS"}));
}

TEST(EcobeeFeedback, RevisionEntriesWithFewFields) {
    EcobeeAccount h;
    // "A:Den:x" has no field 3, so its vers is empty and the x is not taken in its place. "B" has
    // only an address. Short entries are kept with empty strings rather than dropped.
    h.deliver(R"({"revisionList":["A:Den:x","B"]})", ".STATUS");
    EXPECT_EQ(h.stored().objectForKey("manifest"),
              Value(Array::make({Value(Dictionary::make({{"address", "A"}, {"name", "Den"}, {"vers", ""}})),
                                 Value(Dictionary::make({{"address", "B"}, {"name", ""}, {"vers", ""}}))})));
}

TEST(EcobeeFeedback, ARemovedThermostatLeavesTheRevisionList) {
    EcobeeAccount h;
    h.deliver(ecobeeFixture("summary.json"), ".STATUS");
    h.deliver(ecobeeFixture("thermostats.json"), ".THERMOSTAT STATUS");
    h.resetParser();
    // Throws away the request that the first summary caused, so the check below sees only what the
    // shortened summary sends.
    h.takeSentCommands();
    // Hallway's revision is the one already stored; the only difference is that Bedroom is gone.
    // That alone must count as a change, and the new manifest must replace the old one rather than
    // be merged into it.
    h.deliver(R"({"revisionList":["311019854215:Hallway:true:171214192025:x"]})", ".STATUS");
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS"}));
    EXPECT_EQ(h.stored().objectForKey("manifest"),
              Value(Array::make({Value(Dictionary::make({{"address", "311019854215"}, {"name", "Hallway"}, {"vers", "171214192025"}}))})));
}

TEST(EcobeeFeedback, ThermostatListIsReportedStoredAndReplayed) {
    EcobeeAccount h;
    h.deliver(ecobeeFixture("thermostats.json"), ".THERMOSTAT STATUS");
    ASSERT_EQ(h.delegate.feedback.size(), 2u);
    // One feedback is reported per thermostat, in the order of the list, and the thermoID in the
    // value tells them apart.
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackThermostat);
    EXPECT_EQ(h.delegate.feedback[0].value, Value(Dictionary::make({{"thermoID", "311019854215"}, {"currentTemp", 72.0}, {"hvacMode", "auto"},
                                                                     {"name", "Hallway"}, {"targetHigh", 75.0}, {"targetLow", 69.0}, {"fan", 1}})));
    // 714 tenths round down, a missing cool target counts as 0, -15 rounds away from zero.
    EXPECT_EQ(h.delegate.feedback[1].value, Value(Dictionary::make({{"thermoID", "311019854216"}, {"currentTemp", 71.0}, {"hvacMode", "heat"},
                                                                     {"name", "Bedroom"}, {"targetHigh", 0.0}, {"targetLow", -2.0}, {"fan", 0}})));
    EXPECT_EQ(h.activity->refreshedDeviceUUIDs, (std::vector<std::string>{"CLOUD-1"}));
    // The two thermostats share a single stored element under the account's UUID, not one element
    // each, which is why the count is 1 while two feedbacks were reported.
    const Value elements = TovrinConfiguration::shared().deviceFeedbacksForDeviceUUID("CLOUD-1");
    ASSERT_EQ(elements.count(), 1u);
    EXPECT_EQ(elements.objectAtIndex(0).objectForKey("fbt"), Value(56));

    // The lookup gets only an identifier and the account, so the answer comes from the list that
    // the delivery above stored. An unknown identifier yields no value instead of an empty string.
    EXPECT_EQ(EcobeeFeedback::ecobeeCurrentClimate("311019854216", Value(h.device)), std::optional<std::string>("sleep"));
    EXPECT_EQ(EcobeeFeedback::ecobeeCurrentClimate("999", Value(h.device)), std::nullopt);

    // A copy, because the delegate's record is expected to start afresh after resetParser: the two
    // entries counted below have to come from the replay.
    const std::vector<RecordedFeedback> reported = h.delegate.feedback;
    h.resetParser();
    // Passing no list makes the parser replay the stored one, and the replay must give the same
    // rounded values as the live reply did.
    EcobeeFeedback::parseEcobeeThermostatList(*h.parser, std::nullopt, Value(h.device));
    ASSERT_EQ(h.delegate.feedback.size(), 2u);
    EXPECT_EQ(h.delegate.feedback[1].value, reported[1].value);

    // With the list stored, an unchanged summary does not ask for it again.
    h.deliver(ecobeeFixture("summary.json"), ".STATUS");
    // The list is stored but no manifest is yet, so this first summary still counts as a change
    // and asks once. It also stores the manifest that the next summary is compared with.
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS"}));
    // An unchanged summary leads to the token check instead. A refresh 100 seconds old is within
    // the lifetime, so that check sends nothing and the list of sent commands can be empty.
    h.setTokens(100);
    h.resetParser();
    h.deliver(ecobeeFixture("summary.json"), ".STATUS");
    EXPECT_TRUE(h.takeSentCommands().empty());
}

// Each case is delivered to a fresh account and must leave no trace: no feedback, no follow-up
// command, no manifest, no stored list and no token. The last case has a well-formed list, but
// under a command that is not part of the polling.
TEST(EcobeeFeedback, MalformedRepliesReportNothing) {
    const struct {
        const char* name;
        std::string body;
        const char* command;
    } cases[] = {
        {"not JSON", "<html>busy</html>", ".THERMOSTAT STATUS"},
        {"empty object", "{}", ".STATUS"},
        {"list of the wrong kind", R"({"thermostatList":{"identifier":"1"}})", ".THERMOSTAT STATUS"},
        {"revisions of the wrong kind", R"({"revisionList":"1:a:b:c"})", ".STATUS"},
        {"token reply without a refresh token", R"({"access_token":"a2"})", ".TOKEN STATUS"},
        {"another command", R"({"thermostatList":[]})", ".MODE FAN ON SET"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EcobeeAccount h;
        h.deliver(test.body, test.command);
        EXPECT_TRUE(h.delegate.feedback.empty());
        EXPECT_TRUE(h.takeSentCommands().empty());
        // For the empty object this means that a missing revision list is not stored as an empty
        // one, which would read as an account without thermostats.
        EXPECT_TRUE(h.stored().objectForKey("manifest").isNil());
        EXPECT_TRUE(TovrinConfiguration::shared().deviceFeedbacksForDeviceUUID("CLOUD-1").isNil());
        // An access token that arrives without its refresh token is not stored either, so the two
        // are replaced together or not at all.
        EXPECT_TRUE(TovrinConfiguration::shared().accessTokenForDevice(Value(h.device)).isNil());
    }
}

// The bad value costs the whole entry: thermostat 1 is not reported with a gap or a zero.
// Thermostat 2 follows it in the same list and is still decoded, 200 tenths giving 20.0.
TEST(EcobeeFeedback, TemperatureOfTheWrongKindDropsThatThermostatOnly) {
    EcobeeAccount h;
    LogCapture log;
    h.deliver(R"({"thermostatList":[{"identifier":"1","runtime":{"actualTemperature":"warm"}},{"identifier":"2","runtime":{"actualTemperature":200}}]})",
              ".THERMOSTAT STATUS");
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("thermoID"), Value("2"));
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("currentTemp"), Value(20.0));
    EXPECT_TRUE(log.contains("ecobee reply: ignoring \"actualTemperature\" of the wrong kind"));
}

// The ages 100 and 600 lie on either side of the token's lifetime. The last row has the same age
// as the first and differs only in errorSeen, so it shows that a failure reported by the cloud
// overrides the age.
TEST(EcobeeFeedback, TokenCheckRefreshesOncePerLifetime) {
    const struct {
        const char* name;
        double age;  // seconds since the last refresh; negative: never
        bool errorSeen;
        bool sent;
    } cases[] = {
        {"fresh", 100, false, false},
        {"expired", 600, false, true},
        {"never refreshed", -1, false, true},
        {"fresh but the cloud failed", 100, true, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EcobeeAccount h;
        h.setTokens(test.age);
        EcobeeFeedback::ecobeeTokenNeedsRefresh(*h.parser, Value(h.device), test.errorSeen, *h.controller);
        EXPECT_EQ(h.takeSentCommands(), test.sent ? std::vector<std::string>{".TOKEN STATUS"} : std::vector<std::string>{});
        // The rows that send nothing have no attempt to look at; the checks below are for the
        // others.
        if (!test.sent) continue;
        // The attempt is recorded before any reply: a second check sends nothing.
        EXPECT_LT(h.lastRefreshAge(), 5.0);
        // errorSeen is false here on purpose. The last row shows that true sends a refresh even
        // for a recent one, so only false tests that the recorded attempt holds back the next
        // check.
        EcobeeFeedback::ecobeeTokenNeedsRefresh(*h.parser, Value(h.device), false, *h.controller);
        EXPECT_TRUE(h.takeSentCommands().empty());
    }
}

TEST(EcobeeFeedback, LockedSettingsNeverRefresh) {
    EcobeeAccount h;
    h.setTokens(600);
    // The setting lives in the shared defaults, so it is put back before the expectations and
    // cannot leak into later tests. Both calls would send without the lock: one for the reported
    // error, the other for the age of 600 seconds.
    UserDefaults::standardUserDefaults().setBool(true, "lockSettings");
    EcobeeFeedback::ecobeeTokenNeedsRefresh(*h.parser, Value(h.device), true, *h.controller);
    EcobeeFeedback::ecobeeTokenNeedsRefresh(*h.parser, Value(h.device), false, *h.controller);
    UserDefaults::standardUserDefaults().setBool(false, "lockSettings");
    EXPECT_TRUE(h.takeSentCommands().empty());
    // The stored time must stay about 600 seconds old. Recording an attempt that was never sent
    // would bring it near 0 and hold back the refresh once the settings are unlocked.
    EXPECT_GT(h.lastRefreshAge(), 500.0);
}

TEST(EcobeeFeedback, NewTokensAreStoredAndNeverLogged) {
    EcobeeAccount h;
    LogCapture log;
    // The token values are unusual strings, so finding one in the log cannot be a chance match
    // with other text.
    h.deliver(R"({"access_token":"fresh-access-7f3a","refresh_token":"fresh-refresh-9c1d","expires_in":3599})", ".TOKEN STATUS");
    EXPECT_EQ(TovrinConfiguration::shared().accessTokenForDevice(Value(h.device)), Value("fresh-access-7f3a"));
    EXPECT_EQ(TovrinConfiguration::shared().refreshTokenForDevice(Value(h.device)), Value("fresh-refresh-9c1d"));
    EXPECT_LT(h.lastRefreshAge(), 5.0);
    EXPECT_EQ(h.activity->updatedDevices.size(), 1u);
    // Shows that the delivery was logged and captured; without this line the two checks that
    // follow would also pass on an empty log.
    EXPECT_TRUE(log.contains("parseEcobeeFeedback .TOKEN STATUS"));
    EXPECT_FALSE(log.contains("fresh-access-7f3a"));
    EXPECT_FALSE(log.contains("fresh-refresh-9c1d"));
    // The tokens are kept apart from the device record, so printing the record does not reveal the
    // access token.
    EXPECT_TRUE(Value(h.stored()).description().find("fresh-access") == std::string::npos);
}

// The polling cycle against a fake ecobee cloud: summary, thermostat list, a token refresh when the
// token expired, and an immediate one when the cloud answers 500.
TEST(EcobeeFeedback, PollingCycleAgainstTheCloud) {
    std::string whyNot;
    const std::string summary = ecobeeFixture("summary.json");
    const std::string thermostats = ecobeeFixture("thermostats.json");
    // The entry for access-2 may be used once. The second summary with that token therefore falls
    // through to the 500 entry, which asks for no particular token. The token replies likewise
    // hand out access-2 first and access-3 after that.
    const std::string script = R"({
        "GET /1/thermostatSummary": [{"auth": "Bearer access-1", "body": )" + jsonQuoted(summary) + R"(},
                                     {"auth": "Bearer access-2", "body": )" + jsonQuoted(summary) + R"(, "times": 1},
                                     {"status": 500, "body": "{\"status\":{\"code\":14,\"message\":\"Authentication token has expired.\"}}"}],
        "GET /1/thermostat": [{"auth": "Bearer access-1", "body": )" + jsonQuoted(thermostats) + R"(}],
        "POST /token": [{"body": "{\"access_token\":\"access-2\",\"refresh_token\":\"refresh-2\"}", "times": 1},
                        {"body": "{\"access_token\":\"access-3\",\"refresh_token\":\"refresh-3\"}"}]
    })";
    auto cloud = FakeCloudService::start(script, &whyNot);
    if (!cloud) GTEST_SKIP() << whyNot;

    // $ATOKEN$ and $RTOKEN$ are filled in from the stored tokens when a command is sent, so the
    // same code gives access-1 before the refresh and access-2 after it. %7B%7D is an encoded {}.
    const Dictionary codes = Dictionary::make({
        {".STATUS", "GET /1/thermostatSummary?json=%7B%7D\nAuthorization: Bearer $ATOKEN$"},
        {".THERMOSTAT STATUS", "GET /1/thermostat?json=%7B%7D\nAuthorization: Bearer $ATOKEN$"},
        {".TOKEN STATUS", "POST /token?grant_type=refresh_token&refresh_token=$RTOKEN$&client_id=test"},
    });
    CloudAccountRig rig(*cloud, kCodeSetEcobee, 29, codes);
    // Comes after the rig, whose constructor installs the configuration that holds CLOUD-1. The
    // age of 600 seconds is past the lifetime, which the second summary needs to set off a
    // refresh.
    TovrinGranule::updateAccessToken(Value("access-1"), Value("refresh-1"), Value(Date::dateWithTimeIntervalSince1970(Date::now().timeIntervalSince1970() - 600)), "CLOUD-1");
    const Dictionary& device = rig.device;
    RecordingParserDelegate& delegate = rig.delegate;
    CommandParser& parser = *rig.parser;
    CommandController* const controller = rig.controller.get();
    LogCapture log;
    RunLoop& loop = *RunLoop::current();

    controller->sendCommand(".STATUS", device, std::nullopt);
    // Only the summary is sent by hand. Its reply makes the parser ask for the thermostat list,
    // and the two feedbacks come from that second reply. On a timeout the number of requests shows
    // how far the cycle got.
    ASSERT_TRUE(loop.runUntil([&] { return delegate.feedback.size() == 2; }, 10)) << cloud->requests().size();
    EXPECT_EQ(delegate.feedback[0].value.objectForKey("currentTemp"), Value(72.0));

    // Unchanged revisions with a token older than its lifetime: one refresh.
    controller->sendCommand(".STATUS", device, std::nullopt);
    // Waits for the stored token and not just for the request, because the next command takes its
    // bearer token from the configuration.
    ASSERT_TRUE(loop.runUntil([&] { return TovrinConfiguration::shared().accessTokenForDevice(Value(device)) == Value("access-2"); }, 10));
    controller->sendCommand(".STATUS", device, std::nullopt);
    // The next summary is answered with 500: the failure reaches the delegate, which has the token
    // refreshed at once (as the activity controller does).
    controller->sendCommand(".STATUS", device, std::nullopt);
    // Searches again on each call instead of keeping a pointer into the list, which can grow while
    // the loop runs.
    auto failure = [&]() -> const RecordedStatus* {
        for (const RecordedStatus& status : delegate.statuses)
            if (status.status == 2) return &status;
        return nullptr;
    };
    ASSERT_TRUE(loop.runUntil([&] { return failure() != nullptr; }, 10));
    EXPECT_EQ(failure()->value, Value(500));
    // The refresh made above is only seconds old, so age alone would send nothing; errorSeen is
    // what makes this call send.
    EcobeeFeedback::ecobeeTokenNeedsRefresh(parser, Value(device), true, *controller);
    ASSERT_TRUE(loop.runUntil([&] { return TovrinConfiguration::shared().accessTokenForDevice(Value(device)) == Value("access-3"); }, 10));

    // The exact list also rules out extra requests: the first summary causes no refresh although
    // the token is old, and the first summary with access-2 causes neither a list request nor a
    // refresh.
    EXPECT_EQ(cloud->requests(), (std::vector<std::string>{
                                     "GET /1/thermostatSummary?json=%7B%7D auth=Bearer access-1",
                                     "GET /1/thermostat?json=%7B%7D auth=Bearer access-1",
                                     "GET /1/thermostatSummary?json=%7B%7D auth=Bearer access-1",
                                     "POST /token?grant_type=refresh_token&refresh_token=refresh-1&client_id=test auth=",
                                     "GET /1/thermostatSummary?json=%7B%7D auth=Bearer access-2",
                                     "GET /1/thermostatSummary?json=%7B%7D auth=Bearer access-2",
                                     "POST /token?grant_type=refresh_token&refresh_token=refresh-2&client_id=test auth=",
                                 }));
    // Both strings did travel: access-2 in the bearer header and refresh-2 in the address of the
    // second refresh. Logging of outgoing requests is therefore covered as well as that of
    // replies.
    EXPECT_FALSE(log.contains("access-2"));
    EXPECT_FALSE(log.contains("refresh-2"));
}
