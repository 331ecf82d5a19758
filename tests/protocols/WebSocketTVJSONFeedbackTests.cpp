// WebSocket TV JSON messages through the dispatcher: pairing, authorisation errors, volume and mute,
// the pointer socket, 3D, the application list and the foreground application.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "feedback/CommandParser.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "protocols/WebSocketTVJSONFeedback.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// The entries differ on purpose: the first has an icon and a launchPointId, the second lacks the
// launchPointId and the third lacks both. The list test relies on their order and on the missing
// icon of the third.
const char* kLaunchPoints = R"({"type":"response","id":"apps","payload":{"returnValue":true,"launchPoints":[
    {"id":"netflix","title":"Netflix","icon":"http://tv.local:3000/netflix.png","launchPointId":"n1"},
    {"id":"youtube.leanback.v4","title":"YouTube","icon":"http://tv.local:3000/yt.png"},
    {"id":"com.webos.app.hdmi1","title":"HDMI 1"}]}})";

// Messages go straight into the parser, so no TV or server is needed. What the parser reports
// lands in the delegate and the activity, and what it asks of the TV lands in the controller's
// output queue, where sentCommands() reads it.
class WebSocketTV : public ::testing::Test {
protected:
    void SetUp() override {
        // A port that refuses: follow-up requests stay queued for the test to read.
        device = Dictionary::make({{"uuid", "WS-TV-1"}, {"type", 23}, {"method", "websocket"}, {"brand", "LG"}, {"codesetuuid", kCodeSetLGWebOS},
                                   {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(LocalServers::freeLoopbackPort())}});
        MutableDictionary codes = MutableDictionary::make();
        // These are the follow-up requests the tests look for. Each code is a small JSON request
        // whose uri is simply the command's own name, enough for the command to exist in the code
        // set.
        for (const char* request : {".AUTH 2 STATUS", ".CHANNELS STATUS", ".VOLUME STATUS"})
            codes.setObject(Value(std::string(R"({"type":"request","uri":")") + request + "\"}"), request);
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", kCodeSetLGWebOS}, {"brand", "LG"}, {"cat", "TV"}, {"type", 23}, {"method", "websocket"}, {"codes", Value(codes.copy())},
             {"codeSetMetadata", Value(Dictionary::make())}}))}))));
        activity = std::make_shared<FakeFeedbackActivityState>();
        // The delegate is a member and outlives a single SetUp, which the table test calls
        // repeatedly. Without clearing, one row's reports would be counted in the next.
        delegate.feedback.clear();
        delegate.statuses.clear();
        activity->setDevice(Value(device));
        activity->setDevices(Array::make({Value(device)}));
        // The controller comes from the shared application, which is why TearDown closes
        // controllers there and does not just drop this pointer.
        controller = TovrinApplication::shared().controllerForDevice(Value(device));
        parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
    }
    // The parser is detached first, so that closing the controllers cannot reach the delegate
    // through it. The short run of the loop gives work queued by the closing a chance to finish
    // before the next SetUp.
    void TearDown() override {
        parser->detach();
        TovrinApplication::shared().closeAllControllers();
        RunLoop::current()->runForInterval(0.01);
    }

    // An empty command or empty params are passed on as a nil Value, the form a message takes when
    // it answers no known command.
    bool deliver(const std::string& message, const std::string& command = "", const Dictionary& params = Dictionary::make()) {
        return parser->parseReceived(Value(bytesFromString(message)), *controller, Value(device), command.empty() ? Value() : Value(command),
                                     params.empty() ? Value() : Value(params));
    }
    // Keeps only names that begin with a dot, which the requests set up above do. An entry without
    // a name reads as an empty string and is skipped. Nothing is taken out of the queue, so
    // results add up over a test.
    std::vector<std::string> sentCommands() const {
        std::vector<std::string> sent;
        for (const Value& entry : controller->outputArray()) {
            const std::string name = entry.objectForKey("name").asString().value_or("");
            if (name.starts_with(".")) sent.push_back(name);
        }
        return sent;
    }

    Dictionary device = Dictionary::make();
    std::shared_ptr<FakeFeedbackActivityState> activity;
    RecordingParserDelegate delegate;
    std::shared_ptr<CommandParser> parser;
    std::shared_ptr<CommandController> controller;
};

}  // namespace

// Volume is reported on its own and then one group at most. In the first row volume 12 gives
// "4=12@0" and mute gives "3=1@0", while the appId is passed over: no .CHANNELS STATUS is sent
// although no list is known. With mute absent, as in the row with volume 5, the appId gets its
// turn and asks for the list.
TEST_F(WebSocketTV, ResponsesReportVolumeThenTheFirstMatchingGroup) {
    struct Case {
        const char* name;
        const char* payload;
        std::vector<std::string> feedback;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"volume and mute win over the application", R"({"volume":12,"muted":true,"appId":"netflix"})", {"4=12@0", "3=1@0"}, {".AUTH 2 STATUS"}},
        {"mute read from \"mute\" without \"muted\"", R"({"mute":false})", {"3=0@0"}, {".AUTH 2 STATUS"}},
        {"\"muted\" wins over \"mute\"", R"({"muted":false,"mute":true})", {"3=0@0"}, {".AUTH 2 STATUS"}},
        {"volume alone", R"({"volume":30,"returnValue":true})", {"4=30@0"}, {}},
        {"3D on", R"({"status3D":{"status":true,"pattern":"2d"}})", {"50=1@0"}, {}},
        {"3D off", R"({"status3D":{"status":false}})", {"50=0@0"}, {}},
        {"3D without a status reports nothing", R"({"status3D":{}})", {}, {}},
        {"an application before any list asks for the list only", R"({"volume":5,"appId":"netflix"})", {"4=5@0"}, {".CHANNELS STATUS"}},
        {"wrong kinds report nothing", R"({"volume":"loud","muted":1,"status3D":"on","appId":7})", {}, {}},
        {"a boolean volume is not a volume", R"({"volume":true})", {}, {}},
        {"a socket path", R"({"socketPath":"ws://10.0.0.9:3000/resources/abc/netinput.pointer.sock"})", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once before the first row, and will run TearDown
        // once after the last, so tearing down first keeps the calls paired.
        TearDown();  // a fresh TV, parser and activity per case
        SetUp();
        deliver(std::string(R"({"type":"response","id":"r1","payload":)") + c.payload + "}");
        EXPECT_EQ(delegate.summaries(), c.feedback);
        EXPECT_EQ(sentCommands(), c.sent);
    }
}

// The path is the controller's: a mute report asks for it while it is unknown and no request for
// it waits, however many activities hear the report; a path outside "/resources/" is no path.
TEST_F(WebSocketTV, MuteAsksTheControllerForThePointerSocketOnceUntilItsPathIsKnown) {
    // This report causes the one request the test expects. The path outside "/resources/" is then
    // refused, and the second mute report must add nothing because the request is still waiting.
    deliver(R"({"type":"response","payload":{"muted":false}})");
    deliver(R"({"type":"response","payload":{"socketPath":"ws://tv.local:3000/elsewhere"}})");
    deliver(R"({"type":"response","payload":{"muted":false}})");
    EXPECT_FALSE(controller->webSocketsChildURL());
    // Another activity with the same TV hears the same report.
    RecordingParserDelegate otherDelegate;
    // The second activity has a parser of its own but shares the controller. If the parser kept
    // track of the waiting request, this one would send a second.
    auto otherActivity = std::make_shared<FakeFeedbackActivityState>();
    otherActivity->setDevice(Value(device));
    otherActivity->setDevices(Array::make({Value(device)}));
    auto otherParser = CommandParser::commandParserWithDelegate(&otherDelegate, otherActivity, feedbackRoutingTable());
    otherParser->parseReceived(Value(bytesFromString(R"({"type":"response","payload":{"muted":true}})")), *controller, Value(device), Value(),
                               Value());
    EXPECT_EQ(sentCommands(), (std::vector<std::string>{".AUTH 2 STATUS"}));

    deliver(R"({"type":"response","payload":{"socketPath":"ws://tv.local:3000/resources/9f/netinput.pointer.sock"}})");
    // Only the path is kept; the scheme, host and port of the TV's URL are dropped.
    EXPECT_EQ(controller->webSocketsChildURL(), "/resources/9f/netinput.pointer.sock");
    deliver(R"({"type":"response","payload":{"muted":true}})");
    // The single entry is still the request from the first report. With the path known, a mute
    // report has no reason to ask.
    EXPECT_EQ(sentCommands(), (std::vector<std::string>{".AUTH 2 STATUS"}));
    // Three mute reports came in through this parser, two false and one true. The two socket path
    // messages report nothing.
    EXPECT_EQ(delegate.summaries(), (std::vector<std::string>{"3=0@0", "3=0@0", "3=1@0"}));
    EXPECT_EQ(otherDelegate.summaries(), (std::vector<std::string>{"3=1@0"}));
    // otherDelegate is local to this test and TearDown knows only the fixture's parser, so this
    // one has to be detached before the function ends.
    otherParser->detach();
}

// The steps build on each other: the list has to be known before an appId can be turned into a
// title.
TEST_F(WebSocketTV, ApplicationListAndForegroundApplication) {
    const Dictionary params = Dictionary::make({{"param", "apps"}});
    deliver(kLaunchPoints, ".CHANNELS STATUS", params);
    ASSERT_EQ(delegate.feedback.size(), 1u);
    EXPECT_EQ(delegate.feedback[0].code, FeedbackBrowserPlaylists);
    const Value items = delegate.feedback[0].value;
    ASSERT_EQ(items.count(), 3u);
    // The TV's own keys are kept, and chname is added from the title, imageURL from the icon and
    // tap as "play".
    EXPECT_EQ(items.objectAtIndex(0),
              Value(Dictionary::make({{"id", "netflix"}, {"title", "Netflix"}, {"icon", "http://tv.local:3000/netflix.png"}, {"launchPointId", "n1"},
                                      {"chname", "Netflix"}, {"imageURL", "http://tv.local:3000/netflix.png"}, {"tap", "play"}})));
    // HDMI 1 has no icon, so the key is left out and not set to an empty string.
    EXPECT_TRUE(items.objectAtIndex(2).objectForKey("imageURL").isNil());
    EXPECT_EQ(delegate.feedback[0].params.objectForKey("command"), Value(".CHANNELS STATUS"));

    delegate.feedback.clear();
    deliver(R"({"type":"response","payload":{"appId":"netflix","returnValue":true}})");
    // The TV is the activity's main device here, so the tuner array is replaced by one record made
    // from the list entry, and its update comes ahead of the application report.
    EXPECT_EQ(delegate.summaries(), (std::vector<std::string>{"3112=(null)", "25=Netflix@0"}));
    EXPECT_EQ(activity->tunerArray(), Value(Array::make({Dictionary::make(
                                          {{"chnum", "Netflix"}, {"channel", "Netflix"}, {"jacketurl", "http://tv.local:3000/netflix.png"}})})));

    // An application that is not in the list: nothing, and no request (the list is known).
    delegate.feedback.clear();
    deliver(R"({"type":"response","payload":{"appId":"com.unknown"}})");
    EXPECT_TRUE(delegate.feedback.empty());
    EXPECT_TRUE(sentCommands().empty());

    // An empty list replaces the old one and is not reported.
    deliver(R"({"type":"response","payload":{"launchPoints":[]}})", ".CHANNELS STATUS", params);
    // "netflix" was found a moment ago. It no longer is, because the empty list has taken the
    // place of the old one, and the check below covers both messages.
    deliver(R"({"type":"response","payload":{"appId":"netflix"}})");
    EXPECT_TRUE(delegate.feedback.empty());
}

TEST_F(WebSocketTV, ForegroundApplicationOnAnotherDeviceLeavesTheTunerArrayAlone) {
    // With another device as the main one, the TV's foreground application must not overwrite what
    // that player shows.
    activity->setDevice(Value(Dictionary::make({{"uuid", "MAIN-PLAYER"}})));
    const Value before(Array::make({Dictionary::make({{"show", "Earlier"}})}));
    activity->setTunerArray(before);
    // Sent without a command: the list is recognised by its launchPoints, as the title found for
    // the appId below proves.
    deliver(kLaunchPoints);
    // Drops whatever the list itself reported, so that only the application's report is compared.
    delegate.feedback.clear();
    deliver(R"({"type":"response","payload":{"appId":"com.webos.app.hdmi1"}})");
    // Compare the test above: the application is still reported, but the "3112" update is absent
    // because the tuner array was not touched.
    EXPECT_EQ(delegate.summaries(), (std::vector<std::string>{"25=HDMI 1@0"}));
    EXPECT_EQ(activity->tunerArray(), before);
}

// The code is taken from the start of the error text, so "401 insufficient permissions" gives the
// number 401. The failed command is put together from the command name and its params into one
// dictionary.
TEST_F(WebSocketTV, AuthorisationErrorsFailTheLastCommand) {
    deliver(R"({"type":"error","id":"v1","error":"401 insufficient permissions","payload":{}})", ".VOLUME STATUS",
            Dictionary::make({{"param", "up"}}));
    ASSERT_EQ(delegate.statuses.size(), 1u);
    EXPECT_EQ(delegate.statuses[0].status, 2);
    EXPECT_EQ(delegate.statuses[0].value, Value(401));
    EXPECT_EQ(delegate.statuses[0].lastCommand.objectForKey("name"), Value(".VOLUME STATUS"));
    EXPECT_EQ(delegate.statuses[0].lastCommand.objectForKey("param"), Value("up"));

    // Near misses: another error code, 401 as a number where text is expected, a message type that
    // is not read even though it holds a volume, and payloads or messages of the wrong shape.
    for (const char* other : {R"({"type":"error","error":"404 no such service"})", R"({"type":"error","error":401})", R"({"type":"error"})",
                              R"({"type":"hello","payload":{"volume":3}})", R"({"type":"response"})", R"({"type":"response","payload":[1]})",
                              R"({"type":7})", "[]", "not json"}) {
        SCOPED_TRACE(other);
        deliver(other, ".VOLUME STATUS");
        // The status list is not cleared after the 401, so a count of one means that nothing was
        // added.
        EXPECT_EQ(delegate.statuses.size(), 1u);
        EXPECT_TRUE(delegate.feedback.empty());
        EXPECT_TRUE(sentCommands().empty());
    }
}

TEST_F(WebSocketTV, RegistrationStoresTheClientKeyWithoutLoggingIt) {
    LogCapture log;
    deliver(R"({"type":"registered","id":"reg0","payload":{"client-key":"c1d2e3f4a5b6secret"}})");
    EXPECT_EQ(DeviceCookies::cookieForDeviceUUID("WS-TV-1"), std::optional<std::string>("c1b1x5m8f7h1pjippr"));
    // Only the first report is checked; others may follow it.
    ASSERT_FALSE(delegate.feedback.empty());
    EXPECT_EQ(delegate.feedback[0].code, FeedbackPairingComplete);

    // A key of the wrong kind, and a registration without one, change nothing.
    delegate.feedback.clear();
    // The key is the same text as before but wrapped in an array, so the log check at the end also
    // covers the path that rejects it.
    deliver(R"({"type":"registered","payload":{"client-key":["c1d2e3f4a5b6secret"]}})");
    deliver(R"({"type":"registered","payload":{}})");
    deliver(R"({"type":"registered"})");
    EXPECT_TRUE(delegate.feedback.empty());
    // A bad registration must leave the stored key in place, or a paired TV would have to be
    // paired again.
    EXPECT_EQ(DeviceCookies::cookieForDeviceUUID("WS-TV-1"), std::optional<std::string>("c1b1x5m8f7h1pjippr"));
    // The warning names the field and never its content.
    EXPECT_TRUE(log.contains("ignoring \"client-key\" of the wrong kind"));
    EXPECT_FALSE(log.contains("c1b1x5m8f7h1pjippr"));
}

// A message cut short anywhere is not an object: nothing reported, asked or stored.
TEST_F(WebSocketTV, TruncatedMessagesDoNothing) {
    const std::string message = R"({"type":"registered","payload":{"client-key":"k1"}})";
    const std::string response = R"({"type":"response","payload":{"volume":4,"muted":true}})";
    for (const std::string& whole : {message, response}) {
        // Stops one character short of the whole message. Each of these prefixes lacks the outer
        // closing brace, so none of them is a complete object.
        for (std::size_t length = 0; length < whole.size(); ++length) deliver(whole.substr(0, length));
    }
    EXPECT_TRUE(delegate.feedback.empty());
    EXPECT_TRUE(sentCommands().empty());
    // Compared with "k1" and not with nil, because the fixture does not clear the cookie store and
    // an earlier test may have left a key for the same UUID.
    EXPECT_FALSE(DeviceCookies::cookieForDeviceUUID("WS-TV-1") == std::optional<std::string>("k1"));
}
