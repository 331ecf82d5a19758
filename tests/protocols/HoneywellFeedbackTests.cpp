// Honeywell accounts: the sequence token -> user -> thermostats -> confirmations -> status -> fans,
// its end in the stored "manifest" with one thermostat feedback each, a confirmation that never
// comes, and the whole sequence against a fake Honeywell cloud over HTTPS.
#include <gtest/gtest.h>

#include "CloudFamilyHarness.h"
#include "FakeCloudService.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/HoneywellFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// Listed in the order in which a full sequence sends them. The last three are sent once for each
// thermostat, the first three once for the account.
const std::vector<std::string> kHoneywellRequests = {".TOKEN STATUS", ".LOGIN STATUS", ".MANIFEST STATUS", ".CONFIRM STATUS", ".THERMOSTAT STATUS", ".FAN STATUS"};
constexpr const char* kFirst = "LCC-00D02DB89E33";
// All digits, unlike the first address. The tests rely on this: the stored deviceId stays the
// number 1776412 while the address used in requests is the text "1776412".
constexpr const char* kSecond = "1776412";

std::string honeywellFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("honeywell/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// Names the thermostat a reply belongs to. The reply body cannot be relied on for that: a
// confirmation may be empty.
Dictionary about(const char* address) { return Dictionary::make({{"param", address}}); }

// An account whose state lives in the configuration and not in this object. Each step of the
// sequence writes its result to the stored record and the next one reads it there, so tests feed
// replies through `reply` and check the outcome with `stored` or `entry`.
struct HoneywellAccount : CloudFamilyHarness {
    HoneywellAccount() : CloudFamilyHarness(cloudDevice(29, kCodeSetHoneywell), kHoneywellRequests) {}
    // A reply to `command`, with the record as the configuration holds it; the dispatcher's result.
    bool reply(const std::string& body, const std::string& command, const Dictionary& params = Dictionary::make()) {
        // Has to come before the delivery. With an older record the parser would not see what the
        // previous step stored, such as the thermostats in "premanifest" or which of them are
        // confirmed.
        device = stored();
        return deliver(body, command, params);
    }
    // Runs the sequence up to (not including) the status of the thermostats.
    void confirmBoth() {
        reply(honeywellFixture("devices.json"), ".MANIFEST STATUS");
        reply("", ".CONFIRM STATUS", about(kFirst));
        reply("", ".CONFIRM STATUS", about(kSecond));
        // Discards the requests sent so far, among them the first .THERMOSTAT STATUS, so a test
        // sees only what its own replies cause.
        takeSentCommands();
    }
    // Reads the configuration anew at each call, so it shows what was written and not the copy in
    // `device`.
    Value entry(const char* key, std::size_t index) const { return stored().objectForKey(key).objectAtIndex(index); }
};

}  // namespace

// Each reply triggers exactly one request, and the next thermostat is asked only after the
// previous one has answered. A phase goes through the whole list before the next begins: both
// confirmations, then both statuses, then both fans.
TEST(HoneywellFeedback, TwoThermostatsRunTheWholeSequence) {
    HoneywellAccount h;
    // Differs from the token in the first reply, which the sequence needs in order to go on: a
    // reply with the token already stored ends it, as the next test shows.
    TovrinGranule::updateAccessToken(Value("old-access"), Value("old-refresh"), "CLOUD-1");
    // A null `param` marks a reply about the account as a whole, delivered with empty parameters.
    // `sent` is everything the reply may trigger, so an extra request fails too.
    const struct {
        const char* command;
        std::string body;
        const char* param;
        std::vector<std::string> sent;
    } steps[] = {
        {".TOKEN STATUS", R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":"599"})", nullptr, {".LOGIN STATUS"}},
        {".LOGIN STATUS", R"({"username":"a@b.c","userID":2203716})", nullptr, {".MANIFEST STATUS"}},
        {".MANIFEST STATUS", honeywellFixture("devices.json"), nullptr, {".CONFIRM STATUS param=LCC-00D02DB89E33"}},
        {".CONFIRM STATUS", "", kFirst, {".CONFIRM STATUS param=1776412"}},
        {".CONFIRM STATUS", "", kSecond, {".THERMOSTAT STATUS param=LCC-00D02DB89E33"}},
        {".THERMOSTAT STATUS", honeywellFixture("thermostat-1.json"), kFirst, {".THERMOSTAT STATUS param=1776412"}},
        {".THERMOSTAT STATUS", honeywellFixture("thermostat-2.json"), kSecond, {".FAN STATUS param=LCC-00D02DB89E33"}},
        {".FAN STATUS", honeywellFixture("fan-1.json"), kFirst, {".FAN STATUS param=1776412"}},
        {".FAN STATUS", honeywellFixture("fan-2.json"), kSecond, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.command) + " " + (step.param ? step.param : ""));
        const bool last = &step == &steps[std::size(steps) - 1];
        // The dispatcher's result is true only for the last fan reply, the one that completes the
        // list. Until then nothing reaches the delegate; afterwards both thermostats are reported
        // together.
        EXPECT_EQ(h.reply(step.body, step.command, step.param ? about(step.param) : Dictionary::make()), last);
        EXPECT_EQ(h.takeSentCommands(), step.sent);
        EXPECT_EQ(h.delegate.feedback.size(), last ? 2u : 0u);
    }
    EXPECT_EQ(TovrinConfiguration::shared().accessTokenForDevice(Value(h.device)), Value("new-access"));
    const Dictionary stored = h.stored();
    // The reply has the user id as a number; it is stored as text.
    EXPECT_EQ(stored.objectForKey("hwuid"), Value("2203716"));
    // "premanifest" is the working list while a sequence runs. At the end its entries are in
    // "manifest" and the key is removed, so its absence means that no sequence is under way.
    EXPECT_TRUE(stored.objectForKey("premanifest").isNil());
    ASSERT_EQ(stored.objectForKey("manifest").count(), 2u);
    const Value second = h.entry("manifest", 1);
    EXPECT_EQ(second.objectForKey("address"), Value(kSecond));
    EXPECT_EQ(second.objectForKey("deviceId"), Value(1776412));
    EXPECT_EQ(second.objectForKey("confirmed"), Value(true));
    EXPECT_EQ(second.objectForKey("indoorTemperature"), Value(65.5));
    EXPECT_EQ(second.objectForKey("fan").objectForKey("changeableValues").objectForKey("mode"), Value("Auto"));

    // The first thermostat is heating, so both limits are reported, 78 and 68, and the fan is
    // running with its mode on.
    EXPECT_EQ(h.delegate.feedback[0].value,
              Value(Dictionary::make({{"thermoID", kFirst}, {"currentTemp", 71.0}, {"hvacMode", "heat"}, {"name", "Living Room"},
                                      {"targetHigh", 78}, {"targetLow", 68}, {"fan", 1}, {"fanMode", "on"}})));
    // A thermostat that is off has no targetHigh or targetLow at all, not zeros. Modes are
    // reported in lower case: the stored fan mode "Auto" becomes "auto".
    EXPECT_EQ(h.delegate.feedback[1].value,
              Value(Dictionary::make({{"thermoID", kSecond}, {"currentTemp", 65.5}, {"hvacMode", "off"}, {"name", "Upstairs"}, {"fan", 0}, {"fanMode", "auto"}})));
    // The parameters are those of the reply that completed the sequence, here the fan status of
    // the second thermostat.
    EXPECT_EQ(h.delegate.feedback[1].params, Value(Dictionary::make({{"command", ".FAN STATUS"}, {"param", kSecond}})));
    EXPECT_EQ(h.activity->updatedDevices.back().objectForKey("manifest"), stored.objectForKey("manifest"));

    // Replayed from the stored list; a record without one reports nothing.
    h.resetParser();
    HoneywellFeedback::parseHoneywellThermostats(*h.parser, Value(h.device));
    EXPECT_EQ(h.delegate.feedback.size(), 2u);
    // No reply caused this report, so it has no parameters, unlike those at the end of a sequence.
    EXPECT_TRUE(h.delegate.feedback[0].params.isNil());
    HoneywellFeedback::parseHoneywellThermostats(*h.parser, Value(Dictionary::make({{"uuid", "CLOUD-1"}})));
    EXPECT_EQ(h.delegate.feedback.size(), 2u);
}

TEST(HoneywellFeedback, StepsThatEndOrWait) {
    HoneywellAccount h;
    TovrinGranule::updateAccessToken(Value("same"), Value("r"), "CLOUD-1");
    // The access token equals the stored one, so no user request follows, even though the refresh
    // token is new.
    h.reply(R"({"access_token":"same","refresh_token":"r2"})", ".TOKEN STATUS");
    EXPECT_TRUE(h.takeSentCommands().empty());

    // A thermostat the cloud has confirmed already is never sent a confirmation.
    h.reply(R"([{"deviceId":"A","deviceName":"Hall","accessConfirmed":1},{"deviceId":"B","deviceName":"Den"}])", ".MANIFEST STATUS");
    // The request for A is expected although its entry came with accessConfirmed 1. B has to wait:
    // its request goes out only once A has been answered.
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".CONFIRM STATUS param=A"}));
    h.reply("", ".CONFIRM STATUS", about("A"));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".CONFIRM STATUS param=B"}));
    // Answers for no entry, or in JSON, send nothing for the entry that waits.
    h.reply("", ".CONFIRM STATUS", about("Z"));
    h.reply(R"({"error":"busy"})", ".CONFIRM STATUS", about("B"));
    EXPECT_TRUE(h.takeSentCommands().empty());
    // Entry 1 is B. Its flag is stored as false from the start and not merely missing, and neither
    // of the two replies above changes it.
    EXPECT_EQ(h.entry("premanifest", 1).objectForKey("confirmed"), Value(false));
    // Plain text counts as a confirmation, just as an empty body does. With B confirmed the list
    // is complete, and the statuses begin again from the first thermostat, A.
    h.reply("OK", ".CONFIRM STATUS", about("B"));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS param=A"}));

    // A status for a thermostat not in the list asks again for the one that is due.
    h.reply(honeywellFixture("thermostat-2.json"), ".THERMOSTAT STATUS", about("Z"));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS param=A"}));
    // The reply held a full status, but for Z. None of it may end up in A's entry, the one that
    // was due.
    EXPECT_TRUE(h.entry("premanifest", 0).objectForKey("allowedModes").isNil());
    EXPECT_TRUE(h.delegate.feedback.empty());
}

TEST(HoneywellFeedback, AConfirmationThatNeverComesTimesOut) {
    HoneywellAccount h;
    // Seconds. It is set before the thermostat list arrives, because that reply already sends the
    // first confirmation request and so starts the first wait.
    h.parser->familyState<HoneywellFeedback::State>().confirmationTimeout = 0.05;
    LogCapture log;
    h.reply(honeywellFixture("devices.json"), ".MANIFEST STATUS");
    h.reply("", ".CONFIRM STATUS", about(kFirst));
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".CONFIRM STATUS param=LCC-00D02DB89E33", ".CONFIRM STATUS param=1776412"}));
    // The first confirmation came in time: its time-out does nothing. The second never comes.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return h.controller->outputArray().count() > 2; }, 5));
    // The wait above counts the controller's output, where the two confirmation requests already
    // stand, so a count above 2 means a third was queued. That third is the first status request:
    // a missing confirmation delays the sequence but does not stop it.
    EXPECT_EQ(h.takeSentCommands(), (std::vector<std::string>{".THERMOSTAT STATUS param=LCC-00D02DB89E33"}));
    EXPECT_TRUE(log.contains("parseHoneywellFeedback: confirmation of 1776412 timed out, going on"));
    // Three times the time-out, enough for any timer still pending to fire. A late one must not
    // send the status request a second time.
    RunLoop::current()->runForInterval(0.15);
    EXPECT_TRUE(h.takeSentCommands().empty());
}

TEST(HoneywellFeedback, UpdatesOutsideASequenceChangeTheStoredList) {
    HoneywellAccount h;
    h.confirmBoth();
    // Completes a sequence first, so that "manifest" exists. The fixture name is compared as a
    // std::string because comparing two char pointers would compare addresses and not text.
    for (const char* fixture : {"thermostat-1.json", "thermostat-2.json"})
        h.reply(honeywellFixture(fixture), ".THERMOSTAT STATUS", about(fixture == std::string("thermostat-1.json") ? kFirst : kSecond));
    h.reply(honeywellFixture("fan-1.json"), ".FAN STATUS", about(kFirst));
    EXPECT_TRUE(h.reply(honeywellFixture("fan-2.json"), ".FAN STATUS", about(kSecond)));
    h.takeSentCommands();
    // Clears the two reports of the completed sequence, so the counts below start from zero.
    h.resetParser();

    // A status reply now changes its entry of "manifest" and reports nothing; a fan reply reports all.
    EXPECT_FALSE(h.reply(R"({"indoorTemperature":60,"allowedModes":["Heat"],"changeableValues":{"mode":"Cool"}})", ".THERMOSTAT STATUS", about(kSecond)));
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_EQ(h.entry("manifest", 1).objectForKey("indoorTemperature"), Value(60));
    // The fan data of the first thermostat is delivered for the second on purpose. The second
    // one's fan goes from 0 to 1, which shows that the parameter decides the entry and not the
    // fixture.
    EXPECT_TRUE(h.reply(honeywellFixture("fan-1.json"), ".FAN STATUS", about(kSecond)));
    ASSERT_EQ(h.delegate.feedback.size(), 2u);
    // Comes from the status reply above, which reported nothing itself. Its "Cool" was kept in the
    // stored entry and goes out in lower case with this fan reply.
    EXPECT_EQ(h.delegate.feedback[1].value.objectForKey("hvacMode"), Value("cool"));
    EXPECT_EQ(h.delegate.feedback[1].value.objectForKey("fan"), Value(1));
    EXPECT_TRUE(h.takeSentCommands().empty());
    // An update outside a sequence writes straight to "manifest" and must not open a new working
    // list.
    EXPECT_TRUE(h.stored().objectForKey("premanifest").isNil());
}

// The sequence against a fake Honeywell cloud: the token request carries the client credential from
// the secret store (Basic), every later request the account's new token; nothing secret is logged.
TEST(HoneywellFeedback, SequenceAgainstTheCloud) {
    std::string whyNot;
    const std::string bearer = "Bearer hw-access-2";
    // The raw string is closed and reopened wherever a value is inserted. The fixtures are JSON
    // themselves, so jsonQuoted turns them into string literals before they become a "body".
    const std::string script = R"({
        "POST /oauth2/token": [{"auth": "Basic NWYwYzhlMjctYjRhOS00ZDYxLTkzZTItN2ExZDZjMDViOGY0OmNsaWVudC1zZWNyZXQ=",
                                "body": "{\"access_token\":\"hw-access-2\",\"refresh_token\":\"hw-refresh-2\"}"}],
        "GET /v2/user": [{"auth": ")" + bearer + R"(", "body": "{\"userID\":42}"}],
        "GET /v2/devices": [{"auth": ")" + bearer + R"(", "body": "[{\"deviceId\":\"T-1\",\"deviceName\":\"Hall\"}]"}],
        "POST /v2/confirm": [{"auth": ")" + bearer + R"(", "body": "done"}],
        "GET /v2/thermostat": [{"auth": ")" + bearer + R"(", "body": )" + jsonQuoted(honeywellFixture("thermostat-1.json")) + R"(}],
        "GET /v2/fan": [{"auth": ")" + bearer + R"(", "body": )" + jsonQuoted(honeywellFixture("fan-1.json")) + R"(}]
    })";
    auto cloud = FakeCloudService::start(script, &whyNot);
    // If the fake service cannot start, the test is skipped with the reason and does not fail.
    if (!cloud) GTEST_SKIP() << whyNot;
    Keychain::shared().add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                             {Keychain::attrService, CommandController::honeywellClientSecretService},
                                             {Keychain::valueData, Value(bytesFromString("client-secret"))}}));
    // The first line of each entry is the request and the line after it a header. The ## takes the
    // thermostat's address, and $HWUID$ the user id stored from the second reply: userID 42 gives
    // user=42 in the third request below.
    const Dictionary codes = Dictionary::make({
        {".TOKEN STATUS", "POST /oauth2/token?grant_type=refresh_token&refresh_token=$RTOKEN$\nAuthorization: Basic $HWB64ID$"},
        {".LOGIN STATUS", "GET /v2/user\nAuthorization: Bearer $ATOKEN$"},
        {".MANIFEST STATUS", "GET /v2/devices?user=$HWUID$\nAuthorization: Bearer $ATOKEN$"},
        {".CONFIRM STATUS", "POST /v2/confirm?device=##\nAuthorization: Bearer $ATOKEN$"},
        {".THERMOSTAT STATUS", "GET /v2/thermostat?device=##\nAuthorization: Bearer $ATOKEN$"},
        {".FAN STATUS", "GET /v2/fan?device=##\nAuthorization: Bearer $ATOKEN$"},
    });
    CloudAccountRig rig(*cloud, kCodeSetHoneywell, 29, codes);
    // The cloud answers with hw-access-2. Were the stored token the same, the sequence would end
    // after the first reply.
    TovrinGranule::updateAccessToken(Value("hw-access-1"), Value("hw-refresh-1"), "CLOUD-1");
    RecordingParserDelegate& delegate = rig.delegate;
    LogCapture log;
    // The only command the test sends itself. The other five requests have to follow from the
    // replies.
    rig.controller->sendCommand(".TOKEN STATUS", rig.device, std::nullopt);
    // If no feedback arrives within 10 seconds, the number of requests made is printed, which
    // shows how far the sequence came.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !delegate.feedback.empty(); }, 10)) << cloud->requests().size();
    EXPECT_EQ(delegate.feedback[0].value.objectForKey("targetLow"), Value(68));
    // One thermostat, so each of the six steps is requested once, with no repeats.
    EXPECT_EQ(cloud->requests().size(), 6u);
    EXPECT_EQ(cloud->requests()[2], "GET /v2/devices?user=42 auth=" + bearer);
    EXPECT_FALSE(log.contains("hw-access-2"));
    EXPECT_FALSE(log.contains("hw-refresh-2"));
    EXPECT_FALSE(log.contains("client-secret"));
    // The keychain is shared by the whole process, so an item left behind would be visible to
    // later tests.
    Keychain::shared().deleteItems(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                    {Keychain::attrService, CommandController::honeywellClientSecretService}}));
}
