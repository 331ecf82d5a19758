#pragma once
// WallClockTimer: wakes a run loop when the wall clock (the system's real-time clock) reaches a
// date, and tells its owner when the system clock was set.
//
// Why not Timer
//   Timer (Timer.h) counts elapsed time: a timer made for "in 8 hours" fires 8 hours later whatever
//   the clock says meanwhile. Work due at a time of day must instead run when the wall clock shows
//   that time, also when the clock was set forward or back in between (a user, a time server
//   stepping it, a clock corrected after a resume). This timer is a timerfd on CLOCK_REALTIME armed
//   with an absolute date and TFD_TIMER_CANCEL_ON_SET: the kernel wakes it at the date, or at once
//   when the clock is set. Nothing polls.
//
// Using one (on the loop's thread)
//   auto timer = WallClockTimer::make(RunLoop::main(),
//                                     [this] { dueDateReached(); },     // the clock reached the date
//                                     [this] { clockDidChange(); });    // the clock was set
//   timer->armAt(date);           // replaces the previous date; a date already past fires at once
//   timer->armAt(std::nullopt);   // no date: fires never, but clock changes are still reported
//   timer->invalidate();          // final; afterwards no callback runs
//   make() answers nullptr (logged) when the system gives no timer.
//
// Callbacks run on the loop's thread, one at a time. A date fires once: then the timer has no
// date until the owner arms the next one, usually from its callback. After a clock change the
// timer stays armed for a date not reached yet (the owner usually recomputes it). Call every
// operation on the loop's thread; destroying the timer invalidates it.

#include <functional>
#include <memory>
#include <optional>

#include "platform/Date.h"

class RunLoop;

class WallClockTimer : public std::enable_shared_from_this<WallClockTimer> {
public:
    using Callback = std::function<void()>;

    static std::shared_ptr<WallClockTimer> make(RunLoop& loop, Callback fired, Callback clockChanged);
    ~WallClockTimer();
    WallClockTimer(const WallClockTimer&) = delete;
    WallClockTimer& operator=(const WallClockTimer&) = delete;

    void armAt(std::optional<Date> date);
    // The date armed and not reached yet; nothing when none, once it fired, or after invalidate().
    std::optional<Date> armedDate() const { return date_; }
    void invalidate();
    bool isValid() const;

private:
    struct Impl;
    WallClockTimer(RunLoop& loop, int descriptor, Callback fired, Callback clockChanged);
    void waitForExpiry();
    void expiryReadable();
    bool setKernelTimer();

    std::unique_ptr<Impl> impl_;
    Callback fired_;
    Callback clockChanged_;
    std::optional<Date> date_;
};
