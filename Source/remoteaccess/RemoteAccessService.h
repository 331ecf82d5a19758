#pragma once
// RemoteAccessService: the client by which a handset reaches its hub from outside the home.
//
// Remote access itself is not built yet; what exists is what other subsystems call, and each
// operation says that it could not reach the hub:
//   urlResponseForURLRequestString(request, completion)  answers at once, on the calling thread,
//       with an error of the domain "RemoteAccessService" (code errorCodeNotAvailable); a missing
//       request string or completion is logged and nothing happens.
//   haveRemoteConnection() false; sendEvent(...) sends nothing and reports the same error.
//   haveSyncConnection() false unless a test installs a transport; sendSyncEvent(...) without one
//       logs the failure and does not call its completion (nothing was written).
//   pairWithAgent(address, package, completion) pairs nothing: it logs and reports a failure that
//       was not cancelled, at once on the calling thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "configsync/HubSyncConnection.h"
#include "foundation/FetchURLResponseOperation.h"
#include "platform/Error.h"
#include "platform/Value.h"

// Posted when this node must pair with its hub again; user info {"agent": the hub's record, whose
// "address" is the hub's network address}.
inline constexpr const char* RemoteAccessServiceRepairNotification = "RemoteAccessServiceRepairNotification";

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

    // --- Pairing this node with a hub ---
    // Pairs with the hub at the address, pushing the configuration package when given; the
    // completion gets (success, cancelled). Without the pairing handler in this build the request
    // fails (false, false) at once; a missing address or completion is logged and nothing happens.
    using PairingCompletion = std::function<void(bool success, bool cancelled)>;
    void pairWithAgent(const std::string& agentAddress, const std::optional<Bytes>& pushConfig, const PairingCompletion& completionBlock);

    void urlResponseForURLRequestString(const std::string& urlRequestString, const URLResponseCompletion& completionBlock) override;

    // --- Relayed requests of the HTTP request queues (URLConnectionQueue) ---
    // True while the handset reaches its hub through remote access; without remote access in this
    // build, always false.
    bool haveRemoteConnection() const;
    // Sends a web-service event (a parameters dictionary and its number) to the hub over the event
    // stream. Nothing is sent without a remote connection: the completion, when given, receives an
    // error of errorDomain with errorCodeNotAvailable.
    void sendEvent(const Dictionary& params, std::int64_t type, const std::function<void(std::optional<Error>)>& completion);

    // Closes every connection and request handler of the client; there are none in this build.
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
};
