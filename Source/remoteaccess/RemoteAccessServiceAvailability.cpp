// RemoteAccessService: which endpoint of the hub to use, and when to log in there. A handset (or an
// agent in the client role) reaches its hub on the home network, through the cloud's connection
// details of a shared home, or at the hub's external address.
#include "remoteaccess/RemoteAccessService.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/InstalledObject.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/NetworkMonitor.h"
#include "net/SocketHelper.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/RemoteAccessServiceEnvironment.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "remoteaccess/TovrinAccountManager.h"

namespace {

// Answers the service's questions about the device from process-wide objects and holds no state of
// its own. Everything is asked afresh per call, so two questions within one availability check can
// see different moments.
class ProcessRemoteAccessEnvironment final : public RemoteAccessServiceEnvironment {
public:
    bool holdsHubRole() override { return TovrinApplication::shared().tovrinWebBackend(); }
    bool isNetworkReachable() override { return NetworkMonitor::shared().isNetworkReachable(); }
    bool isNetworkReachableViaWiFi() override { return NetworkMonitor::shared().isNetworkReachableViaWiFi(); }
    bool hostIsOnLocalNetwork(const std::string& host) override { return SocketHelper::hostIsOnLocalNetwork(host); }
    Array visibleAgents() override {
        // The hook is optional. Without it the list is empty, so the home match in
        // checkAgentAvailabilityOnMain() finds nothing and the configured address stays the
        // candidate.
        const auto visibleAgents = RemoteAccessClientHooks::installed().visibleAgents;
        return visibleAgents ? visibleAgents() : Array::make();
    }
    bool isCurrentConfigShared() override { return TovrinConfigManager::isCurrentConfigShared(); }
    std::optional<TovrinAgentConnectionDetails> currentConfigAgentConnectionDetails() override {
        return TovrinConfigHomes::shared().currentConfigAgentConnectionDetails();
    }
    void fetchCurrentConfigAgentConnectionDetails(DetailsCompletion completion) override {
        TovrinConfigHomes::shared().fetchCurrentConfigAgentConnectionDetails(std::move(completion));
    }
    void clearCurrentConfigAgentConnectionDetails() override { TovrinConfigHomes::shared().clearCurrentConfigAgentConnectionDetails(); }
};

// Slot for a replacement environment. While it is empty, installed() falls back to the
// process-backed one.
InstalledObject<RemoteAccessServiceEnvironment> remoteAccessEnvironment;

// Log text for details that may be missing, because calling description() on an empty optional is
// not allowed.
std::string availabilityDetailsText(const std::optional<TovrinAgentConnectionDetails>& details) {
    return details ? details->description() : std::string("(null)");
}

}  // namespace

// The installed environment wins. Otherwise one shared fallback is built on first use and kept for
// the rest of the process, so callers get an environment in both cases and need no null check.
std::shared_ptr<RemoteAccessServiceEnvironment> RemoteAccessServiceEnvironment::installed() {
    if (auto environment = remoteAccessEnvironment.current()) return environment;
    static const auto process = std::make_shared<ProcessRemoteAccessEnvironment>();
    return process;
}

// installed() asks the slot on every call, so code that fetches the environment at each use picks
// up a replacement at once. checkAgentAvailabilityOnMain() keeps one pointer for its own
// questions, but the endpoint helpers it calls fetch theirs again.
void RemoteAccessServiceEnvironment::install(std::shared_ptr<RemoteAccessServiceEnvironment> environment) {
    remoteAccessEnvironment.install(std::move(environment));
}

// --- Endpoints -------------------------------------------------------------------------------------------

std::optional<RemoteAccessHubEndpoint> RemoteAccessService::webClientHostForLocalAgent(const std::string& address,
                                                                                        bool checkForAuthTokenPresence) {
    // The empty check comes first, so the local network lookup is not made for a missing address.
    // Callers pass "" for an address that is not configured and get no endpoint.
    if (address.empty() || !RemoteAccessServiceEnvironment::installed()->hostIsOnLocalNetwork(address)) return std::nullopt;
    RemoteAccessHubEndpoint endpoint{address, RemoteAccessServicePairingHandler::hubPort(), std::nullopt, std::nullopt, true};
    // Identifier and token are chosen as a pair: the local sender ID goes with the client token,
    // the customer ID with the account's user token. Mixing them would present one identity with
    // the other's token.
    if (haveClientAuthenticationToken()) {
        endpoint.identifier = TovrinApplication::shared().localSenderID();
        endpoint.authToken = RemoteAccessClientCredentials::clientAuthenticationToken();
    } else {
        endpoint.identifier = TovrinAccountManager::customerId();
        endpoint.authToken = TovrinConfigManager::userAuthenticationToken();
    }
    // With false, as both callers here pass, the endpoint is returned even if neither token
    // exists. With true, a missing token means no endpoint.
    if (checkForAuthTokenPresence && !endpoint.authToken) return std::nullopt;
    return endpoint;
}

// Builds the endpoint from the configured external hostname. It uses the client token alone, with
// no fallback to the account's token as in the local case, and returns the endpoint even when that
// token is absent.
std::optional<RemoteAccessHubEndpoint> RemoteAccessService::webClientHostForExternalAgent() {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::optional<std::string> host = configuration.remoteAccessAgentExternalHostname();
    if (!host || host->empty()) return std::nullopt;
    // A port that is unset or does not read as an integer falls back to the hub port.
    const std::int64_t port = configuration.remoteAccessAgentExternalPort().asInteger().value_or(RemoteAccessServicePairingHandler::hubPort());
    return RemoteAccessHubEndpoint{*host, port, TovrinApplication::shared().localSenderID(),
                                   RemoteAccessClientCredentials::clientAuthenticationToken(), true};
}

std::optional<RemoteAccessHubEndpoint> RemoteAccessService::webClientHostForConnectionDetails() {
    const std::optional<TovrinAgentConnectionDetails> details =
        RemoteAccessServiceEnvironment::installed()->currentConfigAgentConnectionDetails();
    // Unlike the external endpoint there is no default port here: details without one give no
    // endpoint, which makes the availability check fetch them again for a shared home.
    if (!details || !details->port) return std::nullopt;
    // The hostname is preferred and the IP address is the fallback. Details with hostname "" and
    // an IP address therefore use the IP address, and with neither set the address is empty and no
    // endpoint results.
    const std::string address = details->hostname && !details->hostname->empty() ? *details->hostname : details->ipAddress.value_or("");
    if (address.empty()) return std::nullopt;
    return RemoteAccessHubEndpoint{address, *details->port, TovrinAccountManager::customerId(), TovrinConfigManager::userAuthenticationToken(),
                                   true};
}

// Tries the configured hub address on the local network, then the connection details, then the
// external hostname. The first that yields an endpoint wins, so a reachable home network keeps
// traffic off the outer routes.
std::optional<RemoteAccessHubEndpoint> RemoteAccessService::webClientHost() {
    if (auto local = webClientHostForLocalAgent(TovrinConfiguration::shared().remoteAccessAgentIP().value_or(""), false)) return local;
    if (auto details = webClientHostForConnectionDetails()) return details;
    return webClientHostForExternalAgent();
}

// --- The availability check ----------------------------------------------------------------------------

void RemoteAccessService::checkAgentAvailability() {
    // Never inside the caller: a check may clean up the very stream or login that asked for it.
    BlockHelper::mainQueueBlock([this] { checkAgentAvailabilityOnMain(); }, 0.0);
}

void RemoteAccessService::checkAgentAvailabilityOnMain() {
    // Tested again at run time, since the check was queued or started by a timer and the service
    // may have been disabled in between.
    if (disabled_.load()) return;
    // This pass replaces a pending recheck. It also empties the slot's claim on scheduling, as
    // scheduleCheckAgentAvailability() ignores requests while a timer is held.
    invalidateTimerSlot(checkAvailabilityTimer_);
    const std::shared_ptr<RemoteAccessServiceEnvironment> environment = RemoteAccessServiceEnvironment::installed();
    if (environment->holdsHubRole()) return;
    // Returning here comes before the cleanupAll() calls below, so a check that arrives during a
    // login does not tear down the client that is logging in.
    if (loginInProgress()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: login in progress, will check agent availability later");
        return;
    }
    std::shared_ptr<RemoteAccessWebClient> client = currentWebClient();
    // A first client is built from the stored configuration. It may be replaced further down, once
    // the visible agents have been looked at and a different endpoint is chosen.
    if (!client) {
        if (const auto endpoint = webClientHost()) client = updateWebClientWithHost(*endpoint);
    }
    if (client && client->completedLogin()) {
        registerEventStreams();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: login completed, will check agent availability later");
        return;
    }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const Array agents = environment->visibleAgents();
    // Starting point is the stored internal address. A visible agent of the same home overrides it
    // below, because what is seen now is more current than what was saved.
    std::optional<std::string> candidate = configuration.remoteAccessAgent().value_or(Dictionary::make()).stringForKey("internalHost");
    const std::optional<std::string> home = configuration.tovrinData().stringForKey("home");
    const std::optional<TovrinAgentConnectionDetails> details = environment->currentConfigAgentConnectionDetails();
    const bool haveNetwork = environment->isNetworkReachable();
    const bool haveClientAuthToken = haveClientAuthenticationToken();
    // A login needs a network and something to log in with: the client token, or connection
    // details, whose endpoint uses the account's identity. With network but neither of the two,
    // this is false and the check ends in the cleanup branch.
    const bool mayAttemptLogin = haveNetwork && (haveClientAuthToken || details);

    for (const Value& agent : agents) {
        // Without a configured home no agent can match, so an agent of some other home is not
        // picked up by accident. The first match ends the loop.
        if (!home || agent.objectForKey("home").asString() != home) continue;
        candidate = agent.objectForKey("address").asString();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: found agent locally: %@", agent);
        break;
    }
    // An empty address counts as none. Otherwise it would enter the candidate branch and hide
    // connection details that could be used instead.
    if (candidate && candidate->empty()) candidate.reset();

    bool attempt = mayAttemptLogin;
    if (candidate) {
        const bool local = environment->hostIsOnLocalNetwork(*candidate);
        setLocallyConnected(local);
        if (local) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: intHost %@ appears to be on local network", *candidate);
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: intHost %@ does not appear to be on local network", *candidate);
        }
    } else if (details) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: have agent connection details %@", details->description());
        setLocallyConnected(false);
    } else {
        // With neither address nor details there is nothing to test, so Wi-Fi stands in for being
        // at home. The flag is just an estimate here, and attempt is cleared because no target is
        // known.
        setLocallyConnected(environment->isNetworkReachableViaWiFi());
        attempt = false;
    }

    // Without a login the old connection is dropped as well. Example: a shared home with network
    // but no client token and no details gives attempt = false, cleans up, and then fetches the
    // details that a later check can log in with.
    if (!attempt) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess,
                         "checkAgentAvailability: will not attempt login, haveNetwork = %d haveClientAuthToken = %d connectionDetails = %@",
                         haveNetwork ? 1 : 0, haveClientAuthToken ? 1 : 0, availabilityDetailsText(details));
        cleanupAll();
        if (haveNetwork && environment->isCurrentConfigShared()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: fetching agent connection details for shared config");
            fetchConnectionDetails();
        }
        return;
    }

    std::optional<RemoteAccessHubEndpoint> endpoint;
    // Reading the candidate below relies on the branches above: past the attempt test the flag is
    // true just when a candidate was found on the local network. The Wi-Fi estimate set it without
    // a candidate, but that case has already returned.
    if (locallyConnected()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: creating webClientHost from intHost %@", *candidate);
        endpoint = webClientHostForLocalAgent(*candidate, false);
    } else if (!environment->isNetworkReachable()) {
        endpoint.reset();
    } else if (environment->isCurrentConfigShared()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: creating webClientHost for shared config %@",
                         availabilityDetailsText(details));
        endpoint = webClientHostForConnectionDetails();
        // Details can exist and still be unusable, for example without a port. Fetching them again
        // is the way forward, and this pass ends below without an endpoint.
        if (!endpoint) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: missing connection details. fetching...");
            fetchConnectionDetails();
        }
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: creating webClientHost from manually entered agent details");
        endpoint = webClientHostForExternalAgent();
    }
    if (!endpoint) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: no webClientHost");
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: webClientHost: %@", endpoint->description());
    // Endpoint and client are read again because the client may have been created earlier in this
    // pass. currentWebClientHost() gives none without a client, so that case counts as a changed
    // endpoint.
    const std::optional<RemoteAccessHubEndpoint> current = currentWebClientHost();
    client = currentWebClient();
    if (current == endpoint && client && client->completedLogin()) {
        registerEventStreams();
        return;
    }
    // A changed endpoint drops the old connection first. With the same endpoint the existing
    // client is kept, updateWebClientWithHost() hands it back, and just the login is repeated.
    if (current != endpoint) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "checkAgentAvailability: webClientHosts not equal");
        cleanupAll();
    }
    updateWebClientWithHost(*endpoint);
    loginWithCompletion(nullptr);
}

// Asks the cloud for the details of the shared home and arranges a retry on failure. A recheck
// that still lacks details comes back here, so the attempts repeat at the fixed delay until one
// succeeds or the check takes another path.
void RemoteAccessService::fetchConnectionDetails() {
    RemoteAccessServiceEnvironment::installed()->fetchCurrentConfigAgentConnectionDetails(
        [this](const std::optional<TovrinAgentConnectionDetails>&, const std::optional<Error>& error) {
            // A fetched answer posts "connectionDetailsDidChange", which checks again.
            if (!error) return;
            const bool cloudFailure = error->domain == "TovrinCloud";
            const bool fetchRunning = error->domain == "TovrinConfigManager" && error->code == 10;
            // This condition governs the log line alone. Cloud failures and a fetch that is
            // already running are left out of the log, but they lead to the same recheck.
            if (!cloudFailure && !fetchRunning) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess,
                                 "checkAgentAvailability: fetch agent details failed. agent may be offline/unreachable. reattempting in %f seconds",
                                 connectionDetailsRecheckDelay);
            }
            scheduleCheckAgentAvailability(connectionDetailsRecheckDelay);
        });
}

// Keeps at most one recheck pending. The first request wins: with a timer waiting for 30 seconds,
// a later request for 5 seconds is ignored and does not shorten the wait.
void RemoteAccessService::scheduleCheckAgentAvailability(double seconds) {
    BlockHelper::mainQueueBlock([this, seconds] {
        std::lock_guard lock(clientMutex_);
        if (checkAvailabilityTimer_) return;
        checkAvailabilityTimer_ = Timer::scheduledTimer(RunLoop::main(), seconds, false, [this](Timer& fired) {
            {
                std::lock_guard lock(clientMutex_);
                // The slot is emptied just if it still holds the timer that fired, so a newer
                // timer stored in the meantime is not lost. The inner block releases the lock
                // before the check, which takes clientMutex_ again through currentWebClient().
                if (checkAvailabilityTimer_.get() == &fired) checkAvailabilityTimer_ = nullptr;
            }
            checkAgentAvailabilityOnMain();
        });
    });
}

bool RemoteAccessService::checkAgentAvailabilityScheduled() const {
    std::lock_guard lock(clientMutex_);
    return checkAvailabilityTimer_ != nullptr;
}

// --- The web client of the chosen endpoint ------------------------------------------------------------

std::optional<RemoteAccessHubEndpoint> RemoteAccessService::currentWebClientHost() const {
    std::lock_guard lock(clientMutex_);
    // The endpoint counts only together with a client. Without one the stored value is ignored, so
    // a leftover endpoint is not mistaken for a live connection.
    return webClient_ ? webClientHost_ : std::nullopt;
}

std::shared_ptr<RemoteAccessWebClient> RemoteAccessService::currentWebClient() const {
    std::lock_guard lock(clientMutex_);
    return webClient_;
}

// Returns the current client if it already serves this endpoint, else replaces it. The result is
// null when no client could be made, and the old client has been cleaned up by then too.
std::shared_ptr<RemoteAccessWebClient> RemoteAccessService::updateWebClientWithHost(const RemoteAccessHubEndpoint& endpoint) {
    {
        std::lock_guard lock(clientMutex_);
        if (webClient_ && webClientHost_ == endpoint) return webClient_;
    }
    // The factory and the cleanup run without clientMutex_, which is taken again just to store the
    // result. Client and endpoint are written under one lock, so a reader does not see one without
    // the other.
    const auto makeWebClient = RemoteAccessClientHooks::installed().makeWebClient;
    std::shared_ptr<RemoteAccessWebClient> client = makeWebClient ? makeWebClient(endpoint) : nullptr;
    // A new endpoint is a new client: the streams of the old one end with it.
    cleanupWebClient();
    if (!client) return nullptr;
    std::lock_guard lock(clientMutex_);
    webClient_ = client;
    webClientHost_ = endpoint;
    return client;
}

// True when a visible agent has both the address of the current client and the configured home,
// while the pair state is 1. The agent is written on success alone; on false the caller's value is
// left as it was.
bool RemoteAccessService::pairedAgentMatchesWebClientHost(std::optional<Dictionary>* agent) {
    if (TovrinConfiguration::shared().veltisPairState() != 1) return false;
    const std::optional<RemoteAccessHubEndpoint> endpoint = currentWebClientHost();
    const std::optional<std::string> home = TovrinConfiguration::shared().tovrinData().stringForKey("home");
    if (!endpoint || !home) return false;
    for (const Value& visible : RemoteAccessServiceEnvironment::installed()->visibleAgents()) {
        if (visible.objectForKey("address").asString() != endpoint->address || visible.objectForKey("home").asString() != home) continue;
        *agent = visible.asDictionary();
        return true;
    }
    return false;
}
