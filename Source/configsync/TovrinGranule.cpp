/*
 * Implements a recursive lock for the whole process from a plain mutex, a condition variable, an
 * owner id and a depth count. A thread that wants the lock waits in timed slices and writes a
 * report after each slice that ends without it. Once it owns the lock, it records its operation
 * and thread under a second mutex, from which waiting threads read them for their reports. Each
 * take needs its own release on the same thread, and the last release wakes a waiter.
 */
#include "configsync/TovrinGranule.h"

#include <pthread.h>

#include "configsync/TovrinGranuleConfigurationHost.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/ThreadHelpers.h"

namespace {

// The configuration takes this lock and makes its changes through the granules.
[[maybe_unused]] const bool granulesTellConfiguration = installConfigurationGranules();

// The text that names a thread in the diagnostics, in the platform's style:
// "<Thread: 0x7f...>{number = 4711, name = worker}".
std::string currentThreadDescription() {
    // A failed lookup leaves the name empty, which is shown as (null); the main thread is shown as
    // main whatever name it carries.
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
    const std::string shownName = isMainThread() ? std::string("main") : std::string(name);
    return stringWithFormat("<Thread: %p>{number = %llu, name = %@}", reinterpret_cast<const void*>(pthread_self()),
                            threadId().value_or(0), shownName.empty() ? std::string("(null)") : shownName);
}

}  // namespace

TovrinGranule& TovrinGranule::shared() {
    static TovrinGranule* const instance = new TovrinGranule();  // lives for the whole run
    return *instance;
}

void TovrinGranule::granuleConfigLock(std::string_view lockingSelector) {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> state(stateMutex_);
        // A default-constructed id belongs to no thread and so marks the lock as free. The owner
        // passes at once, which is what makes the lock recursive.
        const auto available = [&] { return owner_ == std::thread::id() || owner_ == self; };
        // Slices on the system clock: its timed wait is the one every thread checker understands.
        while (!released_.wait_until(state, std::chrono::system_clock::now() + deadlockReportInterval(), available)) {
            // The state mutex is open while the report is written, so the holder can release
            // meanwhile. The next wait tests the predicate before it sleeps, so that release is
            // not missed.
            state.unlock();
            logDeadlock(lockingSelector);
            state.lock();
        }
        owner_ = self;
        // Two nested takes bring the depth to 2; the first release leaves 1 and keeps the owner,
        // the second reaches 0 and frees the lock.
        ++depth_;
    }
    // Built before the holder mutex is taken, to keep that section short. A nested take overwrites
    // the fields with the inner operation's name.
    std::string thread = currentThreadDescription();
    std::lock_guard<std::mutex> holder(holderMutex_);
    lockingSelector_ = std::string(lockingSelector);
    lockingThread_ = std::move(thread);
    lockingThreadId_ = threadId();
}

void TovrinGranule::granuleConfigUnlock() {
    std::unique_lock<std::mutex> state(stateMutex_);
    if (owner_ != std::this_thread::get_id()) {
        state.unlock();
        TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigUnlock: the calling thread does not hold the lock");
        DebugBreak::debugBreak();
        return;
    }
    {
        // Cleared before the owner is reset and with the state mutex still held, so this release
        // cannot wipe the details of the next holder.
        std::lock_guard<std::mutex> holder(holderMutex_);
        lockingSelector_.reset();
        lockingThread_.reset();
        lockingThreadId_.reset();
    }
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    state.unlock();
    // Waking one thread is enough, because only one waiter can become the owner.
    released_.notify_one();
}

void TovrinGranule::logDeadlock(std::string_view waitingSelector) const {
    std::optional<std::string> selector, thread;
    std::optional<std::uint64_t> holderId;
    {
        // The fields are copied first and logged after the mutex is released, so slow logging does
        // not hold up the holder.
        std::lock_guard<std::mutex> holder(holderMutex_);
        selector = lockingSelector_;
        thread = lockingThread_;
        holderId = lockingThreadId_;
    }
    const std::string waitingThread = currentThreadDescription();
    TovrinLogFailure(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: *** DEADLOCK ***");
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: current locking selector: %@", waitingSelector);
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: current locking thread: %@", waitingThread);
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: current locking thread Id: %llu", threadId().value_or(0));
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: original locking selector: %@", selector);
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: original locking thread: %@", thread);
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: original locking thread Id: %llu", holderId.value_or(0));
    TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "granuleConfigLock: *** DEADLOCK ***");
}

std::optional<std::string> TovrinGranule::lockingSelector() const {
    std::lock_guard<std::mutex> holder(holderMutex_);
    return lockingSelector_;
}

std::optional<std::string> TovrinGranule::lockingThread() const {
    std::lock_guard<std::mutex> holder(holderMutex_);
    return lockingThread_;
}

std::optional<std::uint64_t> TovrinGranule::lockingThreadId() const {
    std::lock_guard<std::mutex> holder(holderMutex_);
    return lockingThreadId_;
}

void TovrinGranule::setDeadlockReportInterval(std::chrono::milliseconds interval) {
    // Relaxed order is enough for a lone number; a waiting thread picks up the new value with its
    // next slice.
    deadlockReportIntervalMilliseconds_.store(interval.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds TovrinGranule::deadlockReportInterval() const {
    return std::chrono::milliseconds(deadlockReportIntervalMilliseconds_.load(std::memory_order_relaxed));
}
