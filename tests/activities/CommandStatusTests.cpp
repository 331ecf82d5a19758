// Send status: the command log, event 7 to handsets, sync event 16 for hub-relay token refreshes,
// and the pairing, registration and alert reactions to authorisation errors.
#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "activities/ServiceBrowserTokenRequests.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/DeviceCookies.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// Fixture for status reports passed to ActivityController::updateStatus. A test builds a
// one-device home with controllerForCodeSet, reports a status with lastCommand as the command
// behind it, then reads the effects: events(7) and syncEvents(16) for what went out, host for
// pairings, refreshes and alerts, and device.count for the lines that reached the fake device. The
// home must be installed before lastCommand is called, because that looks D-X up in the shared
// configuration. The controllers built here stay in a list until TearDown detaches them.
class StatusTest : public ActivityTest {
protected:
    // A home whose only device "D-X" (code set `codeSet`, on the TV's line) is opened by "A-X".
    std::shared_ptr<ActivityController> controllerForCodeSet(const char* codeSetUUID, const char* brand = "Test",
                                                             const Value& cookie = Value(),
                                                             std::initializer_list<std::pair<std::string_view, Value>> moreCodes = {}) {
        // Address and port point at the local test device, so the codes a controller sends arrive
        // there as lines a test can count.
        MutableDictionary record = MutableDictionary::make({{"uuid", "D-X"}, {"type", 23}, {"method", "lineio-crlf"}, {"brand", brand},
                                                            {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(device.port())},
                                                            {"codesetuuid", codeSetUUID}});
        // Without a cookie argument the record has no cookie field at all, which the case without
        // a kept cookie relies on.
        if (!cookie.isNil()) record.setObject(cookie, "cookie");
        // The configuration has to be in place before the controller is made, since activityByUUID
        // finds A-X in it.
        installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
            {{"uuid", "R-1"}, {"devices", Value(MutableArray::make({Value(record)}))},
             {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-X"}, {"open", "D-X"}}))}))}}))}));
        // Each code's value is the text to look for on the device: REGISTER arrives as REG, .TOKEN
        // STATUS as TOK. Entries of moreCodes are set afterwards, so one with the same name
        // replaces the default.
        MutableDictionary codes = MutableDictionary::make({{"REGISTER", "REG"}, {".TOKEN STATUS", "TOK"}});
        for (const auto& [name, code] : moreCodes) codes.setObject(code, name);
        installCodeSets({codeSet(codeSetUUID, codes)});
        auto controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-X"), Value(), true);
        controller->recalculateDevicesList();
        controllers.push_back(controller);
        return controller;
    }
    // The device record is looked up anew on each call, so after a second controllerForCodeSet it
    // is the newer home's record.
    Value lastCommand(const char* name = "POWER ON") const {
        return Value(Dictionary::make({{"name", name}, {"device", TovrinConfiguration::shared().deviceByUUID("D-X")}}));
    }
    // Controllers are detached while the base fixture still stands; its own clean-up comes last.
    void TearDown() override {
        for (const auto& controller : controllers) controller->detach();
        ActivityTest::TearDown();
    }
    std::vector<std::shared_ptr<ActivityController>> controllers;
};

TEST_F(StatusTest, SentStatusIsLoggedToldAndSentAsEvent7) {
    const auto controller = controllerForCodeSet("X-CS");
    RecordingFrontEnd frontEnd;
    controller->setUivc(&frontEnd);
    controller->updateStatus(1, Value(true), lastCommand());
    controller->updateStatus(1, Value(true), lastCommand(".POWER STATUS"));  // internal: not logged, not told
    // The front end is a local of this test, while the fixture's list keeps the controller alive
    // beyond it, so the pointer is taken back before it would dangle.
    controller->setUivc(nullptr);
    EXPECT_EQ(frontEnd.statuses.size(), 1u);
    EXPECT_EQ(ActivityControllerManager::shared().commandLog().objectAtIndex(0).objectForKey("command").asString(), "POWER ON");
    const auto sent = events(7);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].params.objectForKey("type"), Value(1));
    EXPECT_EQ(sent[0].params.objectForKey("value"), Value(true));
    EXPECT_EQ(sent[0].params.objectForKey("device_uuid").asString(), "D-X");
    EXPECT_EQ(sent[0].params.objectForKey("activity_uuid").asString(), "A-X");
}

// Press after press reports the same status: each event still goes out, and one whose value or
// device differs (a boolean and the number 1 are not the same value on the wire) says so.
TEST_F(StatusTest, EveryStatusGoesOutAsEvent7WithItsOwnValueAndDevice) {
    const auto controller = controllerForCodeSet("X-CS");
    // With no device in the command, device_uuid must still be sent, as null.
    const Value noDevice(Dictionary::make({{"name", "POWER ON"}}));
    struct Case {
        std::int64_t type;
        Value value;
        Value lastCommand;
        Value::Kind kind;
        const char* deviceUUID;  // nullptr: null
    };
    // Order matters, as each row is set against the one before: the second repeats the first, the
    // fifth swaps the number 1 for true, the sixth drops the device, the seventh has no value, and
    // the last returns to the first row's status.
    const std::vector<Case> cases = {
        {1, Value(true), lastCommand(), Value::Kind::Boolean, "D-X"},
        {1, Value(true), lastCommand(), Value::Kind::Boolean, "D-X"},
        {1, Value(false), lastCommand(), Value::Kind::Boolean, "D-X"},
        {3, Value(1), lastCommand(), Value::Kind::Integer, "D-X"},
        {3, Value(true), lastCommand(), Value::Kind::Boolean, "D-X"},
        {3, Value(true), noDevice, Value::Kind::Boolean, nullptr},
        {3, Value(), noDevice, Value::Kind::Null, nullptr},
        {1, Value(true), lastCommand(), Value::Kind::Boolean, "D-X"},
    };
    for (const Case& c : cases) controller->updateStatus(c.type, c.value, c.lastCommand);
    const auto sent = events(7);
    ASSERT_EQ(sent.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The four are type, value, device_uuid and activity_uuid. Counting them shows that a null
        // device or value keeps its key instead of being left out.
        EXPECT_EQ(sent[i].params.count(), 4u);
        EXPECT_TRUE(sent[i].params.objectForKey("type").isInteger());
        EXPECT_EQ(sent[i].params.objectForKey("type"), Value(cases[i].type));
        // The kind is checked apart from equality, so 1 and true are told apart however Value
        // compares them.
        EXPECT_EQ(sent[i].params.objectForKey("value").kind(), cases[i].kind);
        // A missing value goes out as an explicit null, which the kind check above already covers.
        if (!cases[i].value.isNil()) {
            EXPECT_EQ(sent[i].params.objectForKey("value"), cases[i].value);
        }
        if (cases[i].deviceUUID) {
            EXPECT_EQ(sent[i].params.objectForKey("device_uuid").asString(), cases[i].deviceUUID);
        } else {
            EXPECT_TRUE(sent[i].params.objectForKey("device_uuid").isNull());
        }
        EXPECT_EQ(sent[i].params.objectForKey("activity_uuid").asString(), "A-X");
    }
}

TEST_F(StatusTest, AnUnhandledErrorCodeOnlyLogsTellsAndSends) {
    LogCapture log;
    const auto controller = controllerForCodeSet("X-CS");
    controller->updateStatus(2, Value(404), lastCommand());
    // The line holds the error code, the fixture's default brand and the device's uuid.
    EXPECT_TRUE(log.logged("ActivityController:updateStatus: 404 - Test - D-X"));
    EXPECT_EQ(events(7).size(), 1u);
    EXPECT_TRUE(host.pairings.empty());
    EXPECT_TRUE(host.alerts.empty());
}

TEST_F(StatusTest, TwoAuthorisationErrorsOfAPairingDeviceAskForPairingAndRegisterOnce) {
    const auto controller = controllerForCodeSet(kCodeSetSonyTV);
    controller->updateStatus(2, Value(401), lastCommand());
    EXPECT_EQ(host.pairings.size(), 1u);
    // The registration reaches the device asynchronously, so its arrival is awaited before the
    // second error is reported.
    ASSERT_TRUE(runUntil([&] { return device.count("REG") == 1; }));
    controller->updateStatus(2, Value(401), lastCommand());
    // The first error made one pairing request and the second adds two, 1 + 2 = 3, yet no second
    // registration.
    EXPECT_EQ(host.pairings.size(), 3u);
    // A line that must not come can only be ruled out by giving it time to arrive.
    runFor(0.1);
    EXPECT_EQ(device.count("REG"), 1u);
    EXPECT_EQ(host.pairings[0].objectForKey("d").objectForKey("uuid").asString(), "D-X");
}

// Cookies live in the keychain; a record from before it may still carry one.
TEST_F(StatusTest, AKeptCookieDecidesWhetherAPairingIsCheckedOrMadeAgain) {
    struct Case {
        const char* name;
        const char* keychainCookie;
        Value recordCookie;
        const char* expectedLine;
    };
    // A cookie from either place leads to the .PAIR STATUS code, PAIRED; with neither, the device
    // is registered again with REG.
    const Case cases[] = {
        {"kept in the keychain", "K-1", Value(), "PAIRED"},
        {"an older record's field", nullptr, Value("R-1"), "PAIRED"},
        {"none", nullptr, Value(), "REG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto controller =
            controllerForCodeSet(kCodeSetLGTV, "Test", c.recordCookie, {{".PAIR STATUS", "PAIRED"}});
        DeviceCookies::setCookie(c.keychainCookie ? c.keychainCookie : "", "D-X");  // after the home: it starts without
        // The device and its counts last through all rounds, so each round measures from its own
        // start: the first brings PAIRED to 1, and the second then waits for 2.
        const std::size_t before = device.count(c.expectedLine);
        controller->updateStatus(2, Value(401), lastCommand());
        EXPECT_TRUE(runUntil([&] { return device.count(c.expectedLine) == before + 1; }));
    }
    DeviceCookies::setCookie("", "D-X");
}

TEST_F(StatusTest, ARefusedKeyIsForgottenAndTheDeviceAskedAgainWithoutIt) {
    // A key is put in both places, the record and the keychain. Since a record's field also counts
    // as a kept cookie, dropping only the keychain's would leave the refused key in use.
    const auto controller = controllerForCodeSet(kCodeSetLGWebOS, "LG", Value("OLDER-KEY"));
    DeviceCookies::setCookie("OLD-KEY", "D-X");
    controller->updateStatus(2, Value(401), lastCommand());
    EXPECT_FALSE(DeviceCookies::cookieForDeviceUUID("D-X"));
    ASSERT_EQ(host.pairings.size(), 1u);
    // The device record handed on for pairing must have lost its cookie field too.
    EXPECT_FALSE(host.pairings[0].objectForKey("d").objectForKey("cookie"));
}

TEST_F(StatusTest, ATokenRefreshOfAHubRelayControllerGoesBackAsSyncEvent16) {
    // The returned controller is not needed here; the fixture keeps it as controllers.front(),
    // used below for comparison.
    controllerForCodeSet(kCodeSetHoneywell);
    const Value device = TovrinConfiguration::shared().deviceByUUID("D-X");
    const auto relay = ActivityControllerManager::shared().addHeadlessManagedActivityControllerForHubRelayWithDevice(device);
    relay->updateStatus(2, Value(400), lastCommand());
    const auto sent = syncEvents(16);
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the whole dictionary shows the event carries the device's uuid and nothing else.
    EXPECT_EQ(sent[0].params, Dictionary::make({{"device_uuid", "D-X"}}));
    EXPECT_TRUE(host.refreshes.empty());

    controllers.front()->updateStatus(2, Value(400), lastCommand());  // not a relay: the application refreshes
    EXPECT_EQ(host.refreshes.size(), 1u);
    // Still the relay's one event: the ordinary controller's refresh went to the host instead.
    EXPECT_EQ(syncEvents(16).size(), 1u);
}

TEST_F(StatusTest, AnEcobeeServerErrorRefreshesTheTokenAtOnceUnlessTheSettingsAreLocked) {
    const auto controller = controllerForCodeSet(kCodeSetEcobee);
    controller->updateStatus(2, Value(500), lastCommand());
    ASSERT_TRUE(runUntil([&] { return device.count("TOK") == 1; }));
    // Besides sending the token code, the refresh is noted for the device in the configuration.
    EXPECT_FALSE(TovrinConfiguration::shared().lastTokenRefreshForDevice(TovrinConfiguration::shared().deviceByUUID("D-X")).isNil());

    UserDefaults::standardUserDefaults().setBool(true, "lockSettings");
    controller->updateStatus(2, Value(500), lastCommand());
    // The setting is shared beyond this test, so it is put back as soon as the call it governs has
    // returned.
    UserDefaults::standardUserDefaults().setBool(false, "lockSettings");
    runFor(0.2);
    EXPECT_EQ(device.count("TOK"), 1u);
}

// The discovery browser's side of the token requests, as the activity controllers reach it.
class RecordingTokenRequests final : public ServiceBrowserTokenRequests {
public:
    // The interface method is const, so the list it appends to has to be mutable.
    void getRingAccessToken(const Dictionary& device) const override { ringDevices.push_back(device); }
    mutable std::vector<Dictionary> ringDevices;
};

// A Ring account that refuses a command: the host refreshes its authentication and the discovery
// browser is asked for a token with the device's record; the device itself is sent nothing.
TEST_F(StatusTest, ARefusedRingTokenAsksTheBrowserForANewOne) {
    // The test holds its own reference, so the recorded requests can still be read after the
    // recorder is uninstalled.
    const auto requests = std::make_shared<RecordingTokenRequests>();
    ServiceBrowserTokenRequests::install(requests);
    const auto controller = controllerForCodeSet(kCodeSetRing, "Ring", Value(), {{".LOGIN STATUS", "LOGIN"}});
    // The credentials go only into a copy of the record that travels with the command. Finding
    // auth1 in the request therefore shows that the command's device was passed on, not one looked
    // up again by uuid.
    MutableDictionary withCredentials = TovrinConfiguration::shared().deviceByUUID("D-X").asDictionary()->mutableCopy();
    withCredentials.setObject(Value("user@example.com"), "auth1");
    controller->updateStatus(2, Value(401), Value(Dictionary::make({{"name", "POWER ON"}, {"device", Value(withCredentials.copy())}})));
    // Uninstalled before the assertions, because a failing ASSERT leaves the test at once and
    // would keep the recorder installed for later tests. The request must thus be made before
    // updateStatus returns.
    ServiceBrowserTokenRequests::install(nullptr);
    ASSERT_EQ(requests->ringDevices.size(), 1u);
    EXPECT_EQ(requests->ringDevices[0].stringForKey("uuid"), "D-X");
    EXPECT_EQ(requests->ringDevices[0].stringForKey("auth1"), "user@example.com");
    ASSERT_EQ(host.refreshes.size(), 1u);
    runFor(0.1);
    EXPECT_EQ(device.count("LOGIN"), 0u);
}

TEST_F(StatusTest, TheForbiddenAlertIsShownOnlyForKnownPlayersAndOnlyOnce) {
    const auto vlc = controllerForCodeSet("X-CS", "VideoLAN");
    vlc->updateStatus(2, Value(401), lastCommand());
    vlc->updateStatus(2, Value(403), lastCommand());
    ASSERT_EQ(host.alerts.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(host.alerts[0].rfind("VLC Forbidden: ", 0), 0u);

    LogCapture log;
    // This installs a new home in which D-X has another brand, so the lastCommand below carries
    // that brand.
    const auto other = controllerForCodeSet("X-CS", "Other");
    other->updateStatus(2, Value(401), lastCommand());
    EXPECT_EQ(host.alerts.size(), 1u);
    EXPECT_TRUE(log.text().find("showForbiddenAlert: no alert configured for device:") != std::string::npos);
    // Two statuses from the first controller and one from the second, 2 + 1 = 3: each is sent
    // whether or not an alert is shown.
    EXPECT_EQ(events(7).size(), 3u);
}

}  // namespace
