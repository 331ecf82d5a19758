// VeltisHub over recording services: what starts and stops in which order for each role, the two
// cloud timers, change counting, login refresh, and the notifications it follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/VeltisHub.h"
#include "config/HubServicesSwitch.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranulePersisting.h"
#include "platform/Date.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "tests/agent/RecordingHubServices.h"

namespace {

// Seconds from now until the timer fires next.
double secondsUntil(const std::shared_ptr<Timer>& timer) { return timer->fireDate().timeIntervalSinceNow(); }

// Builds the user info of a configuration change: one dictionary per path, gathered in an array
// under the granules key. Repeated paths are not merged, so nine copies of one path make nine
// granules, which the counting tests rely on.
Dictionary granulesInfo(const std::vector<std::string>& paths) {
    MutableArray granules = MutableArray::make();
    for (const std::string& path : paths) {
        MutableDictionary granule = MutableDictionary::make();
        granule.setObject(Value(path), "path");
        // The operation is the same for every granule, so in these tests only the path can decide
        // whether a change counts.
        granule.setObject(Value(std::int64_t{1}), "operation");
        granules.addObject(granule.copy());
    }
    MutableDictionary info = MutableDictionary::make();
    info.setObject(granules.copy(), TovrinConfigDidChangeUserInfoItemGranules);
    return info.copy();
}

// Lets queued main-loop work (notification deliveries, hops) run.
void drainMainLoop() { RunLoop::main().runForInterval(0.05); }

// Gives each test a fresh hub over services that write their calls into one list. Tests set the
// fields of the services, drive the hub and then compare the list, order included.
class VeltisHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub takes ownership of the services, so the plain pointer has to be taken before the
        // move. It is good only as long as the hub lives.
        auto owned = std::make_unique<RecordingHubServices>(calls);
        services = owned.get();
        hub = std::make_unique<VeltisHub>(std::move(owned));
        // The user defaults are shared by the whole process. Removing the key before and after
        // each test keeps one test's choice from deciding the next one's responder calls.
        UserDefaults::standardUserDefaults().removeObjectForKey(TovrinUserDefaultExternalControl);
    }
    void TearDown() override {
        hub.reset();
        // The handlers sit in a shared object that outlives this fixture, so they are taken out
        // here; otherwise a later test could still reach a hub that has been destroyed.
        HubServicesSwitch::shared().setServiceHandlers(nullptr, nullptr);
        UserDefaults::standardUserDefaults().removeObjectForKey(TovrinUserDefaultExternalControl);
    }
    // Starts the hub and then forgets the calls of the start, so that a test sees only what it
    // caused itself. Role fields and defaults that should influence the start must be set before
    // this.
    void startInRole() {
        hub->startServices();
        calls.clear();
    }
    // Posts and then runs the main loop, so queued deliveries have been made by the time it
    // returns. That is what lets a test read an empty call list as "the hub did nothing" rather
    // than "not yet".
    void post(const std::string& name, Dictionary info) {
        NotificationCenter::defaultCenter().postNotificationName(name, Value(), std::move(info));
        drainMainLoop();
    }

    // Declared before the hub and therefore destroyed after it, so the list is still there for
    // calls recorded while the hub is torn down.
    std::vector<std::string> calls;
    // Borrowed from the hub, and dangling once the hub is reset.
    RecordingHubServices* services = nullptr;
    std::unique_ptr<VeltisHub> hub;
};

// One role and the exact calls expected of it, in order. The last field also tells whether the hub
// should listen to notifications, since timers and observers come together.
struct RoleCase {
    const char* name;
    bool hubRole;
    bool sandboxed;
    bool externalControl;
    std::vector<std::string> started;
    std::vector<std::string> stopped;
    bool cloudTimers;
};

class VeltisHubRoleTest : public VeltisHubTest, public ::testing::WithParamInterface<RoleCase> {};

// Takes one hub through its whole life: start, a setting change while running, stop, and the same
// setting change again when nothing should be listening any more.
TEST_P(VeltisHubRoleTest, StartsAndStopsInOrderForTheRole) {
    const RoleCase& role = GetParam();
    services->hubRole = role.hubRole;
    services->sandboxed = role.sandboxed;
    // Has to be set before the start, because the last call of a start in the hub role depends on
    // it: on gives startSSDPResponder, off gives stopSSDPResponder.
    UserDefaults::standardUserDefaults().setBool(role.externalControl, TovrinUserDefaultExternalControl);

    hub->startServices();
    EXPECT_EQ(calls, role.started);
    EXPECT_TRUE(hub->servicesRunning());
    EXPECT_EQ(static_cast<bool>(hub->cloudConfigSyncTimer()), role.cloudTimers);
    EXPECT_EQ(static_cast<bool>(hub->cloudSessionRefreshTimer()), role.cloudTimers);
    if (role.cloudTimers) {
        // The lower bound shows that the first sync is not due at once. The upper bound is the
        // whole delay, because some of it has already passed when the date is read.
        EXPECT_GT(secondsUntil(hub->cloudConfigSyncTimer()), 9.0);
        EXPECT_LE(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::cloudConfigSyncFirstDelay);
        EXPECT_LE(secondsUntil(hub->cloudSessionRefreshTimer()), VeltisHub::cloudSessionRefreshFirstDelay);
    }

    // Observers exist only in the hub role: a setting change reaches the responder only there.
    calls.clear();
    MutableDictionary setting = MutableDictionary::make();
    setting.setObject(Value(TovrinUserDefaultExternalControl), "settingName");
    post(TovrinWebServiceSettingChangedNotification, setting.copy());
    // The sandboxed case has both the hub role and external control switched on and must still
    // stay silent, so this check does not follow from the setting alone.
    EXPECT_EQ(calls.empty(), !role.cloudTimers);

    calls.clear();
    // The hub lets go of its timers when it stops. These copies keep them alive, so the test can
    // see that they were invalidated and not merely forgotten. In roles without cloud timers both
    // are null, hence the conditions further down.
    const std::shared_ptr<Timer> syncTimer = hub->cloudConfigSyncTimer();
    const std::shared_ptr<Timer> refreshTimer = hub->cloudSessionRefreshTimer();
    hub->stopServices();
    EXPECT_EQ(calls, role.stopped);
    EXPECT_FALSE(hub->servicesRunning());
    EXPECT_FALSE(hub->cloudConfigSyncTimer());
    EXPECT_FALSE(hub->cloudSessionRefreshTimer());
    if (syncTimer) {
        EXPECT_FALSE(syncTimer->isValid());
    }
    if (refreshTimer) {
        EXPECT_FALSE(refreshTimer->isValid());
    }

    // Stopped: no observer left.
    calls.clear();
    // The same notification that moved the responder in the hub role must now have no effect in
    // any role.
    post(TovrinWebServiceSettingChangedNotification, setting.copy());
    EXPECT_TRUE(calls.empty());
}

// A stop does not depend on what was started: the role that is not the hub starts two services and
// is still expected to make all six calls.
const std::vector<std::string> allStopped = {"stopSSDPResponder", "stopSSDPListener",        "stopRSListener",
                                             "stopWebService",    "stopTovrinCloudHeartbeat", "closeConnection"};

// The first two rows differ only in external control and so only in the last call of the start.
// The sandboxed row leaves out both SSDP stops but still closes the cloud services it never
// started.
INSTANTIATE_TEST_SUITE_P(
    Roles, VeltisHubRoleTest,
    ::testing::Values(
        RoleCase{"HubWithoutExternalControl", true, false, false,
                 {"startRSListener", "startWebService", "startTovrinCloudHeartbeat", "createConnection", "stopSSDPResponder"},
                 allStopped, true},
        RoleCase{"HubWithExternalControl", true, false, true,
                 {"startRSListener", "startWebService", "startTovrinCloudHeartbeat", "createConnection", "startSSDPResponder"},
                 allStopped, true},
        RoleCase{"NotTheHub", false, false, true, {"startRSListener", "startWebService"}, allStopped, false},
        RoleCase{"Sandboxed", true, true, true,
                 {"startRSListener", "startWebService"},
                 {"stopRSListener", "stopWebService", "stopTovrinCloudHeartbeat", "closeConnection"},
                 false}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.name); });

// A sync moves the fire date far ahead. After a stop and a start the date must be within the short
// first delay again, which shows that the old date is not carried over.
TEST_F(VeltisHubTest, StartingAgainMakesNewTimersThatStartFromTheBeginning) {
    hub->startServices();
    hub->cloudConfigSync();
    // The five seconds are slack for the time between setting the date and reading it; the same
    // margin is used in the other lower bounds.
    EXPECT_GT(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::cloudConfigSyncInterval - 5);
    hub->stopServices();
    hub->startServices();
    ASSERT_TRUE(hub->cloudConfigSyncTimer());
    EXPECT_LE(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::cloudConfigSyncFirstDelay);
}

TEST_F(VeltisHubTest, CloudConfigSyncRunsThenWaitsSixHoursAndClearsTheCount) {
    startInRole();
    post(TovrinConfigDidChangeNotification, granulesInfo({"tovrin{rooms}[0]{name}", "tovrin{homeName}"}));
    // An assertion, because the zero expected after the sync would prove nothing if the count had
    // never risen.
    ASSERT_EQ(hub->pendingConfigGranulesCount(), 2);

    // Fired by hand instead of waiting out the first delay. The timer must survive this, as the
    // next fire date is read from it below.
    hub->cloudConfigSyncTimer()->fire();
    EXPECT_EQ(calls, std::vector<std::string>{"syncCurrentConfigWithCloud"});
    EXPECT_EQ(hub->pendingConfigGranulesCount(), 0);
    EXPECT_GT(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::cloudConfigSyncInterval - 5);
    EXPECT_LE(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::cloudConfigSyncInterval);
}

struct CountCase {
    const char* name;
    int counted;    // configuration granules in the notification
    int uncounted;  // state and device-feedback granules beside them
    // Untouched keeps the first delay and makes no call. MinuteAhead resets the date to the
    // bring-forward delay but keeps the count. SyncedNow has synced already, with the count back
    // at zero and the full interval ahead.
    enum { Untouched, MinuteAhead, SyncedNow } expected;
};

class VeltisHubCountTest : public VeltisHubTest, public ::testing::WithParamInterface<CountCase> {};

// Sends all the changes in one notification and checks the count, the calls and the next fire date
// together, since each outcome is a combination of the three.
TEST_P(VeltisHubCountTest, PendingChangesMoveTheNextSync) {
    const CountCase& count = GetParam();
    startInRole();
    std::vector<std::string> paths;
    for (int i = 0; i < count.counted; ++i) paths.push_back("tovrin{rooms}[" + std::to_string(i) + "]{name}");
    // Alternates the two kinds of path that must not count: 0 gives state{deviceFeedbacks}{D-0}, 1
    // gives state{lastActivities}{R-1}. Forty of them are therefore twenty of each.
    for (int i = 0; i < count.uncounted; ++i) {
        paths.push_back(i % 2 ? "state{lastActivities}{R-" + std::to_string(i) + "}" : "state{deviceFeedbacks}{D-" + std::to_string(i) + "}");
    }
    post(TovrinConfigDidChangeNotification, granulesInfo(paths));

    const double left = secondsUntil(hub->cloudConfigSyncTimer());
    switch (count.expected) {
    case CountCase::Untouched:
        // Compared with the counted paths alone: nine changes among forty state changes must give
        // 9, not 49.
        EXPECT_EQ(hub->pendingConfigGranulesCount(), count.counted);
        EXPECT_TRUE(calls.empty());
        EXPECT_LE(left, VeltisHub::cloudConfigSyncFirstDelay);
        break;
    case CountCase::MinuteAhead:
        EXPECT_EQ(hub->pendingConfigGranulesCount(), count.counted);
        EXPECT_TRUE(calls.empty());
        EXPECT_GT(left, VeltisHub::bringForwardDelay - 5);
        EXPECT_LE(left, VeltisHub::bringForwardDelay);
        break;
    case CountCase::SyncedNow:
        EXPECT_EQ(calls, std::vector<std::string>{"syncCurrentConfigWithCloud"});
        EXPECT_EQ(hub->pendingConfigGranulesCount(), 0);
        EXPECT_GT(left, VeltisHub::cloudConfigSyncInterval - 5);
        break;
    }
}

// The rows sit on both sides of the two limits: 9 and 10, then 29 and 30. In the mixed row, 9 + 40
// = 49 would cause a sync at once if state changes were counted.
INSTANTIATE_TEST_SUITE_P(Counts, VeltisHubCountTest,
                         ::testing::Values(CountCase{"Nine", 9, 0, CountCase::Untouched},
                                           CountCase{"Ten", 10, 0, CountCase::MinuteAhead},
                                           CountCase{"TwentyNine", 29, 0, CountCase::MinuteAhead},
                                           CountCase{"Thirty", 30, 0, CountCase::SyncedNow},
                                           CountCase{"NineAmongStateChanges", 9, 40, CountCase::Untouched},
                                           CountCase{"StateChangesOnly", 0, 50, CountCase::Untouched}),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// The limits apply to the running total, not to a single notification: 9 leaves the timer alone, 9
// + 1 = 10 moves it, and 10 + 20 = 30 syncs. The same path is used throughout, so repeated changes
// to one value count each time.
TEST_F(VeltisHubTest, CountAddsUpOverSeveralNotifications) {
    startInRole();
    post(TovrinConfigDidChangeNotification, granulesInfo(std::vector<std::string>(9, "tovrin{homeName}")));
    EXPECT_LE(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::cloudConfigSyncFirstDelay);
    post(TovrinConfigDidChangeNotification, granulesInfo({"tovrin{homeName}"}));
    EXPECT_GT(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::bringForwardDelay - 5);
    post(TovrinConfigDidChangeNotification, granulesInfo(std::vector<std::string>(20, "tovrin{homeName}")));
    // A single entry also shows that neither of the first two notifications caused a sync.
    EXPECT_EQ(calls, std::vector<std::string>{"syncCurrentConfigWithCloud"});
}

// The timers are made anew by a restart, but changes not yet synced must still be counted, or they
// would no longer bring the next sync forward.
TEST_F(VeltisHubTest, PendingCountSurvivesAStopAndStart) {
    startInRole();
    post(TovrinConfigDidChangeNotification, granulesInfo(std::vector<std::string>(5, "tovrin{homeName}")));
    hub->stopServices();
    hub->startServices();
    EXPECT_EQ(hub->pendingConfigGranulesCount(), 5);
}

// Relies on the services having no saved credentials unless a test grants them. The date must move
// on all the same, so that the timer keeps its interval until credentials turn up.
TEST_F(VeltisHubTest, LoginRefreshWithoutCredentialsOnlyMovesItsNextFireDate) {
    LogCapture log;
    startInRole();
    hub->cloudSessionRefreshTimer()->fire();
    EXPECT_TRUE(calls.empty());
    EXPECT_GT(secondsUntil(hub->cloudSessionRefreshTimer()), VeltisHub::cloudSessionRefreshInterval - 5);
    EXPECT_FALSE(log.logged("cloudSessionRefresh: refreshing Veltis Control login session"));
}

TEST_F(VeltisHubTest, LoginRefreshInProgressIsSkipped) {
    LogCapture log;
    startInRole();
    // Credentials are granted so that the refresh gets past that check, and only the state can be
    // what stops it.
    services->credentials = true;
    services->state = 1;
    hub->cloudSessionRefresh();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.logged("cloudSessionRefresh: aborting, already in progress"));
}

TEST_F(VeltisHubTest, FailedLoginRefreshIsAnnounced) {
    LogCapture log;
    startInRole();
    services->credentials = true;
    services->loginOutcome = false;
    int failures = 0;
    // The counter is read without running the main loop in between, so the failure has to be
    // posted and delivered before cloudSessionRefresh returns.
    const ObserverToken token = NotificationCenter::defaultCenter().addObserverForName(
        VeltisHubCloudSessionRefreshDidFailNotification, nullptr, nullptr, [&](const Notification&) { ++failures; });
    hub->cloudSessionRefresh();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(calls, std::vector<std::string>{"loginWithSavedCredentials"});
    EXPECT_EQ(failures, 1);
    // Only the beginning of the line is looked for, because the text of the error follows it.
    EXPECT_NE(log.text().find("cloudSessionRefresh: Veltis Control account login failed with error: "), std::string::npos);

    // A successful one says nothing.
    services->loginOutcome = true;
    failures = 0;
    hub->cloudSessionRefresh();
    EXPECT_EQ(failures, 0);
}

// Here the login cannot even begin, unlike a login that runs and fails. The two cases are told
// apart by their log text: "log in attempt failed" against "login failed".
TEST_F(VeltisHubTest, LoginRefreshThatCannotStartIsLogged) {
    LogCapture log;
    startInRole();
    services->credentials = true;
    services->loginStartError = Error("TovrinAccountManager", 1, "cannot start");
    hub->cloudSessionRefresh();
    EXPECT_NE(log.text().find("cloudSessionRefresh: Veltis Control account log in attempt failed with error: "), std::string::npos);
}

// The hub goes by the account's state, not by the notification's name. A login notice while logged
// out does nothing, whereas the logout notice, sent with the state still logged in, asks for a
// home name too.
TEST_F(VeltisHubTest, LoginEnsuresAHomeNameOnlyWhenLoggedIn) {
    startInRole();
    post(TovrinDidLogInNotification, Dictionary::make());
    EXPECT_TRUE(calls.empty());
    services->loggedIn = true;
    post(TovrinDidLogInNotification, Dictionary::make());
    post(TovrinDidLogOutNotification, Dictionary::make());
    EXPECT_EQ(calls, (std::vector<std::string>{"ensureHomeName", "ensureHomeName"}));
}

// The key is a field of its own so that a row can put the right value under the wrong key.
struct NotificationCase {
    const char* name;
    const char* notification;
    const char* key;
    const char* value;
    bool externalControl;
    std::vector<std::string> expected;
};

class VeltisHubNotificationTest : public VeltisHubTest, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(VeltisHubNotificationTest, ActsOnlyOnItsOwnSettingAndAction) {
    const NotificationCase& note = GetParam();
    startInRole();
    // Changed only after the start, so the hub must read the setting when the notification arrives
    // rather than remember what it was at the start.
    UserDefaults::standardUserDefaults().setBool(note.externalControl, TovrinUserDefaultExternalControl);
    MutableDictionary info = MutableDictionary::make();
    info.setObject(Value(note.value), note.key);
    post(note.notification, info.copy());
    EXPECT_EQ(calls, note.expected);
}

// The two rows for other settings have external control on, so a hub that reacted to every setting
// change would show up with startSSDPResponder. The rows that do expect a call prove that the
// names and keys written out here are the ones the hub listens for.
INSTANTIATE_TEST_SUITE_P(
    Notifications, VeltisHubNotificationTest,
    ::testing::Values(NotificationCase{"ExternalControlOn", "settingChanged", "settingName", "extcontrol", true, {"startSSDPResponder"}},
                      NotificationCase{"ExternalControlOff", "settingChanged", "settingName", "extcontrol", false, {"stopSSDPResponder"}},
                      NotificationCase{"AutoPair", "settingChanged", "settingName", "autopair", true, {}},
                      NotificationCase{"Diagnostics", "settingChanged", "settingName", "diagnostics", true, {}},
                      NotificationCase{"SendDiagnostics", "performAction", "action", "sendDiagnostics", false, {"uploadLog"}},
                      NotificationCase{"OtherAction", "performAction", "action", "reboot", false, {}},
                      NotificationCase{"ActionUnderAnotherKey", "performAction", "settingName", "sendDiagnostics", false, {}}),
    [](const ::testing::TestParamInfo<NotificationCase>& info) { return std::string(info.param.name); });

// Switches the cloud timers off and on while the other services keep running, so no call to start
// or stop those may appear.
TEST_F(VeltisHubTest, MasterModeOffStopsTheCloudTimersAndOnRespectsExternalControl) {
    startInRole();
    const std::shared_ptr<Timer> syncTimer = hub->cloudConfigSyncTimer();
    hub->stopCloudTimers();
    EXPECT_FALSE(syncTimer->isValid());
    EXPECT_FALSE(hub->cloudConfigSyncTimer());
    EXPECT_FALSE(hub->cloudSessionRefreshTimer());

    // Master mode on again with "extcontrol" off: timers back, the responder stays off.
    hub->startCloudTimers();
    // The key was removed during set-up, and a missing setting counts as off, hence
    // stopSSDPResponder. As it is the only call recorded, stopping and starting the timers goes
    // through none of the recorded services.
    hub->updateExternalControl();
    ASSERT_TRUE(hub->cloudConfigSyncTimer());
    EXPECT_LE(secondsUntil(hub->cloudConfigSyncTimer()), VeltisHub::cloudConfigSyncFirstDelay);
    EXPECT_EQ(calls, std::vector<std::string>{"stopSSDPResponder"});

    // Starting them while they run keeps the running ones.
    const std::shared_ptr<Timer> running = hub->cloudConfigSyncTimer();
    hub->startCloudTimers();
    // Compares the pointers: a replaced timer would have lost the fire date the old one had
    // reached.
    EXPECT_EQ(hub->cloudConfigSyncTimer(), running);
}

// Asks for the timers directly, after a start that already left them out, so the role has to be
// checked in startCloudTimers itself.
TEST_F(VeltisHubTest, CloudTimersDoNotStartOutsideTheHubRole) {
    services->hubRole = false;
    hub->startServices();
    hub->startCloudTimers();
    EXPECT_FALSE(hub->cloudConfigSyncTimer());
}

// Works through the shared switch alone after the installation. The list is not cleared in
// between, so its first entry comes from the start and its last from the stop.
TEST_F(VeltisHubTest, ConfigurationMasterModeSwitchReachesTheHub) {
    hub->installHubServicesSwitch();
    HubServicesSwitch::shared().startServices();
    EXPECT_TRUE(hub->servicesRunning());
    HubServicesSwitch::shared().stopServices();
    EXPECT_FALSE(hub->servicesRunning());
    EXPECT_EQ(calls.front(), "startRSListener");
    EXPECT_EQ(calls.back(), "closeConnection");
}

// The test's own thread waits in join and does not run the main loop meanwhile, so work handed to
// that loop cannot have begun when the list is found empty. Only the wait that follows lets it
// run.
TEST_F(VeltisHubTest, StartFromAnotherThreadRunsOnTheMainLoop) {
    std::thread other([this] { hub->startServices(); });
    other.join();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(RunLoop::main().runUntil([this] { return hub->servicesRunning(); }, 5.0));
    EXPECT_EQ(calls.front(), "startRSListener");
}

TEST_F(VeltisHubTest, AHubGoneBeforeItsQueuedWorkRunsIsNotTouched) {
    startInRole();
    MutableDictionary info = MutableDictionary::make();
    info.setObject(Value("sendDiagnostics"), "action");
    // Posted directly and not through the helper, which would run the main loop at once. The
    // delivery has to be still waiting when the hub goes; with a living hub this action would
    // record uploadLog.
    NotificationCenter::defaultCenter().postNotificationName(TovrinWebServicePerformActionNotification, Value(), info.copy());
    hub.reset();
    drainMainLoop();
    EXPECT_TRUE(calls.empty());
}

}  // namespace
