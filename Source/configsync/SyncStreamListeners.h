#pragma once
// SyncStreamListeners: the peers connected over the sync event stream, reached through one block
// that sends an event to them. The sync-stream endpoint of the web service installs the block while
// a stream is open (TovrinSyncService::setGlobalNotificationBlock hands it here); the layers below
// the sync service send through it without knowing about streams.
//
//   SyncStreamListeners::notificationBlock()       the block, empty while no stream is open
//   SyncStreamListeners::pushEvent(params, type)   an event to every peer (widgets get the same
//                                                  parameters); nothing while no stream is open
//
// Threads: any thread; the block is called without the lock held (it writes to the peers).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

class SyncStreamListeners {
public:
    using NotificationBlock = std::function<void(std::int64_t type, const Dictionary& peerParams,
                                                 const std::optional<Dictionary>& widgetParams,
                                                 const std::optional<std::string>& targetPeer)>;

    static NotificationBlock notificationBlock();
    static void setNotificationBlock(NotificationBlock block);
    static void pushEvent(const Dictionary& params, std::int64_t type);
};
