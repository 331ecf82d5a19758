// The action walk against devices on loopback: global delays and execution times, repeats and
// held buttons, conditions, URL and activity items, missing codes, input prefixes, the parameter
// record, bad items, and the home-network rule for URLs the hub fetches.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ActionWalkFixture.h"
#include "activities/ActivityControllerManager.h"
#include "activities/DeviceAnalytics.h"
#include "feedback/CommandParser.h"
#include "net/URLConnectionQueue.h"
#include "guide/GuideDelegate.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"

namespace {

class ActionsTest : public ActionWalkTest {
protected:
    void SetUp() override {
        ActionWalkTest::SetUp();
        installCodeSets({codeSet("BOX-CS", Dictionary::make({{"POWER ON", "BXON"}, {"PLAY", "BXPLAY"}, {"ZONE2 MENU", "Z2MENU"},
                                                             {"MENU", "BXMENU"}, {"GUIDE", "BXGUIDE"}, {".CHANNEL SET", "CH##"}}))});
        installHome({lineDevice("D-BOX", "BOX-CS", {{"param1", "7"}}), lineDevice("D-SLOW", "BOX-CS", {{"interval", 0.9}}),
                     lineDevice("D-NAS", "BOX-CS", {{"address", "nas.home.arpa"}})},
                    {activity("A-BOX", "D-BOX"), activity("A-SLOW", "D-SLOW"),
                     activity("A-T", "D-BOX", nullptr, {{"toggle", true}})});
    }
    void walk(const std::shared_ptr<ActivityController>& controller, std::initializer_list<Value> items, bool tracking = false) {
        controller->actionExecuteCommands(list(items), Value(Dictionary::make({{"skipConfirmation", true}})),
                                          tracking ? ActivityController::ActionTracking::on : ActivityController::ActionTracking::off);
    }
    static Value command(const char* name, std::initializer_list<std::pair<const char*, Value>> extra = {}) {
        MutableDictionary record = MutableDictionary::make({{"command", name}});
        for (const auto& [key, value] : extra) record.setObject(value, key);
        return Value(record);
    }
    // A session that shows the TV and tells frontEnd, once its POWER ON went out and was reported;
    // with the TV's line (nothing when that did not happen). handBack ends the session.
    struct TVSession {
        std::shared_ptr<ActivityController> session;
        std::shared_ptr<CommandController> line;
    };
    TVSession tvSessionAfterOnePress() {
        TVSession made{ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value()), nullptr};
        made.session->setUivc(&frontEnd);
        walk(made.session, {command("POWER ON")});
        if (runUntil([&] { return device.count("PWON") == 1 && frontEnd.statusRecords.size() == 1; }))
            made.line = TovrinApplication::shared().controllerForDevice(installedDevice("D-TV"), false);
        return made;
    }
    void handBack(const TVSession& made) {
        made.session->setUivc(nullptr);
        ActivityControllerManager::shared().removeHeadlessActivityController(made.session);
    }
};

TEST_F(ActionsTest, CommandsReachTheDeviceInOrder) {
    auto controller = controllerFor("A-1");
    walk(controller, {command("POWER ON"), command(".PLAY SET")});
    ASSERT_TRUE(runUntil([&] { return device.lines().size() >= 2; }));
    EXPECT_EQ(device.lines(), (std::vector<std::string>{"PWON", "PLAY"}));
}

// On a handset's press, each command the walk sends counts its device's use (after the walk's
// commands are out); one that is not sent counts nothing, and neither does a press the hub made.
TEST_F(ActionsTest, EachSentCommandOfAHandsetsPressCountsItsDevicesUse) {
    const char* special = kCodeSetWeMo;  // a device counted by its uuid
    installCodeSets({codeSet(special, Dictionary::make({{"POWER ON", "SPON"}, {"PLAY", "SPPLAY"}}))});
    installHome({lineDevice("D-SPECIAL", special, {{"type", 1}})}, {activity("A-SP", "D-SPECIAL")});
    auto controller = controllerFor("A-SP");
    const LogCapture log;
    const auto counted = [&log] {
        const std::string text = log.text();
        const std::string line = "usedDeviceID: D-SPECIAL";
        int count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    };
    const auto press = [&](bool byUser, std::initializer_list<Value> items) {
        controller->actionExecuteCommands(list(items), Value(Dictionary::make({{"skipConfirmation", true}, {"userInitiated", byUser}})),
                                          ActivityController::ActionTracking::off);
    };
    const Value named = Value("D-SPECIAL");
    press(true, {command("POWER ON", {{"deviceuuid", named}}), command("NO SUCH", {{"deviceuuid", named}}),
                 command("PLAY", {{"deviceuuid", named}})});
    EXPECT_EQ(counted(), 2);
    press(false, {command("POWER ON", {{"deviceuuid", named}})});
    EXPECT_EQ(counted(), 2);
    EXPECT_TRUE(runUntil([&] { return receiverLine.count("SPON") == 2 && receiverLine.count("SPPLAY") == 1; }));
}

// On an open line the walk's first command is written before the walk returns: nothing waits for
// another turn of the loop (which this test never runs after the line opens).
TEST_F(ActionsTest, OnAnOpenLineTheFirstCommandLeavesWithinTheWalk) {
    auto controller = controllerFor("A-1");
    walk(controller, {command("POWER ON")});
    ASSERT_TRUE(runUntil([&] { return device.lines().size() == 1; }));
    // Past the spacing a sent command leaves before the next one.
    const auto line = TovrinApplication::shared().controllerForDevice(installedDevice("D-TV"), false);
    ASSERT_TRUE(line);
    ASSERT_TRUE(runUntil([&] { return !line->isBusy(); }));
    walk(controller, {command(".PLAY SET"), command("POWER ON")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (device.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(device.lines(), (std::vector<std::string>{"PWON", "PLAY"}));
    // The rest keeps its place in the queue and goes out on the loop as before.
    EXPECT_EQ(queuedNames("D-TV"), (std::vector<std::string>{"POWER ON"}));
    ASSERT_TRUE(runUntil([&] { return device.lines().size() == 3; }));
    EXPECT_EQ(device.lines().back(), "PWON");
}

// Two sessions show the TV. A written command reaches both on the loop's next turn (so the walk,
// and a handset's answer, never wait for them), and the log of recent commands holds it once.
TEST_F(ActionsTest, AWrittenCommandIsReportedToEverySessionAfterTheWalkAndLoggedOnce) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    std::vector<std::shared_ptr<ActivityController>> sessions;
    for (int i = 0; i < 2; ++i) {
        sessions.push_back(ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value()));
        sessions.back()->setUivc(&frontEnd);
    }
    walk(sessions[0], {command("POWER ON")});
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 1 && frontEnd.statuses.size() == 2; }));
    const auto line = TovrinApplication::shared().controllerForDevice(installedDevice("D-TV"), false);
    ASSERT_TRUE(line);
    ASSERT_TRUE(runUntil([&] { return !line->isBusy(); }));
    ASSERT_TRUE(manager.commandLogAddCommand("MARK", installedDevice("D-TV"), Dictionary::make(), true));

    walk(sessions[0], {command(".PLAY SET")});
    EXPECT_EQ(frontEnd.statuses.size(), 2u);
    EXPECT_TRUE(runUntil([&] { return device.count("PLAY") == 1 && frontEnd.statuses.size() == 4; }));
    const Array log = manager.commandLog();
    ASSERT_GE(log.count(), 2u);
    EXPECT_EQ(log.objectAtIndex(0).objectForKey("command").asString(), ".PLAY SET");
    EXPECT_EQ(log.objectAtIndex(1).objectForKey("command").asString(), "MARK");
    for (const auto& session : sessions) {
        session->setUivc(nullptr);
        manager.removeHeadlessActivityController(session);
    }
}

// Sessions of two activities show the box, one shows only the TV. Each press on the box reaches
// every box session once with its status; the handsets hear one status event per activity (press
// after press, and only in the hub role), and the log of recent commands keeps each press once.
TEST_F(ActionsTest, AReportGivesEverySessionOfTheDeviceItsStatusAndEachActivityOneEvent) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const Value box = installedDevice("D-BOX");
    for (const bool hubRole : {true, false}) {
        SCOPED_TRACE(hubRole ? "hub role" : "no hub role");
        UserDefaults::standardUserDefaults().setBool(hubRole, "mastermode");
        // Handed back when it goes, whatever the test's outcome: its front end goes with it.
        struct Session {
            std::shared_ptr<ActivityController> controller;
            RecordingFrontEnd frontEnd;
            std::string activity;
            ~Session() {
                if (!controller) return;
                controller->setUivc(nullptr);
                ActivityControllerManager::shared().removeHeadlessActivityController(controller);
            }
        };
        std::vector<std::unique_ptr<Session>> sessions;
        const auto open = [&](const char* activityUUID, const char* deviceUUID) {
            const Value activity = activityUUID ? TovrinConfiguration::shared().activityByUUID(activityUUID) : Value();
            const Value device = deviceUUID ? installedDevice(deviceUUID) : Value();
            auto& made = sessions.emplace_back(std::make_unique<Session>());
            made->controller = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), activity, device);
            made->controller->setUivc(&made->frontEnd);
            made->activity = activityUUID ? activityUUID : "";
        };
        for (const char* activity : {"A-BOX", "A-T", "A-BOX", "A-T", "A-BOX"}) open(activity, nullptr);
        open(nullptr, "D-TV");
        const auto line = TovrinApplication::shared().controllerForDevice(box);
        ASSERT_TRUE(line);
        ASSERT_TRUE(manager.commandLogAddCommand("MARK", box, Dictionary::make(), true));
        const std::size_t eventsBefore = events(7).size(), writtenBefore = receiverLine.count("BXPLAY");

        for (std::size_t press = 1; press <= 2; ++press) {
            walk(sessions[0]->controller, {command("PLAY")});
            ASSERT_TRUE(runUntil([&] {
                return receiverLine.count("BXPLAY") == writtenBefore + press && sessions[0]->frontEnd.statuses.size() == press;
            }));
            ASSERT_TRUE(runUntil([&] { return !line->isBusy(); }));
        }
        for (const auto& session : sessions) {
            SCOPED_TRACE(session->activity);
            if (session->activity.empty()) {
                EXPECT_TRUE(session->frontEnd.statuses.empty());
                continue;
            }
            EXPECT_EQ(session->frontEnd.statuses, (std::vector<std::string>{"1:" + Value(true).description(), "1:" + Value(true).description()}));
            for (const Value& record : session->frontEnd.statusRecords) {
                EXPECT_EQ(record.objectForKey("name"), Value("PLAY"));
                EXPECT_TRUE(record.objectForKey("device").isEqual(box));
            }
        }
        const std::vector<RecordedEvent> sent = events(7);
        std::vector<std::string> activities;
        for (std::size_t i = eventsBefore; i < sent.size(); ++i) {
            const Dictionary& event = sent[i].params;
            if (!(event.objectForKey("device_uuid") == Value("D-BOX"))) continue;  // the TV session asks the TV its status
            EXPECT_EQ(event.count(), 4u);
            EXPECT_EQ(event.objectForKey("type"), Value(1));
            EXPECT_TRUE(event.objectForKey("value").isIdenticalTo(Value(true)));
            activities.push_back(event.stringForKey("activity_uuid").value_or("?"));
        }
        EXPECT_EQ(activities, hubRole ? (std::vector<std::string>{"A-BOX", "A-T", "A-BOX", "A-T"}) : std::vector<std::string>{});
        const Array log = manager.commandLog();
        ASSERT_GE(log.count(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log.objectAtIndex(i).objectForKey("command"), Value(i < 2 ? "PLAY" : "MARK"));
    }
}

// The record a report names: the line's own last command when name and "param" to "param4" are
// the same (other keys do not count), else {"name", the params, "device"}; and the line itself.
TEST_F(ActionsTest, AReportNamesTheLinesLastCommandWhenItIsTheSameCommand) {
    auto controller = controllerFor("A-BOX");
    walk(controller, {command(".CHANNEL SET", {{"param1", "12"}, {"param2", "B"}})});
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("CH12") == 1; }));
    const Value box = installedDevice("D-BOX");
    const auto line = TovrinApplication::shared().controllerForDevice(box, false);
    ASSERT_TRUE(line);
    const std::optional<Dictionary> last = line->lastCommand();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->objectForKey("param"), Value("12"));

    const CommandParser::HandledCommand handled = CommandParser::handledCommand(last->mutableCopy());
    EXPECT_EQ(handled.deviceController, line);
    EXPECT_TRUE(handled.lastCommand.isEqual(*last));
    EXPECT_EQ(handled.name, ".CHANNEL SET");

    const Value lineDevice = last->objectForKey("device");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Value>> params;
        bool theLinesOwn;
    };
    const std::vector<Case> cases = {
        {"the same params", {{"param", "12"}, {"param2", "B"}}, true},
        {"another key besides", {{"param", "12"}, {"param2", "B"}, {"body", "x"}}, true},
        {"another param", {{"param", "13"}, {"param2", "B"}}, false},
        {"a param less", {{"param", "12"}}, false},
        {"a param more", {{"param", "12"}, {"param2", "B"}, {"param4", "D"}}, false},
        {"a number for the text", {{"param", 12}, {"param2", "B"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MutableDictionary params = MutableDictionary::make();
        for (const auto& [key, value] : c.params) params.setObject(value, key);
        const Dictionary record = CommandParser::lastCommandFromCommandName(".CHANNEL SET", params.copy(), lineDevice);
        EXPECT_EQ(record.isEqual(*last), c.theLinesOwn);
        if (!c.theLinesOwn) {
            EXPECT_EQ(record.objectForKey("name"), Value(".CHANNEL SET"));
            EXPECT_TRUE(record.objectForKey("device").isIdenticalTo(lineDevice));
            for (const auto& [key, value] : c.params) EXPECT_EQ(record.objectForKey(key), value);
            EXPECT_TRUE(record.objectForKey("index").isNil());
        }
    }
    EXPECT_FALSE(CommandParser::lastCommandFromCommandName("MENU", Dictionary::make({{"param", "12"}, {"param2", "B"}}), lineDevice)
                     .isEqual(*last));
}

// The report of a written command runs on the loop's next turn, but names the command as it was
// when it was handled: a change the controller makes to its entry afterwards is not reported.
TEST_F(ActionsTest, AReportNamesTheCommandAsItWasHandledNotAsItsEntryIsLater) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const TVSession tv = tvSessionAfterOnePress();
    const auto& line = tv.line;
    ASSERT_TRUE(line);
    ASSERT_TRUE(runUntil([&] { return !line->isBusy(); }));

    MutableDictionary entry = MutableDictionary::make({{"name", "PLAY"}, {"param", "9"}, {"device", installedDevice("D-TV")}});
    manager.commandControllerDidHandleCommand(*line, entry, true);
    entry.setObject("MENU", "name");
    entry.setObject("1", "param");
    EXPECT_EQ(frontEnd.statuses.size(), 1u);  // not before the loop's next turn
    ASSERT_TRUE(runUntil([&] { return frontEnd.statuses.size() == 2; }));
    const Value logged = manager.commandLog().objectAtIndex(0);
    EXPECT_EQ(logged.objectForKey("command"), Value("PLAY"));
    EXPECT_EQ(logged.objectForKey("param1"), Value("9"));
    EXPECT_EQ(logged.objectForKey("sent"), Value(true));
    EXPECT_EQ(logged.objectForKey("device").objectForKey("uuid"), Value("D-TV"));
    handBack(tv);
}

// A report names the line's own last command; what the front end keeps of it is its own copy, of
// an immutable kind, not the line's record.
TEST_F(ActionsTest, TheFrontEndKeepsACopyOfTheReportedRecordNotTheLinesOwn) {
    const TVSession tv = tvSessionAfterOnePress();
    ASSERT_TRUE(tv.line);
    const std::optional<Dictionary> linesOwn = tv.line->lastCommand();
    ASSERT_TRUE(linesOwn);
    const Value kept = frontEnd.statusRecords.back();
    EXPECT_TRUE(kept.isEqual(Value(*linesOwn)));
    EXPECT_EQ(kept.objectForKey("name"), Value("POWER ON"));
    EXPECT_FALSE(kept.isIdenticalTo(Value(*linesOwn)));
    EXPECT_FALSE(kept.isMutable());
    handBack(tv);
}

// What a report takes of the command when it is handled is what looking each key up gives: the
// device, the name (a text), the params as the controller collects them, the "index" (a number).
TEST_F(ActionsTest, AReportTakesTheCommandsDeviceNameParamsAndIndexAsTheirLookupsGiveThem) {
    const Value device = installedDevice("D-BOX");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Value>> entries;
    };
    const std::vector<Case> cases = {
        {"a plain press", {{"name", "POWER ON"}, {"device", device}, {"index", 7}, {"delay", 0.5}}},
        {"params besides", {{"param", "12"}, {"name", ".CHANNEL SET"}, {"param3", "C"}, {"device", device}, {"param2", "B"}}},
        {"a body only", {{"name", "PLAY"}, {"body", "{}"}, {"device", device}}},
        {"a relay only", {{"relay", true}, {"name", "PLAY"}}},
        {"a name that is no text, an index that is no number", {{"name", 5}, {"index", "7"}, {"device", device}}},
        {"a negative index", {{"name", "MENU"}, {"index", -1}}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MutableDictionary command = MutableDictionary::make();
        for (const auto& [key, value] : c.entries) command.setObject(value, key);
        const CommandParser::HandledCommand handled = CommandParser::handledCommandEntries(command);
        EXPECT_TRUE(handled.device.isIdenticalTo(command.objectForKey("device")));
        EXPECT_EQ(handled.name, command.stringForKey("name").value_or(""));
        const Dictionary params = CommandController::paramsFromOutputDict(command).value_or(Dictionary::make());
        EXPECT_TRUE(handled.params.isEqual(params)) << Value(handled.params);
        ASSERT_EQ(handled.params.count(), params.count());
        for (std::size_t i = 0; i < params.count(); ++i) EXPECT_EQ(handled.params.entries()[i].key, params.entries()[i].key);
        EXPECT_EQ(handled.index, command.objectForKey("index").asUnsigned());
    }
}

TEST_F(ActionsTest, AGlobalDelayStampsTheCommandsAfterItWithTheMovingClock) {
    auto controller = controllerFor("A-1");
    // A clock in the past: the stamps are checked exactly and the commands still go out at once.
    const Date start = Date::now().dateByAddingTimeInterval(-100);
    controller->setClock([start] { return start; });
    walk(controller, {command("POWER ON"), item({{"gdelay", true}, {"delay", 1000}}), command("POWER ON", {{"delay", 250}}),
                      command("POWER ON")});
    const std::vector<Dictionary> entries = queued("D-TV");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[0].dateForKey("exectime"));
    // First command: +0.2 s interval; the delay step: +1 s; the second command: +0.25 s post-delay +0.2 s.
    EXPECT_NEAR(entries[1].dateForKey("exectime")->timeIntervalSinceReferenceDate(), start.timeIntervalSinceReferenceDate() + 1.2, 1e-6);
    EXPECT_NEAR(entries[2].dateForKey("exectime")->timeIntervalSinceReferenceDate(), start.timeIntervalSinceReferenceDate() + 1.65, 1e-6);
    EXPECT_EQ(entries[1].objectForKey("delay").asDouble(), 0.25);
    for (const Dictionary& entry : entries) EXPECT_EQ(entry.objectForKey("forceQueue"), Value(true));
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 3; }));
}

TEST_F(ActionsTest, RepeatValuesAndHeldButtons) {
    struct Case {
        const char* activity;
        std::int64_t repeat;
        bool tracking;
        std::optional<double> handedRepeat;
        std::optional<double> timerInterval;
    };
    const Case cases[] = {
        {"A-BOX", 1500, true, 1.5, std::nullopt},  {"A-BOX", 1500, false, std::nullopt, std::nullopt},
        {"A-BOX", -2, true, std::nullopt, 0.6},    {"A-BOX", -2, false, std::nullopt, std::nullopt},
        {"A-BOX", -1, true, -1.0, 0.2},            {"A-SLOW", -2, true, std::nullopt, 0.9},
        {"A-SLOW", -1, true, -1.0, 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.activity) + " repeat " + std::to_string(c.repeat) + (c.tracking ? " tracking" : ""));
        auto controller = controllerFor(c.activity);
        walk(controller, {command("POWER ON", {{"repeat", c.repeat}})}, c.tracking);
        const char* target = std::string(c.activity) == "A-BOX" ? "D-BOX" : "D-SLOW";
        const std::vector<Dictionary> entries = queued(target);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().objectForKey("repeat").asDouble(), c.handedRepeat);
        const std::shared_ptr<Timer> timer = controller->buttonTimer();
        EXPECT_EQ(timer ? std::optional<double>(timer->interval()) : std::nullopt, c.timerInterval);
        EXPECT_EQ(controller->trackingDevice().isNil(), !c.timerInterval.has_value());
        controller->detach();
        if (timer) {
            EXPECT_TRUE(runUntil([&] { return !timer->isValid(); }, 2.0));
        }
        TovrinApplication::shared().closeAllControllers();
    }
}

TEST_F(ActionsTest, AnUnknownDeviceIsRefusedEvenWhileAHeldButtonTracksAnother) {
    LogCapture log;
    auto controller = controllerFor("A-BOX");
    walk(controller, {command("POWER ON", {{"repeat", -2}})}, true);
    ASSERT_FALSE(controller->trackingDevice().isNil());
    walk(controller, {command("PLAY", {{"deviceuuid", "D-GONE"}}), command("MENU")}, true);
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"POWER ON", "MENU"}));
    EXPECT_TRUE(log.logged("actionExecuteCommands: no device D-GONE; PLAY not sent"));
    // The refused item leaves the held button's device tracked, so the next item ends it again.
    EXPECT_EQ(std::count(frontEnd.calls.begin(), frontEnd.calls.end(), "buttonEnd"), 2);
}

TEST_F(ActionsTest, ANamedDeviceGetsTheCommandFromItsOwnCodeSet) {
    auto controller = controllerFor("A-1", {"D-BOX"});
    controller->setMediaPlayState(1);  // playing: "PLAY" would be "PAUSE" for the activity's own device
    walk(controller, {command("PLAY", {{"deviceuuid", "D-BOX"}})});
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"PLAY"}));
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("BXPLAY") == 1; }));
}

// Press after press names the same device; a record the list got since, or one changed in place,
// is what the next item finds.
TEST_F(ActionsTest, ANamedDeviceIsTheListsRecordAsItIsNow) {
    LogCapture log;
    auto controller = controllerFor("A-1", {"D-BOX"});
    walk(controller, {command("MENU", {{"deviceuuid", "D-BOX"}})});
    MutableDictionary renamed = installedDevice("D-BOX").asDictionary()->mutableCopy();
    renamed.setObject("Box 2", "name");
    controller->updateDevice(Value(renamed.copy()));
    walk(controller, {command("MENU", {{"deviceuuid", "D-BOX"}})});
    const std::vector<Dictionary> entries = queued("D-BOX");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].objectForKey("device").objectForKey("name"), Value("Box 2"));

    Value loose = lineDevice("D-LOOSE", "BOX-CS");  // changeable in place, and not in the configuration
    auto holder = controllerFor("A-1");
    holder->addDevice(loose);
    walk(holder, {command("GUIDE", {{"deviceuuid", "D-LOOSE"}})});
    loose.asMutableDictionary()->setObject("D-MOVED", "uuid");
    walk(holder, {command("GUIDE", {{"deviceuuid", "D-LOOSE"}})});
    EXPECT_TRUE(log.logged("actionExecuteCommands: no device D-LOOSE; GUIDE not sent"));
}

// The list's first record with the named uuid takes each command: a record that can change, listed
// before the one the last walk found, takes the next command once it carries that uuid.
TEST_F(ActionsTest, AListedRecordThatTookTheNamedUUIDInPlaceTakesTheNextCommand) {
    auto controller = controllerFor("A-1");
    Value loose = lineDevice("D-LOOSE", "BOX-CS");
    controller->addDevice(loose);
    controller->addDevice(installedDevice("D-BOX"));
    const auto lastName = [] { return queued("D-BOX").back().objectForKey("device").objectForKey("name"); };
    walk(controller, {command("MENU", {{"deviceuuid", "D-BOX"}})});
    ASSERT_EQ(queued("D-BOX").size(), 1u);
    EXPECT_EQ(lastName(), Value("D-BOX"));
    walk(controller, {command("MENU", {{"deviceuuid", "D-BOX"}})});
    ASSERT_EQ(queued("D-BOX").size(), 2u);
    EXPECT_EQ(lastName(), Value("D-BOX"));
    loose.asMutableDictionary()->setObject("D-BOX", "uuid");
    walk(controller, {command("MENU", {{"deviceuuid", "D-BOX"}})});
    ASSERT_EQ(queued("D-BOX").size(), 3u);
    EXPECT_EQ(lastName(), Value("D-LOOSE"));
}

TEST_F(ActionsTest, ConditionsFollowTheNamedActivitysToggleState) {
    auto controller = controllerFor("A-BOX");
    // A-T is off (no stored state); an unknown activity counts as off too.
    walk(controller, {command("POWER ON", {{"condition", item({{"activityuuid", "A-T"}, {"state", 1}})}}),
                      command("MENU", {{"condition", item({{"activityuuid", "A-T"}, {"state", 0}})}}),
                      command("GUIDE", {{"condition", item({{"activityuuid", "A-NONE"}, {"state", 0}})}}),
                      item({{"url", "http://127.0.0.1:1/x"}, {"opens", 1}, {"condition", item({{"activityuuid", "A-T"}, {"state", 1}})}}),
                      command("PLAY")});
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"MENU", "GUIDE", "PLAY"}));
    EXPECT_TRUE(frontEnd.calls.empty());
}

TEST_F(ActionsTest, AURLOpenedByTheFrontEndEndsTheList) {
    auto controller = controllerFor("A-BOX");
    walk(controller, {command("MENU"), item({{"url", "https://example.com/app"}, {"opens", 2}}), command("GUIDE")});
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"MENU"}));
    EXPECT_EQ(frontEnd.calls, (std::vector<std::string>{"accessURL https://example.com/app 2"}));
}

TEST_F(ActionsTest, URLsOnTheHomeNetworkAreFetchedAndOthersRefused) {
    LogCapture log;
    LineDevice web;
    web.reply = [](const std::string& line) {
        return line.rfind("GET ", 0) == 0 ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") : std::string();
    };
    auto controller = controllerFor("A-BOX");
    walk(controller, {item({{"url", "http://203.0.113.9/lights?on"}, {"opens", 0}}),
                      item({{"url", "http://127.0.0.1:" + std::to_string(web.port()) + "/lights?on"}, {"opens", 0}}),
                      command("MENU")});
    ASSERT_TRUE(runUntil([&] { return web.count("GET /lights?on HTTP/1.1") == 1; }));
    EXPECT_TRUE(log.logged("actionExecuteCommands: refusing URL to http://203.0.113.9: not on the home network"));
    EXPECT_TRUE(runUntil([&] { return receiverLine.count("BXMENU") == 1; }));
}

// A walk cancels the fetches the activity URL queue still holds, and takes that queue out of the
// manager; with no queue there, a walk that fetches nothing leaves none behind.
TEST_F(ActionsTest, AWalkCancelsTheActivityURLFetchesStillWaiting) {
    LineDevice silent;  // takes the request and never answers
    auto controller = controllerFor("A-BOX");
    const std::size_t queuesBefore = URLConnectionQueueManager::queueCount();
    const auto queue = URLConnectionQueueManager::queueWithUUID(ActivityControllerManager::shared().activityURLQueueUUID());
    std::optional<std::string> used;
    ASSERT_EQ(queue->addURL("http://127.0.0.1:" + std::to_string(silent.port()) + "/slow", 30, 0, &used, {}),
              URLConnectionQueue::AddResultQueued);
    ASSERT_TRUE(used);
    ASSERT_TRUE(queue->urlConnectionForUUID(*used));
    EXPECT_EQ(URLConnectionQueueManager::queueCount(), queuesBefore + 1);

    walk(controller, {command("MENU")});
    EXPECT_FALSE(queue->urlConnectionForUUID(*used));
    EXPECT_FALSE(queue->isRunning());
    EXPECT_EQ(URLConnectionQueueManager::queueCount(), queuesBefore);

    walk(controller, {command("GUIDE")});
    EXPECT_EQ(URLConnectionQueueManager::queueCount(), queuesBefore);
    EXPECT_TRUE(runUntil([&] { return receiverLine.count("BXMENU") == 1 && receiverLine.count("BXGUIDE") == 1; }));
}

TEST_F(ActionsTest, HomeNetworkURLRule) {
    const std::pair<const char*, bool> cases[] = {
        {"http://192.168.1.20/x", true},      {"HTTPS://10.1.2.3:8443/x", true},  {"http://172.16.0.1/", true},
        {"http://172.31.255.254/", true},     {"http://172.32.0.1/", false},      {"http://169.254.10.1/", true},
        {"http://127.0.0.1:8080/", true},     {"http://[::1]/", true},            {"http://[fe80::1]/", true},
        {"http://[fd12::1]/", true},          {"http://[::ffff:192.168.0.2]/", true}, {"http://[::ffff:8.8.8.8]/", false},
        {"http://[2001:db8::1]/", false},     {"http://8.8.8.8/", false},         {"http://100.64.0.1/", false},
        {"http://0x7f000001/", false},        {"http://2130706433/", false},      {"http://example.com/", false},
        {"http://nas.home.arpa/share", true}, {"http://NAS.HOME.ARPA/", true},    {"ftp://192.168.1.20/x", false},
        {"file:///etc/passwd", false},        {"not a url", false},               {"http://0.0.0.0/", false},
        {"http://192.168.1.20.evil.example/x", false}, {"http://127.0.0.1.attacker.example/", false},
        {"http://localhost:8080/", true},     {"http://%31%32%37.0.0.1/", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(ActivityController::isHomeNetworkURL(url), allowed) << url;
}

TEST_F(ActionsTest, AToggleActivityAlreadyInTheRequestedModeIsNotRun) {
    LogCapture log;
    auto controller = controllerFor("A-BOX");
    walk(controller, {item({{"runuuid", "A-T"}, {"runmode", false}}), command("MENU")});
    EXPECT_TRUE(log.logged("actionExecuteCommands: skipping toggle mode activity action \"A-T\" because mode is already matched"));
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"MENU"}));
}

TEST_F(ActionsTest, MissingCodesAreSkippedUnlessIntrinsicOrVolumeSet) {
    LogCapture log;
    auto controller = controllerFor("A-BOX");
    walk(controller, {command("EJECT"), command("MENU")});
    EXPECT_TRUE(log.logged("actionExecuteCommands: MISSING CODE"));
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"MENU"}));

    LogCapture quiet;
    walk(controller, {command("+WAKE ON LAN"), command("+DIAL APP LAUNCH")});
    EXPECT_FALSE(quiet.logged("actionExecuteCommands: MISSING CODE"));
    controller->setHasVolumeSet(true);
    walk(controller, {command("EJECT")});
    EXPECT_FALSE(quiet.logged("actionExecuteCommands: MISSING CODE"));
}

TEST_F(ActionsTest, InputPrefixIsUsedWhenTheCodeSetHasThePrefixedName) {
    auto controller = controllerFor("A-BOX");
    controller->setInputPrefix("ZONE2");
    walk(controller, {command("MENU"), command("GUIDE")});
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"ZONE2 MENU", "GUIDE"}));
}

TEST_F(ActionsTest, TheParameterRecordCarriesTheItemsParametersAndTheDeviceDefault) {
    auto controller = controllerFor("A-BOX");
    walk(controller, {command(".CHANNEL SET", {{"param1", "12"}, {"param2", 3}, {"param3", "x"}}), command(".CHANNEL SET")});
    const std::vector<Dictionary> entries = queued("D-BOX");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].objectForKey("param"), Value("12"));
    EXPECT_EQ(entries[0].objectForKey("param2"), Value(3));
    EXPECT_EQ(entries[0].objectForKey("param3"), Value("x"));
    EXPECT_EQ(entries[1].objectForKey("param"), Value("7"));  // the device record's "param1"
    EXPECT_TRUE(entries[1].objectForKey("param3").isNil());
    EXPECT_EQ(controller->guideDelegate()->lastChannelHit(), std::optional<std::string>("7"));
}

// A press without parameters queues no parameter keys, also between presses that have them.
TEST_F(ActionsTest, APlainPressQueuesNoParameters) {
    auto controller = controllerFor("A-SLOW");
    walk(controller, {command("PLAY"), command(".CHANNEL SET", {{"param1", "12"}}), command("MENU")});
    const std::vector<Dictionary> entries = queued("D-SLOW");
    ASSERT_EQ(entries.size(), 3u);
    for (const std::size_t plain : {0u, 2u}) {
        SCOPED_TRACE(plain);
        for (const char* key : {"param", "param2", "param3", "exectime"}) EXPECT_TRUE(entries[plain].objectForKey(key).isNil()) << key;
        EXPECT_EQ(entries[plain].objectForKey("forceQueue"), Value(true));
    }
    EXPECT_EQ(entries[1].objectForKey("param"), Value("12"));
    EXPECT_EQ(entries[1].objectForKey("forceQueue"), Value(true));
}

// A walk reads the device's default parameter and its interval between commands from the record
// the controller holds now: one replaced since the last walk, or changed in place, is read again.
TEST_F(ActionsTest, TheDeviceDefaultsComeFromTheRecordHeldNow) {
    auto controller = controllerFor("A-BOX");
    const Date start = Date::now().dateByAddingTimeInterval(-100);
    controller->setClock([start] { return start; });
    MutableDictionary changing = installedDevice("D-BOX").asDictionary()->mutableCopy();
    const auto withDefaults = [](const Dictionary& record, const char* param1, double interval) {
        MutableDictionary copy = record.mutableCopy();
        copy.setObject(param1, "param1");
        copy.setObject(interval, "interval");
        return copy;
    };
    struct Case {
        const char* step;
        std::function<void()> before;
        const char* param;
        double interval;
    };
    const Case cases[] = {
        {"the installed record", [] {}, "7", 0.2},
        {"the same record again", [] {}, "7", 0.2},
        {"a replaced record", [&] { controller->setDevice(Value(withDefaults(changing, "8", 0.5).copy())); }, "8", 0.5},
        {"a record that can change", [&] { controller->setDevice(Value(changing = withDefaults(changing, "9", 0.7))); }, "9", 0.7},
        {"that record changed in place",
         [&] {
             changing.setObject("10", "param1");
             changing.setObject(0.4, "interval");
         },
         "10", 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        c.before();
        const std::size_t before = queued("D-BOX").size();
        // The delay step of 0 ms stamps the second command with the clock the first one moved.
        walk(controller, {command(".CHANNEL SET"), item({{"gdelay", true}, {"delay", 0}}), command(".CHANNEL SET")});
        const std::vector<Dictionary> entries = queued("D-BOX");
        ASSERT_EQ(entries.size(), before + 2);
        EXPECT_EQ(entries[before].objectForKey("param"), Value(c.param));
        EXPECT_EQ(entries[before + 1].objectForKey("param"), Value(c.param));
        ASSERT_TRUE(entries[before + 1].dateForKey("exectime"));
        EXPECT_NEAR(entries[before + 1].dateForKey("exectime")->timeIntervalSinceReferenceDate(),
                    start.timeIntervalSinceReferenceDate() + c.interval, 1e-6);
    }
}

TEST_F(ActionsTest, BadInputIsLoggedAndSkipped) {
    LogCapture log;
    auto controller = controllerFor("A-BOX");
    controller->actionExecuteCommands(Value(Dictionary::make({{"command", "MENU"}})), Value(), ActivityController::ActionTracking::off);
    EXPECT_TRUE(log.logged("actionExecuteCommands: actions are not a list: {\n    command = MENU;\n}"));
    EXPECT_TRUE(queued("D-BOX").empty());

    walk(controller, {Value("MENU"), command("PLAY", {{"param1", Value(Array::make({Value(1)}))}}),
                      command("PLAY", {{"param3", Value(Dictionary::make())}}), command("MENU", {{"deviceuuid", 5}}), command("GUIDE")});
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"GUIDE"}));
    EXPECT_TRUE(log.logged("actionExecuteCommands: skipping an action that is not a record: MENU"));
    EXPECT_TRUE(log.logged("actionExecuteCommands: param1 of PLAY is neither text nor a number; not sent"));
    EXPECT_TRUE(log.logged("actionExecuteCommands: param3 of PLAY is neither text nor a number; not sent"));
}

TEST_F(ActionsTest, AManagedControllerKeepsItsSentCommandsPending) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    auto controller = manager.addHeadlessManagedActivityControllerWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-BOX"),
                                                                           Value(), "session-1");
    ASSERT_TRUE(controller);
    bool completed = false;
    controller->actionExecuteCommands(list({command("MENU")}), ActivityController::ActionTracking::off, [&] { completed = true; });
    EXPECT_EQ(manager.managedEntryInfo("session-1")->pendingDevices, 1u);
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("BXMENU") == 1; }));
    EXPECT_FALSE(completed);
}

// Each command is awaited under the device it went to: the activity's own (also when named), a
// named device outside the activity, the volume device a volume step goes to. Each report clears
// its own, so none stays pending.
TEST_F(ActionsTest, EachCommandIsAwaitedUnderTheDeviceItWentToUntilItIsReported) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    auto controller = manager.addHeadlessManagedActivityControllerWithRoom(Value(), installedActivity(), Value(), "session-2");
    ASSERT_TRUE(controller);
    controller->actionExecuteCommands(list({command("POWER ON", {{"deviceuuid", "D-TV"}}), command("VOLUME UP"),
                                            command("MENU", {{"deviceuuid", "D-BOX"}})}),
                                      ActivityController::ActionTracking::off, [] {});
    EXPECT_EQ(manager.managedEntryInfo("session-2")->pendingDevices, 3u);
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 1 && receiverLine.count("MVUP") == 1 && receiverLine.count("BXMENU") == 1; }));
    EXPECT_TRUE(runUntil([&] { return manager.managedEntryInfo("session-2")->pendingDevices == 0; }));
}

TEST_F(ActionsTest, TheDelayedEntryPointWaitsOnTheLoopAndDropsAGoneController) {
    auto controller = controllerFor("A-BOX");
    controller->actionExecuteCommands(list({command("MENU")}), ActivityController::ActionTracking::off, 0.05, [] {});
    EXPECT_TRUE(queued("D-BOX").empty());
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("BXMENU") == 1; }));

    auto gone = controllerFor("A-BOX");
    gone->actionExecuteCommands(list({command("GUIDE")}), ActivityController::ActionTracking::off, 0.05, [] {});
    gone->detach();
    runFor(0.2);
    EXPECT_EQ(receiverLine.count("BXGUIDE"), 0u);
}

}  // namespace
