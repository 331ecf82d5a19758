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

Timer::Timer(double interval, bool repeats, Callback callback)
    : interval_(usableInterval(interval, repeats)),
      repeats_(repeats),
      order_(nextTimerOrder()),
      callback_(callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr) {}

std::shared_ptr<Timer> Timer::scheduledTimer(RunLoop& runLoop, double interval, bool repeats, Callback callback) {
    std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(callback)));
    timer->timerQueue_ = runLoop.timers_;
    RunLoop::scheduleTimer(timer, Clock::now() + RunLoop::durationFromSeconds(timer->interval_));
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
    RunLoop::scheduleTimer(shared_from_this(), Clock::now() + RunLoop::durationFromSeconds(date.timeIntervalSinceNow()));
}
