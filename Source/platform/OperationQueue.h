#pragma once
// OperationQueue: long, blocking work (a resolver call, a wait for a remote answer) that runs on
// threads of its own, a bounded number at a time, instead of holding a run loop or the global pool.
//
// Writing an operation
//   Subclass AsynchronousOperation and make instances through a static factory that returns a
//   shared_ptr (the operation hands shared_from_this() to its thread):
//     void main() override             the work; it, or something it started, calls completeOperation()
//                                      exactly when the operation is done (later calls are ignored).
//     const char* threadName() const   names the operation's thread for debuggers and `top -H`.
//     void releaseCallbacks()          drops the completion callbacks, so that what they captured is
//                                      released; releaseCallbacksGuardedBy(mutex_, a_, b_) does it
//                                      safely. completeOperation() calls it.
//   main() checks isCancelled() before it reports anything.
//
// Running
//   auto queue = OperationQueue::make(2);   at most 2 operations run at once, the others wait in order
//   queue->addOperation(operation);         ignores a missing operation and one queued before
//   operationCount()                        waiting and running ones
//   An operation belongs to one queue and runs once.
//
// Cancelling
//   operation->cancel()           a waiting operation finishes at once without running main();
//                                 a running one is only marked: its main() decides what to skip.
//   queue->cancelAllOperations()  the same for every waiting and running operation of the queue.
//
// Threads
//   Every operation's main() runs on a detached thread of its own, so callbacks an operation makes
//   arrive on that thread (or wherever completeOperation() is called from): a caller hops back to
//   its own run loop or queue itself. All calls here may be made from any thread; no lock is held
//   while an operation starts, finishes or releases its callbacks.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
    // A width of 0 means 1.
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
