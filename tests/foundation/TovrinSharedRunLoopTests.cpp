/*
 * Checks that a named run loop is shared by its users, runs on a thread of its own until it is
 * stopped, and can be started again under the same name; the weak wrapper and the thread helpers
 * follow. The run loop tests look at the thread by sending a block through the loop and waiting
 * for its answer. Instances are found by name across calls, so each of these tests uses names of
 * its own, and a loop left running by one does not turn up in another.
 */
#include "foundation/TovrinSharedRunLoop.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "foundation/BlockHelper.h"
#include "foundation/WeakWrapper.h"
#include "platform/RunLoop.h"
#include "platform/ThreadHelpers.h"
#include "platform/Timer.h"

namespace {

struct ThreadFacts {
    pid_t id = 0;
    std::string name;
};

// Runs a block on the shared loop and reports which thread ran it.
ThreadFacts factsOf(TovrinSharedRunLoop& shared) {
    std::promise<ThreadFacts> facts;
    auto future = facts.get_future();
    BlockHelper::runLoopBlock(shared.runLoop(), [&facts] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        facts.set_value({gettid(), name});
    });
    // No answer within five seconds gives id 0 and an empty name; a real thread id is never 0, so
    // callers can tell the two apart.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
    return future.get();
}

}  // namespace

TEST(TovrinSharedRunLoopTest, SameNameGivesTheSameInstanceAndLoop) {
    auto first = TovrinSharedRunLoop::sharedRunLoopWithName("TovrinWebClient");
    auto second = TovrinSharedRunLoop::sharedRunLoopWithName("TovrinWebClient");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->name(), "TovrinWebClient");
    ASSERT_NE(first->runLoop(), nullptr);
    EXPECT_EQ(first->runLoop(), second->runLoop());
    const ThreadFacts facts = factsOf(*first);
    EXPECT_NE(facts.id, 0);
    EXPECT_NE(facts.id, gettid());
    EXPECT_EQ(facts.name, "TovrinWebClient");

    auto other = TovrinSharedRunLoop::sharedRunLoopWithName("test.other");
    EXPECT_NE(other, first);
    other->stop();
}

TEST(TovrinSharedRunLoopTest, AStartedThreadOutlivesItsUsers) {
    auto shared = TovrinSharedRunLoop::sharedRunLoopWithName("test.outlives");
    // Only the raw address is kept: a second shared pointer would hold the instance alive by
    // itself and the test would prove nothing.
    const TovrinSharedRunLoop* address = shared.get();
    const pid_t thread = factsOf(*shared).id;
    shared.reset();  // the thread still holds it
    auto again = TovrinSharedRunLoop::sharedRunLoopWithName("test.outlives");
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(factsOf(*again).id, thread);
    again->stop();
}

TEST(TovrinSharedRunLoopTest, AfterStopTheNextRequestStartsANewThread) {
    auto first = TovrinSharedRunLoop::sharedRunLoopWithName("test.restart");
    const pid_t firstThread = factsOf(*first).id;
    // Held weakly, so that after stop() only the loop's own reference could still keep the timer
    // alive.
    std::weak_ptr<Timer> keepAlive = first->keepAliveRunLoopTimer();
    first->stop();
    EXPECT_FALSE(first->keepAliveRunLoopTimer());
    EXPECT_TRUE(keepAlive.expired());  // invalidated, so the loop let it go

    auto second = TovrinSharedRunLoop::sharedRunLoopWithName("test.restart");
    ASSERT_TRUE(second);
    // first is still held here, so the new instance cannot have been given the old one's address.
    EXPECT_NE(second, first);
    EXPECT_NE(factsOf(*second).id, firstThread);

    // The old instance going away (once its thread has ended) must not unregister the new one.
    std::weak_ptr<TovrinSharedRunLoop> old = first;
    first.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The old thread lets go of its reference in its own time, hence the polling.
    while (!old.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(old.expired());
    // Asked only after the old instance is gone, because its destruction is the moment a cleanup
    // by name could hit the newer entry.
    EXPECT_EQ(TovrinSharedRunLoop::sharedRunLoopWithName("test.restart"), second);
    second->stop();
}

TEST(TovrinSharedRunLoopTest, ALoopWithNothingScheduledKeepsRunning) {
    auto shared = TovrinSharedRunLoop::sharedRunLoopWithName("test.idle");
    auto timer = shared->keepAliveRunLoopTimer();
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->isValid());
    EXPECT_TRUE(timer->repeats());
    EXPECT_EQ(timer->interval(), 86400.0);
    // Gives a loop that would quit for lack of work the time to do so before it is asked to
    // answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(factsOf(*shared).id, 0);  // still serving
    shared->stop();
}

TEST(TovrinSharedRunLoopTest, StoppedLoopReturns) {
    auto shared = TovrinSharedRunLoop::sharedRunLoopWithName("test.returns");
    shared->stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // stop() may return before the loop does; runLoop() turning null is the sign that it has
    // ended.
    while (shared->runLoop() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(shared->runLoop(), nullptr);
}

TEST(TovrinSharedRunLoopTest, LongNamesAreCutForTheThread) {
    auto shared = TovrinSharedRunLoop::sharedRunLoopWithName("test.a-rather-long-thread-name");
    EXPECT_EQ(shared->name(), "test.a-rather-long-thread-name");
    // Linux thread names hold 15 characters and a terminator, so the 29-character name is cut
    // after the 15th, while name() keeps it whole.
    EXPECT_EQ(factsOf(*shared).name, "test.a-rather-l");
    shared->stop();
}

TEST(WeakWrapperTest, HoldsWithoutOwning) {
    EXPECT_EQ(WeakWrapper<int>::weakWrapperForObject(nullptr), nullptr);
    auto object = std::make_shared<int>(7);
    auto wrapper = WeakWrapper<int>::weakWrapperForObject(object);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->obj(), object);
    object.reset();
    EXPECT_EQ(wrapper->obj(), nullptr);
    auto replacement = std::make_shared<int>(8);
    wrapper->setObj(replacement);
    EXPECT_EQ(wrapper->obj(), replacement);
}

TEST(ThreadHelpersTest, ThreadIdIsTheSystemThreadId) {
    ASSERT_TRUE(threadId().has_value());
    EXPECT_EQ(*threadId(), static_cast<std::uint64_t>(gettid()));
    EXPECT_TRUE(isMainThread());
    std::optional<std::uint64_t> other;
    // Starts as true so that the false expected below can only come from the new thread.
    bool otherIsMain = true;
    std::thread([&] {
        other = threadId();
        otherIsMain = isMainThread();
    }).join();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *threadId());
    EXPECT_FALSE(otherIsMain);
}
