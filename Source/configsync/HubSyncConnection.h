#pragma once
// HubSyncConnection: a handset's sync event stream to its hub, as the granule layer uses it.
//
//   if (HubSyncConnection::haveSyncConnection()) ...
//   HubSyncConnection::sendSyncEvent(params, TovrinSyncEventTypes::eventConfigRestore, [] { ... });
//
// sendSyncEvent sends {"type", "params": JSON-safe copy of the parameters} and calls the completion
// when the write completed. Without a sync connection nothing is sent, the failure is logged
// (level 1) and the completion is not called: nothing was written. The remote-access client
// installs its sync event stream as the transport while it is open (tests may stand in for it),
// which then gets the JSON-safe parameters.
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
    // The remote-access client installs its open sync event stream; an empty function removes it.
    static void setTransport(Transport transport);
    // An empty function removes it.
    static void setTransportForTesting(Transport transport) { setTransport(std::move(transport)); }
};
