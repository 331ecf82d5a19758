#pragma once
// HubSyncConnection: a handset's sync event stream to its hub, as the granule layer uses it.
//
//   if (HubSyncConnection::haveSyncConnection()) ...
//   HubSyncConnection::sendSyncEvent(params, TovrinSyncEventTypes::eventConfigRestore, [] { ... });
//
// sendSyncEvent sends {"type", "params": JSON-safe copy of the parameters} and calls the completion
// when the write completed. Without a sync connection nothing is sent, the failure is logged
// (level 1) and the completion is not called: nothing was written. Remote access would open the
// stream; there is none in this build unless a test stands in for it with a transport, which then
// gets the JSON-safe parameters (RemoteAccessService::setSyncEventTransportForTesting sets the same).
//
// Threads: any thread.

#include <cstdint>
#include <functional>

#include "platform/Value.h"

class HubSyncConnection {
public:
    using Transport = std::function<void(const Dictionary& params, std::int64_t type, const std::function<void()>& completion)>;

    static bool haveSyncConnection();
    static void sendSyncEvent(const Dictionary& params, std::int64_t withType, const std::function<void()>& completion);
    // An empty function removes it.
    static void setTransportForTesting(Transport transport);
};
