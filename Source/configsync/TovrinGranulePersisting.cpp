/*
 * Takes a batch of configuration changes from memory to disk, to the other devices and to local
 * observers. The full road starts at applyAndPersistItemGranules: apply in memory, persist by pair
 * state and device role, then post a local notification. The hub raises the sync id first and
 * tells its peers only after the save is written. Any other paired device sends the batch to the
 * hub when connected, or counts and queues it when not. Sync requests carry the hash set and sync
 * id kept in the user defaults, so those two must exist before a request can be built.
 */
#include "configsync/TovrinGranulePersisting.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/GranuleSyncRequests.h"
#include "configsync/HubSyncConnection.h"
#include "configsync/SyncStreamListeners.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleSecrets.h"
#include "foundation/BlockHelper.h"
#include "foundation/DebugBreak.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace {

// Lies outside the unsigned pair states, so a forced state of 0 can still be told from no
// override.
constexpr std::int64_t kNoPairStateOverride = -1;
std::atomic<std::int64_t> pairStateOverride{kNoPairStateOverride};
// Counts saves asked for, not writes finished: it rises beside the save call or with the sync id,
// before a deferred write has reached the disk.
std::atomic<std::uint64_t> saveCount{0};

// The type_identity_t wrapper keeps the format out of template deduction: Args comes from the
// arguments alone, and the literal then converts to the format type that belongs to them.
template <class... Args>
void logAt(int level, CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(level, TovrinLogContextGranules, format, args...);
}

// Configuration-notify events leave in the order of their sync ids, without the configuration
// lock held while the sync stream takes them.
DispatchQueue& configNotifyQueue() {
    // Allocated once and never deleted, so blocks still queued while the process exits do not meet
    // a destroyed queue. Every event goes through this one queue, since a second one would lose
    // the order of the sync ids.
    static DispatchQueue* const queue = new DispatchQueue("com.tovrin.granule.configNotify");
    return *queue;
}

// The widget differs twice on the client road: it also records its granules through
// saveWidgetSyncItemGranules, and it does not flush the widget ring buffer after a send.
bool isWidget() { return TovrinApplication::shared().appClass() == TovrinAppClass::widget; }

std::string granuleCount(const Array& granules) {
    return stringWithFormat("%lu granule(s)", static_cast<unsigned long>(granules.count()));
}

// Gives nothing for a nil source without logging, so a caller that regards nil as an error has to
// report it before calling. `operation` only names the caller in the log lines.
std::optional<Bytes> compactJSON(const Value& source, const char* operation) {
    if (!source) return std::nullopt;
    Error error;
    // The serializer can fail in two ways, by an empty result with `error` set or by throwing.
    // Both end as one log line and an empty result.
    try {
        std::optional<Bytes> data = JSONSerialization::dataWithJSONObject(source, 0, &error);
        if (!data) logAt(TovrinLogLevelError, "%s: encoding failed with error: %@", operation, error);
        return data;
    } catch (const std::exception& exception) {
        logAt(TovrinLogLevelError, "%s: encoding failed with error: %@", operation, std::string(exception.what()));
        return std::nullopt;
    }
}

}  // namespace

// --- The road of a change -----------------------------------------------------------------------

void TovrinGranulePersisting::applyAndPersistItemGranules(const Array& granules) {
    // An empty batch must stop here: persistItemGranules treats one as a programming error and
    // breaks into the debugger.
    if (granules.empty()) return;
    // Applied before persisting, because the saves further down write the configuration as it
    // stands in memory and would otherwise miss this change.
    TovrinGranule::internalApplyGranules(granules);
    persistAndAnnounceItemGranules(granules);
}

// For granules that are already in the configuration: it does everything
// applyAndPersistItemGranules does except applying them.
void TovrinGranulePersisting::persistAndAnnounceItemGranules(const Array& granules) {
    if (granules.empty()) return;
    persistItemGranules(granules);
    // Built after persisting, so on a paired hub the sync id in it is the one this change was
    // given, not the one before it.
    const Dictionary userInfo = Dictionary::make({{TovrinConfigDidChangeUserInfoItemGranules, granules},
                                                  {TovrinConfigDidChangeUserInfoConfigSyncId, currentConfigSyncId()}});
    // Devices other than the hub post at once; the hub posts from the completion of its save.
    if (!TovrinGranule::isServerDevice()) return postLocalNotificationWithUserInfo(userInfo);
    // The hub's save is still being written: what is announced must survive a crash.
    TovrinConfiguration::shared().saveConfigLater([userInfo] { postLocalNotificationWithUserInfo(userInfo); });
}

// --- Persisting ---------------------------------------------------------------------------------

void TovrinGranulePersisting::persistItemGranules(const Array& granules) { persistItemGranules(granules, false); }

// Chooses the road by pair state. States 1 and 2 go to the peers or the hub, 0 saves on this
// device alone, and anything else is treated as a pairing still under way. `replayOfflineChanges`
// matters only on the client road, where it keeps a replayed batch from being counted again.
void TovrinGranulePersisting::persistItemGranules(const Array& granules, bool replayOfflineChanges) {
    if (granules.empty()) {
        logAt(TovrinLogLevelError, "persistItemGranules: missing item granules");
        DebugBreak::debugBreak();
        return;
    }
    const std::uint64_t state = pairState();
    switch (state) {
        case 1:
        case 2:
            if (TovrinGranule::isServerDevice()) {
                // Held across counting, reading the new id and registering the save, so two
                // concurrent changes cannot swap ids or register in the wrong order.
                // applyIncrementedConfigSyncId takes the same lock again inside, so the lock has
                // to allow nesting.
                TovrinGranule::ScopedConfigLock lock("persistItemGranules:replayOfflineChanges:");
                try {
                    persistServerItemGranules(granules);
                } catch (const Exception& exception) {
                    logAt(TovrinLogLevelError, "persistItemGranules: caught exception %@", exception);
                }
            } else {
                persistClientItemGranules(granules, replayOfflineChanges);
                if (isWidget()) TovrinGranule::saveWidgetSyncItemGranules(granules);
            }
            return;
        case 0:
            TovrinConfiguration::shared().saveRoomsAndIncrement(true, true);
            saveCount.fetch_add(1);
            return;
        default:
            // The change must outlive the process and reach the hub once the pairing completes.
            logAt(TovrinLogLevelWarning, "persistItemGranules: intermediate pair state %u; %@ saved locally and queued for the hub",
                  static_cast<unsigned>(state), granuleCount(granules));
            // Saved before it is queued: the local configuration already holds the change by the
            // time the queue entry for the hub exists.
            TovrinConfiguration::shared().saveConfig();
            saveCount.fetch_add(1);
            TovrinGranule::saveOfflineSyncItemGranules(granules);
            return;
    }
}

// Call with the configuration lock held, as persistItemGranules does; the id read back below
// belongs to this change only as long as nobody else can count in between.
void TovrinGranulePersisting::persistServerItemGranules(const Array& granules) {
    // Counted and published at once; written by the next group save, and announced to the peers
    // only once that write is durable. The caller never waits for the disk.
    applyIncrementedConfigSyncId();
    // Read after the increment: if the configuration stood at 7, the peers are told 8 together
    // with the change that made it 8.
    const Value syncId = currentConfigSyncId();
    // The peers get the change without the device secrets it brought: those stay in the keychain.
    const std::optional<Array> encoded = encodeItemGranules(TovrinGranuleSecrets::itemGranulesWithoutSecrets(granules));
    // The id has already been raised and the change applied, so the configuration is still saved
    // even though there is nothing to send to the peers.
    if (!encoded) {
        TovrinConfiguration::shared().saveConfigLater(nullptr);
        return;
    }
    const Dictionary peerParams = Dictionary::make({{eventKeyConfigSyncId, syncId}, {eventKeyItemGranules, *encoded}});
    std::optional<Dictionary> widgetParams;
    // The widget's granules are derived from the encoded list, so they too come without the device
    // secrets. When none result, the send block receives no widget parameters.
    if (const std::optional<Array> stateGranules = TovrinGranule::jsonEncodedWidgetGranulesFromJSONEncodedItemGranules(*encoded)) {
        widgetParams = Dictionary::make({{eventKeyConfigSyncId, syncId}, {eventKeyItemGranules, *stateGranules}});
    }
    notifyPeersWhenDurable(nullptr, peerParams, widgetParams);
}

// Hands one config-notify event to `block`, or to the sync stream's own block when none is given.
// Two steps are chained: the save's completion runs first, and only then is the event put on the
// notify queue.
void TovrinGranulePersisting::notifyPeersWhenDurable(ConfigNotifyBlock block, const Dictionary& peerParams,
                                                     const std::optional<Dictionary>& widgetParams) {
    TovrinConfiguration::shared().saveConfigLater([block = std::move(block), peerParams, widgetParams] {
        // The stream's block is looked up when the save completes, not when the change is made, so
        // a stream opened in the meantime still gets the event.
        ConfigNotifyBlock send = block ? block : ConfigNotifyBlock(SyncStreamListeners::notificationBlock());
        if (!send) return;  // no sync stream open
        configNotifyQueue().async([send = std::move(send), peerParams, widgetParams] {
            send(TovrinSyncEventTypes::eventConfigNotify, peerParams, widgetParams, std::nullopt);
        });
    });
}

// Runs `send` on the notify queue once the configuration is written. With `sendUnsaved` given, a
// failed write is answered too, with the problem text; without it, no failure handler is
// registered with the saver.
void TovrinGranulePersisting::sendWhenDurable(std::function<void()> send, std::function<void(const std::string& problem)> sendUnsaved) {
    if (!send) return;
    if (!sendUnsaved) {
        TovrinConfiguration::shared().saveConfigLater([send = std::move(send)]() mutable { configNotifyQueue().async(std::move(send)); });
        return;
    }
    // The saver's queue runs both blocks: the first of them to come is the one that counts.
    auto answered = std::make_shared<bool>(false);
    TovrinConfiguration::shared().saveConfigLater(
        [send = std::move(send), answered]() mutable {
            // exchange returns the old value: the first block sees false and sends, a later one
            // sees true and does nothing. So a success that follows a reported failure does not
            // send a second answer.
            if (!std::exchange(*answered, true)) configNotifyQueue().async(std::move(send));
        },
        [sendUnsaved = std::move(sendUnsaved), answered](const std::string& problem) {
            if (!std::exchange(*answered, true)) configNotifyQueue().async([sendUnsaved, problem] { sendUnsaved(problem); });
        });
}

// No granules means a bare sync: the request then carries only the hash set and the two sync ids,
// from which the hub can compare. With granules, the change goes out at once over an open
// connection, or into the offline queue.
void TovrinGranulePersisting::persistClientItemGranules(const std::optional<Array>& granules, bool replayOfflineChanges) {
    const Array batch = granules.value_or(Array::make());
    // Reads the hash set and ids when it is run, not when the batch is handed over, so a request
    // encoded later carries the values of that moment. Gives nothing when one of the three is
    // missing.
    auto encoder = [](const Array& itemGranules) -> std::optional<Dictionary> {
        const std::optional<Array> hashSet = lastConfigHashSet();
        const Value syncId = currentConfigSyncId();
        const Value lastSyncId = lastConfigSyncId();
        if (!hashSet || !syncId || !lastSyncId) return std::nullopt;
        MutableDictionary params = MutableDictionary::make(
            {{eventKeyHashSet, *hashSet}, {eventKeyConfigSyncId, syncId}, {eventKeyLastConfigSyncId, lastSyncId}});
        const std::optional<Array> encoded = encodeItemGranules(itemGranules);
        if (encoded && !encoded->empty()) params.setObject(*encoded, eventKeyItemGranules);
        return Dictionary(params);
    };
    // An empty batch changes nothing and so must not raise the id. A replayed batch is not counted
    // either: a change queued below without a connection took the id from, say, 7 to 8 at that
    // time, and replaying it must leave 8.
    const bool countOnSend = !batch.empty() && !replayOfflineChanges;
    auto sent = [countOnSend] {
        // The handset counts its own change once the hub has it.
        if (countOnSend) locallyApplyIncrementedConfigSyncId();
    };

    if (HubSyncConnection::haveSyncConnection()) {
        GranuleSyncRequests::send(batch, encoder, sent);
        if (!isWidget()) TovrinGranule::flushWidgetSyncRingBuffer();
        return;
    }
    // Without a connection there is no `sent` callback to wait for, so the change is counted and
    // saved now, before it is queued.
    if (countOnSend) locallyApplyIncrementedConfigSyncId();
    TovrinGranule::saveOfflineSyncItemGranules(batch);
}

// Sends the granules alone, with no hash set or sync id, and neither raises the id nor saves the
// configuration. An empty or unencodable batch sends nothing.
void TovrinGranulePersisting::restoreClientItemGranules(const Array& granules) {
    if (granules.empty()) return;
    const std::optional<Array> encoded = encodeItemGranules(granules);
    if (!encoded) return;
    // Taken by value so that the completion block keeps a number alive and not the whole encoded
    // batch.
    const unsigned long count = encoded->count();
    HubSyncConnection::sendSyncEvent(Dictionary::make({{eventKeyItemGranules, *encoded}}),
                                     TovrinSyncEventTypes::eventConfigRestore, [count] {
                                         logAt(TovrinLogLevelDebug, "restoreClientItemGranules: sent %lu granule(s)", count);
                                     });
}

// Built like restoreClientItemGranules, but sent as a validate event; the event type is what tells
// the hub which of the two is meant.
void TovrinGranulePersisting::validateClientItemGranules(const Array& granules) {
    if (granules.empty()) return;
    const std::optional<Array> encoded = encodeItemGranules(granules);
    if (!encoded) return;
    const unsigned long count = encoded->count();
    HubSyncConnection::sendSyncEvent(Dictionary::make({{eventKeyItemGranules, *encoded}}),
                                     TovrinSyncEventTypes::eventConfigValidate, [count] {
                                         logAt(TovrinLogLevelDebug, "validateClientItemGranules: sent %lu granule(s)", count);
                                     });
}

// For client devices only. When paired it sends a request without granules, which leaves the sync
// id alone; in state 0 it falls back to the local save that persistItemGranules uses there.
void TovrinGranulePersisting::internalManualSync() {
    if (TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelWarning, "internalManualSync: ignoring server invoked manual sync");
        return;
    }
    const std::uint64_t state = pairState();
    switch (state) {
        case 1:
        case 2: persistClientItemGranules(std::nullopt, false); return;
        case 0: TovrinConfiguration::shared().saveRoomsAndIncrement(true, true); return;
        default: logAt(TovrinLogLevelWarning, "internalManualSync: ignored due to intermediate pair state %u", static_cast<unsigned>(state)); return;
    }
}

// Asks about the state level only. Unlike the manual sync, it computes the hash set afresh instead
// of using the stored one, and does not look at the pair state.
void TovrinGranulePersisting::internalStateSync() {
    if (TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelWarning, "internalManualSync: ignoring server invoked manual state sync");
        return;
    }
    const std::optional<Array> hashSet = TovrinGranule::hashSetForLevel(TovrinGranuleLevelState);
    if (!hashSet) {
        // The request asks the hub what differs from this hash set: without one it means nothing.
        logAt(TovrinLogLevelError, "internalStateSync: no state hash set; state sync request not sent");
        return;
    }
    HubSyncConnection::sendSyncEvent(Dictionary::make({{eventKeyHashSet, *hashSet}}),
                                     TovrinSyncEventTypes::eventStateSyncRequest,
                                     [] { logAt(TovrinLogLevelDebug, "internalStateSync: sent state sync request"); });
}

// --- Announcing ---------------------------------------------------------------------------------

void TovrinGranulePersisting::postLocalNotificationWithUserInfo(const std::optional<Dictionary>& userInfo) {
    if (!userInfo) {
        logAt(TovrinLogLevelCritical, "postLocalNotificationForConfigSyncId: missing user info");
        DebugBreak::debugBreak();
        return;
    }
    // Callers may be on any thread, such as the saver's completion, while observers are run on the
    // main queue. The block owns its copy of the dictionary, as it can outlive the caller.
    BlockHelper::mainQueueBlock([userInfo = *userInfo] {
        NotificationCenter::defaultCenter().postNotificationName(TovrinConfigDidChangeNotification, Value(), userInfo);
    });
}

// --- Counters and the last agreed state ---------------------------------------------------------

std::optional<Array> TovrinGranulePersisting::lastConfigHashSet() {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (std::optional<Array> stored = defaults.arrayForKey(defaultsLastConfigHashSet)) return stored;
    const std::optional<Array> current = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
    if (!current) {
        logAt(TovrinLogLevelError, "lastConfigHashSet: missing last config hash set");
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    defaults.setObject(*current, defaultsLastConfigHashSet);
    defaults.synchronize();
    return current;
}

// Works like lastConfigHashSet: the first call copies the configuration's "sync" into the user
// defaults and later calls return that copy. A stored value that is not a number counts as absent.
// With no number in either place the result is nil, which stops the request encoder.
Value TovrinGranulePersisting::lastConfigSyncId() {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    const Value stored = defaults.objectForKey(defaultsLastConfigSyncId);
    if (stored.isNumber()) return stored;
    const Value syncId = TovrinConfiguration::shared().tovrinData().objectForKey("sync");
    if (!syncId.isNumber()) {
        logAt(TovrinLogLevelError, "lastConfigSyncId: missing last config sync id");
        DebugBreak::debugBreak();
        return Value();
    }
    defaults.setObject(syncId, defaultsLastConfigSyncId);
    defaults.synchronize();
    return syncId;
}

// Unlike lastConfigSyncId, a missing id is not a failure here: it reads as 0, so an announcement
// can still be made.
Value TovrinGranulePersisting::currentConfigSyncId() {
    const Value syncId = TovrinConfiguration::shared().tovrinData().objectForKey("sync");
    if (syncId.isNumber()) return syncId;
    logAt(TovrinLogLevelWarning, "sendSyncForGranules: missing config sync id, assuming zero");
    return Value(0);
}

// The client's form of counting: the raised id is saved at once. The hub calls
// applyIncrementedConfigSyncId directly and leaves the write to its deferred save.
void TovrinGranulePersisting::locallyApplyIncrementedConfigSyncId() {
    applyIncrementedConfigSyncId();
    TovrinConfiguration::shared().saveConfig();
}

// Raises the id in memory only; the caller has to arrange the save.
void TovrinGranulePersisting::applyIncrementedConfigSyncId() {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Makes reading, adding and storing one step, so two threads cannot both read 7 and both store
    // 8.
    TovrinGranule::ScopedConfigLock lock("locallyApplyIncrementedConfigSyncId");
    const std::uint64_t stored = configuration.tovrinData().objectForKey("sync").asUnsigned().value_or(0);
    // Counted from the high-water mark too, so that the counter rises even above a lowered one.
    configuration.applyConfigSyncId(Value(std::max(stored, configuration.syncHighwater()) + 1));
    saveCount.fetch_add(1);
}

// Works on a deep copy, so the caller's granules keep their original values. An exception is
// logged and becomes an empty result, which callers must check before sending.
std::optional<Array> TovrinGranulePersisting::encodeItemGranules(const Array& granules) {
    try {
        return copyWithDeepCopiedValuesJSONEncoded(granules).asArray();
    } catch (const std::exception& exception) {
        logAt(TovrinLogLevelError, "encodeItemGranules: caught exception %@", std::string(exception.what()));
        return std::nullopt;
    }
}

// --- JSON forms ---------------------------------------------------------------------------------

std::optional<Bytes> TovrinGranulePersisting::tovrinJSONData() {
    Value source;
    try {
        source = TovrinConfiguration::tovrinDataWithoutStateJSONEncoded(true);
    } catch (const std::exception& exception) {
        logAt(TovrinLogLevelError, "tovrinJSONData: encoding failed with error: %@", std::string(exception.what()));
        return std::nullopt;
    }
    if (!source) {
        logAt(TovrinLogLevelError, "tovrinJSONData: missing tovrin configuration!");
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    return compactJSON(source, "tovrinJSONData");
}

// A missing state gives an empty result with no log line, unlike the missing configuration in
// tovrinJSONData.
std::optional<Bytes> TovrinGranulePersisting::tovrinStateJSONData() {
    try {
        const std::optional<Dictionary> state = TovrinConfiguration::tovrinStateDataJSONEncoded(true);
        return state ? compactJSON(*state, "tovrinStateJSONData") : std::nullopt;
    } catch (const std::exception& exception) {
        logAt(TovrinLogLevelError, "tovrinStateJSONData: encoding failed with error: %@", std::string(exception.what()));
        return std::nullopt;
    }
}

// Both steps are inside the try block: an exception while the channels are prepared is logged
// here, one from the serializer already in compactJSON.
std::optional<Bytes> TovrinGranulePersisting::tovrinChannelsJSONData() {
    try {
        return compactJSON(TovrinConfiguration::tovrinChannelsDataJSONEncoded(true),
                           "tovrinChannelsJSONData");
    } catch (const std::exception& exception) {
        logAt(TovrinLogLevelError, "tovrinChannelsJSONData: encoding failed with error: %@", std::string(exception.what()));
        return std::nullopt;
    }
}

std::optional<Bytes> TovrinGranulePersisting::tovrinCodesJSONData() {
    try {
        return compactJSON(TovrinConfiguration::tovrinCodesDataJSONEncoded(true), "tovrinCodesJSONData");
    } catch (const std::exception& exception) {
        logAt(TovrinLogLevelError, "tovrinCodesJSONData: encoding failed with error: %@", std::string(exception.what()));
        return std::nullopt;
    }
}

// --- Room lookups -------------------------------------------------------------------------------

std::int64_t TovrinGranulePersisting::indexForRoomUUID(std::string_view roomUUID) {
    const std::optional<Dictionary> info = TovrinConfiguration::getConfigInfoFromRoomIndex(TovrinConfiguration::notFoundIndex, roomUUID);
    if (!info) return TovrinConfiguration::notFoundIndex;
    return info->integerForKey("roomIndex").value_or(TovrinConfiguration::notFoundIndex);
}

// Here the activity is given by its index and the room by its UUID, so the room index is the
// not-found marker. Nothing is returned when the lookup fails or has no "activityUUID".
std::optional<std::string> TovrinGranulePersisting::activityUUIDForRoomUUID(std::string_view roomUUID, std::int64_t activityIndex) {
    const std::optional<Dictionary> info =
        TovrinConfiguration::getConfigInfoFromActivityIndex(activityIndex, "", TovrinConfiguration::notFoundIndex, roomUUID);
    if (!info) return std::nullopt;
    return info->stringForKey("activityUUID");
}

Value TovrinGranulePersisting::getRoomForRoomUUID(std::string_view roomUUID) {
    // Held for the whole walk, so the rooms array cannot be changed by another holder of the lock
    // between two steps.
    TovrinGranule::ScopedConfigLock lock("getRoomForRoomUUID:");
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        // The first match wins, so with a duplicate UUID the later room is never returned. No
        // match gives nil.
        if (room.objectForKey("uuid").asString() == roomUUID) return room;
    }
    return Value();
}

// --- Pairing state ------------------------------------------------------------------------------

std::uint64_t TovrinGranulePersisting::pairState() {
    const std::int64_t forced = pairStateOverride.load();
    if (forced != kNoPairStateOverride) return static_cast<std::uint64_t>(forced);
    return TovrinConfiguration::shared().veltisPairState();
}

// Passing nothing removes the override. The override is process-wide and stays until then, so it
// must be cleared before the real pair state is seen again.
void TovrinGranulePersisting::setPairStateForTesting(std::optional<std::uint64_t> state) {
    pairStateOverride.store(state ? static_cast<std::int64_t>(*state) : kNoPairStateOverride);
}

std::uint64_t TovrinGranulePersisting::persistSaveCount() { return saveCount.load(); }
