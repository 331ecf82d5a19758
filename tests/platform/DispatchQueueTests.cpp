/*
 * Checks the order, overlap, delays and exception handling of work given to the main, global and
 * serial queues, and of operations in an OperationQueue. The tests run on the main thread, and
 * main-queue work posted from elsewhere or delayed runs only while a test turns RunLoop::main().
 * Work on other threads is awaited by polling, without running that loop. Most callbacks refer to
 * locals of the test, so a test has to wait for its work before it returns. Results cross threads
 * through atomics, or through plain variables written before an atomic that the test waits on.
 */
#include "platform/DispatchQueue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/OperationQueue.h"
#include "platform/RunLoop.h"
#include "support/PlatformLogCapture.h"

namespace {


// Waits without running the main loop, for work on other threads.
template <class Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The steady clock is used because setting the system time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the first sleep, so work already done costs no delay. It is
    // read again and again while other threads write, so it should look at atomics.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An object whose delayed work must not outlive it.
class Retrier : public std::enable_shared_from_this<Retrier> {
public:
    // Keeps a reference, so the counter must outlive the object and the work it has scheduled.
    explicit Retrier(std::atomic<int>& retries) : retries_(retries) {}
    void scheduleRetry(DispatchQueue& queue, double delay) {
        // The callback holds a weak pointer instead of this. lock() either keeps the object alive
        // for the increment or returns null, and then nothing happens. The object must be owned by
        // a shared_ptr, or the weak pointer is empty from the start and no retry is ever counted.
        queue.asyncAfter(delay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) ++self->retries_;
        });
    }

private:
    std::atomic<int>& retries_;
};

}  // namespace

TEST(DispatchQueueTest, MainQueueRunsOnTheMainThreadInOrder) {
    // Needs no lock: the callbacks that fill it run on the main thread, which also reads it.
    std::vector<int> order;
    std::atomic<bool> allOnMain{true};
    // One thread posts all ten items, which gives them a definite order, and joining it ensures
    // that all are queued before the checks begin.
    std::thread([&] {
        for (int i = 0; i < 10; ++i) {
            DispatchQueue::main().async([&, i] {
                // On Linux the main thread's id equals the process id.
                if (gettid() != getpid()) allOnMain = false;
                order.push_back(i);
            });
        }
    }).join();
    EXPECT_TRUE(order.empty());  // the main loop has not run yet
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return order.size() == 10; }, 5));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueueTest, GlobalQueueRunsWorkInParallel) {
    // Every task waits for all the others: this completes only if they run at the same time.
    constexpr int kTasks = 8;
    std::mutex mutex;
    std::condition_variable arrived;
    // Guarded by the mutex, unlike the two atomic counters, because the waiting condition depends
    // on it.
    int present = 0;
    std::atomic<int> metAll{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
        DispatchQueue::global().async([&] {
            std::unique_lock lock(mutex);
            ++present;
            arrived.notify_all();
            // Waiting releases the mutex, which lets the next task in to count itself. With only
            // four threads, the first task to time out would have seen present at 4, and metAll
            // would stay below 8.
            if (arrived.wait_for(lock, std::chrono::seconds(5), [&] { return present == kTasks; })) ++metAll;
            ++finished;
        });
    }
    // Waits for finished and not metAll, so that tasks that gave up are waited for as well. The 20
    // seconds leave room for more than one round of 5-second timeouts.
    ASSERT_TRUE(waitFor([&] { return finished == kTasks; }, std::chrono::seconds(20)));
    EXPECT_EQ(metAll, kTasks);
}

TEST(DispatchQueueTest, SerialQueueRunsOneAtATimeInOrder) {
    DispatchQueue queue("test.serial");
    EXPECT_EQ(queue.label(), "test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            // A second task running at the same moment would raise the counter to 2.
            if (++running > 1) overlapped = true;
            EXPECT_TRUE(queue.isCurrent());
            order.push_back(i);
            --running;
            // Counted last, so that once the test sees 200 every entry in the plain vector has
            // been written and may be read.
            ++done;
        });
    }
    ASSERT_TRUE(waitFor([&] { return done == 200; }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueueTest, SyncToMainFromMainRunsInline) {
    bool ran = false;
    // No loop is running here, so a sync that queued its work and waited would wait for its own
    // thread forever.
    DispatchQueue::main().sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, SyncToMainFromAnotherThreadWaitsForTheMainThread) {
    std::atomic<pid_t> ranOn{0};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        DispatchQueue::main().sync([&] { ranOn = gettid(); });
        EXPECT_NE(ranOn.load(), 0);  // finished before sync returned
        returned = true;
    });
    // Gives the other thread time to reach sync. If it is slower than that, the next check still
    // holds, since nothing can return before the loop runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);  // waits for the main loop
    // The loop has to run before the join: the caller waits for the main thread, and joining first
    // would leave each waiting for the other.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return returned.load(); }, 5));
    caller.join();
    EXPECT_EQ(ranOn.load(), getpid());
}

TEST(DispatchQueueTest, SyncPassesExceptionsToTheCaller) {
    DispatchQueue serial("test.throwing");
    // The exception must come out in the thread that called sync, with its type kept.
    EXPECT_THROW(serial.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_THROW(DispatchQueue::global().sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    bool ranAfter = false;
    serial.sync([&] { ranAfter = true; });  // the queue goes on
    EXPECT_TRUE(ranAfter);
}

TEST(DispatchQueueTest, AsyncWorkThatThrowsIsLoggedAndItsQueueGoesOn) {
    // Set up before any work is queued, so that no record is missed.
    PlatformLogCapture log;
    DispatchQueue serial("test.async-throwing");
    std::atomic<int> ran{0};
    // More than one drain batch, so that the queue must hand itself on after the throws.
    for (int i = 0; i < 100; ++i) {
        serial.async([i, &ran] {
            // Throws for 0, 10, 20 and so on up to 90: ten of the hundred, which leaves the 90
            // increments checked below.
            if (i % 10 == 0) throw std::bad_alloc();
            ++ran;
        });
    }
    DispatchQueue::global().async([] { throw std::runtime_error("global failed"); });
    std::atomic<bool> globalAfter{false};
    DispatchQueue::global().async([&] { globalAfter = true; });
    std::atomic<bool> done{false};
    // Queued last on a serial queue, so once it has run the counter is final.
    serial.async([&] { done = true; });
    // The global pool runs the throwing work and the work after it on different threads: the
    // log line of the first may come after the second has run.
    const auto globalLogged = [&log] { return log.logged("DispatchQueue: exception escaped a callback: global failed"); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!done || !globalAfter || !globalLogged()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(globalAfter);
    EXPECT_EQ(ran, 90);
    EXPECT_TRUE(log.logged("test.async-throwing: exception escaped a callback: std::bad_alloc"));
    EXPECT_TRUE(globalLogged());
}

TEST(DispatchQueueTest, AnOperationWhoseMainThrowsFinishesAndItsQueueGoesOn) {
    struct Throwing : AsynchronousOperation {
        // Never calls completeOperation, yet the operation is expected to count as finished once
        // the exception has been caught.
        void main() override { throw std::runtime_error("operation failed"); }
        const char* threadName() const override { return "test.throwing-operation"; }
        void releaseCallbacks() override {}
    };
    struct Counting : AsynchronousOperation {
        std::atomic<bool>* ran;
        explicit Counting(std::atomic<bool>* ran) : ran(ran) {}
        void main() override {
            *ran = true;
            // An operation that returns normally reports its own end; returning from main is not
            // relied on for that.
            completeOperation();
        }
        const char* threadName() const override { return "test.counting-operation"; }
        void releaseCallbacks() override {}
    };
    PlatformLogCapture log;
    auto queue = OperationQueue::make(1);
    auto throwing = std::make_shared<Throwing>();
    std::atomic<bool> ran{false};
    queue->addOperation(throwing);
    queue->addOperation(std::make_shared<Counting>(&ran));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran);
    // Checked once the second operation has run, which relies on the queue taking the two one
    // after the other.
    EXPECT_TRUE(throwing->isFinished());
    EXPECT_TRUE(log.logged("test.throwing-operation: exception escaped a callback: operation failed"));
}

TEST(DispatchQueueTest, NestedSyncDoesNotDeadlock) {
    DispatchQueue serial("test.nested");
    std::atomic<int> inner{0};
    // The inner call comes from the queue's own work. Waiting for its turn would mean waiting for
    // the outer call, which cannot end first, so it has to run at once.
    serial.sync([&] { serial.sync([&] { ++inner; }); });
    EXPECT_EQ(inner, 1);

    // More global tasks than pool threads, each waiting on a sync to the same queue.
    constexpr int kTasks = 100;
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
        DispatchQueue::global().async([&] {
            // If the inner work needed a thread of its own, tasks waiting in sync could occupy the
            // whole pool and leave none to run it.
            DispatchQueue::global().sync([&] { EXPECT_TRUE(DispatchQueue::global().isCurrent()); });
            ++done;
        });
    }
    EXPECT_TRUE(waitFor([&] { return done == kTasks; }));
}

TEST(DispatchQueueTest, AsyncAfterWaitsForTheDelay) {
    // Taken before anything is scheduled, so the elapsed times cannot come out shorter than the
    // delay. Only the lower bound is checked, as a busy machine may run the work late.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> mainRan{false};
    std::atomic<bool> globalRan{false};
    std::atomic<bool> serialRan{false};
    DispatchQueue serial("test.delayed");
    std::chrono::steady_clock::duration globalElapsed{}, serialElapsed{};
    DispatchQueue::main().asyncAfter(0.05, [&] { mainRan = true; });
    DispatchQueue::global().asyncAfter(0.05, [&] {
        // Written before the flag is set, so the test may read this plain value once it has seen
        // the flag.
        globalElapsed = std::chrono::steady_clock::now() - start;
        globalRan = true;
    });
    serial.asyncAfter(0.05, [&] {
        EXPECT_TRUE(serial.isCurrent());
        serialElapsed = std::chrono::steady_clock::now() - start;
        serialRan = true;
    });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return mainRan.load(); }, 5));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    ASSERT_TRUE(waitFor([&] { return globalRan && serialRan; }));
    EXPECT_GE(globalElapsed, std::chrono::milliseconds(50));
    EXPECT_GE(serialElapsed, std::chrono::milliseconds(50));
}

TEST(DispatchQueueTest, DelayedWorkOfADestroyedObjectNeverRuns) {
    std::atomic<int> retries{0};
    auto kept = std::make_shared<Retrier>(retries);
    auto destroyed = std::make_shared<Retrier>(retries);
    destroyed->scheduleRetry(DispatchQueue::main(), 0.02);
    destroyed->scheduleRetry(DispatchQueue::global(), 0.02);
    // Drops the last owner while both of its retries are still pending.
    destroyed.reset();
    // Due after the two retries of the destroyed object, so by the time this one counts, theirs
    // have normally had their turn.
    kept->scheduleRetry(DispatchQueue::main(), 0.05);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return retries == 1; }, 5));
    // Leaves time for a late retry to show itself; a callback that kept the object alive would
    // bring the count to 2 or 3.
    RunLoop::main().runForInterval(0.05);
    EXPECT_EQ(retries, 1);  // only the living object's
}

TEST(DispatchQueueTest, CurrentQueueIsKnownInsideItsWork) {
    // True outside any queued work too: on the main thread the main queue counts as current.
    EXPECT_TRUE(DispatchQueue::main().isCurrent());
    EXPECT_FALSE(DispatchQueue::global().isCurrent());
    std::atomic<int> checks{0};
    DispatchQueue::global().async([&] {
        EXPECT_TRUE(DispatchQueue::global().isCurrent());
        EXPECT_FALSE(DispatchQueue::main().isCurrent());
        ++checks;
    });
    EXPECT_TRUE(waitFor([&] { return checks == 1; }));
}
