// The code-set monitor and its checkers: ping rules over the stored index version and running
// states, the validation queue against s3rver (each code set once, three tries for a failing one),
// the deferred first ping, user-code matching after the start-up delay, lent databases.

#include <algorithm>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "codesets/BackingStore.h"
#include "codesets/CodeSetIndex.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/KnownCodeSets.h"
#include "foundation/DataHelpers.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/CodeSetObjectStore.h"
#include "support/LogCapture.h"
#include "support/URLConnectionTestSupport.h"
#include "CodeSetsTestSupport.h"

namespace {

// Exercises the code-set monitor: when a ping starts validation, how the validation queue is
// worked off, what lookups set in motion, and how databases are lent out. A test prepares stored
// files, builds the monitor with very short delays, triggers it, and then waits for timers and
// downloads to take effect. Results are read from the log, from the code-set notifications, and
// from the devices handed to this delegate. Work on the user checker's queue belongs to the main
// thread, so calls from other threads show their effect there only once the main loop runs.
struct MonitorDelegate : TovrinCodeSetMonitorDelegate {
    Array devices = Array::make();
    std::optional<Array> userDevices;
    // One entry for each callback, so a test can tell a single update with several devices from
    // several updates.
    std::vector<Array> updatedDevices;
    Array tovrinCodeSetMonitorCodeSetsNeedValidating(TovrinCodeSetMonitor&) override { return devices; }
    std::optional<Array> tovrinCodeSetMonitorUserCodeSetsNeedValidation(TovrinCodeSetMonitor&) override { return userDevices; }
    void tovrinCodeSetMonitorUserCodeSetsValidationUpdatedDevices(TovrinCodeSetMonitor&, const Array& updated) override {
        updatedDevices.push_back(updated);
    }
};

// With an empty UUID the key is left out of the record altogether, which is how a device without a
// code set looks to the monitor.
Value device(const std::string& codeSetUUID, const std::string& method = "gc", const std::string& brand = "Acme",
             const std::string& model = "X1") {
    MutableDictionary record = MutableDictionary::make({{"brand", brand}, {"cat", model}, {"type", 23}, {"method", method}});
    if (!codeSetUUID.empty()) record.setObject(Value(codeSetUUID), "codesetuuid");
    return Value(record.copy());
}

class TovrinCodeSetMonitorTest : public ::testing::Test {
protected:
    // The store is started once for the whole suite. If that fails the pointer stays null and the
    // reason is kept, so tests that need it can skip while the others still run.
    static void SetUpTestSuite() { objectStore_ = CodeSetObjectStore::start(&whyNot_); }
    static void TearDownTestSuite() { objectStore_.reset(); }

    void SetUp() override {
        // Some monitor state lasts for the whole process, such as whether the no-update line has
        // been logged. Without the reset, results would depend on the order of the tests.
        TovrinCodeSetMonitor::resetProcessFlags();
        UserDefaults& defaults = UserDefaults::standardUserDefaults();
        // The index version and the running states are kept in user defaults, so a value left by
        // one test would change what the next ping does.
        for (const char* key : {TovrinCodeSetMonitor::lastIndexVersionKey, TovrinCodeSetMonitor::codeSetsValidationKey,
                                TovrinCodeSetMonitor::userCodeSetsValidationKey})
            defaults.removeObjectForKey(key);
        // The counter gives every test its own cache directory, so no test finds files written by
        // another.
        store_ = BackingStore::initWithCacheDirectory(testPath("monitor-" + std::to_string(++counter_)).string(), BackingStore::typeBlob);
        store_->setDelegate(&keys_);
        notifications_ = NotificationCenter::defaultCenter().addObserverForName(
            TovrinCodeSetNotification, nullptr, nullptr,
            [this](const Notification& notification) { notified_.push_back(notification.userInfo.stringForKey("codeSetUUID").value_or("")); });
    }
    void TearDown() override {
        // The monitor was given the store and the delegate by reference or pointer, so it goes
        // first, while both still exist.
        monitor_.reset();
        NotificationCenter::defaultCenter().removeObserver(notifications_);
    }
    // Called by each test instead of the set-up, so that a test can write the index or code sets
    // before the monitor exists. The delays are cut to fractions of a second but stay above zero,
    // which leaves time to check the state before they expire.
    void makeMonitor() {
        TovrinCodeSetMonitorTiming timing;
        timing.validationInterval = 0.01;
        timing.firstPingDelay = 0.1;
        timing.userCheckerStartupDelay = 0.05;
        timing.downloads = {5.0, 0, 1, 0.01};
        monitor_ = std::make_unique<TovrinCodeSetMonitor>(*store_, &delegate_, timing);
    }
    // The counter separates names within a run and the process id separates runs, so an object
    // left in the store is not taken for a new one.
    std::string uniqueUUID() { return "M-" + std::to_string(++counter_) + "-" + std::to_string(::getpid()); }
    // The index is stored the way the monitor reads it, archived and then compressed with gzip.
    // The function returns nothing because a fatal assertion needs a void function.
    void writeIndex(std::vector<CodeSetIndexEntry> entries) {
        const auto index = CodeSetIndex::indexWithEntries(std::move(entries));
        ASSERT_TRUE(store_->writeData(*compressGZip(*index->archivedData()), TovrinCodeSets::indexFileName));
    }

    static inline std::unique_ptr<CodeSetObjectStore> objectStore_;
    static inline std::string whyNot_;
    static inline int counter_ = 0;
    LogCapture log_;
    TestStoreKeys keys_;
    std::unique_ptr<BackingStore> store_;
    MonitorDelegate delegate_;
    std::unique_ptr<TovrinCodeSetMonitor> monitor_;
    ObserverToken notifications_;
    std::vector<std::string> notified_;
};

// The index version in use is 1. With no stored version it is simply recorded and nothing is
// queued, while a different one starts validation. The stored 7 is higher than 1 and still counts
// as old, so versions need not grow. A matching version queues nothing unless validation was still
// marked as running, in which case it is resumed.
TEST_F(TovrinCodeSetMonitorTest, PingFollowsTheStoredIndexVersionAndRunningStates) {
    delegate_.devices = Array::make({device("A-UUID")});
    struct Case {
        const char* name;
        std::optional<std::int64_t> storedVersion;
        bool validationRunning;
        const char* logged;
        bool queues;
    };
    for (const Case& c : {Case{"fresh install", std::nullopt, false, "TovrinCodeSets: overriding initial version (skipping code sets check)", false},
                          Case{"old version", 7, false, "TovrinCodeSets: updating index...", true},
                          Case{"current", 1, false, "TovrinCodeSets: no updates needed (index version: 1)", false},
                          Case{"resumed", 1, true, "TovrinCodeSets: code set validation running", true}}) {
        SCOPED_TRACE(c.name);
        TovrinCodeSetMonitor::resetProcessFlags();
        makeMonitor();
        monitor_->setLastIndexVersion(c.storedVersion);
        monitor_->setCodeSetValidationRunning(c.validationRunning);
        monitor_->ping();
        EXPECT_TRUE(log_.logged(c.logged)) << log_.text();
        EXPECT_EQ(monitor_->lastIndexVersion(), 1);
        // The delegate offers one device, so a ping that starts or resumes validation queues
        // exactly one code set.
        EXPECT_EQ(monitor_->codeSetValidationQueueCount(), c.queues ? 1u : 0u);
        EXPECT_EQ(monitor_->validationTimerRunning(), c.queues);
        EXPECT_EQ(monitor_->isCodeSetValidationRunning(), c.queues);
        // Ends this row's timer and queue before the next row builds its own monitor on the same
        // store.
        monitor_.reset();
    }
}

TEST_F(TovrinCodeSetMonitorTest, TheNoUpdateLineIsLoggedOncePerProcess) {
    makeMonitor();
    monitor_->setLastIndexVersion(1);
    monitor_->ping();
    monitor_->ping();
    const std::string text = log_.text();
    const std::string line = "TovrinCodeSets: no updates needed (index version: 1)";
    EXPECT_NE(text.find(line), std::string::npos);
    // The first and the last match are at the same position, so the line occurs exactly once
    // although ping ran twice.
    EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST_F(TovrinCodeSetMonitorTest, TheFirstPingCanBeDeferred) {
    makeMonitor();
    monitor_->setDelayFirstPing(true);
    monitor_->ping();
    EXPECT_FALSE(monitor_->lastIndexVersion());  // nothing happened yet
    EXPECT_TRUE(waitFor([&] { return monitor_->lastIndexVersion() == 1; }, 5));
    // Clearing the version makes the next ping's work visible again. It must be back immediately,
    // without waiting, because only the first ping is deferred.
    monitor_->setLastIndexVersion(std::nullopt);
    monitor_->ping();  // later pings run at once
    EXPECT_EQ(monitor_->lastIndexVersion(), 1);
}

TEST_F(TovrinCodeSetMonitorTest, QueueingTakesEachCodeSetOnceAndNeverHomeKit) {
    makeMonitor();
    // Of the four records two are queued: the second "SAME" is dropped although its method
    // differs, since the UUID alone identifies a code set, and the "hk" record is left out.
    monitor_->queueCodeSetsForValidation(Array::make({device("SAME"), device("SAME", "ip"), device("HK", "hk"), device("OTHER")}));
    EXPECT_EQ(monitor_->codeSetValidationQueueCount(), 2u);
    EXPECT_TRUE(monitor_->isCodeSetValidationRunning());
    // Queueing while the timer runs clears the running state; the timer goes on.
    monitor_->queueCodeSetsForValidation(Array::make({device("THIRD")}));
    EXPECT_EQ(monitor_->codeSetValidationQueueCount(), 3u);
    EXPECT_FALSE(monitor_->isCodeSetValidationRunning());
    EXPECT_TRUE(monitor_->validationTimerRunning());
}

TEST_F(TovrinCodeSetMonitorTest, ValidationRefreshesEveryCodeSetThenStops) {
    // A skip inside a helper would not end the test, so each test that needs the store skips here.
    if (!objectStore_) GTEST_SKIP() << whyNot_;
    const std::string fresh = uniqueUUID();
    const std::string current = uniqueUUID();
    ASSERT_TRUE(objectStore_->put("ZE-3/" + fresh + ".plist", CodeSetObjectStore::codeSetFile({{"POWER ON", "fresh"}})));
    ASSERT_TRUE(objectStore_->put("ZE-3/" + current + ".plist", CodeSetObjectStore::codeSetFile({{"POWER ON", "current"}})));
    ASSERT_TRUE(store_->writeData(CodeSetObjectStore::codeSetFile({{"POWER ON", "current"}}), current + ".plist"));
    // A date one hour ahead makes the local copy newer than the object just uploaded, so it counts
    // as current and is not fetched again.
    ASSERT_TRUE(store_->assignModificationDate(Date::now().dateByAddingTimeInterval(3600), current + ".plist"));
    makeMonitor();
    // The third record repeats the first UUID with another method and must not cause a second
    // download.
    monitor_->queueCodeSetsForValidation(Array::make({device(fresh), device(current), device(fresh, "ip")}));
    ASSERT_TRUE(waitFor([&] { return !monitor_->validationTimerRunning(); }, 20));
    // Only the code set that was really replaced is announced; the current one leaves just a log
    // line.
    EXPECT_EQ(notified_, std::vector<std::string>{fresh});
    EXPECT_TRUE(log_.logged("TovrinCodeSets: up-to-date code set Acme, X1, 23, gc, 1"));
    EXPECT_FALSE(monitor_->isCodeSetValidationRunning());
    EXPECT_EQ(monitor_->codeSetValidationQueueCount(), 0u);
    // Reads the code back through the monitor, which shows that the download was stored and not
    // merely announced.
    EXPECT_EQ(monitor_->lookupCodeSetSimpleWithDevice(*device(fresh).asDictionary())->codeWithName("POWER ON"), Value("fresh"));
}

TEST_F(TovrinCodeSetMonitorTest, AFailingCodeSetIsTriedThreeTimesThenGivenUp) {
    if (!objectStore_) GTEST_SKIP() << whyNot_;
    // Nothing is uploaded under this UUID, so every attempt to fetch it fails.
    const std::string missing = uniqueUUID();
    makeMonitor();
    monitor_->queueCodeSetsForValidation(Array::make({device(missing)}));
    ASSERT_TRUE(waitFor([&] { return !monitor_->validationTimerRunning(); }, 20));
    const std::string text = log_.text();
    std::size_t failures = 0;
    // Each search starts one character after the last match, so every failure line is counted
    // once.
    for (std::size_t at = text.find("TovrinCodeSets: failed to update code set"); at != std::string::npos;
         at = text.find("TovrinCodeSets: failed to update code set", at + 1))
        ++failures;
    EXPECT_EQ(failures, 3u);
    EXPECT_TRUE(log_.logged("TovrinCodeSets: unable to update code set " + missing));
    // A code set that has been given up must leave the error queue too, or validation would never
    // come to an end.
    EXPECT_EQ(monitor_->codeSetErrorQueueCount(), 0u);
    EXPECT_FALSE(monitor_->isCodeSetValidationRunning());
}

TEST_F(TovrinCodeSetMonitorTest, ALookupDownloadsACodeSetWithoutCodes) {
    if (!objectStore_) GTEST_SKIP() << whyNot_;
    const std::string uuid = uniqueUUID();
    ASSERT_TRUE(objectStore_->put("ZE-3/" + uuid + ".plist", CodeSetObjectStore::codeSetFile({{"POWER ON", "p"}})));
    makeMonitor();
    // The lookup returns a code set at once, before its codes are there. They arrive later, and
    // the notification tells when.
    const auto codeSet = monitor_->lookupCodeSetWithDevice(*device(uuid).asDictionary());
    ASSERT_TRUE(codeSet);
    ASSERT_TRUE(waitFor([&] { return !notified_.empty(); }, 20));
    EXPECT_EQ(notified_, std::vector<std::string>{uuid});
    EXPECT_TRUE(log_.logged("TovrinCodeSets: check code set updated code set Acme, X1, 23, gc, 1"));
    // With its codes now stored, the next lookup starts no download.
    monitor_->lookupCodeSetWithDevice(*device(uuid).asDictionary());
    EXPECT_FALSE(monitor_->tovrinCodeSetChecker()->tovrinCodeSets()->remoteOperationsPending());
}

// Each lookup checks the device's alternate records as well, the same record looked up again too:
// an alternate whose codes appear later is downloaded by the next lookup.
TEST_F(TovrinCodeSetMonitorTest, EveryLookupChecksTheAlternateRecords) {
    if (!objectStore_) GTEST_SKIP() << whyNot_;
    const std::string extension = kCodeSetSonyBluRayExtension;
    const std::string guide = kCodeSetSonyBluRayGuide;
    const Dictionary player = *device(kCodeSetSonyBluRay2012, "ip").asDictionary();
    // Only one of the two alternates exists at first, so the first lookup can bring in the
    // extension but not the guide.
    ASSERT_TRUE(objectStore_->put("ZE-3/" + extension + ".plist", CodeSetObjectStore::codeSetFile({{"UP", "u"}})));
    makeMonitor();
    monitor_->lookupCodeSetWithDevice(player);
    // Searches the list instead of comparing all of it, since the order and number of other
    // announcements do not matter here.
    ASSERT_TRUE(waitFor([&] { return std::find(notified_.begin(), notified_.end(), extension) != notified_.end(); }, 20));
    ASSERT_TRUE(objectStore_->put("ZE-3/" + guide + ".plist", CodeSetObjectStore::codeSetFile({{"GUIDE", "g"}})));
    monitor_->lookupCodeSetWithDevice(player);
    EXPECT_TRUE(waitFor([&] { return std::find(notified_.begin(), notified_.end(), guide) != notified_.end(); }, 20));
}

TEST_F(TovrinCodeSetMonitorTest, DevicesWithoutACodeSetGetOneFromTheIndexAfterTheStartUpDelay) {
    // The entry matches the Acme device by brand, model and type; nothing in the index fits the
    // device named Nobody.
    writeIndex({{{"Acme", "X1", Value(23), std::nullopt}, "FROM-INDEX"}});
    makeMonitor();
    const Value known = device("");
    const Value unknown = device("", "gc", "Nobody", "Z9");
    // A device without a code set yields nothing now, but the lookup puts it in the user checker's
    // queue.
    EXPECT_FALSE(monitor_->lookupCodeSetWithDevice(*known.asDictionary()));
    EXPECT_FALSE(monitor_->lookupCodeSetWithDevice(*unknown.asDictionary()));
    monitor_->lookupCodeSetWithDevice(*device("", "hk").asDictionary());  // HomeKit: never handed over
    // The start-up delay can end only while the main loop runs, so until the wait below the two
    // devices stay queued.
    EXPECT_FALSE(monitor_->tovrinUserCodeSetChecker()->readyForProcessing());
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 2u);
    ASSERT_TRUE(waitFor([&] { return !delegate_.updatedDevices.empty(); }, 10));
    ASSERT_EQ(delegate_.updatedDevices.size(), 1u);
    // Just the matched device is passed to the delegate. The unmatched one is only logged, yet it
    // leaves the queue as well.
    ASSERT_EQ(delegate_.updatedDevices[0].count(), 1u);
    EXPECT_EQ(delegate_.updatedDevices[0].objectAtIndex(0).objectForKey("codesetuuid"), Value("FROM-INDEX"));
    EXPECT_TRUE(log_.logged("TovrinCodeSets: up-to-date user codes supplement device Nobody, Z9, 23, gc"));
    EXPECT_TRUE(known.objectForKey("codesetuuid").isNil());  // the queued record itself is unchanged
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 0u);
}

// Reading a command's codes checks the device as a lookup does: one without a code set goes to
// the user checker, on the main thread or handed to it.
TEST_F(TovrinCodeSetMonitorTest, ReadingCommandCodesChecksTheDeviceAsALookupDoes) {
    makeMonitor();
    // Starts as true so that a false afterwards shows that the call has set it.
    bool found = true;
    EXPECT_TRUE(monitor_->commandCodesWithDevice(*device("", "gc", "Nobody", "Z9").asDictionary(), "POWER", found).code.isNil());
    EXPECT_FALSE(found);
    monitor_->commandCodesWithDevice(*device("", "hk").asDictionary(), "POWER", found);  // HomeKit: never handed over
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 1u);
    // Joining the thread blocks the main loop, so the handed-over check cannot have run when the
    // count is read next. The wait after that runs the loop, and the count goes from 1 to 2.
    std::thread([&] {
        bool elsewhere = true;
        monitor_->commandCodesWithDevice(*device("", "gc", "Other", "M").asDictionary(), "POWER", elsewhere);
        EXPECT_FALSE(elsewhere);
    }).join();
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 1u);  // not touched off the main thread
    EXPECT_TRUE(waitFor([&] { return monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount() == 2; }, 5));
}

// Read without the checks, a command's codes leave them to the caller, which runs them once the
// command has gone out: the same checks, on the main thread or handed to it.
TEST_F(TovrinCodeSetMonitorTest, CommandCodesReadUncheckedLeaveTheChecksToTheCaller) {
    makeMonitor();
    const Value nobody = device("", "gc", "Nobody", "Z9");
    bool found = true;
    EXPECT_TRUE(monitor_->commandCodesWithDeviceUnchecked(*nobody.asDictionary(), "POWER", found).code.isNil());
    EXPECT_FALSE(found);
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 0u);
    // The result of the unchecked read is passed on, so the check knows whether codes were found
    // without reading them again.
    monitor_->checkAfterLookup(*nobody.asDictionary(), found);
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 1u);
    std::thread([&] {
        bool elsewhere = true;
        const Value other = device("", "gc", "Other", "M");
        monitor_->commandCodesWithDeviceUnchecked(*other.asDictionary(), "POWER", elsewhere);
        monitor_->checkAfterLookup(*other.asDictionary(), elsewhere);
    }).join();
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 1u);  // not touched off the main thread
    EXPECT_TRUE(waitFor([&] { return monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount() == 2; }, 5));
}

TEST_F(TovrinCodeSetMonitorTest, LookupsFromOtherThreadsHandTheirChecksToTheMainLoop) {
    makeMonitor();
    std::vector<std::thread> threads;
    // Each thread uses a brand of its own, so the four devices are distinct and all of them must
    // reach the queue. The record lives only inside its thread, so whatever is handed over needs
    // its own hold on the data.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([this, i] {
            const Value record = device("", "gc", "Brand" + std::to_string(i), "M");
            EXPECT_FALSE(monitor_->lookupCodeSetWithDevice(*record.asDictionary()));
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 0u);  // not touched off the main thread
    EXPECT_TRUE(waitFor([&] { return monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount() == 4; }, 5));
}

TEST_F(TovrinCodeSetMonitorTest, RecordsThatAllHaveACodeSetAreIgnoredByTheUserChecker) {
    makeMonitor();
    // The checker is called directly with records that already name a code set. It has nothing to
    // find for them and queues neither.
    monitor_->tovrinUserCodeSetChecker()->checkUserCodeSetsForDevices(Array::make({device("A"), device("B")}));
    EXPECT_EQ(monitor_->tovrinUserCodeSetChecker()->queuedDeviceCount(), 0u);
}

TEST_F(TovrinCodeSetMonitorTest, LentDatabasesAreReusedWhileIdleAndCurrent) {
    writeIndex({{{"Acme", "X1", Value(23), std::nullopt}, "U"}});
    makeMonitor();
    TovrinCodeSetsDelegate first, second;
    // A database is lent to a delegate, which also identifies the borrower on return, so without
    // one there is nothing to lend.
    EXPECT_FALSE(monitor_->checkoutTovrinCodeSets(nullptr));
    const auto lent = monitor_->checkoutTovrinCodeSets(&first);
    ASSERT_TRUE(lent);
    ASSERT_TRUE(lent->loadIndexFile());
    // The first database is still out, so a second one is created. It is never returned, which
    // matters for the counts at the end.
    EXPECT_NE(monitor_->checkoutTovrinCodeSets(&second), lent);  // still lent to the first
    monitor_->returnTovrinCodeSets(lent, &second);                // not its borrower: stays lent
    EXPECT_EQ(lent->delegate(), &first);
    monitor_->returnTovrinCodeSets(lent, &first);
    // Once its real borrower has given it back, the same database is handed out again instead of a
    // new one being made.
    EXPECT_EQ(monitor_->checkoutTovrinCodeSets(&second), lent);
    monitor_->returnTovrinCodeSets(lent, &second);
    // Both databases still count here: the returned one is idle but kept for reuse, and the other
    // is still with its borrower.
    EXPECT_EQ(monitor_->lentTovrinCodeSetsCount(), 2u);
    monitor_->handleMemoryWarning();  // the idle one goes, the one still lent stays
    EXPECT_EQ(monitor_->lentTovrinCodeSetsCount(), 1u);
}

}  // namespace
