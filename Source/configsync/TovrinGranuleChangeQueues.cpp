/*
 * Keeps two on-disk queues of granule batches, one for offline changes and one for widget changes,
 * each in its own ring buffer file per home in the caches directory. The public methods hand one
 * of two constant descriptors to the shared save, read and flush helpers, so both queues follow
 * the same code. A save stores its granules as one item, keyed by the current config sync id; a
 * read flattens the items into a single array and leaves the file in place, so emptying the queue
 * takes a separate flush. Nothing is cached between calls: each one works out the path and opens
 * the buffer again.
 */
#include "configsync/TovrinGranuleChangeQueues.h"

#include <cstdio>

#include <sys/stat.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/RingBuffer.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/Format.h"

namespace {

// The name becomes the start of the file name, so changing it would leave queues already on disk
// unread.
struct Queue {
    const char* name;
    const char* pathOperation;  // the name of the operation in the "missing home uuid" message
    const char* saveOperation;
    // Counts batches, not granules: a save of 40 granules takes one of the offline queue's 25
    // places.
    std::int64_t maxItemCount;
    std::uint64_t readState;
};

const Queue offlineQueue{TovrinGranuleChangeQueues::offlineRingBufferName, "offlineSyncItemGranulesRingBufferCachePath",
                         "saveOfflineSyncItemGranules", 25, TovrinGranule::applicationStateDequeued};
const Queue widgetQueue{TovrinGranuleChangeQueues::widgetRingBufferName, "widgetSyncItemGranulesRingBufferCachePath",
                        "saveWidgetSyncItemGranules", 100, TovrinGranule::applicationStateRead};

// The path follows the home in the configuration at the time of the call, so after a change of
// home the same call addresses another file.
std::optional<std::string> queuePath(const Queue& queue) {
    std::optional<std::string> home;
    {
        // The inner scope holds the configuration lock only while the home is read; logging and
        // path building run without it.
        TovrinGranule::ScopedConfigLock lock(queue.pathOperation);
        home = TovrinConfiguration::shared().tovrinData().stringForKey("home");
    }
    // The home ends up in a file name, so a value that is no safe file name is treated like a
    // missing one.
    if (!home || !isSafeFileName(*home)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "%s: missing home uuid", queue.pathOperation);
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    return stringWithFormat("%@/%@-%@", TovrinApplication::shared().applicationCachesDirectory(), queue.name, *home);
}

std::unique_ptr<RingBuffer> openForSaving(const Queue& queue, const std::string& path) {
    std::unique_ptr<RingBuffer> buffer = RingBuffer::initWithPathMaxItemCount(path, queue.maxItemCount);
    // With no file at the path there is nothing to set aside, and the null goes back to the
    // caller.
    if (buffer || !Directories::pathExists(path)) return buffer;
    // An unreadable queue would refuse every later change: keep it for inspection, start anew.
    if (const std::optional<std::string> keptAs = AtomicFile::keepAside(path, "unreadable")) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextGranules, "%s: unreadable queue %@ kept as %@; starting a new one",
                         queue.saveOperation, path, *keptAs);
        buffer = RingBuffer::initWithPathMaxItemCount(path, queue.maxItemCount);
    }
    return buffer;
}

// Batch boundaries and keys are dropped: batches of 2 and 3 granules give one array of 5. A failed
// lookup gives an empty array, just like an empty queue. Without a log state it works silently, as
// folding and counting need.
Array allGranules(RingBuffer& buffer, std::optional<std::uint64_t> logState) {
    MutableArray granules = MutableArray::make();
    const std::optional<Array> items = buffer.itemsPassingTest([](const Dictionary&, bool*) { return true; });
    if (!items) return granules;
    for (const Value& item : *items) {
        const std::optional<Array> batch = item.objectForKey(TovrinGranuleChangeQueues::itemKeyItemGranules).asArray();
        if (!batch) continue;
        for (const Value& granule : *batch) {
            if (logState) TovrinGranule::logGranule(granule, *logState);
            granules.addObject(granule);
        }
    }
    return granules;
}

void save(const Queue& queue, const Array& granules) {
    if (granules.empty()) return;
    const std::optional<std::string> path = queuePath(queue);
    if (!path) return;
    std::unique_ptr<RingBuffer> buffer = openForSaving(queue, *path);
    if (!buffer) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextGranules, "%s: cannot open queue %@; %lu granule(s) not queued",
                         queue.saveOperation, *path, static_cast<unsigned long>(granules.count()));
        return;
    }
    Value syncId = TovrinGranule::currentConfigSyncId();
    const Dictionary key = Dictionary::make({{TovrinGranuleChangeQueues::itemKeyConfigSyncId, syncId}});
    // Logged before the write, so a "queued" line alone does not prove that the granule was
    // stored; a failed write adds its own error below.
    for (const Value& granule : granules) TovrinGranule::logGranule(granule, TovrinGranule::applicationStateQueued);

    Error error;
    bool saved = false;
    // With 25 batches in the offline queue, the next save writes one item holding the old granules
    // plus the new ones, under the current sync id. That leaves room for 24 more batches before
    // the next fold.
    if (buffer->itemCount() >= queue.maxItemCount) {
        // Evicting the oldest batch would lose a change already counted: fold the queue instead.
        MutableArray folded = allGranules(*buffer, std::nullopt).mutableCopy();
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "%s: queue %@ is full; folding %ld batches (%lu granules) into one",
                         queue.saveOperation, *path, buffer->itemCount(), static_cast<unsigned long>(folded.count()));
        // New granules go after the queued ones: a batch is applied in order, so the latest change
        // to a path must come last.
        folded.addObjectsFromArray(granules);
        saved = buffer->replaceAllItemsWithItem(
            Dictionary::make({{TovrinGranuleChangeQueues::itemKeyItemGranules, Array(folded)}}), key, &error);
    } else {
        saved = buffer->addItem(Dictionary::make({{TovrinGranuleChangeQueues::itemKeyItemGranules, granules}}), key, &error);
    }
    if (!saved) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextGranules, "%s: %lu granule(s) not queued: %@", queue.saveOperation,
                         static_cast<unsigned long>(granules.count()), error);
    }
}

// Gives nothing rather than an empty array when there is no home, no buffer or no granule. Reading
// again without a flush returns the same granules.
std::optional<Array> read(const Queue& queue) {
    const std::optional<std::string> path = queuePath(queue);
    if (!path) return std::nullopt;
    std::unique_ptr<RingBuffer> buffer = RingBuffer::ringBufferWithPath(*path);
    if (!buffer) return std::nullopt;
    Array granules = allGranules(*buffer, queue.readState);
    if (granules.empty()) return std::nullopt;
    return granules;
}

// Removes the whole file of the current home, whatever an earlier read returned.
void flush(const Queue& queue) {
    if (const std::optional<std::string> path = queuePath(queue)) RingBuffer::deleteRingBufferAtPath(*path);
}

}  // namespace

std::optional<std::string> TovrinGranuleChangeQueues::offlineSyncItemGranulesRingBufferCachePath() {
    return queuePath(offlineQueue);
}
void TovrinGranuleChangeQueues::saveOfflineSyncItemGranules(const Array& granules) { save(offlineQueue, granules); }
std::optional<Array> TovrinGranuleChangeQueues::getOfflineSyncItemGranules() { return read(offlineQueue); }
void TovrinGranuleChangeQueues::flushOfflineSyncRingBuffer() { flush(offlineQueue); }

std::optional<std::string> TovrinGranuleChangeQueues::widgetSyncItemGranulesRingBufferCachePath() {
    return queuePath(widgetQueue);
}
void TovrinGranuleChangeQueues::saveWidgetSyncItemGranules(const Array& granules) { save(widgetQueue, granules); }
std::optional<Array> TovrinGranuleChangeQueues::getWidgetSyncItemGranules() { return read(widgetQueue); }
void TovrinGranuleChangeQueues::flushWidgetSyncRingBuffer() { flush(widgetQueue); }

// Retires the offline queue only; the widget queue stays as it is.
void TovrinGranuleChangeQueues::configVersionUpdated() {
    const std::optional<std::string> path = queuePath(offlineQueue);
    if (!path) return;
    std::size_t count = 0;
    if (std::unique_ptr<RingBuffer> buffer = RingBuffer::ringBufferWithPath(*path)) {
        count = allGranules(*buffer, std::nullopt).count();
    }
    // Only a queue that holds granules is set aside; with a count of 0 the file goes straight to
    // the delete below.
    if (const std::optional<std::string> keptAs = count > 0 ? AtomicFile::keepAside(*path, "preupgrade") : std::nullopt) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules,
                         "configVersionUpdated: %lu offline granule(s) made before the upgrade are not sent; kept as %@",
                         static_cast<unsigned long>(count), *keptAs);
        return;
    }
    RingBuffer::deleteRingBufferAtPath(*path);
}
