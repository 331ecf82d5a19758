#pragma once
// TovrinSyncService: the sync event service between a hub and the sync-stream peers connected to
// it. Only what the granule layer's persisting uses exists in this build:
//
//   TovrinSyncService::shared().globalNotificationBlock()
//       set while a sync event stream is open (the sync-stream endpoint installs it with
//       setGlobalNotificationBlock); called with (event type, peer parameters, widget parameters
//       or nothing, target peer or nothing) it sends the event to the connected peers. Empty while
//       no stream is open, and then nothing is sent.
//   TovrinSyncService::shared().pushEventToStreamListeners(params, 15)
//       an event to every connected sync-stream peer, through the global notification block; nothing
//       is sent while no stream is open.
//   TovrinSyncService::shared().sendSyncRequestWithItemGranules(granules, encoder, sent)
//       a handset's sync request (event 3) to its hub, sent at once through
//       RemoteAccessService::sendSyncEvent. The service's request queue, which waits for each
//       answer of the hub before sending the next request, belongs to the sync protocol that is
//       not built yet; without it requests are not held back.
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
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinSyncService {
public:
    static constexpr std::int64_t eventSyncRequest = 3;
    static constexpr std::int64_t eventConfigNotify = 5;
    static constexpr std::int64_t eventConfigRestore = 6;
    static constexpr std::int64_t eventConfigValidate = 11;
    static constexpr std::int64_t eventStateSyncRequest = 12;

    using GlobalNotificationBlock = std::function<void(std::int64_t type, const Dictionary& peerParams,
                                                       const std::optional<Dictionary>& widgetParams,
                                                       const std::optional<std::string>& targetPeer)>;
    // Returns the parameters of event 3 for the granules about to be sent; nothing refuses them.
    using EventRequestDictEncoderBlock = std::function<std::optional<Dictionary>(const Array& itemGranules)>;
    using SyncEventSentCompletionBlock = std::function<void()>;

    static TovrinSyncService& shared();

    GlobalNotificationBlock globalNotificationBlock() const;
    void setGlobalNotificationBlock(GlobalNotificationBlock block);

    static constexpr std::int64_t eventHubRelayCommandResponse = 15;
    static constexpr std::int64_t eventHubRelayRefreshAuthentication = 16;
    void pushEventToStreamListeners(const Dictionary& params, std::int64_t type);

    void sendSyncRequestWithItemGranules(const Array& itemGranules, const EventRequestDictEncoderBlock& encoder,
                                         const SyncEventSentCompletionBlock& sent);

    // --- Pairing announcements (hub side, TovrinSyncServicePairing.cpp) ---
    static constexpr std::int64_t eventPairRequest = 9;
    static constexpr std::int64_t eventPairUpdate = 10;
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
    GlobalNotificationBlock globalNotificationBlock_;
    std::map<std::string, PairingCompletionBlock, std::less<>> pairRequestCompletionBlocks_;
};
