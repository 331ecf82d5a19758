#pragma once
// Timer: a callback that a run loop runs once after a delay, or repeatedly at an interval.
//
// Making one
//   auto timer = Timer::scheduledTimer(RunLoop::main(), 5.0, true, [this](Timer&) { poll(); });
//   The loop keeps a valid timer alive: dropping the returned pointer does not stop it; invalidate()
//   does. An interval of 0 or less means 0.1 ms.
//
// Schedule
//   A repeating timer keeps its rhythm: the next fire date is the previous one plus the interval;
//   fire dates missed while the loop was busy are skipped, not caught up. A one-shot timer is
//   invalidated after its callback. Timers due at the same moment fire in the order they were made.
//
// Stopping
//   invalidate() may be called from any thread, also from inside the callback. Once it has
//   returned on the loop's thread the callback never runs again. From another thread, a callback
//   that has already begun may still finish. An object that owns a timer invalidates it when it is
//   destroyed; its callback then never sees the dead object.
//   Invalidating releases the callback (and what it captured).
//
// Kept timers
//   auto timer = Timer::keptTimer(RunLoop::main(), [this](Timer&) { expire(); });
//   timer->scheduleAfter(15.0);   // (again: the new date replaces the old one)
//   timer->unschedule();          // it will not fire, and stays valid
//   A one-shot timer that is made unscheduled and is not invalidated by firing: an owner that
//   re-arms the same timeout over and over schedules it again instead of making a new timer each
//   time. Its callback may schedule it again. fire() takes it out of its schedule, then runs it.
//   Each scheduling counts as a new timer for the order of timers due at the same moment.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/Date.h"
#include "platform/RunLoop.h"

class Timer : public std::enable_shared_from_this<Timer> {
    // Only the factories can name it: the constructor is public for std::make_shared alone.
    struct Made {
        explicit Made() = default;
    };

public:
    using Callback = std::function<void(Timer&)>;

    Timer(Made, double interval, bool repeats, bool kept, Callback callback);

    static std::shared_ptr<Timer> scheduledTimer(RunLoop& runLoop, double interval, bool repeats, Callback callback);
    static std::shared_ptr<Timer> keptTimer(RunLoop& runLoop, Callback callback);

    void invalidate();
    bool isValid() const { return valid_.load(); }

    // Runs the callback now on the calling thread. A repeating timer keeps its schedule; a one-shot
    // timer is invalidated afterwards. Does nothing once invalid.
    void fire();

    // The repeat interval; 0 for a one-shot timer, as the platform reports it.
    double interval() const { return repeats_ ? interval_ : 0.0; }
    bool repeats() const { return repeats_; }

    // When the timer fires next. Setting it reschedules a valid timer (a repeating one then goes on
    // from the new date).
    Date fireDate() const;
    void setFireDate(Date date);
    // The same, `seconds` from now (0 or less: due at once); without a date to make.
    void scheduleAfter(double seconds);
    // Takes a valid timer out of its loop's schedule without invalidating it.
    void unschedule();
    // For an owner that runs a due kept timer's work itself: when the timer is valid and its date has
    // come, takes it out of its schedule as fire() would, and says so; the callback is not run.
    bool unscheduleIfDue();
    bool isScheduled() const;

private:
    friend class RunLoop;
    using Clock = std::chrono::steady_clock;

    const double interval_;
    const bool repeats_;
    const bool kept_;  // a one-shot timer that firing does not invalidate
    std::atomic<bool> valid_{true};
    std::shared_ptr<RunLoop::TimerQueue> timerQueue_;  // of the loop it is scheduled on
    // Guarded by the lock of timerQueue_.
    std::uint64_t order_;  // creation (kept timers: scheduling) order: breaks ties between equal fire dates
    Clock::time_point due_{};
    bool scheduled_ = false;  // in the loop's queue
    std::shared_ptr<const Callback> callback_;
};
