/*
 * Runs blocking operations on detached threads and lets a queue bound how many are under way.
 * addOperation() puts an operation in waiting_, takeStartable() moves it to running_, start()
 * launches main(), and completeOperation() reports back through operationFinished(), which fills
 * the freed slot. Atomic exchanges let the start, cancel and finish steps take effect once per
 * operation, whichever thread gets there first. The queue owns its operations, while they refer
 * back to it weakly, so the two do not keep each other alive.
 */
#include "platform/OperationQueue.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/PlatformLog.h"
#include "platform/RunLoop.h"
#include "platform/ThreadHelpers.h"

// --- AsynchronousOperation ----------------------------------------------------------------------

void AsynchronousOperation::start() {
    // A freed slot and a cancellation can both reach this for one operation; the exchange lets one
    // through.
    if (started_.exchange(true)) return;
    if (isCancelled()) {
        completeOperation();
        return;
    }
    executing_ = true;
    try {
        // The thread holds its own reference, because the queue drops its one as soon as the
        // operation completes, possibly while main() is still running.
        std::thread([self = shared_from_this()] {
            setThreadName(self->threadName());
            try {
                self->main();
            } catch (...) {
                // The thread would end the process; the operation ends instead and its queue goes on.
                logEscapedException(self->threadName(), std::current_exception());
                self->completeOperation();
            }
        }).detach();
    } catch (const std::system_error& error) {
        PlatformLogFailure(TovrinLogLevelError, "%s: cannot start a thread: %@", threadName(), error);
        // Without this the operation would keep its slot and the queue would run one narrower.
        completeOperation();
    }
}

void AsynchronousOperation::cancel() {
    if (cancelled_.exchange(true)) return;
    std::shared_ptr<OperationQueue> queue;
    {
        std::lock_guard lock(queueMutex_);
        // An operation not queued yet has no queue to tell; it keeps the mark, and start()
        // finishes it later.
        queue = queue_.lock();
    }
    if (queue) queue->operationCancelled(*this);
}

void AsynchronousOperation::completeOperation() {
    if (finished_.exchange(true)) return;
    executing_ = false;
    releaseCallbacks();
    std::shared_ptr<OperationQueue> queue;
    {
        std::lock_guard lock(queueMutex_);
        queue = queue_.lock();
    }
    if (queue) queue->operationFinished(*this);
}

// --- OperationQueue -------------------------------------------------------------------------------

std::shared_ptr<OperationQueue> OperationQueue::make(std::size_t width) {
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::max<std::size_t>(width, 1)));
}

void OperationQueue::addOperation(const std::shared_ptr<AsynchronousOperation>& operation) {
    if (!operation || operation->started_.load()) return;
    {
        std::lock_guard lock(operation->queueMutex_);
        if (!operation->queue_.expired()) return;
        operation->queue_ = weak_from_this();
    }
    std::vector<std::shared_ptr<AsynchronousOperation>> startable;
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(operation);
        startable = takeStartable();
    }
    // Outside the lock, because start() on a cancelled operation completes at once and comes back
    // through operationFinished(), which locks mutex_ again.
    for (auto& next : startable) next->start();
}

void OperationQueue::cancelAllOperations() {
    std::vector<std::shared_ptr<AsynchronousOperation>> all;
    {
        std::lock_guard lock(mutex_);
        all.assign(waiting_.begin(), waiting_.end());
        all.insert(all.end(), running_.begin(), running_.end());
    }
    // Every one is marked first, so that a waiting operation moved into a freed slot meanwhile
    // starts already cancelled.
    std::vector<std::shared_ptr<AsynchronousOperation>> newlyCancelled;
    for (auto& operation : all) {
        if (!operation->cancelled_.exchange(true)) newlyCancelled.push_back(operation);
    }
    for (auto& operation : newlyCancelled) operationCancelled(*operation);
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + running_.size();
}

std::vector<std::shared_ptr<AsynchronousOperation>> OperationQueue::takeStartable() {
    std::vector<std::shared_ptr<AsynchronousOperation>> startable;
    while (!waiting_.empty() && running_.size() < width_) {
        // Listed as running before its thread exists, so that another caller cannot fill the same
        // slot. With a width of 2, one running and three waiting, one operation moves and two
        // stay.
        running_.push_back(waiting_.front());
        startable.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    return startable;
}

void OperationQueue::operationFinished(const AsynchronousOperation& operation) {
    std::vector<std::shared_ptr<AsynchronousOperation>> startable;
    std::shared_ptr<AsynchronousOperation> finished;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        auto isThis = [&](const auto& candidate) { return candidate.get() == &operation; };
        if (auto it = std::find_if(running_.begin(), running_.end(), isThis); it != running_.end()) {
            finished = std::move(*it);
            running_.erase(it);
        } else if (auto waiting = std::find_if(waiting_.begin(), waiting_.end(), isThis); waiting != waiting_.end()) {
            // An operation cancelled before it got a slot is found here.
            finished = std::move(*waiting);
            waiting_.erase(waiting);
        }
        startable = takeStartable();
    }
    for (auto& next : startable) next->start();
}

void OperationQueue::operationCancelled(const AsynchronousOperation& operation) {
    // A waiting operation finishes now instead of holding its place until a slot frees up.
    std::shared_ptr<AsynchronousOperation> waiting;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const auto& candidate) { return candidate.get() == &operation; });
        if (it == waiting_.end()) return;
        // Copied rather than moved: operationFinished() looks for this entry in waiting_ to erase
        // it.
        waiting = *it;
    }
    waiting->start();  // cancelled: finishes at once, which takes it off the queue
}
