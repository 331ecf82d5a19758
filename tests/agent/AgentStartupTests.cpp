// The application delegate's start-up and shut-down in process, over recording hub services and a
// recording user interface. Each test runs again inside a network namespace of its own: start-up
// announces the hub on the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activities/TriggerController.h"
#include "agent/AgentHandsetList.h"
#include "agent/AgentPairingDialogs.h"
#include "agent/AgentPreferencesActions.h"
#include "agent/AgentWindow.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "agent/AgentAppDelegate.h"
#include "agent/UserInterfacePort.h"
#include "agent/VeltisHub.h"
#include "config/HubServicesSwitch.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "discovery/ServiceBrowser.h"
#include "platform/NotificationCenter.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "protocols/ServiceBrowserNotices.h"
#include "support/ConfigurationFixtures.h"
#include "support/HostControlPeers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "tests/agent/RecordingHubServices.h"
#include "tests/agent/RecordingUserInterface.h"

namespace {

// Drives a real AgentAppDelegate and VeltisHub through launch and termination and checks the
// outcome in three records: the service calls in `calls`, the user-interface calls in `ui` and the
// captured log. SetUp wires the recorders in; a test launches the delegate, works it through its
// timers, its actions or the main loop, and ends it with applicationWillTerminate. Application,
// configuration, user defaults and sync service are process-wide singletons, so what a launch
// leaves there is seen by a later one in the same process.
class AgentStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In the outer run nothing is built: services, hub and delegate stay null, so
        // RUN_INSIDE_OWN_NETWORK() has to come before a test body touches them. TearDown copes,
        // since resetting an empty unique_ptr does nothing.
        if (!NetworkNamespace::isInnerRun()) return;
        auto owned = std::make_unique<RecordingHubServices>(calls);
        // The hub takes ownership on the next line; this plain pointer is kept so that a test can
        // still set the recorder's hubRole. It is valid only while `hub` lives.
        services = owned.get();
        hub = std::make_unique<VeltisHub>(std::move(owned));
        delegate = std::make_unique<AgentAppDelegate>(ui, *hub);
    }
    void TearDown() override {
        // The delegate was built over a reference to the hub, so it goes first. The service switch
        // is a singleton that outlives both, hence its handlers are cleared as well.
        delegate.reset();
        hub.reset();
        HubServicesSwitch::shared().setServiceHandlers(nullptr, nullptr);
    }

    // Position of the first log line ending with `message`; npos when none.
    static std::size_t lineAt(const LogCapture& log, const std::string& message) {
        const std::string text = log.text();
        // A hit counts only if the message is all that follows a "] " and runs to the end of its
        // line. In "[x] stop\n" the message "stop" is found at 4, offsets 2 and 3 hold "] ", and 4
        // is returned: the place of the message, not of the line's start. A hit inside a longer
        // text is passed over and the search goes on one character later. The test for at >= 2
        // keeps at - 2 from wrapping round.
        for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
            const std::size_t end = at + message.size();
            if ((end == text.size() || text[end] == '\n') && at >= 2 && text.compare(at - 2, 2, "] ") == 0) return at;
        }
        return std::string::npos;
    }

    // Members are destroyed in reverse order, so `ui` and `calls`, which the delegate and the
    // recording services write to, are declared before them and outlive them.
    RecordingUserInterface ui;
    std::vector<std::string> calls;
    RecordingHubServices* services = nullptr;
    std::unique_ptr<VeltisHub> hub;
    std::unique_ptr<AgentAppDelegate> delegate;
};

TEST_F(AgentStartupTest, EmptyHomeStartsInOrderAndIsResetToANewHome) {
    RUN_INSIDE_OWN_NETWORK();
    LogCapture log;
    // Precondition for the reset checked below: with anything stored, the launch would keep the
    // home, as AStoredHomeIsKept shows.
    ASSERT_EQ(TovrinConfiguration::shared().tovrinData().count(), 0u);

    delegate->applicationDidFinishLaunching();

    EXPECT_EQ(AgentAppDelegate::sharedAppDelegate(), delegate.get());
    EXPECT_EQ(TovrinApplication::shared().delegate(), delegate.get());
    EXPECT_TRUE(TovrinApplication::shared().isTovrinAgent());
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey("mastermode"));

    // The hub's services started in the hub role, the responder left off ("extcontrol" absent).
    EXPECT_EQ(calls, (std::vector<std::string>{"startRSListener", "startWebService", "startTovrinCloudHeartbeat", "createConnection",
                                               "stopSSDPResponder"}));
    // An empty home became a new one with an identifier.
    const auto home = TovrinConfiguration::shared().tovrinData().stringForKey("home");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->size(), 36u);

    // The status item first, then the handset window: first launch, "showwindow" absent.
    const std::vector<std::string> shown = ui.operations();
    // Fatal on purpose, since the next lines index the first two entries. Further operations may
    // follow them.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[0], "showStatusItem");
    EXPECT_EQ(shown[1], "showHandsetWindow");
    EXPECT_TRUE(ui.handsetWindowVisible);

    // Services before the reset, the reset before the first announce, the periodic work last.
    const std::size_t services = lineAt(log, "startServices: starting VeltisHub services");
    const std::size_t periodic = lineAt(log, "AgentAppDelegate: Periodic Repeat");
    // npos is the largest size_t, so a missing periodic line would satisfy the comparison below;
    // both lines are therefore required first.
    ASSERT_NE(services, std::string::npos) << log.text();
    ASSERT_NE(periodic, std::string::npos) << log.text();
    EXPECT_LT(services, periodic);

    ASSERT_TRUE(delegate->announceTimer());
    EXPECT_EQ(delegate->announceTimer()->interval(), AgentAppDelegate::announceFastInterval);
    ASSERT_TRUE(delegate->periodicTimer());
    EXPECT_EQ(delegate->periodicTimer()->interval(), AgentAppDelegate::periodicInterval);
    EXPECT_EQ(delegate->announceRepeats(), AgentAppDelegate::announceFastRepeats);

    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, AStoredHomeIsKept) {
    RUN_INSIDE_OWN_NETWORK();
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", Value("R-1")}, {"name", Value("Lounge")}})}));
    // Lets the fixture's own saves finish before the launch, so that they do not overlap with what
    // start-up does to the configuration.
    TovrinConfiguration::shared().waitForSaves();

    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().stringForKey("home"), std::optional<std::string>("H-1"));
    EXPECT_FALSE(TovrinApplication::shared().tovrinSync().anyHome());
    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, ShutDownStopsEverythingItStartedAndSavesTheWindowState) {
    RUN_INSIDE_OWN_NETWORK();
    LogCapture log;
    delegate->applicationDidFinishLaunching();
    // The timers are held here because the accessors return null after shut-down; the shared
    // pointers keep the objects alive so that their validity can still be asked.
    const std::shared_ptr<Timer> announce = delegate->announceTimer();
    const std::shared_ptr<Timer> periodic = delegate->periodicTimer();
    const std::shared_ptr<Timer> cloudSync = hub->cloudConfigSyncTimer();
    ASSERT_TRUE(cloudSync);
    ui.handsetWindowVisible = false;  // the user closed the window
    // Drops the start-up calls, so that front() and back() below speak of the shut-down alone.
    calls.clear();

    delegate->applicationWillTerminate();

    EXPECT_FALSE(announce->isValid());
    EXPECT_FALSE(periodic->isValid());
    EXPECT_FALSE(cloudSync->isValid());
    EXPECT_FALSE(delegate->announceTimer());
    EXPECT_FALSE(delegate->periodicTimer());
    EXPECT_FALSE(hub->servicesRunning());
    EXPECT_EQ(calls.front(), "stopSSDPResponder");
    EXPECT_EQ(calls.back(), "closeConnection");
    EXPECT_TRUE(TovrinApplication::shared().triggerController().disabled());
    // The fixture's delegate still exists at this point, so it is applicationWillTerminate, not
    // the destructor, that withdraws the shared pointer.
    EXPECT_EQ(AgentAppDelegate::sharedAppDelegate(), nullptr);
    EXPECT_LT(lineAt(log, "applicationWillTerminate"), lineAt(log, "stopServices: stopping VeltisHub services"));

    // The hidden window is remembered on disk and stays hidden at the next launch.
    const Value stored = UserDefaults::standardUserDefaults().objectForKey(TovrinUserDefaultShowWindow);
    EXPECT_EQ(stored.asBool(), std::optional<bool>(false));
    // The old delegate goes before a second one is built over the same hub, which also shows that
    // a stopped hub can be started again.
    delegate.reset();
    RecordingUserInterface nextUI;
    AgentAppDelegate next(nextUI, *hub);
    next.applicationDidFinishLaunching();
    EXPECT_TRUE(nextUI.callsNamed("showHandsetWindow").empty());
    EXPECT_EQ(nextUI.callsNamed("showStatusItem").size(), 1u);
    // TearDown knows only the fixture's delegate, so this local one has to be shut down here,
    // while nextUI and the hub are still there.
    next.applicationWillTerminate();
}

TEST_F(AgentStartupTest, OutsideTheHubRoleOnlyTheListenerAndWebServiceStart) {
    RUN_INSIDE_OWN_NETWORK();
    // Has to be set before the launch, which picks the services by role. Compared with the five
    // calls of the hub role, the heartbeat, the connection and the responder call are missing
    // here.
    services->hubRole = false;
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(calls, (std::vector<std::string>{"startRSListener", "startWebService"}));
    EXPECT_FALSE(hub->cloudConfigSyncTimer());
    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, AnnouncesFourTimesFastThenEveryThirtySeconds) {
    RUN_INSIDE_OWN_NETWORK();
    LogCapture log;
    delegate->applicationDidFinishLaunching();
    // The counter starts at 3: ticks 1 and 2 take it to 2 and 1 with the fast timer kept, and tick
    // 3 finds it at 1, puts in the slow timer and leaves 0. With the announce made at launch, that
    // gives the four of the test's name.
    for (int tick = 1; tick <= 3; ++tick) {
        EXPECT_EQ(delegate->announceTimer()->interval(), AgentAppDelegate::announceFastInterval) << "before tick " << tick;
        delegate->announceRepeat();
    }
    const std::shared_ptr<Timer> slow = delegate->announceTimer();
    EXPECT_EQ(slow->interval(), AgentAppDelegate::announceInterval);
    EXPECT_TRUE(slow->isValid());
    // Later ticks keep the 30 s timer: the counter runs below zero and never meets 1 again.
    for (int tick = 0; tick < 5; ++tick) delegate->announceRepeat();
    // Compares the timer objects, not their intervals: a tick that replaced the slow timer with an
    // equal one would fail here.
    EXPECT_EQ(delegate->announceTimer(), slow);
    EXPECT_EQ(delegate->announceRepeats(), -5);

    std::size_t repeats = 0;
    const std::string text = log.text();
    for (std::size_t at = text.find("AgentAppDelegate: Announce Repeat"); at != std::string::npos;
         at = text.find("AgentAppDelegate: Announce Repeat", at + 1)) {
        ++repeats;
    }
    // Three ticks plus five. The main loop is not run in this test, so no timer adds a tick, and
    // the announce at launch does not write this line.
    EXPECT_EQ(repeats, 8u);
    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, TheFastAnnouncesRunOnTheMainLoop) {
    RUN_INSIDE_OWN_NETWORK();
    delegate->applicationDidFinishLaunching();
    // Waiting for exactly 0 cannot miss it: the tick that reaches 0 also installs the slow timer,
    // so the next decrement is a whole announceInterval away. The 10 s are only a bound.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return delegate->announceRepeats() == 0; }, 10.0));
    EXPECT_EQ(delegate->announceTimer()->interval(), AgentAppDelegate::announceInterval);
    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, SupportFileIsRequestedAtTheFirstTimerTickOnly) {
    RUN_INSIDE_OWN_NETWORK();
    std::vector<std::string> requested;
    // Installed before the launch so that a request made during start-up would be recorded too.
    delegate->setSupportFileFetcher([&](const std::string& name) { requested.push_back(name); });
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(requested.empty()) << "the direct call at start-up requests nothing";
    // The argument false marks a call that is not a timer tick, like the one at start-up; it must
    // not use up the single request.
    delegate->periodicRepeat(false);
    EXPECT_TRUE(requested.empty());
    // fire() runs the tick at once, without the main loop or the interval. The first one requests
    // "gcm"; the two further ones below must leave the list at one entry.
    delegate->periodicTimer()->fire();
    EXPECT_EQ(requested, std::vector<std::string>{"gcm"});
    delegate->periodicTimer()->fire();
    delegate->periodicTimer()->fire();
    EXPECT_EQ(requested, std::vector<std::string>{"gcm"});
    delegate->applicationWillTerminate();
}

// logind's PrepareForSleep on the system bus (here a private bus with the mock logind) reaches
// the running delegate: going to sleep does nothing, the wake re-watches the device triggers, and
// after shut-down nothing listens.
TEST_F(AgentStartupTest, WakingFromSleepWatchesTheDeviceTriggersAgain) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    // The mock has to be up before the launch, because start-up is what subscribes to the bus.
    // Where it cannot run, the test is skipped with the reason instead of failing.
    const auto logind = MockLogind::start(&whyNot);
    if (!logind) GTEST_SKIP() << whyNot;
    constexpr const char* woke = "AgentAppDelegate: woke from sleep, watching device triggers again";
    LogCapture log;
    delegate->applicationDidFinishLaunching();
    const auto wakes = [&] {
        const std::string text = log.text();
        std::size_t count = 0;
        for (std::size_t at = text.find(woke); at != std::string::npos; at = text.find(woke, at + 1)) ++count;
        return count;
    };
    // The subscription goes on as the bus answers; start-up does not wait for it.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return log.logged("LogindWakeObserver: listening for logind's PrepareForSleep"); }, 30.0))
        << log.text();

    ASSERT_TRUE(logind->emitPrepareForSleep(true));
    ASSERT_TRUE(logind->emitPrepareForSleep(false));
    // The sleep signal came first on the same connection: had it counted, there would be two.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return wakes() >= 1; }, 30.0)) << log.text();
    EXPECT_EQ(wakes(), 1u);
    EXPECT_FALSE(TovrinApplication::shared().triggerController().disabled());

    delegate->applicationWillTerminate();
    ASSERT_TRUE(logind->emitPrepareForSleep(false));
    // That nothing happens cannot be waited for, so the loop runs for a fixed time in which a
    // listener still attached would have logged a second wake.
    RunLoop::main().runForInterval(0.2);
    EXPECT_EQ(wakes(), 1u);
}

TEST_F(AgentStartupTest, AlertsOfTheCoreLibraryReachTheUserInterface) {
    RUN_INSIDE_OWN_NETWORK();
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(TovrinApplication::shared().delegate(), nullptr);
    TovrinApplication::shared().delegate()->showAlertMessage("Port 1900 is in use", "Port Conflict");
    const auto notices = ui.callsNamed("showNotice");
    ASSERT_EQ(notices.size(), 1u);
    // The order turns round on the way: showAlertMessage takes the message and then the title, the
    // notice gets the title first.
    EXPECT_EQ(notices[0].arguments, (std::vector<std::string>{"Port Conflict", "Port 1900 is in use"}));
    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, TheShellsObjectsAreInstalledAsTheDelegates) {
    RUN_INSIDE_OWN_NETWORK();
    delegate->applicationDidFinishLaunching();
    TovrinApplication& application = TovrinApplication::shared();
    EXPECT_EQ(application.tovrinSync().delegate(), &delegate->handsetList());
    // There may be no code-set monitor, in which case there is no delegate to compare.
    if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor()) {
        EXPECT_EQ(monitor->delegate(), &delegate->handsetList());
    }
    EXPECT_EQ(TovrinConfiguration::shared().delegate(), delegate.get());
    ASSERT_NE(delegate->agentWindow(), nullptr);

    // A handset's pairing request reaches the pairing dialogs: the window is up, so a sheet asks.
    TovrinSyncService::shared().sendPairRequestWithPairingTransactionId("T-1", "Kitchen Remote", [](bool) {});
    // The request reaches the dialogs through the main loop, so the sheet appears only while the
    // loop runs. The update for the same transaction id then ends the authorization, and the id
    // becomes empty.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !ui.callsNamed("beginSheet").empty(); }, 5.0));
    EXPECT_EQ(delegate->pairingDialogs().pairingAuthorizationTransactionId(), std::optional<std::string>("T-1"));
    TovrinSyncService::shared().sendPairUpdateWithPairingTransactionId("T-1");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !delegate->pairingDialogs().pairingAuthorizationTransactionId(); }, 5.0));

    delegate->applicationWillTerminate();
    // After shut-down the dialogs no longer listen.
    ui.clearCalls();
    TovrinSyncService::shared().sendPairRequestWithPairingTransactionId("T-2", "Den Remote", [](bool) {});
    RunLoop::main().runForInterval(0.1);
    EXPECT_TRUE(ui.callsNamed("beginSheet").empty());
    // Nothing listened to settle T-2, and the sync service is process-wide, so the request is
    // withdrawn here.
    TovrinSyncService::shared().forgetPairRequest("T-2");
}

// Start-up installs the application's browser as what the device parsers tell of new manifests.
TEST_F(AgentStartupTest, TheDeviceParsersNoticesReachTheApplicationsBrowser) {
    RUN_INSIDE_OWN_NETWORK();
    delegate->applicationDidFinishLaunching();
    ServiceBrowser& browser = TovrinApplication::shared().serviceBrowser();
    // The notice below names its service by address, so a service with that address has to be
    // listed first.
    browser.reconcileRecognizedService(
        MutableDictionary::make({{"address", "10.0.0.40"}, {"persistent", "HUB-40"}, {"brand", "Cloud"}, {"dtype", 12}, {"type", 6}}));
    const Value manifest(Array::make({Value(Dictionary::make({{"address", "01.02.03"}}))}));
    ServiceBrowserNotices::installedShared()->updateManifests("10.0.0.40", manifest, "manifest", false, std::nullopt);
    auto listed = [&] {
        for (const Value& service : browser.servicesSnapshot()) {
            if (service.objectForKey("address") == Value("10.0.0.40")) return service.objectForKey("manifest");
        }
        // An unlisted service gives an empty Value, which differs from the manifest, so the wait
        // below simply goes on.
        return Value();
    };
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return listed() == manifest; }, 5.0));
    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, MasterModeOffInThePreferencesStopsTheCloudTimers) {
    RUN_INSIDE_OWN_NETWORK();
    delegate->applicationDidFinishLaunching();
    // Kept because the hub drops its own pointer when master mode goes off; this one shows that
    // the timer was also invalidated, not merely forgotten.
    const std::shared_ptr<Timer> cloudSync = hub->cloudConfigSyncTimer();
    ASSERT_TRUE(cloudSync);
    delegate->preferencesActions().enableMasterMode(false);
    EXPECT_FALSE(cloudSync->isValid());
    EXPECT_FALSE(hub->cloudConfigSyncTimer());

    // Master mode on again with "extcontrol" off leaves the SSDP responder alone.
    UserDefaults::standardUserDefaults().setBool(false, TovrinUserDefaultExternalControl);
    calls.clear();
    delegate->preferencesActions().enableMasterMode(true);
    for (const std::string& call : calls) EXPECT_NE(call, "startSSDPResponder");
    // ...and brings the cloud synchronisation back instead of leaving it off until the next start.
    ASSERT_TRUE(hub->cloudConfigSyncTimer());
    EXPECT_TRUE(hub->cloudConfigSyncTimer()->isValid());
    delegate->applicationWillTerminate();
}

TEST_F(AgentStartupTest, StatusMenuOpensTheAboutAndPreferencesWindows) {
    RUN_INSIDE_OWN_NETWORK();
    delegate->applicationDidFinishLaunching();
    // The status item is put up by the launch. The two actions are then called directly, and the
    // recorder shows what each one opened.
    ASSERT_TRUE(ui.statusItem);
    delegate->showAboutWindow();
    ASSERT_TRUE(ui.aboutFields);
    delegate->openPreferences();
    EXPECT_TRUE(ui.preferencesWindowShown);
    delegate->applicationWillTerminate();
}

}  // namespace
