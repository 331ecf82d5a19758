#pragma once
// GlobalLock: locks that code in different objects and threads shares by agreeing on a name.
//
//   GlobalLock::sharedInstance().lockWithKey("BackingStore");
//   ... file access ...
//   GlobalLock::sharedInstance().unlockWithKey("BackingStore");
//
// A key's lock is made on first use and kept for the rest of the run. Waiting for one key never
// holds up callers of other keys. Each key's lock is a plain mutex: not recursive (locking a key
// twice on one thread blocks that thread for good), and released by the thread that took it. Keep
// every lock/unlock pair within one operation.

#include <map>
#include <memory>
#include <mutex>
#include <string>

class GlobalLock {
public:
    static GlobalLock& sharedInstance();

    void lockWithKey(const std::string& key);
    void unlockWithKey(const std::string& key);

    // A copy of the table: every key used so far and its lock.
    std::map<std::string, std::shared_ptr<std::mutex>> locks() const;

private:
    GlobalLock() = default;
    std::mutex& lockForKey(const std::string& key);

    mutable std::mutex tableMutex_;  // held only to find or add a key
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};
