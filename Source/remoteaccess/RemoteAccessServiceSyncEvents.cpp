// The sync event stream of a handset to its hub, as far as the granule layer uses it.

#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "remoteaccess/RemoteAccessService.h"

bool RemoteAccessService::haveSyncConnection() const {
    std::lock_guard guard(syncTransportMutex_);
    return static_cast<bool>(syncTransport_);
}

// When the event cannot be sent, for want of a transport or because encoding failed, the method
// only logs: the completion is not called, so callers must not wait on it.
void RemoteAccessService::sendSyncEvent(const Dictionary& params, std::int64_t withType,
                                        const std::function<void()>& completion) {
    SyncEventTransport transport;
    {
        std::lock_guard guard(syncTransportMutex_);
        // The copy lets the transport run outside the lock and stay valid if it is replaced
        // meanwhile.
        transport = syncTransport_;
    }
    if (!transport) {
        TovrinLogMessage(1, TovrinLogContextRemoteAccess, "sendSyncEvent: no sync connection; event %lld not sent", withType);
        return;
    }
    Value safe;
    try {
        safe = copyWithDeepCopiedValuesJSONEncoded(params);
    } catch (const std::exception& exception) {
        TovrinLogMessage(1, TovrinLogContextRemoteAccess, "sendSyncEvent: cannot encode event %lld: %@", withType,
                         std::string(exception.what()));
        return;
    }
    // An empty completion becomes a no-op, so the transport can call it without testing it.
    transport(*safe.asDictionary(), withType, completion ? completion : [] {});
}

void RemoteAccessService::setSyncEventTransportForTesting(SyncEventTransport transport) {
    std::lock_guard guard(syncTransportMutex_);
    syncTransport_ = std::move(transport);
}
