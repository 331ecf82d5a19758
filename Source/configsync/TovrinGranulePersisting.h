#pragma once
// TovrinGranulePersisting: what happens to granules after they were applied to the live
// configuration: they are made durable, told to the other copies of the configuration, and
// announced to this process. Reach it through TovrinGranule (TovrinGranule.h). A producer of
// changes takes the one road:
//   TovrinGranule::applyAndPersistItemGranules(granules);  // apply, persist, announce
//
// Persisting (persistItemGranules) by pairing state (pairState()):
//   1, 2 on the hub   under the configuration lock: "sync" + 1, published at once; the document
//                     is written by the configuration's group save (the caller does not wait),
//                     and once that write is durable the configuration-notify event 5
//                     {"config_sync_id", "item_granules"} is queued for the connected sync peers
//                     (widget peers get only the state-level granules, or nothing), handed to
//                     TovrinSyncService's global notification block in order on a serial queue.
//   1, 2 on a handset the granules go to the hub as sync request 3 when the sync connection is
//                     open ("sync" + 1 once the request is sent), else "sync" + 1 at once and the
//                     batch waits in the offline queue (TovrinGranuleChangeQueues.h); the widget
//                     also keeps each batch in the widget queue.
//   0 (unpaired)      saveRoomsAndIncrement(true, true): saved with "sync" + 1.
//   3, 4              a pairing that is not complete: the document is saved (without raising
//                     "sync") and the batch waits in the offline queue for the hub, logged at
//                     level 2, rather than living in memory only.
// pairState() is the configuration's veltisPairState(): 1 in the hub role; on a handset it follows
// its pairing with the hub (0 without any); tests may set it.
//
// Announcing: postLocalNotificationWithUserInfo posts "TovrinConfigDidChangeNotification" (no
// object; "itemGranules", "configSyncId", and "ipcSource" only for inter-process changes) on the
// main thread: at once when called there, else queued on the main queue without waiting. On the
// hub, persistAndAnnounceItemGranules posts it only once the save holding the change is durable.
//
// Handset memory of the last agreement with the hub: the standard user defaults "lchs" (hash set)
// and "lcsid" (sync id), created from the current configuration on first use.
//
// Failures are log lines with the context "sync" (level 1, the debug hook after the ones that must
// not happen); nothing is reported to the caller. Granule values may hold credentials: log lines
// name granules by count or through logGranule, which redacts them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

inline constexpr const char* TovrinConfigDidChangeUserInfoItemGranules = "itemGranules";
inline constexpr const char* TovrinConfigDidChangeUserInfoConfigSyncId = "configSyncId";
inline constexpr const char* TovrinConfigDidChangeUserInfoIPCSource = "ipcSource";

class TovrinGranulePersisting {
public:
    // Sync event parameter keys.
    static constexpr const char* eventKeyConfigSyncId = "config_sync_id";
    static constexpr const char* eventKeyItemGranules = "item_granules";
    static constexpr const char* eventKeyHashSet = "hash_set";
    static constexpr const char* eventKeyLastConfigSyncId = "last_config_sync_id";
    // Standard user defaults of a handset.
    static constexpr const char* defaultsLastConfigHashSet = "lchs";
    static constexpr const char* defaultsLastConfigSyncId = "lcsid";

    // --- The road of a change ---
    // Applies the batch (one granule at a time under the configuration lock), persists it and
    // posts the change notification with it. Nothing for an empty batch.
    static void applyAndPersistItemGranules(const Array& granules);
    // For granules that were applied one by one as they were built: persists and announces them.
    static void persistAndAnnounceItemGranules(const Array& granules);

    // --- Persisting ---
    static void persistItemGranules(const Array& granules);
    static void persistItemGranules(const Array& granules, bool replayOfflineChanges);
    // The hub's half; the caller holds the configuration lock.
    static void persistServerItemGranules(const Array& granules);
    static void persistClientItemGranules(const std::optional<Array>& granules, bool replayOfflineChanges);
    static void restoreClientItemGranules(const Array& granules);
    static void validateClientItemGranules(const Array& granules);
    static void internalManualSync();
    static void internalStateSync();

    // --- Announcing ---
    static void postLocalNotificationWithUserInfo(const std::optional<Dictionary>& userInfo);
    // The one road of the hub's configuration notices (event 5) to its sync peers: handed to
    // `block` once the save holding the change is durable, on a serial queue, in the order of the
    // calls. Callers raise "sync" and call this under one hold of the configuration lock, so the
    // peers see the counters rising. An empty block stands for the sync service's global
    // notification block as it is at sending time (nothing is sent while no stream is open).
    using ConfigNotifyBlock = std::function<void(std::int64_t type, const Dictionary& peerParams,
                                                 const std::optional<Dictionary>& widgetParams,
                                                 const std::optional<std::string>& targetPeer)>;
    static void notifyPeersWhenDurable(ConfigNotifyBlock block, const Dictionary& peerParams,
                                       const std::optional<Dictionary>& widgetParams);
    // The same road for anything else that may only leave once the changes published so far are
    // durable (the answer to the handset that sent a change): `send` runs on that serial queue, in
    // turn with the notices. With `sendUnsaved`, exactly one of the two runs: that one, with the
    // reason, when a write that should have held the changes failed (they stay in effect and are
    // written, and noticed to the peers, once the disk allows).
    static void sendWhenDurable(std::function<void()> send, std::function<void(const std::string& problem)> sendUnsaved = nullptr);

    // --- Counters and the last agreed state ---
    static std::optional<Array> lastConfigHashSet();
    static Value lastConfigSyncId();     // a number, or nil
    static Value currentConfigSyncId();  // the document's "sync"; 0 (logged) when it has none
    // "sync" + 1 and the document saved (through saveConfigSyncId).
    static void locallyApplyIncrementedConfigSyncId();
    // "sync" + 1, published without saving: the hub's persisting saves it in a group save.
    static void applyIncrementedConfigSyncId();
    // The granules made JSON-safe (data, dates and nulls as tagged strings); nothing when a value
    // cannot be encoded.
    static std::optional<Array> encodeItemGranules(const Array& granules);

    // --- JSON forms of the four configuration parts (compact) ---
    static std::optional<Bytes> tovrinJSONData();
    static std::optional<Bytes> tovrinStateJSONData();
    static std::optional<Bytes> tovrinChannelsJSONData();
    static std::optional<Bytes> tovrinCodesJSONData();

    // --- Room lookups for producers ---
    static std::int64_t indexForRoomUUID(std::string_view roomUUID);  // INT64_MAX when not found
    static std::optional<std::string> activityUUIDForRoomUUID(std::string_view roomUUID, std::int64_t activityIndex);
    static Value getRoomForRoomUUID(std::string_view roomUUID);

    // --- Pairing state and counters ---
    static std::uint64_t pairState();
    static void setPairStateForTesting(std::optional<std::uint64_t> state);
    // How many times persisting asked for a save of the document since the process started (the
    // group save may write many of them at once: TovrinConfiguration::fileWrites()).
    static std::uint64_t persistSaveCount();
};
