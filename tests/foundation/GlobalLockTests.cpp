/*
 * Exercises keyed locking through the process-wide shared instance: one key excludes a second
 * thread, different keys do not, and a key's lock object outlives its unlock. The instance keeps
 * its locks from test to test, so each test uses keys of its own and releases what it locked.
 */
#include "foundation/GlobalLock.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

GlobalLock& locks() { return GlobalLock::sharedInstance(); }

}  // namespace

TEST(GlobalLockTest, SecondThreadWaitsUntilTheFirstUnlocks) {
    locks().lockWithKey("BackingStore");
    std::atomic<bool> acquired{false};
    std::thread second([&] {
        locks().lockWithKey("BackingStore");
        acquired = true;
        locks().unlockWithKey("BackingStore");
    });
    // Gives the second thread time to reach its lock call. A slow start cannot fail a working
    // lock, because the flag stays false either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    locks().unlockWithKey("BackingStore");
    second.join();
    EXPECT_TRUE(acquired);
}

TEST(GlobalLockTest, OtherKeysDoNotWait) {
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        locks().lockWithKey("test.B");
        holding.set_value();
        release.get_future().wait();
        locks().unlockWithKey("test.B");
    });
    holding.get_future().wait();
    auto locked = std::async(std::launch::async, [] {
        locks().lockWithKey("test.A");
        locks().unlockWithKey("test.A");
    });
    // If both keys shared one lock this would time out, and the release below would still let both
    // threads finish.
    EXPECT_EQ(locked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    release.set_value();
    holder.join();
}

TEST(GlobalLockTest, FirstUseCreatesTheKeysLockForGood) {
    static int run = 0;  // a key never used before, also when the test is repeated
    const std::string key = "test.new." + std::to_string(++run);
    EXPECT_EQ(locks().locks().count(key), 0u);
    locks().lockWithKey(key);
    const auto lock = locks().locks().at(key);
    locks().unlockWithKey(key);
    EXPECT_EQ(locks().locks().at(key), lock);  // kept, and the same lock
}
