/*
 * Keeps one process-wide event block behind a mutex; senders take a copy under the lock and call
 * that copy after releasing it, so the block may replace itself without deadlock.
 */
#include "configsync/SyncStreamListeners.h"

#include <mutex>

namespace {

struct InstalledBlock {
    std::mutex lock;
    SyncStreamListeners::NotificationBlock block;
};

InstalledBlock& installed() {
    // Built on first use, so an earlier static initializer can already install a block.
    static InstalledBlock instance;
    return instance;
}

}  // namespace

SyncStreamListeners::NotificationBlock SyncStreamListeners::notificationBlock() {
    InstalledBlock& state = installed();
    std::lock_guard guard(state.lock);
    return state.block;
}

void SyncStreamListeners::setNotificationBlock(NotificationBlock block) {
    InstalledBlock& state = installed();
    std::lock_guard guard(state.lock);
    state.block = std::move(block);
}

void SyncStreamListeners::pushEvent(const Dictionary& params, std::int64_t type) {
    if (const NotificationBlock block = notificationBlock()) block(type, params, params, std::nullopt);
}
