#pragma once
// TovrinGranuleSyncQueue: the granule half of the sync event service.
//
// Handset side: the handset's changes go to the hub one sync request (event 3) at a time; the next
// request waits for the hub's sync response (event 4). A response with a hash-set difference
// starts a fallback fetch of the hub's granules; configuration notices (event 5) of the hub are
// applied or, when a change was missed, answered with a manual sync.
//   queue.sendSyncRequestWithItemGranules(granules, encoder, sent);   // granules or nothing
//   queue.handleSyncResponse(params);                                // event 4
//   queue.handleConfigNotify(params);                                // event 5
//   queue.dequeueAllSyncQueueRequests();                             // stream connected/closed
//
// Hub side: handleSyncRequest judges a handset's request against the hub's counter and hash set,
// applies or rejects its granules, answers with event 4 and notifies the other handsets.
//
// Nothing queued is lost: emptying the queue moves the granules of requests that were never sent
// to the offline queue (they are replayed on the next connection), and a request whose event
// cannot be encoded is moved there too instead of blocking every later request.
//
// What the queue needs from the granule layer and the remote-access client is gathered in
// Services, so the owner (and tests) can wire it; Services::defaults() wires the real ones.
// The queue's state is guarded by its own mutex; no service or callback runs while it is held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"
#include "sync/TovrinSyncService.h"

class TovrinGranuleSyncQueue {
public:
    static constexpr std::int64_t eventSyncResponse = 4;
    static constexpr const char* didFinishSyncingNotification = "TovrinSyncServiceDidFinishSyncingNotification";

    using EncoderBlock = TovrinSyncService::EventRequestDictEncoderBlock;
    using CompletionBlock = TovrinSyncService::SyncEventSentCompletionBlock;
    using NotificationBlock = TovrinSyncService::GlobalNotificationBlock;
    using ResponseBlock = std::function<void(std::int64_t type, const Dictionary& params)>;
    // The hub's granules for a hash-set difference, its counter, or an error.
    using FallbackCompletion =
        std::function<void(const std::optional<Array>& granules, const Value& configSyncId, const std::optional<Error>& error)>;

    struct Services {
        // Handset
        std::function<void(const Dictionary& params, std::int64_t type, const std::function<void()>& sent)> sendSyncEvent;
        std::function<void(const Array& hashSetDiff, const FallbackCompletion& completion)> syncHashSet;
        std::function<bool(const Array& granules)> shouldDeferFallbackSyncForGranules;
        std::function<void(const Array& granules)> rejectGranules;
        std::function<void(const Array& granules)> saveOfflineGranules;
        std::function<void()> manualSync;
        std::function<void(const std::optional<Array>& granules, const std::optional<Array>& hashSet, const Value& configSyncId)>
            applyClientGranules;
        std::function<void()> postDidFinishSyncing;
        // Both
        std::function<std::uint64_t()> configSyncId;
        // Hub
        std::function<Array()> hashSet;                      // level 1 (all levels)
        std::function<void(const Array& granules)> applyServerGranules;  // advances the counter
        std::function<std::optional<Array>(const Array& granules)> widgetGranules;  // the state granules, or nothing

        static Services defaults();
    };

    explicit TovrinGranuleSyncQueue(Services services = Services::defaults());

    // --- Handset ---
    void sendSyncRequestWithItemGranules(const std::optional<Array>& itemGranules, const EncoderBlock& encoder,
                                         const CompletionBlock& completion);
    // Queues or rejects; returns the queue length after the call.
    std::size_t enqueueSyncItemGranules(const std::optional<Array>& itemGranules, const EncoderBlock& encoder,
                                        const CompletionBlock& completion, bool& rejected);
    std::size_t dequeueSyncQueueRequest();
    void dequeueAllSyncQueueRequests();
    void sendSyncQueueRequest();
    void processSyncQueue();
    bool shouldDeferFallbackSync();
    void handleSyncResponse(const Dictionary& params);
    void handleConfigNotify(const Dictionary& params);
    void handleFallbackSyncForHashSetDiff(const Array& hashSetDiff, const std::function<void()>& completion);

    std::size_t syncQueueCount() const;
    bool fallbackSyncDeferred() const;

    // --- Hub ---
    void handleSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock,
                           const NotificationBlock& notificationBlock);
    void configNotify(const NotificationBlock& notificationBlock, const Array& granules, bool forceConfigPush);

private:
    struct Request {
        EncoderBlock encoder;
        CompletionBlock completion;
        std::optional<Array> itemGranules;
        bool sent = false;
    };

    Services services_;
    mutable std::mutex mutex_;
    std::deque<Request> syncQueue_;
    bool fallbackSyncDeferred_ = false;
};
