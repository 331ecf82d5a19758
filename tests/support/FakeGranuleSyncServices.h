/*
 * Routes what the sync queue needs from outside to function fields that are read at each call, on
 * the queue's calling thread. withConfigLock, sendConfigNotify and sendWhenDurable carry work the
 * queue wants done, and do it themselves when unhooked. Once hooked, that duty moves to the hook:
 * if it doesn't run the work, call the block or send, nothing else will.
 */
#pragma once
// A stand-in for the granule sync queue's services: each call goes to the hook a test set for it.
// Without a hook a call does nothing and answers nothing (false, 0, an empty hash set, no state
// granules), the lock runs the work at once, a notice goes straight to its block and an answer
// goes out at once.
//
//   auto services = std::make_shared<FakeGranuleSyncServices>();
//   services->onRejectGranules = [&](const Array& granules) { ... };
//   TovrinGranuleSyncQueue queue{services};

#include <functional>
#include <optional>

#include "sync/TovrinGranuleSyncQueue.h"

class FakeGranuleSyncServices final : public TovrinGranuleSyncQueue::Services {
public:
    using FallbackCompletion = TovrinGranuleSyncQueue::FallbackCompletion;
    using NotificationBlock = TovrinGranuleSyncQueue::NotificationBlock;

    // The last argument is the queue's callback for a sent event. Only a hook can call it, so
    // without one the event is never reported as sent.
    std::function<void(const Dictionary&, std::int64_t, const std::function<void()>&)> onSendSyncEvent;
    // The completion is left to the hook too; unhooked, the hash set sync never finishes.
    std::function<void(const Array&, const FallbackCompletion&)> onSyncHashSet;
    std::function<bool(const Array&)> onShouldDeferFallbackSyncForGranules;
    std::function<void(const Array&)> onRejectGranules;
    std::function<void(const Array&)> onSaveOfflineGranules;
    std::function<void()> onManualSync;
    std::function<void(const std::optional<Array>&, const std::optional<Array>&, const Value&)> onApplyClientGranules;
    std::function<void()> onPostDidFinishSyncing;
    std::function<std::uint64_t()> onConfigSyncId;
    std::function<Array()> onHashSet;
    std::function<void(const Array&)> onApplyServerGranules;
    std::function<std::optional<Array>(const Array&)> onWidgetGranules;
    std::function<void(const std::function<void()>&)> onWithConfigLock;
    std::function<void(const NotificationBlock&, const Dictionary&, const std::optional<Dictionary>&)> onSendConfigNotify;
    std::function<void(std::function<void()>, std::function<void(const std::string&)>)> onSendWhenDurable;

    void sendSyncEvent(const Dictionary& params, std::int64_t type, const std::function<void()>& sent) override {
        if (onSendSyncEvent) onSendSyncEvent(params, type, sent);
    }
    void syncHashSet(const Array& hashSetDiff, const FallbackCompletion& completion) override {
        if (onSyncHashSet) onSyncHashSet(hashSetDiff, completion);
    }
    bool shouldDeferFallbackSyncForGranules(const Array& granules) override {
        // The && stops at a missing hook, so the default is not to defer.
        return onShouldDeferFallbackSyncForGranules && onShouldDeferFallbackSyncForGranules(granules);
    }
    void rejectGranules(const Array& granules) override {
        if (onRejectGranules) onRejectGranules(granules);
    }
    void saveOfflineGranules(const Array& granules) override {
        if (onSaveOfflineGranules) onSaveOfflineGranules(granules);
    }
    void manualSync() override {
        if (onManualSync) onManualSync();
    }
    void applyClientGranules(const std::optional<Array>& granules, const std::optional<Array>& hashSet, const Value& configSyncId) override {
        if (onApplyClientGranules) onApplyClientGranules(granules, hashSet, configSyncId);
    }
    void postDidFinishSyncing() override {
        if (onPostDidFinishSyncing) onPostDidFinishSyncing();
    }
    std::uint64_t configSyncId() override { return onConfigSyncId ? onConfigSyncId() : 0; }
    Array hashSet() override { return onHashSet ? onHashSet() : Array::make(); }
    void applyServerGranules(const Array& granules) override {
        if (onApplyServerGranules) onApplyServerGranules(granules);
    }
    std::optional<Array> widgetGranules(const Array& granules) override {
        // The hook can return nullopt as well as an empty array, and the two reach the queue as
        // different answers.
        return onWidgetGranules ? onWidgetGranules(granules) : std::nullopt;
    }
    void withConfigLock(const std::function<void()>& work) override {
        // The hook gets the work by reference and must call it before returning, or copy it.
        // Wrapping the call lets a test see what happens inside the lock.
        if (onWithConfigLock) onWithConfigLock(work);
        else work();
    }
    void sendConfigNotify(const NotificationBlock& block, const Dictionary& params, const std::optional<Dictionary>& widgetParams) override {
        // The block gets the config notify event with both dictionaries as they came, and nullopt
        // as its last argument.
        if (onSendConfigNotify) onSendConfigNotify(block, params, widgetParams);
        else block(TovrinSyncService::eventConfigNotify, params, widgetParams, std::nullopt);
    }
    // `send` is for data that was stored and `sendUnsaved` for a failed save, with the problem as
    // text. The default takes the first path only; a test of the second needs a hook that calls
    // `sendUnsaved`. Both are moved into the hook, which may keep them and answer later.
    void sendWhenDurable(std::function<void()> send, std::function<void(const std::string& problem)> sendUnsaved) override {
        if (onSendWhenDurable) onSendWhenDurable(std::move(send), std::move(sendUnsaved));
        else send();
    }
};
