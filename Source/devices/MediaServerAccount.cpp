/*
 * Keeps one process-wide factory behind a mutex, so that make() can hand out account clients
 * without this code knowing the class that implements them.
 */
#include "devices/MediaServerAccount.h"

#include <mutex>

namespace {

std::mutex& factoryLock() {
    static std::mutex lock;
    return lock;
}

MediaServerAccount::Factory& installedFactory() {
    static MediaServerAccount::Factory factory;
    return factory;
}

}  // namespace

void MediaServerAccount::installFactory(Factory factory) {
    std::lock_guard lock(factoryLock());
    installedFactory() = std::move(factory);
}

std::shared_ptr<MediaServerAccount> MediaServerAccount::make(const std::string& ownerUsername, const std::string& ownerPassword,
                                                             const std::string& urlCodeSet) {
    // A copy of its own keeps this call's factory alive if another thread installs a different one
    // meanwhile.
    Factory factory;
    {
        std::lock_guard lock(factoryLock());
        factory = installedFactory();
    }
    // Called outside the lock: the factory may log or take locks of its own.
    return factory ? factory(ownerUsername, ownerPassword, urlCodeSet) : nullptr;
}
