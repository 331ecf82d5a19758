/*
 * Sends granule changes towards the hub by one of two ways, chosen anew for each request. With a
 * queue installed, the granules and the encoder are handed to it as they are; without one, send()
 * encodes here and writes through HubSyncConnection. The queue pointer is the one shared state and
 * has its own mutex.
 */
#include "configsync/GranuleSyncRequests.h"

#include <mutex>

#include "configsync/HubSyncConnection.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

struct InstalledQueue {
    std::mutex lock;
    std::shared_ptr<GranuleSyncRequests> queue;
};

InstalledQueue& installedQueue() {
    static InstalledQueue instance;
    return instance;
}

}  // namespace

void GranuleSyncRequests::setQueue(std::shared_ptr<GranuleSyncRequests> queue) {
    InstalledQueue& installed = installedQueue();
    std::lock_guard guard(installed.lock);
    installed.queue = std::move(queue);
}

void GranuleSyncRequests::send(const Array& itemGranules, const EncoderBlock& encoder, const SentBlock& sent) {
    // The shared_ptr copied under the lock keeps the queue alive through the call below even if
    // setQueue replaces it meanwhile, and lets the queue call back into this class without waiting
    // on the lock.
    std::shared_ptr<GranuleSyncRequests> queue;
    {
        InstalledQueue& installed = installedQueue();
        std::lock_guard guard(installed.lock);
        queue = installed.queue;
    }
    if (queue) {
        // An empty list carries no change: it only asks the hub for its state (a manual sync).
        queue->sendSyncRequestWithItemGranules(itemGranules.empty() ? std::nullopt : std::optional<Array>(itemGranules), encoder, sent);
        return;
    }
    // Here the encoder gets the array even when it is empty, whereas the queue is given nullopt
    // for it.
    const std::optional<Dictionary> params = encoder(itemGranules);
    if (!params || params->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules,
                         "sendSyncQueueRequest: error encoding sync event request from item granules %@",
                         // granule values may hold credentials: the count says enough
                         stringWithFormat("<%lu granules>", static_cast<unsigned long>(itemGranules.count())));
        DebugBreak::debugBreak();
        return;
    }
    HubSyncConnection::sendSyncEvent(*params, TovrinSyncEventTypes::eventSyncRequest, sent);
}
