// The two diagnostics uploaders (the user's, with alerts, and the handset's, without) and their
// shared guard: first against a starter the test answers itself, then against s3rver.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/DiagnosticsUpload.h"
#include "codesets/SupportFileManager.h"
#include "config/TovrinApplication.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "support/LogCapture.h"
#include "support/SupportFileStore.h"
#include "support/URLConnectionTestSupport.h"

namespace fs = std::filesystem;

namespace {

using UploadAlert = std::pair<std::string, std::string>;  // message, title

// Takes uploads as the support-file manager does (the size at once, the outcome later), and lets
// the test decide whether one is accepted and how it ends.
struct FakeStore {
    // When false, the starter returns before it records the data or calls a callback, so a refused
    // upload leaves both lists as they were.
    bool accept = true;
    std::vector<Bytes> started;
    // Completions of accepted uploads in the order they started. Each one stays here until
    // finish() takes it, and that is how a test keeps an upload running.
    std::vector<std::function<void(bool)>> pending;

    // The returned function holds a pointer to this store, so the store has to outlive the
    // uploader that is given it.
    DiagnosticsUpload::UploadStarter starter() {
        return [this](const Bytes& data, std::function<void(std::int64_t)> totalBytes, std::function<void(std::uint64_t)> bytesSent,
                      std::function<void(bool)> completion) {
            if (!accept) return false;
            started.push_back(data);
            // The reported total is larger than the data: 1000 bytes give a total of 1300 with
            // 1000 sent. Both callbacks run before the starter returns, so progress arrives while
            // the uploader is still inside its start call.
            totalBytes(static_cast<std::int64_t>(data.size()) + 300);
            bytesSent(data.size());
            pending.push_back(std::move(completion));
            return true;
        };
    }
    // Ends the oldest running upload. With none running, the assertion records a failure and
    // returns before front() touches an empty vector.
    void finish(bool success) {
        ASSERT_FALSE(pending.empty());
        // The completion is moved out and erased before it runs, so one that starts another upload
        // can append to the vector without disturbing this call.
        auto completion = std::move(pending.front());
        pending.erase(pending.begin());
        completion(success);
    }
};

bool logFileExists() { return fs::exists(TovrinLog::shared().logFilePath()); }

// The log with one line in it; the capture keeps the gate open.
void writeLogLine(const std::string& line) { TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@", line); }

class DiagnosticsUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        uploader_ = DiagnosticsUpload::make(store_.starter(),
                                            [this](const std::string& message, const std::string& title) {
                                                alerts_.emplace_back(message, title);
                                            });
        writeLogLine("something worth sending");
    }

    enum class Source { User, Handset };
    // showAlert reaches the user's upload alone; the handset's entry point takes no such argument,
    // so the value is ignored there.
    void press(Source source, bool showAlert = true) {
        if (source == Source::User) uploader_->uploadLog(showAlert);
        else uploader_->uploadLogForHandset();
    }

    // Members are destroyed in reverse order: the uploader's reference goes first, while the store
    // and alert list that its callbacks point into still exist, and the log capture goes last.
    LogCapture log_;
    FakeStore store_;
    std::vector<UploadAlert> alerts_;
    std::shared_ptr<DiagnosticsUpload> uploader_;
};

// Message first, then title, in the order the alert callback receives them, so whole lists can be
// compared with ==.
const UploadAlert kNoDiagnostics{"There are no diagnostics to send at this time.", "No Diagnostics"};
const UploadAlert kUploadComplete{"Diagnostics have been successfully uploaded.", "Upload Complete"};

}  // namespace

TEST_F(DiagnosticsUploadTest, TwoRequestsWhileOneRunsStartOneUpload) {
    // Both sources are tried in both positions, because a guard kept separately for each would
    // pass the first two pairs and fail the mixed ones.
    const std::pair<Source, Source> orders[] = {
        {Source::User, Source::User},
        {Source::Handset, Source::Handset},
        {Source::User, Source::Handset},
        {Source::Handset, Source::User},
    };
    for (const auto& [first, second] : orders) {
        SCOPED_TRACE(testing::Message() << "first " << static_cast<int>(first) << ", second " << static_cast<int>(second));
        writeLogLine("something worth sending");
        store_.started.clear();
        press(first);
        press(second);
        EXPECT_EQ(store_.started.size(), 1u);
        EXPECT_TRUE(uploader_->uploadingLog());
        // Ending in failure keeps the log file, so the next press still has something to upload. A
        // success would delete it.
        store_.finish(false);
        EXPECT_FALSE(uploader_->uploadingLog());
        press(second);  // free again
        // Two for this round: the first press and this one. The press made in between was dropped,
        // not queued.
        EXPECT_EQ(store_.started.size(), 2u);
        store_.finish(false);
        EXPECT_FALSE(uploader_->uploadingLog());
    }
}

TEST_F(DiagnosticsUploadTest, AnUploadTheStoreRefusesLeavesNothingSet) {
    for (Source source : {Source::User, Source::Handset}) {
        store_.accept = false;
        press(source);
        EXPECT_TRUE(log_.logged("uploadLog: upload refused, another upload is running"));
        EXPECT_FALSE(uploader_->uploadingLog());
        // A refused start must also leave the progress total at zero, not just the guard released.
        EXPECT_EQ(uploader_->logSendTotal(), 0);
        EXPECT_TRUE(store_.started.empty());
        store_.accept = true;
        // The same uploader is pressed again once the store accepts, which shows that the refusal
        // did not block later uploads.
        press(source);
        EXPECT_EQ(store_.started.size(), 1u);
        store_.finish(true);
        store_.started.clear();
        // The success above removed the log, so the next source needs a new line to send.
        writeLogLine("something worth sending");
    }
}

TEST_F(DiagnosticsUploadTest, TheOutcomeDecidesTheLogFileAndTheAlert) {
    // One row per outcome. An alert is expected in the first row alone: user's upload, alerts
    // wanted, success. A failure shows none even with showAlert true, and logKept is the opposite
    // of success in every row.
    struct Case {
        Source source;
        bool showAlert;
        bool success;
        std::vector<UploadAlert> alerts;
        bool logKept;
    } cases[] = {
        {Source::User, true, true, {kUploadComplete}, false},
        {Source::User, false, true, {}, false},
        {Source::User, true, false, {}, true},
        {Source::Handset, true, true, {}, false},
        {Source::Handset, true, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << static_cast<int>(c.source) << ", alert " << c.showAlert << ", success "
                                        << c.success);
        writeLogLine("something worth sending");
        alerts_.clear();
        press(c.source, c.showAlert);
        // Exactly one pending completion means the earlier cases left none behind, so finish()
        // below ends this case's upload.
        ASSERT_EQ(store_.pending.size(), 1u);
        // The total is checked while the upload is still pending, since it is back at zero once
        // the upload ends. The fake reports at least 300, so it cannot be zero here.
        if (c.source == Source::User) {
            EXPECT_GT(uploader_->logSendTotal(), 0);
        }
        store_.finish(c.success);
        EXPECT_EQ(alerts_, c.alerts);
        EXPECT_EQ(logFileExists(), c.logKept);
        EXPECT_FALSE(uploader_->uploadingLog());
        EXPECT_EQ(uploader_->logSendTotal(), 0);
    }
}

TEST_F(DiagnosticsUploadTest, TheUploadedBytesAreTheCompressedLog) {
    writeLogLine("a line the support team will read");
    press(Source::User);
    ASSERT_EQ(store_.started.size(), 1u);
    // Unpacking the bytes proves they are valid gzip. The text is searched rather than compared
    // whole because the log also holds the line from SetUp.
    const std::optional<Bytes> inflated = dataWithGZIPData(store_.started[0]);
    ASSERT_TRUE(inflated);
    EXPECT_NE(stringFromBytes(*inflated).find("a line the support team will read"), std::string::npos);
    store_.finish(true);
}

TEST_F(DiagnosticsUploadTest, TheHandsetUploadLogsItsSteps) {
    press(Source::Handset);
    // A failed end is used because a success removes the log, and with it the lines looked for
    // below.
    store_.finish(false);
    for (const char* line : {"uploadLog: starting", "uploadLog: complete, success no"})
        EXPECT_TRUE(log_.logged(line)) << line << "\n" << log_.text();
    // The byte counts depend on the compressed size of the log, so just the fixed start of these
    // lines is matched.
    EXPECT_NE(log_.text().find("uploadLog: bytes total "), std::string::npos);
    EXPECT_NE(log_.text().find("uploadLog: bytes sent "), std::string::npos);
}

// A plain TEST rather than the fixture, whose SetUp writes a line and would leave something to
// send.
TEST(DiagnosticsUploadEmptyLogTest, NothingToSendTellsOnlyTheUser) {
    // Logging is off: the log stays empty, also for the uploaders' own lines.
    const bool wasEnabled = TovrinLog::isEnabled();
    // Logging goes off before the file is deleted, so that no line written in between can fill it
    // again.
    TovrinLog::disable();
    TovrinLog::shared().deleteLogFile();
    ASSERT_EQ(TovrinLog::shared().logFileSize(), 0u);
    struct Case {
        bool user;
        std::vector<UploadAlert> alerts;
    } cases[] = {{true, {kNoDiagnostics}}, {false, {}}};
    for (const Case& c : cases) {
        FakeStore store;
        std::vector<UploadAlert> alerts;
        auto uploader = DiagnosticsUpload::make(store.starter(), [&](const std::string& message, const std::string& title) {
            alerts.emplace_back(message, title);
        });
        if (c.user) uploader->uploadLog(true);
        else uploader->uploadLogForHandset();
        EXPECT_EQ(alerts, c.alerts) << c.user;
        EXPECT_TRUE(store.started.empty()) << c.user;
        EXPECT_FALSE(uploader->uploadingLog()) << c.user;
    }
    // The logging switch is shared by the whole process, so it is put back for the tests that
    // follow, but not turned on if it was off before.
    if (wasEnabled) TovrinLog::enable();
}

TEST(DiagnosticsUploadThreadTest, ARequestFromAnotherThreadRunsOnTheMainThread) {
    LogCapture log;
    writeLogLine("something worth sending");
    FakeStore store;
    bool startedOnMain = false;
    auto starter = store.starter();
    // Wraps the fake's starter to note which thread calls it, then passes everything on unchanged.
    auto uploader = DiagnosticsUpload::make(
        [&](const Bytes& data, auto total, auto sent, auto completion) {
            startedOnMain = RunLoop::main().isCurrent();
            return starter(data, std::move(total), std::move(sent), std::move(completion));
        },
        [](const std::string&, const std::string&) {});
    // The calling thread is finished before the check starts. This thread sits in join() until
    // then, so an upload meant for it can start no earlier than the wait below.
    std::thread([uploader] { uploader->uploadLogForHandset(); }).join();
    ASSERT_TRUE(waitFor([&] { return !store.started.empty(); }, 10));
    EXPECT_TRUE(startedOnMain);
    store.finish(true);
}

// --- Against the object store -------------------------------------------------------------------

class DiagnosticsUploadStoreTest : public SupportFileStoreTest {
protected:
    void SetUp() override {
        SupportFileStoreTest::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check, the rest
        // would go on to build a manager for a store that is not there.
        if (IsSkipped()) return;
        manager_ = SupportFileManager::make();
        uploader_ = DiagnosticsUpload::make(DiagnosticsUpload::starterForManager(manager_),
                                            [this](const std::string& message, const std::string& title) {
                                                alerts_.emplace_back(message, title);
                                            });
        // The test's name makes the line unique, so objects left in the store by other tests are
        // not counted as this one's.
        marker_ = std::string("the line that travels for ") + testing::UnitTest::GetInstance()->current_test_info()->name();
        writeLogLine(marker_);
    }
    // The stored logs that hold this test's line. Names have a resolution of one second, so a
    // later upload in the same second replaces an earlier one: objects are told apart by content.
    std::vector<std::string> keysHoldingThisTestsLine() {
        std::vector<std::string> keys;
        for (const std::string& key : store_->keys()) {
            const std::optional<Bytes> inflated = dataWithGZIPData(store_->object(key));
            // An object that does not unpack as gzip is passed over instead of failing the test,
            // since the store may hold other files.
            if (inflated && stringFromBytes(*inflated).find(marker_) != std::string::npos) keys.push_back(key);
        }
        return keys;
    }

    LogCapture log_;
    std::shared_ptr<SupportFileManager> manager_;
    std::shared_ptr<DiagnosticsUpload> uploader_;
    std::vector<UploadAlert> alerts_;
    std::string marker_;
};

TEST_F(DiagnosticsUploadStoreTest, TheUsersUploadArrivesAndTheLogGoes) {
    uploader_->uploadLog(true);
    uploader_->uploadLog(true);  // a double press
    ASSERT_TRUE(waitFor([&] { return !uploader_->uploadingLog(); }, 30));
    // One alert for two presses shows that the second was dropped. The number of stored objects
    // could not prove it alone, as two uploads in the same second would share a name.
    EXPECT_EQ(alerts_, std::vector<UploadAlert>{kUploadComplete});
    EXPECT_EQ(log_.text().find(marker_), std::string::npos);

    const std::vector<std::string> stored = keysHoldingThisTestsLine();
    ASSERT_EQ(stored.size(), 1u);
    const std::string prefix = SupportFileManager::tovrinLogFilenamePrefix() + "-";
    // rfind with position 0 matches at the start of the key alone, so this is a "starts with"
    // check.
    EXPECT_EQ(stored[0].rfind(prefix, 0), 0u) << stored[0];
}

TEST_F(DiagnosticsUploadStoreTest, AFailingStoreKeepsTheLogAndClearsTheGuard) {
    // The key name stays the server's and just the secret is wrong, so uploads get under way and
    // then fail at the store.
    SupportFileStore::setKeys(SupportFileStore::serverKey, "not the secret");
    // The second round doubles as a check on the first: the handset's upload can start only if the
    // user's failed one released the guard.
    for (bool user : {true, false}) {
        if (user) uploader_->uploadLog(true);
        else uploader_->uploadLogForHandset();
        EXPECT_TRUE(uploader_->uploadingLog());
        ASSERT_TRUE(waitFor([&] { return !uploader_->uploadingLog(); }, 30)) << user;
        EXPECT_TRUE(logFileExists()) << user;
        EXPECT_NE(log_.text().find(marker_), std::string::npos) << user;
        // The manager has a busy state of its own, apart from the uploader's guard. If it stayed
        // set, the next upload would be refused.
        EXPECT_FALSE(manager_->isUploading()) << user;
    }
    // The user's round asked for alerts, yet a failure shows none.
    EXPECT_TRUE(alerts_.empty());
    EXPECT_TRUE(log_.logged("uploadLog: complete, success no"));
    EXPECT_TRUE(keysHoldingThisTestsLine().empty());
}

TEST_F(DiagnosticsUploadStoreTest, TheHandsetsUploadArrivesAndTheLogGoes) {
    uploader_->uploadLogForHandset();
    ASSERT_TRUE(waitFor([&] { return !uploader_->uploadingLog(); }, 30));
    EXPECT_TRUE(alerts_.empty());
    EXPECT_EQ(log_.text().find(marker_), std::string::npos);
    // The handset's upload stores the log just as the user's does; the difference is the missing
    // alert.
    EXPECT_EQ(keysHoldingThisTestsLine().size(), 1u);
}
