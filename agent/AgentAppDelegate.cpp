/*
 * Brings the hub agent up and down and joins its parts together. The constructor builds the helper
 * objects and gives them hooks that call back into this delegate. Start-up then registers the
 * delegate and the handset list with the shared application, configuration and sync objects, loads
 * the home, starts the hub's services, and only afterwards creates the timers and observers. From
 * there, work arrives through timer ticks, notifications and menu actions. Termination stops those
 * sources and waits for saves, while the destructor also takes back the registrations, so the
 * delegate must outlive everything that can still call it.
 */
#include "agent/AgentAppDelegate.h"

#include <atomic>

#include "activities/ActivityControllerManager.h"
#include "activities/TriggerController.h"
#include "agent/AboutWindow.h"
#include "agent/ActionSheet.h"
#include "agent/AgentHandsetList.h"
#include "agent/AgentHostCommands.h"
#include "agent/AgentPairingDialogs.h"
#include "agent/AgentPreferencesActions.h"
#include "agent/AgentWindow.h"
#include "agent/Alert.h"
#include "agent/DiagnosticsUpload.h"
#include "agent/HostControlLoader.h"
#include "agent/LogindWakeObserver.h"
#include "agent/GeneralPreferences.h"
#include "agent/TovrinKitBundle.h"
#include "agent/UserInterfacePort.h"
#include "agent/VeltisHub.h"
#include "codesets/SupportFileManager.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinDeviceTypes.h"
#include "discovery/ServiceBrowser.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "medialibrary/PlexMediaServerLibrary.h"
#include "medialibrary/VLCMediaLibrary.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "sync/TovrinGranuleSyncQueue.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "webservice/HlsServiceManager.h"

namespace {

// Written as the last step of start-up, and cleared at termination or destruction only if it still
// names the delegate that is ending. A delegate that started later therefore keeps its entry when
// an earlier one goes.
std::atomic<AgentAppDelegate*> runningDelegate{nullptr};

constexpr const char* RemoteAccessServiceAgentCommandNotification = "RemoteAccessServiceAgentCommandNotification";

}  // namespace

// The hooks built here capture `this` and look up members such as `handsetList_` when they are
// called, not when they are made. They may therefore refer to members that are still null at this
// point, as long as no hook is called before the constructor has finished.
AgentAppDelegate::AgentAppDelegate(UserInterfacePort& userInterface, VeltisHub& hub)
    : userInterface_(userInterface),
      hub_(hub),
      supportFileFetcher_([](const std::string& name) { SupportFileManager::shared().fetchRemoteFilename(name); }) {
    AgentShellHooks shell;
    shell.showAlertMessage = [this](const std::string& message, const std::string& title) { showAlertMessage(message, title); };
    shell.showActionSheet = [this](const std::vector<ActionSheet::Button>& buttons, const std::string& message, const std::string& title) {
        ActionSheet::showActionSheetButtons(userInterface_, buttons, message, title);
    };
    handsetList_ = std::make_unique<AgentHandsetList>(shell);
    // Held by shared pointer because the handlers installed during start-up keep their own copies.
    // A command being handled on another thread then keeps the object alive even after the
    // delegate has gone.
    hostCommands_ = std::make_shared<AgentHostCommands>(makeHostControlOnDemand(), AgentHostCommands::replyOverSyncStream);
    pairingDialogs_ = std::make_unique<AgentPairingDialogs>(userInterface_, shell, [this] { showAgentWindow(); });

    // Begins with the standard hooks and replaces those that need this delegate's hub, handset
    // list or log upload. Hooks not assigned below keep their standard behaviour.
    AgentPreferencesActions::Hooks preferences = AgentPreferencesActions::standardHooks();
    preferences.startWebService = [this] { hub_.services().startWebService(); };
    preferences.stopWebService = [this] { hub_.services().stopWebService(); };
    preferences.startCloudHeartbeat = [this] { hub_.services().startTovrinCloudHeartbeat(); };
    preferences.stopCloudHeartbeat = [this] { hub_.services().stopTovrinCloudHeartbeat(); };
    preferences.createCloudConnection = [this] { hub_.services().createCloudConnection(); };
    preferences.closeCloudConnection = [this] { hub_.services().closeCloudConnection(); };
    preferences.startSSDPResponder = [this] { hub_.services().startSSDPResponder(); };
    preferences.stopSSDPResponder = [this] { hub_.services().stopSSDPResponder(); };
    preferences.startCloudTimers = [this] { hub_.startCloudTimers(); };
    preferences.stopCloudTimers = [this] { hub_.stopCloudTimers(); };
    preferences.uploadLog = [this] { uploadLog(true); };
    preferences.removeAllTovrins = [this] { handsetList_->removeAllTovrins(); };
    preferences.updatedList = [this](const std::optional<std::string>& sender, bool isNew) { handsetList_->updatedList(sender, isNew); };
    preferencesActions_ = std::make_unique<AgentPreferencesActions>(userInterface_, std::move(preferences));
}

// Works whether or not applicationWillTerminate ran first: the timers are tested for null, and the
// observer list may already be empty. The callbacks that capture `this` are withdrawn before any
// member is destroyed.
AgentAppDelegate::~AgentAppDelegate() {
    removeObservers();
    if (announceTimer_) announceTimer_->invalidate();
    if (periodicTimer_) periodicTimer_->invalidate();
    // A failed compare-exchange writes the value it found into its first argument, so a local copy
    // is passed instead of `this`.
    AgentAppDelegate* self = this;
    runningDelegate.compare_exchange_strong(self, nullptr);
    TovrinApplication& application = TovrinApplication::shared();
    // Each registration is withdrawn only if it still points here. Clearing it without the test
    // would cut off another delegate that had since taken the place.
    if (application.delegate() == this) application.setDelegate(nullptr);
    if (TovrinConfiguration::shared().delegate() == this) TovrinConfiguration::shared().setDelegate(nullptr);
    // Nothing keeps calling into the list once it is gone.
    if (application.tovrinSync().delegate() == handsetList_.get()) application.tovrinSync().setDelegate(nullptr);
    // The monitor can be null, so it is tested before its delegate is compared with the handset
    // list.
    if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor(); monitor && monitor->delegate() == handsetList_.get()) {
        application.setTovrinCodeSetMonitorDelegate(nullptr);
    }
    // `agentWindow_` is declared after `handsetList_` and so is destroyed before it. Taking the
    // window away here keeps the list from holding a dangling pointer in between.
    handsetList_->setWindow(nullptr);
    // Stops new commands from reaching the handler. One already running still has `hostCommands_`
    // through the handler's shared pointer.
    TovrinSyncService::shared().setAgentCommandHandler(nullptr);
}

AgentAppDelegate* AgentAppDelegate::sharedAppDelegate() { return runningDelegate.load(); }

// The order matters. Role, delegates and resources are set before the application is prepared, the
// home is loaded before the services start, and the timers and observers come after both, so their
// callbacks find a loaded configuration and a handset list that has its window.
void AgentAppDelegate::applicationDidFinishLaunching() {
    TovrinApplication& application = TovrinApplication::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    sweepTemporaryFilesOfEarlierRuns();

    application.setTovrinAgent(true);
    application.setDelegate(this);
    configuration.setDelegate(this);
    application.setResources(TovrinKitBundle::tovrinCoreResources());
    TovrinCodeSetMonitor::setupDatabaseLocation();
    application.setAppClass(TovrinAppClass::hubAgent);
    application.prepareApplicationWithQualifier(std::nullopt);
    application.launchedApplicationWithQualifier(std::nullopt);
    // No crash-reporting client runs on Linux: a crash leaves a core dump to the system's handler.

    TovrinSync& sync = application.tovrinSync();
    sync.setDelegate(handsetList_.get());
    application.setTovrinCodeSetMonitorDelegate(handsetList_.get());
    // Must come before the first ping, which periodicRepeat(false) can send near the end of this
    // method.
    if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor()) monitor->setDelayFirstPing(true);
    application.reloadUserCodes();
    // Media-library replies are read into the guide's items from the first reply on.
    KodiMediaLibraryReaders::install();
    VLCMediaLibrary::install();
    PlexMediaServerLibrary::install();
    // The device parsers tell the discovery browser of new manifests.
    ServiceBrowser::installParserNotices();
    // A cloud that refuses an activity's command asks the browser for a new token.
    ServiceBrowser::installTokenRequests();
    // A true result does not prove that a home was loaded. Together with an empty configuration it
    // marks the failed load that is logged below, whereas an ordinary first start gives false and
    // logs nothing.
    const bool foundHome = configuration.loadRoomsSaveAndBroadcast(true);
    // Called directly because the observer that repeats this check on configuration changes is
    // added only later, so it misses whatever the load has just broadcast.
    preloadTranscoderForCameras();

    // Handsets' sync events reach the configuration only once the service is connected to it.
    TovrinGranuleSyncQueue::connectSyncService();
    // Host control only from the authenticated sync stream; datagrams never carry it here.
    TovrinSyncService::shared().setAgentCommandHandler([commands = hostCommands_](const Dictionary& event) { commands->handleSyncEvent(event); });
    // Installed before the services start, so the switch is already in place when they run.
    hub_.installHubServicesSwitch();
    hub_.startServices();

    if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor()) monitor->updateMissingCodeSets();
    // The number of entries decides, not `foundHome`: any loaded content keeps the home, and only
    // an empty configuration is given a new identifier.
    if (configuration.tovrinData().count() > 0) {
        sync.setAnyHome(false);
    } else {
        // A file that could not be loaded was kept aside; the home the user had is gone until
        // someone restores it, which the user must hear of.
        if (foundHome) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault,
                             "applicationDidFinishLaunching: no home could be loaded from \"%@\"; started a new, empty home",
                             TovrinConfiguration::configurationFilePath());
        }
        configuration.resetConfigurationAdoptHome(stringWithUUID(), false, true, /*keepFiles=*/true);
    }

    activateStatusMenu();
    // The window is made once and kept, so another start of the same delegate would reuse it. Its
    // hooks go through the handset list and the pairing dialogs, which the constructor has already
    // made.
    if (!agentWindow_) {
        AgentWindow::Hooks window;
        window.tovrinList = [this] { return handsetList_->tovrinList(); };
        window.replaceTovrins = [this](const Array& sorted) { handsetList_->replaceTovrins(sorted); };
        window.pairWithAgent = [this](const Dictionary& record) { pairingDialogs_->pairWithAgent(record); };
        agentWindow_ = std::make_unique<AgentWindow>(userInterface_, std::move(window));
        handsetList_->setWindow(agentWindow_.get());
    }
    application.triggerController().watchDeviceTriggers();
    const Value showWindow = UserDefaults::standardUserDefaults().objectForKey(TovrinUserDefaultShowWindow);
    // An absent setting shows the window, so a first start is visible. A stored true shows it too;
    // a stored false, or a value that cannot be read as a boolean, leaves it hidden.
    if (showWindow.isNil() || showWindow.asBool().value_or(false)) showAgentWindow();

    sync.sendAnnounce(false);
    // The announcement just sent is not counted. Three fast ticks follow, about 0.2, 0.4 and 0.6 s
    // after the timer starts, and the third one changes to the slow timer.
    announceRepeats_ = announceFastRepeats;
    announceTimer_ = Timer::scheduledTimer(RunLoop::main(), announceFastInterval, true, [this](Timer&) { announceRepeat(); });
    periodicTimer_ = Timer::scheduledTimer(RunLoop::main(), periodicInterval, true, [this](Timer&) { periodicRepeat(true); });
    addObservers();
    // Passing false runs the ping and the URL check at once but leaves the support-file request
    // for the first timer tick.
    periodicRepeat(false);
    ActivityControllerManager::shared();

    launched_ = true;
    // Published last, so sharedAppDelegate() does not return this delegate while it is still
    // starting.
    runningDelegate.store(this);
}

// Goodbye goes out before the services stop, while they can still carry it. The registrations with
// the application, configuration and sync objects stay in place until the destructor, so the
// delegate must not be used as if it were already detached.
void AgentAppDelegate::applicationWillTerminate() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "applicationWillTerminate");
    TovrinApplication& application = TovrinApplication::shared();
    application.tovrinSync().sendGoodbye();
    hub_.stopServices();
    TovrinGranuleSyncQueue::disconnectSyncService();
    if (announceTimer_) announceTimer_->invalidate();
    // Resetting the pointer as well as invalidating the timer lets the destructor skip it, and
    // announceTimer() then returns null.
    announceTimer_.reset();
    if (periodicTimer_) periodicTimer_->invalidate();
    periodicTimer_.reset();
    removeObservers();
    application.triggerController().disableTriggers();

    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    // Remembers whether the handset window is open; the next start reads this value to decide
    // whether to show it.
    defaults.setBool(userInterface_.isHandsetWindowVisible(), TovrinUserDefaultShowWindow);
    defaults.synchronize();
    handsetList_->removeAllTovrins();
    // Every change already made is on disk before the process goes.
    TovrinConfiguration::shared().waitForSaves();

    launched_ = false;
    AgentAppDelegate* self = this;
    runningDelegate.compare_exchange_strong(self, nullptr);
}

void AgentAppDelegate::sweepTemporaryFilesOfEarlierRuns() {
    // Off the main thread: the caches hold the code-set database, thousands of files. Saves of this
    // run are left alone by the sweep, so nothing needs to wait for it.
    DispatchQueue::global().async([settings = Directories::settingsDirectory(), caches = Directories::cachesDirectory()] {
        // The folder names were copied into the block and the method is static, so the sweep uses
        // nothing of the delegate and may still be running after it is gone.
        for (const std::string& folder : {settings, caches}) {
            for (const std::string& path : AtomicFile::sweepTemporaryFiles(folder)) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "removed \"%@\", left by a save that was cut short", path);
            }
        }
    });
}

// Reached through `wakeObserver_` on the main run loop. It repeats the call that start-up makes
// for device triggers and leaves timers and services as they are.
void AgentAppDelegate::receiveWakeNote() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "AgentAppDelegate: woke from sleep, watching device triggers again");
    TovrinApplication::shared().triggerController().watchDeviceTriggers();
}

// Sends one announcement per tick and, while in the fast phase, counts down to the slow one.
// Starting from 3, the ticks compare 3, 2 and 1 with 1, so the third tick goes on to replace the
// timer and leaves the counter at 0.
void AgentAppDelegate::announceRepeat() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "AgentAppDelegate: Announce Repeat");
    TovrinApplication::shared().tovrinSync().sendAnnounce(false);
    // The counter keeps falling after the switch, so it never meets 1 again.
    if (announceRepeats_-- != 1) return;
    // The fast timer repeats, so it has to be invalidated; otherwise it would go on announcing
    // every 0.2 s beside the new one.
    if (announceTimer_) announceTimer_->invalidate();
    announceTimer_ = Timer::scheduledTimer(RunLoop::main(), announceInterval, true, [this](Timer&) { announceRepeat(); });
}

// The ping and the URL check happen on every call. The support file is requested once in the
// delegate's life, on the first call that comes from the timer.
void AgentAppDelegate::periodicRepeat(bool fromTimer) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "AgentAppDelegate: Periodic Repeat");
    TovrinApplication& application = TovrinApplication::shared();
    if (application.codesetSupport()) {
        if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor()) monitor->ping();
    }
    application.serviceBrowser().checkURLReset();
    if (!fromTimer || supportFileRequested_) return;
    // Set before the fetcher is tried, so a missing fetcher is logged once rather than every
    // minute, and later ticks do not ask again.
    supportFileRequested_ = true;
    if (supportFileFetcher_) {
        supportFileFetcher_(TovrinSupportFileGCM);
    } else {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "periodicRepeat: no support-file fetcher; \"%@\" not requested",
                         TovrinSupportFileGCM);
    }
}

void AgentAppDelegate::veltisHubCloudSessionRefreshDidFail(const Notification&) {}

// Has to be called before the first periodic tick to affect the request made there. An empty
// function is accepted and leads to a logged warning instead of a request.
void AgentAppDelegate::setSupportFileFetcher(std::function<void(const std::string&)> fetcher) {
    supportFileFetcher_ = std::move(fetcher);
}

void AgentAppDelegate::showAlertMessage(const std::string& message, const std::string& title) {
    Alert::showAlertMessage(userInterface_, message, title);
}

// Buttons arrive here as records and are turned into ActionSheet buttons through the activity
// resolver. The shell hook made in the constructor receives finished buttons and skips that step.
void AgentAppDelegate::showActionSheetButtons(const Array& buttons, const std::string& message, const std::string& title) {
    ActionSheet::showActionSheetButtons(userInterface_, ActionSheet::buttonsFromRecords(buttons, ActionSheet::activityRunResolver),
                                        message, title);
}

void AgentAppDelegate::resetConfigurationAdoptHome(const std::optional<std::string>& home) { handsetList_->resetConfigurationAdoptHome(home); }

void AgentAppDelegate::resetOtherHomeDetected() { handsetList_->resetOtherHomeDetection(); }

void AgentAppDelegate::activateStatusMenu() {
    userInterface_.showStatusItem(
        statusItemWithActions([this] { showAgentWindow(); }, [this] { showAboutWindow(); }, [this] { openPreferences(); }));
}

// Before start-up has created `agentWindow_`, the request goes straight to the user interface
// port, so the pairing dialogs' hook can be called at any time.
void AgentAppDelegate::showAgentWindow() {
    if (agentWindow_) {
        agentWindow_->showWindow();
    } else {
        userInterface_.showHandsetWindow();
    }
}

void AgentAppDelegate::showAboutWindow() { userInterface_.showAboutWindow(aboutWindowFields()); }

// Creates the controller on first use and shows the same one again afterwards. It is given
// `*preferencesActions_`, which is declared earlier in the class and so is destroyed after it.
void AgentAppDelegate::openPreferences() {
    if (!preferencesWindowController_) {
        preferencesWindowController_ = std::make_unique<GeneralPreferencesViewController>(userInterface_, *preferencesActions_);
    }
    preferencesWindowController_->showWindow();
}

void AgentAppDelegate::uploadLog(bool showAlert) { DiagnosticsUpload::shared().uploadLog(showAlert); }

// Runs at start-up and again on each configuration change until a camera is found. After that the
// flag stays set, so later changes return at once even if the camera is removed.
void AgentAppDelegate::preloadTranscoderForCameras() {
    if (transcoderPreloaded_) return;
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& device : *devices) {
            // A device whose type is missing or not an integer yields an empty optional, which
            // compares unequal to the camera type and is skipped.
            if (device.objectForKey("type").asInteger() != TovrinDeviceTypes::videoCameraType) continue;
            transcoderPreloaded_ = true;
            HlsServiceManager::shared().preloadInBackground();
            return;
        }
    }
}

void AgentAppDelegate::addObservers() {
    // A filled list means the observers are already in place; adding them again would run each
    // callback twice per notification.
    if (!observers_.empty()) return;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Callbacks that use `this` are delivered on the main queue, to keep the delegate on its one
    // thread. The remote command below runs on the posting thread and so captures only the shared
    // `hostCommands_`.
    observers_.push_back(center.addObserverForName(TovrinConfigDidChangeNotification, nullptr, &DispatchQueue::main(),
                                                   [this](const Notification&) { preloadTranscoderForCameras(); }));
    handsetList_->startObserving();
    // Remote access posts only what its pinned stream carried; on the posting thread.
    observers_.push_back(center.addObserverForName(RemoteAccessServiceAgentCommandNotification, nullptr, nullptr,
                                                   [commands = hostCommands_](const Notification& note) {
        // A note without a command passes an empty string, and one without parameters passes an
        // empty dictionary, so the handler always receives both arguments.
        commands->handleAgentCommand(note.userInfo.stringForKey("command").value_or(""),
                                     note.userInfo.objectForKey("params").asDictionary().value_or(Dictionary::make()));
    }));
    pairingDialogs_->startObserving();
    observers_.push_back(center.addObserverForName(VeltisHubCloudSessionRefreshDidFailNotification, nullptr, &DispatchQueue::main(),
                                                   [this](const Notification& note) { veltisHubCloudSessionRefreshDidFail(note); }));
    wakeObserver_ = LogindWakeObserver::start(RunLoop::main(), [this] { receiveWakeNote(); });
}

// Runs at termination and again in the destructor, where the token list is already empty. Clearing
// the list also lets addObservers register afresh, since it returns early while tokens remain.
void AgentAppDelegate::removeObservers() {
    for (const ObserverToken& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
    handsetList_->stopObserving();
    pairingDialogs_->stopObserving();
    wakeObserver_.reset();
}
