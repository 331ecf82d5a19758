/*
 * Exercises the recursive configuration lock of the granule layer: nesting, the recorded holder,
 * the deadlock reports of a waiting thread, scoped release and refused releases. The tests share
 * one TovrinGranule instance, so each must give back the holds it takes, and the fixture restores
 * the report interval. Whether the lock is really free is asked from a separate probe thread,
 * because the recorded holder can be empty while the lock is held. Log output is captured and then
 * either counted as raw text or split into message lines.
 */
#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "configsync/TovrinGranule.h"
#include "platform/ThreadHelpers.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;

namespace {

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& message) {
    std::size_t found = 0;
    for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) ++found;
    return found;
}

// The message part of each log line.
std::vector<std::string> messages(const std::string& text) {
    // A final newline adds no empty entry, so "a\nb\n" gives two messages, while an empty line in
    // the middle is kept.
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // The cut is at the first "] ", so later brackets inside the message survive. A line
        // without that mark is kept whole.
        const std::size_t body = line.find("] ");
        result.push_back(body == std::string::npos ? line : line.substr(body + 2));
        start = end + 1;
    }
    return result;
}

// Whether another thread can take the lock now (waiting at most `patience`).
bool lockIsFree(std::chrono::milliseconds patience = 2s) {
    // The flag is shared with the probe because the detached thread may outlive this call after a
    // timeout; a plain local would then be written after its lifetime.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The probe needs its own thread: the lock is recursive, so a caller that holds it could take
    // it again and would wrongly see it as free.
    std::thread([done] {
        TovrinGranule::shared().granuleConfigLock("probe");
        TovrinGranule::shared().granuleConfigUnlock();
        *done = true;
    }).detach();  // a probe stuck on a held lock ends with the process
    // A free lock answers as soon as the probe finishes, while a held one costs the full patience.
    // Checks that expect a held lock therefore pass a short 100ms.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return *done;
}

class ConfigurationLock : public ::testing::Test {
protected:
    void TearDown() override {
        // The interval lives in the shared instance, so a test's shortened value would otherwise
        // carry over into later tests.
        TovrinGranule::shared().setDeadlockReportInterval(TovrinGranule::defaultDeadlockReportInterval);
    }
};

}  // namespace

TEST_F(ConfigurationLock, SharedInstanceIsOneAcrossThreads) {
    std::vector<TovrinGranule*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so the writes need no lock;
    // the joins below come before the slots are read.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &TovrinGranule::shared(); });
    for (auto& thread : threads) thread.join();
    for (TovrinGranule* instance : seen) EXPECT_EQ(instance, &TovrinGranule::shared());
    EXPECT_EQ(TovrinGranule::defaultDeadlockReportInterval, 5000ms);
}

TEST_F(ConfigurationLock, NestedTakesOverwriteAndReleasesClearTheHolder) {
    TovrinGranule& granule = TovrinGranule::shared();
    EXPECT_FALSE(granule.lockingSelector());

    granule.granuleConfigLock("outer");
    EXPECT_EQ(granule.lockingSelector(), "outer");
    EXPECT_EQ(granule.lockingThreadId(), threadId());
    ASSERT_TRUE(granule.lockingThread());
    // Expects the test body to run on the main thread, whose description contains "main".
    EXPECT_NE(granule.lockingThread()->find("main"), std::string::npos) << *granule.lockingThread();

    granule.granuleConfigLock("inner");  // returns at once
    EXPECT_EQ(granule.lockingSelector(), "inner");
    granule.granuleConfigUnlock();
    EXPECT_FALSE(granule.lockingSelector());  // empty although the outer hold remains
    EXPECT_FALSE(granule.lockingThread());
    EXPECT_FALSE(granule.lockingThreadId());
    // The recorded holder is empty here, yet one of the two holds remains. The fields serve
    // diagnostics and cannot tell whether the lock is free.
    EXPECT_FALSE(lockIsFree(100ms));

    granule.granuleConfigUnlock();
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ConfigurationLock, WaiterReportsDeadlockEverySliceAndThenGetsTheLock) {
    TovrinGranule& granule = TovrinGranule::shared();
    // Two reports then take about 100ms of waiting instead of 10s at the default interval.
    granule.setDeadlockReportInterval(50ms);
    LogCapture log;

    std::atomic<bool> holding{false};
    std::atomic<std::uint64_t> holderId{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        granule.granuleConfigLock("internalApplyGranule:");
        holderId = threadId().value_or(0);
        // Set last, so that once the main thread sees it, the lock is taken and holderId is filled
        // in.
        holding = true;
        while (!release) std::this_thread::sleep_for(1ms);
        granule.granuleConfigUnlock();
    });
    while (!holding) std::this_thread::sleep_for(1ms);

    std::atomic<bool> waiterGotLock{false};
    std::atomic<std::uint64_t> waiterId{0};
    std::string selectorWhileHeld;
    std::thread waiter([&] {
        waiterId = threadId().value_or(0);
        granule.granuleConfigLock("hashSetForLevel:");
        waiterGotLock = true;
        // Copied before the unlock, because releasing clears the recorded selector. The string
        // needs no atomic, as it is read after the waiter is joined.
        selectorWhileHeld = granule.lockingSelector().value_or("");
        granule.granuleConfigUnlock();
    });

    // Let the waiter write two blocks (four marker lines), then release.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A block starts and ends with the marker, so four markers mean two complete blocks. The
    // deadline keeps the test from hanging if no report is written.
    while (occurrences(log.text(), "granuleConfigLock: *** DEADLOCK ***") < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(waiterGotLock);
    release = true;
    holder.join();
    waiter.join();
    EXPECT_TRUE(waiterGotLock);
    EXPECT_EQ(selectorWhileHeld, "hashSetForLevel:");

    const std::vector<std::string> lines = messages(log.text());
    ASSERT_GE(lines.size(), 16u) << log.text();
    // In this block "current" means the waiting thread and "original" the one that holds the lock.
    const std::vector<std::string> expectedBlock{
        "granuleConfigLock: *** DEADLOCK ***",
        "granuleConfigLock: current locking selector: hashSetForLevel:",
        "",  // the waiting thread's description, checked below
        "granuleConfigLock: current locking thread Id: " + std::to_string(waiterId),
        "granuleConfigLock: original locking selector: internalApplyGranule:",
        "",  // the holder's description
        "granuleConfigLock: original locking thread Id: " + std::to_string(holderId),
        "granuleConfigLock: *** DEADLOCK ***",
    };
    for (std::size_t block = 0; block < 2; ++block) {
        for (std::size_t i = 0; i < expectedBlock.size(); ++i) {
            const std::string& line = lines[block * 8 + i];
            if (i == 2) {
                EXPECT_TRUE(line.starts_with("granuleConfigLock: current locking thread: <Thread: ")) << line;
                EXPECT_NE(line.find("number = " + std::to_string(waiterId)), std::string::npos) << line;
            } else if (i == 5) {
                EXPECT_TRUE(line.starts_with("granuleConfigLock: original locking thread: <Thread: ")) << line;
                EXPECT_NE(line.find("number = " + std::to_string(holderId)), std::string::npos) << line;
            } else {
                EXPECT_EQ(line, expectedBlock[i]);
            }
        }
    }
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ConfigurationLock, DiagnosticsShowNoHolderAfterANestedRelease) {
    TovrinGranule& granule = TovrinGranule::shared();
    granule.setDeadlockReportInterval(20ms);
    // Two takes and one release leave the lock held with no recorded holder, which is the state
    // the waiter has to report.
    granule.granuleConfigLock("outer");
    granule.granuleConfigLock("inner");
    granule.granuleConfigUnlock();

    LogCapture log;
    std::thread waiter([&] {
        granule.granuleConfigLock("waiter");
        granule.granuleConfigUnlock();
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Two markers are the opening and closing lines of one complete block, so the holder lines
    // between them are already in the log.
    while (occurrences(log.text(), "*** DEADLOCK ***") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    granule.granuleConfigUnlock();
    waiter.join();
    // With no recorded holder, the selector is printed as (null) and the thread id as 0.
    EXPECT_TRUE(log.logged("granuleConfigLock: original locking selector: (null)")) << log.text();
    EXPECT_TRUE(log.logged("granuleConfigLock: original locking thread Id: 0")) << log.text();
}

TEST_F(ConfigurationLock, ScopeReleasesOnEveryWayOut) {
    // The exception leaves the scope before it is caught, so the destructor has released the lock
    // by the time of the checks below.
    EXPECT_THROW(
        {
            TovrinGranule::ScopedConfigLock lock("throws");
            throw std::runtime_error("failure inside the lock");
        },
        std::runtime_error);
    EXPECT_TRUE(lockIsFree());
    EXPECT_FALSE(TovrinGranule::shared().lockingSelector());
}

TEST_F(ConfigurationLock, ReleaseByAThreadWithoutTheLockIsRefused) {
    TovrinGranule& granule = TovrinGranule::shared();
    LogCapture log;
    granule.granuleConfigUnlock();  // nobody holds it
    granule.granuleConfigLock("owner");
    // Joined at once, so the refused release is over before the checks. It must leave both the
    // hold and the recorded selector as they were.
    std::thread([&] { granule.granuleConfigUnlock(); }).join();  // another thread's hold
    EXPECT_EQ(granule.lockingSelector(), "owner");
    EXPECT_FALSE(lockIsFree(100ms));
    granule.granuleConfigUnlock();
    EXPECT_TRUE(lockIsFree());
    // The two refused releases log one message each; the owner's own release adds none.
    EXPECT_EQ(occurrences(log.text(), "granuleConfigUnlock: the calling thread does not hold the lock"), 2u) << log.text();
}
