#pragma once
// TovrinGranuleChangeQueues: the two persistent queues of configuration changes that a handset
// keeps, one pair per home, in ring buffers (RingBuffer.h) in the caches directory. Reach them
// through TovrinGranule (TovrinGranule.h):
//   TovrinGranule::saveOfflineSyncItemGranules(granules);     // one persisted batch, queued
//   std::optional<Array> all = TovrinGranule::getOfflineSyncItemGranules();  // oldest batch first
//   TovrinGranule::flushOfflineSyncRingBuffer();
//
//   queue     directory                      batches  logged when saved / read
//   offline   "SyncRingBuffer-<home>"        25       "queued" / "dequeued"
//   widget    "WidgetSyncRingBuffer-<home>"  100      "queued" / "read"
// Each item is {"itemGranules": the batch}, its key {"configSyncId": the document's "sync" (0
// when it has none)}. Reading removes nothing; the caller flushes when it has taken the granules.
//
// Nothing queued is dropped without a trace:
//   - a queue at its limit folds all its batches and the new one into one batch (in order)
//     instead of evicting the oldest, whose change the handset has already counted;
//   - a queue that cannot be opened (an unreadable state file) is kept aside as
//     "<directory>.unreadable" (logged at level 1) and a new one is started;
//   - configVersionUpdated() keeps a non-empty offline queue aside as "<directory>.preupgrade"
//     (logged at level 2 with the number of granules) instead of deleting it: the granules were
//     made against the old layout and are not sent.
// A home identifier that could leave the caches directory ("/", "..", NUL) counts as missing.
//
// The operations run on the caller's thread and take no lock; saves happen inside persisting and
// reads and flushes inside the sync entry points, which do not run at the same time for one queue.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinGranuleChangeQueues {
public:
    static constexpr const char* offlineRingBufferName = "SyncRingBuffer";
    static constexpr const char* widgetRingBufferName = "WidgetSyncRingBuffer";
    static constexpr const char* itemKeyItemGranules = "itemGranules";
    static constexpr const char* itemKeyConfigSyncId = "configSyncId";

    static std::optional<std::string> offlineSyncItemGranulesRingBufferCachePath();
    static std::int64_t offlineSyncItemGranulesRingBufferCacheMaxItemCount() { return 25; }
    static void saveOfflineSyncItemGranules(const Array& granules);
    static std::optional<Array> getOfflineSyncItemGranules();
    static void flushOfflineSyncRingBuffer();

    static std::optional<std::string> widgetSyncItemGranulesRingBufferCachePath();
    static std::int64_t widgetSyncItemGranulesRingBufferCacheMaxItemCount() { return 100; }
    static void saveWidgetSyncItemGranules(const Array& granules);
    static std::optional<Array> getWidgetSyncItemGranules();
    static void flushWidgetSyncRingBuffer();

    // The configuration's format version changed: the offline queue is set aside, not sent.
    static void configVersionUpdated();
};
