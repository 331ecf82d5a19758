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
// applies or rejects its granules, answers with event 4 and notifies the other handsets. Notices
// take the same ordered road as the hub's own changes, so every peer sees "config_sync_id" rise
// whichever thread made the change.
//
// Nothing queued is lost: emptying the queue moves the granules of requests that were never sent
// to the offline queue (they are replayed on the next connection), and a request whose event
// cannot be encoded is moved there too instead of blocking every later request.
//
// What the queue needs from the granule layer and the remote-access client is the Services
// interface, so the owner (and tests) can wire it; Services::defaults() wires the real ones.
// The queue's state is guarded by its own mutex; no service or callback runs while it is held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"
#include "sync/TovrinSyncService.h"

class TovrinGranuleSyncQueue final : public TovrinSyncService::GranuleSyncOperations {
public:
    static constexpr std::int64_t eventSyncResponse = TovrinSyncEventTypes::eventSyncResponse;
    static constexpr const char* didFinishSyncingNotification = "TovrinSyncServiceDidFinishSyncingNotification";

    using EncoderBlock = TovrinSyncService::EventRequestDictEncoderBlock;
    using CompletionBlock = TovrinSyncService::SyncEventSentCompletionBlock;
    using NotificationBlock = TovrinSyncService::GlobalNotificationBlock;
    using ResponseBlock = std::function<void(std::int64_t type, const Dictionary& params)>;
    // The hub's granules for a hash-set difference, its counter, or an error.
    using FallbackCompletion =
        std::function<void(const std::optional<Array>& granules, const Value& configSyncId, const std::optional<Error>& error)>;

    // What the queue needs from the granule layer and the remote-access client: HubSyncServices
    // (defaults()) in the hub, a double in tests.
    class Services {
    public:
        virtual ~Services() = default;
        static std::shared_ptr<Services> defaults();
        // Handset
        virtual void sendSyncEvent(const Dictionary& params, std::int64_t type, const std::function<void()>& sent) = 0;
        virtual void syncHashSet(const Array& hashSetDiff, const FallbackCompletion& completion) = 0;
        virtual bool shouldDeferFallbackSyncForGranules(const Array& granules) = 0;
        virtual void rejectGranules(const Array& granules) = 0;
        virtual void saveOfflineGranules(const Array& granules) = 0;
        virtual void manualSync() = 0;
        virtual void applyClientGranules(const std::optional<Array>& granules, const std::optional<Array>& hashSet,
                                         const Value& configSyncId) = 0;
        virtual void postDidFinishSyncing() = 0;
        // Both
        virtual std::uint64_t configSyncId() = 0;
        // Hub
        virtual Array hashSet() = 0;                                   // level 1 (all levels)
        virtual void applyServerGranules(const Array& granules) = 0;  // advances the counter
        virtual std::optional<Array> widgetGranules(const Array& granules) = 0;  // the state granules, or nothing
        // Runs the work with the configuration lock held (recursive; taken after the batch monitor
        // of the appliers, as they take it): a request's judging and applying, and the counter
        // its notice carries, are not split by another change.
        virtual void withConfigLock(const std::function<void()>& work) = 0;
        // Hands a configuration notice to the block on the hub's one ordered road of notices
        // (TovrinGranule::notifyPeersWhenDurable); called with the configuration lock held.
        virtual void sendConfigNotify(const NotificationBlock& block, const Dictionary& params,
                                      const std::optional<Dictionary>& widgetParams) = 0;
        // Runs `send` once the changes applied so far are durable, on the road of the notices
        // (TovrinGranule::sendWhenDurable): the answer to a handset whose change was applied; or
        // instead `sendUnsaved` with the reason, when the write that should hold them failed.
        virtual void sendWhenDurable(std::function<void()> send, std::function<void(const std::string& problem)> sendUnsaved) = 0;
    };

    explicit TovrinGranuleSyncQueue(std::shared_ptr<Services> services = Services::defaults());

    // Connects the sync event service to the granule layer, once at start-up in either role:
    // flushes, sync requests and responses, configuration notices and a handset's outgoing
    // changes go to `queue`; restore, validate and state granules to the sync entry points of
    // TovrinGranule. Until this runs the service refuses those events. Returns the queue.
    //   TovrinGranuleSyncQueue::connectSyncService();            // the real services
    //   TovrinGranuleSyncQueue::disconnectSyncService();         // shut-down; events refused again
    static std::shared_ptr<TovrinGranuleSyncQueue> connectSyncService(
        std::shared_ptr<TovrinGranuleSyncQueue> queue = nullptr, TovrinSyncService& service = TovrinSyncService::shared());
    static void disconnectSyncService(TovrinSyncService& service = TovrinSyncService::shared());

    // --- Handset ---
    void sendSyncRequestWithItemGranules(const std::optional<Array>& itemGranules, const EncoderBlock& encoder,
                                         const CompletionBlock& completion) override;
    // Queues or rejects; returns the queue length after the call.
    std::size_t enqueueSyncItemGranules(const std::optional<Array>& itemGranules, const EncoderBlock& encoder,
                                        const CompletionBlock& completion, bool& rejected);
    std::size_t dequeueSyncQueueRequest();
    void dequeueAllSyncQueueRequests();
    void flushSyncQueue() override { dequeueAllSyncQueueRequests(); }
    void sendSyncQueueRequest();
    void processSyncQueue();
    bool shouldDeferFallbackSync();
    void handleSyncResponse(const Dictionary& params) override;
    void handleConfigNotify(const Dictionary& params) override;
    void handleFallbackSyncForHashSetDiff(const Array& hashSetDiff, const std::function<void()>& completion);

    std::size_t syncQueueCount() const;
    bool fallbackSyncDeferred() const;

    // --- Hub ---
    void handleSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock,
                           const NotificationBlock& notificationBlock) override;
    void configNotify(const NotificationBlock& notificationBlock, const Array& granules, bool forceConfigPush) override;

private:
    void inConfigLock(const std::function<void()>& work);

    struct Request {
        EncoderBlock encoder;
        CompletionBlock completion;
        std::optional<Array> itemGranules;
        bool sent = false;
    };

    const std::shared_ptr<Services> services_;
    mutable std::mutex mutex_;
    std::deque<Request> syncQueue_;
    bool fallbackSyncDeferred_ = false;
};
