#pragma once
// AgentPreferencesActions: what the "General" pane's switches do to the running hub (the pane's
// delegate). The services it drives belong to others, so it reaches them through hooks; an
// unset hook is skipped with a log line, never pretended.
//
//   AgentPreferencesActions::Hooks hooks = AgentPreferencesActions::standardHooks();
//   hooks.uploadLog = [&] { diagnostics.uploadLog(true); };
//   AgentPreferencesActions actions(ui, hooks);
//   GeneralPreferencesViewController pane(ui, actions);
//
// What each switch does:
//   launchAtLogin    "loginstart" := flag (synchronised); writes or removes the user unit
//                    (LaunchAtLogin); a failure is logged, the setting stays as asked.
//   enableMasterMode the configuration's master-mode setting (services not switched there), then the
//                    web service starts. On: cloud heartbeat, cloud connection, and the SSDP
//                    responder only while "extcontrol" is on. Off: web
//                    service stopped, remote-access settings, credentials and certificate removed,
//                    heartbeat, cloud connection and SSDP responder stopped, and the cloud timers
//                    (the 6-hour configuration sync) stopped.
//   autoPair         "autopair" := flag (synchronised).
//   externalControl  switchExternalControl: "extcontrol" := flag (synchronised) and "settingChanged"
//                    {"settingName": "extcontrol"} posted, on which the orchestrator switches the
//                    SSDP responder.
//   collectDiagnostics  TovrinConfiguration::setCollectDiagnostics.
//   send diagnostics    uploadLog on the main queue.
//   reset            resetAgent: the configuration reset to a new empty home (caches not kept,
//                    logged out), every handset forgotten, the handset list refreshed, and the
//                    notice "Reset Complete".
//
// Threads: main run loop only.

#include <functional>
#include <optional>
#include <string>

#include "agent/GeneralPreferences.h"

class DispatchQueue;

class AgentPreferencesActions : public GeneralPreferencesDelegate {
public:
    static constexpr const char* resetCompleteTitle = "Reset Complete";
    static constexpr const char* resetCompleteMessage =
        "Veltis Hub has been reset. Veltis Control devices must be re-paired with Veltis Hub to enable "
        "synchronization.";

    struct Hooks {
        // The configuration's master-mode setting, without switching services.
        std::function<void(bool)> setMasterMode;
        std::function<void()> startWebService;
        std::function<void()> stopWebService;
        std::function<void()> startCloudHeartbeat;
        std::function<void()> stopCloudHeartbeat;
        std::function<void()> createCloudConnection;
        std::function<void()> closeCloudConnection;
        // The SSDP responder (replies to device searches, through which other products control
        // the hub).
        std::function<void()> startSSDPResponder;
        std::function<void()> stopSSDPResponder;
        // Remote-access settings, credentials and the hub certificate.
        std::function<void()> removeRemoteAccess;
        // The orchestrator's cloud timers.
        std::function<void()> stopCloudTimers;
        // The diagnostics upload, asked by the user.
        std::function<void()> uploadLog;
        // The configuration reset to a new, empty home.
        std::function<void()> resetConfiguration;
        std::function<void()> removeAllTovrins;
        std::function<void(const std::optional<std::string>& sender, bool isNew)> updatedList;
        // Writes or removes the launch-at-login unit; false when it could not.
        std::function<bool(bool)> setLaunchAtLogin;
    };

    // Hooks onto what exists in this process: the configuration, the sync object's web service,
    // remote-access clean-up, the launch-at-login unit. The rest stays empty for the owner to set.
    static Hooks standardHooks();

    AgentPreferencesActions(UserInterfacePort& ui, Hooks hooks);
    AgentPreferencesActions(UserInterfacePort& ui, Hooks hooks, DispatchQueue* mainQueue);

    Hooks& hooks() { return hooks_; }

    // "extcontrol" := flag, synchronised, and "settingChanged" posted for it.
    static void switchExternalControl(bool flag);
    void resetAgent();

    // --- GeneralPreferencesDelegate ---
    void generalPreferencesViewControllerResetState(GeneralPreferencesViewController&) override;
    void generalPreferencesViewControllerSendDiagnostics(GeneralPreferencesViewController&) override;
    void launchAtLogin(GeneralPreferencesViewController&, bool on) override;
    void enableMasterMode(GeneralPreferencesViewController&, bool on) override;
    void autoPair(GeneralPreferencesViewController&, bool on) override;
    void externalControl(GeneralPreferencesViewController&, bool on) override;
    void collectDiagnostics(GeneralPreferencesViewController&, bool on) override;

    // The same, without a pane (the delegate's operations do not depend on it).
    void launchAtLogin(bool on);
    void enableMasterMode(bool on);

private:
    UserInterfacePort& ui_;
    Hooks hooks_;
    DispatchQueue* mainQueue_;
};
