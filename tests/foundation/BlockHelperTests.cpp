/*
 * Checks on which thread, and how soon, blocks run when handed to the main thread, the default
 * queue or a given run loop. Threads are told apart by gettid(); on Linux the main thread's id
 * equals getpid(), so that call stands for the main thread. The test bodies run on the main thread
 * themselves, so work queued there runs only while a test drives mainLoop(). Work on other threads
 * is awaited by polling with waitFor, and LoopThread supplies a second loop to send blocks to.
 */
#include "foundation/BlockHelper.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/RunLoop.h"
#include "platform/ThreadHelpers.h"

namespace {

RunLoop& mainLoop() { return RunLoop::main(); }

// Polls without driving the main loop, so it suits only work done by other threads; a block queued
// on the main thread would wait until the five seconds are up. The predicate should read atomics,
// as it races with that work.
template <class Predicate>
bool waitFor(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread running its own loop until destroyed.
struct LoopThread {
    RunLoop* loop = nullptr;
    std::thread thread;
    LoopThread() {
        std::promise<RunLoop*> ready;
        thread = std::thread([&ready] {
            // RunLoop::current() gives the calling thread's loop, so it has to be asked for in
            // here. The pointer goes out before run(), which does not return until the loop is
            // stopped.
            ready.set_value(RunLoop::current());
            RunLoop::current()->run();
        });
        loop = ready.get_future().get();
    }
    ~LoopThread() {
        // Stopping comes first: join() would otherwise wait forever for run() to return.
        loop->stop();
        thread.join();
    }
};

}  // namespace

TEST(BlockHelperTest, MainQueueBlockRunsInlineOnTheMainThread) {
    ASSERT_TRUE(isMainThread());
    bool ran = false;
    BlockHelper::mainQueueBlock([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(BlockHelperTest, MainQueueBlockFromElsewhereReturnsAtOnceAndRunsOnMain) {
    std::atomic<pid_t> ranOn{0};
    std::thread([&] {
        BlockHelper::mainQueueBlock([&] { ranOn = gettid(); });
        EXPECT_EQ(ranOn.load(), 0);  // the main thread is blocked in join: it cannot have run
    }).join();
    // The block runs after its sending thread has ended, so ranOn has to live outside that thread.
    EXPECT_TRUE(mainLoop().runUntil([&] { return ranOn != 0; }, 5));
    EXPECT_EQ(ranOn.load(), getpid());
}

TEST(BlockHelperTest, MainQueueBlockSync) {
    bool inline_ = false;
    BlockHelper::mainQueueBlockSync([&] { inline_ = true; });
    EXPECT_TRUE(inline_);

    std::atomic<pid_t> ranOn{0};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        BlockHelper::mainQueueBlockSync([&] { ranOn = gettid(); });
        EXPECT_EQ(ranOn.load(), getpid());  // done before the call returned
        returned = true;
    });
    // The caller is blocked until the main thread has run its block. Joining before driving the
    // loop would deadlock.
    EXPECT_TRUE(mainLoop().runUntil([&] { return returned.load(); }, 5));
    caller.join();
}

TEST(BlockHelperTest, MainQueueBlockWithZeroDelayNeverRunsInline) {
    bool ran = false;
    // Passing a delay, even 0, picks the overload that queues, unlike the plain call, which runs
    // inline here.
    BlockHelper::mainQueueBlock([&] { ran = true; }, 0);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(mainLoop().runUntil([&] { return ran; }, 5));
}

TEST(BlockHelperTest, MainQueueBlockWaitsForTheDelay) {
    const auto start = std::chrono::steady_clock::now();
    bool ran = false;
    // The start time is taken before scheduling, so the measured span cannot come out shorter than
    // the delay.
    BlockHelper::mainQueueBlock([&] { ran = true; }, 0.05);
    EXPECT_TRUE(mainLoop().runUntil([&] { return ran; }, 5));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(BlockHelperTest, DefaultQueueVariantsRunOffTheMainThread) {
    std::atomic<pid_t> asyncOn{0}, delayedOn{0};
    BlockHelper::defaultQueueBlock([&] { asyncOn = gettid(); });
    BlockHelper::defaultQueueBlock([&] { delayedOn = gettid(); }, 0.02);
    EXPECT_TRUE(waitFor([&] { return asyncOn != 0 && delayedOn != 0; }));
    EXPECT_NE(asyncOn.load(), getpid());
    EXPECT_NE(delayedOn.load(), getpid());

    // A plain bool is enough because the block has finished when the synchronous call returns.
    bool syncRan = false;
    BlockHelper::defaultQueueBlockSync([&] { syncRan = true; });
    EXPECT_TRUE(syncRan);
}

TEST(BlockHelperTest, RunLoopBlockWithTheCallersLoopRunsInline) {
    bool ran = false;
    BlockHelper::runLoopBlock(RunLoop::current(), [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(BlockHelperTest, RunLoopBlockWithAnotherLoopRunsOnItsThread) {
    LoopThread other;
    std::atomic<pid_t> ranOn{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Keep the other loop busy so that the block cannot run before runLoopBlock returns.
    other.loop->perform([released] { released.wait(); });
    BlockHelper::runLoopBlock(other.loop, [&] { ranOn = gettid(); });
    EXPECT_EQ(ranOn.load(), 0);
    release.set_value();
    EXPECT_TRUE(waitFor([&] { return ranOn != 0; }));
    EXPECT_NE(ranOn.load(), gettid());
}

TEST(BlockHelperTest, RunLoopBlockAsyncNeverRunsInline) {
    bool ran = false;
    BlockHelper::runLoopBlockAsync(RunLoop::current(), [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(mainLoop().runUntil([&] { return ran; }, 5));
}

TEST(BlockHelperTest, RunLoopAfterDelayRunsOnTheLoopAfterTheDelay) {
    LoopThread other;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<pid_t> ranOn{0};
    std::chrono::steady_clock::duration elapsed{};
    BlockHelper::runLoopAfterDelay(other.loop, 0.05, [&] {
        // The plain elapsed is written before the atomic ranOn. A waiter that sees ranOn set may
        // therefore read elapsed without a data race.
        elapsed = std::chrono::steady_clock::now() - start;
        ranOn = gettid();
    });
    EXPECT_TRUE(waitFor([&] { return ranOn != 0; }));
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
    EXPECT_NE(ranOn.load(), gettid());
}

TEST(BlockHelperTest, MissingCallbackOrRunLoopDoesNothing) {
    BlockHelper::mainQueueBlock(nullptr);
    BlockHelper::mainQueueBlockSync(nullptr);
    BlockHelper::mainQueueBlock(nullptr, 0);
    BlockHelper::defaultQueueBlock(nullptr);
    BlockHelper::defaultQueueBlockSync(nullptr);
    BlockHelper::defaultQueueBlock(nullptr, 0);
    BlockHelper::runLoopBlock(RunLoop::current(), nullptr);
    BlockHelper::runLoopBlockAsync(RunLoop::current(), nullptr);
    BlockHelper::runLoopAfterDelay(RunLoop::current(), 0, nullptr);
    bool ran = false;
    BlockHelper::runLoopBlock(nullptr, [&] { ran = true; });
    BlockHelper::runLoopBlockAsync(nullptr, [&] { ran = true; });
    BlockHelper::runLoopAfterDelay(nullptr, 0, [&] { ran = true; });
    // Gives anything queued by mistake time to run before ran is checked.
    mainLoop().runForInterval(0.02);
    EXPECT_FALSE(ran);
}

TEST(BlockHelperTest, DelayedWorkOfADestroyedObjectNeverRuns) {
    struct Owner {
        int fired = 0;
    };
    auto owner = std::make_shared<Owner>();
    auto survivor = std::make_shared<Owner>();
    // Both objects get the same two blocks. The survivor proves that the blocks did fire, so the
    // silence of the other is not just a loop that never ran.
    for (auto* target : {&owner, &survivor}) {
        std::weak_ptr<Owner> weak = *target;
        // The block holds a weak pointer and locks it only while running, so pending work does not
        // keep its target alive.
        BlockHelper::mainQueueBlock([weak] { if (auto self = weak.lock()) ++self->fired; }, 0.02);
        BlockHelper::runLoopAfterDelay(RunLoop::current(), 0.02, [weak] { if (auto self = weak.lock()) ++self->fired; });
    }
    std::weak_ptr<Owner> gone = owner;
    owner.reset();
    // Two firings, one from each call above.
    EXPECT_TRUE(mainLoop().runUntil([&] { return survivor->fired == 2; }, 5));
    EXPECT_TRUE(gone.expired());
}
