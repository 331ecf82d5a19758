/*
 * Passes the sync service's granule calls on to replaceable function fields, with the arguments
 * unchanged and on the caller's thread. A field is read at the moment of the call, so a test can
 * set, swap or clear a hook between calls. Nothing is recorded here; a test that wants a history
 * collects it in its hooks.
 */
#pragma once
// A stand-in for the granule sync queue behind TovrinSyncService: each call goes to the hook a
// test set for it, and is dropped when there is none.
//
//   auto operations = std::make_shared<FakeGranuleSyncOperations>();
//   operations->onHandleSyncResponse = [&](const Dictionary& params) { ... };
//   TovrinSyncService::shared().setGranuleSyncOperations(operations);

#include <functional>
#include <optional>

#include "sync/TovrinSyncService.h"

class FakeGranuleSyncOperations final : public TovrinSyncService::GranuleSyncOperations {
public:
    using ResponseBlock = TovrinSyncService::ResponseBlock;
    using NotificationBlock = TovrinSyncService::NotificationBlock;
    using EncoderBlock = TovrinSyncService::EventRequestDictEncoderBlock;
    using CompletionBlock = TovrinSyncService::SyncEventSentCompletionBlock;

    std::function<void()> onFlushSyncQueue;
    // The hook receives both blocks and decides whether to call them. Without a hook neither runs,
    // so the request gets no response.
    std::function<void(const Dictionary&, const ResponseBlock&, const NotificationBlock&)> onHandleSyncRequest;
    std::function<void(const Dictionary&)> onHandleSyncResponse;
    std::function<void(const Dictionary&)> onHandleConfigNotify;
    std::function<void(const NotificationBlock&, const Array&, bool)> onConfigNotify;
    // The items arrive as given, so a hook can tell an absent list (nullopt) from an empty one.
    // Only the hook can run the encoder or the completion.
    std::function<void(const std::optional<Array>&, const EncoderBlock&, const CompletionBlock&)> onSendSyncRequestWithItemGranules;

    void flushSyncQueue() override {
        // Calling an empty std::function throws std::bad_function_call, hence this test before
        // each hook.
        if (onFlushSyncQueue) onFlushSyncQueue();
    }
    void handleSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock, const NotificationBlock& notificationBlock) override {
        if (onHandleSyncRequest) onHandleSyncRequest(params, responseBlock, notificationBlock);
    }
    void handleSyncResponse(const Dictionary& params) override {
        if (onHandleSyncResponse) onHandleSyncResponse(params);
    }
    void handleConfigNotify(const Dictionary& params) override {
        if (onHandleConfigNotify) onHandleConfigNotify(params);
    }
    void configNotify(const NotificationBlock& notificationBlock, const Array& granules, bool forceConfigPush) override {
        if (onConfigNotify) onConfigNotify(notificationBlock, granules, forceConfigPush);
    }
    void sendSyncRequestWithItemGranules(const std::optional<Array>& itemGranules, const EncoderBlock& encoder,
                                         const CompletionBlock& completion) override {
        if (onSendSyncRequestWithItemGranules) onSendSyncRequestWithItemGranules(itemGranules, encoder, completion);
    }
};
