// The wall-clock timer: it wakes its loop at a date of the system clock, a new date replaces the old
// one, a date already past fires at once, no date never fires, and nothing runs once it is
// invalidated. (A set system clock cannot be caused from a test without privileges.)
#include <gtest/gtest.h>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/RunLoop.h"
#include "platform/WallClockTimer.h"

namespace {

// The kernel's own word on whether the system clock was set since this was made: the machine's
// time service may step the clock at any moment, and then a reported change is right.
class ClockSetWatch {
public:
    ClockSetWatch() : descriptor_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
        itimerspec spec{};
        spec.it_value.tv_sec = ::time(nullptr) + 86400;
        if (descriptor_ >= 0) ::timerfd_settime(descriptor_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    }
    ~ClockSetWatch() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    ClockSetWatch(const ClockSetWatch&) = delete;
    ClockSetWatch& operator=(const ClockSetWatch&) = delete;

    bool clockWasSet() const {
        std::uint64_t expirations = 0;
        return ::read(descriptor_, &expirations, sizeof expirations) < 0 && errno == ECANCELED;
    }

private:
    int descriptor_;
};

struct Counts {
    int fired = 0;
    int clockChanged = 0;
};

std::shared_ptr<WallClockTimer> makeTimer(Counts& counts) {
    return WallClockTimer::make(*RunLoop::current(), [&counts] { ++counts.fired; }, [&counts] { ++counts.clockChanged; });
}

}  // namespace

TEST(WallClockTimer, FiresWhenTheClockReachesTheDate) {
    const ClockSetWatch watch;
    Counts counts;
    const auto timer = makeTimer(counts);
    ASSERT_TRUE(timer);
    const Date due = Date::now().dateByAddingTimeInterval(0.03);
    timer->armAt(due);
    EXPECT_EQ(timer->armedDate(), due);
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return counts.fired == 1; }, 5.0));
    EXPECT_GE(Date::now(), due);
    // Fired once: the date is spent, so that a clock set later cannot fire it again.
    EXPECT_FALSE(timer->armedDate());
    RunLoop::current()->runForInterval(0.05);
    EXPECT_EQ(counts.fired, 1);
    if (!watch.clockWasSet()) {
        EXPECT_EQ(counts.clockChanged, 0);
    }
}

TEST(WallClockTimer, ANewDateReplacesTheOldOne) {
    Counts counts;
    const auto timer = makeTimer(counts);
    timer->armAt(Date::now().dateByAddingTimeInterval(3600));
    timer->armAt(Date::now().dateByAddingTimeInterval(0.02));
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return counts.fired == 1; }, 5.0));

    timer->armAt(Date::now().dateByAddingTimeInterval(0.02));
    timer->armAt(Date::now().dateByAddingTimeInterval(3600));
    RunLoop::current()->runForInterval(0.1);
    EXPECT_EQ(counts.fired, 1);
}

TEST(WallClockTimer, ADatePastFiresAtOnceAndNoDateNever) {
    Counts counts;
    const auto timer = makeTimer(counts);
    timer->armAt(Date::dateWithTimeIntervalSince1970(0));
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return counts.fired == 1; }, 5.0));
    timer->armAt(std::nullopt);
    EXPECT_FALSE(timer->armedDate());
    RunLoop::current()->runForInterval(0.05);
    EXPECT_EQ(counts.fired, 1);
}

TEST(WallClockTimer, NothingRunsOnceInvalidated) {
    Counts counts;
    auto timer = makeTimer(counts);
    timer->armAt(Date::now().dateByAddingTimeInterval(0.01));
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    timer->armAt(Date::now());
    RunLoop::current()->runForInterval(0.05);
    EXPECT_EQ(counts.fired, 0);

    // Dropping the last reference also stops it.
    timer = makeTimer(counts);
    timer->armAt(Date::now().dateByAddingTimeInterval(0.01));
    timer.reset();
    RunLoop::current()->runForInterval(0.05);
    EXPECT_EQ(counts.fired, 0);
}

TEST(WallClockTimer, TheCallbackMayDropTheTimer) {
    Counts counts;
    std::shared_ptr<WallClockTimer> timer;
    timer = WallClockTimer::make(*RunLoop::current(), [&] { ++counts.fired; timer.reset(); }, [] {});
    timer->armAt(Date::now());
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return counts.fired == 1; }, 5.0));
    EXPECT_FALSE(timer);
}
