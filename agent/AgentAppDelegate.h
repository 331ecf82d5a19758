#pragma once
// AgentAppDelegate: the one controller of the agent's shell. It brings the hub up in a fixed order,
// keeps the announce and periodic timers, and takes it down again.
//
//   HeadlessUserInterface ui;
//   AgentAppDelegate delegate(ui, VeltisHub::shared());
//   delegate.applicationDidFinishLaunching();   // on the main thread, before the main loop runs
//   RunLoop::main().run();                       // until SIGINT or SIGTERM stops it
//   delegate.applicationWillTerminate();         // goodbye, services stopped, timers gone, saved
//
// Start-up: the application object takes the hub-agent role with this delegate, the configuration
// and the code-set monitor get it too, the shipped code-set index is installed, the application is
// prepared and launched ("mastermode" written when absent), user codes are reloaded, the home is
// loaded, saved and broadcast, the hub's services start, missing code sets are fetched, an empty
// home is reset to a new identifier (with logout), the status item and the handset window come up,
// device triggers are watched, the hub announces itself (now, three more times 0.2 s apart, then
// every 30 s), the 60 s periodic timer starts, the observers are added, and the periodic work runs
// once directly. The support file "gcm" is requested at the first tick of the periodic timer only.
//
// The shell's other concerns are objects of their own that the delegate owns and installs: the
// handset list (the sync object's, the code-set monitor's and, through the delegate, the
// configuration's delegate), the pairing dialogs, the handset window, the preferences actions
// (with the orchestrator's cloud timers and the diagnostics upload behind them).
//
// On Linux there is no crash-reporting client: that start-up step does nothing. Waking from sleep
// (receiveWakeNote) re-arms the device triggers; the observers include logind's wake signal
// (LogindWakeObserver), which calls it.
//
// Threads: the main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/TovrinApplicationDelegate.h"
#include "config/TovrinConfiguration.h"
#include "platform/NotificationCenter.h"

class AgentHandsetList;
class AgentHostCommands;
class AgentPairingDialogs;
class AgentPreferencesActions;
class AgentWindow;
class GeneralPreferencesViewController;
class LogindWakeObserver;
class Timer;
class UserInterfacePort;
class VeltisHub;

inline constexpr const char* TovrinUserDefaultShowWindow = "showwindow";
inline constexpr const char* TovrinSupportFileGCM = "gcm";

class AgentAppDelegate : public TovrinApplicationDelegate, public TovrinConfigurationDelegate {
public:
    static constexpr double announceFastInterval = 0.2;
    static constexpr std::int64_t announceFastRepeats = 3;
    static constexpr double announceInterval = 30.0;
    static constexpr double periodicInterval = 60.0;

    // The hub is not owned; it must outlive the delegate.
    AgentAppDelegate(UserInterfacePort& userInterface, VeltisHub& hub);
    ~AgentAppDelegate() override;
    AgentAppDelegate(const AgentAppDelegate&) = delete;
    AgentAppDelegate& operator=(const AgentAppDelegate&) = delete;

    // The delegate that is running the application (the last one that started and has not ended),
    // or nullptr.
    static AgentAppDelegate* sharedAppDelegate();

    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    // The computer woke from sleep.
    void receiveWakeNote();
    // The announce timer's action.
    void announceRepeat();
    // The periodic timer's action; `fromTimer` false for the direct call at the end of start-up.
    void periodicRepeat(bool fromTimer);
    void veltisHubCloudSessionRefreshDidFail(const Notification& notification);

    // Where a support file is requested (by default SupportFileManager::shared()).
    void setSupportFileFetcher(std::function<void(const std::string& name)> fetcher);

    // The status menu's three actions.
    void activateStatusMenu();
    void showAgentWindow();
    void showAboutWindow();
    void openPreferences();
    // The user's send-diagnostics button.
    void uploadLog(bool showAlert);

    std::shared_ptr<Timer> announceTimer() const { return announceTimer_; }
    std::shared_ptr<Timer> periodicTimer() const { return periodicTimer_; }
    std::int64_t announceRepeats() const { return announceRepeats_; }
    bool launched() const { return launched_; }
    UserInterfacePort& userInterface() { return userInterface_; }
    VeltisHub& hub() { return hub_; }
    AgentHandsetList& handsetList() { return *handsetList_; }
    AgentPairingDialogs& pairingDialogs() { return *pairingDialogs_; }
    AgentPreferencesActions& preferencesActions() { return *preferencesActions_; }
    AgentWindow* agentWindow() { return agentWindow_.get(); }

    // TovrinApplicationDelegate
    void showAlertMessage(const std::string& message, const std::string& title) override;
    void showActionSheetButtons(const Array& buttons, const std::string& message, const std::string& title) override;
    // TovrinConfigurationDelegate: the handset list answers.
    void resetConfigurationAdoptHome(const std::optional<std::string>& home) override;
    void resetOtherHomeDetected() override;

private:
    void addObservers();
    void removeObservers();
    // A home with a camera plays it through the transcoder: it loads in the background, off the
    // first viewer's path (a home without one loads it only once /transcode is asked).
    void preloadTranscoderForCameras();
    // Removes the temporary files that saves of earlier runs left when they were cut short.
    static void sweepTemporaryFilesOfEarlierRuns();

    UserInterfacePort& userInterface_;
    VeltisHub& hub_;
    std::shared_ptr<Timer> announceTimer_;
    std::shared_ptr<Timer> periodicTimer_;
    std::int64_t announceRepeats_ = 0;
    bool launched_ = false;
    bool supportFileRequested_ = false;
    bool transcoderPreloaded_ = false;
    std::function<void(const std::string&)> supportFileFetcher_;
    std::vector<ObserverToken> observers_;
    std::unique_ptr<LogindWakeObserver> wakeObserver_;
    std::unique_ptr<AgentHandsetList> handsetList_;
    // Shared with the sync service's handler, which may still run on a stream thread.
    std::shared_ptr<AgentHostCommands> hostCommands_;
    std::unique_ptr<AgentPairingDialogs> pairingDialogs_;
    std::unique_ptr<AgentPreferencesActions> preferencesActions_;
    std::unique_ptr<AgentWindow> agentWindow_;
    std::unique_ptr<GeneralPreferencesViewController> preferencesWindowController_;
};
