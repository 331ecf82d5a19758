// The sync event service connected to the real granule layer: what a hub answers and tells its
// peers, what a handset queues and applies, and the order in which peers hear of changes.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"
#include "support/ConfigurationFixtures.h"
#include "support/GranuleSyncFixtures.h"
#include "support/LogCapture.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"
#include "sync/TovrinGranuleSyncQueue.h"
#include "sync/TovrinSyncService.h"

namespace {

// Feeds numbered events to the shared sync service and checks the results in the configuration, in
// the answers to the sender and in the notices to other peers. Answers gather in the fixture's
// responses, notices in a Heard object whose blocks are handed to the service. Hub tests switch
// role with becomeHub(), while handset tests replace the outgoing transport with one that records
// what would be sent. The configuration starts at sync id 10, so the first applied change gets 11.
// Notices leave after a save, possibly on another thread, so tests wait with waitFor() or
// settled() before they compare.
struct HeardEvent {
    std::int64_t type;
    Dictionary params;
    std::optional<Dictionary> widget;
    std::optional<std::string> target;
};

// What one peer (or all of them) hears. Shared with the blocks, which may run after a test moved
// on (notices leave on the configuration's queue once the save is durable).
class Heard {
public:
    // The block holds the shared state and not this Heard, so it stays valid after the Heard is
    // gone. Blocks from repeated calls write to the same list, which lets one Heard record two
    // routes in a single order.
    TovrinSyncService::NotificationBlock block() {
        return [self = shared()](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>& widget,
                                 const std::optional<std::string>& target) {
            std::lock_guard guard(self->mutex);
            self->events.push_back({type, params, widget, target});
            self->changed.notify_all();
        };
    }
    // Waits for at least `count` events (the notices travel through the save); what was heard.
    std::vector<HeardEvent> waitFor(std::size_t count) {
        std::unique_lock lock(state_->mutex);
        // After 20 seconds the wait gives up and whatever has arrived is returned, so a missing
        // notice shows as a short list in the caller's check and not as a hang.
        state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->events.size() >= count; });
        return state_->events;
    }
    // Everything heard once every save asked for so far is durable and its notices have left.
    std::vector<HeardEvent> settled() {
        TovrinConfiguration::shared().waitForSaves();
        // A marker through the same road: once it arrives, every notice before it has too.
        const std::size_t before = snapshot().size();
        TovrinGranule::notifyPeersWhenDurable(block(), Dictionary::make({{"marker", true}}), std::nullopt);
        TovrinConfiguration::shared().waitForSaves();
        // With two notices heard before, this waits for a third event, the marker. Markers stay in
        // the stored list, also those of earlier calls, and are dropped from the returned copy
        // alone; waitFor() and snapshot() still count them.
        std::vector<HeardEvent> all = waitFor(before + 1);
        std::vector<HeardEvent> real;
        for (const HeardEvent& event : all)
            if (!event.params.containsKey("marker")) real.push_back(event);
        return real;
    }
    // Does not wait, so an empty result means that nothing has been heard yet, not that nothing
    // will come.
    std::vector<HeardEvent> snapshot() {
        std::lock_guard guard(state_->mutex);
        return state_->events;
    }

private:
    // The mutex guards events, which the blocks fill from whichever thread calls them; changed
    // wakes waitFor() after each addition.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<HeardEvent> events;
    };
    std::shared_ptr<State> shared() { return state_; }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Shared by the hub and handset tests. The service, configuration and queue connection are
// process-wide, so each test installs its own configuration and undoes its connection afterwards.
class SyncServiceWiring : public ::testing::Test {
protected:
    void SetUp() override {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}));
        forgetGranuleSyncState();
        queue = TovrinGranuleSyncQueue::connectSyncService();
    }
    void TearDown() override {
        TovrinGranuleSyncQueue::disconnectSyncService();
        service.setGlobalNotificationBlock(nullptr);
        // Pending saves are waited out before the role is reset, so that a change made by this
        // test does not finish in the middle of the next one.
        TovrinConfiguration::shared().waitForSaves();
        resetGranuleSyncTestRole();
    }

    static UserDefaults& defaults() { return UserDefaults::standardUserDefaults(); }
    static void becomeHub() { becomeHubForTesting(); }
    // A missing or non-numeric counter reads as 0, which cannot be mistaken for the 10 or more
    // that the tests expect.
    std::uint64_t sync() { return configuration.tovrinData().objectForKey("sync").asUnsigned().value_or(0); }
    // Needs a first room with a string name, because the optional is dereferenced directly; the
    // configurations built in these tests have one.
    std::string roomName() { return *configuration.tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("name").asString(); }
    // Addresses the first room by its position, the same name that roomName() reads back.
    static Array rename(const std::string& name) { return Array::make({itemGranule("tovrin{rooms}[0]{name}", 1, name)}); }
    // Computed from the configuration as it is at the moment of the call, so the result differs
    // before and after an applied change. Take it at the point whose state you mean to compare.
    static Array hubHashSet() { return TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll).value_or(Array::make()); }

    // Takes the lock because the answer to an applied change waits for the save and may come from
    // another thread. The block captures the fixture, which must therefore outlive any answer
    // still due.
    TovrinSyncService::ResponseBlock responder() {
        return [this](std::int64_t type, const Dictionary& params) {
            std::lock_guard guard(responsesMutex);
            responses.emplace_back(type, params);
        };
    }
    static Dictionary event(std::int64_t type, const Dictionary& params) {
        return Dictionary::make({{"type", type}, {"params", params}});
    }

    TovrinSyncService& service = TovrinSyncService::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::shared_ptr<TovrinGranuleSyncQueue> queue;
    std::mutex responsesMutex;
    std::vector<std::pair<std::int64_t, Dictionary>> responses;
};

// --- Hub ------------------------------------------------------------------------------------------

TEST_F(SyncServiceWiring, SyncRequestIsAnsweredToItsSenderAndNoticedToTheOthers) {
    becomeHub();
    // params and answer are functions because they read the hub's hash set, which has to be taken
    // after the loop has installed the case's configuration and not while the table is built.
    struct Case {
        const char* name;
        std::function<Dictionary()> params;
        std::function<Dictionary()> answer;  // the sync response the sender gets
        const char* roomAfter;
        std::uint64_t syncAfter;
        bool noticed;
    };
    // All three start with room Living at sync 10. The first sends the hub's own hash set and a
    // rename, so the room becomes Den and the answer is 11. The second sends the same hash set
    // without granules and just learns 10. The third sends the hash 0000, which does not match,
    // and gets the differing hash set entries with no sync id.
    const std::vector<Case> cases = {
        {"an up-to-date change is applied, counted and told",
         [] {
             return Dictionary::make({{"hash_set", hubHashSet()}, {"config_sync_id", 10}, {"last_config_sync_id", 10},
                                      {"item_granules", rename("Den")}});
         },
         [] { return Dictionary::make({{"config_sync_id", 11}}); }, "Den", 11, true},
        {"an up-to-date peer asking for news",
         [] { return Dictionary::make({{"hash_set", hubHashSet()}, {"config_sync_id", 10}, {"last_config_sync_id", 10}}); },
         [] { return Dictionary::make({{"config_sync_id", 10}}); }, "Living", 10, false},
        {"a peer whose copy drifted learns the difference",
         [] {
             return Dictionary::make({{"hash_set", Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "0000"}})})},
                                      {"last_config_sync_id", 10}});
         },
         [] {
             return Dictionary::make(
                 {{"hash_set", TovrinGranule::diffHashSet(Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "0000"}})}),
                                                          hubHashSet())
                                   .value_or(Array::make())}});
         },
         "Living", 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}));
        responses.clear();
        Heard others;
        Heard everyone;
        service.setGlobalNotificationBlock(everyone.block());
        // Worked out before the event is handled, while the hub's hash set is still the one the
        // event will be compared with.
        const Dictionary expectedAnswer = c.answer();
        service.receivedEventDict(event(3, c.params()), responder(), others.block());
        EXPECT_EQ(roomName(), c.roomAfter);
        EXPECT_EQ(sync(), c.syncAfter);

        // An applied change is answered, like the notices, once it is durable.
        const std::vector<HeardEvent> told = others.settled();
        {
            std::lock_guard guard(responsesMutex);
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_EQ(responses[0].first, 4);
            EXPECT_EQ(responses[0].second, expectedAnswer);
        }
        // The sender's own change goes to the others only: never through the all-peers block.
        EXPECT_TRUE(everyone.settled().empty());
        if (!c.noticed) {
            EXPECT_TRUE(told.empty());
            continue;
        }
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].type, 5);
        EXPECT_EQ(told[0].params.objectForKey("config_sync_id"), Value(11));
        EXPECT_EQ(told[0].params.objectForKey("item_granules"), Value(rename("Den")));
        // hubHashSet() is read after the rename here, so the notice must carry the hash set of the
        // changed configuration and not the one the sender compared against.
        EXPECT_EQ(told[0].params.objectForKey("hash_set"), Value(hubHashSet()));
        EXPECT_FALSE(told[0].target);
        EXPECT_FALSE(told[0].widget);  // no state granules in a rename
    }
}

// Two handset threads and the main thread rename the same room at once. Their 45 changes may be
// applied in any order, but the notices must arrive with ids 11, 12 and so on up to 55, without a
// gap, a repeat or a swap.
TEST_F(SyncServiceWiring, PeersHearLocalAndHandsetChangesWithRisingSyncIds) {
    becomeHub();
    Heard peer;  // a peer that hears both the hub's own changes and the other handsets'
    // The same Heard is also passed with each handset event below. Local changes come through this
    // block and handset changes through the other, and both land in one list, which makes their
    // relative order visible.
    service.setGlobalNotificationBlock(peer.block());
    constexpr int kEach = 15;
    const auto handset = [&](const std::string& prefix) {
        for (int i = 0; i < kEach; ++i) {
            // A handset that is never behind: every change is applied.
            service.receivedEventDict(event(3, Dictionary::make({{"hash_set", Array::make()},
                                                                 {"last_config_sync_id", 1000000},
                                                                 {"item_granules", rename(prefix + std::to_string(i))}})),
                                      responder(), peer.block());
        }
    };
    std::thread first(handset, "A");
    std::thread second(handset, "B");
    for (int i = 0; i < kEach; ++i) TovrinGranule::applyAndPersistItemGranules(rename("Local" + std::to_string(i)));
    first.join();
    second.join();

    const std::vector<HeardEvent> heard = peer.settled();
    std::vector<std::uint64_t> ids;
    for (const HeardEvent& e : heard) {
        EXPECT_EQ(e.type, 5);
        ids.push_back(e.params.objectForKey("config_sync_id").asUnsigned().value_or(0));
    }
    std::vector<std::uint64_t> expected;
    // The counter starts at 10 and each change adds one: with kEach at 15, the ids run from 11 to
    // 10 + 45 = 55.
    for (std::uint64_t id = 11; id <= 10 + 3 * kEach; ++id) expected.push_back(id);
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(sync(), 10u + 3 * kEach);
    // Each handset heard its own answers with the counter its change got.
    std::lock_guard guard(responsesMutex);
    // Two handsets with 15 changes each make 30 answers; the 15 local changes have no sender to
    // answer.
    EXPECT_EQ(responses.size(), 2u * kEach);
}

// The sender counts its change as the hub's once it has the answer: a change whose write fails (a
// read-only folder) is answered at once as every route answers a change it could not save, in
// effect and not yet on disk; the others hear of it, and the disk gets it, once the disk takes it,
// and the sender is not answered twice.
TEST_F(SyncServiceWiring, AnAppliedChangeIsAnsweredAsSavedOnlyOnceItIsDurable) {
    RUN_WITH_OWN_MOUNTS();
    becomeHub();
    std::string whyNot;
    // A disk mounted over the settings directory can be switched to read-only and back, which
    // makes the configuration's write fail and later succeed on demand.
    const auto disk = SmallDisk::mount(TovrinApplication::shared().settingsDirectory(), 1024 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    ASSERT_TRUE(disk->setReadOnly(true));
    Heard others;
    service.receivedEventDict(event(3, Dictionary::make({{"hash_set", hubHashSet()}, {"last_config_sync_id", 10},
                                                         {"item_granules", rename("Den")}})),
                              responder(), others.block());
    EXPECT_EQ(roomName(), "Den");  // applied at once: buttons and lookups see it
    // The loop's guard ends before the 10 ms sleep, so the responder can take the mutex between
    // two looks. When 20 seconds pass without enough answers, the copy is returned all the same
    // and the caller's size check fails.
    const auto answered = [&](std::size_t count) {
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            std::lock_guard guard(responsesMutex);
            if (responses.size() >= count) break;
        }
        std::lock_guard guard(responsesMutex);
        return responses;
    };
    {
        const auto heard = answered(1);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].first, 4);
        EXPECT_EQ(heard[0].second.objectForKey("applied"), Value(true)) << Value(heard[0].second).description();
        // The system's own error text has to reach the sender, so the answer tells why the change
        // is not on disk.
        EXPECT_NE(heard[0].second.stringForKey("message").value_or("").find("Read-only file system"), std::string::npos);
    }
    // Checked while the disk still refuses writes, when no notice may have left. settled() would
    // not do here, since it begins by waiting for the saves.
    EXPECT_TRUE(others.snapshot().empty());

    // No new change is made after this: the save that failed must go through by itself, and the
    // notice to the others is the sign that it did.
    ASSERT_TRUE(disk->setReadOnly(false));
    ASSERT_EQ(others.waitFor(1).size(), 1u);
    const Value onDisk = PropertyListSerialization::propertyListWithData(readFile(TovrinConfiguration::configurationFilePath()));
    EXPECT_EQ(onDisk.objectForKey("rooms").objectAtIndex(0).objectForKey("name"), Value("Den"));
    EXPECT_EQ(onDisk.objectForKey("sync"), Value(11));
    // A second answer, if there were one, would follow the durable save; the pause gives it time
    // to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard guard(responsesMutex);
    EXPECT_EQ(responses.size(), 1u);
}

// Builds a single granule for the root path, so it carries a complete configuration and not one
// changed value. The home and sync passed in are what the refusals in the next test turn on.
Array wholeConfiguration(const char* home, std::int64_t version, std::int64_t sync, const char* roomName) {
    Dictionary data = Dictionary::make({{"home", home},
                                        {"version", version},
                                        {"sync", sync},
                                        {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}, {"name", roomName}})})},
                                        {"remoteAccess", Dictionary::make({{"pairedDevices", Array::make()}})}});
    return Array::make({itemGranule("tovrin", 1, data)});
}

TEST_F(SyncServiceWiring, RestoreAndValidateGoThroughTheHubsChecksAndArePushedToEveryone) {
    becomeHub();
    // The hub starts with a paired device and an agent entry, while the incoming configurations
    // have an empty device list and no agent entry. Accepting one therefore leaves the hub
    // something to fill in again.
    const Dictionary hubAccess = Dictionary::make({{"pairedDevices", Array::make({Dictionary::make({{"id", "P-1"}})})},
                                                   {"agent", Dictionary::make({{"externalPort", 8443}})},
                                                   {"pemCertificate", "-----BEGIN CERTIFICATE-----"}});
    struct Case {
        const char* name;
        std::int64_t type;
        Array granules;
        const char* roomAfter;
        const char* logLine;  // the refusal, or nothing when accepted
    };
    // Type 11 is a validation and type 6 a restore; the hub is home H-1 at sync 10. A validation
    // with sync 9 is refused because 9 < 10, while one with 10 passes. A restore passes with sync
    // 3, so being older does not hold it back, but another home does.
    const std::vector<Case> cases = {
        {"validation of an older sync would lose newer changes", 11, wholeConfiguration("H-1", 75, 9, "Old"), "Living",
         "shouldValidateConfigGranules: rejecting validated config, possible config data loss, sync id 9 < 10"},
        {"validation for another home", 11, wholeConfiguration("H-2", 75, 10, "Other"), "Living",
         "shouldValidateConfigGranules: rejecting validated config, H-2 != H-1"},
        {"validation of a newer version that loses nothing", 11, wholeConfiguration("H-1", 75, 10, "Validated"), "Validated", nullptr},
        {"restore for another home", 6, wholeConfiguration("H-2", 74, 3, "Other"), "Living",
         "shouldRestoreConfigGranules: rejecting restored config, H-2 != H-1"},
        {"restore of this home's backup", 6, wholeConfiguration("H-1", 74, 3, "Restored"), "Restored", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}),
                                {{"remoteAccess", hubAccess}});
        responses.clear();
        Heard others;
        Heard everyone;
        service.setGlobalNotificationBlock(everyone.block());
        LogCapture log;
        service.receivedEventDict(event(c.type, Dictionary::make({{"item_granules", c.granules}})), responder(), others.block());

        EXPECT_EQ(roomName(), c.roomAfter);
        // A validation is always answered, accepted or not; a restore never is.
        if (c.type == 11) {
            // There is no wait before this: a validation must be answered by the time
            // receivedEventDict returns, unlike an applied type 3 change, whose answer waits for
            // the save.
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_EQ(responses[0].first, 8);
        } else {
            EXPECT_TRUE(responses.empty());
        }
        const std::vector<HeardEvent> toAll = everyone.settled();
        // The block for the other peers stays silent even when the configuration is accepted,
        // since the all-peers block already reaches them.
        EXPECT_TRUE(others.settled().empty());
        if (c.logLine) {
            EXPECT_TRUE(log.logged(c.logLine));
            EXPECT_TRUE(log.logged("TovrinSyncService: rejecting config"));
            EXPECT_EQ(sync(), 10u);
            EXPECT_TRUE(toAll.empty());
            continue;
        }
        // Pushed with force to every peer, the sender too: no hash set, so no peer skips it. The
        // hub's own follow-up changes (its agent entry filled in again) come as notices of their
        // own, which carry no hash set either.
        std::vector<HeardEvent> forced;
        std::uint64_t lastId = 0;
        for (const HeardEvent& e : toAll) {
            EXPECT_EQ(e.type, 5);
            const std::uint64_t id = e.params.objectForKey("config_sync_id").asUnsigned().value_or(0);
            // Ids may repeat but must not go down. A missing id reads as 0 and fails here as soon
            // as a real one has come before it.
            EXPECT_GE(id, lastId);
            lastId = id;
            EXPECT_FALSE(e.params.containsKey("hash_set"));
            const Value first = e.params.arrayForKey("item_granules").value_or(Array::make()).firstObject();
            // A first granule at the root path marks the push of the whole configuration; notices
            // of follow-up changes are told apart by their other paths.
            if (first.objectForKey("path") == Value("tovrin")) forced.push_back(e);
        }
        ASSERT_EQ(forced.size(), 1u);
        EXPECT_GT(forced[0].params.objectForKey("config_sync_id").asUnsigned().value_or(0), 10u);
        const Array pushed = forced[0].params.arrayForKey("item_granules").value_or(Array::make());
        ASSERT_FALSE(pushed.empty());
        EXPECT_EQ(pushed.objectAtIndex(0).objectForKey("path"), Value("tovrin"));
        EXPECT_EQ(pushed.objectAtIndex(0).objectForKey("dataValue").objectForKey("rooms").objectAtIndex(0).objectForKey("name"),
                  Value(c.roomAfter));
        // Just a lower bound, because the hub's follow-up changes may raise the counter beyond the
        // step made by the accepted configuration.
        EXPECT_GT(sync(), 10u);
    }
}

TEST_F(SyncServiceWiring, StateSyncIsAnsweredWithTheStateTheHandsetLacks) {
    becomeHub();
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}),
                            {{"powerToggleState", Dictionary::make({{"D-1", true}})}});
    // An empty hash set is what a handset without any state would send, so the hub has to answer
    // with the state it holds, here the powerToggleState entry installed above.
    service.receivedEventDict(event(12, Dictionary::make({{"hash_set", Array::make()}})), responder(), nullptr);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].first, 13);
    const Array granules = responses[0].second.arrayForKey("item_granules").value_or(Array::make());
    ASSERT_FALSE(granules.empty());
    // rfind with position 0 can match at the start alone, so this is a prefix test: a path such as
    // "state" gives 0, while "tovrin" gives npos and fails.
    for (const Value& granule : granules) EXPECT_EQ(granule.objectForKey("path").asString().value_or("").rfind("state", 0), 0u);

    // A handset with the same state asks and gets nothing.
    responses.clear();
    const Array same = TovrinGranule::hashSetForLevel(TovrinGranuleLevelState).value_or(Array::make());
    service.receivedEventDict(event(12, Dictionary::make({{"hash_set", same}})), responder(), nullptr);
    ASSERT_EQ(responses.size(), 1u);
    // The request is still answered when there is nothing to send, with empty params and not with
    // an empty item_granules list.
    EXPECT_TRUE(responses[0].second.empty());
}

// --- Handset --------------------------------------------------------------------------------------

class HandsetWiring : public SyncServiceWiring {
protected:
    void SetUp() override {
        SyncServiceWiring::SetUp();
        TovrinGranule::setPairStateForTesting(1);
        // Keeps outgoing sync events in the process: they are recorded in sent, in the order in
        // which they would have left.
        RemoteAccessService::sharedService().setSyncEventTransportForTesting(
            [this](const Dictionary& params, std::int64_t type, const std::function<void()>& completion) {
                sent.emplace_back(type, params);
                // Completion means that the event was sent, not that the hub has answered. The
                // answer is a separate event, which a test delivers with receive(4, ...), and
                // until then the queue holds back the next change.
                if (completion) completion();
            });
    }
    // Plays the hub's side of the connection. Both blocks are null because these events call for
    // no direct answer and there are no further peers to tell.
    void receive(std::int64_t type, const Dictionary& params) { service.receivedEventDict(event(type, params), nullptr, nullptr); }
    // Shortens each sent event to its type and the value of its first granule: a rename to A of
    // type 3 gives "3:A". An event without a granule array gives "3:-", and a first value that is
    // not a string gives "?".
    std::vector<std::string> sentNames() const {
        std::vector<std::string> names;
        for (const auto& [type, params] : sent) {
            const Value granules = params.objectForKey("item_granules");
            names.push_back(std::to_string(type) + ":" +
                            (granules.isArray() ? granules.objectAtIndex(0).objectForKey("dataValue").asString().value_or("?") : "-"));
        }
        return names;
    }

    std::vector<std::pair<std::int64_t, Dictionary>> sent;
};

TEST_F(HandsetWiring, ChangesGoOutOneAtATimeAndAFlushKeepsWhatWasNotSent) {
    TovrinGranule::applyAndPersistItemGranules(rename("A"));
    TovrinGranule::applyAndPersistItemGranules(rename("B"));
    TovrinGranule::applyAndPersistItemGranules(rename("C"));
    // B and C wait for the hub's answer to A.
    EXPECT_EQ(sentNames(), (std::vector<std::string>{"3:A"}));
    // The count includes A, which has been sent but stays queued until its answer comes.
    EXPECT_EQ(queue->syncQueueCount(), 3u);

    // The hub's answer finishes A and releases B. The id it carries, 11, is also written to the
    // user defaults.
    receive(4, Dictionary::make({{"config_sync_id", 11}}));
    EXPECT_EQ(sentNames(), (std::vector<std::string>{"3:A", "3:B"}));
    EXPECT_EQ(defaults().objectForKey("lcsid"), Value(11));

    // The stream drops with B in flight: C never left and waits for the next connection.
    receive(2, Dictionary::make());
    // The queue is emptied completely, but just C is put aside: B had already left, so it is not
    // kept for sending again.
    EXPECT_EQ(queue->syncQueueCount(), 0u);
    const std::optional<Array> offline = TovrinGranule::getOfflineSyncItemGranules();
    ASSERT_TRUE(offline);
    ASSERT_EQ(offline->count(), 1u);
    EXPECT_EQ(offline->objectAtIndex(0).objectForKey("dataValue"), Value("C"));

    // The next change goes out at once.
    TovrinGranule::applyAndPersistItemGranules(rename("D"));
    // D goes out without waiting, as the flush also cleared B's place in flight. C stays with the
    // offline granules and is not sent ahead of D.
    EXPECT_EQ(sentNames(), (std::vector<std::string>{"3:A", "3:B", "3:D"}));
}

TEST_F(HandsetWiring, ConfigurationNoticesAreAppliedOrAnsweredWithAManualSync) {
    struct Case {
        const char* name;
        std::uint64_t noticeId;
        const char* roomAfter;
        std::uint64_t syncAfter;
        std::vector<std::string> sentAfter;
    };
    // The handset is at sync 10. Notice 11 is the direct successor, so its granules are applied.
    // Notice 12 shows that 11 was missed, so its rename is not applied and a type 3 request
    // without granules goes out instead.
    const std::vector<Case> cases = {
        {"the next change is applied", 11, "Hub", 11, {}},
        {"a missed change makes the handset ask for everything", 12, "Living", 10, {"3:-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}));
        sent.clear();
        // A request still waiting for its answer would hold back the next one, so each case starts
        // with an empty queue.
        queue->dequeueAllSyncQueueRequests();
        receive(5, Dictionary::make({{"config_sync_id", c.noticeId}, {"item_granules", rename("Hub")}}));
        EXPECT_EQ(roomName(), c.roomAfter);
        EXPECT_EQ(sync(), c.syncAfter);
        EXPECT_EQ(sentNames(), c.sentAfter);
    }
}

TEST_F(HandsetWiring, StateGranulesFromTheHubAreApplied) {
    std::vector<Dictionary> finished;
    const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
        TovrinSyncService::didFinishStateSyncNotification, nullptr, nullptr,
        [&](const Notification& note) { finished.push_back(note.userInfo); });
    receive(13, Dictionary::make({{"item_granules", Array::make({itemGranule(
                                                        "state", 1, Dictionary::make({{"powerToggleState", Dictionary::make({{"D-1", true}})}}))})}}));
    // The observer writes to a local list by reference, so it is removed before the first check
    // that could leave the test early.
    NotificationCenter::defaultCenter().removeObserver(observer);
    // The granule's path is "state", but its value lands in the configuration data directly under
    // powerToggleState.
    EXPECT_EQ(configuration.tovrinData().objectForKey("powerToggleState"), Value(Dictionary::make({{"D-1", true}})));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], Dictionary::make({{"changed", true}}));
}

TEST_F(SyncServiceWiring, DisconnectedServiceRefusesAgain) {
    becomeHub();
    // TearDown disconnects once more, so a second call in a row has to be harmless.
    TovrinGranuleSyncQueue::disconnectSyncService();
    LogCapture log;
    service.receivedEventDict(event(3, Dictionary::make({{"item_granules", rename("Den")}, {"last_config_sync_id", 10}})), responder(),
                              nullptr);
    EXPECT_TRUE(log.logged("TovrinSyncService: sync requests not available"));
    // The refusal is logged and not sent: the sender gets no answer at all, not even an error.
    EXPECT_TRUE(responses.empty());
    EXPECT_EQ(roomName(), "Living");
}

}  // namespace
