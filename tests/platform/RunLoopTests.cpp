#include "platform/RunLoop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"
#include "support/PlatformLogCapture.h"

namespace {

// A thread that runs its own loop until stopped; `loop` is set before the constructor returns.
struct LoopThread {
    std::promise<RunLoop*> ready;
    RunLoop* loop = nullptr;
    std::thread thread;

    LoopThread() {
        thread = std::thread([this] {
            RunLoop* own = RunLoop::current();
            ready.set_value(own);
            own->run();
        });
        loop = ready.get_future().get();
    }
    ~LoopThread() {
        loop->stop();
        thread.join();
    }
};

// Stops `loop` again and again until `ended`; should no stop end it, the test program aborts,
// so that the test fails instead of hanging.
void stopUntilEnded(RunLoop& loop, const std::function<bool()>& ended) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fputs("no stop ends the loop\n", stderr);
            std::abort();
        }
        loop.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Plays `scenario` on a thread of its own with that thread's loop. A run that a lost stop would
// leave waiting forever is stopped after a generous time, and the test fails.
void onOwnLoop(const std::function<void(RunLoop&)>& scenario) {
    std::promise<std::shared_ptr<RunLoop>> created;
    std::promise<void> finished;
    std::thread thread([&] {
        RunLoop& loop = *RunLoop::current();
        created.set_value(loop.shared_from_this());
        scenario(loop);
        finished.set_value();
    });
    const std::shared_ptr<RunLoop> loop = created.get_future().get();
    const std::future<void> done = finished.get_future();
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "a run did not end";
        stopUntilEnded(*loop, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
    thread.join();
}

}  // namespace

TEST(RunLoopTest, MainLoopBelongsToTheInitialThread) {
    ASSERT_EQ(gettid(), getpid());  // the test runner's thread
    EXPECT_EQ(RunLoop::current(), &RunLoop::main());
    EXPECT_TRUE(RunLoop::main().isCurrent());

    RunLoop* other = nullptr;
    bool mainIsCurrentThere = true;
    std::thread([&] {
        other = RunLoop::current();
        mainIsCurrentThere = RunLoop::main().isCurrent();
        EXPECT_EQ(RunLoop::current(), other);  // one loop per thread
        EXPECT_TRUE(other->isCurrent());
    }).join();
    EXPECT_NE(other, &RunLoop::main());
    EXPECT_FALSE(mainIsCurrentThere);
}

TEST(RunLoopTest, PerformRunsLaterInOrder) {
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) RunLoop::main().perform([&order, i] { order.push_back(i); });
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 5; }, 5));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RunLoopTest, RunUntilGivesUpAtTheTimeout) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunLoop::main().runUntil([] { return false; }, 0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(RunLoopTest, WorkFromOtherThreadsRunsOnTheLoopsThread) {
    LoopThread worker;
    std::atomic<pid_t> ranOn{0};
    std::thread([&] { worker.loop->perform([&] { ranOn = gettid(); }); }).join();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return ranOn != 0; }, 5));
    EXPECT_NE(ranOn.load(), gettid());
}

TEST(RunLoopTest, StopFromAnotherThreadEndsRun) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RunLoop::main().stop();
    });
    RunLoop::main().run();  // returns only because of the stop
    stopper.join();
}

TEST(RunLoopTest, StopBeforeRunIsNotLost) {
    std::promise<RunLoop*> created;
    std::promise<void> go;
    std::promise<void> returned;
    std::thread worker([&] {
        created.set_value(RunLoop::current());
        go.get_future().wait();
        RunLoop::current()->run();
        returned.set_value();
    });
    RunLoop* loop = created.get_future().get();
    loop->stop();  // the loop is not running yet
    go.set_value();
    const bool returnedAtOnce = returned.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returnedAtOnce) loop->stop();
    worker.join();
    EXPECT_TRUE(returnedAtOnce);
}

// The callback that stops a run finishes (throwing or not), the run ends right after it, and the
// work queued behind it runs in the next run.
TEST(RunLoopTest, AStopFromInsideACallbackEndsTheRunAfterIt) {
    for (const bool throwsAfterStopping : {false, true}) {
        SCOPED_TRACE(throwsAfterStopping ? "throws after stopping" : "returns after stopping");
        PlatformLogCapture log;
        onOwnLoop([&](RunLoop& loop) {
            std::vector<std::string> ran;
            loop.perform([&] {
                ran.push_back("stopping");
                loop.stop();
                ran.push_back("after the stop");
                if (throwsAfterStopping) throw std::runtime_error("failed after stopping");
            });
            loop.perform([&] { ran.push_back("queued behind"); });
            loop.run();
            EXPECT_EQ(ran, (std::vector<std::string>{"stopping", "after the stop"}));
            EXPECT_TRUE(loop.runUntil([&] { return ran.size() == 3; }, 1e9));
            EXPECT_EQ(ran.back(), "queued behind");
        });
        EXPECT_EQ(log.logged("RunLoop: exception escaped a callback: failed after stopping"), throwsAfterStopping);
    }
}

// A stop made while no run is in progress ends the next run at once, and that run alone.
TEST(RunLoopTest, AStopBeforeARunEndsThatRunOnly) {
    onOwnLoop([](RunLoop& loop) {
        bool ran = false;
        loop.perform([&] { ran = true; });
        loop.stop();
        loop.run();
        EXPECT_FALSE(ran);
        loop.perform([&] { loop.stop(); });
        loop.run();  // not at once again: runs the work queued before, then the stop behind it
        EXPECT_TRUE(ran);

        bool waited = false;
        loop.stop();
        EXPECT_FALSE(loop.runUntil([&] { return waited; }, 1e9));
        loop.perform([&] { waited = true; });
        EXPECT_TRUE(loop.runUntil([&] { return waited; }, 1e9));
    });
}

// A callback that waits by running its own loop (a modal wait). A stop made during the wait ends
// the wait, the innermost run, unless the wait's condition is met as well: the wait then returns
// true, and the stop ends the outer run after the waiting callback.
TEST(RunLoopTest, ANestedRunInsideACallback) {
    struct Case {
        const char* name;
        bool meetsCondition;  // what the callback the wait runs does
        bool stops;
        bool waitReturns;
        bool outerRunGoesOn;
    };
    const Case cases[] = {
        {"condition met", true, false, true, true},
        {"stopped", false, true, false, true},
        {"condition met and stopped", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onOwnLoop([&](RunLoop& loop) {
            bool met = false;
            std::optional<bool> waitReturned;
            bool after = false;
            loop.perform([&] {
                loop.perform([&] {
                    if (c.meetsCondition) met = true;
                    if (c.stops) loop.stop();
                });
                waitReturned = loop.runUntil([&] { return met; }, 1e9);
                loop.perform([&] {
                    after = true;
                    loop.stop();
                });
            });
            loop.run();
            EXPECT_EQ(waitReturned, c.waitReturns);
            EXPECT_EQ(after, c.outerRunGoesOn);
            if (!after) loop.run();  // the outer run's own stop is still queued
            EXPECT_TRUE(after);
        });
    }
}

// Stops from another thread land while the loop is busy with work, between runs, and as a run
// begins; each ends exactly one run.
TEST(RunLoopTest, StopsFromAnotherThreadAmidWorkAreNeverLost) {
    constexpr int kStops = 300;
    std::atomic<int> runsEnded{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> looperDone{false};
    std::promise<std::shared_ptr<RunLoop>> created;
    std::thread looper([&] {
        RunLoop& own = *RunLoop::current();
        created.set_value(own.shared_from_this());
        while (!finished) {
            own.run();
            ++runsEnded;
        }
        looperDone = true;
    });
    const std::shared_ptr<RunLoop> loop = created.get_future().get();
    std::atomic<int> posted{0};
    std::atomic<int> performed{0};
    std::thread poster([&] {
        while (!finished) {
            if (posted - performed < 64) {
                ++posted;
                loop->perform([&] { ++performed; });
            }
            std::this_thread::yield();
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool hung = false;
    const auto waitFor = [&](auto done) {
        while (!done() && !hung) {
            hung = std::chrono::steady_clock::now() > deadline;
            std::this_thread::yield();
        }
    };
    for (int stop = 1; stop <= kStops && !hung; ++stop) {
        // On a busy machine the poster may not run at all between two stops. Every other stop
        // waits for work to have run in the current run; the rest land as the next run begins.
        if (stop % 2 == 0) {
            const int performedBefore = performed;
            waitFor([&] { return performed > performedBefore; });
        }
        loop->stop();
        waitFor([&] { return runsEnded >= stop; });
    }
    EXPECT_FALSE(hung) << "a stop was lost after " << runsEnded << " runs, " << performed
                       << " callbacks performed";
    EXPECT_EQ(runsEnded, kStops);
    EXPECT_GT(performed, 0);
    finished = true;
    poster.join();
    stopUntilEnded(*loop, [&] { return looperDone.load(); });
    looper.join();
}

TEST(RunLoopTest, AsioHandlersRunOnTheLoop) {
    bool ran = false;
    boost::asio::post(ioContextOf(RunLoop::main()), [&] { ran = true; });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran; }, 5));
}

namespace {

// What handlers throw: a standard exception, an allocation failure and something that is no
// std::exception at all.
const std::vector<std::function<void()>>& throwers() {
    static const std::vector<std::function<void()>> all = {
        [] { throw std::runtime_error("handler failed"); },
        [] { throw std::bad_alloc(); },
        [] { throw 42; },
    };
    return all;
}

}  // namespace

TEST(RunLoopTest, AnExceptionEscapingACallbackIsLoggedAndTheLoopGoesOn) {
    PlatformLogCapture log;
    LoopThread thread;
    std::atomic<int> ran{0};
    for (const auto& thrower : throwers()) {
        thread.loop->perform(thrower);
        thread.loop->perform([&] { ++ran; });
    }
    // A repeating timer that throws every time keeps its rhythm.
    std::atomic<int> fired{0};
    auto timer = Timer::scheduledTimer(*thread.loop, 0.001, true, [&](Timer&) {
        ++fired;
        throw std::runtime_error("timer failed");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ran < 3 || fired < 3) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    timer->invalidate();
    EXPECT_EQ(ran, 3);
    EXPECT_GE(fired, 3);
    EXPECT_TRUE(log.logged("RunLoop: exception escaped a callback: handler failed"));
    EXPECT_TRUE(log.logged("RunLoop: exception escaped a callback: std::bad_alloc"));
    EXPECT_TRUE(log.logged("RunLoop: exception escaped a callback"));
    EXPECT_TRUE(log.logged("Timer: exception escaped a callback: timer failed"));

    // runUntil on the main loop too.
    std::atomic<bool> after{false};
    RunLoop::main().perform([] { throw std::runtime_error("main failed"); });
    RunLoop::main().perform([&] { after = true; });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return after.load(); }, 10));
}

// Timers already due when scheduled fire on a posted turn of the loop: a zero-interval repeating
// timer, or one that keeps re-arming itself at zero, must still leave room for work from other
// threads and for the loop's sockets, and later timers still fire.
TEST(RunLoopTest, DueTimersFiringOverAndOverLeaveRoomForOtherWork) {
    RunLoop& loop = RunLoop::main();
    std::atomic<int> repeats{0};
    auto spinning = Timer::scheduledTimer(loop, 0, true, [&](Timer&) { ++repeats; });
    std::function<void(Timer&)> again;
    std::atomic<int> rearmed{0};
    std::shared_ptr<Timer> chained;
    again = [&](Timer&) {
        ++rearmed;
        chained = Timer::scheduledTimer(loop, 0, false, again);
    };
    chained = Timer::scheduledTimer(loop, 0, false, again);
    bool later = false;
    auto laterTimer = Timer::scheduledTimer(loop, 0.05, false, [&](Timer&) { later = true; });

    std::atomic<bool> performed{false};
    std::thread other([&] { loop.perform([&] { performed = true; }); });
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    boost::asio::posix::stream_descriptor readable(ioContextOf(loop), fds[0]);
    bool read = false;
    readable.async_wait(boost::asio::posix::stream_descriptor::wait_read, [&](const boost::system::error_code& error) { read = !error; });
    ASSERT_EQ(::write(fds[1], "x", 1), 1);

    EXPECT_TRUE(loop.runUntil([&] { return performed && read && later; }, 10));
    other.join();
    spinning->invalidate();
    chained->invalidate();
    EXPECT_GT(repeats.load(), 0);
    EXPECT_GT(rearmed.load(), 0);
    readable.close();
    ::close(fds[1]);
}
