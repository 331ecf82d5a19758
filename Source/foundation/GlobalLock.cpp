#include "foundation/GlobalLock.h"

GlobalLock& GlobalLock::sharedInstance() {
    // Never destroyed: a key may still be held while the process exits.
    static auto* const instance = new GlobalLock;
    return *instance;
}

std::mutex& GlobalLock::lockForKey(const std::string& key) {
    std::lock_guard lock(tableMutex_);
    auto& entry = locks_[key];
    if (!entry) entry = std::make_shared<std::mutex>();
    return *entry;  // entries are never removed, so the reference outlives the table lock
}

void GlobalLock::lockWithKey(const std::string& key) { lockForKey(key).lock(); }

void GlobalLock::unlockWithKey(const std::string& key) { lockForKey(key).unlock(); }

std::map<std::string, std::shared_ptr<std::mutex>> GlobalLock::locks() const {
    std::lock_guard lock(tableMutex_);
    return locks_;
}
