// The database's remote refresh against s3rver on loopback, which checks every request signature:
// HEAD before GET, Last-Modified compared (later for code sets, different for the index), stored
// dates, folding, failures, and downloads that must not replace the stored file.

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "codesets/BackingStore.h"
#include "codesets/CodeCrypto.h"
#include "codesets/CodeSetIndex.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSets.h"
#include "foundation/DataHelpers.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/CodeSetObjectStore.h"
#include "support/LogCapture.h"
#include "support/URLConnectionTestSupport.h"
#include "CodeSetsTestSupport.h"

namespace {

// Turns each callback into one line of text in order of arrival, so a test can compare the whole
// list and notice a wrong, missing or repeated report at once. Events stay until a test clears
// them, which the tests with several cases do before each fetch.
struct RecordingDatabaseDelegate : TovrinCodeSetsDelegate {
    std::vector<std::string> events;
    void tovrinCodeSetsIndexError(TovrinCodeSets&) override { events.push_back("index error"); }
    void tovrinCodeSetsIndexUpdated(TovrinCodeSets&) override { events.push_back("index updated"); }
    void tovrinCodeSetsIndexUpToDate(TovrinCodeSets&) override { events.push_back("index up to date"); }
    void tovrinCodeSetsTovrinCodeSetError(TovrinCodeSets&, const TovrinCodeSet& codeSet) override {
        events.push_back("error " + codeSet.uuid());
    }
    void tovrinCodeSetsUpdatedTovrinCodeSet(TovrinCodeSets&, const TovrinCodeSet& codeSet) override {
        events.push_back("updated " + codeSet.uuid());
    }
    void tovrinCodeSetsUpToDateTovrinCodeSet(TovrinCodeSets&, const TovrinCodeSet& codeSet) override {
        events.push_back("up to date " + codeSet.uuid());
    }
};

// The requests the client logged, as "METHOD /path", in order.
std::vector<std::string> requestsLogged(const std::string& output) {
    // The path ends at a question mark or white space, so a query string is left out of the
    // comparison. Other methods and other buckets do not match.
    static const std::regex line(R"(url request: headers: (HEAD|GET) (/test-bucket/[^?\s]+))");
    std::vector<std::string> found;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        found.push_back((*it)[1].str() + " " + (*it)[2].str());
    return found;
}

// One object store serves the whole suite, while each test gets its own cache directory, database
// and delegate. Objects uploaded by one test therefore remain visible to the next, which is why
// tests upload under unique names.
class RemoteRefreshTest : public ::testing::Test {
protected:
    // If the server cannot start, the pointer stays null and whyNot_ keeps the reason, which SetUp
    // gives when it skips each test.
    static void SetUpTestSuite() { objectStore_ = CodeSetObjectStore::start(&whyNot_); }
    static void TearDownTestSuite() { objectStore_.reset(); }

    void SetUp() override {
        if (!objectStore_) GTEST_SKIP() << whyNot_;
        // The counter gives each test a fresh directory, so no file or date from an earlier test
        // can decide a refresh.
        store_ = BackingStore::initWithCacheDirectory(testPath("remote-" + std::to_string(++counter_)).string(), BackingStore::typeBlob);
        store_->setDelegate(&keys_);
        // The database gets a plain pointer to the store, so store_ must outlive it; that is why
        // store_ is declared before database_.
        database_ = TovrinCodeSets::initWithBackingStore(store_.get());
        database_->setDelegate(&delegate_);
        database_->enableRemote();
        database_->setDownloaderSettings({5.0, 0, 1, 0.05});
        // Remembers the length of the log, so requestsSinceSetUp sees only what is logged after
        // this point. Tests that upload first move the mark again.
        mark_ = log_.text().size();
    }
    void TearDown() override {
        // The check matters because gtest runs TearDown after a skipped SetUp too, when there is
        // no database.
        if (database_) database_->reset();
        // delegate_ is declared after database_ and would be destroyed before it. Releasing the
        // database here lets it go while its delegate still exists.
        database_.reset();
    }

    // Builds a new object on each call, so reading a code through it shows what the store holds
    // now and not what an earlier object had loaded.
    std::shared_ptr<TovrinCodeSet> codeSet(const std::string& uuid) {
        return TovrinCodeSet::initWithBackingStore(store_.get(), uuid, "Acme", "X1", Value(23), "gc", TovrinCodeSet::CodeSetTypeO1R);
    }
    bool waitForEvents(std::size_t count) {
        // Waiting for the count alone could return while work is still under way. Requiring that
        // nothing is pending as well lets a surplus report show up in the exact comparison that
        // follows.
        return waitFor([&] { return delegate_.events.size() >= count && !database_->remoteOperationsPending(); }, 20);
    }
    std::vector<std::string> requestsSinceSetUp() { return requestsLogged(log_.text().substr(mark_)); }
    // The counter separates names within a run and the process id separates runs, so an object
    // left in the bucket by another test is not picked up.
    std::string uniqueUUID() { return "UUID-" + std::to_string(++counter_) + "-" + std::to_string(::getpid()); }

    static inline std::unique_ptr<CodeSetObjectStore> objectStore_;
    static inline std::string whyNot_;
    static inline int counter_ = 0;
    LogCapture log_;
    TestStoreKeys keys_;
    std::unique_ptr<BackingStore> store_;
    std::shared_ptr<TovrinCodeSets> database_;
    RecordingDatabaseDelegate delegate_;
    // Offset into the log where the current test, or the current case of it, begins.
    std::size_t mark_ = 0;
};

TEST_F(RemoteRefreshTest, AMissingFileIsFetchedAndStampedWithTheRemoteDate) {
    const std::string uuid = uniqueUUID();
    ASSERT_TRUE(objectStore_->put("ZE-3/" + uuid + ".plist", CodeSetObjectStore::codeSetFile({{"POWER ON", "sendir,1:1,0,38000"}})));
    const std::optional<double> remote = objectStore_->lastModified("ZE-3/" + uuid + ".plist");
    ASSERT_TRUE(remote);
    mark_ = log_.text().size();

    const auto missing = codeSet(uuid);
    // A code set without a stored file can be built and simply has no codes, which makes it the
    // starting point for a first download.
    EXPECT_EQ(missing->numberOfCodes(), 0u);
    database_->fetchTovrinCodeSet(missing);
    EXPECT_TRUE(database_->remoteOperationsPending());
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(delegate_.events, std::vector<std::string>{"updated " + uuid});
    // The HEAD comes first even though there is no local file whose date could be compared.
    EXPECT_EQ(requestsSinceSetUp(), (std::vector<std::string>{"HEAD /test-bucket/ZE-3/" + uuid + ".plist",
                                                               "GET /test-bucket/ZE-3/" + uuid + ".plist"}));
    // The stored file takes the server's date and not the time of the download. The next check
    // then finds equal dates and ends after the HEAD.
    EXPECT_EQ(store_->modificationDateOfFileAtPath(uuid + ".plist")->timeIntervalSince1970(), *remote);
    // The database leaves reloading to its delegate; a fresh object reads the stored file.
    EXPECT_EQ(codeSet(uuid)->codeWithName("POWER ON"), Value("sendir,1:1,0,38000"));
    EXPECT_FALSE(database_->remoteOperationsPending());
    // The store's keys never reach the log, though every request carries a signature made with them.
    EXPECT_NE(log_.text().find("url request: headers: GET"), std::string::npos);
    EXPECT_EQ(log_.text().find(CodeSetKeys::objectStoreSecretKey()), std::string::npos);
}

TEST_F(RemoteRefreshTest, ACodeSetIsFetchedOnlyWhenTheRemoteCopyIsLater) {
    const std::string uuid = uniqueUUID();
    const std::string path = "ZE-3/" + uuid + ".plist";
    ASSERT_TRUE(objectStore_->put(path, CodeSetObjectStore::codeSetFile({{"POWER ON", "remote"}})));
    // HTTP dates have whole seconds, so the offsets of one second below are the smallest
    // difference a Last-Modified header can show.
    const double remote = *objectStore_->lastModified(path);
    const Bytes local = CodeSetObjectStore::codeSetFile({{"POWER ON", "local"}});
    struct Case {
        double localOffset;
        bool fetched;
    };
    // Equal dates and a later local file both leave the stored copy alone; only a local date
    // before the remote one leads to a download.
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{-1, true}}) {
        SCOPED_TRACE(c.localOffset);
        ASSERT_TRUE(store_->writeData(local, uuid + ".plist"));
        // The date is set after the write, since writing a file gives it a new modification time.
        ASSERT_TRUE(store_->assignModificationDate(Date::dateWithTimeIntervalSince1970(remote + c.localOffset), uuid + ".plist"));
        delegate_.events.clear();
        mark_ = log_.text().size();
        database_->fetchTovrinCodeSet(codeSet(uuid));
        ASSERT_TRUE(waitForEvents(1));
        EXPECT_EQ(delegate_.events, std::vector<std::string>{(c.fetched ? "updated " : "up to date ") + uuid});
        // An up-to-date file costs the HEAD alone; a newer one adds the GET.
        EXPECT_EQ(requestsSinceSetUp().size(), c.fetched ? 2u : 1u);
        EXPECT_EQ(codeSet(uuid)->codeWithName("POWER ON"), Value(c.fetched ? "remote" : "local"));
    }
}

TEST_F(RemoteRefreshTest, TheIndexIsFetchedWheneverTheDatesDiffer) {
    const std::string path = std::string("ZE-3/") + TovrinCodeSets::indexFileName;
    // The two indexes use the same key with different UUIDs, so the lookup at the end shows which
    // file is in use. The entry leaves its fourth key field empty, and the lookup with "gc" still
    // finds it.
    const auto index = CodeSetIndex::indexWithEntries({{{"Acme", "X1", Value(23), std::nullopt}, "REMOTE-UUID"}});
    ASSERT_TRUE(objectStore_->put(path, *compressGZip(*index->archivedData())));
    const double remote = *objectStore_->lastModified(path);
    const auto localIndex = CodeSetIndex::indexWithEntries({{{"Acme", "X1", Value(23), std::nullopt}, "LOCAL-UUID"}});
    struct Case {
        double localOffset;
        const char* event;
    };
    // Unlike a code set, the index is replaced even when the local copy is one second later than
    // the remote one: different dates are enough.
    for (const Case& c : {Case{0, "index up to date"}, Case{1, "index updated"}, Case{-1, "index updated"}}) {
        SCOPED_TRACE(c.localOffset);
        ASSERT_TRUE(store_->writeData(*compressGZip(*localIndex->archivedData()), TovrinCodeSets::indexFileName));
        ASSERT_TRUE(store_->assignModificationDate(Date::dateWithTimeIntervalSince1970(remote + c.localOffset),
                                                   TovrinCodeSets::indexFileName));
        // Drops an index loaded in an earlier pass, so the lookup cannot be answered from it
        // instead of the file just written.
        database_->unloadIndexFile();
        delegate_.events.clear();
        database_->fetchIndexFile();
        ASSERT_TRUE(waitForEvents(1));
        EXPECT_EQ(delegate_.events, std::vector<std::string>{c.event});
        EXPECT_EQ(database_->uuidForCodeSetWithBrand(Value("Acme"), Value("X1"), Value(23), Value("gc")),
                  std::string(c.localOffset == 0 ? "LOCAL-UUID" : "REMOTE-UUID"));
    }
}

TEST_F(RemoteRefreshTest, FailuresEndTheRefreshAndKeepTheStoredFile) {
    const std::string uuid = uniqueUUID();
    const std::string path = "ZE-3/" + uuid + ".plist";
    const Bytes good = CodeSetObjectStore::codeSetFile({{"POWER ON", "good"}});
    const Bytes foreign = [] {
        // Enciphered under another key: it does not decipher here.
        MutableDictionary root = MutableDictionary::make();
        // The file around this code is a well-formed property list, so its refusal depends on
        // deciphering the code and not on parsing the file.
        root.setObject(Value(*CodeCrypto::encryptedCode(Value("x"), "another key")), "POWER ON");
        return *PropertyListSerialization::dataWithPropertyList(Value(root.copy()), PropertyListFormat::Binary);
    }();
    // Half of a good file: the transfer itself succeeds, and the content has to be found unusable
    // afterwards.
    const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    struct Case {
        const char* name;
        std::optional<Bytes> remote;  // nothing: no such object (404)
    };
    // "missing" must come first. Uploads stay in the bucket, so after another case the path would
    // no longer answer 404.
    for (const Case& c : {Case{"missing", std::nullopt}, Case{"truncated", truncated}, Case{"foreign", foreign}}) {
        SCOPED_TRACE(c.name);
        if (c.remote) {
            ASSERT_TRUE(objectStore_->put(path, *c.remote));
        }
        ASSERT_TRUE(store_->writeData(good, uuid + ".plist"));
        // 1000 seconds after 1970 is far older than any upload made here, so the two cases with a
        // remote file get past the date check and reach the download.
        ASSERT_TRUE(store_->assignModificationDate(Date::dateWithTimeIntervalSince1970(1000), uuid + ".plist"));
        delegate_.events.clear();
        database_->fetchTovrinCodeSet(codeSet(uuid));
        ASSERT_TRUE(waitForEvents(1));
        EXPECT_EQ(delegate_.events, std::vector<std::string>{"error " + uuid});
        EXPECT_EQ(codeSet(uuid)->codeWithName("POWER ON"), Value("good"));
        // The old date has to survive along with the content. If a failed download left the remote
        // date behind, the next check would call the file up to date and not try again.
        EXPECT_EQ(store_->modificationDateOfFileAtPath(uuid + ".plist")->timeIntervalSince1970(), 1000);
    }
    // The next check tries again, and a sound file now replaces the old one.
    ASSERT_TRUE(objectStore_->put(path, CodeSetObjectStore::codeSetFile({{"POWER ON", "better"}})));
    delegate_.events.clear();
    // No date is set before this fetch: it relies on the 1000 left by the last failed case.
    database_->fetchTovrinCodeSet(codeSet(uuid));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(delegate_.events, std::vector<std::string>{"updated " + uuid});
    EXPECT_EQ(codeSet(uuid)->codeWithName("POWER ON"), Value("better"));
}

TEST_F(RemoteRefreshTest, RequestsForOneFileAreFoldedAndFilesGoBeforeMetadata) {
    std::vector<std::string> uuids;
    for (int i = 0; i < 3; ++i) {
        uuids.push_back(uniqueUUID());
        ASSERT_TRUE(objectStore_->put("ZE-3/" + uuids.back() + ".plist", CodeSetObjectStore::codeSetFile({{"POWER ON", "p"}})));
    }
    // Moved past the uploads, so that the six requests counted below come from the fetches alone.
    mark_ = log_.text().size();
    for (const std::string& uuid : uuids) {
        database_->fetchTovrinCodeSet(codeSet(uuid));
        database_->fetchTovrinCodeSet(codeSet(uuid));  // folded: one HEAD, one report
    }
    ASSERT_TRUE(waitForEvents(3));
    // waitForEvents accepts more events than asked for, so the exact number is checked separately:
    // six fetch calls give three reports.
    EXPECT_EQ(delegate_.events.size(), 3u);
    const std::vector<std::string> requests = requestsSinceSetUp();
    // Gives the position of a request in the log. One that is absent gives requests.size(), which
    // is larger than any real position.
    const auto at = [&](const char* method, const std::string& uuid) {
        return std::find(requests.begin(), requests.end(), std::string(method) + " /test-bucket/ZE-3/" + uuid + ".plist") -
               requests.begin();
    };
    // Three files with one HEAD and one GET each. Without folding, the second call for a file
    // would add requests of its own.
    ASSERT_EQ(requests.size(), 6u);
    // HEADs in the order made; each GET waits for its HEAD, then goes before the HEADs still waiting.
    EXPECT_LT(at("HEAD", uuids[0]), at("HEAD", uuids[1]));
    EXPECT_LT(at("HEAD", uuids[1]), at("HEAD", uuids[2]));
    // The third HEAD was asked for before the first GET could be known to be needed, yet the GET
    // overtakes it.
    EXPECT_LT(at("GET", uuids[0]), at("HEAD", uuids[2]));
}

TEST_F(RemoteRefreshTest, AnUnreachableStoreIsRetriedThenFails) {
    LogCapture& log = log_;
    // A loopback port on which nothing listens, so connecting fails at once and the test need not
    // wait for a timeout.
    const std::uint16_t closed = LocalServers::freeLoopbackPort();
    URLRequest::setAmazonS3Host("127.0.0.1:" + std::to_string(closed));
    database_->setDownloaderSettings({2.0, 5, 1, 0.01});
    // Replaces the database from SetUp with one created after the host was changed. The delegate,
    // remote mode and settings belong to the database, so they have to be set again.
    database_->reset();
    database_ = TovrinCodeSets::initWithBackingStore(store_.get());
    database_->setDelegate(&delegate_);
    database_->enableRemote();
    database_->setDownloaderSettings({2.0, 5, 1, 0.01});
    database_->fetchTovrinCodeSet(codeSet("UNREACHABLE"));
    // The result is kept and not asserted at once: a failed ASSERT leaves the test immediately,
    // and the host below would stay on the closed port for the tests that follow.
    const bool finished = waitForEvents(1);
    URLRequest::setAmazonS3Host("127.0.0.1:" + std::to_string(objectStore_->port()));
    ASSERT_TRUE(finished);
    EXPECT_EQ(delegate_.events, std::vector<std::string>{"error UNREACHABLE"});
    const std::string text = log.text();
    std::size_t warnings = 0;
    for (std::size_t at = text.find("(will retry)"); at != std::string::npos; at = text.find("(will retry)", at + 1)) ++warnings;
    // Matches the 5 in the settings above: five failures are logged as retries, and then one final
    // failure reaches the delegate as a single error.
    EXPECT_EQ(warnings, 5u) << text;
    EXPECT_TRUE(log.logged("TovrinCodeSets: amazon: file ZE-3/UNREACHABLE.plist, failure connect error"));
}

TEST_F(RemoteRefreshTest, AFileOverTheBodyCapFails) {
    const std::string uuid = uniqueUUID();
    // The code text alone is 4096 characters, four times the cap of 1024 set below.
    ASSERT_TRUE(objectStore_->put("ZE-3/" + uuid + ".plist", CodeSetObjectStore::codeSetFile({{"POWER ON", std::string(4096, 'x')}})));
    database_ = TovrinCodeSets::initWithBackingStore(store_.get());
    database_->setDelegate(&delegate_);
    database_->enableRemote();
    AmazonDownloaderSettings small{5.0, 0, 1, 0.01};
    small.maximumBodyLength = 1024;
    database_->setDownloaderSettings(small);
    database_->fetchTovrinCodeSet(codeSet(uuid));
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(delegate_.events, std::vector<std::string>{"error " + uuid});
    // Nothing was stored under this name before, so a file here would mean that part of the
    // refused body had been kept.
    EXPECT_FALSE(store_->fileExistsAtPath(uuid + ".plist"));
}

TEST_F(RemoteRefreshTest, NothingIsFetchedForUserCodeSetsOrWithRemoteRefreshOff) {
    // A second database on the same store that does not call enableRemote. It shares delegate_, so
    // the final check for no events covers both databases.
    auto local = TovrinCodeSets::initWithBackingStore(store_.get());
    local->setDelegate(&delegate_);
    const auto plain = codeSet("LOCAL-ONLY");
    ASSERT_TRUE(store_->writeData(CodeSetObjectStore::codeSetFile({{"POWER ON", "v1"}}), "LOCAL-ONLY.plist"));
    // Reading v1 first makes the object load its codes. Otherwise the later v2 could come from a
    // first load and would not show that the fetch reloads.
    EXPECT_EQ(plain->codeWithName("POWER ON"), Value("v1"));
    ASSERT_TRUE(store_->writeData(CodeSetObjectStore::codeSetFile({{"POWER ON", "v2"}}), "LOCAL-ONLY.plist"));
    local->fetchTovrinCodeSet(plain);  // remote off: reloads the stored file
    EXPECT_EQ(plain->codeWithName("POWER ON"), Value("v2"));
    EXPECT_FALSE(local->remoteOperationsPending());

    // Built from a dictionary that brings its own codes, which makes it a user code set. It goes
    // to database_, where remote refresh is on, so its kind alone must prevent the request.
    const auto user = TovrinCodeSet::initWithBackingStore(
        store_.get(), Dictionary::make({{"uuid", "USER"}, {"brand", "B"}, {"cat", "M"}, {"type", 23}, {"method", "gc"},
                                        {"codes", Dictionary::make()}}));
    database_->fetchTovrinCodeSet(user);
    EXPECT_FALSE(database_->remoteOperationsPending());
    // Reports are delivered while the run loop turns, so it runs briefly before the empty list is
    // taken as proof.
    RunLoop::main().runForInterval(0.05);
    EXPECT_TRUE(delegate_.events.empty());
}

TEST_F(RemoteRefreshTest, AfterResetNoReportArrives) {
    const std::string uuid = uniqueUUID();
    ASSERT_TRUE(objectStore_->put("ZE-3/" + uuid + ".plist", CodeSetObjectStore::codeSetFile({{"POWER ON", "p"}})));
    // The object exists and has no local copy, so without the reset this fetch would end in an
    // "updated" event.
    database_->fetchTovrinCodeSet(codeSet(uuid));
    database_->reset();
    // Checked before the run loop turns again: reset drops the pending work at once and not when
    // an answer comes in.
    EXPECT_FALSE(database_->remoteOperationsPending());
    // Gives a late answer from the loopback server time to arrive, so a report that outlived the
    // reset would be recorded.
    RunLoop::main().runForInterval(0.3);
    EXPECT_TRUE(delegate_.events.empty());
}

}  // namespace
