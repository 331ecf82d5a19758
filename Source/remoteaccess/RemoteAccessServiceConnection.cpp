// RemoteAccessService: the connection to the hub once an endpoint is chosen: the login and what
// follows it, the cleanup of everything, the connection and sync-ping timers, the notifications the
// service follows, and the current-activity update.
#include "remoteaccess/RemoteAccessService.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "configsync/TovrinGranule.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/NetworkMonitor.h"
#include "net/URLConnection.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "remoteaccess/RemoteAccessServiceEnvironment.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"

// Carries one hub connection from login to teardown and decides what follows a failure.
// loginWithCompletion places a LoginAttempt in loginAttempt_, and loginFinished takes the reply
// and then opens the streams, tries an endpoint outside the home, or drops the web client and
// starts the retry timer. cleanupAll undoes all this, while notifications and the connection timer
// lead back to the availability check. clientMutex_ guards the web client, the attempt, the timers
// and connectionGeneration_, which each teardown raises so that callbacks of an earlier connection
// can tell they are stale. An attempt is live only while loginAttempt_ points to it.
struct RemoteAccessService::LoginAttempt {
    // Wraps the caller's completion with the time zone step, and is run outside clientMutex_
    // because it may call back into the service.
    LoginCompletion completion;
    // Empty until the web client has accepted the login, so cancelLogin tests it before calling.
    RemoteAccessWebClient::CancelBlock cancel;
};

namespace {

// A login the hub answered with a refusal, as opposed to one that never reached it.
bool remoteAccessLoginRefused(const Error& error) {
    // Any code in the first domain counts, but only code 9 in the second: ("TovrinWebClient", 8)
    // gives false, which lets loginFinished look for an outside endpoint when the hub was tried
    // locally.
    return error.domain == "TovrinWebService" || (error.domain == "TovrinWebClient" && error.code == 9);
}

}  // namespace

// --- Creation and the notifications followed -----------------------------------------------------------

void RemoteAccessService::start() {
    registerForNotifications();
    // After start-up: the process's role and its home are known once the main loop runs.
    checkAgentAvailability();
}

// The tokens gather in a local vector and join observers_ in one step at the end, so clientMutex_
// is not held while the notification centre is being called.
void RemoteAccessService::registerForNotifications() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    std::vector<ObserverToken> tokens;
    tokens.push_back(center.addObserverForName(NetworkMonitor::reachabilityDidChangeNotification, nullptr, nullptr, [this](const Notification&) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextRemoteAccess, "RemoteAccessService: networkReachabilityDidChange");
        TovrinApplication::shared().dumpNetworkInterface();
        // The teardown and the new check run in one main-queue block, in this order, so the check
        // starts after the connection made over the previous network has been dropped.
        BlockHelper::mainQueueBlock([this] {
            cleanupAll();
            checkAgentAvailability();
        });
    }));
    tokens.push_back(center.addObserverForName(TovrinCurrentActivityDidChangeNotification, nullptr, nullptr,
                                               [this](const Notification&) { currentActivityUpdate(); }));
    tokens.push_back(center.addObserverForName(TovrinConfigDidChangeNotification, nullptr, nullptr, [this](const Notification& notification) {
        const std::optional<Array> granules = notification.userInfo.arrayForKey("itemGranules");
        if (!granules || granules->count() == 0) return;
        bool agentChanged = false;
        bool currentActivityChanged = false;
        // The flags are folded over the whole list so that each reaction runs at most once per
        // notification: three agent granules and no activity granule give one availability check
        // and no activity update.
        for (const Value& granule : *granules) {
            agentChanged = agentChanged || TovrinGranule::isRemoteAccessAgentGranule(granule);
            currentActivityChanged = currentActivityChanged || TovrinGranule::isCurrentActivityStateGranule(granule);
        }
        if (agentChanged) checkAgentAvailability();
        if (currentActivityChanged) currentActivityUpdate();
    }));
    tokens.push_back(center.addObserverForName(TovrinConnectionDetailsDidChangeNotification, nullptr, nullptr, [this](const Notification&) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Agent connection details did change. Attempting connection...");
        checkAgentAvailability();
    }));
    // The notification carries no state, so the observer reads the flag when it runs. If the
    // connection came up and dropped again before delivery, both notifications see false and no
    // ping timer is left behind by them.
    tokens.push_back(center.addObserverForName(syncConnectionStatusDidChangeNotification, nullptr, nullptr, [this](const Notification&) {
        if (haveSyncConnectionFlag_.load()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "tovrinSyncConnectionDidChange: connected");
            installSyncPingTimer();
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "tovrinSyncConnectionDidChange: disconnected");
            uninstallSyncPingTimer();
        }
    }));
    std::lock_guard lock(clientMutex_);
    for (ObserverToken& token : tokens) observers_.push_back(std::move(token));
}

// Swapping the list out under the lock lets the observers be removed without holding it, and a
// second call finds an empty list and does nothing.
void RemoteAccessService::unregisterForNotifications() {
    std::vector<ObserverToken> tokens;
    {
        std::lock_guard lock(clientMutex_);
        tokens.swap(observers_);
    }
    for (ObserverToken& token : tokens) NotificationCenter::defaultCenter().removeObserver(std::move(token));
}

// --- Switching and cleaning up -------------------------------------------------------------------------

void RemoteAccessService::enable() {
    disabled_.store(false);
    registerForNotifications();
    installConnectionTimer();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "RemoteAccessService: enable");
}

void RemoteAccessService::disable() {
    // Set before the teardown, so that whatever reads the flag while completions run already sees
    // the service as disabled.
    disabled_.store(true);
    cleanupAll();
    uninstallConnectionTimer();
    unregisterForNotifications();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "RemoteAccessService: disable");
}

void RemoteAccessService::agentDidChange() {
    cleanupAll();
    checkAgentAvailability();
}

// Goes further than cleanupAll, which leaves a running pairing alone: here the pairing is
// cancelled as well.
void RemoteAccessService::closeConnections() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "RemoteAccessService: closeConnections");
    cleanupAll();
    cancelPairing();
}

// The web client goes first, so the completion that cancelLogin runs finds the connection flags
// already lowered. cancelLogin also stops the connection timer, even with no login running, so a
// caller that wants another attempt must start a check or install the timer afterwards, as
// agentDidChange does.
void RemoteAccessService::cleanupAll() {
    cleanupWebClient();
    cancelLogin();
    // A pairing of this node runs on: it is a request of the user, ended by its own completion.
    cleanupPairingRequest();
}

void RemoteAccessService::cleanupWebClient() {
    std::shared_ptr<RemoteAccessWebClient> client;
    {
        std::lock_guard lock(clientMutex_);
        // Raised under the same lock that empties webClient_. A stream callback that captured
        // generation 4 finds 5 here and returns without touching the next connection.
        ++connectionGeneration_;
        client = std::move(webClient_);
        webClient_ = nullptr;
        webClientHost_.reset();
    }
    // The local pointer keeps the client alive while its handlers are removed outside the lock.
    // The sync transport is reset only when there was a client to drop.
    if (client) {
        client->unregisterEventStreamHandler();
        client->unregisterSyncEventStreamHandler();
        HubSyncConnection::setTransport(nullptr);
    }
    // Lowered even when there was no client; the setters post a notification only if the value
    // really changes.
    setHaveRemoteConnection(false);
    setHaveSyncConnection(false);
}

void RemoteAccessService::setHaveSyncConnection(bool haveSyncConnection) {
    // exchange returns the previous value, so of several threads setting the same new value only
    // one goes on to post: false to true posts, true to true returns here.
    if (haveSyncConnectionFlag_.exchange(haveSyncConnection) == haveSyncConnection) return;
    BlockHelper::mainQueueBlock([] { NotificationCenter::defaultCenter().postNotificationName(syncConnectionStatusDidChangeNotification); });
}

// --- Timers --------------------------------------------------------------------------------------------------

void RemoteAccessService::installConnectionTimer() {
    std::lock_guard lock(clientMutex_);
    if (connectTimer_) return;
    connectTimer_ = Timer::scheduledTimer(RunLoop::main(), connectTimerInterval, true, [this](Timer&) { checkAgentAvailabilityOnMain(); });
}

// Serves both timer slots. The slot is emptied under the lock and the timer invalidated after it
// is released; an empty slot is accepted, so uninstalling twice does no harm.
void RemoteAccessService::invalidateTimerSlot(std::shared_ptr<Timer>& slot) {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(clientMutex_);
        timer = std::move(slot);
        slot = nullptr;
    }
    if (timer) timer->invalidate();
}

void RemoteAccessService::uninstallConnectionTimer() { invalidateTimerSlot(connectTimer_); }

bool RemoteAccessService::connectTimerInstalled() const {
    std::lock_guard lock(clientMutex_);
    return connectTimer_ != nullptr;
}

void RemoteAccessService::installSyncPingTimer() {
    std::lock_guard lock(clientMutex_);
    if (syncPingTimer_) return;
    syncPingTimer_ = Timer::scheduledTimer(RunLoop::main(), syncPingInterval, true, [this](Timer&) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "TovrinSyncService: ping");
        sendSyncEvent(Dictionary::make(), TovrinSyncEventTypes::eventPing, nullptr);
    });
}

void RemoteAccessService::uninstallSyncPingTimer() { invalidateTimerSlot(syncPingTimer_); }

bool RemoteAccessService::syncPingTimerInstalled() const {
    std::lock_guard lock(clientMutex_);
    return syncPingTimer_ != nullptr;
}

// --- Login -------------------------------------------------------------------------------------------------

bool RemoteAccessService::loginInProgress() const {
    std::lock_guard lock(clientMutex_);
    return loginAttempt_ != nullptr;
}

void RemoteAccessService::loginWithCompletion(LoginCompletion completion) {
    auto attempt = std::make_shared<LoginAttempt>();
    // This wrapper runs for success, failure and cancellation alike. The time zone is sent only
    // after a success on the home network, and a failure to send it is merely logged: the caller
    // still hears that the login succeeded.
    attempt->completion = [this, completion](bool success, bool cancelled, const std::optional<Error>& error) {
        if (success && locallyConnected()) {
            // The hub shows this client's times in its own zone.
            const std::string zone = TovrinConfiguration::timeZone();
            if (const auto client = currentWebClient()) {
                const std::optional<Error> notStarted = client->changeSetting(
                    "timeZone", zone,
                    [](const Dictionary& headers, const std::optional<Error>& changeError) {
                        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "loginWithCompletion: changeSetting completed: %@ (%@)", headers,
                                         changeError ? changeError->text() : std::string("(null)"));
                    },
                    nullptr);
                if (notStarted) {
                    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "loginWithCompletion: failed to modify Veltis Hub setting %@, value=%@: %@",
                                     "timeZone", zone, notStarted->text());
                }
            }
        }
        if (completion) completion(success, cancelled, error);
    };
    std::shared_ptr<RemoteAccessWebClient> client;
    bool inProgress = false;
    {
        // Testing the slot and filling it happen under one lock, so of two simultaneous calls just
        // one becomes the live attempt.
        std::lock_guard lock(clientMutex_);
        inProgress = loginAttempt_ != nullptr;
        if (!inProgress) {
            loginAttempt_ = attempt;
            client = webClient_;
        }
    }
    if (inProgress) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "loginWithCompletion: login in progress, ignoring request");
        // The second caller is told "cancelled" without an error, and the login already under way
        // is left undisturbed.
        if (completion) completion(false, true, std::nullopt);
        return;
    }
    if (!client) {
        // Goes through loginFinished although nothing was sent, so a missing client gets the same
        // handling as a failed login, including the outside endpoint and the retry timer.
        loginFinished(attempt, Error(errorDomain, errorCodeNotAvailable, "No endpoint of the hub"));
        return;
    }
    RemoteAccessWebClient::CancelBlock cancel;
    const std::optional<Error> notStarted = client->loginWithCompletion(
        [this, weakAttempt = std::weak_ptr<LoginAttempt>(attempt)](const Value&, const std::optional<Error>& error) {
            BlockHelper::mainQueueBlock([this, weakAttempt, error] {
                if (const auto finished = weakAttempt.lock()) loginFinished(finished, error);
            });
        },
        &cancel);
    if (notStarted) {
        loginFinished(attempt, notStarted);
        return;
    }
    std::lock_guard lock(clientMutex_);
    // The attempt may have ended while the request was being started; the cancel block is kept
    // only if it is still the live one.
    if (loginAttempt_ == attempt) attempt->cancel = std::move(cancel);
}

void RemoteAccessService::cancelLogin() {
    std::shared_ptr<LoginAttempt> attempt;
    {
        std::lock_guard lock(clientMutex_);
        // Emptying the slot first is what makes the completion run once: a reply arriving later
        // fails the identity test in loginFinished. It also lets the completion start a new login
        // without being turned away as "in progress".
        attempt = std::move(loginAttempt_);
        loginAttempt_ = nullptr;
    }
    cleanupLogin();
    if (!attempt) return;
    if (attempt->cancel) attempt->cancel();
    // Whoever waits for this login hears that it ended.
    if (attempt->completion) attempt->completion(false, true, Error(errorDomain, errorCodeNotAvailable, "Login cancelled"));
}

// Also stops the connection timer, so every failure path that wants a later retry has to install
// it again after this call.
void RemoteAccessService::cleanupLogin() {
    {
        std::lock_guard lock(clientMutex_);
        loginAttempt_ = nullptr;
    }
    uninstallConnectionTimer();
}

// Ends the live attempt in one of several ways: during pairing it only reports; on success it
// opens the streams; on a local failure that was no refusal it may move to an outside endpoint;
// otherwise it drops the web client and waits for the timer. The slot is cleared before these
// steps, which the second login below depends on.
void RemoteAccessService::loginFinished(const std::shared_ptr<LoginAttempt>& attempt, const std::optional<Error>& error) {
    {
        std::lock_guard lock(clientMutex_);
        if (loginAttempt_ != attempt) return;  // cancelled meanwhile
    }
    cleanupLogin();
    const auto report = [&] {
        if (attempt->completion) attempt->completion(!error, false, error);
    };
    if (isPairing()) return report();
    if (!error) {
        registerEventStreams();
        return report();
    }
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextRemoteAccess, "loginFinished: login failed: %@", error->text());
    if (locallyConnected() && !remoteAccessLoginRefused(*error)) {
        std::optional<Dictionary> agent;
        if (error->domain == URLConnection::errorDomain && error->code == URLConnectionErrorSSLConnect && pairedAgentMatchesWebClientHost(&agent)) {
            // The hub is right here but its TLS failed: reaching it from outside would not help.
            return report();
        }
        // The endpoint from the connection details is preferred, and the external agent is asked
        // only when there is none.
        std::optional<RemoteAccessHubEndpoint> outside = webClientHostForConnectionDetails();
        if (!outside) outside = webClientHostForExternalAgent();
        // Lowered before the retry: if that login also fails while the flag is down, it takes the
        // last branch instead of searching for an outside endpoint again.
        setLocallyConnected(false);
        if (outside && updateWebClientWithHost(*outside)) {
            // The second login has no completion. The original caller hears the first failure
            // through the report below, not the outcome of this retry.
            loginWithCompletion(nullptr);
        } else {
            // Nowhere else to go: try the hub again in a while, as after a refusal.
            installConnectionTimer();
        }
        return report();
    }
    cleanupWebClient();
    const std::shared_ptr<RemoteAccessServiceEnvironment> environment = RemoteAccessServiceEnvironment::installed();
    // For a shared home the stored connection details go too, so the next check does not start
    // from those that just failed.
    if (environment->isCurrentConfigShared()) environment->clearCurrentConfigAgentConnectionDetails();
    installConnectionTimer();
    report();
}

// --- Streams -------------------------------------------------------------------------------------------------

void RemoteAccessService::registerEventStreams() {
    const std::shared_ptr<RemoteAccessWebClient> client = currentWebClient();
    if (!client) return;
    if (locallyConnected()) {
        setHaveRemoteConnection(false);
    } else if (!haveRemoteConnection()) {
        registerEventStream(client);
    }
    if (haveSyncConnectionFlag_.load()) return;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(clientMutex_);
        generation = connectionGeneration_;
    }
    // Refused when the stream is already being opened: nothing to do then.
    client->registerSyncEventStreamHandler([this, generation](std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error) {
        {
            std::lock_guard lock(clientMutex_);
            if (generation != connectionGeneration_) return;
        }
        receivedHubSyncEvent(type, data, error);
    });
}

// Acts only when the connection is down after an event. A drop after a working connection (false,
// true) checks again at once; a stream that never opened (false, false) waits
// streamEndRecheckDelay, which keeps a failing endpoint from being retried in a tight loop.
void RemoteAccessService::streamEventHandled(bool connected, bool wasConnected) {
    if (connected) return;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(clientMutex_);
        generation = connectionGeneration_;
    }
    // The stream's own delivery thread must not close it: the main queue does.
    BlockHelper::mainQueueBlock(
        [this, generation, wasConnected] {
            {
                std::lock_guard lock(clientMutex_);
                // If the web client was replaced before this block ran, the new one is left alone.
                if (generation != connectionGeneration_) return;
            }
            cleanupWebClient();
            if (wasConnected) {
                checkAgentAvailability();
            } else {
                scheduleCheckAgentAvailability(streamEndRecheckDelay);
            }
        },
        0.0);
}

// --- The current activity ----------------------------------------------------------------------------------

void RemoteAccessService::currentActivityUpdate() {
    // Only a hub reached from outside hears of it (on the home network there is no event stream).
    if (!haveRemoteConnection()) return;
    const std::optional<std::string> room = TovrinConfiguration::settingForKey(TovrinSettingLastRoom).asString();
    const Value activity = room ? TovrinConfiguration::shared().currentActivityForRoomUUID(*room) : Value();
    const Value uuid = activity.objectForKey("uuid");
    // The event goes out even without a room or an activity, with a null activity_uuid, so the hub
    // is told about "none" as well.
    sendEvent(Dictionary::make({{"activity_uuid", uuid.isString() ? uuid : Value::null()}}),
              TovrinWebServiceEventTypes::webServiceEventSubscribeActivity, nullptr);
}
