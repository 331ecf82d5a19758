#pragma once
// TovrinGranule: configuration change granules, and the configuration lock.
//
// Every granule operation is a static member reached through this class; the vocabulary of
// paths and levels (TovrinGranulePaths.h), the hashes and hash sets (TovrinGranuleHashing.h), the
// classification of changes (TovrinGranuleClassification.h) and applying them
// (TovrinGranuleApplying.h) live in their own files and are gathered here:
//   auto path = TovrinGranule::pathForTovrinGranuleLevel(3, TovrinGranuleAtomTypeKey, {"lastActivities",
//                                                        TovrinGranuleAtomTypeKey, roomUUID});
//   auto hashes = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
//
// The configuration lock
//   One process-wide recursive lock serialises all work that must see or leave the configuration
//   and its files as a whole (hash sets, applying and persisting granules, saving the file).
//   Take it with your operation's name and release it on every way out, best through the scope:
//     {
//         TovrinGranule::ScopedConfigLock lock("saveConfig");
//         ...
//     }
//   or by hand: TovrinGranule::shared().granuleConfigLock("x"); ... granuleConfigUnlock();
//   A waiting thread never blocks silently: after every 5.0 s slice without the lock it logs, at
//   level 0 with the context "sync", a block of eight lines between "granuleConfigLock: ***
//   DEADLOCK ***" lines naming the waiting operation and thread and the holder's (which may be
//   empty or stale: the holder fields are cleared by every release, also a nested one). It never
//   gives up. Never run callbacks, post notifications synchronously or start a batch of granules
//   while holding it.
//   A release by a thread that does not hold the lock is refused with a level-0 log line and the
//   debug hook (releasing another thread's hold would corrupt the lock).
//
// The one instance exists for the whole run; shared() creates it once, thread-safely. No other
// instance can be made.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "configsync/TovrinGranuleApplying.h"
#include "configsync/TovrinGranuleClassification.h"
#include "configsync/TovrinGranuleHashing.h"
#include "configsync/TovrinGranulePaths.h"
// Persisting and announcing changes, the change queues, whole stored configurations, and the
// state and record edits that produce changes.
#include "configsync/TovrinGranuleChangeQueues.h"
#include "configsync/TovrinGranulePersisting.h"
#include "configsync/TovrinGranuleRecordEdits.h"
#include "configsync/TovrinGranuleStateEdits.h"
#include "configsync/TovrinGranuleStoredConfigurations.h"
#include "configsync/TovrinGranuleSyncEntryPoints.h"

class TovrinGranule : public TovrinGranulePaths,
                      public TovrinGranuleHashing,
                      public TovrinGranuleClassification,
                      public TovrinGranuleApplying,
                      public TovrinGranuleChangeQueues,
                      public TovrinGranulePersisting,
                      public TovrinGranuleStoredConfigurations,
                      public TovrinGranuleStateEdits,
                      public TovrinGranuleRecordEdits,
                      public TovrinGranuleSyncEntryPoints {
public:
    static constexpr const char* configLockName = "TovrinGranuleConfigLock";
    static constexpr std::chrono::milliseconds defaultDeadlockReportInterval{5000};

    static TovrinGranule& shared();

    // Returns when the calling thread holds the lock (taking it again when it already holds it).
    void granuleConfigLock(std::string_view lockingSelector);
    // Releases one hold of the calling thread.
    void granuleConfigUnlock();

    // The holder fields, for diagnostics only: empty while the lock is free and after every release.
    std::optional<std::string> lockingSelector() const;
    std::optional<std::string> lockingThread() const;
    std::optional<std::uint64_t> lockingThreadId() const;

    // The wait between two deadlock reports (5.0 s); tests shorten it.
    void setDeadlockReportInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds deadlockReportInterval() const;

    class ScopedConfigLock {
    public:
        explicit ScopedConfigLock(std::string_view lockingSelector) { TovrinGranule::shared().granuleConfigLock(lockingSelector); }
        ~ScopedConfigLock() { TovrinGranule::shared().granuleConfigUnlock(); }
        ScopedConfigLock(const ScopedConfigLock&) = delete;
        ScopedConfigLock& operator=(const ScopedConfigLock&) = delete;
    };

    TovrinGranule(const TovrinGranule&) = delete;
    TovrinGranule& operator=(const TovrinGranule&) = delete;

private:
    TovrinGranule() = default;  // initPrivate: only shared() makes the instance

    void logDeadlock(std::string_view waitingSelector) const;

    // The recursive lock itself: its owner and depth, so that a release by a non-holder is refused.
    std::mutex stateMutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    std::uint64_t depth_ = 0;

    mutable std::mutex holderMutex_;  // guards the three holder fields, read by waiting threads
    std::optional<std::string> lockingSelector_;
    std::optional<std::string> lockingThread_;
    std::optional<std::uint64_t> lockingThreadId_;

    std::atomic<std::int64_t> deadlockReportIntervalMilliseconds_{defaultDeadlockReportInterval.count()};
};
