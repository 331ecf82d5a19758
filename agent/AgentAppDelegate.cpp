#include "agent/AgentAppDelegate.h"

#include <atomic>

#include "activities/ActivityControllerManager.h"
#include "activities/TriggerController.h"
#include "agent/UserInterfacePort.h"
#include "agent/VeltisHub.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/TovrinApplication.h"
#include "discovery/ServiceBrowser.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "sync/TovrinSync.h"

namespace {

std::atomic<AgentAppDelegate*> runningDelegate{nullptr};

// Notifications the shell observes whose handlers belong to its other objects; until those are
// installed they are only logged.
constexpr const char* RemoteAccessServiceAgentCommandNotification = "RemoteAccessServiceAgentCommandNotification";
constexpr const char* RemoteAccessServiceRepairNotification = "RemoteAccessServiceRepairNotification";
constexpr const char* TovrinSyncServicePairRequestNotification = "TovrinSyncServicePairRequestNotification";
constexpr const char* TovrinSyncServicePairUpdateNotification = "TovrinSyncServicePairUpdateNotification";

}  // namespace

AgentAppDelegate::AgentAppDelegate(UserInterfacePort& userInterface, VeltisHub& hub) : userInterface_(userInterface), hub_(hub) {}

AgentAppDelegate::~AgentAppDelegate() {
    removeObservers();
    if (announceTimer_) announceTimer_->invalidate();
    if (periodicTimer_) periodicTimer_->invalidate();
    AgentAppDelegate* self = this;
    runningDelegate.compare_exchange_strong(self, nullptr);
    TovrinApplication& application = TovrinApplication::shared();
    if (application.delegate() == this) application.setDelegate(nullptr);
    if (TovrinConfiguration::shared().delegate() == this) TovrinConfiguration::shared().setDelegate(nullptr);
}

AgentAppDelegate* AgentAppDelegate::sharedAppDelegate() { return runningDelegate.load(); }

void AgentAppDelegate::applicationDidFinishLaunching() {
    TovrinApplication& application = TovrinApplication::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();

    application.setTovrinAgent(true);
    application.setDelegate(this);
    configuration.setDelegate(this);
    TovrinCodeSetMonitor::setupDatabaseLocation();
    application.setAppClass(2);
    application.prepareApplicationWithQualifier(std::nullopt);
    application.launchedApplicationWithQualifier(std::nullopt);
    // No crash-reporting client runs on Linux: a crash leaves a core dump to the system's handler.

    TovrinSync& sync = application.tovrinSync();
    if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor()) monitor->setDelayFirstPing(true);
    application.reloadUserCodes();
    configuration.loadRoomsSaveAndBroadcast(true);

    hub_.installHubServicesSwitch();
    hub_.startServices();

    if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor()) monitor->updateMissingCodeSets();
    if (configuration.tovrinData().count() > 0) {
        sync.setAnyHome(false);
    } else {
        configuration.resetConfigurationAdoptHome(stringWithUUID(), false, true);
    }

    application.triggerController().watchDeviceTriggers();
    const Value showWindow = UserDefaults::standardUserDefaults().objectForKey(TovrinUserDefaultShowWindow);
    if (showWindow.isNil() || showWindow.asBool().value_or(false)) userInterface_.showHandsetWindow();

    sync.sendAnnounce(false);
    announceRepeats_ = announceFastRepeats;
    announceTimer_ = Timer::scheduledTimer(RunLoop::main(), announceFastInterval, true, [this](Timer&) { announceRepeat(); });
    periodicTimer_ = Timer::scheduledTimer(RunLoop::main(), periodicInterval, true, [this](Timer&) { periodicRepeat(true); });
    addObservers();
    periodicRepeat(false);
    ActivityControllerManager::shared();

    launched_ = true;
    runningDelegate.store(this);
}

void AgentAppDelegate::applicationWillTerminate() {
    TovrinLogMessage(3, TovrinLogContextDefault, "applicationWillTerminate");
    TovrinApplication& application = TovrinApplication::shared();
    application.tovrinSync().sendGoodbye();
    hub_.stopServices();
    if (announceTimer_) announceTimer_->invalidate();
    announceTimer_.reset();
    if (periodicTimer_) periodicTimer_->invalidate();
    periodicTimer_.reset();
    removeObservers();
    application.triggerController().disableTriggers();

    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(userInterface_.isHandsetWindowVisible(), TovrinUserDefaultShowWindow);
    defaults.synchronize();
    // Every change already made is on disk before the process goes.
    TovrinConfiguration::shared().waitForSaves();

    launched_ = false;
    AgentAppDelegate* self = this;
    runningDelegate.compare_exchange_strong(self, nullptr);
}

void AgentAppDelegate::receiveWakeNote() {
    TovrinLogMessage(3, TovrinLogContextDefault, "AgentAppDelegate: woke from sleep, watching device triggers again");
    TovrinApplication::shared().triggerController().watchDeviceTriggers();
}

void AgentAppDelegate::announceRepeat() {
    TovrinLogMessage(3, TovrinLogContextDefault, "AgentAppDelegate: Announce Repeat");
    TovrinApplication::shared().tovrinSync().sendAnnounce(false);
    // The counter keeps falling after the switch, so it never meets 1 again.
    if (announceRepeats_-- != 1) return;
    if (announceTimer_) announceTimer_->invalidate();
    announceTimer_ = Timer::scheduledTimer(RunLoop::main(), announceInterval, true, [this](Timer&) { announceRepeat(); });
}

void AgentAppDelegate::periodicRepeat(bool fromTimer) {
    TovrinLogMessage(3, TovrinLogContextDefault, "AgentAppDelegate: Periodic Repeat");
    TovrinApplication& application = TovrinApplication::shared();
    if (application.codesetSupport()) {
        if (TovrinCodeSetMonitor* monitor = application.codeSetMonitor()) monitor->ping();
    }
    application.serviceBrowser().checkURLReset();
    if (!fromTimer || supportFileRequested_) return;
    supportFileRequested_ = true;
    if (supportFileFetcher_) {
        supportFileFetcher_(TovrinSupportFileGCM);
    } else {
        TovrinLogMessage(2, TovrinLogContextDefault, "periodicRepeat: support files are not available in this build; \"%@\" not requested",
                         TovrinSupportFileGCM);
    }
}

void AgentAppDelegate::veltisHubCloudSessionRefreshDidFail(const Notification&) {}

void AgentAppDelegate::setSupportFileFetcher(std::function<void(const std::string&)> fetcher) {
    supportFileFetcher_ = std::move(fetcher);
}

void AgentAppDelegate::showAlertMessage(const std::string& message, const std::string& title) {
    userInterface_.showNotice(title, message);
}

void AgentAppDelegate::addObservers() {
    if (!observers_.empty()) return;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    DispatchQueue* main = &DispatchQueue::main();
    auto logOnly = [](const Notification& note) {
        TovrinLogMessage(3, TovrinLogContextDefault, "AgentAppDelegate: %@ (not handled in this build)", note.name);
    };
    observers_.push_back(center.addObserverForName(RemoteAccessServiceAgentCommandNotification, nullptr, nullptr, logOnly));
    observers_.push_back(center.addObserverForName(RemoteAccessServiceRepairNotification, nullptr, main, logOnly));
    observers_.push_back(center.addObserverForName(TovrinSyncServicePairRequestNotification, nullptr, main, logOnly));
    observers_.push_back(center.addObserverForName(TovrinSyncServicePairUpdateNotification, nullptr, main, logOnly));
    observers_.push_back(center.addObserverForName(VeltisHubCloudSessionRefreshDidFailNotification, nullptr, main,
                                                   [this](const Notification& note) { veltisHubCloudSessionRefreshDidFail(note); }));
}

void AgentAppDelegate::removeObservers() {
    for (const ObserverToken& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
}
