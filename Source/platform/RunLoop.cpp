#include "platform/RunLoop.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/PlatformLog.h"
#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"

namespace {

pid_t currentThreadId() {
    thread_local const pid_t id = gettid();
    return id;
}

// The process's initial thread has the process's id as its thread id.
pid_t mainThreadId() {
    static const pid_t id = getpid();
    return id;
}

}  // namespace

struct RunLoop::Impl {
    // Not the single-thread hint: with it, what a callback queues is held back until that callback
    // returns, and a loop the callback runs itself (runUntil) would never see it, a due timer's
    // turn included.
    boost::asio::io_context io;
    // Keeps run() waiting when nothing is queued, as a loop with a source does.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{io.get_executor()};
    // One asio timer per loop wakes it for the earliest of its Timers.
    boost::asio::steady_timer timerWakeup{io};
    Clock::time_point wakeupArmedFor = Clock::time_point::max();  // touched on the loop's thread only
    bool dueTurnPosted = false;                                    // the same
};

// Ordered by fire date, then by creation order, so that equal dates fire in the order made.
using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

struct RunLoop::TimerQueue {
    using Timers = std::map<TimerKey, std::shared_ptr<Timer>>;
    static constexpr std::size_t kSpareNodes = 8;

    std::mutex mutex;
    Timers timers;  // the loop's strong references
    std::weak_ptr<RunLoop> loop;
    bool wakeupRequested = false;  // an arming request is already queued on the loop
    // Nodes of timers that left the schedule, without their timer: a timer re-armed over and over
    // (a device's timeout on every press) moves in and out without an allocation each time.
    std::vector<Timers::node_type> spare;

    TimerQueue() { spare.reserve(kSpareNodes); }

    // Takes the timer's entry out; the loop's reference is handed to `release` (dropped by the
    // caller outside the lock).
    void remove(Timers::iterator entry, std::shared_ptr<Timer>& release) {
        Timers::node_type node = timers.extract(entry);
        release = std::move(node.mapped());
        if (spare.size() < kSpareNodes) spare.push_back(std::move(node));
    }
};

RunLoop::Clock::duration RunLoop::durationFromSeconds(double seconds) {
    constexpr double kLongest = 1e9;
    if (!(seconds > 0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kLongest)));
}

boost::asio::io_context& ioContextOf(RunLoop& loop) { return loop.impl_->io; }

RunLoop::RunLoop(pid_t threadId)
    : threadId_(threadId), impl_(std::make_unique<Impl>()), timers_(std::make_shared<TimerQueue>()) {}

std::shared_ptr<RunLoop> RunLoop::make(pid_t threadId) {
    std::shared_ptr<RunLoop> loop(new RunLoop(threadId));
    loop->timers_->loop = loop;
    return loop;
}

RunLoop::~RunLoop() {
    // Timers of a dead loop can never fire: invalidate them, and free their callbacks and the
    // queue's references outside the lock (a captured object's destructor may use timers).
    std::map<TimerKey, std::shared_ptr<Timer>> doomed;
    std::vector<std::shared_ptr<const Timer::Callback>> callbacks;
    {
        std::lock_guard lock(timers_->mutex);
        doomed.swap(timers_->timers);
        for (auto& [key, timer] : doomed) {
            timer->valid_ = false;
            timer->scheduled_ = false;
            callbacks.push_back(std::move(timer->callback_));
        }
    }
}

RunLoop& RunLoop::main() {
    // Never destroyed: callbacks may still be queued on it while the process exits.
    static const auto* const loop = new std::shared_ptr<RunLoop>(make(mainThreadId()));
    return **loop;
}

RunLoop* RunLoop::current() {
    if (currentThreadId() == mainThreadId()) return &main();
    thread_local const std::shared_ptr<RunLoop> loop = make(currentThreadId());
    return loop.get();
}

bool RunLoop::isCurrent() const { return currentThreadId() == threadId_; }

bool RunLoop::consumeStop() {
    // Restart first: a stop whose io.stop() came before it has already raised the flag, and one
    // whose io.stop() comes after it makes the coming run return at once.
    impl_->io.restart();
    return stopRequested_.load(std::memory_order_relaxed) && stopRequested_.exchange(false);
}

void logEscapedException(const char* where, std::exception_ptr exception) noexcept {
    try {
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& escaped) {
            PlatformLogMessage(TovrinLogLevelError, "%s: exception escaped a callback: %s", where, escaped.what());
        } catch (...) {
            PlatformLogMessage(TovrinLogLevelError, "%s: exception escaped a callback", where);
        }
    } catch (...) {
        static constexpr char kLine[] = "exception escaped a callback (not logged: the log call failed)\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    }
}

void RunLoop::run() {
    // One run of the context serves callback after callback with asio's per-thread state kept;
    // it returns only when stopped or when a callback throws.
    while (!consumeStop()) {
        try {
            impl_->io.run();
        } catch (...) {
            logEscapedException("RunLoop", std::current_exception());
        }
    }
}

void RunLoop::stop() {
    stopRequested_ = true;
    impl_->io.stop();  // a running context returns after its callback, a waiting one at once
}

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    const auto deadline = Clock::now() + durationFromSeconds(timeoutSeconds);
    for (;;) {
        if (done()) return true;
        if (consumeStop() || Clock::now() >= deadline) return done();
        // Also looks again now and then: done() may be made true by another thread.
        try {
            impl_->io.run_one_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
        } catch (...) {
            logEscapedException("RunLoop", std::current_exception());
        }
    }
}

void RunLoop::runForInterval(double seconds) {
    runUntil([] { return false; }, seconds);
}

void RunLoop::runUntilDate(Date date) { runForInterval(date.timeIntervalSinceNow()); }

void RunLoop::perform(std::function<void()> work) {
    if (work) boost::asio::post(impl_->io, std::move(work));
}

// --- Timers ---------------------------------------------------------------------------------

void RunLoop::scheduleTimer(const std::shared_ptr<Timer>& timer, Clock::time_point due, Clock::time_point now, std::uint64_t order) {
    TimerQueue& queue = *timer->timerQueue_;
    bool earliest = false;
    {
        std::lock_guard lock(queue.mutex);
        if (!timer->isValid()) return;
        TimerQueue::Timers::node_type node;
        if (timer->scheduled_) {
            node = queue.timers.extract({timer->due_, timer->order_});
        } else if (!queue.spare.empty()) {
            node = std::move(queue.spare.back());
            queue.spare.pop_back();
            node.mapped() = timer;
        }
        timer->due_ = due;
        if (order != 0) timer->order_ = order;
        timer->scheduled_ = true;
        TimerQueue::Timers::iterator it;
        if (node) {
            node.key() = TimerKey{due, timer->order_};
            it = queue.timers.insert(std::move(node)).position;
        } else {
            it = queue.timers.emplace(TimerKey{due, timer->order_}, timer).first;
        }
        earliest = it == queue.timers.begin();
    }
    if (earliest) requestTimerWakeup(queue, now);
}

void RunLoop::unscheduleTimer(Timer& timer) {
    std::shared_ptr<Timer> loopReference;  // released after the lock
    std::lock_guard lock(timer.timerQueue_->mutex);
    if (!timer.scheduled_) return;
    timer.timerQueue_->remove(timer.timerQueue_->timers.find({timer.due_, timer.order_}), loopReference);
    timer.scheduled_ = false;
}

bool RunLoop::unscheduleTimerIfDue(Timer& timer) {
    if (!timer.isValid()) return false;
    std::shared_ptr<Timer> loopReference;  // released after the lock
    std::lock_guard lock(timer.timerQueue_->mutex);
    // The date alone decides, as for fire(): a kept timer taken out keeps its last date.
    if (timer.due_ > Clock::now()) return false;
    if (timer.kept_ && timer.scheduled_) {
        timer.timerQueue_->remove(timer.timerQueue_->timers.find({timer.due_, timer.order_}), loopReference);
        timer.scheduled_ = false;
    }
    return true;
}

bool RunLoop::timerScheduled(const Timer& timer) {
    std::lock_guard lock(timer.timerQueue_->mutex);
    return timer.scheduled_;
}

void RunLoop::requestTimerWakeup(TimerQueue& queue, Clock::time_point now) {
    const std::shared_ptr<RunLoop> loop = queue.loop.lock();
    if (!loop) return;
    if (loop->isCurrent()) {
        loop->armTimerWakeup(now);
        return;
    }
    {
        std::lock_guard lock(queue.mutex);
        if (queue.wakeupRequested) return;
        queue.wakeupRequested = true;
    }
    RunLoop* raw = loop.get();  // the posted callback dies with the loop's context
    boost::asio::post(loop->impl_->io, [raw] { raw->armTimerWakeup(Clock::now()); });
}

void RunLoop::armTimerWakeup(Clock::time_point now) {
    Clock::time_point earliest;
    {
        std::lock_guard lock(timers_->mutex);
        timers_->wakeupRequested = false;
        if (timers_->timers.empty()) return;  // a wakeup armed earlier just finds nothing due
        earliest = timers_->timers.begin()->first.first;
    }
    if (earliest <= now) {
        // Already due (a zero-delay timer, say a device's next write): a posted turn fires it,
        // without the two timer system calls and the extra wait of the asio timer.
        if (impl_->dueTurnPosted) return;
        impl_->dueTurnPosted = true;
        boost::asio::post(impl_->io, [this] {
            impl_->dueTurnPosted = false;
            fireDueTimers();
        });
        return;
    }
    if (earliest == impl_->wakeupArmedFor) return;
    impl_->wakeupArmedFor = earliest;
    impl_->timerWakeup.expires_at(earliest);
    impl_->timerWakeup.async_wait([this](const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted) return;  // re-armed for another date
        impl_->wakeupArmedFor = Clock::time_point::max();
        fireDueTimers();
    });
}

void RunLoop::fireDueTimers() {
    // Re-arms for the next timer even when a callback throws out of the loop.
    struct Rearm {
        RunLoop* loop;
        ~Rearm() { loop->armTimerWakeup(Clock::now()); }
    } rearm{this};

    // Only what was due on entry: a repeating timer that fell behind cannot keep the loop here.
    const Clock::time_point now = Clock::now();
    for (;;) {
        std::shared_ptr<Timer> timer;
        std::shared_ptr<const Timer::Callback> callback;
        {
            std::lock_guard lock(timers_->mutex);
            auto first = timers_->timers.begin();
            if (first == timers_->timers.end() || first->first.first > now) break;
            timers_->remove(first, timer);
            timer->scheduled_ = false;
            callback = timer->callback_;
        }
        // An earlier callback of this round may have invalidated it.
        if (callback && timer->isValid()) {
            armTimerWakeup(Clock::now());  // for the others, should this callback run the loop itself
            runCatchingEscapes("Timer", [&] { (*callback)(*timer); });
        }
        timerFired(timer);
    }
}

void RunLoop::timerFired(const std::shared_ptr<Timer>& timer) {
    if (!timer->repeats_) {
        if (!timer->kept_) invalidateTimer(*timer);
        return;
    }
    const Clock::duration interval = durationFromSeconds(timer->interval_);
    Clock::time_point next;
    Clock::time_point now;
    {
        std::lock_guard lock(timers_->mutex);
        // Invalidated, or given a new fire date by its callback.
        if (!timer->isValid() || timer->scheduled_) return;
        // Keep the rhythm; skip the fire dates that have already passed.
        const Clock::time_point previous = timer->due_;
        now = Clock::now();
        const auto missed = std::max<Clock::duration::rep>(0, (now - previous) / interval);
        next = previous + (missed + 1) * interval;
    }
    scheduleTimer(timer, next, now);
}

void RunLoop::invalidateTimer(Timer& timer) {
    if (!timer.valid_.exchange(false)) return;
    // Released after the lock: the callback's captures may do anything when destroyed.
    std::shared_ptr<Timer> loopReference;
    std::shared_ptr<const Timer::Callback> callback;
    {
        std::lock_guard lock(timer.timerQueue_->mutex);
        if (timer.scheduled_) {
            timer.timerQueue_->remove(timer.timerQueue_->timers.find({timer.due_, timer.order_}), loopReference);
            timer.scheduled_ = false;
        }
        callback = std::move(timer.callback_);
    }
}

void RunLoop::fireTimerNow(Timer& timer) {
    if (!timer.isValid()) return;
    const std::shared_ptr<Timer> keepAlive = timer.shared_from_this();
    std::shared_ptr<Timer> loopReference;
    std::shared_ptr<const Timer::Callback> callback;
    {
        std::lock_guard lock(timer.timerQueue_->mutex);
        callback = timer.callback_;
        // A kept timer fires now instead of at its date; its callback may schedule it again.
        if (timer.kept_ && timer.scheduled_) {
            timer.timerQueue_->remove(timer.timerQueue_->timers.find({timer.due_, timer.order_}), loopReference);
            timer.scheduled_ = false;
        }
    }
    loopReference.reset();
    if (callback) (*callback)(timer);
    if (!timer.repeats_ && !timer.kept_) invalidateTimer(timer);
}

RunLoop::Clock::time_point RunLoop::timerDue(const Timer& timer) {
    std::lock_guard lock(timer.timerQueue_->mutex);
    return timer.due_;
}
