// The group save of the configuration file: one writer, requests made during a write served by the
// next one, blocks run only once their write is durable.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinConfigurationSaver.h"

namespace {

// A document that tests change and a write they can hold up or fail.
struct FakeFile {
    std::mutex mutex;
    std::condition_variable changed;
    Dictionary document = Dictionary::make({{"sync", 0}});
    std::vector<Value> written;
    bool holdWrites = false;
    bool writing = false;
    int failuresLeft = 0;

    void publish(int sync) {
        std::lock_guard<std::mutex> lock(mutex);
        document = Dictionary::make({{"sync", sync}});
    }
    Dictionary snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return document;
    }
    int attempts = 0;

    bool write(const Dictionary& next) {
        std::unique_lock<std::mutex> lock(mutex);
        ++attempts;
        writing = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !holdWrites; });
        writing = false;
        if (failuresLeft > 0) {
            --failuresLeft;
            return false;
        }
        written.push_back(next.objectForKey("sync"));
        return true;
    }
    void setFailures(int count) {
        std::lock_guard<std::mutex> lock(mutex);
        failuresLeft = count;
    }
    std::vector<Value> writtenSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
    void waitUntilWriting() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return writing; });
    }
    void setHold(bool hold) {
        std::lock_guard<std::mutex> lock(mutex);
        holdWrites = hold;
        changed.notify_all();
    }
};

TEST(ConfigurationSaver, ChangesMadeDuringAWriteShareTheNextWrite) {
    FakeFile file;
    auto saver = std::make_unique<TovrinConfigurationSaver>([&file] { return file.snapshot(); },
                                                            [&file](const Dictionary& d, std::string*) { return file.write(d); });
    std::mutex orderMutex;
    std::vector<int> announced;
    const auto announce = [&](int sync) {
        return [&, sync] {
            std::lock_guard<std::mutex> lock(orderMutex);
            announced.push_back(sync);
        };
    };

    file.setHold(true);
    file.publish(1);
    saver->saveLater(announce(1));
    file.waitUntilWriting();
    for (int sync = 2; sync <= 100; ++sync) {
        file.publish(sync);
        saver->saveLater(announce(sync));
    }
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        EXPECT_TRUE(announced.empty());  // nothing is announced before its write is durable
    }
    file.setHold(false);
    saver->waitForSaves();

    EXPECT_EQ(saver->writes(), 2u);
    EXPECT_EQ(file.written, (std::vector<Value>{Value(1), Value(100)}));
    std::lock_guard<std::mutex> lock(orderMutex);
    ASSERT_EQ(announced.size(), 100u);
    for (int sync = 1; sync <= 100; ++sync) EXPECT_EQ(announced[sync - 1], sync);
}

TEST(ConfigurationSaver, ARequestForTheDocumentBeingWrittenJoinsThatWrite) {
    FakeFile file;
    TovrinConfigurationSaver saver([&file] { return file.snapshot(); }, [&file](const Dictionary& d, std::string*) { return file.write(d); });
    file.setHold(true);
    file.publish(1);
    std::atomic<int> done{0};
    saver.saveLater([&] { ++done; });
    file.waitUntilWriting();
    saver.saveLater([&] { ++done; });  // nothing changed since the write took the document
    file.setHold(false);
    saver.waitForSaves();
    EXPECT_EQ(saver.writes(), 1u);
    EXPECT_EQ(done.load(), 2);
}

TEST(ConfigurationSaver, AFailedWriteAnnouncesNothingUntilARetrySucceeds) {
    FakeFile file;
    TovrinConfigurationSaver saver([&file] { return file.snapshot(); }, [&file](const Dictionary& d, std::string*) { return file.write(d); });
    file.setFailures(1);
    file.publish(7);
    std::atomic<bool> announced{false};
    saver.saveLater([&] { announced = true; });
    saver.waitForSaves();  // the failure settles the request, without its block
    EXPECT_FALSE(announced.load());
    EXPECT_TRUE(file.writtenSoFar().empty());

    for (int n = 0; n < 500 && !announced; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(announced.load());
    EXPECT_EQ(file.writtenSoFar(), std::vector<Value>{Value(7)});
    EXPECT_TRUE(saver.saveAndWait());
}

// A change whose write failed is told so once, with the reason (its route answers with it), and
// is still written, and its block run, once the disk allows. While writes fail, a new request is
// told at once instead of at the next attempt.
TEST(ConfigurationSaver, AChangeIsToldOnceOfAFailedWriteAndWrittenOnceTheDiskAllows) {
    FakeFile file;
    TovrinConfigurationSaver saver([&file] { return file.snapshot(); }, [&file](const Dictionary& d, std::string* problem) {
        const bool written = file.write(d);
        if (!written) *problem = "cannot write Tovrin.plist: Read-only file system";
        return written;
    });
    std::mutex toldMutex;
    std::vector<std::string> told;
    const auto tell = [&](const std::string& problem) {
        std::lock_guard<std::mutex> lock(toldMutex);
        told.push_back(problem);
    };
    const auto toldSoFar = [&] {
        std::lock_guard<std::mutex> lock(toldMutex);
        return told;
    };
    file.setFailures(1000);
    file.publish(4);
    std::atomic<int> durable{0};
    saver.saveLater([&] { ++durable; }, tell);
    saver.waitForSaves();
    EXPECT_EQ(toldSoFar(), std::vector<std::string>{"cannot write Tovrin.plist: Read-only file system"});

    // The retry is a second away: these are answered from the failure known.
    file.publish(5);
    std::string problem;
    EXPECT_FALSE(saver.saveAndWait(&problem));
    EXPECT_EQ(problem, "cannot write Tovrin.plist: Read-only file system");
    saver.saveLater([&] { ++durable; }, tell);
    for (int n = 0; n < 500 && toldSoFar().size() < 2; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(toldSoFar().size(), 2u);
    {
        std::lock_guard<std::mutex> lock(file.mutex);
        EXPECT_EQ(file.attempts, 1);
    }

    file.setFailures(0);
    for (int n = 0; n < 1000 && durable < 2; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(durable.load(), 2);
    EXPECT_EQ(file.writtenSoFar(), std::vector<Value>{Value(5)});
    EXPECT_EQ(toldSoFar().size(), 2u);  // each told once, however many attempts it took
    EXPECT_TRUE(saver.saveAndWait(&problem));
}

TEST(ConfigurationSaver, AWaiterIsReleasedByAFailedWrite) {
    FakeFile file;
    TovrinConfigurationSaver saver([&file] { return file.snapshot(); }, [&file](const Dictionary& d, std::string*) { return file.write(d); });
    file.setFailures(1000);
    EXPECT_FALSE(saver.saveAndWait());
    file.setFailures(0);
}

// At the end of a run the write that waits out its retry delay is made at once: a disk that has
// room again gets the change now, and one that still refuses it is reported.
TEST(ConfigurationSaver, FinishingWritesWhatWaitsForARetryAtOnce) {
    FakeFile file;
    TovrinConfigurationSaver saver([&file] { return file.snapshot(); }, [&file](const Dictionary& d, std::string* problem) {
        const bool written = file.write(d);
        if (!written) *problem = "cannot write Tovrin.plist: No space left on device";
        return written;
    });
    EXPECT_TRUE(saver.finishSaves());  // nothing asked for
    file.setFailures(1000);
    file.publish(3);
    std::atomic<bool> announced{false};
    saver.saveLater([&] { announced = true; });
    saver.waitForSaves();
    EXPECT_FALSE(saver.finishSaves());  // tried again at once, and refused again
    EXPECT_FALSE(announced.load());

    file.setFailures(0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(saver.finishSaves());
    // The retry delay has grown to seconds by now; finishing did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(announced.load());
    EXPECT_EQ(file.writtenSoFar(), std::vector<Value>{Value(3)});
}

TEST(ConfigurationSaver, SavingFromItsOwnBlockDoesNotWaitForItself) {
    FakeFile file;
    TovrinConfigurationSaver saver([&file] { return file.snapshot(); }, [&file](const Dictionary& d, std::string*) { return file.write(d); });
    std::atomic<bool> inner{false};
    saver.saveLater([&] { inner = saver.saveAndWait(); });
    saver.waitForSaves();
    for (int n = 0; n < 500 && !inner; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(inner.load());
}

}  // namespace
