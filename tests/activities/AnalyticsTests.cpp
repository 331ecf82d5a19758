// Usage analytics of activities ("aa") and devices ("da"): what a use records, when it is
// written, what validation prunes, how devices rank, and that nothing is lost across threads or
// at shut-down.

#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activities/ActivityAnalytics.h"
#include "activities/DeviceAnalytics.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

#include "ActivityFixtures.h"

namespace {

// The node name under which this process records its uses. An activity's record has one entry per
// node, so a fixed name makes the path to it predictable.
constexpr const char* kNode = "NODE-1";

// A fixed zone with daylight-saving changes, so that days are the same wherever the test runs.
class ZoneGuard {
public:
    // Setting the variable is not enough: tzset makes the C library read it again. The zone is
    // state of the whole process, so a guard should be created before threads that work with local
    // time are started.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // The old zone is restored, or the variable removed if there was none, and the library is told
    // again. Without this the chosen zone would leak into later tests.
    ~ZoneGuard() {
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when the variable did not exist, which is not the same as existing with an empty
    // value.
    std::optional<std::string> previous_;
};

// Noon is the default hour because it keeps a date well clear of midnight and of the nightly clock
// changes.
Date localTime(int year, int month, int day, int hour = 12) {
    std::tm parts{};
    // The C structure counts years from 1900 and months from 0, so March 2026 is stored as 126 and
    // 2.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    // A negative flag lets mktime decide from the zone whether summer time applies. A fixed 0 or 1
    // would shift some of the dates by an hour.
    parts.tm_isdst = -1;
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(std::mktime(&parts)));
}

// The document is fetched anew on each call, so the helpers below see what has been written since
// the last look rather than an old copy.
Dictionary document() { return TovrinConfiguration::shared().tovrinData(); }
// A missing step on the path yields nil and not an error, so tests can check for an absent record
// with the same helper.
Value activityRecords(std::string_view activity) { return document().objectForKey("state").objectForKey("aa").objectForKey(activity); }
Value nodeRecord(std::string_view activity, std::string_view node = kNode) { return activityRecords(activity).objectForKey(node); }
Value deviceEntry(std::string_view deviceID) { return document().objectForKey("state").objectForKey("da").objectForKey(deviceID); }
// Counts are kept per day, keyed by the day's text in the form 2026-03-08.
Value countOn(std::string_view deviceID, std::string_view day) { return deviceEntry(deviceID).objectForKey("lastUsedCount").objectForKey(day); }

// Device uses count only when this flag is true, so tests that expect a count pass these
// parameters.
Dictionary userPress() { return Dictionary::make({{"userInitiated", true}}); }

class AnalyticsTest : public ::testing::Test {
protected:
    // The node name is set after the configuration is installed and before a test records
    // anything, since it becomes a key in the written records.
    void SetUp() override {
        install();
        TovrinGranule::setPairStateForTesting(0);
        ActivityAnalytics::shared().setNodeIdentifierForTesting(std::string(kNode));
    }
    // The order matters: recorded uses are written later, so flush must run while the node name
    // and the configuration are still in place. Otherwise a left-over use could end up in the next
    // test's document, because both objects are shared by the whole process.
    void TearDown() override {
        ActivityAnalytics::shared().flush();
        ActivityAnalytics::shared().setNodeIdentifierForTesting(std::nullopt);
        TovrinGranule::setPairStateForTesting(std::nullopt);
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
    }

    // Room R-1: activities A-1 (opening the TV), A-2 (a macro), A-OFF; an IR TV, a "hk" light, the special device kind and an ecobee
    // hub with thermostats T1 (assigned to room R-2) and T2. Room R-2: nothing of its own.
    static void install(std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
        // The porch has no address, so it can be identified only by its name. Later tests refer to
        // it as D-ECO/Porch, beside T1 and T2, which go by address.
        MutableArray manifest = MutableArray::make({Dictionary::make({{"address", "T1"}, {"name", "Hall"}}),
                                                    Dictionary::make({{"address", "T2"}, {"name", "Den"}}),
                                                    Dictionary::make({{"name", "Porch"}})});
        // The override moves T1 to room R-2 although its hub is listed in R-1. The ranking tests
        // depend on this difference between where a hub stands and where its items belong.
        MutableArray devices = MutableArray::make({
            MutableDictionary::make({{"uuid", "D-TV"}, {"type", 23}, {"method", "ir"}, {"codesetuuid", "TV-CS"}}),
            MutableDictionary::make({{"uuid", "D-HK"}, {"type", 32}, {"method", "hk"}}),
            MutableDictionary::make({{"uuid", "D-SP"}, {"type", 1}, {"codesetuuid", kCodeSetWeMo}}),
            MutableDictionary::make({{"uuid", "D-ECO"},
                                     {"type", 29},
                                     {"codesetuuid", kCodeSetEcobee},
                                     {"manifest", manifest},
                                     {"moverride", Dictionary::make({{"T1", Dictionary::make({{"roomuuid", "R-2"}})}})}}),
        });
        MutableArray rooms = MutableArray::make({
            MutableDictionary::make({{"uuid", "R-1"},
                                     {"devices", devices},
                                     {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A-1"}, {"open", "D-TV"}}),
                                                                     MutableDictionary::make({{"uuid", "A-2"}}),
                                                                     MutableDictionary::make({{"uuid", "A-OFF"}, {"type", "off"}})})}}),
            MutableDictionary::make({{"uuid", "R-2"}, {"devices", MutableArray::make()}, {"sources", MutableArray::make()}}),
        });
        // The extra pairs go into the configuration next to the rooms, which is how tests preset
        // stored analytics or paired devices.
        installHubConfiguration(rooms, more);
    }
};

// --- Activity analytics -------------------------------------------------------------------------

TEST_F(AnalyticsTest, StartingTwiceKeepsTheFirstStartAndAStopLetsTheNextStartCount) {
    ActivityAnalytics& analytics = ActivityAnalytics::shared();
    analytics.startActivity("A-1");
    // Recording returns before the record is written, so each step flushes before it reads the
    // document.
    analytics.flush();
    const std::optional<Date> first = nodeRecord("A-1").objectForKey("lastUsed").asDate();
    ASSERT_TRUE(first);
    EXPECT_EQ(nodeRecord("A-1").objectForKey("running"), Value(true));

    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later start has a later time
    analytics.startActivity("A-1");
    analytics.flush();
    // A second start while the activity is running must leave the time alone, so that it tells
    // when the current run began and not when it was last asked for.
    EXPECT_EQ(nodeRecord("A-1").objectForKey("lastUsed").asDate(), first);

    analytics.stopActivity("A-1");
    analytics.flush();
    // A stop removes the key instead of storing false, so readers test for its presence. The time
    // of the start is kept.
    EXPECT_TRUE(nodeRecord("A-1").objectForKey("running").isNil());
    EXPECT_EQ(nodeRecord("A-1").objectForKey("lastUsed").asDate(), first);

    analytics.startActivity("A-1");
    analytics.flush();
    EXPECT_GT(*nodeRecord("A-1").objectForKey("lastUsed").asDate(), *first);
    EXPECT_EQ(nodeRecord("A-1").objectForKey("running"), Value(true));
}

TEST_F(AnalyticsTest, AStopOfAnActivityThatIsNotRunningWritesNothing) {
    // The number of saves is compared as well as the content, because a write that changes nothing
    // would still cost a save and leave the document looking the same.
    const std::uint64_t saves = TovrinGranule::persistSaveCount();
    ActivityAnalytics::shared().stopActivity("A-1");
    ActivityAnalytics::shared().flush();
    EXPECT_EQ(TovrinGranule::persistSaveCount(), saves);
    EXPECT_TRUE(activityRecords("A-1").isNil());
}

TEST_F(AnalyticsTest, OtherUsesSetLastUsedWithoutMarkingTheActivityRunning) {
    using Use = void (ActivityAnalytics::*)(std::string_view);
    // The four kinds of use share a signature, so one loop can call them through member pointers
    // and hold them to the same rule.
    const std::pair<const char*, Use> uses[] = {{"popup", &ActivityAnalytics::popupActivity},
                                                {"action", &ActivityAnalytics::actionActivity},
                                                {"toggle", &ActivityAnalytics::toggleActivity},
                                                {"system off", &ActivityAnalytics::systemOffActivity}};
    for (const auto& [name, use] : uses) {
        SCOPED_TRACE(name);
        // Installing again clears the record of the previous kind; without it, a kind that wrote
        // nothing would pass on the time left by the one before.
        install();
        const Date before = Date::now();
        (ActivityAnalytics::shared().*use)("A-2");
        ActivityAnalytics::shared().flush();
        const std::optional<Date> used = nodeRecord("A-2").objectForKey("lastUsed").asDate();
        ASSERT_TRUE(used);
        // Equality is allowed since the clock may not have advanced between the two readings.
        EXPECT_GE(*used, before);
        EXPECT_TRUE(nodeRecord("A-2").objectForKey("running").isNil());
    }
}

TEST_F(AnalyticsTest, ARecordOfAnotherNodeIsKeptBesideThisNodesAndTheLatestUseIsTheMostRecent) {
    // This time lies in 2001, so a use recorded during the test is certain to be later.
    const Date other = Date::dateWithTimeIntervalSince1970(1'000'000'000);
    install({{"state", Dictionary::make({{"aa", Dictionary::make({{"A-1", Dictionary::make({{"NODE-2", Dictionary::make({{"lastUsed", other}})}})}})}})}});
    // This node has no record yet, so the most recent use has to come from the other node.
    EXPECT_EQ(ActivityAnalytics::shared().analyticsForActivity("A-1")->objectForKey("mru"), Value(other));

    ActivityAnalytics::shared().actionActivity("A-1");
    ActivityAnalytics::shared().flush();
    EXPECT_EQ(nodeRecord("A-1", "NODE-2").objectForKey("lastUsed"), Value(other));
    const std::optional<Dictionary> analytics = ActivityAnalytics::shared().analyticsForActivity("A-1");
    ASSERT_TRUE(analytics);
    EXPECT_EQ(analytics->objectForKey("uuid"), Value("A-1"));
    // After a use here, the newer of the two times wins, while the other node's record stays
    // untouched. Writing must therefore merge into the activity's entry and not replace it.
    EXPECT_EQ(analytics->objectForKey("mru"), nodeRecord("A-1").objectForKey("lastUsed"));

    EXPECT_FALSE(ActivityAnalytics::shared().analyticsForActivity(""));
    // A known activity that was not used gives a dictionary without a time, whereas an empty
    // identifier gives no dictionary at all. Callers have to handle the two cases separately.
    EXPECT_FALSE(ActivityAnalytics::shared().analyticsForActivity("A-2")->containsKey("mru"));
}

TEST_F(AnalyticsTest, AnEmptyNodeIdentifierDropsTheUseWithALogLine) {
    LogCapture log;
    // The node name is the key of the record, so without one there is no place to store the use.
    // It is dropped and logged rather than written under an empty key.
    ActivityAnalytics::shared().setNodeIdentifierForTesting(std::string());
    ActivityAnalytics::shared().startActivity("A-1");
    ActivityAnalytics::shared().flush();
    EXPECT_TRUE(log.logged("startedActivity: missing device uuid"));
    EXPECT_TRUE(activityRecords("A-1").isNil());
}

TEST_F(AnalyticsTest, ResetRemovesEveryRecordOfTheActivity) {
    ActivityAnalytics::shared().startActivity("A-1");
    // There is no flush between the start and the reset, so both are still waiting. They must be
    // carried out in the order of the calls, or the start would bring the record back after the
    // reset.
    ActivityAnalytics::shared().resetActivity("A-1");
    ActivityAnalytics::shared().flush();
    EXPECT_TRUE(activityRecords("A-1").isNil());
}

TEST_F(AnalyticsTest, UsesRecordedFromManyThreadsAreAllWrittenInTheOrderEachThreadMadeThem) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Threads 1 and 3 use A-1, threads 0 and 2 use A-2, and thread 0 also starts and stops
            // A-1. Both records are therefore written by competing threads.
            const std::string activity = t % 2 ? "A-1" : "A-2";
            for (int i = 0; i < 25; ++i) {
                ActivityAnalytics::shared().actionActivity(activity);
                if (t == 0) ActivityAnalytics::shared().startActivity("A-1");
                if (t == 0) ActivityAnalytics::shared().stopActivity("A-1");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Flushing after the joins guarantees that no further use can arrive, so the document holds
    // the final state when it is read.
    ActivityAnalytics::shared().flush();
    EXPECT_TRUE(nodeRecord("A-1").objectForKey("lastUsed").asDate());
    EXPECT_TRUE(nodeRecord("A-2").objectForKey("lastUsed").asDate());
    // Thread 0 always stopped after starting: whatever ran between, the last word is the stop.
    EXPECT_TRUE(nodeRecord("A-1").objectForKey("running").isNil());
}

TEST_F(AnalyticsTest, RunningActivitiesRecordStartsActionsAndTheStopThatSystemOffCauses) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Here the uses are recorded by running activities through the configuration, not by calling
    // the analytics directly.
    configuration.runActivityUUID("A-1", Value());
    configuration.runActivityUUID("A-2", Value());  // a macro: A-1 goes on running
    ActivityAnalytics::shared().flush();
    EXPECT_EQ(nodeRecord("A-1").objectForKey("running"), Value(true));
    EXPECT_TRUE(nodeRecord("A-2").objectForKey("lastUsed").asDate());
    EXPECT_TRUE(nodeRecord("A-2").objectForKey("running").isNil());

    // Turning the system off stops the running activity, so its mark must go, while the off
    // activity gets a time of use but no running mark of its own.
    configuration.runActivityUUID("A-OFF", Value());
    ActivityAnalytics::shared().flush();
    EXPECT_TRUE(nodeRecord("A-1").objectForKey("running").isNil());
    EXPECT_TRUE(nodeRecord("A-OFF").objectForKey("lastUsed").asDate());
    EXPECT_TRUE(nodeRecord("A-OFF").objectForKey("running").isNil());
}

TEST_F(AnalyticsTest, RecordingAUseNeverWaitsForTheConfigurationWriter) {
    DeviceAnalytics analytics;
    // The two promises make the order certain without sleeping: one says that the writer has the
    // lock, the other tells it to let go.
    std::promise<void> release;
    std::promise<void> held;
    // Another writer holds the configuration for as long as the test wants.
    std::thread writer([&] {
        TovrinGranule::ScopedConfigLock lock("RecordingAUseNeverWaitsForTheConfigurationWriter");
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // The calls run in a thread of their own so that a blocked one can be noticed. The future is
    // declared after the counter, and its destructor waits for the thread, so the counter outlives
    // the calls that use it.
    std::future<void> recorded = std::async(std::launch::async, [&analytics] {
        ActivityAnalytics::shared().startActivity("A-1");
        analytics.usedDeviceUUID("D-HK", Value(), userPress());
    });
    // The wait has a limit, so that a recording which does block shows up as a failed test and not
    // as one that hangs.
    const bool returned = recorded.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The lock is released and the thread joined before the assertion. A failed assertion leaves
    // the function at once, and destroying a thread that is still joinable would end the whole
    // program.
    release.set_value();
    writer.join();
    ASSERT_TRUE(returned) << "recording a use waited for the configuration writer";

    ActivityAnalytics::shared().flush();
    // The device counter has its own pending write, which the flush of the activity analytics does
    // not cover; stop writes it.
    analytics.stop();
    EXPECT_EQ(nodeRecord("A-1").objectForKey("running"), Value(true));
    EXPECT_EQ(countOn("D-HK", *DeviceAnalytics::dateStringFromDate(Date::now())), Value(1));
}

struct ActivityValidationCase {
    const char* name;
    Dictionary paired;  // remoteAccess
    Dictionary stored;  // "aa"
    // The number of removals that validation reports, which is also the number in its log line.
    std::int64_t changes;
    Value expected;  // "aa" afterwards
    const char* logLine;
};

TEST_F(AnalyticsTest, ActivityValidationPrunesDeletedActivitiesUnpairedNodesAndRetiredKeys) {
    const Date used = Date::dateWithTimeIntervalSince1970(1'500'000'000);
    const Dictionary paired = Dictionary::make({{"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P-1"}})})}});
    const Dictionary clean = Dictionary::make({{"A-1", Dictionary::make({{"P-1", Dictionary::make({{"lastUsed", used}})}})}});
    // What counts as one change depends on the level. A deleted activity counts once although it
    // holds two nodes, an unpaired node counts once, and retired keys count singly: count,
    // duration, restarted and started make 4. Node names are compared exactly, so "p-1" goes while
    // "P-1" stays. The singular "item" in the log line is used for 1 alone.
    const ActivityValidationCase cases[] = {
        {"nothing to change", paired, clean, 0, clean, "Upgraded 0 items in Tovrin Activity Analytics configuration."},
        {"deleted activity", paired,
         Dictionary::make({{"A-GONE", Dictionary::make({{"P-1", Dictionary::make()}, {"P-2", Dictionary::make()}})}}), 1,
         Dictionary::make(), "Upgraded 1 item in Tovrin Activity Analytics configuration."},
        {"unpaired node (case matters)", paired,
         Dictionary::make({{"A-1", Dictionary::make({{"P-1", Dictionary::make({{"lastUsed", used}})}, {"p-1", Dictionary::make()}})}}), 1,
         clean, "Upgraded 1 item in Tovrin Activity Analytics configuration."},
        {"retired keys", paired,
         Dictionary::make({{"A-1", Dictionary::make({{"P-1", Dictionary::make({{"lastUsed", used}, {"running", true}, {"count", 3},
                                                                                {"duration", 10}, {"restarted", 1}, {"started", used}})}})}}),
         4, Dictionary::make({{"A-1", Dictionary::make({{"P-1", Dictionary::make({{"lastUsed", used}, {"running", true}})}})}}),
         "Upgraded 4 items in Tovrin Activity Analytics configuration."},
    };
    for (const ActivityValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        install({{"remoteAccess", c.paired}, {"state", Dictionary::make({{"aa", c.stored}})}});
        LogCapture log;
        // The number is read after the installation, so that it covers nothing but what validation
        // does.
        const std::uint64_t saves = TovrinGranule::persistSaveCount();
        EXPECT_EQ(ActivityAnalytics::shared().validateAnalytics(), c.changes);
        EXPECT_EQ(document().objectForKey("state").objectForKey("aa"), c.expected);
        EXPECT_TRUE(log.logged(c.logLine));
        EXPECT_EQ(TovrinGranule::persistSaveCount(), saves);  // in place, no granules
    }
}

// --- Device analytics: counting and writing -----------------------------------------------------

TEST_F(AnalyticsTest, ThreeUsesInABurstRaiseTodaysCountByThreeInOneWrite) {
    DeviceAnalytics analytics;
    const std::string today = *DeviceAnalytics::dateStringFromDate(Date::now());
    // Three uses must share one save, which is why the number of saves is compared before and
    // after.
    const std::uint64_t saves = TovrinGranule::persistSaveCount();
    for (int i = 0; i < 3; ++i) analytics.usedDeviceUUID("D-HK", Value(), userPress());
    EXPECT_TRUE(analytics.persistencePending());
    EXPECT_TRUE(deviceEntry("D-HK").isNil());  // nothing written on the way
    // Readers are given the waiting uses together with the stored ones, so a ranking is current
    // even before the write.
    EXPECT_EQ(analytics.deviceAnalyticsDictForAllDevices().objectForKey("D-HK").objectForKey("lastUsedCount").objectForKey(today), Value(3));

    // Calling the timer's method directly performs the write at once and spares the test the real
    // delay.
    analytics.persistDeviceAnalyticsTimerDidFire();
    EXPECT_EQ(TovrinGranule::persistSaveCount(), saves + 1);
    EXPECT_EQ(countOn("D-HK", today), Value(3));
    EXPECT_FALSE(analytics.persistencePending());
    // The cache is dropped after a write. Keeping it would risk adding the same uses again; the
    // next use starts from the stored 3 and must end at 4, not at 1 or 7.
    EXPECT_FALSE(analytics.cachedDeviceAnalyticsDict());

    // The next use starts from what was written.
    analytics.usedDeviceUUID("D-HK", Value(), userPress());
    analytics.persistDeviceAnalyticsTimerDidFire();
    EXPECT_EQ(countOn("D-HK", today), Value(4));
}

TEST_F(AnalyticsTest, ThePendingWriteHappensOnItsOwnAfterTheDelay) {
    DeviceAnalytics analytics;
    // The delay is in seconds; a short one keeps the test quick while the write still comes from
    // the timer.
    analytics.setPersistDelayForTesting(0.05);
    analytics.usedDeviceUUID("D-SP", Value(), userPress());
    analytics.usedDeviceUUID("D-SP", Value(), userPress());
    // The run loop has to turn for the timer to fire, so the test runs it until the entry appears,
    // and gives up after ten seconds.
    ASSERT_TRUE(RunLoop::current()->runUntil([] { return !deviceEntry("D-SP").isNil(); }, 10.0));
    EXPECT_EQ(countOn("D-SP", *DeviceAnalytics::dateStringFromDate(Date::now())), Value(2));
    EXPECT_FALSE(analytics.persistencePending());
}

TEST_F(AnalyticsTest, UsesOfTheLastSecondsAreWrittenOnStopAndWhenTheCounterGoes) {
    const std::string today = *DeviceAnalytics::dateStringFromDate(Date::now());
    DeviceAnalytics stopped;
    stopped.usedDeviceUUID("D-HK", Value(), userPress());
    // Stopping writes at once what the timer would have written later, and leaves nothing pending.
    stopped.stop();
    EXPECT_EQ(countOn("D-HK", today), Value(1));
    EXPECT_FALSE(stopped.persistencePending());

    {
        // Leaving the block destroys the counter without a stop, so its destructor must do the
        // writing. It adds to the stored count, which takes D-HK from 1 to 2.
        DeviceAnalytics destroyed;
        destroyed.usedDeviceUUID("D-HK", Value(), userPress());
        destroyed.usedDeviceUUID("D-SP", Value(), userPress());
    }
    EXPECT_EQ(countOn("D-HK", today), Value(2));
    EXPECT_EQ(countOn("D-SP", today), Value(1));
}

TEST_F(AnalyticsTest, OnlyUserPressesOnHubItemsHomeKitAndTheSpecialKindCount) {
    struct Case {
        const char* name;
        const char* device;
        Value manifestParam;
        Dictionary params;
        const char* countedAs;  // nullptr: not counted
    };
    // The hub counts under its own identifier when no item is named and under hub/item otherwise.
    // The infrared television is installed and still not counted, so being in the home is not
    // enough. A false flag has the same effect as a missing one, and noAnalytics overrules a
    // user's press.
    const Case cases[] = {
        {"home-kit device", "D-HK", Value(), userPress(), "D-HK"},
        {"special device kind", "D-SP", Value(), userPress(), "D-SP"},
        {"hub item", "D-ECO", Value("T2"), userPress(), "D-ECO/T2"},
        {"hub without item", "D-ECO", Value(), userPress(), "D-ECO"},
        {"IR device", "D-TV", Value(), userPress(), nullptr},
        {"device not in the home", "D-NONE", Value(), userPress(), nullptr},
        {"not user initiated", "D-HK", Value(), Dictionary::make(), nullptr},
        {"user initiated false", "D-HK", Value(), Dictionary::make({{"userInitiated", false}}), nullptr},
        {"no analytics", "D-HK", Value(), Dictionary::make({{"userInitiated", true}, {"noAnalytics", true}}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceAnalytics analytics;
        analytics.usedDeviceUUID(c.device, c.manifestParam, Value(c.params));
        const std::optional<Dictionary> cached = analytics.cachedDeviceAnalyticsDict();
        if (c.countedAs) {
            ASSERT_TRUE(cached);
            // Comparing the complete list of keys also shows that a use of an item does not count
            // for its hub as well.
            EXPECT_EQ(cached->allKeys(), std::vector<std::string>{c.countedAs});
        } else {
            // A rejected use may leave no cache or an empty one; both are accepted, but no write
            // may be pending.
            EXPECT_FALSE(cached && !cached->empty());
            EXPECT_FALSE(analytics.persistencePending());
        }
    }
}

// A press's walk gives its manifest parameter as a look-up: it is made only for a use that counts.
TEST_F(AnalyticsTest, TheManifestParameterIsLookedUpOnlyForAUseThatCounts) {
    DeviceAnalytics analytics;
    int lookups = 0;
    // The function counts its own calls, so the test can tell whether the item was asked for and
    // not just whether the result is right.
    const std::function<Value()> manifestParam = [&lookups] {
        ++lookups;
        return Value("T2");
    };
    // These two uses fail for different reasons, the first for the missing user flag and the
    // second for the kind of device. Both checks must come before the look-up.
    analytics.usedDeviceUUID("D-ECO", manifestParam, Value(Dictionary::make()));
    analytics.usedDeviceUUID("D-TV", manifestParam, Value(userPress()));
    EXPECT_EQ(lookups, 0);
    EXPECT_FALSE(analytics.persistencePending());
    analytics.usedDeviceUUID("D-ECO", manifestParam, Value(userPress()));
    EXPECT_EQ(lookups, 1);
    const std::optional<Dictionary> cached = analytics.cachedDeviceAnalyticsDict();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->allKeys(), std::vector<std::string>{"D-ECO/T2"});
}

TEST_F(AnalyticsTest, AnEmptyDeviceIdentifierIsLoggedAndNotCounted) {
    LogCapture log;
    DeviceAnalytics analytics;
    // The item alone cannot identify a use, so it is refused even though the other parameters
    // would count.
    analytics.usedDeviceUUID("", Value("T1"), userPress());
    EXPECT_TRUE(log.logged("usedDevice:manifestParam:withActionParams: bad params"));
    EXPECT_FALSE(analytics.persistencePending());
}

TEST_F(AnalyticsTest, UsesOnEightDaysKeepTheSevenMostRecent) {
    // In this zone the clocks go forward on 29 March 2026, in the middle of the days used below.
    ZoneGuard zone("Europe/Berlin");
    DeviceAnalytics analytics;
    // Not in calendar order, and across the change to summer time.
    for (int day : {30, 24, 25, 26, 27, 28, 29, 31}) analytics.usedDeviceID("D-HK", localTime(2026, 3, day));
    // The 24th has to go because it is the earliest day, not because of when it was recorded: it
    // came second, after the 30th. Trimming by order of arrival would drop the 30th instead.
    analytics.stop();
    const std::optional<Dictionary> counts = deviceEntry("D-HK").objectForKey("lastUsedCount").asDictionary();
    ASSERT_TRUE(counts);
    std::vector<std::string> days = counts->allKeys();
    // Sorting makes the comparison independent of the dictionary's key order; for this form of
    // date, text order is also calendar order.
    std::sort(days.begin(), days.end());
    EXPECT_EQ(days, (std::vector<std::string>{"2026-03-25", "2026-03-26", "2026-03-27", "2026-03-28", "2026-03-29", "2026-03-30",
                                              "2026-03-31"}));
}

TEST_F(AnalyticsTest, UsesFromManyThreadsAreAllCounted) {
    // One counter is shared by the four threads, so counting and writing overlap within the same
    // object.
    DeviceAnalytics analytics;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&analytics, t] {
            for (int i = 0; i < 100; ++i) {
                // Two threads press each device 100 times, which makes 200 each. A use that falls
                // between reading the cache and clearing it would be lost and lower that sum.
                analytics.usedDeviceUUID(t % 2 ? "D-HK" : "D-SP", Value(), userPress());
                if (i % 25 == 0) analytics.persistDeviceAnalyticsTimerDidFire();  // writes while others count
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    analytics.stop();
    const std::string today = *DeviceAnalytics::dateStringFromDate(Date::now());
    EXPECT_EQ(countOn("D-HK", today), Value(200));
    EXPECT_EQ(countOn("D-SP", today), Value(200));
}

// --- Device analytics: days, scores and ranking -------------------------------------------------

TEST_F(AnalyticsTest, DayTextsAreStrictCalendarDaysInTheLocalZone) {
    ZoneGuard zone("America/New_York");
    // At 23:00 in New York it is already the 9th in UTC, so a day taken from UTC would fail here.
    EXPECT_EQ(DeviceAnalytics::dateStringFromDate(localTime(2026, 3, 8, 23)), "2026-03-08");
    EXPECT_EQ(DeviceAnalytics::dateStringFromDate(std::nullopt), std::nullopt);
    EXPECT_EQ(DeviceAnalytics::dateStringFromDate(DeviceAnalytics::dateFromDateString("2026-03-08")), "2026-03-08");
    // The texts fail for their shape, such as a missing zero or a trailing letter, or for a day
    // that does not exist. The C library would quietly turn 30 February into a day in March, so
    // parsing has to check that the date survives unchanged.
    for (const char* bad : {"", "2026-3-08", "2026-02-30", "2026-13-01", "2026-00-10", "2026/03/08", "2026-03-08x", "abcd-ef-gh"}) {
        EXPECT_FALSE(DeviceAnalytics::dateFromDateString(bad)) << bad;
    }
}

TEST_F(AnalyticsTest, DaysOldCountsCalendarDaysAcrossClockChanges) {
    ZoneGuard zone("Europe/Berlin");
    // The first day counts as 1, so the result can serve as a divisor. Dividing hours by 24 would
    // not do: noon on the 28th to noon on the 30th is just 47 hours because of the change, which
    // would give 2 and not 3.
    const struct {
        Date from, to;
        std::int64_t days;
    } cases[] = {
        {localTime(2026, 3, 29, 0), localTime(2026, 3, 29, 23), 1},   // a 23-hour day
        {localTime(2026, 3, 28, 23), localTime(2026, 3, 29, 1), 2},   // the day before, two hours apart
        {localTime(2026, 3, 28, 12), localTime(2026, 3, 30, 12), 3},  // across the change
        {localTime(2026, 10, 25, 0), localTime(2026, 10, 25, 23), 1},  // a 25-hour day
        {localTime(2026, 3, 30), localTime(2026, 3, 28), 1},          // the future counts as today
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceAnalytics::daysOldFromDate(c.from, c.to), c.days);
}

TEST_F(AnalyticsTest, RecentUseWeighsMoreAndTheHighestScoreRanksFirst) {
    ZoneGuard zone("Europe/Berlin");
    const Date now = localTime(2026, 6, 10);
    // A score is the count divided by the age in days: 4 uses today give 4 / 1, and 6 uses on the
    // 8th, the third day back with today included, give 6 / 3. A day that cannot be read scores 0.
    EXPECT_FLOAT_EQ(DeviceAnalytics::computeScoreForLastUsed("2026-06-10", Value(4), now), 4.0f);
    EXPECT_FLOAT_EQ(DeviceAnalytics::computeScoreForLastUsed("2026-06-08", Value(6), now), 2.0f);
    EXPECT_FLOAT_EQ(DeviceAnalytics::computeScoreForLastUsed("June 8", Value(6), now), 0.0f);

    // The entries are chosen so that the order by score differs from the order by plain count: 4
    // uses today beat 6 older ones, and 100 uses on an unreadable day come last.
    const Dictionary entries = Dictionary::make({
        {"D-OLD", Dictionary::make({{"lastUsedCount", Dictionary::make({{"2026-06-08", 6}})}})},
        {"D-ECO/T1", Dictionary::make({{"lastUsedCount", Dictionary::make({{"2026-06-10", 4}})}})},
        {"D-BAD", Dictionary::make({{"lastUsedCount", Dictionary::make({{"yesterday", 100}})}})},
    });
    // Identifiers are split again for the result, and the item's key is left out when there is
    // none. An entry with a score of 0 is still listed.
    EXPECT_EQ(Value(DeviceAnalytics::computeAnalytics(entries, std::nullopt, now)),
              Value(Array::make({Dictionary::make({{"uuid", "D-ECO"}, {"mp", "T1"}}), Dictionary::make({{"uuid", "D-OLD"}}),
                                 Dictionary::make({{"uuid", "D-BAD"}})})));
    // With a set given, the ranking is limited to its members, whatever the others score.
    EXPECT_EQ(Value(DeviceAnalytics::computeAnalytics(entries, Set::make({Value("D-OLD")}), now)),
              Value(Array::make({Dictionary::make({{"uuid", "D-OLD"}})})));
}

TEST_F(AnalyticsTest, DeviceIdentifiersJoinTheDeviceAndItsItemAtTheFirstSlash) {
    EXPECT_EQ(DeviceAnalytics::deviceIDFromDeviceUUID("", Value("T1")), std::nullopt);
    EXPECT_EQ(DeviceAnalytics::deviceIDFromDeviceUUID("D-1", Value()), "D-1");
    // An empty item is treated like a missing one, so the two do not produce separate entries for
    // the same device.
    EXPECT_EQ(DeviceAnalytics::deviceIDFromDeviceUUID("D-1", Value("")), "D-1");
    EXPECT_EQ(DeviceAnalytics::deviceIDFromDeviceUUID("D-1", Value("zone/2")), "D-1/zone/2");
    // Splitting at the first slash lets an item contain slashes itself. The device's own
    // identifier must not contain one, or it would be cut short.
    EXPECT_EQ(DeviceAnalytics::deviceUUIDFromDeviceID("D-1/zone/2"), "D-1");
    EXPECT_EQ(DeviceAnalytics::manifestParamFromDeviceID("D-1/zone/2"), "zone/2");
    EXPECT_EQ(DeviceAnalytics::deviceUUIDFromDeviceID("D-1"), "D-1");
    EXPECT_EQ(DeviceAnalytics::manifestParamFromDeviceID("D-1"), std::nullopt);
}

TEST_F(AnalyticsTest, ARoomRanksTheItemsTheUserAssignedToItAndNotThoseMovedAway) {
    DeviceAnalytics analytics;
    // These calls pass the joined identifier directly, without action parameters. T2 is used twice
    // so that it leads the ranking clearly.
    for (const char* id : {"D-ECO/T1", "D-ECO/T2", "D-ECO/T2", "D-HK", "D-ECO/Porch"}) analytics.usedDeviceID(id);
    // The helper joins each result back into device/item form, so that an expected ranking reads
    // like the list of uses above.
    const auto ids = [](const std::optional<Array>& ranking) {
        std::vector<std::string> result;
        for (const Value& item : ranking.value_or(Array::make())) {
            result.push_back(item.objectForKey("uuid").asString().value_or("") +
                             (item.objectForKey("mp").isNil() ? "" : "/" + *item.objectForKey("mp").asString()));
        }
        return result;
    };
    // T1 is missing from its hub's room and shows up in R-2, where the override puts it. The porch
    // has no override and stays with the hub.
    EXPECT_EQ(ids(analytics.analyticsForRoomUUID("R-1")), (std::vector<std::string>{"D-ECO/T2", "D-HK", "D-ECO/Porch"}));
    EXPECT_EQ(ids(analytics.analyticsForRoomUUID("R-2")), (std::vector<std::string>{"D-ECO/T1"}));
    // Five uses of four different identifiers, and the ranking has one entry per identifier.
    EXPECT_EQ(analytics.analyticsForAllDevices().count(), 4u);

    LogCapture log;
    EXPECT_FALSE(analytics.analyticsForRoomUUID(""));
    EXPECT_TRUE(log.logged("analyticsForRoomUUID: bad params"));
    // An unknown room gives no ranking, as does an empty identifier. That differs from an empty
    // list.
    EXPECT_FALSE(analytics.analyticsForRoomUUID("R-NONE"));
}

TEST_F(AnalyticsTest, DeviceValidationKeepsOnlyHubItemsAndTheSpecialKind) {
    const Dictionary entry = Dictionary::make({{"lastUsedCount", Dictionary::make({{"2026-01-01", 1}})}});
    // Three entries must go: T9 is not in the hub's manifest, D-GONE is not in the home, and D-HK
    // is neither a hub item nor the special kind, even though its uses are counted while the
    // program runs. The porch stays because its name is accepted in place of an address.
    install({{"state", Dictionary::make({{"da", Dictionary::make({{"D-HK", entry},
                                                                  {"D-SP", entry},
                                                                  {"D-ECO/T1", entry},
                                                                  {"D-ECO/Porch", entry},
                                                                  {"D-ECO/T9", entry},
                                                                  {"D-GONE", entry}})}})}});
    LogCapture log;
    EXPECT_EQ(DeviceAnalytics::shared().validateAnalytics(), 3);
    EXPECT_TRUE(log.logged("Upgraded 3 items in Tovrin Device Analytics configuration."));
    EXPECT_EQ(document().objectForKey("state").objectForKey("da"),
              Value(Dictionary::make({{"D-SP", entry}, {"D-ECO/T1", entry}, {"D-ECO/Porch", entry}})));
    // A second run must find nothing left to remove, which shows that the first one was complete.
    // It still writes its log line, with 0 items.
    EXPECT_EQ(DeviceAnalytics::shared().validateAnalytics(), 0);
    EXPECT_TRUE(log.logged("Upgraded 0 items in Tovrin Device Analytics configuration."));
}

}  // namespace
