// Custom-skill requests through the local door, against a home whose TV and receivers are line
// devices on loopback: what goes out to the devices and what is said back.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "activities/ActivityFixtures.h"
#include "config/TovrinConfigurationHosts.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideChannelLookup.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/JSONSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "voice/AlexaChannelAdjuster.h"
#include "voice/AlexaService.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// Gives an empty string when the value cannot be written as JSON.
std::string json(const Value& value) {
    const auto data = JSONSerialization::dataWithJSONObject(value);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// Content-Length is taken from the body, so any text can be sent, including bodies that are not
// valid requests. Without a token the header is left out entirely, which is a different case from
// sending a wrong one.
std::shared_ptr<TovrinWebServiceRequest> post(const std::string& body, const std::optional<std::string>& token) {
    std::string text = "POST /api/v1/alexa HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n";
    if (token) text += "x-tovrin-auth-token: " + *token + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const Bytes bytes(text.begin(), text.end());
    return TovrinWebServiceRequest::requestWithData(bytes, TovrinWebServiceRequest::Peer{"203.0.113.9", "203.0.113.9:4000", "", false});
}

// A null response, a response without a body and a body that is not a JSON object all become an
// empty dictionary. Tests can therefore use empty() to mean that no reply was made.
Dictionary bodyOf(const std::shared_ptr<TovrinWebServiceResponse>& response) {
    if (!response || !response->bodyData()) return Dictionary::make();
    return JSONSerialization::JSONObjectWithData(*response->bodyData()).asDictionary().value_or(Dictionary::make());
}

// The placeholder keeps a reply without speech apart from one whose speech is an empty string, and
// shows up readably when an expectation fails.
std::string speechOf(const Dictionary& body) {
    return body.objectForKey("response").objectForKey("outputSpeech").objectForKey("text").asString().value_or("(no speech)");
}

// Each slot is keyed by its name and repeats that name inside, beside its value. A slot that is
// not listed is absent, not empty, and some intents treat the two differently from a filled one.
Value slotsOf(std::initializer_list<std::pair<std::string_view, std::string>> values) {
    MutableDictionary slots = MutableDictionary::make();
    for (const auto& [name, value] : values) slots.setObject(Value(Dictionary::make({{"name", Value(std::string(name))}, {"value", Value(value)}})), name);
    return Value(slots.copy());
}

// The attributes stand for what the previous reply left in the session. They matter when isNew is
// false, so a test of a follow-up answer has to pass both.
std::string intentRequest(const std::string& name, const Value& slots, const Dictionary& attributes = Dictionary::make(), bool isNew = true) {
    return json(Value(Dictionary::make(
        {{"version", "1.0"},
         {"session", Value(Dictionary::make({{"new", isNew}, {"attributes", Value(attributes)}}))},
         {"request", Value(Dictionary::make({{"type", "IntentRequest"}, {"intent", Value(Dictionary::make({{"name", Value(name)}, {"slots", slots}}))}}))}})));
}

// The uuid doubles as the name, and the port ties the record to one LineDevice of the fixture.
// autoVolume is set for the devices that are expected to take a room's volume, the receiver and
// the bedroom box, and not for the TV.
Value lineDeviceRecord(const char* uuid, const char* codeSet, std::uint16_t port, bool autoVolume) {
    return Value(MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"brand", "Test"}, {"type", 16}, {"method", "lineio-crlf"},
                                          {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", codeSet},
                                          {"autovolume", autoVolume}}));
}

// "Living Room": a TV with channel, skip and play commands and a receiver with discrete mute and
// an absolute volume (dB, -80 to 16.5), "Watch TV" running. "Bedroom": one box whose mute is a
// toggle and that has no absolute volume, "Watch Movies" running.
class AlexaServiceTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        // The gaps are as deliberate as the entries: the TV has no volume, next or replay command,
        // the receiver has separate mute commands, and the bedroom box has a mute toggle but no
        // ".VOLUME SET". Several tests expect a spoken refusal because of a missing command, so
        // adding one here can change their outcome. SKIP 30 stands before SKIP 10 so that the
        // order of choice can be told from the order of listing.
        installCodeSets({codeSet("VTV-CS", Dictionary::make({{"POWER ON", "PWON"}, {"POWER OFF", "PWOFF"}, {"CHANNEL UP", "CHUP"},
                                                             {"CHANNEL DOWN", "CHDN"}, {"PLAY PAUSE TOGGLE", "PP"}, {"SKIP 30", "SK30"},
                                                             {"SKIP 10", "SK10"}, {".CHANNEL SET", "CH##"},
                                                             {".CHANNELS STATUS", "CHLIST?"}})),
                         codeSet("VAVR-CS", Dictionary::make({{"VOLUME UP", "MVUP"}, {"VOLUME DOWN", "MVDOWN"}, {"MUTE ON", "MUON"},
                                                              {"MUTE OFF", "MUOFF"}, {".VOLUME SET", "MV##"}, {".VOLUME FORMAT", "1"}}),
                                 Dictionary::make(), 16),
                         codeSet("VBOX-CS", Dictionary::make({{"MUTE TOGGLE", "MUT"}, {"VOLUME UP", "VU"}, {"POWER OFF", "BXOFF"}}))});
        // The "off" type marks this source as the room's power-off activity. Its one action sends
        // PWOFF to the TV, which is how the PowerOff test sees that it ran.
        MutableDictionary off = MutableDictionary::make(
            {{"uuid", "A-OFF"}, {"name", "System Off"}, {"type", "off"},
             {"actions", Value(MutableArray::make({Value(MutableDictionary::make({{"deviceuuid", "D-VTV"}, {"command", "POWER OFF"}}))}))}});
        const MutableArray rooms = MutableArray::make(
            {Value(MutableDictionary::make(
                 {{"uuid", "R-LIV"}, {"name", "Living Room"},
                  {"devices", Value(MutableArray::make({lineDeviceRecord("D-VTV", "VTV-CS", device.port(), false),
                                                        lineDeviceRecord("D-VAVR", "VAVR-CS", receiverLine.port(), true)}))},
                  {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-TV"}, {"name", "Watch TV"}, {"open", "D-VTV"},
                                                                                      {"vuuid", "D-VAVR"}, {"guideUUID", "G-TV"},
                                                                                      {"actions", Value(MutableArray::make({Value(MutableDictionary::make(
                                                                                                      {{"deviceuuid", "D-VTV"}, {"command", "POWER ON"}}))}))}})),
                                                        Value(off)}))}})),
             Value(MutableDictionary::make(
                 {{"uuid", "R-BED"}, {"name", "Bedroom"},
                  {"devices", Value(MutableArray::make({lineDeviceRecord("D-BOX", "VBOX-CS", bedroom.port(), true)}))},
                  {"sources", Value(MutableArray::make({Value(MutableDictionary::make(
                                  {{"uuid", "A-MOVIES"}, {"name", "Watch Movies"}, {"open", "D-BOX"}, {"vuuid", "D-BOX"}}))}))}}))});
        // lastActivities holds a position in each room's sources, so 0 means "Watch TV" in R-LIV
        // and "Watch Movies" in R-BED. Putting another source first would change what counts as
        // running.
        installHubConfiguration(rooms, {{"lastActivities", Value(Dictionary::make({{"R-LIV", 0}, {"R-BED", 0}}))}});
        // The service is shared by all tests in the process, so a room chosen by an earlier one
        // would otherwise answer requests that name no room.
        AlexaService::shared().setCurrentRoomUUID(std::nullopt);
        // Both the device name and the id are those of the cloud user. A token generated for any
        // other pair, such as the "Phone" one used below, is refused.
        token = *TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(TovrinAgentAuthenticator::cloudUserDeviceName,
                                                                                      AlexaService::cloudDeviceId);
    }
    void TearDown() override {
        // Cleared while the fixture's configuration is still in place, because the choice is also
        // kept there as a setting.
        AlexaService::shared().setCurrentRoomUUID(std::nullopt);
        ActivityTest::TearDown();
    }

    // Runs the handler on the calling thread. From the test's main thread that suits requests
    // which finish without waiting for the main loop; those that wait need a thread of their own.
    Dictionary ask(const std::string& body) { return bodyOf(AlexaService::shared().handleRequest(post(body, token))); }
    // Each call is the first turn of a new session, so attributes given here do not redirect the
    // intent. Follow-up turns go through ask with isNew set to false.
    std::string say(const std::string& name, const Value& slots, const Dictionary& attributes = Dictionary::make()) {
        return speechOf(ask(intentRequest(name, slots, attributes)));
    }
    // Waits for `count` lines `line` at the device, then a little for any more.
    std::size_t linesAt(LineDevice& at, const std::string& line, std::size_t count) {
        // Too few lines cost the full three seconds and return the lower count, while the short
        // run afterwards lets surplus lines arrive. Comparing the result for equality therefore
        // catches both missing and repeated commands. The count covers the device's whole history,
        // not just the latest request.
        runUntil([&] { return at.count(line) >= count; }, 3.0);
        runFor(0.1);
        return at.count(line);
    }

    // Belongs to the bedroom box alone. The living room uses the two line devices that the base
    // fixture already has.
    LineDevice bedroom;
    std::string token;
};

TEST_F(AlexaServiceTest, TheLocalDoorAnswersOnlyAVerifiedRequestAndNeverLogsItsToken) {
    // Starts capturing before the first request, so the checks at the end cover the accepted,
    // refused and malformed ones alike.
    LogCapture log;
    const std::string launch = R"({"version": "1.0", "session": {"new": true}, "request": {"type": "LaunchRequest"}})";
    const std::string accountLink =
        "Veltis Control was unable to verify your account credentials. Please re-link your account by signing in to Veltis Control when "
        "adding this skill through the Alexa app.";
    const std::string foreign = *TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName("Phone", "PHONE-1");
    struct Case {
        const char* what;
        std::optional<std::string> token;
        std::string body;
        std::string expected;  // the reply as JSON text, "" for no reply
    };
    // The changed token keeps its length and all but its last four characters, so it fails on
    // content and not on shape. The last three rows carry a good token, which shows that a request
    // can be verified and still get no reply.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, launch, ""},
        {"a token for another device", foreign, launch, ""},
        {"a changed token", token.substr(0, token.size() - 4) + "AAAA", launch, ""},
        {"a verified launch", token, launch, R"({"version":"1.0","response":{}})"},
        {"a verified session end", token, R"({"request": {"type": "SessionEndedRequest"}})", R"({"version":"1.0","response":{}})"},
        {"an unknown request type", token, R"({"request": {"type": "CanFulfillIntentRequest"}})", "(none)"},
        {"a body that is not an object", token, R"(["LaunchRequest"])", "(none)"},
        {"an unknown intent", token, intentRequest("NoSuchIntent", Value(Dictionary::make())), "(none)"},
    };
    for (const Case& c : cases) {
        // There are three outcomes: "(none)" expects a null response, an empty text expects the
        // spoken account-link answer, and any other text must equal the body byte for byte.
        const auto response = AlexaService::shared().handleRequest(post(c.body, c.token));
        if (c.expected == "(none)") {
            EXPECT_EQ(response, nullptr) << c.what;
            continue;
        }
        // Stops the test here, since the checks that follow dereference the response.
        ASSERT_NE(response, nullptr) << c.what;
        // A refused token is answered with 200 as well; the refusal is carried by the speech and
        // the LinkAccount card, not by the status.
        EXPECT_EQ(response->statusCode(), 200) << c.what;
        if (c.expected.empty()) {
            const Dictionary body = bodyOf(response);
            EXPECT_EQ(speechOf(body), accountLink) << c.what;
            EXPECT_EQ(body.objectForKey("response").objectForKey("card").objectForKey("type"), Value("LinkAccount")) << c.what;
        } else {
            EXPECT_EQ(std::string(response->bodyData()->begin(), response->bodyData()->end()), c.expected) << c.what;
        }
    }
    EXPECT_FALSE(log.contains(token));
    EXPECT_FALSE(log.contains(foreign));
    // Besides checking the message, this shows that the capture was receiving log lines, without
    // which the two checks above would pass for nothing.
    EXPECT_TRUE(log.contains("Alexa request failed verification"));
}

TEST_F(AlexaServiceTest, ALaterTurnGoesToTheIntentItsQuestionLeftAndAFirstTurnByItsName) {
    // The intent name sent with it is unknown, so a Help card can come only from the attribute. On
    // a later turn the attribute decides; on a first turn the same attribute is ignored and the
    // unknown name gets no reply.
    const Dictionary pending = Dictionary::make({{"Intent", "Reprompt"}});
    const Dictionary later = ask(intentRequest("NoSuchIntent", Value(Dictionary::make()), pending, false));
    EXPECT_EQ(later.objectForKey("response").objectForKey("card").objectForKey("title"), Value("Help"));
    // The session stays open so that the user can answer the help text.
    EXPECT_EQ(later.objectForKey("response").objectForKey("shouldEndSession"), Value(false));
    EXPECT_TRUE(ask(intentRequest("NoSuchIntent", Value(Dictionary::make()), pending, true)).empty());
}

TEST_F(AlexaServiceTest, StartActivityRunsTheFirstMatchAndNamesTheRoomItRunsIn) {
    // "TV" is matched to the activity "Watch TV", and with no Room slot the reply takes the room
    // from the activity that was found.
    EXPECT_EQ(say("StartActivity", slotsOf({{"Activity", "TV"}})), "Veltis Control is starting TV, in the room Living Room");
    // PWON is the activity's own action, so its arrival shows that the activity ran and was not
    // merely announced.
    EXPECT_EQ(linesAt(device, "PWON", 1), 1u);
    const Dictionary unknown = ask(intentRequest("StartActivity", slotsOf({{"Activity", "Radio"}, {"Room", "bedroom"}})));
    EXPECT_EQ(speechOf(unknown),
              "Veltis Control was unable to find an activity with the name Radio in bedroom. Which activity would you like to start?");
    // The room is kept for the next turn but the name that failed is not, so an answer that gives
    // an activity is enough to complete the request.
    EXPECT_EQ(unknown.objectForKey("sessionAttributes"), Value(Dictionary::make({{"Intent", "StartActivity"}, {"Room", "bedroom"}})));
}

TEST_F(AlexaServiceTest, SetRoomThenPowerOffInTheCurrentRoom) {
    // The slot is matched without regard to case, and the reply uses the configured spelling.
    EXPECT_EQ(say("SetRoom", slotsOf({{"Room", "living room"}})), "Current room set to Living Room");
    EXPECT_EQ(AlexaService::shared().currentRoomUUID(), std::optional<std::string>("R-LIV"));
    // No Room slot is sent: the room comes from the SetRoom request before it, so the order of
    // these steps matters.
    EXPECT_EQ(say("PowerOff", Value(Dictionary::make())), "Veltis Control executed the power off activity in \"Living Room\"");
    EXPECT_EQ(linesAt(device, "PWOFF", 1), 1u);
    EXPECT_EQ(say("SetRoom", slotsOf({{"Room", "garage"}})), "Veltis Control was unable to find a room with the name garage");
    // A failed lookup leaves the earlier choice as it was.
    EXPECT_EQ(AlexaService::shared().currentRoomUUID(), std::optional<std::string>("R-LIV"));
    AlexaService::shared().setCurrentRoomUUID(std::nullopt);
    // Clearing the room removes the stored setting as well, so a cleared choice does not come back
    // from the configuration.
    EXPECT_FALSE(TovrinConfiguration::settingForKey(TovrinSettingLastRoom));
    EXPECT_FALSE(AlexaService::shared().currentRoomName());
}

TEST_F(AlexaServiceTest, MuteAndUnmuteActOnWhatIsKnownAndSayWhenItIsNot) {
    // Discrete commands: right whatever the state.
    EXPECT_EQ(say("Mute", slotsOf({{"Room", "living room"}})), "Veltis Control muted, in the room \"Living Room\"");
    // Waiting for MUON before asking for the unmute keeps the two commands apart at the receiver.
    EXPECT_EQ(linesAt(receiverLine, "MUON", 1), 1u);
    EXPECT_EQ(say("Unmute", slotsOf({{"Room", "living room"}})), "Veltis Control unmuted, in the room \"Living Room\"");
    EXPECT_EQ(linesAt(receiverLine, "MUOFF", 1), 1u);

    // A toggle with the state unknown: toggled, and said so.
    EXPECT_EQ(say("Mute", slotsOf({{"Room", "bedroom"}})),
              "Veltis Control toggled mute in the room \"Bedroom\". Whether it was muted before is not known");
    // This first toggle stays in the device's history and is counted again in the total at the end
    // of the test.
    EXPECT_EQ(linesAt(bedroom, "MUT", 1), 1u);
    // Known muted: a mute sends nothing, an unmute toggles.
    ActivityControllerManager::shared().setCachedFeedbacks(
        MutableArray::make({Value(MutableDictionary::make({{"fbT", 3}, {"device", "D-BOX"}, {"value", 1}}))}));
    // The cached record gives the box a known mute state, where the request above had to act
    // without one. The same words now lead to a different reply and to no command.
    EXPECT_EQ(say("Mute", slotsOf({{"Room", "bedroom"}})), "The volume in the room \"Bedroom\" is already muted");
    EXPECT_EQ(say("Unmute", slotsOf({{"Room", "bedroom"}})), "Veltis Control unmuted, in the room \"Bedroom\"");
    // Two in all: the toggle sent while the state was unknown and the one for this unmute. A
    // toggle wrongly sent by the "already muted" request would make it three.
    EXPECT_EQ(linesAt(bedroom, "MUT", 2), 2u);
}

TEST_F(AlexaServiceTest, SetVolumeSendsOneAbsoluteCommandOrSaysItCannot) {
    // A spoken level counts up from the bottom of the device's range: -80 + 30 = -50 dB. It is not
    // a percentage, since 30% of the 96.5 dB range would end near -51.
    const std::string native = ActivityController::deviceNativeFormatString(ActivityController::htonVolume(-50, 1), 1);
    EXPECT_EQ(say("SetVolume", slotsOf({{"Volume", "30"}, {"Room", "living room"}})),
              "Veltis Control set the volume to 30, in the room \"Living Room\"");
    EXPECT_EQ(linesAt(receiverLine, "MV" + native, 1), 1u) << testing::PrintToString(receiverLine.lines());
    // No ".VOLUME SET": nothing goes out and no success is claimed.
    EXPECT_EQ(say("SetVolume", slotsOf({{"Volume", "30"}, {"Room", "bedroom"}})),
              "Veltis Control was unable to set the volume in the room \"Bedroom\"");
    // Nothing is expected, so there is no line to wait for; the fixed delay gives a wrongly sent
    // command time to arrive before the list is checked.
    runFor(0.2);
    EXPECT_TRUE(bedroom.lines().empty()) << testing::PrintToString(bedroom.lines());
    // A room with nothing running: its own volume device, found without an activity.
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "R-DEN"}, {"name", "Den"},
         {"devices", Value(MutableArray::make({lineDeviceRecord("D-VAVR", "VAVR-CS", receiverLine.port(), true)}))}}))}));
    // DBVolume is a level in dB, not a distance from the bottom of the range, and its sign comes
    // in a slot of its own: 20 with "minus" is sent as -20 dB.
    EXPECT_EQ(say("SetVolume", slotsOf({{"DBVolume", "20"}, {"Sign", "minus"}, {"Room", "den"}})),
              "Veltis Control set the volume to -20, in the room \"Den\"");
    const std::string minus20 = ActivityController::deviceNativeFormatString(ActivityController::htonVolume(-20, 1), 1);
    EXPECT_EQ(linesAt(receiverLine, "MV" + minus20, 1), 1u) << testing::PrintToString(receiverLine.lines());
    // A number outside the range and a text that is no number get different replies. In the second
    // request the usable DBVolume does not stand in for the unreadable Volume.
    EXPECT_EQ(say("SetVolume", slotsOf({{"Volume", "250"}})), "The specified volume is not valid.");
    EXPECT_EQ(say("SetVolume", slotsOf({{"Volume", "loud"}, {"DBVolume", "20"}})),
              "Veltis Control was unable to recognize the specified volume level");
}

TEST_F(AlexaServiceTest, RequestsInARowActThroughOneControllerAndEachCommandGoesOut) {
    // Counts the controllers of one activity that are not detached. The manager is shared and
    // gives up controllers with a delay, so the tests compare against a starting count instead of
    // expecting an absolute number.
    const auto headlessFor = [](const char* activity) {
        std::size_t count = 0;
        for (const auto& controller : ActivityControllerManager::shared().activityControllers())
            if (!controller->detached() && controller->activity().objectForKey("uuid") == Value(activity)) ++count;
        return count;
    };
    const std::size_t before = headlessFor("A-TV");
    // Levels 30 and 40 above the -80 dB bottom are -50 and -40 dB.
    const std::string level30 = ActivityController::deviceNativeFormatString(ActivityController::htonVolume(-50, 1), 1);
    const std::string level40 = ActivityController::deviceNativeFormatString(ActivityController::htonVolume(-40, 1), 1);
    // Going back to 30 matters: it shows that a level sent earlier is sent again and is not
    // dropped as a repeat.
    for (const char* volume : {"30", "40", "30"})
        EXPECT_EQ(say("SetVolume", slotsOf({{"Volume", volume}, {"Room", "living room"}})),
                  std::string("Veltis Control set the volume to ") + volume + ", in the room \"Living Room\"");
    EXPECT_EQ(linesAt(receiverLine, "MV" + level30, 2), 2u) << testing::PrintToString(receiverLine.lines());
    EXPECT_EQ(receiverLine.count("MV" + level40), 1u);
    // Three requests add one controller, so the second and third used the one made for the first.
    EXPECT_EQ(headlessFor("A-TV"), before + 1);
    // Starting the activity twice: its run's controller is kept too, one for both runs.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(say("StartActivity", slotsOf({{"Activity", "TV"}})), "Veltis Control is starting TV, in the room Living Room");
    EXPECT_EQ(linesAt(device, "PWON", 2), 2u) << testing::PrintToString(device.lines());
    // Starting the activity adds a second controller, for its run, beside the one that served the
    // volumes. The second start adds none, although both starts sent their PWON.
    EXPECT_EQ(headlessFor("A-TV"), before + 2);
    EXPECT_EQ(say("Mute", slotsOf({{"Room", "living room"}})), "Veltis Control muted, in the room \"Living Room\"");
    EXPECT_EQ(linesAt(receiverLine, "MUON", 1), 1u);
    // The mute finds a controller that is already there, so the count stands still.
    EXPECT_EQ(headlessFor("A-TV"), before + 2);

    // A changed home gets a controller of its own: the kept one holds the records it was made with.
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "R-LIV"}, {"name", "Lounge"},
         {"devices", Value(MutableArray::make({lineDeviceRecord("D-VAVR", "VAVR-CS", receiverLine.port(), true)}))},
         {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-TV"}, {"name", "Watch TV"}, {"open", "D-VAVR"},
                                                                             {"vuuid", "D-VAVR"}}))}))}}))}),
                            {{"lastActivities", Value(Dictionary::make({{"R-LIV", 0}}))}});
    // The activity keeps its uuid while its room and devices change, so a lookup by uuid alone
    // would return the controller with the old records. The new room name in the reply shows that
    // the new configuration was used.
    EXPECT_EQ(say("SetVolume", slotsOf({{"Volume", "40"}, {"Room", "lounge"}})), "Veltis Control set the volume to 40, in the room \"Lounge\"");
    // One from the series above and one from the new controller make two.
    EXPECT_EQ(linesAt(receiverLine, "MV" + level40, 2), 2u) << testing::PrintToString(receiverLine.lines());
    EXPECT_EQ(headlessFor("A-TV"), before + 3);
}

// Which requests the web service may hand to the main thread: only those that act at once, and
// the verification made on the way is the only one a request gets, never one a refused token
// skips.
TEST_F(AlexaServiceTest, OnlyRequestsThatActAtOnceAreAnsweredOnTheMainThread) {
    const std::string foreign = *TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName("Phone", "PHONE-1");
    const std::string accountLink =
        "Veltis Control was unable to verify your account credentials. Please re-link your account by signing in to Veltis Control when "
        "adding this skill through the Alexa app.";
    const std::string launch = R"({"version": "1.0", "session": {"new": true}, "request": {"type": "LaunchRequest"}})";
    // Smart-home directives have a header in place of a session and a request, and name their
    // target by applianceId, here the TV's uuid.
    const std::string turnOn =
        R"({"header": {"namespace": "Alexa.ConnectedHome.Control", "name": "TurnOnRequest"}, "payload": {"appliance": {"applianceId": "D-VTV"}}})";
    const std::string discovery = R"({"header": {"namespace": "Alexa.ConnectedHome.Discovery", "name": "DiscoverAppliancesRequest"}})";
    const std::string percentage =
        R"({"header": {"namespace": "Alexa.ConnectedHome.Control", "name": "SetPercentageRequest"}, "payload": {"appliance": {"applianceId": "D-VTV"}, "percentageState": {"value": 20}}})";
    // atOnce is what answersAtOnce must say. The speech is compared only where a row gives one,
    // though each request is still handled.
    struct Case {
        const char* what;
        std::optional<std::string> token;
        std::string body;
        bool atOnce;
        std::string speech;  // "" when the reply is not checked
    };
    // Refused and malformed requests count as immediate because nothing is left to do but reply.
    // The later turn is named SetVolume, which alone would be immediate, but its pending
    // TuneChannel decides. The directives differ in the same way: one target can be looked up at
    // once, while a whole home or a receiver's feedback can take time.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, launch, true, accountLink},
        {"a token for another device", foreign, intentRequest("SetVolume", slotsOf({{"Volume", "30"}})), true, accountLink},
        {"a launch", token, launch, true, ""},
        {"a volume", token, intentRequest("SetVolume", slotsOf({{"Volume", "30"}, {"Room", "living room"}})), true,
         "Veltis Control set the volume to 30, in the room \"Living Room\""},
        {"an activity", token, intentRequest("StartActivity", slotsOf({{"Activity", "TV"}, {"Room", "living room"}})), true, ""},
        {"a channel step, which waits for the tuner", token, intentRequest("ChannelAdjust", slotsOf({{"Direction", "up"}})), false, ""},
        {"a channel by name", token, intentRequest("TuneChannel", slotsOf({{"Channel", "news"}})), false, ""},
        {"a room choice, which is saved", token, intentRequest("SetRoom", slotsOf({{"Room", "bedroom"}})), false, ""},
        {"a later turn of a channel question", token,
         intentRequest("SetVolume", slotsOf({{"Volume", "30"}}), Dictionary::make({{"Intent", "TuneChannel"}}), false), false, ""},
        {"turning on, which looks up its one target", token, turnOn, true, ""},
        {"a discovery, which goes through the whole home", token, discovery, false, ""},
        {"a volume percentage, which may wait for the receiver", token, percentage, false, ""},
        {"a body that is not an object", token, "[1]", true, ""},
    };
    for (const Case& c : cases) {
        // One request object goes through both calls, since the verification made by answersAtOnce
        // is carried over to handleRequest. Building a new request for the second call would not
        // exercise that.
        const auto request = post(c.body, c.token);
        EXPECT_EQ(AlexaService::shared().answersAtOnce(request), c.atOnce) << c.what;
        const auto response = AlexaService::shared().handleRequest(request);
        if (!c.speech.empty()) {
            EXPECT_EQ(speechOf(bodyOf(response)), c.speech) << c.what;
        }
    }
    // A refused token is refused again by the request that follows the verified one.
    const auto verified = post(launch, token);
    ASSERT_TRUE(AlexaService::shared().answersAtOnce(verified));
    EXPECT_EQ(speechOf(bodyOf(AlexaService::shared().handleRequest(post(launch, foreign)))), accountLink);
    EXPECT_EQ(speechOf(bodyOf(AlexaService::shared().handleRequest(post(launch, std::nullopt)))), accountLink);
}

TEST_F(AlexaServiceTest, SpokenVolumesAreReadWithinTheirRanges) {
    struct Case {
        // These are the Volume, DBVolume and Sign slots as spoken text; an absent one means that
        // the slot was not filled.
        std::optional<std::string> level, decibels, sign;
        std::optional<std::int64_t> expected;
        // Kept apart from the missing result because the service has two replies: a number outside
        // its range sets this, while text that is no number leaves it false.
        bool invalidRange;
    };
    // A level may be at most 200, and spaces and a "dB" ending are accepted. A decibel value may
    // be at most 100 and must come without a sign of its own, so "-20" is out of range while "20"
    // with "MINUS" gives -20. Sign words are read in any case, and a missing number is no range
    // error.
    const std::vector<Case> cases = {
        {"30", std::nullopt, std::nullopt, 30, false},
        {" 200 dB", std::nullopt, std::nullopt, 200, false},
        {"201", std::nullopt, std::nullopt, std::nullopt, true},
        {"-5", std::nullopt, std::nullopt, std::nullopt, true},
        {"loud", "20", std::nullopt, std::nullopt, false},  // the level decides when it is given
        {std::nullopt, "20", "MINUS", -20, false},
        {std::nullopt, "20", "Negative", -20, false},
        {std::nullopt, "20", "plus", 20, false},
        {std::nullopt, "101", std::nullopt, std::nullopt, true},
        {std::nullopt, "-20", std::nullopt, std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Set afresh for each row, so a true left by one row cannot pass for the result of the
        // next.
        bool invalid = false;
        EXPECT_EQ(AlexaService::volumeFromVolumeString(c.level, c.decibels, c.sign, &invalid), c.expected)
            << c.level.value_or("-") << " " << c.decibels.value_or("-");
        EXPECT_EQ(invalid, c.invalidRange) << c.level.value_or("-") << " " << c.decibels.value_or("-");
    }
}

TEST_F(AlexaServiceTest, VolumeStepsGoOutThreeAtATime) {
    EXPECT_EQ(say("VolumeUp", slotsOf({{"Room", "living room"}})), "Veltis Control increased volume, in the room \"Living Room\"");
    // One request without a count gives three MVUP lines. A fourth would arrive during the extra
    // wait in linesAt and fail the comparison.
    EXPECT_EQ(linesAt(receiverLine, "MVUP", 3), 3u) << testing::PrintToString(receiverLine.lines());
}

TEST_F(AlexaServiceTest, PlaybackSaysSuccessOnlyWhenACommandWentOut) {
    // The TV has no separate play command, so its play and pause toggle is what goes out.
    EXPECT_EQ(say("Play", slotsOf({{"Room", "living room"}})), "Veltis Control started playing, in the room \"Living Room\"");
    EXPECT_EQ(linesAt(device, "PP", 1), 1u);
    // The TV is the activity's device but has no command to advance with.
    EXPECT_EQ(say("Next", slotsOf({{"Room", "living room"}})), "Veltis Control was unable to advance in the room \"Living Room\"");
}

TEST_F(AlexaServiceTest, ChannelAdjustStepsTheChannelWithinItsBounds) {
    struct Case {
        std::string direction;
        std::optional<std::string> repeat;
        std::string speech;
        // A running total, because the device keeps its lines from row to row: three steps, then
        // one more for the row without a repeat, and still 4 after each row that is refused, zero
        // or incomplete.
        std::size_t ups;  // CHANNEL UP lines at the TV afterwards
    };
    const std::vector<Case> cases = {
        {"up", "3", "Veltis Control changed the channel up, in the room Living Room", 3},
        {"UP", std::nullopt, "Veltis Control changed the channel UP, in the room Living Room", 4},
        {"up", "20", "The specified increment is not valid.", 4},
        {"up", "-1", "The specified increment is not valid.", 4},
        {"up", "lots", "The specified increment is not valid.", 4},
        {"up", "0", "Veltis Control did not change the channel, because the count was zero", 4},
        {"", "3", "Would you like to change the channel up or down?", 4},
    };
    for (const Case& c : cases) {
        // A missing repeat leaves the slot out and counts as one step, unlike "0", which is
        // accepted as a number but changes nothing.
        auto slots = c.repeat ? slotsOf({{"Direction", c.direction}, {"Repeat", *c.repeat}, {"Room", "living room"}})
                              : slotsOf({{"Direction", c.direction}, {"Room", "living room"}});
        EXPECT_EQ(say("ChannelAdjust", slots), c.speech) << c.direction << " " << c.repeat.value_or("-");
        // For rows that send nothing the total is already reached, so this waits just long enough
        // to notice an unwanted line.
        EXPECT_EQ(linesAt(device, "CHUP", c.ups), c.ups) << c.direction << " " << c.repeat.value_or("-");
    }
    // Neither up nor down: no reply at all.
    EXPECT_TRUE(ask(intentRequest("ChannelAdjust", slotsOf({{"Direction", "sideways"}, {"Room", "living room"}}))).empty());
    // No room in a home of several: the question keeps the direction and the repeat for the answer.
    const Dictionary question = ask(intentRequest("ChannelAdjust", slotsOf({{"Direction", "down"}, {"Repeat", "2"}})));
    EXPECT_EQ(question.objectForKey("sessionAttributes"),
              Value(Dictionary::make({{"Intent", "ChannelAdjust"}, {"Direction", "down"}, {"Repeat", "2"}})));
    // The answer names a room and nothing else. Its direction and repeat come from the attributes
    // of the question, which are passed back as the skill platform would on a later turn.
    const Dictionary answer = ask(intentRequest("ChannelAdjust", slotsOf({{"Room", "living room"}}),
                                                question.objectForKey("sessionAttributes").asDictionary().value_or(Dictionary::make()), false));
    EXPECT_EQ(speechOf(answer), "Veltis Control changed the channel down, in the room Living Room");
    // Two lines show that the repeat survived the question; the reply alone does not mention it.
    EXPECT_EQ(linesAt(device, "CHDN", 2), 2u);
}

TEST_F(AlexaServiceTest, SkipUsesTheFirstSkipCommandAndReplayWithoutOneSaysSo) {
    EXPECT_EQ(say("Skip", slotsOf({{"Room", "living room"}, {"Repeat", "2"}})), "OK");
    // Sorted as text, "SKIP 10" comes before "SKIP 30", and the repeat sends that one command
    // twice.
    EXPECT_EQ(linesAt(device, "SK10", 2), 2u);  // the first in sorted order, not in the code set
    EXPECT_EQ(device.count("SK30"), 0u);
    EXPECT_EQ(say("Replay", slotsOf({{"Room", "living room"}})), "Veltis was unable to replay in Living Room");
    EXPECT_EQ(say("Skip", slotsOf({{"Room", "living room"}, {"Repeat", "0"}})),
              "Veltis Control did not skip ahead, because the count was zero");
}

TEST_F(AlexaServiceTest, ARequestOnAnotherThreadActsThroughTheMainThread) {
    // As on the web service's request queue: the handler waits while the main loop makes the
    // controller and walks the commands.
    std::optional<std::string> reply;
    // The reply is written on this thread and read after join, so it needs no lock.
    std::thread requestQueue([&] { reply = speechOf(ask(intentRequest("ChannelAdjust", slotsOf({{"Direction", "down"}, {"Room", "living room"}})))); });
    // The main loop has to run before join. Joining first would block both sides, as the handler
    // waits for work that only the main thread can do.
    runUntil([&] { return device.count("CHDN") == 1; }, 5.0);
    requestQueue.join();
    EXPECT_EQ(reply, std::optional<std::string>("Veltis Control changed the channel down, in the room Living Room"));
    EXPECT_EQ(device.count("CHDN"), 1u);
}

TEST_F(AlexaServiceTest, TheCloudDoorTellsSmartHomeDirectivesFromCustomSkillRequests) {
    // The cloud's own connection is trusted: no token on this door.
    const auto launch = AlexaService::shared().handleJSONRequest(R"({"request": {"type": "LaunchRequest"}})");
    ASSERT_NE(launch, nullptr);
    EXPECT_EQ(std::string(launch->bodyData()->begin(), launch->bodyData()->end()), R"({"version":"1.0","response":{}})");
    // A directive is answered as one, even with a custom-skill part beside it.
    const Dictionary discovery = bodyOf(AlexaService::shared().handleJSONRequest(
        R"({"header": {"namespace": "Alexa.ConnectedHome.Discovery", "name": "DiscoverAppliancesRequest"}, "request": {"type": "LaunchRequest"}})"));
    EXPECT_EQ(discovery.objectForKey("header").objectForKey("name"), Value("DiscoverAppliancesResponse"));
    // No custom-skill reply is mixed in: the header wins and the LaunchRequest beside it is left
    // unanswered.
    EXPECT_TRUE(discovery.objectForKey("response").isNil());
    // Text that cannot be parsed gets a null response, like a request of unknown type at the local
    // door.
    EXPECT_EQ(AlexaService::shared().handleJSONRequest("not json"), nullptr);
}

// --- TuneChannel: "Watch TV" names the guide "G-TV", whose favourites the test sets ---

class AlexaTuneChannelGuides final : public ConfigurationGuides {
    // Knows one guide. An activity whose guideUUID is missing or different gets none, which is
    // what makes "Watch Movies" an activity without a guide in these tests.
    class List final : public Guides {
        std::vector<Guide> allGuidesWithType(std::uint32_t, bool) const override { return {}; }
        std::optional<Guide> guideForActivity(const Value& activity, std::uint32_t& outType) const override {
            if (activity.objectForKey("guideUUID").asString() != std::optional<std::string>("G-TV")) return std::nullopt;
            // Set together with the result; when no guide is found the caller's value is left
            // alone.
            outType = 1;
            return Guide{"G-TV", 1, std::string("Cable"), Array::make()};
        }
    };
    std::unique_ptr<Guides> defaultGuides() override { return std::make_unique<List>(); }
};

class AlexaTuneChannelFavorites final : public GuideFavoritesSource {
public:
    explicit AlexaTuneChannelFavorites(Array favorites) : favorites_(std::move(favorites)) {}
    // The activity is ignored, so these favourites count for any activity asked about. Whether an
    // activity has a guide at all is decided separately by the guides above.
    Array liveFavoritesForActivity(const Value&) const override { return favorites_; }

private:
    const Array favorites_;
};

class AlexaTuneChannelTest : public AlexaServiceTest {
protected:
    void SetUp() override {
        AlexaServiceTest::SetUp();
        // install hands back the provider it replaces, which is kept for TearDown. The fixture's
        // own member is installed by address and has to be taken out again before the fixture is
        // destroyed.
        previousGuides = ConfigurationGuides::install(&guides);
    }
    void TearDown() override {
        ConfigurationGuides::install(previousGuides);
        // Favourites are installed globally, so they are removed here; a test that does not call
        // setFavorites relies on starting without any.
        installGuideFavoritesSource(nullptr);
        AlexaServiceTest::TearDown();
    }
    static void setFavorites(std::initializer_list<std::pair<const char*, const char*>> channels) {
        MutableArray favorites = MutableArray::make();
        for (const auto& [number, name] : channels)
            favorites.addObject(Value(Dictionary::make({{"channel", Value(std::string(number))}, {"chname", Value(std::string(name))}})));
        // The source gets a copy of the finished list, and installing it replaces any favourites
        // set before.
        installGuideFavoritesSource(std::make_shared<AlexaTuneChannelFavorites>(favorites.copy()));
    }
    // The request on a thread of its own, as the web service's queue does, while the main loop runs.
    std::string sayOnRequestThread(const Value& slots, const std::function<void()>& meanwhile = nullptr) {
        std::string reply;
        // The main loop polls this flag, while the reply itself is read after join. It is atomic
        // because two threads use it at the same time.
        std::atomic<bool> done{false};
        std::thread requestQueue([&] {
            reply = speechOf(ask(intentRequest("TuneChannel", slots)));
            done = true;
        });
        // Runs on the main thread once the request thread has been started, so a test can answer
        // the device while the request is waiting.
        if (meanwhile) meanwhile();
        // The limit is longer than the five seconds a request may wait for a channel list, so that
        // case ends with its own reply and not with this one.
        runUntil([&] { return done.load(); }, 10.0);
        requestQueue.join();
        return reply;
    }
    AlexaTuneChannelGuides guides;
    ConfigurationGuides* previousGuides = nullptr;
};

TEST_F(AlexaTuneChannelTest, ANameOrNumberTunesThroughTheGuideAndTheRepliesSayWhatWasAsked) {
    setFavorites({{"206", "ESPN"}, {"501", "HBO"}, {"502", "HBO HD"}});
    struct Case {
        Value slots;
        std::string speech;
        const char* line;  // at the TV, "" for none
    };
    // Names are matched without regard to case, and the reply repeats the spoken form. Channel 7
    // is not among the favourites and is tuned all the same. Rows with an empty line expect a
    // question or a refusal and are judged by their speech.
    const std::vector<Case> cases = {
        {slotsOf({{"Room", "living room"}, {"ChannelName", "espn"}}), "Setting the channel to espn", "CH206"},
        {slotsOf({{"Room", "living room"}, {"ChannelName", "HBO"}}), "Setting the channel to HBO", "CH502"},  // the HD one is best
        {slotsOf({{"Room", "living room"}, {"ChannelNumber", "7"}}), "Setting the channel to 7", "CH7"},
        // The name wins over the number, but an invalid number is refused first.
        {slotsOf({{"Room", "living room"}, {"ChannelName", "espn"}, {"ChannelNumber", "9"}}), "Setting the channel to espn", "CH206"},
        {slotsOf({{"Room", "living room"}, {"ChannelName", "espn"}, {"ChannelNumber", "abc"}}), "The specified channel number is not valid.", ""},
        {slotsOf({{"Room", "living room"}, {"ChannelName", "Weather Nowhere"}}),
         "Veltis could not find the channel Weather Nowhere. Please ensure that your channel guide is properly configured for the activity "
         "Watch TV",
         ""},
        {slotsOf({{"Room", "living room"}}), "What would you like to change the channel to?", ""},
        {slotsOf({{"Room", "bedroom"}, {"ChannelName", "espn"}}),
         "The channel guide has not been configured for the activity Watch Movies. Please set a channel guide using the Veltis Control app.", ""},
        {slotsOf({{"ChannelName", "espn"}}), "In which room would you like to change the channel?", ""},
    };
    for (const Case& c : cases) {
        // CH206 is expected by two rows, so each row looks for one line more than there was before
        // it, not for a fixed total.
        const std::size_t before = c.line[0] ? device.count(c.line) : 0;
        EXPECT_EQ(say("TuneChannel", c.slots), c.speech) << c.slots.description();
        if (c.line[0]) {
            EXPECT_EQ(linesAt(device, c.line, before + 1), before + 1) << c.line;
        }
    }
    EXPECT_EQ(device.count("CHLIST?"), 0u);  // favourites were there: no channel list asked for
}

TEST_F(AlexaTuneChannelTest, WithoutFavouritesTheDevicesOwnChannelListIsAwaitedAndMatched) {
    // The TV's list arrives as feedback to the tuner while the request waits.
    const std::string reply = sayOnRequestThread(slotsOf({{"Room", "living room"}, {"ChannelName", "Cartoon Network"}}), [&] {
        // The list is delivered after the TV has been asked for it, when the request is known to
        // be waiting. If the question never comes, the assertion leaves this lambda alone, and the
        // helper still joins its thread.
        ASSERT_TRUE(runUntil([&] { return device.count("CHLIST?") == 1; }, 5.0));
        for (const auto& controller : ActivityControllerManager::shared().activityControllers())
            if (ActivityUIProtocol* frontEnd = controller->uivc())
                frontEnd->incomingFeedback(FeedbackBrowserPlaylists,
                                           Value(Array::make({Value(Dictionary::make({{"channel", "296"}, {"chname", "Cartoon Network"}}))})),
                                           Value(), Value());
    });
    EXPECT_EQ(reply, "Setting the channel to Cartoon Network");
    // Number 296 appears in the feedback and nowhere else, so this line shows that the name was
    // matched in the device's list.
    EXPECT_EQ(linesAt(device, "CH296", 1), 1u);
}

TEST_F(AlexaTuneChannelTest, ANumberStillNeedsFavouritesAndAnUnansweredListRequestEndsAfterFiveSeconds) {
    // No favourites are set and the TV does not answer, so the request waits out its time. It runs
    // on its own thread because the main loop has to keep turning meanwhile.
    const std::string reply = sayOnRequestThread(slotsOf({{"Room", "living room"}, {"ChannelNumber", "12"}}));
    EXPECT_EQ(reply,
              "The channel guide associated with the activity Watch TV doesn't have any favorite channels set. Please add one or more favorite "
              "channels to the channel guide using the Veltis Control app.");
    EXPECT_EQ(device.count("CHLIST?"), 1u);
    // The number is known from the start but still not tuned, in contrast to channel 7 above,
    // where the guide had favourites.
    EXPECT_EQ(device.count("CH12"), 0u);
}

TEST_F(AlexaTuneChannelTest, TheChannelAdjusterTunesANumberThroughItsRunner) {
    setFavorites({{"206", "ESPN"}});
    const Value room = TovrinConfiguration::shared().roomByUUID("R-LIV");
    const Value activity = TovrinConfiguration::shared().activityByUUID("A-TV");
    // The returned pointer is not kept, and the channel still goes out, so a caller need not hold
    // the adjuster until tuning is done. Channel 44 is not a favourite; having some favourites is
    // enough.
    ASSERT_NE(AlexaChannelAdjuster::setChannel(44, activity, room), nullptr);
    EXPECT_EQ(linesAt(device, "CH44", 1), 1u);
    // An activity without a guide makes no adjuster.
    EXPECT_EQ(AlexaChannelAdjuster::setChannel(44, TovrinConfiguration::shared().activityByUUID("A-MOVIES"),
                                               TovrinConfiguration::shared().roomByUUID("R-BED")),
              nullptr);
}

}  // namespace
