// The General preferences pane and what its switches do to the hub.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/AboutWindow.h"
#include "agent/AgentPreferencesActions.h"
#include "agent/GeneralPreferences.h"
#include "agent/LaunchAtLogin.h"
#include "agent/RecordingUserInterface.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TemporaryHome.h"

namespace fs = std::filesystem;

namespace {

// Writes to the process-wide defaults, so each fixture calls this to overwrite what an earlier
// test left. The hub role is stored under two keys, which are kept equal here.
void setDefaults(bool master, bool autopair, bool extcontrol, bool loginstart) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(master, "mastermode");
    defaults.setBool(master, "softagent");
    defaults.setBool(autopair, "autopair");
    defaults.setBool(extcontrol, "extcontrol");
    defaults.setBool(loginstart, "loginstart");
}

// Returns an empty string for a file that cannot be opened, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Records which pane operations reached the delegate.
class RecordingDelegate : public GeneralPreferencesDelegate {
public:
    // One list for all operations, so a test can check their order as well as their arguments.
    std::vector<std::string> calls;
    void generalPreferencesViewControllerResetState(GeneralPreferencesViewController&) override { calls.push_back("reset"); }
    void generalPreferencesViewControllerSendDiagnostics(GeneralPreferencesViewController&) override {
        calls.push_back("sendDiagnostics");
    }
    void launchAtLogin(GeneralPreferencesViewController&, bool on) override { calls.push_back(label("launchAtLogin", on)); }
    void enableMasterMode(GeneralPreferencesViewController&, bool on) override {
        calls.push_back(label("enableMasterMode", on));
    }
    void autoPair(GeneralPreferencesViewController&, bool on) override { calls.push_back(label("autoPair", on)); }
    void externalControl(GeneralPreferencesViewController&, bool on) override {
        calls.push_back(label("externalControl", on));
    }
    void collectDiagnostics(GeneralPreferencesViewController&, bool on) override {
        calls.push_back(label("collectDiagnostics", on));
    }

private:
    // Puts the switch position into the entry: "autoPair" with true becomes "autoPair:YES". A
    // comparison of the list then covers the argument too.
    static std::string label(const std::string& name, bool on) { return name + (on ? ":YES" : ":NO"); }
};

// Starts each test as a hub agent with the other switches off. The recorders are members while the
// panes are locals of the tests, so a pane is gone before the objects it refers to.
class PreferencesPane : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setTovrinAgent(true);
        setDefaults(true, false, false, false);
        // The diagnostics switch goes through TovrinConfiguration and is not covered by
        // setDefaults(), so it is reset separately, before and after each test.
        TovrinConfiguration::setCollectDiagnostics(false);
    }
    void TearDown() override { TovrinConfiguration::setCollectDiagnostics(false); }

    RecordingUserInterface ui;
    RecordingDelegate delegate;
};

// The five stored settings a pane is opened with. The expected boxes are derived from them in the
// test.
struct AppearCase {
    std::string name;
    bool master, autopair, extcontrol, loginstart, diagnostics;
};

class PaneAppearing : public PreferencesPane, public ::testing::WithParamInterface<AppearCase> {};

TEST_P(PaneAppearing, ShowsTheSettings) {
    const AppearCase& c = GetParam();
    // The store is filled before the pane is shown, because showing it is what reads the settings
    // into the boxes.
    setDefaults(c.master, c.autopair, c.extcontrol, c.loginstart);
    TovrinConfiguration::setCollectDiagnostics(c.diagnostics);
    GeneralPreferencesViewController pane(ui, delegate, nullptr);
    pane.showWindow();

    // The recorder holds no boxes until a pane has sent some, so this has to stop the test before
    // they are dereferenced.
    ASSERT_TRUE(ui.preferencesBoxes);
    const GeneralPreferencesBoxes& boxes = *ui.preferencesBoxes;
    EXPECT_EQ(boxes.version, "Version " + TovrinApplication::shared().applicationVersion());
    EXPECT_EQ(boxes.masterMode, c.master);
    EXPECT_EQ(boxes.autoPair, c.autopair);
    EXPECT_EQ(boxes.externalControl, c.extcontrol);
    EXPECT_EQ(boxes.launchAtLogin, c.loginstart);
    EXPECT_EQ(boxes.collectDiagnostics, c.diagnostics);
    // The send button makes sense just while diagnostics are collected, so its hidden flag is the
    // opposite of the setting.
    EXPECT_EQ(boxes.sendDiagnosticsHidden, !c.diagnostics);
    // A box's value and whether it can be used are separate. In "SwitchesWithoutHub" auto pairing
    // is stored as true and shown as ticked, yet its box is disabled because master mode is off.
    EXPECT_EQ(boxes.autoPairEnabled, c.master);
    EXPECT_EQ(boxes.externalControlEnabled, c.master);
    const auto windows = ui.callsNamed("showPreferencesWindow");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].arguments, (std::vector<std::string>{"Preferences", "GeneralPreferences:General"}));
    // Filling the boxes must not look like a click, or opening the window would switch services.
    EXPECT_TRUE(delegate.calls.empty());
}

// The last case is the one that tells value from enabled state, since in the others the two boxes
// are never ticked while disabled.
INSTANTIATE_TEST_SUITE_P(Cases, PaneAppearing,
                         ::testing::Values(AppearCase{"AllOff", false, false, false, false, false},
                                           AppearCase{"HubOnly", true, false, false, false, false},
                                           AppearCase{"Everything", true, true, true, true, true},
                                           AppearCase{"SwitchesWithoutHub", false, true, true, false, true}),
                         [](const ::testing::TestParamInfo<AppearCase>& info) { return info.param.name; });

// The stored master mode is true here, from SetUp, so it is the application's role that turns the
// box off.
TEST_F(PreferencesPane, TheMasterModeBoxIsOffOutsideTheHubAgent) {
    TovrinApplication::shared().setTovrinAgent(false);
    GeneralPreferencesViewController pane(ui, delegate, nullptr);
    pane.viewWillAppear();
    // The role is process-wide, so it is put back as soon as the pane has read it. The checks
    // below look at what the pane kept from viewWillAppear().
    TovrinApplication::shared().setTovrinAgent(true);
    EXPECT_FALSE(pane.boxes().masterMode);
    EXPECT_FALSE(pane.boxes().autoPairEnabled);
}

struct DisableCase {
    std::string name;
    // An index into "Cancel|Disable", or no value when the alert was dismissed. Index 1 is the one
    // that goes on.
    UserInterfacePort::ButtonChoice answer;
    bool disabled;
};

class MasterModeSwitchOff : public PreferencesPane, public ::testing::WithParamInterface<DisableCase> {};

// Switching the hub off asks first. The delegate may hear of it just after "Disable", and with the
// other answers the box must return to on, as the hub is still running.
TEST_P(MasterModeSwitchOff, AsksAndOnlyDisableGoesOn) {
    const DisableCase& c = GetParam();
    GeneralPreferencesViewController pane(ui, delegate, nullptr);
    pane.viewWillAppear();
    // The alert is modal and takes its answer inside the call below, so the answer has to be
    // waiting beforehand.
    ui.alertAnswers.push_back(c.answer);

    pane.enableMasterMode(false);

    const auto alerts = ui.callsNamed("runModalAlert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].arguments[0], "Disable Veltis Hub Master Mode");
    EXPECT_EQ(alerts[0].arguments[1], GeneralPreferencesViewController::disableMasterModeInformation);
    EXPECT_EQ(alerts[0].arguments[2], "Cancel|Disable");
    ASSERT_TRUE(ui.preferencesBoxes);
    if (c.disabled) {
        // The full list is compared, so a second call to the delegate would fail the test as well.
        EXPECT_EQ(delegate.calls, std::vector<std::string>{"enableMasterMode:NO"});
        EXPECT_FALSE(ui.preferencesBoxes->masterMode);
        EXPECT_FALSE(ui.preferencesBoxes->autoPairEnabled);
        EXPECT_FALSE(ui.preferencesBoxes->externalControlEnabled);
    } else {
        EXPECT_TRUE(delegate.calls.empty());
        // A refused change still sends boxes to the window: the user's click has already unticked
        // the box there, and the pane has to show the true state again.
        EXPECT_TRUE(ui.preferencesBoxes->masterMode);
        EXPECT_TRUE(ui.preferencesBoxes->autoPairEnabled);
        EXPECT_TRUE(ui.preferencesBoxes->externalControlEnabled);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MasterModeSwitchOff,
                         ::testing::Values(DisableCase{"Cancel", 0, false}, DisableCase{"Disable", 1, true},
                                           DisableCase{"Dismissed", std::nullopt, false}),
                         [](const ::testing::TestParamInfo<DisableCase>& info) { return info.param.name; });

// Only switching off needs a confirmation, so no answer is scripted here.
TEST_F(PreferencesPane, SwitchingMasterModeOnAsksNothingAndEnablesTheBoxes) {
    setDefaults(false, false, false, false);
    GeneralPreferencesViewController pane(ui, delegate, nullptr);
    pane.viewWillAppear();
    // Makes sure the boxes start disabled, otherwise the checks after the switch would prove
    // nothing.
    ASSERT_FALSE(ui.preferencesBoxes->autoPairEnabled);
    pane.enableMasterMode(true);
    EXPECT_TRUE(ui.callsNamed("runModalAlert").empty());
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"enableMasterMode:YES"});
    EXPECT_TRUE(ui.preferencesBoxes->autoPairEnabled);
    EXPECT_TRUE(ui.preferencesBoxes->externalControlEnabled);
}

// Uses each control once, and the diagnostics box both ways, then compares the whole sequence.
// Master mode is left out because it has its own tests.
TEST_F(PreferencesPane, ControlActionsReachTheDelegate) {
    GeneralPreferencesViewController pane(ui, delegate, nullptr);
    pane.viewWillAppear();
    pane.loginCheckbox(true);
    pane.autoPairCheckbox(true);
    pane.externalControlCheckbox(false);
    pane.collectDiagnosticsCheckbox(true);
    // The send button appears with the tick itself. The recording delegate stores nothing, so the
    // pane cannot have read this from the configuration.
    EXPECT_FALSE(ui.preferencesBoxes->sendDiagnosticsHidden);
    pane.sendDiagnosticsButton();
    pane.collectDiagnosticsCheckbox(false);
    EXPECT_TRUE(ui.preferencesBoxes->sendDiagnosticsHidden);
    pane.resetButton();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"launchAtLogin:YES", "autoPair:YES", "externalControl:NO",
                                                        "collectDiagnostics:YES", "sendDiagnostics",
                                                        "collectDiagnostics:NO", "reset"}));
    EXPECT_TRUE(ui.callsNamed("runModalAlert").empty());  // reset asks nothing
}

// The boxes expected after the notification. All three start as false, so a true marks the one box
// that was refreshed.
struct SettingChangedCase {
    std::string settingName;
    bool autoPair, externalControl, collectDiagnostics;
};

// Covers settings changed outside the pane, for example through the local API, while the window is
// open.
class SettingChangedElsewhere : public PreferencesPane, public ::testing::WithParamInterface<SettingChangedCase> {};

TEST_P(SettingChangedElsewhere, RefreshesOnlyItsBox) {
    const SettingChangedCase& c = GetParam();
    // The null last argument has notifications delivered at once on the posting thread, so the
    // test can check the boxes without running the main loop.
    GeneralPreferencesViewController pane(ui, delegate, nullptr);
    pane.viewWillAppear();
    // A copy, so later changes in the pane do not alter it.
    const GeneralPreferencesBoxes before = pane.boxes();
    // Everything changes in the store; only the named setting may reach the pane.
    setDefaults(true, true, true, true);
    TovrinConfiguration::setCollectDiagnostics(true);
    // Drops the update sent when the pane appeared, leaving just what the notification causes to
    // be counted.
    ui.clearCalls();

    // The notification carries a name and no value, so the pane has to read the new value from the
    // store.
    NotificationCenter::defaultCenter().postNotificationName("settingChanged", Value(),
                                                             Dictionary::make({{"settingName", c.settingName}}));

    EXPECT_EQ(pane.boxes().autoPair, c.autoPair);
    EXPECT_EQ(pane.boxes().externalControl, c.externalControl);
    EXPECT_EQ(pane.boxes().collectDiagnostics, c.collectDiagnostics);
    // The launch setting did change in the store. A pane that reloaded everything would differ
    // here.
    EXPECT_EQ(pane.boxes().launchAtLogin, before.launchAtLogin);
    EXPECT_EQ(pane.boxes().sendDiagnosticsHidden, before.sendDiagnosticsHidden);  // keeps its visibility
    // With all three false at the start, a true means something was refreshed. For "timeZone" and
    // for an empty name the window must get no update at all.
    const bool changed = c.autoPair || c.externalControl || c.collectDiagnostics;
    EXPECT_EQ(ui.callsNamed("updateGeneralPreferences").size(), changed ? 1u : 0u);
    if (changed) {
        // The window and the pane have to agree after the refresh.
        EXPECT_EQ(*ui.preferencesBoxes, pane.boxes());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingChangedElsewhere,
                         ::testing::Values(SettingChangedCase{"autopair", true, false, false},
                                           SettingChangedCase{"extcontrol", false, true, false},
                                           SettingChangedCase{"diagnostics", false, false, true},
                                           SettingChangedCase{"timeZone", false, false, false},
                                           SettingChangedCase{"", false, false, false}));

// The inner scope destroys the pane while the notification centre lives on. An observer left
// registered would then run on an object that no longer exists.
TEST_F(PreferencesPane, StopsObservingWhenDestroyed) {
    {
        GeneralPreferencesViewController pane(ui, delegate, nullptr);
        pane.viewWillAppear();
    }
    // Forgets what the pane sent while it was alive, so anything recorded after this comes from a
    // leftover observer.
    ui.clearCalls();
    NotificationCenter::defaultCenter().postNotificationName("settingChanged", Value(),
                                                             Dictionary::make({{"settingName", "autopair"}}));
    EXPECT_TRUE(ui.calls.empty());
}

TEST_F(PreferencesPane, SettingChangesFromAnotherThreadArriveOnTheMainQueue) {
    // The last argument is left out here, so the pane takes its notifications on the main queue
    // and not on the posting thread.
    GeneralPreferencesViewController pane(ui, delegate);
    pane.viewWillAppear();
    // As the local API does it: the setting written and announced on a server thread.
    std::thread poster([] {
        UserDefaults::standardUserDefaults().setBool(true, "autopair");
        NotificationCenter::defaultCenter().postNotificationName("settingChanged", Value(),
                                                                 Dictionary::make({{"settingName", "autopair"}}));
    });
    // The join makes sure the notification has been posted, while the main loop has not run yet.
    // The false below is therefore certain and not a matter of timing.
    poster.join();
    EXPECT_FALSE(pane.boxes().autoPair);  // not on the poster's thread
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return pane.boxes().autoPair; }, 30.0));
}

// --- The pane's actions on the hub ---

class PreferenceActions : public ::testing::Test {
protected:
    // Replaces the hub's services with hooks that write their names into one list, so the tests
    // can compare which services were touched and in what order.
    void SetUp() override {
        TovrinApplication::shared().setTovrinAgent(true);
        setDefaults(true, false, false, false);
        // Removes a unit an earlier test may have left behind.
        LaunchAtLogin::remove();
        // Makes a hook that records its own name. The pointer can be captured by value because the
        // names are string literals, which last as long as the program.
        auto hook = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
        hooks.setMasterMode = [this](bool on) { calls.push_back(on ? "setMasterMode:YES" : "setMasterMode:NO"); };
        hooks.startWebService = hook("startWebService");
        hooks.stopWebService = hook("stopWebService");
        hooks.startCloudHeartbeat = hook("startCloudHeartbeat");
        hooks.stopCloudHeartbeat = hook("stopCloudHeartbeat");
        hooks.createCloudConnection = hook("createCloudConnection");
        hooks.closeCloudConnection = hook("closeCloudConnection");
        hooks.startSSDPResponder = hook("startSSDPResponder");
        hooks.stopSSDPResponder = hook("stopSSDPResponder");
        hooks.removeRemoteAccess = hook("removeRemoteAccess");
        hooks.startCloudTimers = hook("startCloudTimers");
        hooks.stopCloudTimers = hook("stopCloudTimers");
        hooks.uploadLog = hook("uploadLog");
        hooks.resetConfiguration = hook("resetConfiguration");
        hooks.removeAllTovrins = hook("removeAllTovrins");
        // An absent sender is written as "nil", which keeps it apart from an empty one: no sender
        // and not new gives "updatedList:nil:NO".
        hooks.updatedList = [this](const std::optional<std::string>& sender, bool isNew) {
            calls.push_back(std::string("updatedList:") + (sender ? *sender : "nil") + (isNew ? ":YES" : ":NO"));
        };
        // This one stays real, so the launch-at-login test sees the actual unit file and link.
        hooks.setLaunchAtLogin = AgentPreferencesActions::standardHooks().setLaunchAtLogin;
    }
    void TearDown() override { LaunchAtLogin::remove(); }

    RecordingUserInterface ui;
    std::vector<std::string> calls;
    AgentPreferencesActions::Hooks hooks;
};

struct MasterModeCase {
    std::string name;
    bool on;
    bool extcontrol;
    // The expected hook calls in order. The comparison is exact, so a missing, extra or swapped
    // call fails.
    std::vector<std::string> calls;
};

class MasterModeActions : public PreferenceActions, public ::testing::WithParamInterface<MasterModeCase> {};

// Both directions begin with setMasterMode, before a service is touched. External control decides
// whether switching on also starts the SSDP responder. Switching off stops the responder in any
// case.
TEST_P(MasterModeActions, SwitchTheHubServices) {
    const MasterModeCase& c = GetParam();
    UserDefaults::standardUserDefaults().setBool(c.extcontrol, "extcontrol");
    AgentPreferencesActions actions(ui, hooks, nullptr);
    actions.enableMasterMode(c.on);
    EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MasterModeActions,
    ::testing::Values(
        // Without "extcontrol" the hub does not answer device searches.
        MasterModeCase{"OnWithoutExternalControl", true, false,
                       {"setMasterMode:YES", "startWebService", "startCloudHeartbeat", "createCloudConnection",
                        "startCloudTimers"}},
        MasterModeCase{"OnWithExternalControl", true, true,
                       {"setMasterMode:YES", "startWebService", "startCloudHeartbeat", "createCloudConnection",
                        "startCloudTimers", "startSSDPResponder"}},
        // Off stops the cloud timers too.
        MasterModeCase{"Off", false, true,
                       {"setMasterMode:NO", "startWebService", "stopWebService", "removeRemoteAccess",
                        "stopCloudHeartbeat", "closeCloudConnection", "stopSSDPResponder", "stopCloudTimers"}}),
    [](const ::testing::TestParamInfo<MasterModeCase>& info) { return info.param.name; });

// Puts the real actions behind the pane in place of the recording delegate, so the path from the
// box through the alert to the services is covered as a whole.
TEST_F(PreferenceActions, DisablingThroughThePaneStopsTheServices) {
    AgentPreferencesActions actions(ui, hooks, nullptr);
    GeneralPreferencesViewController pane(ui, actions, nullptr);
    pane.viewWillAppear();
    ui.alertAnswers.push_back(1);  // "Disable"
    pane.enableMasterMode(false);
    // Looks just for three of the services, since the complete order is compared in
    // MasterModeActions.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stopWebService"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "closeCloudConnection"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stopCloudTimers"), calls.end());
}

TEST_F(PreferenceActions, AMissingServiceIsLoggedNotPretended) {
    LogCapture log;
    // Every other hook stays empty. An empty hook must be skipped with a log line, because calling
    // an empty std::function throws.
    AgentPreferencesActions::Hooks partial;
    partial.setMasterMode = [this](bool) { calls.push_back("setMasterMode"); };
    AgentPreferencesActions actions(ui, partial, nullptr);
    actions.enableMasterMode(true);
    EXPECT_EQ(calls, std::vector<std::string>{"setMasterMode"});
    EXPECT_TRUE(log.logged("preferences: the cloud heartbeat is not available in this process")) << log.text();
}

// Uses the pane with the real actions and checks both the stored values and the notifications. The
// order matters: the list of posted names is compared after auto pairing and external control have
// each been switched on once.
TEST_F(PreferenceActions, SwitchesWriteTheirSettings) {
    AgentPreferencesActions actions(ui, hooks, nullptr);
    GeneralPreferencesViewController pane(ui, actions, nullptr);
    std::vector<std::string> posted;
    // The observer has no queue either, so the list is complete as soon as a switch returns.
    const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
        "settingChanged", nullptr, nullptr,
        [&](const Notification& note) { posted.push_back(note.userInfo.stringForKey("settingName").value_or("")); });

    pane.autoPairCheckbox(true);
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey("autopair"));
    pane.externalControlCheckbox(true);
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey("extcontrol"));
    // One entry after two switches: external control announces its change and auto pairing does
    // not.
    EXPECT_EQ(posted, std::vector<std::string>{"extcontrol"});
    EXPECT_TRUE(pane.boxes().externalControl);  // the pane hears its own change too
    pane.externalControlCheckbox(false);
    EXPECT_FALSE(UserDefaults::standardUserDefaults().boolForKey("extcontrol"));
    pane.collectDiagnosticsCheckbox(true);
    EXPECT_TRUE(TovrinConfiguration::collectingDiagnostics());
    pane.collectDiagnosticsCheckbox(false);
    EXPECT_FALSE(TovrinConfiguration::collectingDiagnostics());
    // The block refers to a local list, so it must be removed before the test ends.
    NotificationCenter::defaultCenter().removeObserver(observer);

    // What was synchronised is in the file, not only in memory.
    UserDefaults reread(UserDefaults::standardUserDefaults().path());
    EXPECT_TRUE(reread.boolForKey("autopair"));
}

TEST_F(PreferenceActions, SendingDiagnosticsUploadsOnTheMainQueue) {
    // Without the last argument the actions use the main queue, unlike in the neighbouring tests.
    AgentPreferencesActions actions(ui, hooks);
    GeneralPreferencesViewController pane(ui, actions, nullptr);
    pane.sendDiagnosticsButton();
    EXPECT_TRUE(calls.empty());  // not inside the click
    // The upload runs once the main loop gets to it, which keeps the click from waiting for it.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !calls.empty(); }, 30.0));
    EXPECT_EQ(calls, std::vector<std::string>{"uploadLog"});
}

// The configuration is reset before the known devices are removed, and the list is announced last,
// when both are empty. The notice then tells the user that devices have to be paired again.
TEST_F(PreferenceActions, ResetEmptiesTheHubAndSaysSo) {
    AgentPreferencesActions actions(ui, hooks, nullptr);
    GeneralPreferencesViewController pane(ui, actions, nullptr);
    pane.resetButton();
    EXPECT_EQ(calls, (std::vector<std::string>{"resetConfiguration", "removeAllTovrins", "updatedList:nil:NO"}));
    const auto notices = ui.callsNamed("showNotice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].arguments,
              (std::vector<std::string>{"Reset Complete",
                                        "Veltis Hub has been reset. Veltis Control devices must be re-paired with "
                                        "Veltis Hub to enable synchronization."}));
}

TEST_F(PreferenceActions, ResetThroughTheConfigurationGivesANewEmptyHome) {
    // Starts from home "H-1" with one room, so that both a new home id and an empty room list are
    // visible changes.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
    // The standard hooks act on the real configuration, so this checks the result of a reset and
    // not just the calls.
    AgentPreferencesActions::Hooks standard = AgentPreferencesActions::standardHooks();
    AgentPreferencesActions actions(ui, standard, nullptr);
    actions.resetAgent();
    const Dictionary document = TovrinConfiguration::shared().tovrinData();
    const std::string home = document.stringForKey("home").value_or("");
    EXPECT_FALSE(home.empty());
    EXPECT_NE(home, "H-1");
    // A document with no rooms entry counts as empty too.
    EXPECT_EQ(document.objectForKey("rooms").asArray().value_or(Array::make()).count(), 0u);
    EXPECT_EQ(ui.callsNamed("showNotice").size(), 1u);
}

// Follows the switch through on, on again, off and off again. The unit file and the link that
// enables it must appear and disappear together, and repeating a step must do no harm.
TEST_F(PreferenceActions, LaunchAtLoginWritesAndRemovesTheUserUnit) {
    AgentPreferencesActions actions(ui, hooks, nullptr);
    const std::string unit = LaunchAtLogin::unitPath();
    const std::string link = LaunchAtLogin::enableLinkPath();
    // Under the test's own home, never the user's.
    EXPECT_EQ(unit.rfind(useTemporaryHome() + "/config/systemd/user/", 0), 0u) << unit;

    actions.launchAtLogin(true);
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey("loginstart"));
    ASSERT_TRUE(fs::is_regular_file(unit));
    const std::string text = fileText(unit);
    // The program path is compared with its quotes and the line end, so trailing arguments would
    // be noticed.
    EXPECT_NE(text.find("ExecStart=\"" + LaunchAtLogin::currentProgram() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Description=Tovrin hub agent"), std::string::npos) << text;
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
    // Started at login, the agent keeps the folder it was switched on with.
    EXPECT_NE(text.find("\nEnvironment=\"TOVRIN_HOME=" + useTemporaryHome() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WantedBy=default.target\n"), std::string::npos);
    ASSERT_TRUE(fs::is_symlink(link));
    // Follows the link, so this holds just if it leads to the unit that was written.
    EXPECT_TRUE(fs::equivalent(link, unit));

    // Creating a link fails when one is already there, so the second call has to cope with the
    // existing one.
    actions.launchAtLogin(true);  // again: still one working link
    EXPECT_TRUE(fs::equivalent(link, unit));

    actions.launchAtLogin(false);
    EXPECT_FALSE(UserDefaults::standardUserDefaults().boolForKey("loginstart"));
    // symlink_status() looks at the link itself. A plain exists() follows it and would report a
    // dangling link as gone once the unit is deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(unit));

    // Capturing starts here, so just the second removal is searched for an error line.
    LogCapture log;
    actions.launchAtLogin(false);  // nothing to remove: no error
    EXPECT_EQ(log.text().find("launchAtLogin:"), std::string::npos) << log.text();
    Error error;
    EXPECT_TRUE(LaunchAtLogin::remove(&error));
}

// A program path and the quoted form expected in the unit file.
struct ProgramCase {
    std::string program;
    std::string execStart;
};

class LaunchAtLoginQuoting : public ::testing::TestWithParam<ProgramCase> {};

// Checks the text alone and writes no file. systemd expands % and $ in ExecStart, so both are
// doubled, while quotes and backslashes get a backslash: 100% becomes 100%% and $HOME becomes
// $$HOME.
TEST_P(LaunchAtLoginQuoting, KeepsTheProgramPathLiteral) {
    const std::string text = LaunchAtLogin::unitText(GetParam().program);
    EXPECT_NE(text.find("\nExecStart=" + GetParam().execStart + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchAtLoginQuoting,
                         ::testing::Values(ProgramCase{"/usr/bin/tovrin-agent", "\"/usr/bin/tovrin-agent\""},
                                           ProgramCase{"/opt/Veltis Hub/bin/agent", "\"/opt/Veltis Hub/bin/agent\""},
                                           ProgramCase{"/opt/100%/a\"b\\c$HOME", "\"/opt/100%%/a\\\"b\\\\c$$HOME\""}));

// Environment= expands % but not $, so 100% becomes 100%% while $HOME stays as it is. Doubling the
// dollar here, as ExecStart needs it, would change the folder's name.
TEST(LaunchAtLoginUnit, CarriesTovrinHomeLiterallyAndNothingWithoutIt) {
    // Without a home there must be no Environment line at all, and not one with an empty value.
    EXPECT_EQ(LaunchAtLogin::unitText("/usr/bin/tovrin-agent").find("Environment="), std::string::npos);
    const std::string text = LaunchAtLogin::unitText("/usr/bin/tovrin-agent", "/srv/hub 100%/a\"b\\c$HOME");
    EXPECT_NE(text.find("\nEnvironment=\"TOVRIN_HOME=/srv/hub 100%%/a\\\"b\\\\c$HOME\"\n"), std::string::npos) << text;
}

// systemd's own reading of the unit the agent writes: no error and no warning, with a home whose
// path needs quoting.
TEST(LaunchAtLoginUnit, PassesSystemdAnalyzeVerify) {
    std::string whyNot;
    // A machine without systemd-analyze skips the test with the reason and does not fail it.
    if (!LocalServers::havePrograms({"systemd-analyze"}, &whyNot)) GTEST_SKIP() << whyNot;
    // The space needs quoting and the percent sign needs doubling, so both rules are put to
    // systemd's own parser.
    const std::string home = useTemporaryHome() + "/hub home 100%";
    const std::string runtime = useTemporaryHome() + "/runtime";
    fs::create_directories(runtime);
    // A runtime directory is expected to be accessible to its owner only, so other permissions
    // could add a warning to the output compared below.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(setenv("TOVRIN_HOME", home.c_str(), 1), 0);
    Error error;
    const bool written = LaunchAtLogin::write(LaunchAtLogin::currentProgram(), &error);
    // Taken while the special home is still set, so the path belongs to the same surroundings as
    // the write.
    const std::string unit = LaunchAtLogin::unitPath();
    // The variable is put back before the result is asserted, so a failed write cannot leave the
    // special home in force for later tests.
    ASSERT_EQ(setenv("TOVRIN_HOME", useTemporaryHome().c_str(), 1), 0);
    ASSERT_TRUE(written) << error.description;

    const auto verified = NetworkNamespace::run({"/usr/bin/systemd-analyze", "--user", "verify", unit}, {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_EQ(verified.status, 0) << verified.output;
    // Warnings can come with exit status 0, so the output has to be empty as well.
    EXPECT_EQ(verified.output, "") << fileText(unit);
    fs::remove_all(fs::path(unit).parent_path());
}

// A unit file is read line by line, so a line break in the path would start a directive of its
// own. An empty path gives nothing to start. Both must be refused before anything is written.
TEST(LaunchAtLoginErrors, RefusesAProgramThatCannotBeAUnitLine) {
    Error error;
    EXPECT_FALSE(LaunchAtLogin::write("", &error));
    EXPECT_FALSE(LaunchAtLogin::write("/bin/a\nExecStartPre=/bin/evil", &error));
    EXPECT_FALSE(fs::exists(LaunchAtLogin::unitPath()));
}

TEST(LaunchAtLoginErrors, AFolderThatCannotBeMadeIsAnError) {
    // A file where the unit folder belongs: nothing can be written under it, even by root.
    const std::string blocker = Directories::userConfigDirectory() + "/systemd";
    // Clears the way first, because an earlier test may have left a real folder here.
    fs::remove_all(blocker);
    ASSERT_TRUE(AtomicFile::write(blocker, std::string_view("x"), 0600));
    Error error;
    EXPECT_FALSE(LaunchAtLogin::write("/usr/bin/tovrin-agent", &error));
    // A failure has to come with a description, which is what the caller can log or show.
    EXPECT_FALSE(error.description.empty());
    EXPECT_TRUE(LaunchAtLogin::remove());  // nothing there to remove
    // The plain file has to go again, or later tests could not create their unit folder.
    fs::remove(blocker);
}

// --- The about window and the status item ---

TEST(AboutWindow, ShowsVersionHomeAndAccount) {
    // Gives the home a known id, "H-1", which the window is expected to show.
    installHubConfiguration(MutableArray::make());
    TovrinConfiguration::shared().setVeltisControlEmail(std::string("user@example.invalid"), std::string("secret"));
    // The fields are a snapshot. Clearing the account on the next line does not change them, so
    // the email can still be checked afterwards, and the shared configuration is clean even if a
    // check fails.
    const AboutWindowFields fields = aboutWindowFields();
    TovrinConfiguration::shared().setVeltisControlEmail(std::nullopt, std::nullopt);
    EXPECT_EQ(fields.productLine, "Veltis Hub");
    EXPECT_EQ(fields.email, "user@example.invalid");
    const TovrinApplication& application = TovrinApplication::shared();
    EXPECT_EQ(fields.version, "Version " + application.applicationVersion() + " (" + application.applicationBuild() + ")");
    EXPECT_EQ(fields.homeID, "H-1");
    // Read anew after the account was cleared: no account gives an empty field.
    EXPECT_EQ(aboutWindowFields().email, "");
}

TEST(StatusItem, MenuEntriesCallTheirActions) {
    // Each action adds its own name, so the list shows both that an entry calls the right action
    // and in which order the menu holds them.
    std::vector<std::string> called;
    const StatusItem item = statusItemWithActions([&] { called.push_back("handsets"); },
                                                  [&] { called.push_back("about"); },
                                                  [&] { called.push_back("preferences"); });
    EXPECT_EQ(item.imageName, "status");
    EXPECT_TRUE(item.imageIsTemplate);
    EXPECT_EQ(item.toolTip, "Veltis Hub");
    ASSERT_EQ(item.menu.size(), 3u);
    // Runs the entries from top to bottom, so two swapped menu items would change the list.
    for (const StatusMenuEntry& entry : item.menu) entry.action();
    EXPECT_EQ(called, (std::vector<std::string>{"handsets", "about", "preferences"}));
}

}  // namespace
