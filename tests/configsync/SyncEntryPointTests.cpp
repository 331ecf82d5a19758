// The entry points through which synced changes cross between the hub and its handsets.

#include <gtest/gtest.h>

#include <vector>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "configsync/TovrinGranule.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/GranuleSyncFixtures.h"
#include "support/LogCapture.h"

namespace {

// Drives the calls that apply, reject, send, validate and restore granules, then checks the shared
// configuration, its sync counter, the values kept in user defaults and the notifications posted.
// A test starts as a handset holding one room, Living, at sync 10, and becomes the hub only by
// calling becomeHub(), so calls placed before and after that line run in different roles. The hub
// counts a change itself, while a handset takes over the sync id it is handed. Configuration and
// defaults are shared objects, so a test that needs another starting state installs it before
// making its calls.
class SyncEntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}));
        forgetGranuleSyncState();
        // The callback keeps each notification's userInfo in the order posted, so a test can check
        // both how many were announced and what they carried.
        observer = NotificationCenter::defaultCenter().addObserverForName(
            TovrinConfigDidChangeNotification, nullptr, nullptr, [this](const Notification& note) { notes.push_back(note.userInfo); });
    }
    void TearDown() override {
        // The callback captures this fixture, so it must be gone before the fixture is destroyed.
        // A later notification would otherwise write to a dead vector.
        NotificationCenter::defaultCenter().removeObserver(observer);
        resetGranuleSyncTestRole();
    }
    static UserDefaults& defaults() { return UserDefaults::standardUserDefaults(); }
    static void becomeHub() { becomeHubForTesting(); }
    // Reads the live configuration at each call, so it shows the counter as it stands after the
    // last operation. The configuration must hold an integer under "sync", since the optional is
    // dereferenced unchecked.
    std::int64_t sync() { return *configuration.tovrinData().integerForKey("sync"); }
    std::string roomName() { return *configuration.tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("name").asString(); }
    // The path walks the tree: key rooms, element 0, key name. Operation 1 puts the given value
    // there, so rename("Den") turns Living into Den, and rename("Living") describes the state a
    // test starts with.
    static Array rename(const char* name) { return Array::make({itemGranule("tovrin{rooms}[0]{name}", 1, name)}); }

    LogCapture log;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    ObserverToken observer;
    std::vector<Dictionary> notes;
};

TEST_F(SyncEntryPoints, HubAppliesAHandsetsChangeCountsItOnceAndAnnouncesIt) {
    becomeHub();
    TovrinGranule::applyGranules(rename("Den"));
    EXPECT_EQ(roomName(), "Den");
    // The fixture's 10 plus one for the change. The notification must carry this new number, not
    // the 10 from before the change.
    EXPECT_EQ(sync(), 11);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].objectForKey("configSyncId").asInteger(), 11);
    EXPECT_EQ(notes[0].objectForKey("itemGranules").count(), 1u);
    // The hub keeps no handset bookkeeping.
    EXPECT_FALSE(defaults().objectForKey("lcsid"));
}

TEST_F(SyncEntryPoints, WrongRolesAndMissingInputChangeNothing) {
    // The form without a sync id belongs to the hub. This call and the next must stay above
    // becomeHub(), because they check what a handset is refused.
    TovrinGranule::applyGranules(rename("Den"));  // a handset calling the hub's operation
    EXPECT_TRUE(log.logged("applyGranules: method called by client code!"));
    TovrinGranule::applyGranules(rename("Den"), std::nullopt, Value());
    EXPECT_TRUE(log.logged("applyGranules: missing config sync id"));
    becomeHub();
    // Sync id 12 is ahead of the hub's 10, so the refusal comes from the role and not from an
    // outdated number.
    TovrinGranule::applyGranules(rename("Den"), std::nullopt, Value(12));
    EXPECT_TRUE(log.logged("applyGranules: method called by server code!"));
    TovrinGranule::applyGranules(Array::make());
    EXPECT_TRUE(log.logged("applyGranules: missing granules"));
    TovrinGranule::manualSync();
    EXPECT_TRUE(log.logged("manualSync: ignoring manual sync from server device"));
    TovrinGranule::loginSync();
    EXPECT_TRUE(log.logged("loginSync: ignoring login sync from server device"));
    // Checked once for all the calls above: a single one that got through would change the name,
    // the counter or the list of notifications.
    EXPECT_EQ(roomName(), "Living");
    EXPECT_EQ(sync(), 10);
    EXPECT_TRUE(notes.empty());
}

TEST_F(SyncEntryPoints, HandsetAppliesTheHubsChangeAndRecordsWhatItNowHolds) {
    const Array granules = rename("Den");
    // A made-up hash, unlike what the handset holds, so the change counts as new and is applied.
    // With matching hashes it would be skipped, as the next test shows.
    const Array hubHashSet = Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "0000"}})});
    TovrinGranule::applyGranules(granules, hubHashSet, Value(42));
    EXPECT_EQ(roomName(), "Den");
    // The hub's number is taken as it is: 10 becomes 42, not 11.
    EXPECT_EQ(sync(), 42);
    EXPECT_EQ(defaults().objectForKey("lcsid").asInteger(), 42);
    // The recorded hash set is the handset's own, computed after the change, not the hub's.
    const Array mine = TovrinGranule::hashSetForGranules(granules).value_or(Array::make());
    // Keeps the comparison below from passing on two empty sets when hashing gave no result.
    ASSERT_FALSE(mine.empty());
    auto recorded = defaults().arrayForKey("lchs");
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(TovrinGranule::hashSet(*recorded, mine));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].objectForKey("configSyncId").asInteger(), 42);
}

TEST_F(SyncEntryPoints, HandsetSkipsAChangeItAlreadyHoldsYetTakesTheSyncId) {
    const Array granules = rename("Living");
    // Taken from the local configuration before the call, so it stands for a hub whose content
    // equals the handset's. The room is already named Living, so the granule brings nothing new
    // either.
    const Array hubHashSet = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll).value_or(Array::make());
    TovrinGranule::applyGranules(granules, hubHashSet, Value(43));
    EXPECT_TRUE(log.logged("applyGranules: skipping 1 granule(s) for config sync id 43"));
    EXPECT_TRUE(notes.empty());
    // Skipping the content must not skip the number: the counter moves from 10 to 43 and is
    // recorded, though no notification is posted. Otherwise the handset would go on looking out of
    // date.
    EXPECT_EQ(sync(), 43);
    EXPECT_EQ(defaults().objectForKey("lcsid").asInteger(), 43);
}

TEST_F(SyncEntryPoints, ASyncIdAloneMovesTheCounterAndLeavesTheHashSet) {
    // A planted value that does not describe the real configuration, so recomputing the hash set
    // would show up as a difference below.
    const Array before = Array::make({Dictionary::make({{"path", "tovrin"}, {"hash", "1234"}})});
    defaults().setObject(before, "lchs");
    TovrinGranule::applyGranules(std::nullopt, std::nullopt, Value(50));
    EXPECT_EQ(sync(), 50);
    EXPECT_EQ(defaults().objectForKey("lcsid").asInteger(), 50);
    EXPECT_TRUE(defaults().objectForKey("lchs").isEqual(before));
    EXPECT_TRUE(notes.empty());
}

TEST_F(SyncEntryPoints, RejectedGranulesAreLoggedAndNotApplied) {
    TovrinGranule::rejectGranules(rename("Den"));
    EXPECT_NE(log.text().find("rejected"), std::string::npos);
    EXPECT_EQ(roomName(), "Living");
    EXPECT_TRUE(notes.empty());
}

TEST_F(SyncEntryPoints, LoginSendsTheOfflineChangesElseAManualSync) {
    // Set before loginSync so that the login has a paired hub to send to. The transport below
    // stands in for the connection.
    TovrinGranule::setPairStateForTesting(1);
    std::vector<Dictionary> sent;
    HubSyncConnection::setTransportForTesting(
        [&sent](const Dictionary& params, std::int64_t type, const std::function<void()>& done) {
            EXPECT_EQ(type, 3);
            sent.push_back(params);
            // Completion is reported at once, inside the send, so any work waiting on it is
            // finished before the assertions run.
            done();
        });
    TovrinGranule::saveOfflineSyncItemGranules(rename("Offline"));
    TovrinGranule::loginSync();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].objectForKey("item_granules").count(), 1u);
    // A missing list and an empty one both count as nothing waiting. If the sent change stayed
    // here, the next login would send it again instead of making a manual sync.
    EXPECT_FALSE(TovrinGranule::getOfflineSyncItemGranules().value_or(Array::make()).count());

    // Nothing waiting: a manual sync, which first records the whole local hash set.
    TovrinGranule::loginSync();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].objectForKey("item_granules"));
    EXPECT_TRUE(defaults().objectForKey("lchs").isEqual(Value(*TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll))));
}

TEST_F(SyncEntryPoints, TheWidgetExtensionLogsInWithAStateSyncOnly) {
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}),
                            {{"state", MutableDictionary::make({{"lastActivities", MutableDictionary::make()}})}});
    // From here on the process acts as the widget extension. The state with its lastActivities was
    // installed first, since that is what a state sync is about.
    TovrinApplication::shared().setAppClass(TovrinAppClass::widget);
    TovrinGranule::setPairStateForTesting(1);
    std::vector<std::int64_t> types;
    HubSyncConnection::setTransportForTesting(
        [&types](const Dictionary&, std::int64_t type, const std::function<void()>& done) {
            types.push_back(type);
            done();
        });
    TovrinGranule::saveOfflineSyncItemGranules(rename("Offline"));
    TovrinGranule::loginSync();
    // Exactly one message, of type 12. The type 3 message that carries offline changes in the test
    // above must not appear.
    EXPECT_EQ(types, (std::vector<std::int64_t>{12}));
    // The saved change is still waiting: a login from the extension must not use it up.
    EXPECT_EQ(TovrinGranule::getOfflineSyncItemGranules().value_or(Array::make()).count(), 1u);
    TovrinApplication::shared().setAppClass(TovrinAppClass::hubAgent);
    TovrinGranule::stateSync();
    EXPECT_TRUE(log.logged("stateSync: ignoring state sync from non-extension device"));
}

// Builds a single granule that replaces the whole top level. Its paired list is empty and its
// hostname differs from the hub's, so a test can tell from the result which side each value came
// from.
Array wholeConfiguration(const char* home, std::int64_t version, std::int64_t sync, const char* roomName = "Restored") {
    Dictionary data = Dictionary::make({{"home", home},
                                        {"version", version},
                                        {"sync", sync},
                                        {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}, {"name", roomName}})})},
                                        {"remoteAccess", Dictionary::make({{"pairedDevices", Array::make()}, {"hostname", "restored.example"}})}});
    return Array::make({itemGranule("tovrin", 1, data)});
}

TEST_F(SyncEntryPoints, ValidationAcceptsOnlyANewerVersionThatLosesNothing) {
    becomeHub();
    struct Case {
        const char* name;
        Array granules;
        bool accepted;
        const char* line;
    };
    // The hub stands at home H-1, version 74 and sync 10. The first case raises only the version
    // and passes; the three after it each change one value of that passing copy. An equal sync id
    // is enough, as 10 loses nothing against 10, while 9 does.
    const std::vector<Case> cases = {
        {"newer version, same sync", wholeConfiguration("H-1", 75, 10), true, nullptr},
        {"same version", wholeConfiguration("H-1", 74, 10), false, "shouldValidateConfigGranules: rejecting validated config, v74 <= v74"},
        {"older sync would drop newer changes", wholeConfiguration("H-1", 75, 9), false,
         "shouldValidateConfigGranules: rejecting validated config, possible config data loss, sync id 9 < 10"},
        {"another home", wholeConfiguration("H-2", 75, 10), false, "shouldValidateConfigGranules: rejecting validated config, H-2 != H-1"},
        {"nothing", Array::make(), false, "shouldValidateConfigGranules: missing item granules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy a
        // later one.
        LogCapture capture;
        EXPECT_EQ(TovrinGranule::shouldValidateConfigGranules(c.granules), c.accepted);
        if (c.line) {
            EXPECT_TRUE(capture.logged(c.line));
        }
    }
    // An accepted validation is applied and counted twice.
    ASSERT_TRUE(TovrinGranule::applyValidatedConfigGranules(wholeConfiguration("H-1", 75, 10, "Validated")));
    EXPECT_EQ(roomName(), "Validated");
    // Hub and copy both stand at 10, so counting twice gives 12. The checks in the loop only
    // decide and must not move the counter.
    EXPECT_EQ(sync(), 12);
}

TEST_F(SyncEntryPoints, RestoreKeepsTheHubsOwnPairingAndRefusesWithoutIt) {
    becomeHub();
    // Only the home matters here. The accepted copy has the hub's own version 74 and the lower
    // sync 3, both of which validation would refuse.
    EXPECT_FALSE(TovrinGranule::shouldRestoreConfigGranules(wholeConfiguration("H-2", 74, 3)));
    EXPECT_TRUE(TovrinGranule::shouldRestoreConfigGranules(wholeConfiguration("H-1", 74, 3)));

    // No paired handsets on the hub: refused before anything changes.
    EXPECT_FALSE(TovrinGranule::applyRestoredConfigGranules(wholeConfiguration("H-1", 74, 3)));
    EXPECT_TRUE(log.logged("applyRestoredConfigGranules: missing paired devices list"));
    EXPECT_EQ(roomName(), "Living");
    EXPECT_EQ(sync(), 10);

    // Each value has its own expected outcome after the restore: the paired list, agent port and
    // certificate end up as the hub's, while the hostname gives way to the one in the copy.
    const Dictionary hubAccess = Dictionary::make({{"pairedDevices", Array::make({Dictionary::make({{"id", "P-1"}})})},
                                                   {"agent", Dictionary::make({{"externalPort", 8443}})},
                                                   {"pemCertificate", "-----BEGIN CERTIFICATE-----"},
                                                   {"hostname", "hub.example"}});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}),
                            {{"remoteAccess", hubAccess}});
    // The same copy that was refused above. What changed is the hub, which now has a paired list
    // to keep.
    const std::optional<Array> pushed = TovrinGranule::applyRestoredConfigGranules(wholeConfiguration("H-1", 74, 3));
    ASSERT_TRUE(pushed);
    EXPECT_EQ(roomName(), "Restored");
    const Value access = configuration.tovrinData().objectForKey("remoteAccess");
    EXPECT_TRUE(access.objectForKey("pairedDevices").isEqual(hubAccess.objectForKey("pairedDevices")));
    // The configuration's own check afterwards fills in this machine's agent details.
    EXPECT_EQ(access.objectForKey("agent").objectForKey("externalPort").asInteger(), 8443);
    EXPECT_EQ(access.objectForKey("pemCertificate").asString(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(access.objectForKey("hostname").asString(), "restored.example");
    // The copy carries sync 3. The counter must end above the hub's earlier 10 and not fall back
    // to the copy's number, or handsets already at 10 would seem to be ahead.
    EXPECT_GT(sync(), 10);
}

// The paired handsets change by pairing and unpairing alone: whatever shape a handset's change of
// them takes (the list, an entry, the remote access record, the whole level, a validated copy), the
// hub keeps its own list, and takes the rest of the change.
TEST_F(SyncEntryPoints, AHandsetsChangesLeaveTheHubsPairedHandsetsAsPairingMadeThem) {
    becomeHub();
    const Array hubs = Array::make({Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "Phone"}})});
    // A device the hub never paired with, so finding it in the list afterwards means a handset's
    // change got through.
    const Dictionary stranger = Dictionary::make({{"deviceId", "P-X"}, {"deviceName", "Stranger"}});
    // Carries a new room name and a foreign paired list but no hostname. Applying it replaces the
    // level, so the hub's hostname goes while its paired list has to stay.
    const Dictionary level = Dictionary::make({{"home", "H-1"}, {"version", 74}, {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}, {"name", "Den"}})})},
                                               {"remoteAccess", Dictionary::make({{"pairedDevices", Array::make({stranger})}})}});
    MutableDictionary levelWithoutAccess = level.mutableCopy();
    levelWithoutAccess.removeObjectForKey("remoteAccess");
    // A null hostnameAfter means that no hostname is expected afterwards, which is the case when
    // the whole level is replaced.
    struct Case {
        const char* name;
        Array granules;
        const char* roomAfter;
        const char* hostnameAfter;
    };
    // Operation 1 sets a value, 2 adds an entry and 3 deletes, the last without a value. Changes
    // inside the list or deleting the record leave everything as it was. Where a granule also
    // carries something else, that part is taken: the record case keeps the hub's list but moves
    // the hostname to new.example.
    const std::vector<Case> cases = {
        {"the list emptied", Array::make({itemGranule("tovrin{remoteAccess}{pairedDevices}", 1, Array::make())}), "Living", "hub.example"},
        {"an entry deleted", Array::make({itemGranule("tovrin{remoteAccess}{pairedDevices}[0]", 3)}), "Living", "hub.example"},
        {"an entry added", Array::make({itemGranule("tovrin{remoteAccess}{pairedDevices}[1]", 2, stranger)}), "Living", "hub.example"},
        {"an entry's name", Array::make({itemGranule("tovrin{remoteAccess}{pairedDevices}[0]{deviceId}", 1, "P-X")}), "Living", "hub.example"},
        {"the record with another list", Array::make({itemGranule("tovrin{remoteAccess}", 1, Dictionary::make({{"pairedDevices", Array::make()}, {"hostname", "new.example"}}))}),
         "Living", "new.example"},
        {"the record deleted", Array::make({itemGranule("tovrin{remoteAccess}", 3)}), "Living", "hub.example"},
        {"the level with another list", Array::make({itemGranule("tovrin", 1, level)}), "Den", nullptr},
        {"the level without the record", Array::make({itemGranule("tovrin", 1, levelWithoutAccess.copy())}), "Den", nullptr},
        {"a room beside the list", Array::make({itemGranule("tovrin{rooms}[0]{name}", 1, "Den"), itemGranule("tovrin{remoteAccess}{pairedDevices}", 1, Array::make())}),
         "Den", "hub.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Applying a case alters the shared configuration, so each one starts again from the room
        // Living and the hub's own list.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}),
                                {{"remoteAccess", Dictionary::make({{"pairedDevices", hubs}, {"hostname", "hub.example"}})}});
        const Array taken = TovrinGranule::handsetGranulesKeepingPairedHandsets(c.granules);
        // The filter can leave nothing to apply, and applyGranules treats an empty array as
        // missing input.
        if (!taken.empty()) TovrinGranule::applyGranules(taken);
        const Value access = configuration.tovrinData().objectForKey("remoteAccess");
        EXPECT_EQ(access.objectForKey("pairedDevices"), Value(hubs)) << Value(configuration.tovrinData()).description();
        EXPECT_EQ(roomName(), c.roomAfter);
        // An empty Value stands for an absent key, so the level cases check that the hostname is
        // really gone.
        EXPECT_EQ(access.objectForKey("hostname"), c.hostnameAfter ? Value(c.hostnameAfter) : Value());
    }

    // A validated copy, the other way a handset sends the whole level.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}})}),
                            {{"remoteAccess", Dictionary::make({{"pairedDevices", hubs}})}});
    // Version 75 against the hub's 74 lets the copy through. It brings an empty paired list, so
    // the entry for P-1 can only come from the hub.
    const std::optional<Array> pushed = TovrinGranule::applyValidatedConfigGranules(wholeConfiguration("H-1", 75, 10, "Validated"));
    ASSERT_TRUE(pushed);
    EXPECT_EQ(roomName(), "Validated");
    EXPECT_EQ(configuration.tovrinData().objectForKey("remoteAccess").objectForKey("pairedDevices"), Value(hubs));
    // The returned granules are checked as well as the configuration: with the copy's empty list
    // in them, the handsets would end up with a different list from the hub's.
    EXPECT_EQ(pushed->objectAtIndex(0).objectForKey("dataValue").objectForKey("remoteAccess").objectForKey("pairedDevices"), Value(hubs))
        << "the handsets are pushed the list the hub keeps";
}

}  // namespace
