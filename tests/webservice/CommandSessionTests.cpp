// The command session manager: sessions as keyed controllers of the activity controller manager,
// the repeat time-out of held commands, refresh, stop and end, expiry, and calls from other threads
// waiting for the main thread. Time-outs run under the test scales of the fixture.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CommandSessionFixture.h"
#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "platform/Timer.h"
#include "support/LogCapture.h"
#include "webservice/TovrinWebServiceCommandManager.h"

namespace {

class CommandManagerTest : public CommandSessionTest {
protected:
    TovrinWebServiceCommandManager& manager = TovrinWebServiceCommandManager::shared();
    ActivityControllerManager& controllers = ActivityControllerManager::shared();

    std::optional<double> timeout(const std::string& session) const { return manager.commandRepeatTimeoutForSession(session); }
    std::string create(const Value& actions, double delay = 0) {
        const std::optional<std::string> session = manager.createNewSessionForCommands(actions, delay);
        EXPECT_TRUE(session);
        return session.value_or("");
    }
};

TEST_F(CommandManagerTest, AnyRepeatKeyMakesACommandArrayRepeating) {
    const std::pair<Value, bool> cases[] = {
        {Value(Array::make()), false},
        {boxAction("POWER ON"), false},
        {boxAction("CURSOR UP", {{"repeat", 0}}), true},  // the handset's "none" still counts
        {boxAction("CURSOR UP", {{"repeat", -2}}), true},
        {Value(Array::make({Value(Dictionary::make()), Value(Dictionary::make({{"repeat", Value::null()}}))})), true},
        {Value(Dictionary::make({{"repeat", 0}})), false},  // not an array
        {Value(), false},
    };
    for (const auto& [actions, repeating] : cases)
        EXPECT_EQ(TovrinWebServiceCommandManager::commandArrayContainsRepeatingCommand(actions), repeating) << actions.description();
}

TEST_F(CommandManagerTest, ANewSessionIsAKeyedControllerThatRunsItsCommand) {
    LogCapture log;
    const std::string session = create(boxAction("POWER ON"));
    ASSERT_EQ(session.size(), 36u);
    const auto info = controllers.managedEntryInfo(session);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, 1);
    EXPECT_EQ(info->timeout, 5.0);
    EXPECT_EQ(sessionController(session)->device().objectForKey("uuid"), Value("D-BOX"));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    EXPECT_FALSE(timeout(session));
    EXPECT_TRUE(log.logged("web commands: creating new session for commands " + session));
    EXPECT_TRUE(log.logged("web commands: executing 1 commands for session " + session));
}

TEST_F(CommandManagerTest, ActionsTheControllerManagerRefusesMakeNoSession) {
    LogCapture log;
    const Value two(Array::make({boxAction("POWER ON").objectAtIndex(0), boxAction("POWER ON").objectAtIndex(0)}));
    const Value cases[] = {
        two,
        Value(Array::make()),
        Value(Array::make({Value(Dictionary::make({{"command", "POWER ON"}, {"deviceuuid", "D-NONE"}}))})),
        Value(Array::make({Value(Dictionary::make({{"runuuid", "A-NONE"}}))})),
    };
    for (const Value& actions : cases) EXPECT_FALSE(manager.createNewSessionForCommands(actions, 0)) << actions.description();
    EXPECT_TRUE(log.logged("web commands: failed to create activity controller"));
    EXPECT_TRUE(controllers.activityControllers().empty());
    runFor(0.1);
    EXPECT_TRUE(box.lines().empty());
}

TEST_F(CommandManagerTest, TheRunWaitsForItsDelay) {
    const std::string session = create(boxAction("POWER ON"), 300);
    runFor(0.05);
    EXPECT_EQ(boxCount("PWON"), 0u);
    EXPECT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
}

// The repeat time-out is delay / 1000 + 0.33 s after a run with a "repeat" key, and 0.33 s after a
// refresh.
TEST_F(CommandManagerTest, RepeatTimeOutsFollowTheDelay) {
    setRepeatScale(1000);  // armed, never running out during the test
    const std::string none = create(boxAction("CURSOR UP", {{"repeat", 0}}));
    EXPECT_DOUBLE_EQ(timeout(none).value_or(0), 0.33);
    const std::string delayed = create(boxAction("CURSOR UP", {{"repeat", -1}}), 1500);
    EXPECT_DOUBLE_EQ(timeout(delayed).value_or(0), 1.83);
    const std::string plain = create(boxAction("POWER ON"));
    EXPECT_FALSE(timeout(plain));

    EXPECT_TRUE(manager.refreshCommandSession(delayed));
    EXPECT_DOUBLE_EQ(timeout(delayed).value_or(0), 0.33);
    EXPECT_TRUE(manager.refreshCommandSession(plain));
    EXPECT_DOUBLE_EQ(timeout(plain).value_or(0), 0.33);
}

// A handset holding a button refreshes well within 0.33 s: the button stays held; once the
// refreshes stop, the time-out releases it. Real time: 0.1 s between refreshes.
TEST_F(CommandManagerTest, RefreshingKeepsAHeldCommandAndAGapEndsIt) {
    const std::string session = create(boxAction("CURSOR UP", {{"repeat", -1}}));
    const auto controller = sessionController(session);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(runUntil([&] { return controller->buttonTimer() != nullptr; }));
    for (int i = 0; i < 8; ++i) {
        runFor(0.1);
        ASSERT_TRUE(controller->buttonTimer()) << "released after " << i << " refreshes";
        ASSERT_TRUE(manager.refreshCommandSession(session));
    }
    EXPECT_TRUE(runUntil([&] { return !controller->buttonTimer(); }, 3.0));
    EXPECT_TRUE(controller->trackingDevice().isNil());
    EXPECT_FALSE(timeout(session));
    const std::size_t sent = boxCount("CU");
    EXPECT_GE(sent, 2u);
    runFor(0.3);
    EXPECT_EQ(boxCount("CU"), sent);
}

TEST_F(CommandManagerTest, ATimeOutWithoutAHeldButtonEndsNothing) {
    LogCapture log;
    setRepeatScale(0.1);
    const std::string session = create(boxAction("POWER ON"));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    EXPECT_TRUE(manager.refreshCommandSession(session));
    ASSERT_TRUE(runUntil([&] { return !timeout(session); }));
    EXPECT_TRUE(runUntil([&] { return log.logged("web commands: stop repeating for session " + session); }));
    EXPECT_TRUE(log.logged("web commands: command repeat timed out for session " + session));
    const auto controller = sessionController(session);
    ASSERT_TRUE(controller);
    EXPECT_FALSE(controller->detached());
    // The session goes on taking presses.
    EXPECT_TRUE(manager.executeCommands(boxAction("POWER ON"), session, 0));
    EXPECT_TRUE(runUntil([&] { return boxCount("PWON") == 2; }));
}

TEST_F(CommandManagerTest, EndingWorksUntilTheSessionExpires) {
    LogCapture log;
    setCleanupScale(0.02);  // 5 s -> 100 ms
    setRepeatScale(1000);
    const std::string session = create(boxAction("CURSOR UP", {{"repeat", -1}}));
    const auto controller = sessionController(session);
    ASSERT_TRUE(runUntil([&] { return controller->buttonTimer() != nullptr; }));
    EXPECT_TRUE(manager.endCommandSession(session));
    EXPECT_FALSE(timeout(session));
    EXPECT_TRUE(runUntil([&] { return !controller->buttonTimer(); }));
    EXPECT_TRUE(manager.endCommandSession(session));  // the controller lingers after an end

    ASSERT_TRUE(runUntil([&] { return !controllers.managedEntryInfo(session); }, 3.0));
    EXPECT_TRUE(controller->detached());
    EXPECT_FALSE(manager.endCommandSession(session));
    EXPECT_FALSE(manager.refreshCommandSession(session));
    EXPECT_FALSE(manager.executeCommands(boxAction("POWER ON"), session, 0));
    manager.stopCommandsForSession(session);  // nothing to stop: nothing happens
    EXPECT_TRUE(log.logged("web commands: failed to find activity controller for session " + session));
    EXPECT_TRUE(log.logged("web commands: failed to find activity controller for session " + session));
    EXPECT_TRUE(log.logged("web commands: activity controller missing for key " + session));
    EXPECT_FALSE(manager.refreshCommandSession(""));
    EXPECT_FALSE(timeout(session));
}

// A time-out that outlives its session finds nothing to stop.
TEST_F(CommandManagerTest, ATimeOutAfterTheSessionExpiredStopsNothing) {
    LogCapture log;
    setCleanupScale(0.002);  // 5 s -> 10 ms
    const std::string session = create(boxAction("CURSOR UP", {{"repeat", 0}}));
    const auto controller = sessionController(session);
    ASSERT_TRUE(runUntil([&] { return !controllers.managedEntryInfo(session); }, 3.0));
    EXPECT_TRUE(runUntil([&] { return log.logged("web commands: command repeat timed out for session " + session); }));
    EXPECT_FALSE(timeout(session));
    EXPECT_TRUE(controller->detached());
    EXPECT_FALSE(controller->buttonTimer());
}

// Handsets that open a session per press: sessions keep ending while others press. Every press
// reaches the box, on the one line the first press opened (it lives by its own idle time-out).
TEST_F(CommandManagerTest, SessionsEndingAroundOthersNeitherCloseTheLineNorLosePresses) {
    setCleanupScale(0.01);  // 5 s -> 50 ms: sessions end while later ones press
    constexpr std::size_t kPresses = 30;
    for (std::size_t i = 0; i < kPresses; ++i) {
        create(boxAction("POWER ON"));
        runFor(0.01);
    }
    EXPECT_TRUE(runUntil([&] { return boxCount("PWON") == kPresses; }));
    EXPECT_TRUE(runUntil([&] { return controllers.activityControllers().empty(); }));
    EXPECT_EQ(box.connections(), 1u);
    const auto line = TovrinApplication::shared().controllerForDevice(installedDevice("D-BOX"), false);
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->isDetached());
    EXPECT_TRUE(line->isOpen());
}

// A press waiting behind another session's post delay still goes out when that session ends.
TEST_F(CommandManagerTest, EndingASessionKeepsTheCommandsOthersQueued) {
    const std::string first = create(boxAction("POWER ON", {{"delay", 300}}));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    create(boxAction("CURSOR UP"));
    controllers.destroyHeadlessManagedActivityControllerForKey(first);
    EXPECT_TRUE(runUntil([&] { return boxCount("CU") == 1; }));
    EXPECT_EQ(box.connections(), 1u);
}

// A command that cannot go out is said so, names what is missing, and leaves nothing pending: the
// session ends on time.
TEST_F(CommandManagerTest, APressThatSendsNothingSaysWhyAndItsSessionEndsOnTime) {
    setCleanupScale(0.02);  // 5 s -> 100 ms
    std::string problem;
    EXPECT_FALSE(manager.createNewSessionForCommands(boxAction("VOLUME UPP"), 0, &problem));
    EXPECT_EQ(problem, "missing command VOLUME UPP for device D-BOX");
    problem.clear();
    EXPECT_FALSE(manager.createNewSessionForCommands(
        Value(Array::make({Value(Dictionary::make({{"command", "POWER ON"}, {"deviceuuid", "D-NONE"}}))})), 0, &problem));
    EXPECT_EQ(problem, "missing device D-NONE");

    const std::string session = create(boxAction("POWER ON"));
    problem.clear();
    EXPECT_FALSE(manager.executeCommands(boxAction("VOLUME UPP"), session, 0, &problem));
    EXPECT_EQ(problem, "missing command VOLUME UPP for device D-BOX");
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    EXPECT_TRUE(runUntil([&] { return controllers.activityControllers().empty(); }));
    problem.clear();
    EXPECT_FALSE(manager.executeCommands(boxAction("POWER ON"), session, 0, &problem));
    EXPECT_TRUE(problem.empty());  // no such session any more
}

// A press keeps its session for the session's whole lifetime after it, also when it sends
// nothing; without presses the session ends that lifetime after the last one.
TEST_F(CommandManagerTest, EachPressKeepsItsSessionForItsLifetime) {
    setCleanupScale(0.2);  // 5 s -> 1 s
    const std::string session = create(boxAction("POWER ON"));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    const struct {
        const char* command;
        bool sends;
    } presses[] = {{"POWER ON", true}, {"VOLUME UPP", false}, {"CURSOR UP", true}, {"VOLUME UPP", false}};
    for (const auto& press : presses) {
        runFor(0.6);  // 1.2 s after the press before last: only the last press keeps the session
        ASSERT_TRUE(controllers.managedEntryInfo(session)) << "expired before " << press.command;
        EXPECT_EQ(manager.executeCommands(boxAction(press.command), session, 0), press.sends) << press.command;
    }
    runFor(0.6);
    EXPECT_TRUE(controllers.managedEntryInfo(session));
    EXPECT_TRUE(runUntil([&] { return !controllers.managedEntryInfo(session); }, 3.0));
    EXPECT_EQ(boxCount("PWON"), 2u);
    EXPECT_EQ(boxCount("CU"), 1u);
}

// A closed line is never handed out again: the next press opens a new one, for records of the
// published home and for an immutable record asked about on this thread alike.
TEST_F(CommandManagerTest, APressAfterItsLineClosedGoesOutOnANewLine) {
    TovrinApplication& application = TovrinApplication::shared();
    const std::string session = create(boxAction("POWER ON"));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 1; }));
    const auto first = application.controllerForDevice(installedDevice("D-BOX"), false);
    ASSERT_TRUE(first);
    application.closeAllControllers();
    EXPECT_FALSE(application.controllerForDevice(installedDevice("D-BOX"), false));
    ASSERT_TRUE(manager.executeCommands(boxAction("POWER ON"), session, 0));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 2; }));
    const auto second = application.controllerForDevice(installedDevice("D-BOX"), false);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->isDetached());
    EXPECT_FALSE(second->isDetached());
    EXPECT_EQ(box.connections(), 2u);

    const Value frozen(installedDevice("D-BOX").asDictionary()->copy());
    const auto known = application.controllerForDevice(frozen);
    ASSERT_TRUE(known);
    EXPECT_EQ(application.controllerForDevice(frozen, false), known);
    application.closeController(known);
    EXPECT_FALSE(application.controllerForDevice(frozen, false));
    const auto reopened = application.controllerForDevice(frozen);
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, known);
    EXPECT_FALSE(reopened->isDetached());
}

// Every session showing the box hears the press; the handsets hear of it once.
TEST_F(CommandManagerTest, AStatusSharedByManySessionsReachesTheStreamsOnce) {
    std::vector<std::string> sessions;
    for (int i = 0; i < 5; ++i) sessions.push_back(create(boxAction("POWER ON")));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 5; }));
    runFor(0.05);
    const std::size_t before = events(7).size();
    EXPECT_TRUE(manager.executeCommands(boxAction("POWER ON"), sessions.front(), 0));
    ASSERT_TRUE(runUntil([&] { return boxCount("PWON") == 6; }));
    runFor(0.05);
    const std::vector<RecordedEvent> status = events(7);
    ASSERT_EQ(status.size(), before + 1);
    EXPECT_EQ(status.back().params.objectForKey("device_uuid"), Value("D-BOX"));
    EXPECT_EQ(status.back().params.objectForKey("value"), Value(true));
}

TEST_F(CommandManagerTest, ASessionRunsActionsForAnotherDeviceOnItsOwnController) {
    const std::string session = create(boxAction("POWER ON"));
    const Value forTheTV(Array::make({Value(Dictionary::make({{"command", "POWER ON"}, {"deviceuuid", "D-TV"}}))}));
    EXPECT_TRUE(manager.executeCommands(forTheTV, session, 0));
    EXPECT_TRUE(runUntil([&] { return device.count("PWON") == 1 && boxCount("PWON") == 1; }));
    EXPECT_EQ(controllers.activityControllers().size(), 1u);
    EXPECT_EQ(sessionController(session)->device().objectForKey("uuid"), Value("D-BOX"));
}

// Handlers call from worker threads: every operation waits for, or queues on, the main thread,
// which runs its loop here.
TEST_F(CommandManagerTest, CallsFromOtherThreadsRunOnTheMainThread) {
    setRepeatScale(1000);
    std::atomic<bool> done{false};
    std::optional<std::string> session;
    bool executed = false, refreshed = false, ended = false, missing = true;
    std::thread worker([&] {
        session = manager.createNewSessionForCommands(boxAction("CURSOR UP", {{"repeat", -1}}), 0);
        if (session) {
            executed = manager.executeCommands(boxAction("POWER ON"), *session, 0);
            refreshed = manager.refreshCommandSession(*session);
            ended = manager.endCommandSession(*session);
        }
        missing = manager.refreshCommandSession("0000");
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done.load(); }, 10.0));
    worker.join();
    ASSERT_TRUE(session);
    EXPECT_TRUE(executed);
    EXPECT_TRUE(refreshed);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(runUntil([&] { return boxCount("CU") >= 1 && boxCount("PWON") == 1 && !timeout(*session); }));
}

}  // namespace
