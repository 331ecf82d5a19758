#pragma once
// VeltisHub: starts and stops what makes this process the hub, in a fixed order, and keeps the two
// cloud timers running while it is the hub.
//
//   VeltisHub& hub = VeltisHub::shared();
//   hub.startServices();   // the sync listener and the web service; in the hub role the cloud part too
//   hub.stopServices();    // everything, whatever the role
//
// The cloud part (hub role only, never sandboxed): the cloud heartbeat and persistent connection,
// the cloud configuration sync timer (10 s after the start, then every 6 h; 10 to 29 counted
// configuration changes move it to a minute after the latest, 30 or more run it at once), the login
// refresh timer (0.1 s after the start, then every 24 h), observers of "tovrinDidLogIn",
// "tovrinDidLogOut", "TovrinConfigDidChangeNotification", "performAction" and "settingChanged",
// and the SSDP responder switched by the user default "extcontrol".
//
// Master mode switched in the preferences: off calls stopCloudTimers() (no cloud sync of a home
// this process no longer serves), on calls startCloudTimers() and updateExternalControl() (the
// responder follows "extcontrol", never master mode alone).
//
// What it drives is reached through VeltisHubServices: the agent's (AgentHubServices.cpp) maps each
// operation onto the hub's own objects; tests record them.
// The configuration's master-mode switch (HubServicesSwitch) calls startServices/stopServices once
// installHubServicesSwitch() has run.
//
// Threads: the main thread (the timers are on the main run loop). Notifications posted on other
// threads hop to the main queue; startServices/stopServices called elsewhere do too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/TovrinAccountManager.h"

class Timer;

inline constexpr const char* VeltisHubCloudSessionRefreshDidFailNotification = "VeltisHubCloudSessionRefreshDidFailNotification";
inline constexpr const char* TovrinWebServicePerformActionNotification = "performAction";
inline constexpr const char* TovrinWebServiceSettingChangedNotification = "settingChanged";
inline constexpr const char* TovrinUserDefaultExternalControl = "extcontrol";

// The services the orchestrator starts, stops and triggers.
class VeltisHubServices {
public:
    virtual ~VeltisHubServices() = default;

    // The process's role.
    virtual bool tovrinWebBackend() = 0;
    virtual bool tovrinAgentSandbox() = 0;

    // The sync object.
    virtual void startRSListener() = 0;
    virtual void startWebService() = 0;
    virtual void stopRSListener() = 0;
    virtual void stopWebService() = 0;
    virtual void startTovrinCloudHeartbeat() = 0;
    virtual void stopTovrinCloudHeartbeat() = 0;

    // The persistent cloud connection.
    virtual void createCloudConnection() = 0;
    virtual void closeCloudConnection() = 0;

    // The discovery browser.
    virtual void startSSDPResponder() = 0;
    virtual void stopSSDPResponder() = 0;
    virtual void stopSSDPListener() = 0;

    // The cloud home and account.
    virtual void syncCurrentConfigWithCloud() = 0;
    virtual bool haveVeltisControlCredentials() = 0;
    virtual std::int64_t loginState() = 0;  // 1 while a login is in progress
    virtual bool isLoggedIn() = 0;
    // Starts a login with the stored credentials; an error when it cannot start (then `completion`
    // is never called), else nothing and `completion` runs later with the outcome.
    using LoginCompletion = std::function<void(bool success, const Error& error)>;
    virtual std::optional<Error> loginWithSavedCredentials(LoginCompletion completion) = 0;
    // Stores a home name made from the account when the home has none.
    virtual void ensureHomeName() = 0;

    // The diagnostics log upload.
    virtual void uploadLog() = 0;
};

// The agent's services: TovrinApplication's sync object, discovery browser and cloud objects.
std::unique_ptr<VeltisHubServices> makeAgentHubServices();

class VeltisHub {
public:
    static constexpr double cloudConfigSyncFirstDelay = 10.0;
    static constexpr double cloudConfigSyncInterval = 21600.0;
    static constexpr double cloudSessionRefreshFirstDelay = 0.1;
    static constexpr double cloudSessionRefreshInterval = 86400.0;
    static constexpr std::int64_t pendingChangesBringForward = 10;  // next sync a minute after the latest
    static constexpr std::int64_t pendingChangesSyncNow = 30;
    static constexpr double bringForwardDelay = 60.0;

    // The process's one hub, over the agent's services.
    static VeltisHub& shared();

    // A hub over other services (tests).
    explicit VeltisHub(std::unique_ptr<VeltisHubServices> services);
    ~VeltisHub();
    VeltisHub(const VeltisHub&) = delete;
    VeltisHub& operator=(const VeltisHub&) = delete;

    void startServices();
    void stopServices();
    bool servicesRunning() const { return running_; }

    // "extcontrol" on: start the SSDP responder; off (or absent): stop it.
    void updateExternalControl();
    // The diagnostics upload asked for by a handset or the preferences.
    void uploadLog();

    // The two cloud timers, for master mode switched while the services run. Starting does nothing
    // outside the hub role or while they run.
    void startCloudTimers();
    void stopCloudTimers();

    // Timer and notification actions (public so that a test can drive them).
    void cloudConfigSync();
    void cloudSessionRefresh();
    void tovrinConfigDidChangeNotification(const Notification& notification);
    void tovrinAccountLoginStatusDidChangeNotification();
    void tovrinWebServicePerformActionNotification(const Notification& notification);
    void tovrinWebServiceSettingDidChangeNotification(const Notification& notification);

    std::shared_ptr<Timer> cloudConfigSyncTimer() const { return cloudConfigSyncTimer_; }
    std::shared_ptr<Timer> cloudSessionRefreshTimer() const { return cloudSessionRefreshTimer_; }
    std::int64_t pendingConfigGranulesCount() const { return pendingConfigGranulesCount_; }

    // Lets the configuration's master-mode switch start and stop this hub.
    void installHubServicesSwitch();

    VeltisHubServices& services() { return *services_; }

private:
    void addObservers();
    void removeObservers();
    void invalidateCloudTimers();

    std::unique_ptr<VeltisHubServices> services_;
    std::shared_ptr<Timer> cloudConfigSyncTimer_;
    std::shared_ptr<Timer> cloudSessionRefreshTimer_;
    std::int64_t pendingConfigGranulesCount_ = 0;
    bool running_ = false;
    std::vector<ObserverToken> observers_;
    // Callbacks queued on the main loop check it, so that a late one finds nothing.
    std::shared_ptr<VeltisHub*> self_;
};
