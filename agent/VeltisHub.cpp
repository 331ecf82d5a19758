/*
 * Orders the start and stop of the hub's services and decides when cloud work is due. The main
 * thread owns the timers, the observers and the change count; calls from elsewhere are queued to
 * it. Both timers are created with a short repeating interval, and their actions push the next
 * firing far out. Configuration notifications raise a count that pulls the sync timer nearer, and
 * a sync clears it. Timer, observer and queued callbacks reach the hub through weak copies of
 * self_, which expire with it.
 */
#include "agent/VeltisHub.h"

#include "config/HubServicesSwitch.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranulePersisting.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Date.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"

VeltisHub& VeltisHub::shared() {
    static VeltisHub hub(makeAgentHubServices());
    return hub;
}

VeltisHub::VeltisHub(std::unique_ptr<VeltisHubServices> services)
    : services_(std::move(services)), self_(std::make_shared<VeltisHub*>(this)) {}

VeltisHub::~VeltisHub() {
    // Only the callbacks into this object are withdrawn; no stop operation is called on the
    // services, so an owner who wants them stopped calls stopServices first.
    removeObservers();
    invalidateCloudTimers();
}

namespace {

// Runs `work` on the hub now when called on the main thread, else later on the main queue; a hub
// gone by then is not touched.
void onMainThread(const std::shared_ptr<VeltisHub*>& self, std::function<void(VeltisHub&)> work) {
    // Locking keeps the pointer cell alive, not the hub itself, so the hub must be destroyed on
    // the main thread for this check to hold while work runs.
    std::weak_ptr<VeltisHub*> weak = self;
    BlockHelper::mainQueueBlock([weak, work = std::move(work)] {
        if (auto hub = weak.lock()) work(**hub);
    });
}

}  // namespace

void VeltisHub::startServices() {
    if (!RunLoop::main().isCurrent()) {
        // The call returns before anything has started, so servicesRunning() may still be false
        // just afterwards.
        onMainThread(self_, [](VeltisHub& hub) { hub.startServices(); });
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "startServices: starting VeltisHub services");
    // Set before the role test: a process that runs just the listener and the web service also
    // counts as running.
    running_ = true;
    services_->startRSListener();
    services_->startWebService();
    if (!services_->tovrinWebBackend() || services_->tovrinAgentSandbox()) return;

    services_->startTovrinCloudHeartbeat();
    services_->createCloudConnection();
    startCloudTimers();
    // A repeated start adds no second set of observers or timers, since both helpers check for
    // existing ones; the service start calls above, however, are made again.
    addObservers();
    updateExternalControl();
}

void VeltisHub::stopServices() {
    if (!RunLoop::main().isCurrent()) {
        onMainThread(self_, [](VeltisHub& hub) { hub.stopServices(); });
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "stopServices: stopping VeltisHub services");
    if (!services_->tovrinAgentSandbox()) {
        services_->stopSSDPResponder();
        services_->stopSSDPListener();
    }
    services_->stopRSListener();
    services_->stopWebService();
    // The role is not tested here, because it may have changed since the start. The stop
    // operations must therefore accept being called when nothing was started.
    services_->stopTovrinCloudHeartbeat();
    services_->closeCloudConnection();
    removeObservers();
    invalidateCloudTimers();
    running_ = false;
}

void VeltisHub::updateExternalControl() {
    if (UserDefaults::standardUserDefaults().boolForKey(TovrinUserDefaultExternalControl)) {
        services_->startSSDPResponder();
    } else {
        services_->stopSSDPResponder();
    }
}

void VeltisHub::uploadLog() { services_->uploadLog(); }

void VeltisHub::startCloudTimers() {
    // Tested again although startServices has done so, because this method is also called directly
    // when master mode is switched.
    if (!services_->tovrinWebBackend() || services_->tovrinAgentSandbox()) return;
    // Each callback finds the hub through the weak pointer: a timer firing after the hub is gone
    // does nothing (the destructor invalidates them anyway).
    std::weak_ptr<VeltisHub*> weak = self_;
    // A valid timer keeps its fire date, so calling this again does not bring a sync forward.
    if (!cloudConfigSyncTimer_ || !cloudConfigSyncTimer_->isValid()) {
        // The timer repeats every 10 seconds by itself; cloudConfigSync moves each next firing to
        // 6 hours later.
        cloudConfigSyncTimer_ = Timer::scheduledTimer(RunLoop::main(), cloudConfigSyncFirstDelay, true, [weak](Timer&) {
            if (auto hub = weak.lock()) (*hub)->cloudConfigSync();
        });
    }
    if (!cloudSessionRefreshTimer_ || !cloudSessionRefreshTimer_->isValid()) {
        cloudSessionRefreshTimer_ = Timer::scheduledTimer(RunLoop::main(), cloudSessionRefreshFirstDelay, true, [weak](Timer&) {
            if (auto hub = weak.lock()) (*hub)->cloudSessionRefresh();
        });
    }
}

void VeltisHub::stopCloudTimers() { invalidateCloudTimers(); }

void VeltisHub::invalidateCloudTimers() {
    // May run twice, as when stopServices is followed by the destructor, hence the null tests. The
    // reset matters too: the notification handler takes a null timer to mean that no sync is to be
    // scheduled.
    if (cloudConfigSyncTimer_) cloudConfigSyncTimer_->invalidate();
    cloudConfigSyncTimer_.reset();
    if (cloudSessionRefreshTimer_) cloudSessionRefreshTimer_->invalidate();
    cloudSessionRefreshTimer_.reset();
}

void VeltisHub::cloudConfigSync() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "cloudConfigSync: attempting cloud config sync");
    services_->syncCurrentConfigWithCloud();
    // Replaces any date set by the change handler. The timer can be null when this action is
    // called directly without timers running.
    if (cloudConfigSyncTimer_) cloudConfigSyncTimer_->setFireDate(Date::now().dateByAddingTimeInterval(cloudConfigSyncInterval));
    // Cleared whatever became of the sync, as the service call reports no outcome.
    pendingConfigGranulesCount_ = 0;
}

void VeltisHub::tovrinConfigDidChangeNotification(const Notification& notification) {
    const auto granules = notification.userInfo.arrayForKey(TovrinConfigDidChangeUserInfoItemGranules);
    if (!granules) return;
    for (const Value& granule : *granules) {
        // State and device feedback granules do not count, so ordinary device activity does not
        // hasten a sync: of 12 granules with 4 such, 8 are added.
        if (TovrinGranule::isStateGranule(granule)) continue;
        if (TovrinGranule::isDeviceFeedbackStateGranule(granule, nullptr)) continue;
        ++pendingConfigGranulesCount_;
    }
    // With 9 counted the planned date stands; at 10 it becomes 60 seconds from now, and later
    // notifications push it out again until the count reaches 30.
    if (pendingConfigGranulesCount_ < pendingChangesBringForward || !cloudConfigSyncTimer_) return;
    if (pendingConfigGranulesCount_ < pendingChangesSyncNow) {
        cloudConfigSyncTimer_->setFireDate(Date::now().dateByAddingTimeInterval(bringForwardDelay));
        return;
    }
    // Held weakly so that a block still queued when the timers are stopped does not revive a
    // released timer.
    std::weak_ptr<Timer> timer = cloudConfigSyncTimer_;
    BlockHelper::mainQueueBlock([timer] {
        if (auto live = timer.lock()) live->fire();
    });
}

void VeltisHub::cloudSessionRefresh() {
    // Moved before the early returns below, so that missing credentials or a login in progress
    // also wait 24 hours. Otherwise the 0.1 second interval would repeat the attempt about ten
    // times a second.
    if (cloudSessionRefreshTimer_ && cloudSessionRefreshTimer_->interval() == cloudSessionRefreshFirstDelay) {
        cloudSessionRefreshTimer_->setFireDate(Date::now().dateByAddingTimeInterval(cloudSessionRefreshInterval));
    }
    if (!services_->haveVeltisControlCredentials()) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "cloudSessionRefresh: refreshing Veltis Control login session");
    if (services_->loginState() == 1) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "cloudSessionRefresh: aborting, already in progress");
        return;
    }
    // Failure arrives by one of two routes: a returned error means the login never started and is
    // only logged, while a failed completion also posts the notification. The completion captures
    // nothing of the hub, so it may run after the hub is gone.
    const std::optional<Error> error = services_->loginWithSavedCredentials([](bool success, const Error& failure) {
        if (success) return;
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "cloudSessionRefresh: Veltis Control account login failed with error: %@", failure);
        NotificationCenter::defaultCenter().postNotificationName(VeltisHubCloudSessionRefreshDidFailNotification,
                                                                 Value(failure.description));
    });
    if (error) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "cloudSessionRefresh: Veltis Control account log in attempt failed with error: %@",
                         *error);
    }
}

void VeltisHub::tovrinAccountLoginStatusDidChangeNotification() {
    // Serves both the login and logout notifications; after a logout the test fails and nothing
    // happens.
    if (services_->isLoggedIn()) services_->ensureHomeName();
}

void VeltisHub::tovrinWebServicePerformActionNotification(const Notification& notification) {
    // An empty optional differs from one holding a value, so a notification without an action is
    // ignored as well.
    if (notification.userInfo.stringForKey("action") != std::optional<std::string>("sendDiagnostics")) return;
    onMainThread(self_, [](VeltisHub& hub) { hub.uploadLog(); });
}

void VeltisHub::tovrinWebServiceSettingDidChangeNotification(const Notification& notification) {
    if (notification.userInfo.stringForKey("settingName") != std::optional<std::string>(TovrinUserDefaultExternalControl)) return;
    onMainThread(self_, [](VeltisHub& hub) { hub.updateExternalControl(); });
}

void VeltisHub::addObservers() {
    // A non-empty list means the observers are registered; a second set would count each
    // configuration change twice.
    if (!observers_.empty()) return;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Delivered on the main queue: the count and the timers belong to the main thread.
    DispatchQueue* main = &DispatchQueue::main();
    std::weak_ptr<VeltisHub*> weak = self_;
    auto observe = [&](const char* name, std::function<void(VeltisHub&, const Notification&)> handler) {
        // The stored callback copies weak and handler, since it outlives this function and its
        // local lambda.
        observers_.push_back(center.addObserverForName(name, nullptr, main, [weak, handler](const Notification& note) {
            if (auto hub = weak.lock()) handler(**hub, note);
        }));
    };
    observe(TovrinDidLogInNotification, [](VeltisHub& hub, const Notification&) { hub.tovrinAccountLoginStatusDidChangeNotification(); });
    observe(TovrinDidLogOutNotification, [](VeltisHub& hub, const Notification&) { hub.tovrinAccountLoginStatusDidChangeNotification(); });
    observe(TovrinConfigDidChangeNotification,
            [](VeltisHub& hub, const Notification& note) { hub.tovrinConfigDidChangeNotification(note); });
    observe(TovrinWebServicePerformActionNotification,
            [](VeltisHub& hub, const Notification& note) { hub.tovrinWebServicePerformActionNotification(note); });
    observe(TovrinWebServiceSettingChangedNotification,
            [](VeltisHub& hub, const Notification& note) { hub.tovrinWebServiceSettingDidChangeNotification(note); });
}

void VeltisHub::removeObservers() {
    for (const ObserverToken& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    // Emptying the list is what lets addObservers register again at the next start.
    observers_.clear();
}

void VeltisHub::installHubServicesSwitch() {
    std::weak_ptr<VeltisHub*> weak = self_;
    // The handlers need no thread hop of their own, as startServices and stopServices each move to
    // the main thread.
    HubServicesSwitch::shared().setServiceHandlers(
        [weak] {
            if (auto hub = weak.lock()) (*hub)->startServices();
        },
        [weak] {
            if (auto hub = weak.lock()) (*hub)->stopServices();
        });
}
