#pragma once
// TovrinGranuleSyncEntryPoints: how a batch of granules that is already applied reaches the peers.
// Reach it through TovrinGranule (TovrinGranule.h):
//   TovrinGranule::syncGranules(granules);                                   // persist (hub) or send/queue (handset)
//   TovrinGranule::syncGranules(granules, TovrinGranuleSyncOptionValidate);  // a handset's migration, for its hub
// Restore (option bit 1) and validate (bit 2) are a handset's requests to its hub: on the hub they
// are logged at level 0 and nothing is sent; an empty list is logged at level 1. With both bits the
// restore goes first.

#include <cstdint>
#include <optional>

#include "platform/Value.h"

inline constexpr std::uint64_t TovrinGranuleSyncOptionRestore = 1;
inline constexpr std::uint64_t TovrinGranuleSyncOptionValidate = 2;

//
// Crossing between this node and its sync peers (the sync event service calls these):
//   hub      applyGranules(granules)                    a handset's change: applied, "sync" + 1,
//                                                       announced here; the caller replies and forwards
//   handset  applyGranules(granules, hubHashSet, id)    the hub's change for a sync id: applied unless
//                                                       every touched level already matches the hub;
//                                                       "sync" and "lcsid" take the id, "lchs" the pieces
//   any      rejectGranules(granules)                   each logged as rejected, nothing applied
//   handset  loginSync() / manualSync() / stateSync()   the three triggers (ignored on the hub, level 2)
// Wrong-role calls log at level 0 and do nothing.

class TovrinGranuleSyncEntryPoints {
public:
    static void syncGranules(const Array& granules);
    static void syncGranules(const Array& granules, std::uint64_t options);

    static void applyGranules(const Array& granules);
    static void applyGranules(const std::optional<Array>& granules, const std::optional<Array>& hubHashSet,
                              const Value& configSyncId);
    static void rejectGranules(const Array& granules);

    // A whole configuration from a handset (hub only). Restoring keeps the hub's own paired
    // handsets, agent and certificate; validating refuses a copy with an older "sync" than the
    // hub's, which would overwrite newer changes. The apply operations return the granules to
    // push to every handset (forced), or nothing.
    static bool shouldRestoreConfigGranules(const Array& granules);
    static std::optional<Array> applyRestoredConfigGranules(const Array& granules);
    static bool shouldValidateConfigGranules(const Array& granules);
    static std::optional<Array> applyValidatedConfigGranules(const Array& granules);
    // A handset's granules as the hub takes them: the paired handsets change by pairing and
    // unpairing alone, so a granule of the paired list (or below it) is left out, a delete of what
    // holds it (the remote access record, the level) too, and a value that holds it carries the
    // hub's own list in its place.
    static Array handsetGranulesKeepingPairedHandsets(const Array& granules);
    static void applyWidgetGranules(const Array& granules);
    static void replayWidgetConfigChanges();

    static void locallyApplyConfigSyncId(const Value& configSyncId);
    static void confirmLastConfigSyncId(const Value& configSyncId);
    static void confirmLastConfigHashSet(const Array& hashSet);

    static void loginSync();
    static void manualSync();
    static void stateSync();
};
