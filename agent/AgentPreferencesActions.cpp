/*
 * Carries out the general preferences by storing flags in the user defaults and calling hooks into
 * the services concerned. The delegate methods that take a pane ignore it and pass on to shared
 * operations, so the same work can be started without a pane. Argumentless hooks go through
 * runHook, which logs an empty one and lets the following steps go on. Hooks that take arguments
 * are wrapped or tested where they are called. Flags are written before anyone is told about them,
 * so a listener that reads the defaults finds the new value.
 */
#include "agent/AgentPreferencesActions.h"

#include <utility>

#include "agent/Alert.h"
#include "agent/LaunchAtLogin.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "sync/TovrinSync.h"

namespace {

// A hook nobody installed is said in the log, so that a missing service never looks done.
void runHook(const std::function<void()>& hook, const char* name) {
    // Callers may pass nullptr on purpose: it becomes an empty function and leaves just the log
    // line.
    if (hook) {
        hook();
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "preferences: %@ is not available in this process", std::string(name));
    }
}

void setDefault(bool flag, const char* key) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(flag, key);
    // Written out at once, so the flag does not depend on a later save.
    defaults.synchronize();
}

}  // namespace

AgentPreferencesActions::Hooks AgentPreferencesActions::standardHooks() {
    Hooks hooks;
    // The hooks here capture nothing and look up the shared objects when they run, so building or
    // copying the set does not touch those services.
    hooks.setMasterMode = [](bool flag) { TovrinConfiguration::shared().enableMasterMode(flag, false); };
    hooks.startWebService = [] { TovrinApplication::shared().tovrinSync().startWebService(); };
    hooks.stopWebService = [] { TovrinApplication::shared().tovrinSync().stopWebService(); };
    hooks.removeRemoteAccess = [] {
        TovrinConfiguration& configuration = TovrinConfiguration::shared();
        configuration.removeRemoteAccessPrefs();
        configuration.removeRemoteAccessCredentials();
        TovrinRemoteAccessUtils::clearAgentCertificate();
    };
    hooks.resetConfiguration = [] {
        TovrinConfiguration::shared().resetConfigurationAdoptHome(std::nullopt, false, true);
    };
    hooks.setLaunchAtLogin = [](bool flag) {
        Error error;
        // Both directions report through the same Error, which is read only after a failure.
        const bool done = flag ? LaunchAtLogin::write(LaunchAtLogin::currentProgram(), &error) : LaunchAtLogin::remove(&error);
        if (!done) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "launchAtLogin: %@", error.text());
        return done;
    };
    return hooks;
}

AgentPreferencesActions::AgentPreferencesActions(UserInterfacePort& ui, Hooks hooks)
    : AgentPreferencesActions(ui, std::move(hooks), &DispatchQueue::main()) {}

AgentPreferencesActions::AgentPreferencesActions(UserInterfacePort& ui, Hooks hooks, DispatchQueue* mainQueue)
    : ui_(ui), hooks_(std::move(hooks)), mainQueue_(mainQueue) {}

void AgentPreferencesActions::switchExternalControl(bool flag) {
    setDefault(flag, "extcontrol");
    // Posted after the default is stored; the user info names the setting but not its value, so an
    // observer has to read that from the defaults.
    NotificationCenter::defaultCenter().postNotificationName(GeneralPreferencesViewController::settingChangedNotification,
                                                             Value(), Dictionary::make({{"settingName", "extcontrol"}}));
}

void AgentPreferencesActions::launchAtLogin(bool on) {
    setDefault(on, "loginstart");
    // Called directly because this hook takes the flag and returns a result. The result is not
    // used here, so the stored preference stays as asked even when the hook reports failure.
    if (hooks_.setLaunchAtLogin) {
        hooks_.setLaunchAtLogin(on);
    } else {
        runHook(nullptr, "launch at login");
    }
}

void AgentPreferencesActions::enableMasterMode(bool on) {
    // The wrapper gives the flag-taking hook the argumentless form runHook expects. Testing the
    // hook first matters: a lambda around an empty one would count as set and throw when called.
    // Capturing by reference is enough, as runHook calls it before returning.
    runHook(hooks_.setMasterMode ? std::function<void()>([&] { hooks_.setMasterMode(on); }) : nullptr,
            "the master-mode setting");
    runHook(hooks_.startWebService, "the web service");
    if (on) {
        runHook(hooks_.startCloudHeartbeat, "the cloud heartbeat");
        runHook(hooks_.createCloudConnection, "the cloud connection");
        // Master mode off stopped them; without this a switch off and on would leave the home's
        // cloud copy unsynchronised until the next start.
        runHook(hooks_.startCloudTimers, "the cloud timers");
        // The SSDP responder lets other products control the hub: only with "extcontrol" on.
        if (UserDefaults::standardUserDefaults().boolForKey("extcontrol")) runHook(hooks_.startSSDPResponder, "the SSDP responder");
        return;
    }
    // Each step is a separate call, so a hook missing in this process costs one log line and the
    // remaining services are still stopped.
    runHook(hooks_.stopWebService, "the web service");
    runHook(hooks_.removeRemoteAccess, "remote access");
    runHook(hooks_.stopCloudHeartbeat, "the cloud heartbeat");
    runHook(hooks_.closeCloudConnection, "the cloud connection");
    runHook(hooks_.stopSSDPResponder, "the SSDP responder");
    // Without the hub role there is no cloud copy to keep in step.
    runHook(hooks_.stopCloudTimers, "the cloud timers");
}

void AgentPreferencesActions::resetAgent() {
    runHook(hooks_.resetConfiguration, "the configuration reset");
    runHook(hooks_.removeAllTovrins, "the handset list");
    // No sender and no new entry: given these arguments, AgentWindow::updatedList redraws the
    // whole visible table without sorting it.
    if (hooks_.updatedList) hooks_.updatedList(std::nullopt, false);
    Alert::showAlertMessage(ui_, resetCompleteMessage, resetCompleteTitle);
}

void AgentPreferencesActions::generalPreferencesViewControllerResetState(GeneralPreferencesViewController&) {
    resetAgent();
}

void AgentPreferencesActions::generalPreferencesViewControllerSendDiagnostics(GeneralPreferencesViewController&) {
    // With a null queue the upload runs inside this call, before it returns.
    if (!mainQueue_) return runHook(hooks_.uploadLog, "the diagnostics upload");
    // The hook is copied into the block instead of capturing this, so the upload does not need
    // this object any more, and a hook replaced meanwhile does not change a queued upload.
    mainQueue_->async([upload = hooks_.uploadLog] { runHook(upload, "the diagnostics upload"); });
}

// The single-argument overload does the work; the call picks it by its arguments and does not
// recurse.
void AgentPreferencesActions::launchAtLogin(GeneralPreferencesViewController&, bool on) { launchAtLogin(on); }

void AgentPreferencesActions::enableMasterMode(GeneralPreferencesViewController&, bool on) { enableMasterMode(on); }

void AgentPreferencesActions::autoPair(GeneralPreferencesViewController&, bool on) { setDefault(on, "autopair"); }

void AgentPreferencesActions::externalControl(GeneralPreferencesViewController&, bool on) { switchExternalControl(on); }

void AgentPreferencesActions::collectDiagnostics(GeneralPreferencesViewController&, bool on) {
    TovrinConfiguration::setCollectDiagnostics(on);
}
