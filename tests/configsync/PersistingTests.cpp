// Persisting and announcing changes by role and pairing state, and the offline and widget queues.

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/HubSyncConnection.h"
#include "configsync/RingBuffer.h"
#include "configsync/SyncStreamListeners.h"
#include "configsync/TovrinGranule.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a newly installed hub configuration with one room, empty queues and a recorder
// of config-change notifications, then puts the process-wide state back. The tests choose a role
// and pair state, push granules through the static TovrinGranule functions, and look at where they
// ended up: the document's sync counter, the saved file, the queue on disk, the peers'
// notification block or the transport. The role and pair state have to be set before granules are
// persisted, because they decide which of those routes is taken.
class Persisting : public ::testing::Test {
protected:
    void SetUp() override {
        // The installed document starts at sync id 10, so one persisted batch is expected to give
        // 11 and a second one 12.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}));
        // These two defaults hold the last agreed hash set and sync id. They outlive a test, and a
        // leftover value would keep LastAgreedStateIsCreatedOnFirstUse from seeing them created.
        UserDefaults::standardUserDefaults().removeObjectForKey("lchs");
        UserDefaults::standardUserDefaults().removeObjectForKey("lcsid");
        // The queue path depends on the document's home value, so the queues are flushed only
        // after the configuration is installed.
        TovrinGranule::flushOfflineSyncRingBuffer();
        TovrinGranule::flushWidgetSyncRingBuffer();
        // The block holds a pointer to this fixture, so TearDown has to remove the observer before
        // the fixture is destroyed.
        observer = NotificationCenter::defaultCenter().addObserverForName(
            TovrinConfigDidChangeNotification, nullptr, nullptr, [this](const Notification& note) { notes.push_back(note.userInfo); });
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(observer);
        // An empty optional is not the same as 0: the tests pass 0 to stand for an unpaired
        // device.
        TovrinGranule::setPairStateForTesting(std::nullopt);
        SyncStreamListeners::setNotificationBlock(nullptr);
        HubSyncConnection::setTransportForTesting(nullptr);
        TovrinApplication::shared().setTovrinAgent(false);
        TovrinApplication::shared().setAppClass(TovrinAppClass::hubAgent);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        // This flush comes before the document is cleared below, since the queue path can't be
        // built without the home value.
        TovrinGranule::flushOfflineSyncRingBuffer();
        TovrinGranule::flushWidgetSyncRingBuffer();
        configuration.setCurrentTovrinData(Value());
    }

    // Sets both the agent flag and the master mode default. Both are process-wide, and TearDown
    // undoes both.
    static void becomeHub() {
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    }
    // Dereferences the result unchecked, so it may only be called while the document holds an
    // integer under "sync".
    std::int64_t sync() { return *configuration.tovrinData().integerForKey("sync"); }
    // Reads the counter from the file instead of from memory, so it tells whether a save has
    // reached the disk. It gives -1 when the file holds no integer sync id.
    static std::int64_t savedSync() {
        const Value saved = PropertyListSerialization::propertyListWithData(readFile(TovrinConfiguration::configurationFilePath()));
        return saved.objectForKey("sync").asInteger().value_or(-1);
    }
    // Valid only while the document has a usable home identifier; otherwise the optional is empty
    // and must not be dereferenced.
    static std::string offlinePath() { return *TovrinGranule::offlineSyncItemGranulesRingBufferCachePath(); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    ObserverToken observer;
    std::vector<Dictionary> notes;
};

TEST_F(Persisting, HubRaisesSyncOnceSavesAndNotifiesPeers) {
    becomeHub();
    std::vector<std::pair<Dictionary, std::optional<Dictionary>>> sent;
    std::atomic<int> calls{0};
    // For a hub, peers get the full change and widget peers get a separate dictionary, which is
    // present only when the batch contains state granules.
    SyncStreamListeners::setNotificationBlock(
        [&](std::int64_t type, const Dictionary& peer, const std::optional<Dictionary>& widget, const std::optional<std::string>& target) {
            EXPECT_EQ(type, 5);
            EXPECT_FALSE(target);
            sent.emplace_back(peer, widget);
            // Raised after the entry is stored, so once the wait below sees the new count the
            // entry in sent is complete, whichever thread runs the block.
            ++calls;
        });
    // Three granules in one batch raise the counter once, from 10 to 11, not once per granule.
    TovrinGranule::applyAndPersistItemGranules(Array::make({itemGranule("tovrin{homeName}", 2, "Home"),
                                                            itemGranule("tovrin{rooms}[0]{name}", 1, "Den"),
                                                            itemGranule("tovrin{homeDescription}", 2, Value(Bytes{1, 2}))}));
    EXPECT_EQ(sync(), 11);
    // The hub's save may still be running when the call returns, so the test waits for it before
    // it reads the file.
    configuration.waitForSaves();
    EXPECT_EQ(savedSync(), 11);
    // Runs the main run loop while waiting, with a time limit, so a notification that never comes
    // fails the test instead of hanging it.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return calls == 1; }, 5));
    EXPECT_EQ(sent[0].first.objectForKey("config_sync_id"), Value(11));
    EXPECT_EQ(sent[0].first.objectForKey("item_granules").count(), 3u);
    // JSON-safe: the data value travels as a tagged string.
    EXPECT_TRUE(sent[0].first.objectForKey("item_granules").objectAtIndex(2).objectForKey("dataValue").isString());
    EXPECT_FALSE(sent[0].second);  // no state granule: nothing for widget peers

    TovrinGranule::applyAndPersistItemGranules(Array::make(
        {itemGranule("tovrin{homeName}", 1, "Home 2"), itemGranule("state{lastActivities}", 2, Dictionary::make({{"R-1", 0}}))}));
    // The second batch mixes a document granule with a state granule. The widget dictionary must
    // carry only the state granule, hence a count of 1, but under the same sync id, 12, as the
    // full change.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return calls == 2; }, 5));
    ASSERT_TRUE(sent[1].second);
    EXPECT_EQ(sent[1].second->objectForKey("config_sync_id"), Value(12));
    EXPECT_EQ(sent[1].second->objectForKey("item_granules").count(), 1u);

    // Announced on the main thread (this one), once saved, with the applied granules and the new sync id.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return notes.size() == 2; }, 5));
    EXPECT_EQ(notes[1].objectForKey("configSyncId"), Value(12));
    EXPECT_EQ(notes[1].objectForKey("itemGranules").count(), 2u);
    // A change made in this process carries no ipcSource key.
    EXPECT_FALSE(notes[1].objectForKey("ipcSource"));
}

TEST_F(Persisting, NotificationFromAnotherThreadArrivesLaterOnTheMainThread) {
    std::thread poster([] {
        TovrinGranule::postLocalNotificationWithUserInfo(Dictionary::make({{"itemGranules", Array::make()}, {"configSyncId", 3}}));
    });
    poster.join();
    // The poster thread has finished, yet nothing has arrived: delivery waits until the main run
    // loop runs, so observers are not called on the posting thread.
    EXPECT_TRUE(notes.empty());
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return notes.size() == 1; }, 5));
    EXPECT_EQ(notes[0].objectForKey("configSyncId"), Value(3));

    LogCapture log;
    TovrinGranule::postLocalNotificationWithUserInfo(std::nullopt);
    EXPECT_TRUE(log.logged("postLocalNotificationForConfigSyncId: missing user info"));
}

TEST_F(Persisting, UnpairedSavesWithTheCounterRaised) {
    // Pair state 0 means there is no hub to tell. The counter goes up, the file is already written
    // when the call returns, which is why there is no wait here, and no offline queue is created.
    TovrinGranule::setPairStateForTesting(0);
    TovrinGranule::applyAndPersistItemGranules(Array::make({itemGranule("tovrin{homeName}", 2, "Home")}));
    EXPECT_EQ(sync(), 11);
    EXPECT_EQ(savedSync(), 11);
    EXPECT_FALSE(fs::exists(offlinePath()));
}

TEST_F(Persisting, HandsetOfflineCountsAtOnceAndReplayCountsNothing) {
    // Pair state 1 without a transport is a paired handset that is offline. The change is counted
    // at once, 10 to 11, and queued for the hub.
    TovrinGranule::setPairStateForTesting(1);
    TovrinGranule::applyAndPersistItemGranules(Array::make({itemGranule("tovrin{homeName}", 2, "Home")}));
    EXPECT_EQ(sync(), 11);
    const auto queued = TovrinGranule::getOfflineSyncItemGranules();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->count(), 1u);

    // Emptied first, so that the single granule found at the end must be the one the replay queued
    // again and not the original.
    TovrinGranule::flushOfflineSyncRingBuffer();
    // The second argument marks a replay. These granules were counted when first made, so the
    // counter has to stay at 11.
    TovrinGranule::persistItemGranules(*queued, true);
    EXPECT_EQ(sync(), 11);
    EXPECT_EQ(TovrinGranule::getOfflineSyncItemGranules()->count(), 1u);
}

TEST_F(Persisting, HandsetWithSyncConnectionCountsWhenTheRequestWasSent) {
    TovrinGranule::setPairStateForTesting(1);
    std::vector<std::pair<Dictionary, std::int64_t>> events;
    // The transport keeps the completion instead of calling it, which lets the test look at the
    // state between handing over the request and its being sent.
    std::function<void()> pendingCompletion;
    HubSyncConnection::setTransportForTesting(
        [&](const Dictionary& params, std::int64_t type, const std::function<void()>& completion) {
            events.emplace_back(params, type);
            pendingCompletion = completion;
        });
    TovrinGranule::applyAndPersistItemGranules(Array::make({itemGranule("tovrin{homeName}", 2, "Home")}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, 3);
    // Both ids are still 10, because the request describes the document before this change is
    // counted.
    EXPECT_EQ(events[0].first.objectForKey("config_sync_id"), Value(10));
    EXPECT_EQ(events[0].first.objectForKey("last_config_sync_id"), Value(10));
    EXPECT_TRUE(events[0].first.objectForKey("hash_set").isArray());
    EXPECT_EQ(events[0].first.objectForKey("item_granules").count(), 1u);
    EXPECT_EQ(sync(), 10);
    // Only the completion raises the counter, here from 10 to 11. Until then the document still
    // says 10.
    pendingCompletion();
    EXPECT_EQ(sync(), 11);
    // The hub got the change over the connection, so queuing it as well would deliver it twice.
    EXPECT_FALSE(TovrinGranule::getOfflineSyncItemGranules());
}

TEST_F(Persisting, IntermediatePairStatesSaveAndQueueInsteadOfDropping) {
    TovrinGranule::setPairStateForTesting(3);
    LogCapture log;
    // The file is removed first, so finding "Kept" in it afterwards proves that this call wrote
    // it.
    fs::remove(TovrinConfiguration::configurationFilePath());
    TovrinGranule::applyAndPersistItemGranules(Array::make({itemGranule("tovrin{homeName}", 2, "Kept")}));
    EXPECT_TRUE(log.logged("persistItemGranules: intermediate pair state 3; 1 granule(s) saved locally and queued for the hub"));
    const Value saved = PropertyListSerialization::propertyListWithData(readFile(TovrinConfiguration::configurationFilePath()));
    EXPECT_EQ(saved.objectForKey("homeName"), Value("Kept"));
    EXPECT_EQ(TovrinGranule::getOfflineSyncItemGranules()->count(), 1u);

    // A manual sync in an intermediate pair state does nothing but log. The queue keeps the change
    // for later.
    TovrinGranule::internalManualSync();
    EXPECT_TRUE(log.logged("internalManualSync: ignored due to intermediate pair state 3"));
}

TEST_F(Persisting, OfflineQueueFoldsInsteadOfEvictingAndReadsInOrder) {
    // One batch more than the 25 items the ring buffer may hold, so plain eviction would lose the
    // granule with value 0.
    for (int n = 0; n < 26; ++n) TovrinGranule::saveOfflineSyncItemGranules(Array::make({itemGranule("tovrin{n}", 1, n)}));
    LogCapture log;
    const auto all = TovrinGranule::getOfflineSyncItemGranules();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->count(), 26u);  // the first batch is not lost
    // Folding must keep the order of the changes: value n has to be found at position n, with the
    // first change at the front.
    for (int n = 0; n < 26; ++n) EXPECT_EQ(all->objectAtIndex(n).objectForKey("dataValue"), Value(n));
    EXPECT_TRUE(log.logged("logGranule: dequeued modify tovrin{n} \"0\""));
    // All 26 granules are kept in at most 25 items, so at least one item holds more than one
    // batch.
    EXPECT_LE(RingBuffer::ringBufferWithPath(offlinePath())->itemCount(), 25);

    TovrinGranule::flushOfflineSyncRingBuffer();
    EXPECT_FALSE(TovrinGranule::getOfflineSyncItemGranules());
    EXPECT_FALSE(fs::exists(offlinePath()));
    // An empty batch must not create the queue directory, while the first real granule after a
    // flush does and is numbered from 0.
    TovrinGranule::saveOfflineSyncItemGranules(Array::make());
    EXPECT_FALSE(fs::exists(offlinePath()));
    TovrinGranule::saveOfflineSyncItemGranules(Array::make({itemGranule("tovrin{x}", 1, 1)}));
    EXPECT_TRUE(fs::exists(offlinePath() + "/0.json"));
}

TEST_F(Persisting, WidgetQueueAndVersionUpdateKeepChanges) {
    TovrinGranule::saveWidgetSyncItemGranules(Array::make({itemGranule("state{powerToggleState}{D-1}", 2, true)}));
    TovrinGranule::saveWidgetSyncItemGranules(Array::make({itemGranule("state{powerToggleState}{D-2}", 2, true)}));
    const auto widget = TovrinGranule::getWidgetSyncItemGranules();
    ASSERT_TRUE(widget);
    // The queue reads oldest first, so D-1, saved before D-2, is at index 0.
    EXPECT_EQ(widget->objectAtIndex(0).objectForKey("path"), Value("state{powerToggleState}{D-1}"));

    TovrinGranule::saveOfflineSyncItemGranules(Array::make({itemGranule("tovrin{x}", 1, 1)}));
    LogCapture log;
    TovrinGranule::configVersionUpdated();
    EXPECT_FALSE(TovrinGranule::getOfflineSyncItemGranules());
    const fs::path offline = offlinePath();
    // After the version update the old queue sits beside its former place under a name with a
    // suffix, so the parent directory is searched for it.
    const auto kept = entriesStartingWith(offline.parent_path(), offline.filename().string() + ".preupgrade-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::exists(offline.parent_path() / kept[0] / "state.json"));
    EXPECT_NE(log.text().find("configVersionUpdated: 1 offline granule(s) made before the upgrade are not sent"), std::string::npos);
    // The renamed directory no longer matches the offline path, so the test removes it itself.
    fs::remove_all(offline.parent_path() / kept[0]);
}

TEST_F(Persisting, QueuesNeedASafeHomeIdentifier) {
    LogCapture log;
    // Joined to the caches directory, this value would lead out of the intended folder. It is
    // treated like a missing identifier: there is no path, and saving writes nothing.
    setDocumentValue(Value("../escape"), "home");
    EXPECT_FALSE(TovrinGranule::offlineSyncItemGranulesRingBufferCachePath());
    EXPECT_TRUE(log.logged("offlineSyncItemGranulesRingBufferCachePath: missing home uuid"));
    TovrinGranule::saveOfflineSyncItemGranules(Array::make({itemGranule("tovrin{x}", 1, 1)}));
    EXPECT_FALSE(fs::exists(TovrinApplication::shared().applicationCachesDirectory() + "/escape"));
}

TEST_F(Persisting, LastAgreedStateIsCreatedOnFirstUse) {
    // The first call finds no stored id, takes the document's 10 and stores it in the defaults.
    EXPECT_EQ(TovrinGranule::lastConfigSyncId(), Value(10));
    EXPECT_EQ(UserDefaults::standardUserDefaults().objectForKey("lcsid"), Value(10));
    setDocumentValue(Value(20), "sync");
    // Still 10 although the document now says 20: once stored, the agreed id does not follow the
    // document.
    EXPECT_EQ(TovrinGranule::lastConfigSyncId(), Value(10));
    ASSERT_TRUE(TovrinGranule::lastConfigHashSet());
    EXPECT_TRUE(UserDefaults::standardUserDefaults().arrayForKey("lchs"));

    // With no sync id in the document the current id falls back to 0 and the fallback is logged.
    setDocumentValue(Value(), "sync");
    LogCapture log;
    EXPECT_EQ(TovrinGranule::currentConfigSyncId(), Value(0));
    EXPECT_TRUE(log.logged("sendSyncForGranules: missing config sync id, assuming zero"));
}

TEST_F(Persisting, EmptyBatchIsRefused) {
    LogCapture log;
    // The save counter shows that no save took place, which the unchanged content of the file
    // alone would not prove.
    const std::uint64_t saves = TovrinGranule::persistSaveCount();
    TovrinGranule::persistItemGranules(Array::make());
    EXPECT_TRUE(log.logged("persistItemGranules: missing item granules"));
    EXPECT_EQ(TovrinGranule::persistSaveCount(), saves);
}

TEST_F(Persisting, JSONFormsOfTheParts) {
    // lastActivities is a state key, so it has to appear in the state JSON and not in the main
    // JSON, which also leaves out the sync counter.
    setDocumentValue(MutableDictionary::make({{"R-1", 0}}), "lastActivities");
    const auto main = TovrinGranule::tovrinJSONData();
    ASSERT_TRUE(main);
    const std::string text = stringFromBytes(*main);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
    EXPECT_EQ(text.find("lastActivities"), std::string::npos);
    EXPECT_EQ(text.find("\"sync\""), std::string::npos);
    EXPECT_EQ(stringFromBytes(*TovrinGranule::tovrinStateJSONData()), "{\"lastActivities\":{\"R-1\":0}}");
    EXPECT_EQ(TovrinGranule::indexForRoomUUID("R-1"), 0);
    // An unknown room gives INT64_MAX, not -1, so callers have to compare with that value before
    // using the index.
    EXPECT_EQ(TovrinGranule::indexForRoomUUID("R-9"), INT64_MAX);
    EXPECT_EQ(TovrinGranule::getRoomForRoomUUID("R-1").objectForKey("name"), Value("Living"));
}

}  // namespace

TEST_F(Persisting, SyncGranulesWithOptionsAsksTheHubToRestoreThenValidate) {
    TovrinGranule::setPairStateForTesting(1);
    std::vector<std::int64_t> types;
    HubSyncConnection::setTransportForTesting(
        [&](const Dictionary& params, std::int64_t type, const std::function<void()>&) {
            EXPECT_EQ(params.objectForKey("item_granules").count(), 1u);
            types.push_back(type);
        });
    const Array granules = Array::make({itemGranule("tovrin{homeName}", 2, "Home")});
    // The two options are combined in one call. The order of the recorded types checks that
    // restore, type 6, is sent before validate, type 11.
    TovrinGranule::syncGranules(granules, TovrinGranuleSyncOptionRestore | TovrinGranuleSyncOptionValidate);
    EXPECT_EQ(types, (std::vector<std::int64_t>{6, 11}));

    LogCapture log;
    TovrinGranule::syncGranules(Array::make(), TovrinGranuleSyncOptionValidate);
    EXPECT_TRUE(log.logged("syncGranules: validate: missing granules"));
    // The hub is the one that restores, so on the hub the same call only logs. The count of 2
    // below shows that nothing more was sent.
    becomeHub();
    TovrinGranule::syncGranules(granules, TovrinGranuleSyncOptionRestore);
    EXPECT_TRUE(log.logged("syncGranules: restore: method called by server code!"));
    EXPECT_EQ(types.size(), 2u);
}

TEST_F(Persisting, ValidatedGranulesOfAMigrationGoToTheHubWhenTheSyncConnectionComesUp) {
    // Remote access, which the configuration asks about the connection, answers from the hub sync
    // connection here as it does in the hub.
    struct HubSyncRemoteAccess final : ConfigurationRemoteAccess {
        bool haveSyncConnection() override { return HubSyncConnection::haveSyncConnection(); }
    } remoteAccess;
    // install hands back the previous object, which the test reinstalls at its end, because
    // remoteAccess is a local variable.
    ConfigurationRemoteAccess* const previousRemoteAccess = ConfigurationRemoteAccess::install(&remoteAccess);
    TovrinGranule::setPairStateForTesting(1);
    const Array granules = Array::make({itemGranule("tovrin{rooms}[0]{name}", 1, "Living")});
    configuration.setValidatedItemGranules(granules);

    // No sync connection yet: the granules wait.
    NotificationCenter::defaultCenter().postNotificationName("syncConnectionStatusDidChange");
    EXPECT_EQ(configuration.validatedItemGranules().count(), 1u);

    std::vector<std::pair<Dictionary, std::int64_t>> events;
    HubSyncConnection::setTransportForTesting(
        [&](const Dictionary& params, std::int64_t type, const std::function<void()>&) { events.emplace_back(params, type); });
    // Same notification as before, but now the connection exists, so the waiting granules go out
    // as a validate request.
    NotificationCenter::defaultCenter().postNotificationName("syncConnectionStatusDidChange");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, 11);
    EXPECT_EQ(events[0].first.objectForKey("item_granules").count(), 1u);
    // The waiting list is emptied on handing the request over; this transport never calls its
    // completion.
    EXPECT_TRUE(configuration.validatedItemGranules().empty());
    ConfigurationRemoteAccess::install(previousRemoteAccess);
}
