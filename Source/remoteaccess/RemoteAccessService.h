#pragma once
// RemoteAccessService: the client by which a handset reaches its hub from outside the home.
//
// The client side: pairing with a hub (pairWithAgent), the connection to the paired hub (login
// and sync event stream, connectToHub), unpairing and the hash-set sync go through the web client
// that the sync layer installs (RemoteAccessClientHooks), and so do the requests of
// RemoteAccessServiceRequests.cpp (URL responses, echo, answers to other devices' pairing).
//   The availability check (checkAgentAvailability, below) chooses the hub's endpoint, logs in and
//   opens the streams by itself, and a timer retries while the hub cannot be reached.
//   From outside the home (locallyConnected() false) the login also opens the event stream
//   of web-service events; haveRemoteConnection() is true while it is open (changes post
//   "raConnectionStatusDidChange" on the main queue, which starts and stops the heartbeat), and
//   sendEvent(...) writes through it. On the home network (the default) only the sync event
//   stream is used and sendEvent reports errorCodeNotAvailable.
//   haveSyncConnection() true while the sync event stream to the hub is open (or a test installs
//       a transport); sendSyncEvent(...) without one logs the failure and does not call its
//       completion (nothing was written).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "configsync/HubSyncConnection.h"
#include "foundation/FetchURLResponseOperation.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "remoteaccess/RemoteAccessWebClient.h"
#include "webservice/TranscodeProxy.h"

// Posted when this node must pair with its hub again; user info {"agent": the hub's record, whose
// "address" is the hub's network address}.
inline constexpr const char* RemoteAccessServiceRepairNotification = "RemoteAccessServiceRepairNotification";

class RemoteAccessServicePairingHandler;
class RemoteAccessWebClient;
class Timer;

class RemoteAccessService final : public URLResponseSource {
public:
    // Body and headers of the hub's cached response, or an error.
    using URLResponseCompletion = URLResponseSource::Completion;

    static constexpr const char* errorDomain = "RemoteAccessService";
    static constexpr std::int64_t errorCodeNotAvailable = 1;

    static RemoteAccessService& sharedService();

    // Installs the service where the layers below ask for it: the source of FetchURLResponseOperation
    // and the relay of the HTTP request queues (URLConnectionQueueManager). Once, at start-up.
    static void installIntoLowerLayers();

    // --- A handset's pairing with its hub (the configuration's pair state) ---
    // In the paired-device list: the configuration's paired devices name this node's sender id.
    // A client token: the hub's token from pairing is stored (RemoteAccessClientCredentials).
    // A test may fix either answer with setClientPairingForTesting (nothing: the real answer).
    bool isInPairedDeviceList() const;
    static bool haveClientAuthenticationToken();
    static void setClientPairingForTesting(std::optional<bool> haveToken, std::optional<bool> inPairedDeviceList);

    // --- Pairing this node with a hub (RemoteAccessServiceClient.cpp) ---
    // Pairs with the hub at the address (a hint, as a UDP announcement gives it: the hub's
    // certificate decides, see RemoteAccessServicePairingHandler), pushing the configuration package
    // when given; the completion gets (success, cancelled) exactly once. While it runs the sync
    // listener is told that a pairing is in progress, and that ends on every outcome. A second
    // request while one runs is refused at once with (false, false); a missing address or
    // completion is logged and nothing happens. On success the client connects to the hub.
    using PairingCompletion = std::function<void(bool success, bool cancelled)>;
    void pairWithAgent(const std::string& agentAddress, const std::optional<Bytes>& pushConfig, const PairingCompletion& completionBlock);
    void cancelPairing();
    bool isPairing() const;

    // --- The client's connection to its paired hub ---
    // Logs in with the stored token at the hub's address (the configuration's agent record, pinned to
    // the configuration's certificate) and opens the sync event stream (and from outside the home the
    // event stream); the completion (any thread) gets nothing once the streams are registered, else
    // the error. A failed login goes on as any login of the service does (see the availability
    // check below). Events from the hub go to the installed sync-event receiver; agent commands
    // (101) are refused with a log line (no host control on a client), and so is any type a hub
    // does not send to a client.
    void connectToHub(std::function<void(const std::optional<Error>&)> completion);
    // The paired hub at the address on its TLS port, logging in as this device with the token.
    static RemoteAccessHubEndpoint pairedHubEndpoint(const std::string& address, const std::string& token);
    // The sync events a client takes from its hub.
    static bool hubMaySendSyncEventType(std::int64_t type);
    // Receives the sync events of the hub ({"type", "params"}) once accepted; installed by sync.
    static void setSyncEventReceiver(std::function<void(const Dictionary& event)> receiver);

    // Asks the hub to remove a paired device; (true, false) only when the hub did, (false, true)
    // when cancelled, (false, false) when it failed or the hub refused, and at once for a missing
    // identifier, while this node pairs, or while another removal runs.
    void unpairDeviceWithId(const std::string& deviceId, const PairingCompletion& completionBlock);

    // The hub's granules for the hash set (GET "/api/v1/sync"): (granules, configuration sync id,
    // error). While an earlier fetch runs, the new one is refused at once with an error.
    using SyncHashSetCompletion =
        std::function<void(const std::optional<Array>& granules, std::optional<std::int64_t> counter, const std::optional<Error>& error)>;
    void syncHashSet(const Value& hashSet, const SyncHashSetCompletion& completionBlock);

    // --- Requests through the paired hub (RemoteAccessServiceRequests.cpp) ---
    // A URL the hub fetched and cached (POST "/api/v1/urlresponse"): body and headers, or an error;
    // the completion runs once on a worker thread (at once on the calling thread when nothing can
    // be sent). An equal request string while one runs sends nothing more: both callers hear the
    // one answer. A missing request string or completion is logged and nothing happens.
    void urlResponseForURLRequestString(const std::string& urlRequestString, const URLResponseCompletion& completionBlock) override;
    // The hub's echo test: the data back, or an error. One at a time; a second while one runs is
    // refused at once with an error.
    using EchoCompletion = std::function<void(const std::optional<Bytes>& data, const std::optional<Error>& error)>;
    void echoWithData(const Bytes& data, const EchoCompletion& completionBlock);

    // A pairing request the hub forwards from another device (sync event 9, {"transactionId"}): its
    // details are fetched from the hub, and a device name found is posted as "receivedPairingInfo"
    // {"deviceName"} on the main queue; the request then waits for
    // respondToPairingRequestWithApprovalStatus. One request at a time, none while this node pairs;
    // a transaction answered, withdrawn or without a device name is ignored for
    // handledPairingTransactionSeconds. A pairing update for the waiting transaction (sync event 10)
    // withdraws it ("cancelledPairingRequest" on the main queue).
    static constexpr double handledPairingTransactionSeconds = 108000.0;
    // The hub names the transactions: at most this many are remembered (any one goes first).
    static constexpr std::size_t handledPairingTransactionCap = 256;
    void handlePairingRequest(const Dictionary& message);
    void handlePairingUpdate(const Dictionary& message);
    void respondToPairingRequestWithApprovalStatus(bool approved);
    void cleanupPairingRequest();
    void addHandledPairingTransactionId(const std::optional<std::string>& transactionId);
    bool isPairingTransactionHandled(const std::string& transactionId) const;
    // The transaction of the request waiting for an answer (or being fetched).
    std::optional<std::string> pairingRequestTransactionId() const;

    // --- Resetting a hub (RemoteAccessServiceRequests.cpp) ---
    // POST "/api/v1/reset" to the hub at the address: without a key the hub issues one, which the
    // completion receives; with that key (within the hub's 30 s) the hub confirms and resets itself
    // to an empty home. The completion runs once, on a worker thread (at once on the calling thread
    // when nothing can be sent): (the answer's "key" or nothing, error or nothing). A key is sent
    // only to a hub whose certificate this node pins (the paired hub's); the login cookie goes along,
    // which a hub reached from outside its home requires. One reset at a time: a second while one
    // runs is refused at once with an error.
    using ResetCompletion = std::function<void(const std::optional<std::string>& key, const std::optional<Error>& error)>;
    void resetAgent(const std::string& agentAddress, const std::optional<std::string>& resetKey, const ResetCompletion& completionBlock);

    // --- The event stream from outside the home (RemoteAccessServiceEventStream.cpp) ---
    // True while the event stream to the hub is open.
    bool haveRemoteConnection() const { return haveRemoteConnection_.load(); }
    // Whether the hub is reached on the home network (no event stream then). True until the
    // endpoint choice says otherwise.
    bool locallyConnected() const { return locallyConnected_.load(); }
    void setLocallyConnected(bool locallyConnected) { locallyConnected_.store(locallyConnected); }
    // Sends a web-service event (a parameters dictionary and its number) to the hub over the event
    // stream; the completion, when given, hears nothing once the frame was handed to the stream.
    // Without an open event stream nothing is sent and the completion receives an error of
    // errorDomain with errorCodeNotAvailable.
    void sendEvent(const Dictionary& params, std::int64_t type, const std::function<void(std::optional<Error>)>& completion);
    // The web-service events a hub sends a client: 5 command response, 6 feedback, 7 status
    // update, 8 device status, 12 raw URL result, 15 heartbeat response.
    static bool hubMaySendWebServiceEventType(std::int64_t type);

    // --- "/transcode" of a process that is not the hub (installed as the route's TranscodeProxy) ---
    // True when this process is not the hub and reaches its hub through remote access.
    bool needToProxyVideo() const;
    // GET of the path at the hub through the client's web client (its login, its pinned
    // certificate); an error at once without a connection to the hub.
    std::optional<Error> proxyGetForPath(const std::string& path, TranscodeProxy::Completion completion, std::function<void()>* cancelBlock);

    // Logs and cleans up everything (cleanupAll, below), and cancels a pairing. The configuration
    // calls it when it resets the home and when this process takes the hub role.
    void closeConnections();

    // --- The sync event stream to the hub (HubSyncConnection, where the granule layer uses it) ---
    // True while the sync event stream to the hub is open (or a test installs a transport).
    bool haveSyncConnection() const { return HubSyncConnection::haveSyncConnection(); }
    // Sends {"type", "params": JSON-safe copy of the parameters} over the sync event stream and
    // calls the completion when the write completed. Without a sync connection nothing is sent,
    // the failure is logged (level 1) and the completion is not called: nothing was written.
    void sendSyncEvent(const Dictionary& params, std::int64_t withType, const std::function<void()>& completion) {
        HubSyncConnection::sendSyncEvent(params, withType, completion);
    }

    // Stands in for the sync event stream in tests: while set, haveSyncConnection() is true and
    // sendSyncEvent hands the JSON-safe parameters to it. An empty function removes it.
    using SyncEventTransport = HubSyncConnection::Transport;
    void setSyncEventTransportForTesting(SyncEventTransport transport) { HubSyncConnection::setTransportForTesting(std::move(transport)); }

    // --- Choosing the hub's endpoint and staying connected (RemoteAccessServiceAvailability.cpp) ---
    // Endpoints of the hub, each nothing when it cannot be made:
    //   webClientHostForLocalAgent(address, check)   the address on the hub's TLS port (47148 unless
    //       moved), logging in as this device with the client token, else as the cloud customer with
    //       the cloud user token; nothing for an empty address, one off the home network, or (check
    //       set) when neither token exists
    //   webClientHostForExternalAgent()     the record's external host and port (else the TLS port),
    //       as this device with the client token (possibly none); nothing without an external host
    //   webClientHostForConnectionDetails() a shared cloud home's details (host name, else address;
    //       their port), as the cloud customer with the cloud user token; nothing without details,
    //       port or address
    //   webClientHost()   the first of: local agent (the record's internal host, no check), connection
    //       details, external agent
    static std::optional<RemoteAccessHubEndpoint> webClientHostForLocalAgent(const std::string& address, bool checkForAuthTokenPresence);
    static std::optional<RemoteAccessHubEndpoint> webClientHostForExternalAgent();
    static std::optional<RemoteAccessHubEndpoint> webClientHostForConnectionDetails();
    static std::optional<RemoteAccessHubEndpoint> webClientHost();
    // The endpoint of the current web client; nothing without one.
    std::optional<RemoteAccessHubEndpoint> currentWebClientHost() const;

    // Chooses the endpoint (a hub heard on the home network with this home wins over the record's
    // internal host; off the home network a shared home's connection details, else the external
    // host) and logs in, or reopens missing streams after a completed login. Does nothing while
    // disabled, in the hub role, or while a login runs. Runs on the main thread (a call from another
    // thread is handed to the main queue).
    void checkAgentAvailability();
    // One delayed check on the main run loop; while one is pending a later request is dropped, so the
    // earlier deadline stands. Any check cancels it.
    void scheduleCheckAgentAvailability(double seconds);
    bool checkAgentAvailabilityScheduled() const;
    static constexpr double streamEndRecheckDelay = 2.0;
    static constexpr double connectionDetailsRecheckDelay = 60.0;

    // Switching (nothing in the agent calls these): disable cleans up everything and stops the
    // checks; enable starts them again with the connection timer.
    void enable();
    void disable();
    void agentDidChange();
    // Drops the web client with both streams, cancels the login (and the connection timer), a
    // pairing request being answered, the URL fetches; drops the sync, echo and unpairing waits.
    void cleanupAll();

    // The connection timer checks availability every connectTimerInterval seconds while a login
    // failed (the hub refused it, or did not answer); the sync ping sends sync event 7 every
    // syncPingInterval seconds while the sync event stream is open.
    static constexpr double connectTimerInterval = 5.0;
    static constexpr const char* syncConnectionStatusDidChangeNotification = "syncConnectionStatusDidChange";
    static constexpr double syncPingInterval = 60.0;
    bool connectTimerInstalled() const;
    bool syncPingTimerInstalled() const;
    bool loginInProgress() const;

    // Tells the hub which activity this client follows: web-service event 10 {"activity_uuid": the
    // current activity of the room of the group setting "lastRoom", or null}. Sent when the event
    // stream opens and when the current activity changes.
    void currentActivityUpdate();

private:
    struct LoginAttempt;
    // Completion of a login: (success, cancelled, the error of a failure).
    using LoginCompletion = std::function<void(bool success, bool cancelled, const std::optional<Error>& error)>;
    // At creation: the notifications followed, and a first check once the main loop runs.
    void start();
    // A sync event frame from the hub that this client takes, else nothing (logged).
    std::optional<Dictionary> acceptedHubSyncEvent(const Bytes& data);
    void checkAgentAvailabilityOnMain();
    void fetchConnectionDetails();
    void loginWithCompletion(LoginCompletion completion);
    void loginFinished(const std::shared_ptr<LoginAttempt>& attempt, const std::optional<Error>& error);
    void cancelLogin();
    void cleanupLogin();
    void cleanupWebClient();
    // The web client of the endpoint: the current one when it has that endpoint, else a new one.
    std::shared_ptr<RemoteAccessWebClient> updateWebClientWithHost(const RemoteAccessHubEndpoint& endpoint);
    std::shared_ptr<RemoteAccessWebClient> currentWebClient() const;
    bool pairedAgentMatchesWebClientHost(std::optional<Dictionary>* agent);
    void registerEventStreams();
    void installConnectionTimer();
    void uninstallConnectionTimer();
    void installSyncPingTimer();
    void uninstallSyncPingTimer();
    // Takes the timer out of its slot under the client lock and invalidates it outside the lock.
    void invalidateTimerSlot(std::shared_ptr<Timer>& slot);
    void setHaveSyncConnection(bool haveSyncConnection);
    void registerForNotifications();
    void unregisterForNotifications();
    // Finishes a stream event: without the connection, drops the web client and checks at once
    // (the stream had been up) or after streamEndRecheckDelay.
    void streamEventHandled(bool connected, bool wasConnected);

    std::shared_ptr<LoginAttempt> loginAttempt_;
    std::optional<RemoteAccessHubEndpoint> webClientHost_;
    std::shared_ptr<Timer> checkAvailabilityTimer_;
    std::shared_ptr<Timer> connectTimer_;
    std::shared_ptr<Timer> syncPingTimer_;
    std::vector<ObserverToken> observers_;
    std::atomic<bool> disabled_{false};
    std::atomic<bool> haveSyncConnectionFlag_{false};

private:
    RemoteAccessService() = default;
    void pairingFinished();
    void receivedHubSyncEvent(std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error);
    void registerEventStream(const std::shared_ptr<RemoteAccessWebClient>& client);
    void handleEventType(std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error);
    void handleWebServiceEvent(const Dictionary& params, std::int64_t type);
    void setHaveRemoteConnection(bool haveRemoteConnection);
    std::shared_ptr<RemoteAccessWebClient> makeHubClient();
    // The connected web client, else a new one for the paired hub; nothing without a paired hub.
    std::shared_ptr<RemoteAccessWebClient> hubClient();
    void receivedPairingInfo(const std::string& transactionId, const Value& details);
    void forgetHandledPairingTransactionId(const std::string& transactionId);

    mutable std::mutex clientMutex_;
    std::shared_ptr<RemoteAccessServicePairingHandler> pairingHandler_;
    std::shared_ptr<RemoteAccessWebClient> webClient_;
    bool syncRequestRunning_ = false;
    std::uint64_t connectionGeneration_ = 0;  // raised when the web client is dropped: its late stream events do nothing
    bool unpairingRunning_ = false;
    bool echoRunning_ = false;
    std::map<std::string, std::vector<URLResponseCompletion>> urlResponseWaiters_;
    std::optional<std::string> pairingRequestTransaction_;
    std::function<void()> cancelPairingRequestFetch_;
    mutable std::mutex handledMutex_;  // the handled transactions only; never held with clientMutex_
    std::set<std::string> handledPairingTransactionIDs_;
    std::atomic<bool> haveRemoteConnection_{false};
    std::atomic<bool> locallyConnected_{true};

    // Resetting a hub (RemoteAccessServiceRequests.cpp), under clientMutex_.
    bool resetRunning_ = false;
};
