// Pairing, cookie, redirect and user-input callbacks through the feedback parser, and the PIN a
// front end answers with; cookies and PINs stay out of the log and the configuration.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "feedback/CommandParser.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/LogCapture.h"
#include "support/LoopbackRecordingPeer.h"

namespace {

// Keeps each alert as one "title: message" string, so a test can compare both parts at once and
// count how many alerts were shown.
class RecordingAlerts : public TovrinApplicationDelegate {
public:
    void showAlertMessage(const std::string& message, const std::string& title) override { alerts.push_back(title + ": " + message); }
    std::vector<std::string> alerts;
};

// Builds an http record on the loopback address. Port 1 is a filler for tests that expect no
// traffic; the PIN test passes a peer's real port instead. The result is mutable so that a test
// can add keys such as "mcams" or "atv4" before it configures the device.
MutableDictionary deviceRecord(const char* uuid, const char* codeSet, std::uint16_t port = 1) {
    return MutableDictionary::make({{"uuid", uuid}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", port}, {"codesetuuid", codeSet}});
}

class PairingCallbacksTest : public ::testing::Test {
protected:
    // The application gets a plain pointer to the fixture's alert recorder, so TearDown has to
    // take it back before the fixture is destroyed.
    void SetUp() override {
        TovrinApplication::shared().setDelegate(&alerts);
        // Gives the DISH code set a pairing command to send the PIN with. The "##" is where the
        // PIN goes: "4321" turns it into "GET /pair?pin=4321". A failed sync ends the test here,
        // before its body runs.
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", kCodeSetDISH}, {"brand", "DISH"}, {"cat", "Hopper"}, {"type", 18}, {"method", "ip"},
             {"codes", Value(Dictionary::make({{".PAIR STATUS", "GET /pair?pin=##"}}))}}))}))));
    }
    // The delegate is cleared first, while the recorder still exists. After the controllers are
    // closed the run loop gets 10 ms, so that work left over from one test can run before the next
    // begins.
    void TearDown() override {
        TovrinApplication::shared().setDelegate(nullptr);
        TovrinApplication::shared().closeAllControllers();
        RunLoop::current()->runForInterval(0.01);
    }

    // Installs a hub configuration whose single entry "R-1" holds the given devices. Tests call it
    // before they use the parser, because the callbacks are checked against what is configured: a
    // device left out counts as unknown.
    void configure(std::initializer_list<MutableDictionary> devices) {
        MutableArray list = MutableArray::make();
        for (const MutableDictionary& device : devices) list.addObject(Value(device));
        installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"devices", Value(list)}}))}));
    }

    // Reduces the recorded feedback to its codes in order of arrival, so one comparison covers
    // which codes came, how often and in what order.
    std::vector<std::int32_t> codes() const {
        std::vector<std::int32_t> out;
        for (const RecordedFeedback& feedback : delegate.feedback) out.push_back(feedback.code);
        return out;
    }

    RecordingAlerts alerts;
    RecordingParserDelegate delegate;
    std::shared_ptr<FakeFeedbackActivityState> state = std::make_shared<FakeFeedbackActivityState>();
    // Takes the address of the delegate and shares the state, so both must stay declared above it:
    // members are initialised in the order of their declaration.
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(&delegate, state, feedbackRoutingTable());
};

TEST_F(PairingCallbacksTest, ACookieIsKeptSecretOnceAndAnnouncedEachTime) {
    LogCapture log;
    const MutableDictionary tv = deviceRecord("TV-1", kCodeSetLGWebOS);
    configure({tv});
    state->setDevice(Value(tv.copy()));
    auto controller = CommandController::initWithDevice(tv.copy(), parser.get());
    parser->commandControllerReceivedCookie(*controller, "client-key-1f2e", Value(tv.copy()));
    parser->commandControllerReceivedCookie(*controller, "client-key-1f2e", Value(tv.copy()));
    // The first delivery gives 46 and 60, the repeat only 46. So 46 follows each arrival, while 60
    // comes only when the cookie differs from the one already kept.
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{46, 60, 46}));
    EXPECT_EQ(alerts.alerts,
              std::vector<std::string>{"Pairing Complete: Pairing has completed. Additional commands may now be available for this device."});
    EXPECT_EQ(DeviceCookies::cookieForDeviceUUID("TV-1"), std::optional<std::string>("client-key-1f2e"));
    // Two deliveries but one update: the activity state is told about the device only when the
    // cookie is new. The record it receives carries the cookie, unlike the one in the
    // configuration checked below.
    ASSERT_EQ(state->updatedDevices.size(), 1u);
    EXPECT_EQ(state->updatedDevices[0].objectForKey("cookie"), Value("client-key-1f2e"));

    // A changed cookie: stored and announced, without a second alert.
    parser->commandControllerReceivedCookie(*controller, "client-key-9a8b", Value(tv.copy()));
    // The new cookie adds another 46 and 60 to the three codes from before, because the delegate
    // was not cleared in between.
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{46, 60, 46, 46, 60}));
    EXPECT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(DeviceCookies::cookieForDeviceUUID("TV-1"), std::optional<std::string>("client-key-9a8b"));
    // DeviceCookies is where the cookie is kept; the configured record must not gain a "cookie"
    // key.
    EXPECT_TRUE(TovrinConfiguration::shared().deviceByUUID("TV-1").objectForKey("cookie").isNil());
    // The shared prefix covers both cookies, so one check is enough for the old and the new value.
    EXPECT_FALSE(log.contains("client-key")) << log.text();
    // The controller was made with a bare pointer to the parser, so it is detached while the
    // fixture's parser is still alive.
    controller->detach();
}

// The controller and the device argument are both the shadow's, yet the cookie has to be filed
// under the main device. The two records differ in uuid and port, and the state is told which one
// plays which part.
TEST_F(PairingCallbacksTest, AKaleidescapeCookieThroughTheShadowBelongsToTheMainDevice) {
    MutableDictionary main = deviceRecord("KS-MAIN", kCodeSetKaleidescapeWeb);
    MutableDictionary shadow = deviceRecord("KS-SHADOW", kCodeSetKaleidescapeWeb, 10000);
    configure({main, shadow});
    state->setDevice(Value(main.copy()));
    state->setShadowDevice(Value(shadow.copy()));
    auto controller = CommandController::initWithDevice(shadow.copy(), parser.get());
    parser->commandControllerReceivedCookie(*controller, "session=77aa; path=/; HttpOnly", Value(shadow.copy()));
    EXPECT_EQ(codes(), (std::vector<std::int32_t>{46, 60}));
    // The header is cut at its first ";": "session=77aa; path=/; HttpOnly" is kept as
    // "session=77aa", without the attributes.
    EXPECT_EQ(DeviceCookies::cookieForDeviceUUID("KS-MAIN"), std::optional<std::string>("session=77aa"));
    EXPECT_FALSE(DeviceCookies::cookieForDeviceUUID("KS-SHADOW"));
    // Unlike the LG cookie above, a first cookie for this code set raises no pairing alert,
    // although the feedback codes are the same.
    EXPECT_TRUE(alerts.alerts.empty());
    controller->detach();

    // Another code set, or a controller of no known device: nothing.
    delegate.feedback.clear();
    auto stranger = CommandController::initWithDevice(deviceRecord("NOBODY", kCodeSetLGWebOS, 9).copy(), parser.get());
    // "NOBODY" is not in the configuration and the device argument is nil, so there is no device
    // to file the cookie under, even though the state still holds the main one.
    parser->commandControllerReceivedCookie(*stranger, "x=1", Value());
    EXPECT_TRUE(codes().empty());
    stranger->detach();
}

// The redirect answers a download command whose "param2" is the camera's address and "param3" the
// time. The camera with that address in "mcams" takes the new URL, which is stored in the
// configuration and reported as feedback 4000.
TEST_F(PairingCallbacksTest, ARingRedirectMovesTheCamerasMedia) {
    MutableDictionary ring = deviceRecord("RING-1", kCodeSetRing);
    ring.setObject(Value(Array::make({Value(Dictionary::make({{"address", "cam-a"}, {"url", "old-a"}})),
                                      Value(Dictionary::make({{"address", "cam-b"}, {"url", "old-b"}}))})),
                   "mcams");
    configure({ring});
    auto controller = CommandController::initWithDevice(ring.copy(), parser.get());
    const Dictionary params = Dictionary::make({{"param2", "cam-b"}, {"param3", "1700000000"}});
    parser->commandControllerReceivedRedirect(*controller, "https://media.example/b.mp4", Value(".DOWNLOAD STATUS"), Value(params),
                                              Value(ring.copy()));
    // Has to be an ASSERT, since the next check reads the first feedback entry.
    ASSERT_EQ(codes(), (std::vector<std::int32_t>{4000}));
    EXPECT_EQ(delegate.feedback[0].value,
              Value(Dictionary::make({{"address", "cam-b"}, {"url", "https://media.example/b.mp4"}, {"time", "1700000000"}})));
    const Value stored = TovrinConfiguration::shared().deviceByUUID("RING-1").objectForKey("mcams");
    // The entry is changed in place: "cam-b" stays at index 1 and "cam-a" at index 0 keeps its old
    // URL.
    EXPECT_EQ(stored.asArray()->objectAtIndex(1).objectForKey("url"), Value("https://media.example/b.mp4"));
    EXPECT_EQ(stored.asArray()->objectAtIndex(0).objectForKey("url"), Value("old-a"));

    // The same address again, another command, or another camera: nothing.
    MutableDictionary moved = ring.mutableCopy();
    // The device record passed below must already hold the stored list, so that the repeated
    // redirect names the URL its camera has.
    moved.setObject(stored, "mcams");
    parser->commandControllerReceivedRedirect(*controller, "https://media.example/b.mp4", Value(".DOWNLOAD STATUS"), Value(params),
                                              Value(moved.copy()));
    parser->commandControllerReceivedRedirect(*controller, "https://x", Value(".OTHER STATUS"), Value(params), Value(moved.copy()));
    // "cam-z" matches neither camera of the list, so there is no entry to move.
    parser->commandControllerReceivedRedirect(*controller, "https://x", Value(".DOWNLOAD STATUS"),
                                              Value(Dictionary::make({{"param2", "cam-z"}})), Value(moved.copy()));
    EXPECT_EQ(codes().size(), 1u);
    controller->detach();
}

TEST_F(PairingCallbacksTest, APINRequestReachesHandsetsWithoutTheDevicesSecrets) {
    LogCapture log;
    MutableDictionary appleTV = deviceRecord("ATV-P", kCodeSetAppleTVMediaRemote);
    appleTV.setObject("pairing-secret", "atv4");
    configure({appleTV});
    auto controller = CommandController::initWithDevice(appleTV.copy(), parser.get());
    // The return value tells the caller whether someone can be asked for the PIN; for the
    // unsupported device below it is false.
    EXPECT_TRUE(parser->commandControllerRequestUserInputWithReason(*controller, "Enter the PIN shown on the TV", Value(appleTV.copy())));
    ASSERT_EQ(codes(), (std::vector<std::int32_t>{45}));
    // The request holds the prompt under "r" and the device under "d". That device is a reduced
    // copy: it keeps its uuid so that the answer can name it, but loses the "atv4" pairing secret,
    // because handsets receive it.
    const Value request = delegate.feedback[0].value;
    EXPECT_EQ(request.objectForKey("r"), Value("Enter the PIN shown on the TV"));
    EXPECT_EQ(request.objectForKey("d").objectForKey("uuid"), Value("ATV-P"));
    EXPECT_TRUE(request.objectForKey("d").objectForKey("atv4").isNil());

    // Nobody answers for other devices.
    const MutableDictionary other = deviceRecord("OTHER", "SOME-CS");
    EXPECT_FALSE(parser->commandControllerRequestUserInputWithReason(*controller, "PIN?", Value(other.copy())));
    EXPECT_EQ(codes().size(), 1u);
    EXPECT_TRUE(log.contains("but there is no handler to respond to the request")) << log.text();
    controller->detach();
}

TEST_F(PairingCallbacksTest, ThePINGoesToTheConfiguredDeviceOnlyAndIsNeverLogged) {
    LogCapture log;
    // The first peer stands at the configured address and the second at the one the contexts
    // claim, so a PIN sent to the wrong place would be recorded there.
    LoopbackRecordingPeer receiver, elsewhere;
    configure({deviceRecord("DISH-1", kCodeSetDISH, receiver.port())});
    // A context that names the device but another address: the configured address is used.
    MutableDictionary forged = deviceRecord("DISH-1", kCodeSetDISH, elsewhere.port());
    // The context has the shape of a feedback 45 value, with the device under "d". Its uuid is
    // used to find the configured record; its port is not used.
    parser->userEnteredPIN("4321", Value(Dictionary::make({{"d", Value(forged.copy())}})));
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !receiver.requestHead().empty(); }, 3.0));
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // request begins with the full request line, PIN included.
    EXPECT_EQ(receiver.requestHead().rfind("GET /pair?pin=4321 HTTP/1.1\r\n", 0), 0u) << receiver.requestHead();
    EXPECT_EQ(elsewhere.received(), "");
    // A device the hub does not know gets nothing.
    parser->userEnteredPIN("4321", Value(Dictionary::make({{"d", Value(deviceRecord("GHOST", kCodeSetDISH, elsewhere.port()).copy())}})));
    // Absence cannot be waited for, so the loop runs for 0.1 seconds to give a stray request time
    // to arrive before the check.
    RunLoop::current()->runForInterval(0.1);
    EXPECT_EQ(elsewhere.received(), "");
    EXPECT_FALSE(log.containsWord("4321")) << log.text();
}

}  // namespace
