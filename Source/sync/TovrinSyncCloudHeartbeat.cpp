// TovrinSync: the cloud heartbeat: the account kept logged in, and the hub's address kept registered
// with the cloud for the home; and the relay of configuration changes (host name, activity states).
#include <functional>
#include <memory>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranuleClassification.h"
#include "configsync/TovrinGranulePersisting.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "remoteaccess/NATService.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"
#include "sync/TovrinSync.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"

// Keeps the account logged in and the hub's address registered with the cloud through two
// repeating timers, and turns changed configuration granules into activity updates or a new
// registration. Each start makes a new CloudHeartbeat, and delayed blocks hold it weakly, so they
// end with the run that queued them. The login and NAT steps read the current heartbeat on each
// call and, when they cannot start, queue one retry whose flag turns other calls away until it
// runs. Depending on the configuration, the NAT step removes the port mapping, registers a manual
// host, or maps a port first and then registers it.
struct TovrinSync::CloudHeartbeat {
    std::shared_ptr<Timer> loginTimer;
    std::shared_ptr<Timer> natTimer;
    ObserverToken credentialsObserver;
    // One flag per step, so a login waiting for its retry does not hold back the NAT step, nor the
    // other way round.
    bool loginEnqueued = false;
    bool natEnqueued = false;
};

namespace {

// Stands in for an external port that has no integer value, both when a manual host is registered
// and when the web service is told its port, so the two agree.
constexpr std::int64_t kCloudHeartbeatDefaultExternalPort = 47148;

// One retry of a heartbeat step, marked as enqueued until it runs; nothing runs once the web
// service or the heartbeat is gone.
template <class Heartbeat>
void retryHeartbeatStep(const std::shared_ptr<Heartbeat>& heartbeat, bool Heartbeat::*enqueued, std::weak_ptr<int> alive,
                        std::function<void()> fired, double delay) {
    (*heartbeat).*enqueued = true;
    // A strong pointer in the queued block would keep a stopped heartbeat alive, and the retry
    // would then run after the stop.
    std::weak_ptr<Heartbeat> weakHeartbeat = heartbeat;
    BlockHelper::mainQueueBlock(
        [enqueued, alive = std::move(alive), weakHeartbeat, fired = std::move(fired)] {
            const std::shared_ptr<Heartbeat> heartbeat = weakHeartbeat.lock();
            // A block left from an earlier heartbeat ends here even when a new one is running,
            // because its weak pointer refers to the old object.
            if (!alive.lock() || !heartbeat) return;
            (*heartbeat).*enqueued = false;
            // The flag has to be clear by now: the step called here returns at once while it is
            // set, so clearing it afterwards would lose the retry.
            fired();
        },
        delay);
}

std::optional<std::string> cloudHeartbeatToken() {
    return TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(TovrinAgentAuthenticator::cloudUserDeviceName,
                                                                                  TovrinCloud::cloudDeviceId);
}

}  // namespace

void TovrinSync::startTovrinCloudHeartbeat() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | ", "startTovrinCloudHeartbeat");
    // Without this a second start would leave the earlier timers and observer firing beside the
    // new ones.
    stopTovrinCloudHeartbeat();
    auto heartbeat = std::make_shared<CloudHeartbeat>();
    // Stored before the first login below, since cloudLoginTimerFired reads this field and queues
    // no retry when it is null.
    cloudHeartbeat_ = heartbeat;
    std::weak_ptr<int> alive = webServiceAlive_;
    heartbeat->loginTimer = Timer::scheduledTimer(RunLoop::main(), cloudLoginInterval, true, [this, alive](Timer&) {
        if (alive.lock()) cloudLoginTimerFired();
    });
    heartbeat->natTimer = Timer::scheduledTimer(RunLoop::main(), cloudNATInterval, true, [this, alive](Timer&) {
        if (alive.lock()) cloudNATTimerFired();
    });
    heartbeat->credentialsObserver = NotificationCenter::defaultCenter().addObserverForName(
        TovrinLoginCredentialsDidChangeNotification, nullptr, nullptr, [this, alive](const Notification&) {
            // The step runs on the main queue, like the timers, whichever thread posted the
            // notification; the web service's life is tested there, just before use.
            BlockHelper::mainQueueBlock([this, alive] {
                if (alive.lock()) cloudNATTimerFired();
            });
        });
    cloudLoginTimerFired();
    // The first registration belongs to this heartbeat: a stop before it comes cancels it.
    std::weak_ptr<CloudHeartbeat> weakHeartbeat = heartbeat;
    // The login started above reports through a callback, so registration follows five seconds
    // later; if there is still no login by then, the step queues its own retry.
    BlockHelper::mainQueueBlock(
        [this, alive, weakHeartbeat] {
            if (alive.lock() && weakHeartbeat.lock()) cloudNATTimerFired();
        },
        5.0);
}

void TovrinSync::stopTovrinCloudHeartbeat() {
    // Emptying the field first makes a repeated stop harmless. Once this local pointer goes too,
    // the queued blocks find their weak pointers expired.
    std::shared_ptr<CloudHeartbeat> heartbeat = std::move(cloudHeartbeat_);
    if (!heartbeat) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | ", "stopTovrinCloudHeartbeat");
    // The observer and timer blocks test only the web service's life, not the heartbeat's, so they
    // are ended explicitly here.
    NotificationCenter::defaultCenter().removeObserver(heartbeat->credentialsObserver);
    heartbeat->loginTimer->invalidate();
    heartbeat->natTimer->invalidate();
}

void TovrinSync::cloudLoginTimerFired() {
    std::shared_ptr<CloudHeartbeat> heartbeat = cloudHeartbeat_;
    if (heartbeat && heartbeat->loginEnqueued) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | cloud login attempt already enqueued", "cloudLoginTimerFired");
        return;
    }
    // An error returned at once leads to a retry below. A login that starts and fails later is
    // only logged, and the next tick of loginTimer tries again.
    const std::optional<Error> startError =
        TovrinAccountManager::shared().loginWithSavedCredentials([](bool success, const std::optional<Error>& error) {
            if (success) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | login succeeded", "cloudLoginTimerFired");
            else TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | failed to log into Veltis Cloud: %@",
                                  "cloudLoginTimerFired", error ? error->text() : std::string("(null)"));
        });
    if (!startError || !heartbeat) return;
    retryHeartbeatStep(heartbeat, &CloudHeartbeat::loginEnqueued, webServiceAlive_, [this] { cloudLoginTimerFired(); }, cloudRetryDelay);
}

void TovrinSync::delayCloudNATTimer() {
    std::shared_ptr<CloudHeartbeat> heartbeat = cloudHeartbeat_;
    // A retry needs a heartbeat to carry its flag; after a stop, a failed step simply ends.
    if (!heartbeat) return;
    retryHeartbeatStep(heartbeat, &CloudHeartbeat::natEnqueued, webServiceAlive_, [this] { cloudNATTimerFired(); }, cloudRetryDelay);
}

void TovrinSync::cloudNATTimerFired() {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::optional<std::string> home = configuration.tovrinData().stringForKey("home");
    const std::shared_ptr<TovrinWebService> service = webService();
    const std::optional<std::uint16_t> sslPort = service ? service->sslPort() : std::nullopt;
    std::shared_ptr<CloudHeartbeat> heartbeat = cloudHeartbeat_;
    if (heartbeat && heartbeat->natEnqueued) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: cloud NAT registration already enqueued");
        return;
    }
    // No retry is queued without a home or an SSL port; the next timer tick or direct call looks
    // again.
    if (!home || home->empty() || !sslPort) return;
    // Tested before the remote access setting, so removing a mapping waits for the login as well.
    if (!TovrinAccountManager::shared().isLoggedIn()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: not logged in yet. delaying invocation");
        delayCloudNATTimer();
        return;
    }
    const std::int64_t port = *sslPort;
    if (!configuration.remoteAccessEnabled()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: removing port mapping for %lld", static_cast<long long>(port));
        NATService::shared().destroyMappingForTCPPort(port, [port](const std::optional<Error>& error) {
            if (error) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: failed to remove port mapping for %lld",
                                        static_cast<long long>(port));
            else TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: successfully removed port mapping for %lld",
                                  static_cast<long long>(port));
        });
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: requesting new/updated port mapping for %lld", static_cast<long long>(port));
    const std::optional<std::string> externalHost = configuration.remoteAccessAgentExternalHostname();
    const std::int64_t externalPort = configuration.remoteAccessAgentExternalPort().asInteger().value_or(kCloudHeartbeatDefaultExternalPort);
    std::weak_ptr<int> alive = webServiceAlive_;
    // Held weakly, so a registration still under way does not keep a closed web service alive.
    std::weak_ptr<TovrinWebService> weakService = service;
    // Keeps what the cloud saw of the hub; a transport failure leaves the last known values.
    auto registered = [weakService](const char* kind, const TovrinCloud::AgentAddress& address, const std::optional<Error>& error) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: finished registering %@NAT portmapping (err=%@): host=%@, ip=%@",
                         kind, error ? error->text() : std::string("nil"), address.hostname.value_or("(null)"),
                         address.ipAddress.value_or("(null)"));
        // An error in the cloud's own domain passes this test, so the address that came with it
        // replaces the stored one, absent fields included.
        if (error && error->domain != TovrinCloud::errorDomain) return;
        if (auto service = weakService.lock()) {
            service->setExternalHost(address.hostname);
            service->setExternalIPAddress(address.ipAddress);
        }
    };
    // A manual host skips port mapping and is registered with the configured port: a host with no
    // port set goes out with 47148.
    if (externalHost && !externalHost->empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: registering manual NAT portmapping %@:%lld for config UUID: %@",
                         *externalHost, static_cast<long long>(externalPort), *home);
        const std::optional<Error> startError = TovrinCloud::shared().registerExternalIP(
            externalHost, externalPort, cloudHeartbeatToken(), *home,
            [registered](const TovrinCloud::AgentAddress& address, const std::optional<Error>& error) {
                registered("manual ", address, error);
            });
        if (startError) delayCloudNATTimer();
        return;
    }
    const std::string homeUUID = *home;
    NATService::shared().createMappingForTCPPort(
        port, [this, alive, weakService, homeUUID, registered](const std::optional<std::string>& externalIP,
                                                               std::optional<std::int64_t> mappedPort, const std::optional<Error>& error) {
            // A failed mapping ends this round without a retry; the next tick of natTimer asks
            // again.
            if (!externalIP || !mappedPort || error) return;
            BlockHelper::mainQueueBlock([this, alive, weakService, homeUUID, registered, externalIP, mappedPort] {
                if (!alive.lock()) return;
                // The service takes the port the mapping returned, which need not be the local
                // port that was asked for.
                if (auto service = weakService.lock()) service->setExternalSSLPort(static_cast<std::uint16_t>(*mappedPort));
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "cloudNATTimerFired: registering NAT portmapping %@:%lld for config UUID: %@",
                                 *externalIP, static_cast<long long>(*mappedPort), homeUUID);
                // No host name is passed here, and the mapped external IP is only logged; the
                // address to store comes back through the callback.
                const std::optional<Error> startError = TovrinCloud::shared().registerExternalIP(
                    std::nullopt, *mappedPort, cloudHeartbeatToken(), homeUUID,
                    [registered](const TovrinCloud::AgentAddress& address, const std::optional<Error>& error) {
                        registered("", address, error);
                    });
                if (startError) delayCloudNATTimer();
            });
        });
}

void TovrinSync::remoteAccessAgentExternalHostnameDidChange() {
    if (const std::shared_ptr<TovrinWebService> service = webService()) {
        const std::int64_t port =
            TovrinConfiguration::shared().remoteAccessAgentExternalPort().asInteger().value_or(kCloudHeartbeatDefaultExternalPort);
        // The range is tested before narrowing: 70000 would turn into 4464 in 16 bits. A port out
        // of range leaves the earlier value.
        if (port > 0 && port <= 65535) service->setExternalSSLPort(static_cast<std::uint16_t>(port));
    }
    if (!cloudHeartbeat_) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping,
                     "remoteAccessAgentExternalHostnameDidChange: Remote access external IP changed. Invoking cloudHeartbeatTimer");
    // If a retry is already queued this call returns early, but the retry reads the configuration
    // afresh and picks up the new host.
    cloudNATTimerFired();
}

void TovrinSync::tovrinConfigDidChangeNotification(const Dictionary& userInfo) {
    const auto granules = userInfo.arrayForKey(TovrinConfigDidChangeUserInfoItemGranules);
    if (!granules || granules->empty()) return;
    const bool ipcSource = userInfo.objectForKey(TovrinConfigDidChangeUserInfoIPCSource).asBool().value_or(false);
    bool hostnameChanged = false;
    for (const Value& granule : *granules) {
        if (TovrinGranuleClassification::isRemoteAccessHostnameGranule(granule)) hostnameChanged = true;
        // Changes that came over IPC are not redirected there again, though the hostname test
        // above still sees them.
        if (ipcSource) continue;
        // Declared inside the loop so that no value carries over from one granule to the next.
        std::optional<std::string> activityUUID;
        std::optional<bool> toggleState;
        std::optional<std::string> roomUUID;
        std::optional<std::uint64_t> activityIndex;
        if (TovrinGranuleClassification::isActivityToggleStateGranule(granule, &activityUUID, &toggleState)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: sync notified activity toggle state update, redirecting to IPC");
            const Value room = TovrinConfiguration::shared().roomForActivityUUID(activityUUID.value_or(""));
            sendActivityUpdate(activityUUID.value_or(""), Value(toggleState.value_or(false)),
                               room.objectForKey("uuid").asString().value_or(""));
        } else if (TovrinGranuleClassification::isCurrentActivityStateGranule(granule, &roomUUID, &activityIndex)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: sync notified current activity state update, redirecting to IPC");
            if (!roomUUID || !activityIndex) continue;
            const auto rooms = TovrinConfiguration::shared().tovrinData().arrayForKey("rooms");
            if (!rooms) continue;
            for (const Value& room : *rooms) {
                // A room without a uuid compares unequal and is passed over.
                if (room.objectForKey("uuid").asString() != *roomUUID) continue;
                const Value sources = room.objectForKey("sources");
                // The index comes from the granule and may not fit the room: with three sources, 0
                // to 2 are accepted and 3 sends nothing.
                if (*activityIndex < sources.count()) {
                    if (const std::optional<std::string> activity = sources.objectAtIndex(*activityIndex).objectForKey("uuid").asString())
                        sendActivityUpdate(*activity, Value(), *roomUUID);
                }
                break;
            }
        }
    }
    // Done after the loop, so several hostname granules in one notification cause a single update.
    if (hostnameChanged) remoteAccessAgentExternalHostnameDidChange();
}
