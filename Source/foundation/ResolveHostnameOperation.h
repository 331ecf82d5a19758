#pragma once
// Host-name resolution off the calling thread, and the small operation queue it runs on.
//
// Resolving
//   auto op = ResolveHostnameOperation::initWithHostname("receiver.local",
//       [](ResolveHostnameOperation& op, const std::optional<std::string>& ipv4,
//          const std::optional<std::string>& ipv6) { ... },      // at least one of the two is there
//       [](ResolveHostnameOperation& op) { ... });                // nothing usable was found
//   ResolveHostnameOperationQueue::resolveHostname(op);
//
//   The system resolver (getaddrinfo) runs on the operation's own thread, and so do the callbacks:
//   a caller hops back to its own run loop itself. The first address of each family wins; a caller
//   picks the family it prefers. A caller waiting for one particular operation compares identity
//   (&op == pending.get()) to drop stale answers. Nothing is cached: every operation asks the
//   resolver again, so one failed lookup never sticks to a name.
//
// Cancelling
//   cancelResolveHostnameOperation(op)    no callback starts afterwards; a queued operation finishes
//                                         at once, a running lookup finishes silently.
//   cancelAllResolveHostnameOperations()  every queued and running one; the next resolution makes a
//                                         new queue.
//
// The operation machinery (shared with FetchURLResponseOperation)
//   AsynchronousOperation   runs main() once, on a detached thread of its own, and is finished when
//                           its subclass calls completeOperation(), possibly from another thread.
//   OperationQueue          runs at most `width` operations at once, the others wait in order.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class OperationQueue;

class AsynchronousOperation : public std::enable_shared_from_this<AsynchronousOperation> {
public:
    virtual ~AsynchronousOperation() = default;
    AsynchronousOperation(const AsynchronousOperation&) = delete;
    AsynchronousOperation& operator=(const AsynchronousOperation&) = delete;

    // Starts main() on a thread of its own; an operation cancelled before its start finishes at once
    // instead. Only the first call does anything. Queues call it; callers normally do not.
    void start();
    void cancel();

    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    bool isAsynchronous() const { return true; }

protected:
    AsynchronousOperation() = default;

    virtual void main() = 0;
    virtual const char* threadName() const = 0;
    // Drops the operation's callbacks, so that what they captured is released.
    virtual void releaseCallbacks() = 0;
    // Marks the operation finished and lets its queue start the next one. Only the first call counts.
    void completeOperation();
    // Empties the callbacks under `mutex` and destroys them after unlocking: what they captured may
    // do anything when it is released.
    template <class... Callbacks>
    static void releaseCallbacksGuardedBy(std::mutex& mutex, Callbacks&... callbacks) {
        std::tuple<Callbacks...> released;
        {
            std::lock_guard lock(mutex);
            released = std::tuple<Callbacks...>(std::move(callbacks)...);
            ((callbacks = nullptr), ...);
        }
    }

private:
    friend class OperationQueue;

    std::atomic<bool> started_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    std::mutex queueMutex_;
    std::weak_ptr<OperationQueue> queue_;  // guarded by queueMutex_
};

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    static std::shared_ptr<OperationQueue> make(std::size_t width);

    // Ignores a missing operation and one that was queued before.
    void addOperation(const std::shared_ptr<AsynchronousOperation>& operation);
    void cancelAllOperations();

    std::size_t maxConcurrentOperationCount() const { return width_; }
    // Waiting and running operations.
    std::size_t operationCount() const;

private:
    friend class AsynchronousOperation;
    explicit OperationQueue(std::size_t width) : width_(width) {}

    void operationFinished(const AsynchronousOperation& operation);
    void operationCancelled(const AsynchronousOperation& operation);
    // Moves waiting operations into free slots; the caller starts them after unlocking.
    std::vector<std::shared_ptr<AsynchronousOperation>> takeStartable();

    const std::size_t width_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<AsynchronousOperation>> waiting_;
    std::vector<std::shared_ptr<AsynchronousOperation>> running_;
};

class ResolveHostnameOperation : public AsynchronousOperation {
public:
    using CompleteBlock = std::function<void(ResolveHostnameOperation& operation,
                                             const std::optional<std::string>& ipv4Address,
                                             const std::optional<std::string>& ipv6Address)>;
    using FailedBlock = std::function<void(ResolveHostnameOperation& operation)>;

    static std::shared_ptr<ResolveHostnameOperation> initWithHostname(std::string hostname, CompleteBlock completeBlock,
                                                                      FailedBlock failedBlock);

    const std::string& hostname() const { return hostname_; }
    // Set by the lookup, before a callback runs; read them after it.
    std::optional<std::string> ipv4Address() const;
    std::optional<std::string> ipv6Address() const;

    // The lookup itself, on the calling thread: true when an address was found.
    bool resolveHostname();

protected:
    ResolveHostnameOperation(std::string hostname, CompleteBlock completeBlock, FailedBlock failedBlock);
    void main() override;
    const char* threadName() const override { return "resolveHostname"; }
    void releaseCallbacks() override;

private:
    const std::string hostname_;
    mutable std::mutex mutex_;  // guards everything below
    CompleteBlock completeBlock_;
    FailedBlock failedBlock_;
    std::optional<std::string> ipv4Address_;
    std::optional<std::string> ipv6Address_;
};

class ResolveHostnameOperationQueue {
public:
    // Lookups that may run at once; more wait their turn.
    static constexpr std::size_t defaultWidth = 64;

    static void resolveHostname(const std::shared_ptr<ResolveHostnameOperation>& operation);
    static void cancelResolveHostnameOperation(const std::shared_ptr<ResolveHostnameOperation>& operation);
    static void cancelAllResolveHostnameOperations();
    // The current queue; nothing before the first resolution and after cancelling all.
    static std::shared_ptr<OperationQueue> queue();
};
