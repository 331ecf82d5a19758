#include "platform/DispatchQueue.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// The threads behind the global queue. A post wakes a sleeping thread only when no other wake-up
// is on its way; a woken thread that finds more work wakes the next. Bursts of short work thus
// stay on few threads instead of waking the whole pool, and blocked work still gets company.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            std::thread([this] {
                pthread_setname_np(pthread_self(), "global-queue");
                work();
            }).detach();
        }
    }

    void post(std::function<void()> item) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(item));
        const bool wake = claimWakeup();
        lock.unlock();
        if (wake) wakeup_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (queue_.empty()) {
                ++sleeping_;
                wakeup_.wait(lock);
                --sleeping_;
                if (waking_ > 0) --waking_;
            }
            std::function<void()> item = std::move(queue_.front());
            queue_.pop_front();
            const bool wake = !queue_.empty() && claimWakeup();
            lock.unlock();
            if (wake) wakeup_.notify_one();
            runCatchingEscapes("DispatchQueue", [&] {
                item();
                item = nullptr;  // its captures go before the lock is taken again
            });
            item = nullptr;
            lock.lock();
        }
    }

    // With the lock held: whether the caller should wake a sleeping thread.
    bool claimWakeup() {
        if (sleeping_ == 0 || waking_ > 0) return false;
        ++waking_;
        return true;
    }

    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::deque<std::function<void()>> queue_;
    unsigned sleeping_ = 0;
    unsigned waking_ = 0;  // notified threads that have not yet woken
};

WorkerPool& globalPool() {
    // Never destroyed: work may still be running while the process exits.
    static auto* const pool = new WorkerPool(std::max(16u, 2 * std::max(1u, std::thread::hardware_concurrency())));
    return *pool;
}

// A thread of its own that only runs the timers of delayed work for the global and serial queues.
RunLoop& delayLoop() {
    static RunLoop* const loop = [] {
        std::promise<RunLoop*> ready;
        std::thread([&ready] {
            pthread_setname_np(pthread_self(), "dispatch-delay");
            RunLoop* own = RunLoop::current();
            ready.set_value(own);
            own->run();
        }).detach();
        return ready.get_future().get();
    }();
    return *loop;
}

std::chrono::nanoseconds nanosecondsFromSeconds(double seconds) {
    constexpr double kLimit = 9.2e18;  // just inside the range of int64_t
    if (std::isnan(seconds)) return std::chrono::nanoseconds::zero();
    const double nanoseconds = std::clamp(seconds * 1e9, -kLimit, kLimit);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));  // truncates
}

enum class QueueKind { Main, Global, Serial };

// The queue whose work the calling thread is running, if any.
thread_local const void* currentQueue = nullptr;

// Serial queues run this many items before giving their pool thread to others.
constexpr int kSerialBatch = 64;

}  // namespace

struct DispatchQueue::State {
    State(QueueKind kind, std::string label) : kind(kind), label(std::move(label)) {}

    const QueueKind kind;
    const std::string label;

    // Serial queues: items wait here; at most one drain task is in the pool at a time.
    std::mutex mutex;
    std::deque<Work> pending;
    bool draining = false;

    static void drain(const std::shared_ptr<State>& queue) {
        for (int ran = 0; ran < kSerialBatch; ++ran) {
            Work item;
            {
                std::lock_guard lock(queue->mutex);
                if (queue->pending.empty()) {
                    queue->draining = false;
                    return;
                }
                item = std::move(queue->pending.front());
                queue->pending.pop_front();
            }
            // A throwing item must not end the drain: the queue would stay marked as draining.
            runCatchingEscapes(queue->label.c_str(), [&] { runAs(*queue, item); });
        }
        globalPool().post([queue] { drain(queue); });
    }
};

DispatchQueue::DispatchQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

DispatchQueue::DispatchQueue(std::string label)
    : state_(std::make_shared<State>(QueueKind::Serial, std::move(label))) {}

DispatchQueue::~DispatchQueue() = default;

DispatchQueue& DispatchQueue::main() {
    static auto* const queue = new DispatchQueue(std::make_shared<State>(QueueKind::Main, "main"));
    return *queue;
}

DispatchQueue& DispatchQueue::global() {
    static auto* const queue = new DispatchQueue(std::make_shared<State>(QueueKind::Global, "global.default"));
    return *queue;
}

const std::string& DispatchQueue::label() const { return state_->label; }

bool DispatchQueue::isCurrent() const {
    if (state_->kind == QueueKind::Main) return RunLoop::main().isCurrent();
    return currentQueue == state_.get();
}

void DispatchQueue::runAs(const State& queue, const Work& work) {
    struct Mark {
        const void* previous = currentQueue;
        explicit Mark(const State& queue) { currentQueue = &queue; }
        ~Mark() { currentQueue = previous; }
    } mark(queue);
    work();
}

void DispatchQueue::async(Work work) {
    if (!work) return;
    switch (state_->kind) {
    case QueueKind::Main:
        RunLoop::main().perform(std::move(work));
        break;
    case QueueKind::Global:
        globalPool().post([state = state_, work = std::move(work)] { runAs(*state, work); });
        break;
    case QueueKind::Serial: {
        std::unique_lock lock(state_->mutex);
        state_->pending.push_back(std::move(work));
        if (state_->draining) return;
        state_->draining = true;
        lock.unlock();
        globalPool().post([state = state_] { State::drain(state); });
        break;
    }
    }
}

void DispatchQueue::sync(const Work& work) {
    if (!work) return;
    switch (state_->kind) {
    case QueueKind::Main:
        if (RunLoop::main().isCurrent()) {
            work();
            return;
        }
        break;
    case QueueKind::Global:
        runAs(*state_, work);
        return;
    case QueueKind::Serial:
        if (isCurrent()) {
            work();
            return;
        }
        break;
    }
    postAndWait(work);
}

void DispatchQueue::postAndWait(const Work& work) {
    std::promise<void> finished;
    async([&] {
        try {
            work();
            finished.set_value();
        } catch (...) {
            finished.set_exception(std::current_exception());
        }
    });
    finished.get_future().get();
}

void DispatchQueue::asyncAfter(double seconds, Work work) {
    asyncAfter(nanosecondsFromSeconds(seconds), std::move(work));
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, Work work) {
    if (!work) return;
    const double seconds = std::chrono::duration<double>(delay).count();
    if (state_->kind == QueueKind::Main) {
        Timer::scheduledTimer(RunLoop::main(), seconds, false, [work = std::move(work)](Timer&) { work(); });
        return;
    }
    // The queue's state, not this object: a serial queue may be destroyed before the delay ends.
    Timer::scheduledTimer(delayLoop(), seconds, false, [state = state_, work = std::move(work)](Timer&) {
        DispatchQueue(state).async(work);
    });
}
