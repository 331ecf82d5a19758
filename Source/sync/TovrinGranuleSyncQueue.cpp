/*
 * Carries configuration changes between handsets and a hub. On a handset, changes enter a
 * first-in, first-out queue; the front request stays queued while its event is out, and the
 * response, or the fallback fetch it triggers, removes it and sends the next. When the queue runs
 * empty, either a postponed manual sync starts or the end of syncing is announced. On the hub, a
 * request is judged, applied and announced to peers under the configuration lock, then answered
 * after the lock is released. The queue and the deferral flag share one mutex, which is released
 * before services or callbacks run, since those may come back into the queue.
 */
#include "sync/TovrinGranuleSyncQueue.h"

#include <utility>
#include <vector>

#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleBatchLock.h"
#include "configsync/TovrinGranuleSecrets.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessService.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

constexpr const char* keyHashSet = TovrinGranulePersisting::eventKeyHashSet;
constexpr const char* keyConfigSyncId = TovrinGranulePersisting::eventKeyConfigSyncId;
constexpr const char* keyLastConfigSyncId = TovrinGranulePersisting::eventKeyLastConfigSyncId;
constexpr const char* keyItemGranules = TovrinGranulePersisting::eventKeyItemGranules;

// The log formats use %lu, and std::size_t is not unsigned long on every platform, so counts are
// converted before they reach the variadic logger.
unsigned long asCount(std::size_t n) { return static_cast<unsigned long>(n); }

// Granule values may hold credentials: log lines name granules by count only.
std::string granuleCount(const std::optional<Array>& granules) {
    return "<" + std::to_string(granules ? granules->count() : 0) + " granules>";
}

// A missing key and a value of another type both give nothing, which differs from an empty array.
// handleConfigNotify relies on this: a notice with an empty granule array is complete, one without
// the array is not.
std::optional<Array> arrayParam(const Dictionary& params, const char* key) {
    if (auto array = params.objectForKey(key).asArray()) return Array(*array);
    return std::nullopt;
}

// Booleans are turned away explicitly so that true cannot pass as counter 1. The signed reading is
// a second chance for values not readable as unsigned, and it is taken from zero up so that a
// negative number cannot wrap into a huge counter.
std::optional<std::uint64_t> counterParam(const Dictionary& params, const char* key) {
    const Value value = params.objectForKey(key);
    if (!value.isNumber() || value.isBoolean()) return std::nullopt;
    if (auto u = value.asUnsigned()) return u;
    if (auto i = value.asInteger(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

}  // namespace

namespace {

// The hub's own services: the granule layer and the remote-access client.
class HubSyncServices final : public TovrinGranuleSyncQueue::Services {
public:
    using FallbackCompletion = TovrinGranuleSyncQueue::FallbackCompletion;
    using NotificationBlock = TovrinGranuleSyncQueue::NotificationBlock;

    void sendSyncEvent(const Dictionary& params, std::int64_t type, const std::function<void()>& sent) override {
        RemoteAccessService::sharedService().sendSyncEvent(params, type, sent);
    }
    // The hub's granules by hash set (GET "/api/v1/sync"). A fetch that cannot run now (no hub, one
    // already running) completes at once with its error, so the queue moves on.
    void syncHashSet(const Array& hashSetDiff, const FallbackCompletion& completion) override {
        RemoteAccessService::sharedService().syncHashSet(
            Value(hashSetDiff), [completion](const std::optional<Array>& granules, std::optional<std::int64_t> counter,
                                             const std::optional<Error>& error) {
                // A missing counter becomes a null Value. handleFallbackSyncForHashSetDiff then
                // fails its number test and reports the counter as missing instead of applying
                // granules under an invented one.
                completion(granules, counter ? Value(*counter) : Value(), error);
            });
    }
    bool shouldDeferFallbackSyncForGranules(const Array& granules) override {
        return TovrinGranule::shouldDeferFallbackSyncForGranules(granules);
    }
    void rejectGranules(const Array& granules) override { TovrinGranule::rejectGranules(granules); }
    void saveOfflineGranules(const Array& granules) override { TovrinGranule::saveOfflineSyncItemGranules(granules); }
    void manualSync() override { TovrinGranule::manualSync(); }
    void applyClientGranules(const std::optional<Array>& granules, const std::optional<Array>& hashSet, const Value& configSyncId) override {
        TovrinGranule::applyGranules(granules, hashSet, configSyncId);
    }
    void postDidFinishSyncing() override {
        NotificationCenter::defaultCenter().postNotificationName(TovrinGranuleSyncQueue::didFinishSyncingNotification);
    }
    // An id that cannot be read as unsigned counts as 0. handleConfigNotify then accepts a notice
    // numbered 1 as the direct successor and treats 2 or more as a gap that needs a manual sync.
    std::uint64_t configSyncId() override {
        const Value id = TovrinGranule::currentConfigSyncId();
        if (auto u = id.asUnsigned()) return *u;
        return std::uint64_t{0};
    }
    // With no hash set available the hub compares and announces an empty one, so callers need no
    // separate case for nothing.
    Array hashSet() override { return TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll).value_or(Array::make()); }
    void applyServerGranules(const Array& granules) override { TovrinGranule::applyGranules(granules); }
    std::optional<Array> widgetGranules(const Array& granules) override {
        return TovrinGranule::jsonEncodedWidgetGranulesFromJSONEncodedItemGranules(granules);
    }
    void withConfigLock(const std::function<void()>& work) override {
        // Appliers take the batch monitor before the configuration lock: so does this.
        TovrinGranuleWithBatchAndConfigLock(work, "handleSyncRequest:responseBlock:notificationBlock:");
    }
    void sendConfigNotify(const NotificationBlock& block, const Dictionary& params, const std::optional<Dictionary>& widgetParams) override {
        TovrinGranule::notifyPeersWhenDurable(block, params, widgetParams);
    }
    void sendWhenDurable(std::function<void()> send, std::function<void(const std::string& problem)> sendUnsaved) override {
        TovrinGranule::sendWhenDurable(std::move(send), std::move(sendUnsaved));
    }
};

}  // namespace

// The implementation has no fields of its own, so a new instance per call behaves like a shared
// one; the state lives in the granule layer and the remote-access client.
std::shared_ptr<TovrinGranuleSyncQueue::Services> TovrinGranuleSyncQueue::Services::defaults() {
    return std::make_shared<HubSyncServices>();
}

// The pointer is used without a check throughout, so a caller passing its own services must pass a
// non-null one.
TovrinGranuleSyncQueue::TovrinGranuleSyncQueue(std::shared_ptr<Services> services) : services_(std::move(services)) {}

// A null queue is replaced by one with the default services, and the caller gets back the instance
// that was installed. The queue takes the sync operations, while the restore, validate and widget
// checks go straight to TovrinGranule and bypass it.
std::shared_ptr<TovrinGranuleSyncQueue> TovrinGranuleSyncQueue::connectSyncService(std::shared_ptr<TovrinGranuleSyncQueue> queue,
                                                                                   TovrinSyncService& service) {
    if (!queue) queue = std::make_shared<TovrinGranuleSyncQueue>();
    // The service holds the queue for as long as it stays installed.
    service.setGranuleSyncOperations(queue);

    TovrinSyncService::ConfigurationGranuleOperations checks;
    checks.shouldRestoreConfigGranules = [](const Array& granules) { return TovrinGranule::shouldRestoreConfigGranules(granules); };
    checks.applyRestoredConfigGranules = [](const Array& granules) { return TovrinGranule::applyRestoredConfigGranules(granules); };
    checks.shouldValidateConfigGranules = [](const Array& granules) { return TovrinGranule::shouldValidateConfigGranules(granules); };
    checks.applyValidatedConfigGranules = [](const Array& granules) { return TovrinGranule::applyValidatedConfigGranules(granules); };
    checks.applyWidgetGranules = [](const Array& granules) { TovrinGranule::applyWidgetGranules(granules); };
    service.setConfigurationGranuleOperations(std::move(checks));
    return queue;
}

void TovrinGranuleSyncQueue::disconnectSyncService(TovrinSyncService& service) {
    service.setGranuleSyncOperations(nullptr);
    service.setConfigurationGranuleOperations({});
}

// The count includes the request in flight, which leaves the queue when its response is processed.
// It is a snapshot: another thread may change the queue as soon as the lock is released.
std::size_t TovrinGranuleSyncQueue::syncQueueCount() const {
    std::lock_guard guard(mutex_);
    return syncQueue_.size();
}

bool TovrinGranuleSyncQueue::fallbackSyncDeferred() const {
    std::lock_guard guard(mutex_);
    return fallbackSyncDeferred_;
}

// --- Handset ---

void TovrinGranuleSyncQueue::sendSyncRequestWithItemGranules(const std::optional<Array>& itemGranules,
                                                             const EncoderBlock& encoder, const CompletionBlock& completion) {
    if (!encoder) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "sendSyncRequestWithItemGranules: missing encoder block");
        return;
    }
    if (!completion) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "sendSyncRequestWithItemGranules: missing completion block");
        return;
    }
    bool rejected = false;
    const std::size_t count = enqueueSyncItemGranules(itemGranules, encoder, completion, rejected);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "sendSyncRequestWithItemGranules: sync queue count %lu", asCount(count));
    // A count of 1 means the queue was empty before, so nothing is in flight and this call has to
    // start the sending. With a longer queue, processSyncQueue sends the request when its turn
    // comes. The rejected flag is needed as well: if one request is in flight and the new one is
    // refused, the count is also 1, and sending would repeat the request already out.
    if (count == 1 && !rejected) sendSyncQueueRequest();
}

// The mutex is taken twice, with the service's verdict in between, because services must not run
// under it. While a fallback sync is deferred, new granules are admitted only if the service finds
// that they qualify; otherwise they would lengthen the queue that the postponed manual sync is
// waiting on.
std::size_t TovrinGranuleSyncQueue::enqueueSyncItemGranules(const std::optional<Array>& itemGranules,
                                                            const EncoderBlock& encoder, const CompletionBlock& completion,
                                                            bool& rejected) {
    rejected = false;
    bool deferred;
    {
        std::lock_guard guard(mutex_);
        deferred = fallbackSyncDeferred_;
    }
    // A request without granules (a manual sync) always qualifies.
    const bool admit = !deferred || !itemGranules || services_->shouldDeferFallbackSyncForGranules(*itemGranules);
    std::size_t count;
    {
        std::lock_guard guard(mutex_);
        if (admit) syncQueue_.push_back(Request{encoder, completion, itemGranules, false});
        count = syncQueue_.size();
    }
    if (!admit) {
        // Refusal requires granules to be present, since a request without them is admitted above;
        // that is why the optional can be dereferenced here.
        services_->rejectGranules(*itemGranules);
        rejected = true;
    } else if (!itemGranules) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "enqueueSyncItemGranules: manual sync started");
    }
    return count;
}

// Removes the front request whether or not it was sent, and returns how many remain. On an empty
// queue it changes nothing and returns 0, so a response arriving after a flush does no harm to the
// count.
std::size_t TovrinGranuleSyncQueue::dequeueSyncQueueRequest() {
    bool manual = false;
    std::size_t left;
    {
        std::lock_guard guard(mutex_);
        if (!syncQueue_.empty()) {
            // The request's kind must be read before the pop destroys it; the message itself is
            // logged after the lock is released.
            manual = !syncQueue_.front().itemGranules;
            syncQueue_.pop_front();
        }
        left = syncQueue_.size();
    }
    if (manual) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "dequeueSyncQueueRequest: manual sync finished");
    return left;
}

void TovrinGranuleSyncQueue::dequeueAllSyncQueueRequests() {
    std::deque<Request> flushed;
    {
        std::lock_guard guard(mutex_);
        // Swapping empties the queue in one step, so the slower saving runs without the mutex and
        // requests added meanwhile go into the fresh queue.
        flushed.swap(syncQueue_);
    }
    // Changes never sent to the hub wait in the offline queue for the next connection.
    for (const Request& request : flushed) {
        // Requests already marked as sent are skipped, because their changes were handed over for
        // the hub and saving them would queue them a second time. Manual syncs carry no granules
        // and are simply dropped. The completions of flushed requests are not called from here.
        if (!request.sent && request.itemGranules && !request.itemGranules->empty())
            services_->saveOfflineGranules(*request.itemGranules);
    }
}

// Sends the front request without removing it, so the queue length keeps telling new callers that
// something is in flight. The loop repeats only after an encoding failure; sending, starting a
// manual sync and finding nothing to do all return.
void TovrinGranuleSyncQueue::sendSyncQueueRequest() {
    for (;;) {
        std::optional<Request> first;
        bool startManualSync = false;
        {
            std::lock_guard guard(mutex_);
            if (!syncQueue_.empty()) {
                // The request is copied because the encoder runs outside the mutex, and a flush on
                // another thread could otherwise destroy it during the call.
                first = syncQueue_.front();
            } else if (fallbackSyncDeferred_) {
                // Test and reset happen under the same lock, so two threads finding the queue
                // empty cannot both start the postponed manual sync. The flag is also already
                // clear when manualSync runs, so a request it queues is not judged as if the
                // deferral still held.
                fallbackSyncDeferred_ = false;
                startManualSync = true;
            }
        }
        if (startManualSync) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "sendSyncQueueRequest: fallback sync deferred performing manual sync");
            services_->manualSync();
            return;
        }
        if (!first) {
            services_->postDidFinishSyncing();
            return;
        }
        // A manual sync has no granules and is encoded from an empty array. An empty dictionary is
        // treated as a failure just like no dictionary at all.
        const std::optional<Dictionary> params = first->encoder(first->itemGranules.value_or(Array::make()));
        if (params && !params->empty()) {
            {
                std::lock_guard guard(mutex_);
                // Marked before the event goes out: from here on a flush no longer saves these
                // granules offline, and shouldDeferFallbackSync no longer removes the request
                // while its response is awaited.
                if (!syncQueue_.empty()) syncQueue_.front().sent = true;
            }
            services_->sendSyncEvent(*params, TovrinSyncService::eventSyncRequest, first->completion);
            return;
        }
        // A batch that cannot be encoded would hold back every later change: it waits in the
        // offline queue instead and the next request goes out.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "sendSyncQueueRequest: error encoding sync event request from item granules %@",
                         granuleCount(first->itemGranules));
        if (first->itemGranules && !first->itemGranules->empty()) services_->saveOfflineGranules(*first->itemGranules);
        dequeueSyncQueueRequest();
    }
}

// Called when the front request is settled. With requests A and B queued and the response to A
// handled, A is removed, 1 is left and B goes out; after B, 0 are left and sendSyncQueueRequest
// decides between a deferred manual sync and the finish notification.
void TovrinGranuleSyncQueue::processSyncQueue() {
    const std::size_t left = dequeueSyncQueueRequest();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "processSyncQueue: sync queue count %lu", asCount(left));
    sendSyncQueueRequest();
}

// Decides whether fetched hub granules must wait for queued local changes, and thins the queue on
// the way. Requests without granules take no part in the decision and stay queued. The work is
// split into a copy under the lock, judging without it, and a second locked pass that removes the
// failures.
bool TovrinGranuleSyncQueue::shouldDeferFallbackSync() {
    std::vector<Array> candidates;
    {
        std::lock_guard guard(mutex_);
        for (const Request& request : syncQueue_)
            if (request.itemGranules) candidates.push_back(*request.itemGranules);
    }
    // Judge outside the lock, then prune what does not qualify.
    std::vector<Array> dropped;
    for (const Array& granules : candidates)
        if (!services_->shouldDeferFallbackSyncForGranules(granules)) dropped.push_back(granules);
    // True when at least one candidate qualified. With three candidates and two dropped, 2 < 3
    // defers; with all three dropped, or with no candidates, the numbers are equal and the fetched
    // granules can be applied now.
    const bool defer = dropped.size() < candidates.size();
    std::vector<Array> rejected;
    {
        std::lock_guard guard(mutex_);
        // The queue may have changed while the lock was free, so entries are matched against the
        // dropped granules instead of by remembered position. A request added in between stays
        // unless its granules match a dropped set.
        for (auto it = syncQueue_.begin(); it != syncQueue_.end();) {
            bool drop = false;
            if (it->itemGranules)
                for (const Array& d : dropped)
                    if (it->itemGranules->isIdenticalTo(d)) drop = true;
            // The request in flight stays: its response still has to come and move the queue on.
            if (drop && !(it == syncQueue_.begin() && it->sent)) {
                // The granules are copied out before the erase destroys them, and the service
                // hears of them after the lock is released.
                rejected.push_back(*it->itemGranules);
                it = syncQueue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Array& granules : rejected) services_->rejectGranules(granules);
    return defer;
}

void TovrinGranuleSyncQueue::handleSyncResponse(const Dictionary& params) {
    const std::optional<Array> hashSet = arrayParam(params, keyHashSet);
    const Value configSyncId = params.objectForKey(keyConfigSyncId);
    if (hashSet && !hashSet->empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "TovrinSyncService: fallback sync requested with hash set diff %@",
                         Value(*hashSet).description());
        // The queue is not advanced yet: the answered request stays at the front until the fetch
        // completes, so no later change is sent in the middle of it. The callback holds the bare
        // this pointer, so the queue has to outlive the fetch.
        handleFallbackSyncForHashSetDiff(*hashSet, [this] { processSyncQueue(); });
        return;
    }
    if (counterParam(params, keyConfigSyncId)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "TovrinSyncService: confirming config sync id %@", configSyncId.description());
        // No granules are passed because the hub accepted the ones this handset sent; only the
        // counter has to catch up.
        services_->applyClientGranules(std::nullopt, std::nullopt, configSyncId);
    } else {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "TovrinSyncService: incomplete sync event response %@", Value(params));
    }
    // An incomplete response also moves the queue on, because otherwise the request would stay at
    // the front and block those behind it.
    processSyncQueue();
}

void TovrinGranuleSyncQueue::handleFallbackSyncForHashSetDiff(const Array& hashSetDiff, const std::function<void()>& completion) {
    const std::string diffText = Value(hashSetDiff).description();
    // The callback may run after this method has returned, so it captures the log text and the
    // completion by value rather than referring to the parameters.
    services_->syncHashSet(hashSetDiff, [this, diffText, completion](const std::optional<Array>& granules, const Value& configSyncId,
                                                                    const std::optional<Error>& error) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "TovrinSyncService: handling fallback sync for hash set diff %@", diffText);
        const bool haveGranules = granules && !granules->empty();
        const bool haveCounter = configSyncId.isNumber() && !configSyncId.isBoolean();
        if (error) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: fallback sync failed with error %@", error->description);
        } else if (haveGranules && haveCounter) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "TovrinSyncService: received %lu granule(s) for config sync id %@",
                             asCount(granules->count()), configSyncId.description());
            // The request being answered is still queued and counts as a candidate. If it is alone
            // and qualifies, the sync is deferred, the completion removes it, and the empty queue
            // starts the manual sync at once. The granules fetched here are not kept when
            // deferring.
            if (shouldDeferFallbackSync()) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules,
                                 "TovrinSyncService: fallback sync deferred until all local changes have been processed");
                // The guard ends with this branch, before the completion below runs. That
                // completion can lead to processSyncQueue, which locks the same non-recursive
                // mutex, and it must already see the flag set when it finds the queue empty.
                std::lock_guard guard(mutex_);
                fallbackSyncDeferred_ = true;
            } else {
                services_->applyClientGranules(granules, std::nullopt, configSyncId);
            }
        } else {
            if (!haveGranules) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: fallback sync missing item granules");
            if (!haveCounter) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: fallback sync missing config sync ID");
        }
        // Reached after success, deferral and failure alike, since the queue advances through this
        // call.
        if (completion) completion();
    });
}

void TovrinGranuleSyncQueue::handleConfigNotify(const Dictionary& params) {
    const std::optional<Array> granules = arrayParam(params, keyItemGranules);
    const std::optional<Array> hashSet = arrayParam(params, keyHashSet);
    const Value configSyncId = params.objectForKey(keyConfigSyncId);
    const std::optional<std::uint64_t> n = counterParam(params, keyConfigSyncId);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "TovrinSyncService: received %lu granules(s) for config sync id %@",
                     asCount(granules ? granules->count() : 0), configSyncId.description());
    if (!n || !granules) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules,
                         "handleConfigNotify: config notification incomplete for config sync id %@, hash set: %@, granules %@",
                         configSyncId.description(), hashSet ? Value(*hashSet).description() : std::string("(null)"),
                         granuleCount(granules));
        return;
    }
    const std::uint64_t current = services_->configSyncId();
    // Counters must follow without a gap. With a current value of 7, notice 8 is applied, while 9
    // shows that a change was missed, so its granules are rejected and a manual sync fetches the
    // whole state. Equal or lower numbers are also passed on to be applied. The first test keeps
    // current + 1 from wrapping to 0 at the maximum, where any positive number would look like a
    // gap.
    if (current < UINT64_MAX && *n > current + 1) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "handleConfigNotify: current config is out of date %@", configSyncId.description());
        services_->rejectGranules(*granules);
        services_->manualSync();
        return;
    }
    services_->applyClientGranules(granules, hashSet, configSyncId);
}

// --- Hub ---

void TovrinGranuleSyncQueue::handleSyncRequest(const Dictionary& params, const ResponseBlock& responseBlock,
                                               const NotificationBlock& notificationBlock) {
    const Array clientHashSet = arrayParam(params, keyHashSet).value_or(Array::make());
    // A request without a usable counter is judged as coming from a handset at 0, which is behind
    // any hub whose counter has advanced.
    const std::uint64_t lastConfigSyncId = counterParam(params, keyLastConfigSyncId).value_or(0);
    std::optional<Array> granules = arrayParam(params, keyItemGranules);

    Dictionary response = Dictionary::make();
    bool applied = false;
    inConfigLock([&] {
        // If this leaves no granules, the request is answered below like a plain status query,
        // with nothing applied and no notice sent.
        if (granules) granules = TovrinGranule::handsetGranulesKeepingPairedHandsets(*granules);
        // Taken before anything is applied, so the merge test and the answer describe how the
        // handset differed from the hub when it asked.
        const Array diff = TovrinGranule::diffHashSet(clientHashSet, services_->hashSet()).value_or(Array::make());
        const std::uint64_t current = services_->configSyncId();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules,
                         "TovrinSyncService: last config sync id %@, current config sync id %@, hash set diff %lu, granules %lu",
                         Value(lastConfigSyncId).description(), Value(current).description(), asCount(diff.count()),
                         asCount(granules ? granules->count() : 0));
        if (granules && !granules->empty()) {
            // The handset has seen the hub's latest state, so its change applies directly. With
            // the hub at 12, a request reporting 12 comes here, while one reporting 10 must pass
            // the merge test against the difference.
            if (lastConfigSyncId >= current) {
                services_->applyServerGranules(*granules);
                applied = true;
                // The counter is read again because applying advances it; the earlier value would
                // leave the handset one change behind in its own records.
                response = Dictionary::make({{keyConfigSyncId, Value(services_->configSyncId())}});
                configNotify(notificationBlock, *granules, false);
            } else if (TovrinGranule::canMergeItemGranules(*granules, diff)) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextGranules, "TovrinSyncService: applying granules");
                services_->applyServerGranules(*granules);
                applied = true;
                // The change is taken, but the handset was behind, so it gets the difference
                // instead of a counter. A non-empty one makes its handleSyncResponse fetch the
                // hub's granules.
                response = Dictionary::make({{keyHashSet, diff}});
                configNotify(notificationBlock, *granules, false);
            } else {
                services_->rejectGranules(*granules);
                response = Dictionary::make({{keyHashSet, diff}});
            }
            return;
        }
        // Without granules the request asks how the two sides compare: matching hash sets are
        // confirmed with the counter, differing ones return the difference so that the handset can
        // fetch.
        response = diff.empty() ? Dictionary::make({{keyConfigSyncId, Value(current)}}) : Dictionary::make({{keyHashSet, diff}});
    });
    // Answered outside the lock: the block writes to the peer. An applied change is answered, like
    // the notices to the others, only once it is durable: the sender counts it as the hub's then.
    // A write that fails is answered at once, as every route answers a change it could not save:
    // the change is in effect, and the peers hear of it once it is written.
    if (!responseBlock) return;
    if (applied) {
        // The answer may go out after this method has returned, so both lambdas own copies of what
        // they use.
        services_->sendWhenDurable([responseBlock, response] { responseBlock(eventSyncResponse, response); },
                                   [responseBlock](const std::string& problem) {
                                       responseBlock(eventSyncResponse, TovrinWebServiceResponse::JSONUnsavedDictionary("The change", problem, true));
                                   });
        return;
    }
    responseBlock(eventSyncResponse, response);
}

void TovrinGranuleSyncQueue::configNotify(const NotificationBlock& notificationBlock, const Array& applied, bool forceConfigPush) {
    if (!notificationBlock || applied.empty()) return;
    // A handset's change reaches the others without the device secrets it brought (the hub keeps
    // them in the keychain).
    const Array granules = TovrinGranuleSecrets::itemGranulesWithoutSecrets(applied);
    // handleSyncRequest calls this with the lock already held, so the lock must be recursive.
    // Holding it across the reads and the hand-over keeps the counter, the hash set and the
    // granules of one notice in step.
    inConfigLock([&] {
        const Value configSyncId(services_->configSyncId());
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules,
                         "TovrinSyncService: sending config notification for %lu granule(s) for config sync id %@",
                         asCount(granules.count()), configSyncId.description());
        // A forced push leaves out the hash set, which handleConfigNotify on the receiving handset
        // passes on as absent rather than empty.
        Dictionary params = forceConfigPush ? Dictionary::make({{keyConfigSyncId, configSyncId}, {keyItemGranules, granules}})
                                            : Dictionary::make({{keyConfigSyncId, configSyncId},
                                                                {keyItemGranules, granules},
                                                                {keyHashSet, services_->hashSet()}});
        std::optional<Dictionary> widgetParams;
        // Widget parameters are built from the stripped granules and stay unset when there is no
        // state to report, so an empty widget notice is not produced. They carry the same counter
        // as the main notice.
        if (const std::optional<Array> state = services_->widgetGranules(granules); state && !state->empty())
            widgetParams = Dictionary::make({{keyConfigSyncId, configSyncId}, {keyItemGranules, *state}});
        services_->sendConfigNotify(notificationBlock, params, widgetParams);
    });
}

void TovrinGranuleSyncQueue::inConfigLock(const std::function<void()>& work) { services_->withConfigLock(work); }
