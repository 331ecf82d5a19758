// The support-file manager against real servers on loopback: s3rver as the object store (uploads
// and the public download folder), the byte-exact test server for failing and flaky downloads.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codesets/SupportFileManager.h"
#include "config/TovrinApplication.h"
#include "platform/Directories.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/SupportFileStore.h"
#include "support/TestFiles.h"
#include "support/URLConnectionTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Drives the support-file manager through uploads and downloads and checks what its callbacks,
// notifications, log lines and cached files say afterwards. Tests point the manager at a server
// through user defaults, start an operation, and then wait, because results arrive after the
// starting call has returned. Upload callbacks are collected in an outcome record, while finished
// downloads are seen through a notification observer. User defaults, the agent flag and the
// trusted certificates are shared by the whole process, so the tests and fixtures that change them
// put them back or clear them.
void clearSupportSettings() { SupportFileStore::clearSettings(); }

void setDefault(const char* key, const std::string& value) { UserDefaults::standardUserDefaults().setObject(Value(value), key); }

// Every "SupportFileManagerFileDownloadedNotification" posted while it lives, with the thread it
// was posted on.
class DownloadedFiles {
public:
    DownloadedFiles() {
        token_ = NotificationCenter::defaultCenter().addObserverForName(
            SupportFileManagerFileDownloadedNotification, nullptr, nullptr, [this](const Notification& notification) {
                // An object that is not a string is recorded as a placeholder, so it fails the
                // comparison of names instead of going unnoticed.
                names.push_back(notification.object.asString().value_or("<not a string>"));
                onMainThread.push_back(RunLoop::main().isCurrent());
            });
    }
    // The observer block captures this object, so it has to be removed before the vectors it
    // writes to are destroyed.
    ~DownloadedFiles() { NotificationCenter::defaultCenter().removeObserver(token_); }
    std::vector<std::string> names;
    // Runs parallel to the names: entry i tells whether the notification for name i came on the
    // main thread.
    std::vector<bool> onMainThread;

private:
    ObserverToken token_;
};

std::string cachedFile(const std::string& name) { return TovrinApplication::shared().applicationCachesDirectory() + "/" + name; }

// Lets the manager finish: its queue is empty and the last scheduled step has run.
void drain(SupportFileManager& manager) {
    // A time-out is not reported here; the caller's own checks then run against whatever state the
    // manager has reached.
    waitFor([&] { return manager.pendingDownloadCount() == 0; }, 30);
    // The condition is never true, so this always waits the full 0.2 seconds. That gives steps
    // scheduled by the last download time to run after the queue has emptied.
    waitFor([] { return false; }, 0.2);
}

// Keeps every callback in a list instead of a flag, so a completion that runs twice shows up as
// two entries and fails the comparison.
struct UploadOutcome {
    bool started = false;
    std::vector<std::int64_t> totals;
    std::vector<std::uint64_t> sent;
    std::vector<bool> completions;
};

// The handlers hold a reference to the outcome, so it must stay alive until the completion has
// run. Without a prefix the manager chooses the start of the object name itself.
bool startUpload(SupportFileManager& manager, const Bytes& data, UploadOutcome& outcome,
                 std::optional<std::string> prefix = std::nullopt) {
    outcome.started = manager.uploadTovrinLog(
        data, std::move(prefix), [&outcome](std::int64_t total) { outcome.totals.push_back(total); },
        [&outcome](std::uint64_t sent) { outcome.sent.push_back(sent); },
        [&outcome](bool success) { outcome.completions.push_back(success); });
    return outcome.started;
}

}  // namespace

// --- Names --------------------------------------------------------------------------------------

TEST(SupportFileManagerNamesTest, UploadObjectNames) {
    const char* previousZone = std::getenv("TZ");
    // The zone is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    const std::string savedZone = previousZone ? previousZone : "";
    // Fixes the zone so that the expected digits do not depend on the machine: 1714979289 is 25689
    // seconds into its UTC day, which is 07:08:09.
    setenv("TZ", "UTC", 1);
    tzset();
    const bool wasAgent = TovrinApplication::shared().isTovrinAgent();
    const std::string device = TovrinApplication::shared().deviceNameCleanType(2);
    // 2024-05-06 07:08:09 UTC
    const Date date = Date::dateWithTimeIntervalSince1970(1714979289);

    // Without a prefix the agent flag picks the first letter, "a" or "r". The last row sets both
    // the flag and a prefix, and the prefix wins.
    struct Case {
        bool agent;
        std::optional<std::string> prefix;
        std::string expected;
    } cases[] = {
        {true, std::nullopt, "a-" + device + "-20240506070809.gz"},
        {false, std::nullopt, "r-" + device + "-20240506070809.gz"},
        {true, std::string("x"), "x-" + device + "-20240506070809.gz"},
    };
    for (const Case& c : cases) {
        TovrinApplication::shared().setTovrinAgent(c.agent);
        EXPECT_EQ(SupportFileManager::uploadObjectName(c.prefix, date), c.expected);
    }
    EXPECT_EQ(SupportFileManager::dateForS3FileUpload(Date::dateWithTimeIntervalSince1970(0)), "19700101000000");
    // The device name becomes part of the object name, where a slash would split it into folders.
    EXPECT_EQ(device.find('/'), std::string::npos);
    EXPECT_EQ(device.find(' '), std::string::npos);

    TovrinApplication::shared().setTovrinAgent(wasAgent);
    // An unset TZ and an empty one are different settings, so the variable is removed again if it
    // was not there before.
    if (previousZone) setenv("TZ", savedZone.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Only the exact names "." and ".." are refused for their dots, so "..gcm" is still plain, while a
// slash in any position is not. The last name is built with an explicit length of 3, because
// otherwise the literal would end at its zero byte and test just "g".
TEST(SupportFileManagerNamesTest, OnlyPlainFileNamesBecomePaths) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"gcm", true},           {"flashforward55X", true}, {"a.b-c_d", true},     {"..gcm", true},
        {"", false},             {".", false},              {"..", false},         {"../gcm", false},
        {"remotes/gcm", false},  {"/etc/passwd", false},    {"gcm/", false},       {std::string("g\0m", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(SupportFileManager::isPlainFilename(c.name), c.plain) << c.name;
}

TEST(SupportFileManagerNamesTest, SettingsHaveDefaultsAndCanBeMoved) {
    // Values left in the user defaults would hide the built-in ones, so they are cleared before
    // the defaults are read.
    clearSupportSettings();
    EXPECT_EQ(SupportFileManager::uploadBucket(), "tovrin-support");
    const std::string store = "https://" + URLRequest::amazonS3Host();
    EXPECT_EQ(SupportFileManager::uploadAddress(), store);
    EXPECT_EQ(SupportFileManager::downloadAddress(), store + "/tovrin-support/public/");

    // The two addresses are normalised in opposite ways. The upload address loses its trailing
    // slash, while the download address ending in "/public" gains one, so that a file path can be
    // appended directly.
    setDefault(SupportFileManager::uploadBucketDefaultsKey, "other-bucket");
    setDefault(SupportFileManager::uploadAddressDefaultsKey, "https://127.0.0.1:9/");
    setDefault(SupportFileManager::downloadAddressDefaultsKey, "https://127.0.0.1:9/public");
    EXPECT_EQ(SupportFileManager::uploadBucket(), "other-bucket");
    EXPECT_EQ(SupportFileManager::uploadAddress(), "https://127.0.0.1:9");
    EXPECT_EQ(SupportFileManager::downloadAddress(), "https://127.0.0.1:9/public/");
    clearSupportSettings();
}

// --- Refused calls ------------------------------------------------------------------------------

TEST(SupportFileManagerUploadTest, IncompleteCallsDoNothing) {
    // Each row leaves out exactly one thing the call needs, so a refusal can be traced to that one
    // argument. All three handlers share one flag, which must still be false at the end.
    auto manager = SupportFileManager::make();
    bool called = false;
    auto total = [&](std::int64_t) { called = true; };
    auto sent = [&](std::uint64_t) { called = true; };
    auto done = [&](bool) { called = true; };
    const Bytes data = bytesFromString("log");
    struct Case {
        const char* what;
        Bytes data;
        bool withTotal, withSent, withCompletion;
    } cases[] = {
        {"empty data", Bytes(), true, true, true},
        {"no total handler", data, false, true, true},
        {"no progress handler", data, true, false, true},
        {"no completion", data, true, true, false},
    };
    for (const Case& c : cases) {
        // The handlers are converted to their named types because a lambda and nullptr have no
        // common type for the conditional operator.
        EXPECT_FALSE(manager->uploadTovrinLog(c.data, std::nullopt, c.withTotal ? SupportFileManager::TotalBytesHandler(total) : nullptr,
                                              c.withSent ? SupportFileManager::BytesSentHandler(sent) : nullptr,
                                              c.withCompletion ? SupportFileManager::Completion(done) : nullptr))
            << c.what;
        EXPECT_FALSE(manager->isUploading()) << c.what;
    }
    // A callback could also be scheduled for later, so the flag is read only after a short wait.
    waitFor([] { return false; }, 0.1);
    EXPECT_FALSE(called);
}

TEST(SupportFileManagerUploadTest, AStoreThatCannotBeReachedFailsAfterItsRetries) {
    std::string whyNot;
    const TestCertificates* certificates = LocalServers::certificates(&whyNot);
    if (!certificates) GTEST_SKIP() << whyNot;
    LogCapture log;
    // The port has just been found free, so nothing is expected to listen there and the connection
    // attempts fail.
    setDefault(SupportFileManager::uploadAddressDefaultsKey, "https://127.0.0.1:" + std::to_string(LocalServers::freeLoopbackPort()));
    auto manager = SupportFileManager::make();
    UploadOutcome outcome;
    ASSERT_TRUE(startUpload(*manager, bytesFromString("log"), outcome));
    EXPECT_EQ(outcome.totals.size(), 1u);  // inside the call
    ASSERT_TRUE(waitFor([&] { return !outcome.completions.empty(); }, 30));
    EXPECT_EQ(outcome.completions, std::vector<bool>{false});
    // The line shows that a first failure led to another attempt, which the single false
    // completion alone would not prove.
    EXPECT_TRUE(log.logged("supportFileManager: urlConnection:didFailWithError: 1 (will retry)")) << log.text();
    EXPECT_FALSE(manager->isUploading());
    clearSupportSettings();
}

TEST(SupportFileManagerUploadTest, AnUploadWhoseRequestCannotBeMadeFailsLater) {
    // No request can be built from this text, yet the call still accepts the upload and returns
    // true. The failure comes through the completion on a later turn, so callers have one place to
    // handle it.
    setDefault(SupportFileManager::uploadAddressDefaultsKey, "no address at all");
    auto manager = SupportFileManager::make();
    UploadOutcome outcome;
    ASSERT_TRUE(startUpload(*manager, bytesFromString("log"), outcome));
    EXPECT_TRUE(outcome.completions.empty());  // never inside the call
    ASSERT_TRUE(waitFor([&] { return !outcome.completions.empty(); }, 10));
    EXPECT_EQ(outcome.completions, std::vector<bool>{false});
    EXPECT_FALSE(manager->isUploading());
    clearSupportSettings();
}

// --- Against the object store -------------------------------------------------------------------

class SupportFileUploadStoreTest : public SupportFileStoreTest {
protected:
    void SetUp() override {
        SupportFileStoreTest::SetUp();
        // A skip in the base set-up returns from that function only. Without this check the rest
        // would go on setting up a test that is not going to run.
        if (IsSkipped()) return;
        wasAgent_ = TovrinApplication::shared().isTovrinAgent();
        // Uploads without a prefix now get names that begin with "a-", which the name pattern in
        // the first test relies on.
        TovrinApplication::shared().setTovrinAgent(true);
        manager_ = SupportFileManager::make();
    }
    // The manager is released before the base class tears down, the reverse of the order in which
    // they were set up.
    void TearDown() override {
        manager_.reset();
        SupportFileStoreTest::TearDown();
        TovrinApplication::shared().setTovrinAgent(wasAgent_);
    }

    std::shared_ptr<SupportFileManager> manager_;
    bool wasAgent_ = false;
};

TEST_F(SupportFileUploadStoreTest, AnUploadArrivesUnderItsDatedNameWithItsBytes) {
    Bytes data;
    // Seven is odd, so the low byte runs through all 256 values, zero included, before it repeats;
    // i = 37 gives 259, stored as 3. Bytes changed or cut short on the way would show in the
    // comparison.
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
    // The store may already hold objects, so the new one is found by comparing the keys before and
    // after.
    const std::vector<std::string> before = store_->keys();
    UploadOutcome outcome;
    ASSERT_TRUE(startUpload(*manager_, data, outcome));
    ASSERT_EQ(outcome.totals.size(), 1u);
    EXPECT_GT(outcome.totals[0], static_cast<std::int64_t>(data.size()));  // request line, headers and body
    EXPECT_TRUE(manager_->isUploading());
    ASSERT_TRUE(waitFor([&] { return !outcome.completions.empty(); }, 30));
    EXPECT_EQ(outcome.completions, std::vector<bool>{true});
    ASSERT_FALSE(outcome.sent.empty());
    // Progress is bounded by the announced total, but the last report is not required to equal it.
    EXPECT_LE(outcome.sent.back(), static_cast<std::uint64_t>(outcome.totals[0]));
    EXPECT_FALSE(manager_->isUploading());

    const std::regex expected("a-" + TovrinApplication::shared().deviceNameCleanType(2) + "-[0-9]{14}\\.gz");
    std::vector<std::string> added;
    for (const std::string& key : store_->keys())
        if (std::find(before.begin(), before.end(), key) == before.end()) added.push_back(key);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(std::regex_match(added[0], expected)) << added[0];
    EXPECT_EQ(store_->object(added[0]), data);
}

// The manager runs one upload at a time. A call made meanwhile returns false, calls none of its
// handlers, not even the one for the total, and is not queued for later.
TEST_F(SupportFileUploadStoreTest, ASecondUploadWhileOneRunsIsIgnoredAndNeverCalledBack) {
    UploadOutcome first, second;
    ASSERT_TRUE(startUpload(*manager_, bytesFromString("first log"), first, std::string("first")));
    EXPECT_FALSE(startUpload(*manager_, bytesFromString("second log"), second, std::string("second")));
    ASSERT_TRUE(waitFor([&] { return !first.completions.empty(); }, 30));
    // Leaves time for a late callback from the refused call before its lists are checked for being
    // empty.
    waitFor([] { return false; }, 0.2);
    EXPECT_EQ(first.completions, std::vector<bool>{true});
    EXPECT_TRUE(second.totals.empty());
    EXPECT_TRUE(second.sent.empty());
    EXPECT_TRUE(second.completions.empty());
    // Searching backwards from position 0 can match only at the start of the key, so this tests
    // for the prefix.
    for (const std::string& key : store_->keys()) EXPECT_NE(key.rfind("second-", 0), 0u) << key;

    UploadOutcome third;  // the completion has run: the next one may start
    ASSERT_TRUE(startUpload(*manager_, bytesFromString("third log"), third, std::string("third")));
    ASSERT_TRUE(waitFor([&] { return !third.completions.empty(); }, 30));
    EXPECT_EQ(third.completions, std::vector<bool>{true});
}

TEST_F(SupportFileUploadStoreTest, ARefusedUploadFailsAndTheNextOneMayStart) {
    // The key id stays right and only the secret is wrong, so the request reaches the store and is
    // turned down there.
    SupportFileStore::setKeys(SupportFileStore::serverKey, "not the secret");  // the store answers 403
    UploadOutcome refused;
    ASSERT_TRUE(startUpload(*manager_, bytesFromString("log"), refused, std::string("refused")));
    ASSERT_TRUE(waitFor([&] { return !refused.completions.empty(); }, 30));
    EXPECT_EQ(refused.completions, std::vector<bool>{false});
    for (const std::string& key : store_->keys()) EXPECT_NE(key.rfind("refused-", 0), 0u) << key;

    // The store uses the same text as key id and as secret. The same manager is used again, which
    // shows that a refusal leaves it ready for another upload.
    SupportFileStore::setKeys(SupportFileStore::serverKey, SupportFileStore::serverKey);
    UploadOutcome accepted;
    ASSERT_TRUE(startUpload(*manager_, bytesFromString("log"), accepted, std::string("accepted")));
    ASSERT_TRUE(waitFor([&] { return !accepted.completions.empty(); }, 30));
    EXPECT_EQ(accepted.completions, std::vector<bool>{true});
}

TEST_F(SupportFileUploadStoreTest, TheKeysNeverReachTheLog) {
    LogCapture log;
    // Both values are distinctive, so a match in the log could hardly be anything else. Whether
    // the upload succeeds does not matter here, only that it has run to its end before the log is
    // searched.
    SupportFileStore::setKeys("SUPPORTKEYID", "SUPPORTSECRET");
    UploadOutcome outcome;
    ASSERT_TRUE(startUpload(*manager_, bytesFromString("log"), outcome));
    ASSERT_TRUE(waitFor([&] { return !outcome.completions.empty(); }, 30));
    EXPECT_EQ(log.text().find("SUPPORTSECRET"), std::string::npos);
}

TEST_F(SupportFileUploadStoreTest, ADownloadedFileIsWrittenAndAnnouncedOnce) {
    const Bytes contents = bytesFromString("support file contents");
    ASSERT_TRUE(store_->put("remotes/gcm", contents));
    ASSERT_TRUE(store_->put("remotes/flashforward55X", bytesFromString("second file")));
    // Copies left by an earlier run would satisfy the content checks without any download.
    fs::remove(cachedFile("gcm"));
    fs::remove(cachedFile("flashforward55X"));

    DownloadedFiles downloaded;
    manager_->fetchRemoteFilename("gcm");
    manager_->fetchRemoteFilename("flashforward55X");  // asked while the first is under way
    drain(*manager_);

    // Files are announced in the order they were asked for, and each one once.
    EXPECT_EQ(downloaded.names, (std::vector<std::string>{"gcm", "flashforward55X"}));
    EXPECT_EQ(downloaded.onMainThread, (std::vector<bool>{true, true}));
    EXPECT_EQ(readFile(cachedFile("gcm")), contents);
    EXPECT_EQ(readText(cachedFile("flashforward55X")), "second file");
}

TEST_F(SupportFileUploadStoreTest, AnEmptyOrMissingFileIsAbandonedWithoutAnAnnouncement) {
    ASSERT_TRUE(store_->put("remotes/empty", Bytes()));
    LogCapture log;
    DownloadedFiles downloaded;
    // Each name is drained before the next is asked for, so the file check belongs to a download
    // that has finished.
    for (const char* name : {"empty", "missing"}) {
        manager_->fetchRemoteFilename(name);
        drain(*manager_);
        EXPECT_FALSE(fs::exists(cachedFile(name))) << name;
    }
    EXPECT_TRUE(downloaded.names.empty());
    EXPECT_TRUE(log.logged("SupportFileManager: empty: length: 0, response: 200, error: (null)")) << log.text();
    // The length of the 404 body is up to the store, so the pattern accepts any number there. The
    // error stays null because an HTTP error status is still a completed response.
    const std::regex missing("SupportFileManager: missing: length: [0-9]+, response: 404, error: \\(null\\)");
    EXPECT_TRUE(std::regex_search(log.text(), missing)) << log.text();
}

TEST_F(SupportFileUploadStoreTest, NamesThatAreNotPlainFileNamesAreRefused) {
    // Objects that a traversing name would reach, were it sent.
    ASSERT_TRUE(store_->put("gcm", bytesFromString("outside remotes")));
    LogCapture log;
    DownloadedFiles downloaded;
    const std::string caches = TovrinApplication::shared().applicationCachesDirectory();
    for (const std::string name : {"../gcm", "../../escaped", "sub/gcm", "..", "."}) {
        manager_->fetchRemoteFilename(name);
        // The count is read straight after the call, before anything could have finished, so zero
        // means that the name was never queued.
        EXPECT_EQ(manager_->pendingDownloadCount(), 0u) << name;
    }
    manager_->fetchRemoteFilename("");
    EXPECT_EQ(manager_->pendingDownloadCount(), 0u);
    waitFor([] { return false; }, 0.3);
    EXPECT_TRUE(downloaded.names.empty());
    // Joined to the caches folder, "../gcm" would land one level up and "../../escaped" two levels
    // up, so these are the places to look.
    EXPECT_FALSE(fs::exists(fs::path(caches).parent_path() / "gcm"));
    EXPECT_FALSE(fs::exists(fs::path(caches).parent_path().parent_path() / "escaped"));
    EXPECT_NE(log.text().find("SupportFileManager: fetchRemoteFilename: refused file name"), std::string::npos);
}

TEST_F(SupportFileUploadStoreTest, AFileThatCannotBeWrittenIsDroppedWithALogLine) {
    ASSERT_TRUE(store_->put("remotes/blocked", bytesFromString("contents")));
    // An earlier run may have left a folder here, which a plain remove cannot delete while it has
    // contents.
    fs::remove_all(cachedFile("blocked"));
    fs::create_directories(cachedFile("blocked") + "/occupied");  // a folder holds the name
    LogCapture log;
    DownloadedFiles downloaded;
    manager_->fetchRemoteFilename("blocked");
    drain(*manager_);
    EXPECT_TRUE(downloaded.names.empty());
    // The folder is still in place, so the failed write did not clear the way for itself by
    // deleting it.
    EXPECT_TRUE(fs::is_directory(cachedFile("blocked")));
    EXPECT_NE(log.text().find("SupportFileManager: file write failed with error"), std::string::npos) << log.text();
    fs::remove_all(cachedFile("blocked"));
}

// --- Failing and flaky downloads ----------------------------------------------------------------

class SupportFileDownloadTest : public ::testing::Test {
protected:
    // The server speaks TLS with a test certificate, so the connections must be told to trust the
    // authority that issued it. When certificates or server are unavailable the test is skipped
    // with the reason.
    void SetUp() override {
        std::string whyNot;
        const TestCertificates* certificates = LocalServers::certificates(&whyNot);
        if (!certificates) GTEST_SKIP() << whyNot;
        server_ = LocalServers::startTestServer(std::make_pair(certificates->serverCertificate, certificates->serverKey), &whyNot);
        if (!server_) GTEST_SKIP() << whyNot;
        URLConnection::setTrustedCertificatesFile(certificates->caCertificate);
        manager_ = SupportFileManager::make();
    }
    void TearDown() override {
        manager_.reset();
        // The trusted file is set for all connections in the process, not just for this manager,
        // so it is reset here.
        URLConnection::setTrustedCertificatesFile("");
        clearSupportSettings();
    }
    // Downloads go to the route; the file's path lands in an ignored query parameter.
    void downloadThrough(const std::string& routeAndQuery) {
        // The suffix starts with "&", so the route passed in must already contain a "?".
        setDefault(SupportFileManager::downloadAddressDefaultsKey, server_->url(routeAndQuery + "&ignored="));
    }
    // The server counts requests by their key parameter. The count comes back as text, which is
    // why the callers compare it with a string.
    std::string requestsSeen(const std::string& key) {
        return text(fetch(requestFor(server_->url("/count?key=" + key)), FetchOptions().unchecked()).body);
    }

    std::unique_ptr<LocalServer> server_;
    std::shared_ptr<SupportFileManager> manager_;
};

TEST_F(SupportFileDownloadTest, AFileThatFailsFourTimesIsAbandoned) {
    // Each row has its own key, so the request counts do not mix, and the key doubles as the file
    // name. The last route carries a dummy x parameter only so that "&key=" can follow it.
    struct Case {
        const char* route;
        const char* key;
    } cases[] = {
        {"/status?code=404", "missing"},
        {"/status?code=500", "failing"},
        {"/status?code=200", "empty"},  // 200 without a body
        {"/no-bytes?x=1", "closed"},
    };
    DownloadedFiles downloaded;
    for (const Case& c : cases) {
        downloadThrough(std::string(c.route) + "&key=" + c.key);
        fs::remove(cachedFile(c.key));
        manager_->fetchRemoteFilename(c.key);
        drain(*manager_);
        EXPECT_FALSE(fs::exists(cachedFile(c.key))) << c.key;
        // Four requests are the first attempt and three retries; an empty 200 uses them up just as
        // an error status or a closed connection does.
        EXPECT_EQ(requestsSeen(c.key), "4") << c.key;
    }
    EXPECT_TRUE(downloaded.names.empty());
}

TEST_F(SupportFileDownloadTest, AFileThatArrivesOnTheSecondAttemptIsWrittenAndAnnouncedOnce) {
    // The first request fails and the second succeeds. The body names the attempt that produced
    // it, so "ok after 2" proves that the file came from the retry.
    downloadThrough("/flaky?failures=1&key=second-try");
    fs::remove(cachedFile("second-try"));
    DownloadedFiles downloaded;
    manager_->fetchRemoteFilename("second-try");
    drain(*manager_);
    EXPECT_EQ(downloaded.names, std::vector<std::string>{"second-try"});
    EXPECT_EQ(readText(cachedFile("second-try")), "ok after 2");
}
