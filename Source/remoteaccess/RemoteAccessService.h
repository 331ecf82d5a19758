#pragma once
// RemoteAccessService: the client by which a handset reaches its hub from outside the home.
//
// The client side: pairing with a hub (pairWithAgent), the connection to the paired hub (login
// and sync event stream, connectToHub), unpairing and the hash-set sync go through the web client
// that the sync layer installs (RemoteAccessClientHooks), and so do the requests of
// RemoteAccessServiceRequests.cpp (URL responses, echo, answers to other devices' pairing).
//   From outside the home (setLocallyConnected(false)) connectToHub also opens the event stream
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
#include "platform/Value.h"
#include "webservice/TranscodeProxy.h"

// Posted when this node must pair with its hub again; user info {"agent": the hub's record, whose
// "address" is the hub's network address}.
inline constexpr const char* RemoteAccessServiceRepairNotification = "RemoteAccessServiceRepairNotification";

class RemoteAccessServicePairingHandler;
class RemoteAccessWebClient;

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
    // the configuration's certificate) and opens the sync event stream; the completion (any thread)
    // gets nothing once the stream is registered, else the error. Events from the hub go to the
    // installed sync-event receiver; agent commands (101) are refused with a log line (no host
    // control on a client), and so is any type a hub does not send to a client. A stream the hub
    // refuses before it opens (its cookies were renewed meanwhile) is tried again, logging in anew,
    // at most maximumStreamRetries times, streamRetryDelay apart; so is the event stream (counted
    // on its own).
    static constexpr int maximumStreamRetries = 3;
    static constexpr double streamRetryDelay = 1.0;
    void connectToHub(std::function<void(const std::optional<Error>&)> completion);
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

    // Closes the sync event stream, cancels a pairing and drops the client's web client.
    void closeConnections();

    // --- The sync event stream to the hub (HubSyncConnection, where the granule layer uses it) ---
    // True while the sync event stream to the hub is open; there is none in this build unless a
    // test installs a transport.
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

private:
    RemoteAccessService() = default;
    void pairingFinished();
    void receivedHubSyncEvent(std::int64_t type, const std::optional<Bytes>& data);
    // Logs in anew and reopens the streams after streamRetryDelay, unless the connection was closed
    // or replaced meanwhile.
    void reconnectAfterRefusal();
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
    bool syncStreamOpened_ = false;
    int streamRetries_ = 0;
    int eventStreamRetries_ = 0;
    std::uint64_t connectionGeneration_ = 0;  // raised by closeConnections: a pending retry then does nothing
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
