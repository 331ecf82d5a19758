#include "platform/Timer.h"

namespace {
std::uint64_t nextTimerOrder() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// A zero interval would make a repeating timer spin, so those get a floor; a one-shot timer of
// zero fires at the next turn of its loop.
double usableInterval(double interval, bool repeats) {
    if (interval > 0) return interval;
    return repeats ? 0.0001 : 0;
}
}  // namespace

Timer::Timer(Made, double interval, bool repeats, bool kept, Callback callback)
    : interval_(usableInterval(interval, repeats)),
      repeats_(repeats),
      kept_(kept),
      order_(nextTimerOrder()),
      callback_(callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr) {}

std::shared_ptr<Timer> Timer::scheduledTimer(RunLoop& runLoop, double interval, bool repeats, Callback callback) {
    // One block for the timer and its count: a timer is made for every new session and every
    // deferred block.
    auto timer = std::make_shared<Timer>(Made(), interval, repeats, false, std::move(callback));
    timer->timerQueue_ = runLoop.timers_;
    const Clock::time_point now = Clock::now();
    RunLoop::scheduleTimer(timer, now + RunLoop::durationFromSeconds(timer->interval_), now);
    return timer;
}

std::shared_ptr<Timer> Timer::keptTimer(RunLoop& runLoop, Callback callback) {
    auto timer = std::make_shared<Timer>(Made(), 0, false, true, std::move(callback));
    timer->timerQueue_ = runLoop.timers_;
    return timer;
}

void Timer::invalidate() { RunLoop::invalidateTimer(*this); }

void Timer::fire() { RunLoop::fireTimerNow(*this); }

Date Timer::fireDate() const {
    const double fromNow = std::chrono::duration<double>(RunLoop::timerDue(*this) - Clock::now()).count();
    return Date::now().dateByAddingTimeInterval(fromNow);
}

void Timer::setFireDate(Date date) {
    // A date in the past fires at once.
    const Clock::time_point now = Clock::now();
    RunLoop::scheduleTimer(shared_from_this(), now + RunLoop::durationFromSeconds(date.timeIntervalSinceNow()), now,
                           kept_ ? nextTimerOrder() : 0);
}

void Timer::scheduleAfter(double seconds) {
    const Clock::time_point now = Clock::now();
    RunLoop::scheduleTimer(shared_from_this(), now + RunLoop::durationFromSeconds(seconds), now, kept_ ? nextTimerOrder() : 0);
}

void Timer::unschedule() { RunLoop::unscheduleTimer(*this); }

bool Timer::unscheduleIfDue() { return RunLoop::unscheduleTimerIfDue(*this); }

bool Timer::isScheduled() const { return RunLoop::timerScheduled(*this); }
