#include "platform/Timer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/RunLoop.h"

namespace {

// fireDate() reads the steady clock and then the wall clock, so a pause between the two reads only
// makes the date it gives later: the earliest of a few reads is the timer's own.
double fireDateSeconds(const Timer& timer) {
    double earliest = timer.fireDate().timeIntervalSinceReferenceDate();
    for (int read = 0; read < 5; ++read) earliest = std::min(earliest, timer.fireDate().timeIntervalSinceReferenceDate());
    return earliest;
}

// An object that owns a repeating timer and invalidates it when destroyed, as hub objects do.
class Poller {
public:
    explicit Poller(std::atomic<int>& polls) : polls_(polls) {
        timer_ = Timer::scheduledTimer(RunLoop::main(), 0.01, true, [this](Timer&) { ++polls_; });
    }
    ~Poller() { timer_->invalidate(); }

private:
    std::atomic<int>& polls_;
    std::shared_ptr<Timer> timer_;
};

}  // namespace

TEST(TimerTest, OneShotFiresOnceThenIsInvalid) {
    int fired = 0;
    auto timer = Timer::scheduledTimer(RunLoop::main(), 0.01, false, [&](Timer& t) {
        ++fired;
        EXPECT_TRUE(t.isValid());  // invalidated only after its callback
    });
    EXPECT_EQ(timer->interval(), 0.0);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired > 0; }, 5));
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isValid());
}

TEST(TimerTest, RepeatsUntilInvalidatedFromItsCallback) {
    int fired = 0;
    std::weak_ptr<Timer> weak;
    {
        auto timer = Timer::scheduledTimer(RunLoop::main(), 0.005, true, [&](Timer& t) {
            if (++fired == 3) t.invalidate();
        });
        weak = timer;
        EXPECT_EQ(timer->interval(), 0.005);
    }  // the loop keeps a valid timer alive
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 3; }, 5));
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(fired, 3);
    EXPECT_TRUE(weak.expired());  // and lets it go once invalid
}

TEST(TimerTest, FiresInDueOrder) {
    std::vector<int> order;
    std::vector<std::shared_ptr<Timer>> timers;
    const double delays[] = {0.05, 0.01, 0.03, 0.02, 0.04};
    // One base date: a slow machine creating the timers must not reorder their due dates.
    const Date base = Date::now();
    for (int i = 0; i < 5; ++i) {
        timers.push_back(Timer::scheduledTimer(RunLoop::main(), delays[i], false, [&order, i](Timer&) { order.push_back(i); }));
        timers.back()->setFireDate(base.dateByAddingTimeInterval(delays[i]));
    }
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 5; }, 5));
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 4, 0}));
}

TEST(TimerTest, TimersDueTogetherFireInCreationOrder) {
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        Timer::scheduledTimer(RunLoop::main(), 0.001, false, [&order, i](Timer&) { order.push_back(i); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all are due before the loop runs
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 50; }, 5));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(TimerTest, RepeatingTimerSkipsMissedFiresAndKeepsItsRhythm) {
    int fired = 0;
    Date firedAt;
    auto timer = Timer::scheduledTimer(RunLoop::main(), 0.1, true, [&](Timer&) {
        ++fired;
        firedAt = Date::now();
    });
    const double firstFireDate = fireDateSeconds(*timer);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // three fire dates pass unserved
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired > 0; }, 5));
    EXPECT_EQ(fired, 1);  // no catching up
    // The next fire date follows the late fire and lies on the original grid, not 0.1 s after it.
    // Measured against the timer's own dates, so a busy machine pausing the test changes nothing.
    const double afterFire = fireDateSeconds(*timer) - firedAt.timeIntervalSinceReferenceDate();
    const double onGrid = fireDateSeconds(*timer) - firstFireDate;
    EXPECT_GT(afterFire, 0.0);
    EXPECT_LE(afterFire, 0.1);
    EXPECT_NEAR(onGrid, std::round(onGrid / 0.1) * 0.1, 0.001);  // dates are converted from the steady clock
    EXPECT_GE(onGrid, 0.29);  // at least three intervals after the first fire date
    timer->invalidate();
}

TEST(TimerTest, InvalidatedFromAnotherThreadStopsFiring) {
    std::atomic<int> fired{0};
    auto timer = Timer::scheduledTimer(RunLoop::main(), 0.005, true, [&](Timer&) { ++fired; });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired >= 2; }, 5));
    std::thread([&] { timer->invalidate(); }).join();
    const int afterInvalidate = fired;
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(fired, afterInvalidate);
    EXPECT_FALSE(timer->isValid());
}

TEST(TimerTest, ScheduledFromAnotherThreadOnItsLoopFiresThere) {
    std::atomic<pid_t> firedOn{0};
    std::promise<RunLoop*> created;
    std::thread worker([&] {
        created.set_value(RunLoop::current());
        RunLoop::current()->run();
    });
    RunLoop* workerLoop = created.get_future().get();
    Timer::scheduledTimer(*workerLoop, 0.01, false, [&](Timer&) { firedOn = gettid(); });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return firedOn != 0; }, 5));
    workerLoop->stop();
    worker.join();
    EXPECT_NE(firedOn.load(), gettid());
}

TEST(TimerTest, DestroyedOwnersTimerNeverFiresAgain) {
    std::atomic<int> polls{0};
    auto poller = std::make_unique<Poller>(polls);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return polls >= 1; }, 5));
    poller.reset();
    const int afterDestroy = polls;
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(polls, afterDestroy);
}

TEST(TimerTest, InvalidateReleasesTheCallback) {
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> weak = captured;
    auto timer = Timer::scheduledTimer(RunLoop::main(), 60, true, [captured](Timer&) {});
    captured.reset();
    EXPECT_FALSE(weak.expired());
    timer->invalidate();
    EXPECT_TRUE(weak.expired());
}

TEST(TimerTest, FireRunsNowAndInvalidatesOnlyOneShots) {
    int fired = 0;
    auto repeating = Timer::scheduledTimer(RunLoop::main(), 60, true, [&](Timer&) { ++fired; });
    auto oneShot = Timer::scheduledTimer(RunLoop::main(), 60, false, [&](Timer&) { ++fired; });
    repeating->fire();
    oneShot->fire();
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(repeating->isValid());
    EXPECT_FALSE(oneShot->isValid());
    oneShot->fire();
    EXPECT_EQ(fired, 2);
    repeating->invalidate();
}

TEST(TimerTest, SetFireDatePostponesAndAdvances) {
    int laterFired = 0;
    int soonerFired = 0;
    auto later = Timer::scheduledTimer(RunLoop::main(), 0.01, false, [&](Timer&) { ++laterFired; });
    auto sooner = Timer::scheduledTimer(RunLoop::main(), 60, false, [&](Timer&) { ++soonerFired; });
    later->setFireDate(Date::now().dateByAddingTimeInterval(60));
    sooner->setFireDate(Date::now());
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return soonerFired == 1; }, 5));
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(laterFired, 0);
    EXPECT_GT(later->fireDate().timeIntervalSinceNow(), 50);
    later->invalidate();
}

// The outer timer's callback runs the loop until the inner timer has fired: whether the inner one
// is due later, or was already due with the outer one (a loop that came late, as on a busy machine).
TEST(TimerTest, OtherTimersFireWhileACallbackRunsTheLoop) {
    struct Case {
        const char* name;
        double outerDelay;
        double innerDelay;
        bool bothDueFirst;
    };
    const Case cases[] = {
        {"the other due later", 0.01, 0.03, false},
        {"both due when the loop runs", 0.001, 0.002, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool innerFired = false;
        bool sawInner = false;
        bool outerDone = false;
        auto inner = Timer::scheduledTimer(RunLoop::main(), c.innerDelay, false, [&](Timer&) { innerFired = true; });
        auto outer = Timer::scheduledTimer(RunLoop::main(), c.outerDelay, false, [&](Timer&) {
            sawInner = RunLoop::main().runUntil([&] { return innerFired; }, 2);
            outerDone = true;
        });
        if (c.bothDueFirst) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return outerDone; }, 5));
        EXPECT_TRUE(sawInner);
    }
}

TEST(TimerTest, KeptTimerFiresOnceEachTimeItIsScheduledAndStaysValid) {
    int fired = 0;
    auto timer = Timer::keptTimer(RunLoop::main(), [&](Timer& t) {
        ++fired;
        EXPECT_FALSE(t.isScheduled());  // out of the schedule while its callback runs
    });
    EXPECT_FALSE(timer->isScheduled());
    RunLoop::main().runForInterval(0.03);
    EXPECT_EQ(fired, 0);  // made unscheduled
    for (int round = 1; round <= 2; ++round) {
        timer->scheduleAfter(0.005);
        EXPECT_TRUE(timer->isScheduled());
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == round; }, 5));
        RunLoop::main().runForInterval(0.03);
        EXPECT_EQ(fired, round);
        EXPECT_TRUE(timer->isValid());
        EXPECT_FALSE(timer->isScheduled());
    }
    timer->invalidate();
    timer->scheduleAfter(0);
    RunLoop::main().runForInterval(0.03);
    EXPECT_EQ(fired, 2);
}

TEST(TimerTest, KeptTimerMovesToItsLatestDateAndUnschedulesWithoutInvalidating) {
    int fired = 0;
    auto timer = Timer::keptTimer(RunLoop::main(), [&](Timer&) { ++fired; });
    timer->scheduleAfter(0.005);
    timer->scheduleAfter(60);  // replaces the first date
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(fired, 0);
    EXPECT_GT(timer->fireDate().timeIntervalSinceNow(), 50);
    timer->scheduleAfter(0);  // brought forward
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 1; }, 5));
    timer->scheduleAfter(0.005);
    timer->unschedule();
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(timer->isValid());
    EXPECT_FALSE(timer->isScheduled());
    timer->invalidate();
}

TEST(TimerTest, KeptTimerScheduledByItsOwnCallbackFiresAgain) {
    // From the loop and from fire(): a fire() of a scheduled kept timer takes it out of its schedule
    // first, so that only the callback's new date stands.
    for (const bool fireByHand : {false, true}) {
        SCOPED_TRACE(fireByHand ? "fire()" : "loop");
        int fired = 0;
        auto timer = Timer::keptTimer(RunLoop::main(), [&](Timer& t) {
            if (++fired < 3) t.scheduleAfter(0.005);
        });
        timer->scheduleAfter(fireByHand ? 60 : 0.005);
        if (fireByHand) {
            timer->fire();
            EXPECT_EQ(fired, 1);
            EXPECT_LT(timer->fireDate().timeIntervalSinceNow(), 1);
        }
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 3; }, 5));
        RunLoop::main().runForInterval(0.05);
        EXPECT_EQ(fired, 3);
        EXPECT_TRUE(timer->isValid());
        EXPECT_FALSE(timer->isScheduled());
        timer->invalidate();
    }
}

TEST(TimerTest, UnscheduleIfDueTakesOnlyADueValidTimerAndRunsNothing) {
    int fired = 0;
    auto timer = Timer::keptTimer(RunLoop::main(), [&](Timer&) { ++fired; });
    timer->scheduleAfter(60);
    EXPECT_FALSE(timer->unscheduleIfDue());  // not yet: it stays where it was
    EXPECT_TRUE(timer->isScheduled());
    EXPECT_GT(timer->fireDate().timeIntervalSinceNow(), 50);

    timer->scheduleAfter(0);
    EXPECT_TRUE(timer->unscheduleIfDue());
    EXPECT_FALSE(timer->isScheduled());
    EXPECT_TRUE(timer->isValid());
    RunLoop::main().runForInterval(0.03);
    EXPECT_EQ(fired, 0);  // taken out: the loop never runs it, and neither did the call
    EXPECT_TRUE(timer->unscheduleIfDue());  // its last date is still past, as for fire()

    timer->scheduleAfter(0.005);  // and it can be scheduled again as usual
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return fired == 1; }, 5));

    timer->scheduleAfter(0);
    timer->invalidate();
    EXPECT_FALSE(timer->unscheduleIfDue());
}

TEST(TimerTest, TimersMadeAndDroppedOverAndOverStillFireInOrder) {
    // The loop reuses the entries of timers that left its schedule: many timers coming and going,
    // kept and made anew, must still fire by date.
    std::vector<int> order;
    std::vector<std::shared_ptr<Timer>> kept;
    for (int i = 0; i < 20; ++i) {
        Timer::scheduledTimer(RunLoop::main(), 60, false, [](Timer&) {})->invalidate();
        kept.push_back(Timer::keptTimer(RunLoop::main(), [&order, i](Timer&) { order.push_back(i); }));
        kept.back()->scheduleAfter(60);
        kept.back()->unschedule();
    }
    const Date base = Date::now();
    for (int i = 0; i < 20; ++i) kept[i]->setFireDate(base.dateByAddingTimeInterval(0.01 + 0.002 * (19 - i)));
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 20; }, 5));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], 19 - i);
    for (auto& timer : kept) timer->invalidate();
}
