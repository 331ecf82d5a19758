// Smart-home directives (Alexa) and fulfilment (Google) over the fixture home
// tests/fixtures/voice/smart_home.json, whose devices are line devices on loopback: what is
// listed, what is switched, and what the devices receive.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activities/ActivityController.h"
#include "activities/ActivityFixtures.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/KeychainHelper.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"
#include "voice/AlexaService.h"
#include "voice/AlexaSmartHome.h"
#include "voice/ApplianceNamer.h"
#include "voice/GoogleSmartHome.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// A missing response, a response without a body and a body that is not a JSON object all become an
// empty dictionary. Callers can therefore look up keys without checking first, and a directive
// that got no reply shows as an absent "header".
Dictionary smartHomeBody(const std::shared_ptr<TovrinWebServiceResponse>& response) {
    if (!response || !response->bodyData()) return Dictionary::make();
    return JSONSerialization::JSONObjectWithData(*response->bodyData()).asDictionary().value_or(Dictionary::make());
}

Value smartHomeFixture(const std::string& name) {
    return JSONSerialization::JSONObjectWithData(readFile(fixturesDirectory() / "voice" / name));
}

// Builds the directive as text, so the code under test also parses it. The identifier is
// serialised inside an array, because a string or a number alone is not a container, and then the
// first and last characters, the brackets, are cut off: "D-1" gives ["D-1"] and then "D-1" with
// its quotes, and 42 gives [42] and then 42. extraPayload lands straight after the appliance
// object, so it must be empty or begin with a comma.
std::string smartHomeDirective(const char* nameSpace, const char* name, const Value& applianceId, const std::string& extraPayload = "") {
    const auto idData = JSONSerialization::dataWithJSONObject(Value(Array::make({applianceId})));
    std::string id = std::string(idData->begin(), idData->end());
    id = id.substr(1, id.size() - 2);
    return std::string(R"({"header": {"namespace": ")") + nameSpace + R"(", "name": ")" + name +
           R"(", "messageId": "M-1", "payloadVersion": "2"}, "payload": {"accessToken": "T", "appliance": {"applianceId": )" + id +
           R"(, "additionalApplianceDetails": {}})" + extraPayload + "}}";
}

// The fixture home, its line devices on loopback and its code sets.
class SmartHomeTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        // The commands in these sets decide what the tests can expect. SH-AVR has volume but no
        // power, SH-TOGGLE has one power command for both directions, and SH-TV and SH-LIGHT have
        // separate on and off commands. Adding a command here can change what discovery lists, and
        // with it the expected answers below.
        installCodeSets({codeSet("SH-TV", Dictionary::make({{"POWER ON", "TVON"}, {"POWER OFF", "TVOFF"}, {"INPUT HDMI1", "TVHDMI1"}})),
                         codeSet("SH-AVR", Dictionary::make({{"VOLUME UP", "MVUP"}, {".VOLUME SET", "MV##"}, {".VOLUME FORMAT", "1"}}),
                                 Dictionary::make(), 16),
                         codeSet("SH-CAM", Dictionary::make({{"POWER ON", "CAMON"}})),
                         codeSet("SH-LIGHT", Dictionary::make({{"POWER ON", "LON"}, {"POWER OFF", "LOFF"}})),
                         codeSet("SH-PLAYER", Dictionary::make({{"PLAY", "PLAY"}})),
                         codeSet("SH-TOGGLE", Dictionary::make({{"POWER TOGGLE", "BTOG"}, {"INPUT HDMI1", "BHDMI1"}}))});
        // Devices with an entry here get a line of their own, so a test can tell which one
        // received a command. The rest share spareLine, where a command that should not have been
        // sent to one of them still becomes visible.
        const std::map<std::string, LineDevice*> lines = {
            {"D-LIV-TV", &device}, {"D-LIV-AVR", &receiverLine}, {"D-BED-TV", &bedroomLine}, {"D-KIT-LAMP", &lampLine}};
        // The parsed fixture is copied deeply into mutable containers because the loop below
        // writes a port into the device records in place.
        MutableArray rooms = smartHomeFixture("smart_home.json").objectForKey("rooms").deepMutableCopy().asMutableArray().value();
        // The loop runs over a copy of the list, but the records in it are the same objects that
        // rooms holds. That is why the ports set here are present when rooms is installed
        // afterwards.
        for (const Value& room : rooms.copy()) {
            for (const Value& record : room.objectForKey("devices").asArray().value()) {
                MutableDictionary deviceRecord = record.asMutableDictionary().value();
                const auto line = lines.find(deviceRecord.stringForKey("uuid").value_or(""));
                // The fixture file cannot know the ports, as the line devices get theirs at run
                // time. They have to be filled in before installHubConfiguration, or the commands
                // would go to whatever the file says.
                deviceRecord.setObject(Value(static_cast<std::int64_t>(line == lines.end() ? spareLine.port() : line->second->port())), "port");
            }
        }
        installHubConfiguration(rooms);
    }
    void TearDown() override {
        // The Google client is one shared object for the whole process, so what a test left
        // pending in it is dropped before the base fixture takes the home down.
        GoogleSmartHome::shared().reset();
        ActivityTest::TearDown();
    }

    // Goes through handleJSONRequest, which takes the directive without a token. The token check
    // belongs to handleRequest and has its own test.
    static Dictionary directive(const char* nameSpace, const char* name, const Value& applianceId, const std::string& extraPayload = "") {
        return smartHomeBody(AlexaService::shared().handleJSONRequest(smartHomeDirective(nameSpace, name, applianceId, extraPayload)));
    }
    // Looking up a key in a missing header gives nil again, so the chain needs no checks. The text
    // in parentheses stands for silence and makes a failed comparison tell a missing reply from a
    // wrong one.
    static std::string answerOf(const Dictionary& reply) { return reply.objectForKey("header").objectForKey("name").asString().value_or("(no reply)"); }
    static std::string control(const char* name, const char* applianceId, const std::string& extraPayload = "") {
        return answerOf(directive("Alexa.ConnectedHome.Control", name, Value(applianceId), extraPayload));
    }
    // Waits for `count` lines `line` at the device, then a little for any more.
    std::size_t linesAt(LineDevice& at, const std::string& line, std::size_t count) {
        // The result of the wait is not used: if the line does not come within 3 seconds, the
        // returned count is too low and the caller's comparison fails. Counts run from the start
        // of the test, so a caller passes the total so far, for example 2 for the second "BTOG".
        runUntil([&] { return at.count(line) >= count; }, 3.0);
        // Without this extra time a command sent twice would go unnoticed, since the wait above
        // ends as soon as the expected number is there.
        runFor(0.2);
        return at.count(line);
    }
    // The expected digits come from the controller's own conversion, with format 1 as in the
    // ".VOLUME FORMAT" of SH-AVR. The volume test thus checks which level is chosen and sent, not
    // how the digits are written.
    static std::string nativeVolume(double db) {
        return ActivityController::deviceNativeFormatString(ActivityController::htonVolume(static_cast<float>(db), 1), 1);
    }
    // The expected discovery answer contains the application's name and version, which the fixture
    // file holds as placeholders. They are replaced in the serialised text rather than by walking
    // the tree, so they are found at any depth and in the middle of a longer string.
    static Value withApplication(const Value& expected) {
        std::string text = [&] {
            const auto data = JSONSerialization::dataWithJSONObject(expected);
            return std::string(data->begin(), data->end());
        }();
        const auto replace = [&text](const std::string& from, const std::string& to) {
            // Each round searches from the start again and ends when no placeholder is left, so
            // the inserted text must not contain the placeholder itself.
            for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        };
        replace("{APPLICATION_NAME}", TovrinApplication::shared().applicationName());
        replace("{APPLICATION_VERSION}", TovrinApplication::shared().applicationVersion());
        return JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end()));
    }

    // As members they exist before SetUp runs, which reads their ports, and a new set belongs to
    // each test, so the line counts start at zero.
    LineDevice bedroomLine, lampLine, spareLine;
};

// --- Alexa: the envelope and discovery ---

TEST_F(SmartHomeTest, DiscoveryListsExactlyWhatTheExposureRulesAllowUnderUniqueNames) {
    // The helper puts an appliance into every payload. Discovery has to list the whole home
    // regardless of it.
    const Dictionary reply = directive("Alexa.ConnectedHome.Discovery", "DiscoverAppliancesRequest", Value("ignored"));
    const Value header = reply.objectForKey("header");
    EXPECT_EQ(header.objectForKey("name"), Value("DiscoverAppliancesResponse"));
    EXPECT_EQ(header.objectForKey("namespace"), Value("Alexa.ConnectedHome.Discovery"));
    EXPECT_EQ(header.objectForKey("payloadVersion"), Value("2"));
    const Value expected = withApplication(smartHomeFixture("smart_home_discovery.json"));
    const Array listed = reply.objectForKey("payload").objectForKey("discoveredAppliances").asArray().value_or(Array::make());
    const Array wanted = expected.objectForKey("discoveredAppliances").asArray().value();
    // Stops the test when the counts differ, because the loop below indexes both lists with the
    // same number. The message prints the complete list, which shows what is extra or missing.
    ASSERT_EQ(listed.count(), wanted.count()) << Value(listed).description();
    // Entries are compared position by position, so the order of the list is part of what is
    // expected. The index in the message points to the entry that differs.
    for (std::size_t i = 0; i < wanted.count(); ++i) EXPECT_EQ(listed.objectAtIndex(i), wanted.objectAtIndex(i)) << i;
}

TEST_F(SmartHomeTest, EveryReplyHasAFreshMessageIdAndVersionTwoWhateverTheDirectiveSaid) {
    // Written out instead of using the helper, which fixes the version at "2" and the identifier
    // at "M-1". Here the directive asks with version "3", and the same text is sent twice.
    const std::string turnOn = R"({"header": {"namespace": "Alexa.ConnectedHome.Control", "name": "TurnOnRequest", "messageId": "M-SAME",
        "payloadVersion": "3"}, "payload": {"appliance": {"applianceId": "D-KIT-LAMP"}}})";
    const Dictionary first = smartHomeBody(AlexaService::shared().handleJSONRequest(turnOn));
    const Dictionary second = smartHomeBody(AlexaService::shared().handleJSONRequest(turnOn));
    EXPECT_EQ(answerOf(first), "TurnOnConfirmation");
    EXPECT_EQ(first.objectForKey("header").objectForKey("payloadVersion"), Value("2"));
    EXPECT_EQ(first.objectForKey("payload"), Value(Dictionary::make()));
    const std::string id = first.objectForKey("header").objectForKey("messageId").asString().value_or("");
    // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens. The two checks
    // after it make sure the identifier is neither echoed from the directive nor reused for the
    // second reply, although both directives were identical.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, "M-SAME");
    EXPECT_NE(second.objectForKey("header").objectForKey("messageId").asString(), std::optional<std::string>(id));
}

// Silence, a null response, is something else than an error reply. Namespace and name must fit
// together and match in letter case: the first two texts pair a known name with the wrong
// namespace, the third has a known name in lower case, and the fourth uses a namespace nothing
// here answers.
TEST_F(SmartHomeTest, DirectivesNoClassTakesGetNoReply) {
    for (const char* text :
         {R"({"header": {"namespace": "Alexa.ConnectedHome.Control", "name": "DiscoverAppliancesRequest"}})",
          R"({"header": {"namespace": "Alexa.ConnectedHome.Discovery", "name": "TurnOnRequest"}, "payload": {"appliance": {"applianceId": "R-LIV"}}})",
          R"({"header": {"namespace": "Alexa.ConnectedHome.Control", "name": "turnonrequest"}, "payload": {"appliance": {"applianceId": "R-LIV"}}})",
          R"({"header": {"namespace": "Alexa.ConnectedHome.Query", "name": "GetLockStateRequest"}})"})
        EXPECT_EQ(AlexaService::shared().handleJSONRequest(text), nullptr) << text;
}

TEST_F(SmartHomeTest, TheLocalDoorTakesDirectivesOnlyWithAVerifiedToken) {
    const std::string body = smartHomeDirective("Alexa.ConnectedHome.Control", "TurnOnRequest", Value("D-KIT-LAMP"));
    // Builds a complete HTTP request as raw text, so the token travels in its header as it would
    // from a client. With nullopt the header line is left out altogether, rather than sent empty.
    const auto post = [&](const std::optional<std::string>& token) {
        std::string text = "POST /api/v1/alexa HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n";
        if (token) text += "X-Tovrin-Auth-Token: " + *token + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return smartHomeBody(AlexaService::shared().handleRequest(TovrinWebServiceRequest::requestWithData(
            Bytes(text.begin(), text.end()), TovrinWebServiceRequest::Peer{"203.0.113.9", "203.0.113.9:4000", "", false})));
    };
    // The token is issued for the cloud user's device name together with the service's own device
    // identifier.
    const std::string token = *TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(
        TovrinAgentAuthenticator::cloudUserDeviceName, AlexaService::cloudDeviceId);
    EXPECT_TRUE(post(std::nullopt).objectForKey("header").isNil());
    // This looks only at the present moment. The last check of the test completes it: if the
    // refused directive had switched the lamp after a delay, the final count would be 2 and not 1.
    EXPECT_EQ(lampLine.count("LON"), 0u);
    EXPECT_EQ(answerOf(post(token)), "TurnOnConfirmation");
    EXPECT_EQ(linesAt(lampLine, "LON", 1), 1u);
}

// --- Alexa: control ---

TEST_F(SmartHomeTest, ControlActsOnlyOnWhatDiscoveryShowsAndSaysWhyNot) {
    struct Case {
        const char* name;
        Value applianceId;
        std::string answer;
    };
    // The answers follow a fixed distinction. A target that discovery does not list is
    // NoSuchTargetError, whatever is asked of it. A listed target without the wanted action is
    // UnsupportedOperationError, except that switching on a device with volume only is
    // DependentServiceUnavailableError. D-LIV-TV and D-SEC-TV show the difference for the same
    // SetPercentageRequest: the first is listed, the second is in a hidden room.
    const std::vector<Case> cases = {
        {"TurnOnRequest", Value("A-LIV-CAM"), "NoSuchTargetError"},     // a camera activity
        {"TurnOnRequest", Value("A-LIV-POP"), "NoSuchTargetError"},     // a pop-up activity
        {"TurnOnRequest", Value("A-LIV-HIDE"), "NoSuchTargetError"},    // a hidden activity
        {"TurnOnRequest", Value("A-LIV-OFF"), "NoSuchTargetError"},     // the power-off activity
        {"TurnOnRequest", Value("R-SEC"), "NoSuchTargetError"},         // a hidden room...
        {"TurnOnRequest", Value("A-SEC-TV"), "NoSuchTargetError"},      // ...its activities...
        {"TurnOffRequest", Value("D-SEC-TV"), "NoSuchTargetError"},     // ...and its devices
        {"TurnOnRequest", Value("A-DEN-TOGGLE"), "NoSuchTargetError"},  // a hidden room without a runnable activity
        {"TurnOnRequest", Value("R-KIT"), "NoSuchTargetError"},         // a room without a runnable activity
        {"TurnOnRequest", Value("D-LIV-HIDDEN"), "NoSuchTargetError"},  // a hidden device
        {"TurnOnRequest", Value("D-LIV-IR"), "NoSuchTargetError"},      // neither power nor volume
        {"TurnOnRequest", Value("D-NOWHERE"), "NoSuchTargetError"},
        {"TurnOnRequest", Value(42), "NoSuchTargetError"},              // an identifier of another type counts as absent
        {"TurnOffRequest", Value("R-BED"), "NoSuchTargetError"},        // no power-off activity in the room
        {"TurnOnRequest", Value("D-LIV-AVR"), "DependentServiceUnavailableError"},  // volume only
        {"SetPercentageRequest", Value("D-LIV-TV"), "UnsupportedOperationError"},   // no ".VOLUME SET"
        {"SetPercentageRequest", Value("D-SEC-TV"), "NoSuchTargetError"},
        {"SetTargetTemperatureRequest", Value("D-LIV-TV"), "UnsupportedOperationError"},  // known: a reply, not silence
        {"SetTargetTemperatureRequest", Value("D-NOWHERE"), "NoSuchTargetError"},
    };
    for (const Case& c : cases) {
        // One payload carries valid values for both the percentage and the temperature requests,
        // so a refusal cannot be blamed on a missing value. Requests that need neither get them
        // too and must give the same answers.
        const Dictionary reply = directive("Alexa.ConnectedHome.Control", c.name, c.applianceId, R"(, "percentageState": {"value": 20},
            "targetTemperature": {"value": 21.5})");
        EXPECT_EQ(answerOf(reply), c.answer) << c.name << " " << c.applianceId.description();
        EXPECT_EQ(reply.objectForKey("header").objectForKey("namespace"), Value("Alexa.ConnectedHome.Control"));
    }
    EXPECT_EQ(directive("Alexa.ConnectedHome.Control", "TurnOnRequest", Value("D-LIV-AVR")).objectForKey("payload"),
              Value(Dictionary::make({{"dependentServiceName", "Device does not support powering on/off"}})));
    // The replies alone do not prove that nothing was sent. The main loop runs a little so that a
    // stray command would arrive before the lines are checked; spareLine covers the devices
    // without a line of their own, such as D-SEC-TV.
    runFor(0.3);
    EXPECT_TRUE(device.lines().empty());
    EXPECT_TRUE(spareLine.lines().empty());
}

// Control looks up only its target; it must accept exactly what discovery lists, with the same
// actions, for every identifier of the home.
TEST_F(SmartHomeTest, ATargetsActionsAreThoseDiscoveryListsForIt) {
    // gather() works out the actions for the entire home at once, while actionsFor() does so for a
    // single identifier. The test compares the two for each identifier, including one that does
    // not exist and an empty one.
    const AlexaSmartHomeExposure exposure = AlexaSmartHomeExposure::gather();
    std::vector<std::string> uuids = {"D-NOWHERE", ""};
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        uuids.push_back(room.objectForKey("uuid").asString().value_or(""));
        for (const char* list : {"sources", "devices"})
            for (const Value& record : room.objectForKey(list).asArray().value_or(Array::make()))
                uuids.push_back(record.objectForKey("uuid").asString().value_or(""));
    }
    std::size_t shown = 0;
    for (const std::string& uuid : uuids) {
        const auto listed = exposure.actionsByUUID.find(uuid);
        // An identifier that discovery does not list is expected as nullopt, which is not the same
        // as a listed one with an empty list of actions.
        const std::optional<std::vector<std::string>> expected =
            listed == exposure.actionsByUUID.end() ? std::nullopt : std::optional(listed->second);
        EXPECT_EQ(AlexaSmartHomeExposure::actionsFor(uuid), expected) << uuid;
        shown += expected.has_value();
    }
    // Closes the gap the loop leaves: the loop can only compare identifiers it met while walking
    // the rooms. If the numbers are equal, discovery lists nothing outside them. This relies on
    // identifiers being unique in the fixture, since a repeated one would be counted twice.
    EXPECT_EQ(shown, exposure.actionsByUUID.size());
    // A fixed example, so that the test does not rest solely on the two methods agreeing with each
    // other. The receiver has volume commands and no power, hence no on or off action.
    EXPECT_EQ(AlexaSmartHomeExposure::actionsFor("D-LIV-AVR"),
              (std::vector<std::string>{"setPercentage", "incrementPercentage", "decrementPercentage"}));
}

// What control may act on follows the home as published and the code sets as they are now: a
// device hidden by an edit, a room that gains a runnable activity and a code set that loses its
// power commands are seen by the next directive, and by discovery alike.
TEST_F(SmartHomeTest, ControlFollowsEditsOfTheHomeAndChangedCodeSets) {
    EXPECT_EQ(control("TurnOnRequest", "D-KIT-LAMP"), "TurnOnConfirmation");
    EXPECT_EQ(control("TurnOnRequest", "R-KIT"), "NoSuchTargetError");
    {
        // The edit lives in its own block, so it is finished before the next directive is sent.
        // Control is expected to see the home as published, not a change still in progress.
        TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "test");
        MutableArray rooms = *editableArrayForKey(edit.root(), "rooms");
        // The kitchen is found by its position in the fixture. The check on its identifier stops
        // the test if the rooms are ever reordered, before another room is edited by mistake.
        MutableDictionary kitchen = *editableDictionaryAtIndex(rooms, 2);
        ASSERT_EQ(kitchen.stringForKey("uuid"), std::optional<std::string>("R-KIT"));
        editableDictionaryAtIndex(*editableArrayForKey(kitchen, "devices"), 0)->setObject(true, "alexahide");
        MutableArray sources = *editableArrayForKey(kitchen, "sources");
        // The kitchen had no activity to run, so the room itself could not be switched on. This
        // one opens a device of the living room, which is enough to make both the activity and the
        // room valid targets.
        sources.addObject(Value(MutableDictionary::make({{"uuid", "A-KIT-TV"}, {"name", "Kitchen TV"}, {"open", "D-LIV-TV"}})));
    }
    EXPECT_EQ(control("TurnOnRequest", "D-KIT-LAMP"), "NoSuchTargetError");
    EXPECT_EQ(control("TurnOnRequest", "A-KIT-TV"), "TurnOnConfirmation");
    AlexaSmartHomeExposure exposure = AlexaSmartHomeExposure::gather();
    EXPECT_FALSE(exposure.exposes("D-KIT-LAMP"));
    EXPECT_TRUE(exposure.exposes("R-KIT"));

    ASSERT_EQ(control("TurnOnRequest", "D-BED-TV"), "TurnOnConfirmation");
    // The new version of the set keeps the input command and loses "POWER TOGGLE". The bedroom TV
    // is then left with neither power nor volume and drops out of the list, although the home
    // itself was not edited.
    installCodeSets({codeSet("SH-TOGGLE", Dictionary::make({{"INPUT HDMI1", "BHDMI1"}}))});
    EXPECT_EQ(control("TurnOnRequest", "D-BED-TV"), "NoSuchTargetError");
    exposure = AlexaSmartHomeExposure::gather();
    EXPECT_FALSE(exposure.exposes("D-BED-TV"));
    // The lamp was asked to switch on twice, once before and once after it was hidden. A single
    // line shows that the second request was really refused and not just answered with an error.
    EXPECT_EQ(linesAt(lampLine, "LON", 1), 1u);
}

TEST_F(SmartHomeTest, RoomsAndActivitiesAreSwitchedByRunningActivities) {
    EXPECT_EQ(control("TurnOnRequest", "R-LIV"), "TurnOnConfirmation");  // the first runnable activity
    // Waiting for the line before the next directive keeps the steps apart, so each line can be
    // put down to the directive just sent. An activity has no off command of its own: the next
    // step names A-LIV-TV, but what runs is the power-off activity of its room.
    EXPECT_EQ(linesAt(device, "TVON", 1), 1u);
    EXPECT_EQ(control("TurnOffRequest", "A-LIV-TV"), "TurnOffConfirmation");  // the room's power-off activity
    EXPECT_EQ(linesAt(device, "TVOFF", 1), 1u);
    EXPECT_EQ(control("TurnOnRequest", "A-LIV-SCENE"), "TurnOnConfirmation");  // a scene runs with {"on": true}
    EXPECT_EQ(linesAt(device, "TVHDMI1", 1), 1u);
    EXPECT_EQ(control("TurnOnRequest", "R-BED"), "TurnOnConfirmation");
    EXPECT_EQ(linesAt(bedroomLine, "BHDMI1", 1), 1u);
}

TEST_F(SmartHomeTest, APowerToggleIsSentOnlyWhenItChangesTheDevicesState) {
    // The hub has not switched the bedroom TV on: it is off, and a toggle would turn it on.
    EXPECT_EQ(control("TurnOffRequest", "D-BED-TV"), "TurnOffConfirmation");
    // The state the hub remembers decides whether the toggle goes out. Off while off sends
    // nothing, on sends the first "BTOG", on again nothing, off the second, off again nothing. The
    // count of 1 after this step also covers the step before it, as a toggle sent there would make
    // it 2. The reply is a confirmation even when nothing had to be sent.
    EXPECT_EQ(control("TurnOnRequest", "D-BED-TV"), "TurnOnConfirmation");
    EXPECT_EQ(linesAt(bedroomLine, "BTOG", 1), 1u);
    EXPECT_EQ(control("TurnOnRequest", "D-BED-TV"), "TurnOnConfirmation");
    EXPECT_EQ(linesAt(bedroomLine, "BTOG", 1), 1u);
    EXPECT_EQ(control("TurnOffRequest", "D-BED-TV"), "TurnOffConfirmation");
    EXPECT_EQ(linesAt(bedroomLine, "BTOG", 2), 2u);
    EXPECT_EQ(control("TurnOffRequest", "D-BED-TV"), "TurnOffConfirmation");
    EXPECT_EQ(linesAt(bedroomLine, "BTOG", 2), 2u);
    // Discrete commands go as they are.
    EXPECT_EQ(control("TurnOnRequest", "D-KIT-LAMP"), "TurnOnConfirmation");
    EXPECT_EQ(control("TurnOffRequest", "D-KIT-LAMP"), "TurnOffConfirmation");
    // Waiting for the last command is enough, because the complete list is compared next and shows
    // both the order and that nothing else arrived.
    EXPECT_EQ(linesAt(lampLine, "LOFF", 1), 1u);
    EXPECT_EQ(lampLine.lines(), (std::vector<std::string>{"LON", "LOFF"}));
}

TEST_F(SmartHomeTest, APercentageSetsTheVolumeOfTheActivityThatUsesTheDevice) {
    // -80 to 16.5 dB: 50 % is -31.75, cut to -31.
    EXPECT_EQ(control("SetPercentageRequest", "D-LIV-AVR", R"(, "percentageState": {"value": 50})"), "SetPercentageConfirmation");
    // The range spans 96.5 dB, half of it is 48.25, and -80 + 48.25 = -31.75. The fraction is
    // dropped toward zero, giving -31 and not -32.
    EXPECT_EQ(linesAt(receiverLine, "MV" + nativeVolume(-31), 1), 1u);
    // Three different failures follow from the value. The text "50" is the wrong type and counts
    // as unexpected information, the number 150 has the right type but lies outside the range, and
    // a step request without "deltaPercentage" is again unexpected information.
    EXPECT_EQ(control("SetPercentageRequest", "D-LIV-AVR", R"(, "percentageState": {"value": "50"})"), "UnexpectedInformationReceivedError");
    EXPECT_EQ(control("SetPercentageRequest", "D-LIV-AVR", R"(, "percentageState": {"value": 150})"), "ValueOutOfRangeError");
    EXPECT_EQ(control("DecrementPercentageRequest", "D-LIV-AVR", R"(, "deltaPercentage": {"value": 10})"), "DecrementPercentageConfirmation");
    EXPECT_EQ(control("IncrementPercentageRequest", "D-LIV-AVR"), "UnexpectedInformationReceivedError");
}

// --- Naming ---

TEST(ApplianceNaming, AlexaNamesAreUniqueAcrossTheHomeGoogleNamesAreAsSpoken) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::vector<const char*>>> rooms;  // room name ("" none), activity names
        std::vector<std::string> alexa, google;                           // rooms, then activities
    };
    // The leading verb is dropped first, so "Watch TV" becomes "TV". For Alexa a name that is
    // already in use gets the room in front, and if that is still taken, a number. In the Den,
    // "tv" clashes with "TV", and "Den tv" still clashes with "Den TV", so it ends as "Den tv 1".
    // Google's names keep their duplicates. Equal room names given by the user stay as they are,
    // while the substitute "Unnamed Room" is numbered for Alexa.
    const std::vector<Case> cases = {
        {"one activity keeps its bare name", {{"Living Room", {"Watch TV"}}}, {"Living Room", "TV"}, {"Living Room", "TV"}},
        {"duplicates get their room in front",
         {{"Living Room", {"Watch TV"}}, {"Bedroom", {"Watch TV"}}},
         {"Living Room", "Bedroom", "Living Room TV", "Bedroom TV"},
         {"Living Room", "Bedroom", "TV", "TV"}},
        {"letter case does not tell duplicates apart",
         {{"Den", {"Watch TV", "Watch tv"}}},
         {"Den", "Den TV", "Den tv 1"},
         {"Den", "TV", "tv"}},
        {"a third in the same room gets a number",
         {{"Living Room", {"Watch TV", "Watch TV"}}, {"Bedroom", {"Watch TV"}}},
         {"Living Room", "Bedroom", "Living Room TV", "Living Room TV 1", "Bedroom TV"},
         {"Living Room", "Bedroom", "TV", "TV", "TV"}},
        {"a room's name taken first", {{"TV", {"Watch TV"}}}, {"TV", "TV TV"}, {"TV", "TV"}},
        {"rooms are not made unique", {{"Office", {}}, {"Office", {}}}, {"Office", "Office"}, {"Office", "Office"}},
        {"unnamed rooms", {{"", {}}, {"", {}}}, {"Unnamed Room", "Unnamed Room 1"}, {"Unnamed Room", "Unnamed Room"}},
        {"an activity that is only a verb", {{"Den", {"Watch"}}}, {"Den", "Den Unnamed Activity"}, {"Den", "Unnamed Activity"}},
    };
    for (const Case& c : cases) {
        MutableArray rooms = MutableArray::make();
        MutableArray activities = MutableArray::make();
        // Rooms and activities draw from one counter, for example R-0, A-1, A-2, R-3, so no number
        // is used twice within a case.
        int next = 0;
        for (const auto& [roomName, activityNames] : c.rooms) {
            MutableDictionary room = MutableDictionary::make({{"uuid", Value("R-" + std::to_string(next++))}});
            // An empty name in the table means the room has no "name" key at all, not one with an
            // empty text.
            if (*roomName) room.setObject(Value(std::string(roomName)), "name");
            MutableArray sources = MutableArray::make();
            for (const char* name : activityNames) {
                const Value activity(MutableDictionary::make({{"uuid", Value("A-" + std::to_string(next++))}, {"name", Value(std::string(name))}}));
                sources.addObject(activity);
                // The same activity goes into its room and into the flat list handed to the
                // namers. The identifiers must agree in both places, so that a namer can find the
                // room an activity belongs to.
                activities.addObject(activity);
            }
            room.setObject(Value(sources), "sources");
            rooms.addObject(Value(room));
        }
        installHubConfiguration(rooms);
        const Array configuredRooms = TovrinConfiguration::shared().roomsArray();
        // The order of the calls has to match the expected lists: the rooms first, then the
        // activities room by room. The case of a room called "TV" depends on it, as the room gets
        // the plain name and its activity becomes "TV TV".
        const auto names = [&](ApplianceNamer& namer) {
            std::vector<std::string> given;
            for (const Value& room : configuredRooms) given.push_back(namer.friendlyNameForRoom(room));
            for (const Value& room : configuredRooms)
                for (const Value& activity : room.objectForKey("sources").asArray().value()) given.push_back(namer.friendlyNameForActivity(activity));
            return given;
        };
        // Both namers are made anew for each case, so names given out in one case cannot influence
        // the next. They are created after the home is installed, from which the rooms are read.
        AlexaSmartHomeApplianceNamer alexa(activities.copy(), Array::make());
        GoogleSmartHomeApplianceNamer google(activities.copy());
        EXPECT_EQ(names(alexa), c.alexa) << c.what;
        EXPECT_EQ(names(google), c.google) << c.what;
    }
}

TEST(ApplianceNaming, DevicesAreNamedByNicknameUnlessItStartsWithARoomsName) {
    struct Case {
        const char* roomName;
        Dictionary device;
        std::string name;
    };
    // The nickname is used unless it begins with the room's name in the same letter case. "Kitchen
    // Lamp" in "Kitchen" therefore falls back to the word for type 32, "Light", while in "kitchen"
    // it stays. A blank or empty nickname is skipped too. For type 99 the name then comes from a
    // known code set if there is one, otherwise from the brand, and with neither it is empty.
    const std::vector<Case> cases = {
        {"Kitchen", Dictionary::make({{"name", "Kitchen Lamp"}, {"type", 32}, {"brand", "Lutron"}}), "Light"},
        {"kitchen", Dictionary::make({{"name", "Kitchen Lamp"}, {"type", 32}, {"brand", "Lutron"}}), "Kitchen Lamp"},  // case counts here
        {"Den", Dictionary::make({{"name", "  "}, {"type", 99}, {"brand", "Lutron"}}), "Lutron"},
        {"Den", Dictionary::make({{"name", ""}, {"type", 99}, {"codesetuuid", kCodeSetHue}, {"brand", "Philips"}}), "Hue"},
        {"Den", Dictionary::make({{"type", 99}}), ""},  // nothing to name it by
    };
    for (const Case& c : cases) {
        MutableDictionary device = c.device.mutableCopy();
        // The table leaves out the identifier because it has no part in the name. It is added
        // here, before the device goes into both the home and the namer, so that the two records
        // are the same device.
        device.setObject("D-1", "uuid");
        installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
            {{"uuid", "R-1"}, {"name", Value(std::string(c.roomName))}, {"devices", Value(MutableArray::make({Value(device)}))}}))}));
        AlexaSmartHomeApplianceNamer namer(Array::make(), Array::make({Value(device.copy())}));
        EXPECT_EQ(namer.friendlyNameForDevice(Value(device.copy())), c.name) << Value(c.device).description();
    }
}

// --- Google ---

Dictionary smartHomeGoogle(const std::string& text) { return smartHomeBody(GoogleService::shared().handleJSONRequest(text)); }

// The argument is the JSON text of the whole commands array, brackets included. The request
// identifier is fixed, and the test checks that the reply returns it.
std::string smartHomeExecute(const std::string& commands) {
    return R"({"requestId": "G-REQ", "inputs": [{"intent": "action.devices.EXECUTE", "payload": {"commands": )" + commands + "}}]}";
}

TEST_F(SmartHomeTest, GoogleSyncListsTheExposedRoomsAndActivities) {
    const Dictionary reply = smartHomeGoogle(R"({"requestId": "G-1", "inputs": [{"intent": "action.devices.SYNC"}]})");
    EXPECT_EQ(reply.objectForKey("requestId"), Value("G-1"));
    EXPECT_EQ(reply.objectForKey("payload"), smartHomeFixture("google_sync.json"));
    // Requests that must get no reply at all: an intent that is not supported, an empty request
    // identifier, two inputs in one request, and text that is not JSON.
    for (const char* text : {R"({"requestId": "G-2", "inputs": [{"intent": "action.devices.QUERY"}]})",
                             R"({"requestId": "", "inputs": [{"intent": "action.devices.SYNC"}]})",
                             R"({"requestId": "G-3", "inputs": [{"intent": "action.devices.SYNC"}, {"intent": "action.devices.SYNC"}]})",
                             "not json"})
        EXPECT_EQ(GoogleService::shared().handleJSONRequest(text), nullptr) << text;
}

TEST_F(SmartHomeTest, GoogleExecuteReportsEachRequestedIdTruthfully) {
    struct Case {
        const char* what;
        std::string commands;
        Value payload;
    };
    // Builds one entry of the expected reply. Identifiers with the same outcome share an entry, in
    // the order they were requested. Without an error code the key is left out, since a null or
    // empty one would not compare equal.
    const auto result = [](std::initializer_list<const char*> ids, const char* status, const char* code = nullptr) {
        MutableArray list = MutableArray::make();
        for (const char* id : ids) list.addObject(Value(std::string(id)));
        MutableDictionary entry = MutableDictionary::make({{"ids", Value(list.copy())}, {"status", Value(std::string(status))}});
        if (code) entry.setObject(Value(std::string(code)), "errorCode");
        return Value(entry.copy());
    };
    const auto commands = [](std::initializer_list<Value> results) { return Value(Dictionary::make({{"commands", Value(Array::make(results))}})); };
    const std::string activate = R"("execution": [{"command": "action.devices.commands.ActivateScene", "params": {"deactivate": false}}])";
    // In the second case A-LIV-TV and A-LIV-SCENE belong to one room, which can run only one of
    // them, so the later is refused while R-BED still runs. It succeeds together with A-LIV-TV,
    // hence one SUCCESS entry with two identifiers. If no identifier is left to report on, the
    // payload is only an error code and has no "commands".
    const std::vector<Case> cases = {
        {"an unknown id", R"([{"devices": [{"id": "X-1"}], )" + activate + "}]", commands({result({"X-1"}, "ERROR", "deviceNotFound")})},
        {"two scenes of one room: the second is refused; both rooms run",
         R"([{"devices": [{"id": "A-LIV-TV"}, {"id": "A-LIV-SCENE"}, {"id": "R-BED"}], )" + activate + "}]",
         commands({result({"A-LIV-TV", "R-BED"}, "SUCCESS"), result({"A-LIV-SCENE"}, "ERROR", "notSupported")})},
        {"what SYNC hides", R"([{"devices": [{"id": "A-LIV-OFF"}, {"id": "R-SEC"}, {"id": "A-LIV-CAM"}], )" + activate + "}]",
         commands({result({"A-LIV-OFF", "R-SEC", "A-LIV-CAM"}, "ERROR", "deviceNotFound")})},
        {"both on and deactivate",
         R"([{"devices": [{"id": "R-LIV"}], "execution": [{"command": "action.devices.commands.OnOff", "params": {"on": true, "deactivate": false}}]}])",
         commands({result({"R-LIV"}, "ERROR", "protocolError")})},
        {"stopping a room without power-off activity",
         R"([{"devices": [{"id": "R-BED"}], "execution": [{"command": "action.devices.commands.OnOff", "params": {"on": false}}]}])",
         commands({result({"R-BED"}, "ERROR", "deviceNotFound")})},
        {"nothing to do", "[]", Value(Dictionary::make({{"errorCode", "protocolError"}}))},
        {"only an entry without id", R"([{"devices": [{}], )" + activate + "}]", Value(Dictionary::make({{"errorCode", "protocolError"}}))},
    };
    for (const Case& c : cases) {
        const Dictionary reply = smartHomeGoogle(smartHomeExecute(c.commands));
        EXPECT_EQ(reply.objectForKey("requestId"), Value("G-REQ")) << c.what;
        EXPECT_EQ(reply.objectForKey("payload"), c.payload) << c.what << ": " << Value(reply).description();
    }
    // Both rooms' activities of the second case ran.
    EXPECT_EQ(linesAt(device, "TVON", 1), 1u);
    EXPECT_EQ(linesAt(bedroomLine, "BHDMI1", 1), 1u);
    // "deactivate" on a scene of the living room stops it with the room's power-off activity.
    smartHomeGoogle(smartHomeExecute(
        R"([{"devices": [{"id": "A-LIV-TV"}], "execution": [{"command": "action.devices.commands.OnOff", "params": {"deactivate": true}}]}])"));
    EXPECT_EQ(linesAt(device, "TVOFF", 1), 1u);
}

// --- Home-graph request sync, against a scripted HTTPS endpoint on loopback with the test CA ---

class GoogleRequestSyncTest : public SmartHomeTest {
protected:
    void SetUp() override {
        SmartHomeTest::SetUp();
        KeychainHelper::setString("AIza-test-key", Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                                     {Keychain::attrService, GoogleSmartHome::apiKeyService}}));
        // Short times keep the tests quick and fit callsWhenIdle: its extra 0.8 seconds are longer
        // than both the cool-down of 0.5 and the longest retry pause of 0.4, so a surplus call
        // would still be counted.
        GoogleSmartHome::shared().setTiming({.coolDown = 0.5, .firstRetry = 0.2, .longestRetry = 0.4, .timeout = 5.0});
        previousHost = URLRequest::googleHomeGraphHost();
    }
    void TearDown() override {
        // Later changes of this process's rooms must never call the real service.
        KeychainHelper::setString("", Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                        {Keychain::attrService, GoogleSmartHome::apiKeyService}}));
        // The client is stopped while the host still points at the local endpoint. Restoring the
        // host first would leave a pending retry with the real address to call.
        GoogleSmartHome::shared().reset();
        GoogleSmartHome::shared().setTiming({});
        URLRequest::setGoogleHomeGraphHost(previousHost);
        URLConnection::setTrustedCertificatesFile("");
        // Ends the server process only after the client has been reset, and the base fixture comes
        // last, in the reverse order of SetUp.
        service.reset();
        SmartHomeTest::TearDown();
    }
    // Rules of tests/listings/servers/fake_listings.py for the request-sync path.
    bool startService(const std::string& rules, std::string* whyNot) {
        if (!LocalServers::havePrograms({"python3"}, whyNot)) return false;
        const TestCertificates* certificates = LocalServers::certificates(whyNot);
        if (!certificates) return false;
        const std::string directory = LocalServers::makeDirectory("fake-home-graph");
        // The stream is a temporary that is closed at the end of this statement, so the script is
        // completely written before the server process starts and reads it.
        std::ofstream(directory + "/script.json") << R"({"/v1/devices:requestSync": )" << rules << "}";
        log = directory + "/requests.log";
        const std::uint16_t port = LocalServers::freeLoopbackPort();
        service = ChildProcess::start({"/usr/bin/python3", LocalServers::testsDirectory() + "/listings/servers/fake_listings.py", std::to_string(port),
                                       certificates->serverCertificate, certificates->serverKey, directory + "/script.json", log},
                                      whyNot);
        // The certificate and the host are switched over only after the server reports that it is
        // listening. A start that fails before this point leaves both settings as they were.
        if (!service || !service->waitForOutput("LISTENING", 30)) return false;
        URLConnection::setTrustedCertificatesFile(certificates->caCertificate);
        URLRequest::setGoogleHomeGraphHost("localhost:" + std::to_string(port));
        return true;
    }
    // Reads the server's log anew each time, one JSON object per line. Lines that do not give a
    // dictionary are left out. Before the service has started there is no log to open, and the
    // result is empty.
    std::vector<Dictionary> requests() const {
        std::vector<Dictionary> found;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (auto request = JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end())).asDictionary()) found.push_back(*request);
        return found;
    }
    // Runs the main loop until the client is idle and `count` calls arrived, then a little longer.
    std::size_t callsWhenIdle(std::size_t count, double timeout = 8.0) {
        // Both conditions are needed. Being idle is not enough, because the client is also idle
        // before the main loop has begun the call. The number of calls is not enough either,
        // because the server can log a request before the client has dealt with the answer.
        runUntil([&] { return requests().size() >= count && GoogleSmartHome::shared().isIdle(); }, timeout);
        runFor(0.8);
        return requests().size();
    }

    std::unique_ptr<ChildProcess> service;
    std::string log, previousHost;
};

TEST_F(GoogleRequestSyncTest, TheCallCarriesTheHomeAndTheKeyInAHeaderNeverInTheURL) {
    std::string whyNot;
    if (!startService(R"([{"status": 200, "body": "{}"}])", &whyNot)) GTEST_SKIP() << whyNot;
    GoogleSmartHome::requestSync();
    // Stops the test here if no call came, since front() on an empty list would be undefined
    // behaviour.
    ASSERT_EQ(callsWhenIdle(1), 1u);
    const Dictionary call = requests().front();
    EXPECT_EQ(call.objectForKey("method"), Value("POST"));
    // The target is compared in full, so a key appended as a query parameter would make this fail.
    EXPECT_EQ(call.objectForKey("target"), Value("/v1/devices:requestSync"));
    EXPECT_EQ(call.objectForKey("headers").objectForKey("x-goog-api-key"), Value("AIza-test-key"));
    EXPECT_EQ(call.objectForKey("headers").objectForKey("content-type"), Value("application/json"));
    // The body is parsed before it is compared, so spacing does not matter. The dictionary must
    // match completely: the home's identifier and nothing besides it.
    EXPECT_EQ(JSONSerialization::JSONObjectWithData(bytesFromString(call.stringForKey("body").value_or(""))),
              Value(Dictionary::make({{"agent_user_id", "H-1"}})));
}

TEST_F(GoogleRequestSyncTest, AChangeOfTheRoomsAsksForASyncAndOtherChangesDoNot) {
    std::string whyNot;
    if (!startService(R"([{"status": 200, "body": "{}"}])", &whyNot)) GTEST_SKIP() << whyNot;
    // Connects the client to the configuration's change notifications. The other tests of this
    // fixture call requestSync directly and do not need it.
    GoogleSmartHome::installIntoLowerLayers();
    // Posts the notification with a single changed path and leaves the configuration itself
    // untouched, so the decision can rest only on the path that is named.
    const auto post = [](const Dictionary& granule) {
        NotificationCenter::defaultCenter().postNotificationName(TovrinConfigDidChangeNotification, Value(),
                                                                 Dictionary::make({{"itemGranules", Value(Array::make({Value(granule)}))}}));
    };
    // The change that must not cause a call comes first, while the log is still empty. A late call
    // from it would also raise the count at the end to 2.
    post(itemGranule("state{lastActivities}", 1, Value(Dictionary::make())));
    runFor(0.5);
    EXPECT_TRUE(requests().empty());
    post(itemGranule("tovrin{rooms}[0]{name}", 1, Value("Den")));
    EXPECT_EQ(callsWhenIdle(1), 1u);
}

TEST_F(GoogleRequestSyncTest, RequestsDuringACallOrItsCoolDownAreSentOnceAfterwards) {
    std::string whyNot;
    if (!startService(R"([{"status": 200, "body": "{}", "delay": 0.5}])", &whyNot)) GTEST_SKIP() << whyNot;
    // The cool-down must outlast the 0.8 seconds that callsWhenIdle runs on after the second call.
    // With the fixture's 0.5 it would be over before the last two requests are made.
    GoogleSmartHome::shared().setTiming({.coolDown = 2.0, .firstRetry = 0.2, .longestRetry = 0.4, .timeout = 5.0});
    GoogleSmartHome::requestSync();
    // Waits until the first call is really under way; the server's delay of 0.5 seconds then keeps
    // it there. Requests made before that could be merged into the first call, and the expected
    // total of 2 would not be reached.
    ASSERT_TRUE(runUntil([&] { return !GoogleSmartHome::shared().isIdle(); }, 2.0));
    GoogleSmartHome::requestSync();  // in flight: remembered
    GoogleSmartHome::requestSync();  // the same change, not a third call
    EXPECT_EQ(callsWhenIdle(2), 2u);
    // Two more in the cool-down after the second call: one call when it ends.
    ASSERT_EQ(requests().size(), 2u);
    GoogleSmartHome::requestSync();
    GoogleSmartHome::requestSync();
    // The total rises from 2 to 3 and not to 4, as the two requests are joined into one call. The
    // default limit of 8 seconds leaves room for the cool-down of 2.
    EXPECT_EQ(callsWhenIdle(3), 3u);
}

TEST_F(GoogleRequestSyncTest, AFailedCallIsRetriedWithBackOffUntilItGoesThrough) {
    std::string whyNot;
    if (!startService(R"([{"status": 503, "body": "{}", "times": 2}, {"status": 404, "body": "{}", "times": 1}, {"status": 200, "body": "{}"}])",
                      &whyNot))
        GTEST_SKIP() << whyNot;
    // A single request leads to four calls, as the 404 is retried just like the 503. With pauses
    // of 0.2 to 0.4 seconds the three retries fit easily into the time limit, and the success ends
    // the series.
    GoogleSmartHome::requestSync();
    EXPECT_EQ(callsWhenIdle(4), 4u);  // 503, 503, 404, then 200, and no more
}

TEST_F(GoogleRequestSyncTest, NoCallWithoutAKeyOrToAnUntrustedPeer) {
    std::string whyNot;
    if (!startService(R"([{"status": 200, "body": "{}"}])", &whyNot)) GTEST_SKIP() << whyNot;
    // A peer the test CA did not sign is never told the key.
    URLConnection::setTrustedCertificatesFile("");
    GoogleSmartHome::requestSync();
    // Long enough for several retries at the fixture's short pauses, so the retries are covered as
    // well as the first attempt.
    runFor(1.0);
    EXPECT_TRUE(requests().empty());
    // Drops the retry left over from the failed call. Otherwise the client would still be busy,
    // and the idle check below would say nothing about the missing key.
    GoogleSmartHome::shared().reset();
    KeychainHelper::setString("", Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                     {Keychain::attrService, GoogleSmartHome::apiKeyService}}));
    GoogleSmartHome::requestSync();
    runFor(0.5);
    // This is the check that matters for the missing key, which is stored as an empty string. The
    // certificate is still not trusted, so the log would be empty either way, but a call that had
    // been tried and failed would leave a retry waiting and the client not idle.
    EXPECT_TRUE(GoogleSmartHome::shared().isIdle());
    EXPECT_TRUE(requests().empty());
}

}  // namespace
