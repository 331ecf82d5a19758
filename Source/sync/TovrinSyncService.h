#pragma once
// TovrinSyncService: the sync event service between a hub and the sync-stream peers connected to
// it (and, on a handset, what its hub sends it). The service knows nothing of sockets: replies go
// through the response block handed in with an event, fan-out through notification blocks.
//
//   TovrinSyncService::shared().receivedEventDict(event, responseBlock, notificationBlock)
//       one received event {"type": number, "params": JSON-safe dictionary}, dispatched by type
//       (TovrinSyncServiceEvents.cpp). A missing or non-numeric "type" is logged and dropped;
//       unknown types are ignored silently. Ping (7) and validate (11) are answered with a pong
//       (8); a state sync request (12) with its state granules (13); lock (100) and agent
//       command (101) requests go to the one peer they address.
//
// Work that belongs to other parts of the hub is reached through hooks that their owners install
// at start-up (TovrinGranuleSyncQueue::connectSyncService installs the first two); while a hook
// is missing the event is refused with a log line, never faked:
//   setGranuleSyncOperations   the granule sync queue (flush, sync request/response, config
//                              notify, and the forced notice after a restore or validate)
//   setConfigurationGranuleOperations   the hub's restore/validate checks and a handset's
//                              applying of state granules
//   setAgentCommandHandler     runs an agent command on this computer. The agent application
//                              installs host control at start-up, which obeys only while the
//                              user allows it ("extcontrol") and only known command names.
//
//   TovrinSyncService::shared().globalNotificationBlock()
//       set while a sync event stream is open (the sync-stream endpoint installs it with
//       setGlobalNotificationBlock); called with (event type, peer parameters, widget parameters
//       or nothing, target peer or nothing) it sends the event to the connected peers. Empty while
//       no stream is open, and then nothing is sent.
//   TovrinSyncService::shared().pushEventToStreamListeners(params, eventHubRelayCommandResponse)
//       an event to every connected sync-stream peer, through the global notification block; nothing
//       is sent while no stream is open.
//   TovrinSyncService::shared().sendSyncRequestWithItemGranules(granules, encoder, sent)
//       a handset's sync request (event 3) to its hub. Once the granule sync queue is connected
//       (TovrinGranuleSyncQueue::connectSyncService) the request waits there for the hub's answer
//       to the one before it; an empty list is a manual sync. Without the queue it is sent at once
//       through HubSyncConnection::sendSyncEvent (GranuleSyncRequests, which the granule layer uses).
//   TovrinSyncService::shared().sendPairRequestWithPairingTransactionId(id, name, completion)
//   TovrinSyncService::shared().sendPairUpdateWithPairingTransactionId(id)
//       the hub's announcements of a pending pairing transaction (event 9) and of its decision or
//       abort (event 10): each posts its notification ("TovrinSyncServicePairRequestNotification"
//       with "transactionId" and "deviceName", "TovrinSyncServicePairUpdateNotification" with
//       "transactionId") and sends the event to every sync-stream peer through the global
//       notification block. A notification's user info holds property-list values only, so the
//       approval callback of a pair request is kept here: whoever shows the request decides with
//       pairRequestCompletionBlock(id)(approved). A pair update, or forgetPairRequest(id) when a
//       transaction silently expires, drops it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "configsync/GranuleSyncRequests.h"
#include "configsync/SyncStreamListeners.h"
#include "foundation/TovrinEventTypes.h"
#include "platform/Value.h"

// The event type numbers (TovrinSyncService::eventPing, ...) come from TovrinSyncEventTypes.
class TovrinSyncService : public TovrinSyncEventTypes {
public:

    // Held by SyncStreamListeners, where the layers below send through it.
    using GlobalNotificationBlock = SyncStreamListeners::NotificationBlock;
    // Returns the parameters of event 3 for the granules about to be sent; nothing refuses them.
    using EventRequestDictEncoderBlock = GranuleSyncRequests::EncoderBlock;
    using SyncEventSentCompletionBlock = GranuleSyncRequests::SentBlock;

    static TovrinSyncService& shared();

    // --- Sync events (TovrinSyncServiceEvents.cpp) ---
    static constexpr const char* didFinishStateSyncNotification = "TovrinSyncServiceDidFinishStateSyncNotification";
    static constexpr const char* didFinishSyncingNotification = "TovrinSyncServiceDidFinishSyncingNotification";

    // Sends one event back to the peer whose event is being handled, and to no one else.
    using ResponseBlock = std::function<void(std::int64_t type, const Dictionary& params)>;
    // Same shape as the global block; the one handed in with an event skips its sender.
    using NotificationBlock = std::function<void(std::int64_t type, const Dictionary& peerParams,
                                                 const std::optional<Dictionary>& widgetParams,
                                                 const std::optional<std::string>& targetPeer)>;

    void receivedEventDict(const Dictionary& eventDict, const ResponseBlock& responseBlock,
                           const NotificationBlock& notificationBlock);

    // The granule sync queue as the event service sees it: TovrinGranuleSyncQueue is the one
    // implementation, tests install a double.
    // Its sync requests (sendSyncRequestWithItemGranules) are the granule layer's GranuleSyncRequests.
    class GranuleSyncOperations : public GranuleSyncRequests {
    public:
        virtual void flushSyncQueue() = 0;
        virtual void handleSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock,
                                       const NotificationBlock& notificationBlock) = 0;
        virtual void handleSyncResponse(const Dictionary& params) = 0;
        virtual void handleConfigNotify(const Dictionary& params) = 0;
        // A configuration notice (5) for these granules to every peer through the block.
        virtual void configNotify(const NotificationBlock& notificationBlock, const Array& granules, bool forceConfigPush) = 0;
    };
    struct ConfigurationGranuleOperations {
        std::function<bool(const Array& granules)> shouldRestoreConfigGranules;
        std::function<std::optional<Array>(const Array& granules)> applyRestoredConfigGranules;
        std::function<bool(const Array& granules)> shouldValidateConfigGranules;
        std::function<std::optional<Array>(const Array& granules)> applyValidatedConfigGranules;
        std::function<void(const Array& stateGranules)> applyWidgetGranules;
    };
    using AgentCommandHandler = std::function<void(const Dictionary& params)>;
    // nullptr: none (the events are refused with a log line).
    void setGranuleSyncOperations(std::shared_ptr<GranuleSyncOperations> operations);
    void setConfigurationGranuleOperations(ConfigurationGranuleOperations operations);
    void setAgentCommandHandler(AgentCommandHandler handler);

    void handleSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock,
                           const NotificationBlock& notificationBlock);
    void handleSyncResponse(const Dictionary& params);
    void handleConfigNotify(const Dictionary& params);
    void handleConfigRestore(const Dictionary& params, const NotificationBlock& notificationBlock);
    void handleConfigValidate(const Dictionary& params, const NotificationBlock& notificationBlock);
    void handlePingWithResponseBlock(const ResponseBlock& responseBlock);
    void handlePong();
    void handlePairRequest(const Dictionary& params);
    void handlePairUpdate(const Dictionary& params);
    void handleStateSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock);
    void handleStateSyncResponse(const Dictionary& params);
    void handleLockClientRequest(const Dictionary& params, const NotificationBlock& notificationBlock);
    // Whether the command went on its way: to this computer's host control, or through `deliver`
    // to the peers at its address (true when one took it).
    using AddressedDelivery = std::function<bool(std::int64_t type, const Dictionary& peerParams, const std::string& address)>;
    bool handleAgentCommandRequest(const Dictionary& params, const AddressedDelivery& deliver);
    void handleAgentActivityRequest(const Dictionary& params);

    // --- Hub relay (TovrinSyncServiceHubRelay.cpp) ---
    // Hub: a client's command (14) runs on the hub's controller for a device of the hub's own
    // configuration, inside a headless hub-relay activity controller whose feedback goes back to
    // the clients (15, 16). The sync stream that carries it admits only logged-in, paired clients.
    // Feedback polls ("fbFreq" in the params) faster than their period are dropped
    // (RelayCommandTiming). Client: 15 goes to the activity controllers, 16 refreshes a device's
    // authentication.
    static std::optional<Dictionary> paramsFromHubRelayCommandRequestParams(const std::optional<Dictionary>& params);
    bool shouldDeduplicateHubRelayCommandRequest(const Dictionary& request);
    void handleHubRelayCommandRequest(const Dictionary& request);
    void handleHubRelayCommandResponse(const Dictionary& params);
    void handleHubRelayRefreshAuth(const Dictionary& params);

    // Hub side: a lock or agent command of the hub itself, to the peer it addresses. An agent
    // command is sent only when a sync stream from that address took it.
    void sendLockRequest(const Dictionary& params);
    bool sendAgentCommandRequest(const Dictionary& params);
    // Handset side: asks the hub to run an activity (102).
    void sendAgentActivityRequestForActivityUUID(const std::string& activityUUID);

    GlobalNotificationBlock globalNotificationBlock() const;
    void setGlobalNotificationBlock(GlobalNotificationBlock block);

    void pushEventToStreamListeners(const Dictionary& params, std::int64_t type);

    void sendSyncRequestWithItemGranules(const Array& itemGranules, const EventRequestDictEncoderBlock& encoder,
                                         const SyncEventSentCompletionBlock& sent);

    // --- Pairing announcements (hub side, TovrinSyncServicePairing.cpp) ---
    static constexpr const char* pairRequestNotification = "TovrinSyncServicePairRequestNotification";
    static constexpr const char* pairUpdateNotification = "TovrinSyncServicePairUpdateNotification";
    using PairingCompletionBlock = std::function<void(bool approved)>;

    void sendPairRequestWithPairingTransactionId(const std::string& transactionId, const std::string& deviceName,
                                                 const PairingCompletionBlock& completionBlock);
    void sendPairUpdateWithPairingTransactionId(const std::string& transactionId);
    PairingCompletionBlock pairRequestCompletionBlock(const std::string& transactionId) const;
    void forgetPairRequest(const std::string& transactionId);

    TovrinSyncService(const TovrinSyncService&) = delete;
    TovrinSyncService& operator=(const TovrinSyncService&) = delete;

private:
    TovrinSyncService() = default;

    mutable std::mutex mutex_;
    std::map<std::string, PairingCompletionBlock, std::less<>> pairRequestCompletionBlocks_;
    std::shared_ptr<GranuleSyncOperations> granuleSyncOperations_;
    ConfigurationGranuleOperations configurationGranuleOperations_;
    AgentCommandHandler agentCommandHandler_;

    std::shared_ptr<GranuleSyncOperations> granuleSyncOperations() const;
    ConfigurationGranuleOperations configurationGranuleOperations() const;
    void handleConfigCheck(bool restore, const Dictionary& params, const NotificationBlock& notificationBlock);
    void forwardToAddressedPeer(std::int64_t type, const Dictionary& params, const std::string& address,
                                const NotificationBlock& notificationBlock);
};
