/*
 * Hands sync events to one process-wide transport function after making their parameters
 * JSON-safe. sendSyncEvent copies the transport under the lock and calls it outside, so a send
 * under way finishes on the old transport when setTransport replaces it. The atomic flag only
 * answers haveSyncConnection(); sending does not rely on it.
 */
#include "configsync/HubSyncConnection.h"

#include <atomic>
#include <mutex>

#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

struct InstalledTransport {
    std::mutex lock;
    HubSyncConnection::Transport transport;
    // Whether `transport` is set, written with it: every button press asks, without the lock.
    std::atomic<bool> present{false};
};

InstalledTransport& installedTransport() {
    static InstalledTransport instance;
    return instance;
}

HubSyncConnection::Transport currentTransport() {
    InstalledTransport& installed = installedTransport();
    std::lock_guard guard(installed.lock);
    return installed.transport;
}

}  // namespace

// The answer is a snapshot: the transport can be removed right after it, which is why
// sendSyncEvent looks again for itself.
bool HubSyncConnection::haveSyncConnection() { return installedTransport().present.load(std::memory_order_acquire); }

void HubSyncConnection::sendSyncEvent(const Dictionary& params, std::int64_t withType, const std::function<void()>& completion) {
    const Transport transport = currentTransport();
    if (!transport) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "sendSyncEvent: no sync connection; event %lld not sent", withType);
        return;
    }
    Value safe;
    // The try covers the encoding alone; an exception thrown by the transport below reaches the
    // caller.
    try {
        safe = copyWithDeepCopiedValuesJSONEncoded(params);
    } catch (const std::exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "sendSyncEvent: cannot encode event %lld: %@", withType,
                         std::string(exception.what()));
        return;
    }
    // An empty completion is replaced by one that does nothing, so a transport can call it without
    // testing it.
    transport(*safe.asDictionary(), withType, completion ? completion : [] {});
}

void HubSyncConnection::setTransport(Transport transport) {
    InstalledTransport& installed = installedTransport();
    std::lock_guard guard(installed.lock);
    installed.transport = std::move(transport);
    // Stored while the lock is still held, so that two racing calls cannot leave the flag of one
    // beside the transport of the other.
    installed.present.store(static_cast<bool>(installed.transport), std::memory_order_release);
}
