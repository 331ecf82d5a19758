// State edits and record edits through granules: the granules they produce, what they change,
// and what they refuse.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "platform/NotificationCenter.h"
#include "support/LogCapture.h"
#include "support/ConfigurationFixtures.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The sync object as the granule layer's state edits tell it.
class RecordingSyncHost final : public ConfigurationSyncHost {
public:
    struct ActivityUpdate {
        std::string activityUUID;
        Value state;
        std::string roomUUID;
    };
    struct PowerUpdate {
        std::string deviceUUID;
        bool state;
    };
    void activityStateChanged(std::string_view activityUUID, const Value& state, std::string_view roomUUID) override {
        // The views are valid only during the call, so they are copied into strings before they
        // are stored.
        activityUpdates.push_back({std::string(activityUUID), state, std::string(roomUUID)});
    }
    void powerStateChanged(std::string_view deviceUUID, bool state) override { powerUpdates.push_back({std::string(deviceUUID), state}); }
    std::vector<ActivityUpdate> activityUpdates;
    std::vector<PowerUpdate> powerUpdates;
};

// Turns granules into short strings of path and operation, such as "state{state} 2", so a test can
// compare a whole list at once. The operations are 1 for modify, 2 for add and 3 for delete.
// Without an array the list is empty; a granule without an integer operation is not allowed, as it
// is dereferenced.
std::vector<std::string> paths(const std::optional<Array>& granules) {
    std::vector<std::string> result;
    if (granules) {
        for (const Value& g : *granules) {
            result.push_back(g.objectForKey("path").asString().value_or("") + " " + std::to_string(*g.objectForKey("operation").asInteger()));
        }
    }
    return result;
}

// Installs one room with a normal activity, an off activity and two devices, then records what
// each edit causes: the granules announced and the calls made to the sync host. A test calls a
// TovrinGranule edit, checks the document or device record, and uses the number of announcements
// and saves to prove that an edit did nothing or was persisted as one change. The recorder and the
// host belong to the fixture, so both are taken out again in TearDown.
class Edits : public ::testing::Test {
protected:
    void SetUp() override {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({
            {"uuid", "R-1"},
            {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A-1"}, {"name", "TV"}}),
                                            MutableDictionary::make({{"uuid", "A-OFF"}, {"type", "off"}})})},
            {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"brand", "Acme"}, {"address", "10.0.0.5"}, {"port", 80}}),
                                            MutableDictionary::make({{"uuid", "D-2"}, {"brand", "Acme"}, {"address", "10.0.0.5"}})})},
        })}));
        // Unpaired, so edits are saved and announced within the call. The tests rely on this when
        // they read changes right after an edit without running the run loop.
        TovrinGranule::setPairStateForTesting(0);
        // The previous host is remembered because the installed one is a member of this fixture
        // and is gone after the test.
        previousSyncHost = ConfigurationSyncHost::install(&sync);
        observer = NotificationCenter::defaultCenter().addObserverForName(
            TovrinConfigDidChangeNotification, nullptr, nullptr,
            [this](const Notification& note) { changes.push_back(*note.userInfo.arrayForKey("itemGranules")); });
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(observer);
        ConfigurationSyncHost::install(previousSyncHost);
        TovrinGranule::setPairStateForTesting(std::nullopt);
        configuration.setCurrentTovrinData(Value());
        // Images are files outside the document, so clearing the configuration does not remove
        // them.
        fs::remove_all(TovrinApplication::shared().settingsDirectory() + "/images");
    }

    Dictionary document() { return configuration.tovrinData(); }
    // Looks the record up again on each call, so a check made after an edit sees the edited
    // record.
    Value device(std::string_view uuid) { return configuration.deviceByUUID(uuid); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    RecordingSyncHost sync;
    ConfigurationSyncHost* previousSyncHost = nullptr;
    ObserverToken observer;
    std::vector<Array> changes;
};

// --- State edits --------------------------------------------------------------------------------

TEST_F(Edits, ToggleActivityOnStoresTrueOffRemovesAndASecondOffDoesNothing) {
    // With no stored state the activity counts as off, so the toggle turns it on. The host also
    // gets the room, which is looked up from the activity.
    TovrinGranule::updateToggleActivityStateForActivityUUID("A-1");
    EXPECT_EQ(document().objectForKey("activityToggleState"), Value(Dictionary::make({{"A-1", true}})));
    ASSERT_EQ(sync.activityUpdates.size(), 1u);
    EXPECT_EQ(sync.activityUpdates[0].activityUUID, "A-1");
    EXPECT_EQ(sync.activityUpdates[0].state, Value(true));
    EXPECT_EQ(sync.activityUpdates[0].roomUUID, "R-1");

    // Turning off removes the entry instead of storing false, which leaves an empty dictionary
    // behind.
    TovrinGranule::updateToggleActivityStateForActivityUUID("A-1");
    EXPECT_EQ(document().objectForKey("activityToggleState").count(), 0u);
    const std::uint64_t saves = TovrinGranule::persistSaveCount();
    const std::size_t announced = changes.size();
    // Already off, so there is nothing to remove: no save, no announcement and no new sync id. Two
    // real edits took the counter from 10 to 12.
    TovrinGranule::updateToggleActivityState(false, "A-1");
    EXPECT_EQ(TovrinGranule::persistSaveCount(), saves);
    EXPECT_EQ(changes.size(), announced);
    EXPECT_EQ(*document().integerForKey("sync"), 12);
}

TEST_F(Edits, PowerToggleAndCurrentActivity) {
    TovrinGranule::updateTogglePowerStateForDeviceUUID("D-1");
    EXPECT_EQ(document().objectForKey("powerToggleState"), Value(Dictionary::make({{"D-1", true}})));
    ASSERT_EQ(sync.powerUpdates.size(), 1u);
    EXPECT_EQ(sync.powerUpdates.back().deviceUUID, "D-1");
    EXPECT_TRUE(sync.powerUpdates.back().state);

    int currentChanged = 0;
    const ObserverToken token = NotificationCenter::defaultCenter().addObserverForName(
        TovrinCurrentActivityDidChangeNotification, nullptr, nullptr, [&](const Notification&) { ++currentChanged; });
    // The index -1 is accepted and stored although it names no activity, unlike 5 further down.
    TovrinGranule::updateCurrentActivityStateForActivityIndex(-1, "R-1");
    EXPECT_EQ(document().objectForKey("lastActivities"), Value(Dictionary::make({{"R-1", -1}})));
    TovrinGranule::updateCurrentActivityStateForActivityIndex(0, "R-1");
    EXPECT_EQ(document().objectForKey("lastActivities"), Value(Dictionary::make({{"R-1", 0}})));
    // Index 0 is resolved through the room's sources, and the host is told the UUID found there,
    // A-1.
    EXPECT_EQ(sync.activityUpdates.back().activityUUID, "A-1");
    EXPECT_EQ(currentChanged, 2);

    LogCapture log;
    // The room has activities at 0 and 1 only. The edit is refused, and the last stored index
    // stays 0.
    TovrinGranule::updateCurrentActivityStateForActivityIndex(5, "R-1");
    EXPECT_TRUE(log.logged("itemGranulesFromCurrentActivityIndex: missing activity in room R-1"));
    EXPECT_EQ(document().objectForKey("lastActivities"), Value(Dictionary::make({{"R-1", 0}})));
    // The block refers to a local counter, so it has to be removed before the test returns.
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(Edits, FeatureStateBuildsItsContainersFirst) {
    // The document has no state container yet, so a granule is made for each missing level from
    // the outside in, and the value comes last. In any other order a granule would be applied to a
    // parent that does not exist.
    EXPECT_EQ(paths(TovrinGranule::itemGranulesFromTokenState(Dictionary::make({{"atoken", "a"}}), "D-1")),
              (std::vector<std::string>{"state{state} 2", "state{state}{token} 2", "state{state}{token}{D-1} 2"}));
    // These functions only build granules and apply nothing, so the outer container is still
    // missing and is listed again. A null value gives the containers but no entry for P-1.
    EXPECT_EQ(paths(TovrinGranule::itemGranulesFromPlexMediaServerState(Value(), "P-1")),
              (std::vector<std::string>{"state{state} 2", "state{state}{pms} 2"}));

    // This edit is applied and creates the containers, so the merge below needs just one granule
    // per device.
    TovrinGranule::updateDeviceAnalyticsWithStateDict(Dictionary::make({{"D-0", Dictionary::make({{"x", 0}})}}));
    EXPECT_EQ(paths(TovrinGranule::itemGranulesForMergeFromDeviceAnalyticsState(
                  Dictionary::make({{"D-1", Dictionary::make({{"x", 1}})}, {"D-2", Dictionary::make({{"x", 2}})}}))),
              (std::vector<std::string>{"state{state}{da}{D-1} 2", "state{state}{da}{D-2} 2"}));
    TovrinGranule::updateDeviceAnalyticsWithStateDict(Dictionary::make({{"D-1", Dictionary::make({{"x", 1}})}}));
    EXPECT_EQ(document().objectForKey("state").objectForKey("da").count(), 2u);  // merged, D-0 kept
}

// Tokens are device secrets: they go to the keychain, never into the state that syncs, and never
// into the log; only the time of the last refresh is state.
TEST_F(Edits, TokensGoToTheKeychainAndNeverReachTheDocumentOrTheLog) {
    // Capturing starts before the first token is handed over, so that the checks below cover
    // everything logged about them.
    LogCapture log;
    TovrinGranule::updateAccessToken(Value("secret-access"), Value("secret-refresh"), Value(Date::dateWithTimeIntervalSince1970(5)), "D-1");
    // A key of 32 bytes with the value 7 would show up in a log as 0x0707 and so on, which is the
    // text searched for below.
    TovrinGranule::updateAppleTV4StateForPersistentUUID("ATV-1", Dictionary::make({{"cltk", Value(Bytes(32, 7))}, {"spid", "x"}}));
    EXPECT_EQ(configuration.accessTokenForDevice(device("D-1")), Value("secret-access"));
    EXPECT_EQ(configuration.refreshTokenForDevice(device("D-1")), Value("secret-refresh"));
    // The synced entry holds nothing but the refresh time; neither token is in it.
    EXPECT_EQ(document().objectForKey("state").objectForKey("token").objectForKey("D-1"),
              Value(Dictionary::make({{"lasttoken", Value(Date::dateWithTimeIntervalSince1970(5))}})));
    // This form takes only an access token. The stored refresh token must survive, or the device
    // could not renew its access later.
    TovrinGranule::updateAccessToken(Value("secret-access-2"), "D-1");
    EXPECT_EQ(configuration.accessTokenForDevice(device("D-1")), Value("secret-access-2"));
    EXPECT_EQ(configuration.refreshTokenForDevice(device("D-1")), Value("secret-refresh"));
    // Each token text contains the word "secret", so one search covers all of them, in the log and
    // in the saved file.
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    EXPECT_EQ(log.text().find("0x0707"), std::string::npos);
    // Shows that the log does mention the values in redacted form, so the searches above did not
    // pass merely because nothing was logged.
    EXPECT_NE(log.text().find("<redacted>"), std::string::npos);
    const Bytes saved = readFile(TovrinConfiguration::configurationFilePath());
    // Without this check an unreadable file would pass the search below, since empty content
    // contains no secret.
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(std::string(saved.begin(), saved.end()).find("secret"), std::string::npos);

    // A revoked account loses both, and its state entry.
    TovrinGranule::removeTokenStateForDeviceUUID("D-1");
    EXPECT_FALSE(configuration.accessTokenForDevice(device("D-1")));
    EXPECT_FALSE(configuration.refreshTokenForDevice(device("D-1")));
    EXPECT_FALSE(document().objectForKey("state").objectForKey("token").objectForKey("D-1"));
}

TEST_F(Edits, EmptyOrUnknownIdentifiersChangeNothing) {
    // Pairs an edit that has to be refused with the log message it must leave.
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Some messages name another function than the one called, because the check sits in a
    // function further down: updateTovrinValue, for instance, is refused in
    // itemGranuleForTovrinDataValue.
    const Case cases[] = {
        {[] { TovrinGranule::updateDeviceFeedbacksState(Array::make(), ""); }, "updateDeviceFeedbacksState: missing device UUID"},
        {[] { TovrinGranule::updateToggleActivityStateForActivityUUID(""); }, "updateToggleActivityStateForActivityUUID: missing activity UUID"},
        {[] { TovrinGranule::updateToggleActivityState(true, "A-9"); }, "updateToggleActivityState: missing activity A-9"},
        {[] { TovrinGranule::updateTogglePowerStateForDeviceUUID(""); }, "updateTogglePowerStateForDeviceUUID: missing device UUID"},
        {[] { TovrinGranule::updateTogglePowerState(true, ""); }, "updateTogglePowerState: missing device UUID"},
        {[] { TovrinGranule::updateAppleTV4StateForPersistentUUID("", Value()); }, "updateAppleTV4StateForPersistentUUID: missing persistent UUID"},
        {[] { TovrinGranule::updateActivityAnalyticsForActivityUUID("", Value()); }, "updateActivityAnalyticsForActivityUUID: missing activity UUID"},
        {[] { TovrinGranule::updateTokenStateForDeviceUUID("", Value()); }, "updateTokenStateForDeviceUUID: missing device UUID"},
        {[] { TovrinGranule::updatePlexMediaServerState(Value(), ""); }, "updatePlexMediaServerState: missing index UUID"},
        {[] { TovrinGranule::removePlexMediaServerStateForIndexUUID(""); }, "removePlexMediaServerStateForIndexUUID: missing indexUUID"},
        {[] { TovrinGranule::removeTokenStateForDeviceUUID(""); }, "removeTokenStateForDeviceUUID: missing deviceUUID"},
        {[] { TovrinGranule::updateAccessToken(Value("t"), ""); }, "updateAccessToken: missing deviceUUID"},
        {[] { TovrinGranule::updateDeviceUUID("D-9", Value("x"), "name"); }, "updateDeviceUUID: missing device D-9"},
        {[] { TovrinGranule::updateDeviceUUIDCreateGranuleForValue("D-1", Value("x"), ""); }, "updateDeviceUUID: missing key"},
        {[] { TovrinGranule::updateActivityUUID("A-9", Value("x"), "name"); }, "updateActivityUUID: missing activity A-9"},
        {[] { TovrinGranule::deleteActivityUUID(""); }, "deleteActivityUUID: missing activity UUID"},
        {[] { TovrinGranule::deleteRoomUUID(""); }, "deleteRoomUUID: missing uuid"},
        {[] { TovrinGranule::updateRoomUUID("R-9", Dictionary::make()); }, "updateRoomUUID: missing room R-9"},
        {[] { TovrinGranule::updateRemoteAccessValue(Value(1), ""); }, "updateRemoteAccessValue: missing key"},
        {[] { TovrinGranule::updateRemoteAccessPairedDevice(Dictionary::make()); }, "updateRemoteAccessPairedDevice: missing device"},
        {[] { TovrinGranule::updateRemoteAccessRemovePairedDeviceId(""); }, "updateRemoteAccessRemovePairedDeviceId: missing device id"},
        {[] { TovrinGranule::updateTovrinValue(Value(1), ""); }, "itemGranuleForTovrinDataValue: missing key"},
    };
    // A deep copy, because edits can change the document in place, and a shared value would then
    // be compared with itself.
    const Value before = Value(document()).deepCopy();
    for (const Case& c : cases) {
        // A new capture for each case, so that a message from an earlier case can't satisfy a
        // later one.
        LogCapture log;
        c.call();
        EXPECT_TRUE(log.logged(c.message)) << c.message << "\n" << log.text();
        EXPECT_EQ(Value(document()), before) << c.message;
    }
    // A refused edit must not be announced either, as observers would react to a change that never
    // happened.
    EXPECT_TRUE(changes.empty());
}

// --- Record edits -------------------------------------------------------------------------------

TEST_F(Edits, DeviceKeysEqualValuesAndRemovals) {
    const std::uint64_t saves = TovrinGranule::persistSaveCount();
    // The device already has this address. Setting an equal value must not save, announce or use
    // up a sync id.
    TovrinGranule::updateDeviceUUID("D-1", Value("10.0.0.5"), "address");
    EXPECT_EQ(TovrinGranule::persistSaveCount(), saves);
    EXPECT_TRUE(changes.empty());

    // A null value removes the key, so this one call sets the name and deletes the port.
    TovrinGranule::updateDeviceUUID("D-1", Value("Den TV"), "name", Value(), "port");
    EXPECT_EQ(device("D-1").objectForKey("name"), Value("Den TV"));
    EXPECT_FALSE(device("D-1").objectForKey("port"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].count(), 2u);  // one change, persisted together

    // A cookie is a device secret: it lands in the keychain, for each device, not in the record.
    TovrinGranule::updateDevicesWithBrand("Acme", "10.0.0.5", Value("c=1"), "cookie");
    for (const char* uuid : {"D-1", "D-2"}) {
        EXPECT_FALSE(device(uuid).objectForKey("cookie")) << uuid;
        EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::cookieService, uuid), "c=1") << uuid;
    }
}

TEST_F(Edits, ActivitiesLandBeforeTheOffActivity) {
    // The room has A-1 and A-OFF. The new activity goes to index 1 and pushes the off activity to
    // index 2, so off stays last.
    TovrinGranule::updateRoomUUIDActivity("R-1", Dictionary::make({{"uuid", "A-2"}, {"name", "Music"}}));
    const Value sources = configuration.roomByUUID("R-1").objectForKey("sources");
    ASSERT_EQ(sources.count(), 3u);
    EXPECT_EQ(sources.objectAtIndex(1).objectForKey("uuid"), Value("A-2"));
    EXPECT_EQ(sources.objectAtIndex(2).objectForKey("uuid"), Value("A-OFF"));
    // The UUID is already in the room, so the entry is changed where it is and not added a second
    // time.
    TovrinGranule::updateRoomUUIDActivity("R-1", Dictionary::make({{"uuid", "A-2"}, {"name", "Radio"}}));
    EXPECT_EQ(configuration.roomByUUID("R-1").objectForKey("sources").objectAtIndex(1).objectForKey("name"), Value("Radio"));
    TovrinGranule::deleteActivityUUID("A-2");
    EXPECT_EQ(configuration.roomByUUID("R-1").objectForKey("sources").count(), 2u);
}

TEST_F(Edits, PairedHandsets) {
    // The first pairing has to create remoteAccess and its list before the entry itself, which
    // gives three granules in one announced batch.
    TovrinGranule::updateRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "Phone"}}));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(paths(changes[0]), (std::vector<std::string>{"tovrin{remoteAccess} 2", "tovrin{remoteAccess}{pairedDevices} 2",
                                                           "tovrin{remoteAccess}{pairedDevices}[0] 2"}));
    // Handsets are compared by id and name only, so the extra key x alone does not count as a
    // change.
    TovrinGranule::updateRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "Phone"}, {"x", 1}}));
    EXPECT_EQ(changes.size(), 1u);  // same id and name: nothing
    // The new name is a change, and the whole record is then replaced, so x arrives along with it.
    // The list still has one entry for P-1.
    TovrinGranule::updateRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "New"}, {"x", 1}}));
    const Value list = document().objectForKey("remoteAccess").objectForKey("pairedDevices");
    EXPECT_EQ(list, Value(Array::make({Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "New"}, {"x", 1}})})));
    TovrinGranule::updateRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-2"}, {"deviceName", "Tab"}}));
    // Removal goes by id, not by position. P-2 moves from index 1 to index 0.
    TovrinGranule::updateRemoteAccessRemovePairedDeviceId("P-1");
    EXPECT_EQ(document().objectForKey("remoteAccess").objectForKey("pairedDevices").objectAtIndex(0).objectForKey("deviceId"),
              Value("P-2"));

    const std::size_t before = changes.size();
    TovrinGranule::updateRemoteAccessIntHost(Value("10.0.0.1"));  // no agent: nothing
    EXPECT_EQ(changes.size(), before);
}

TEST_F(Edits, ImagesAddModifyAndDelete) {
    // The operation depends on whether the image exists already: the first write is an add, 2, and
    // the second a modify, 1.
    TovrinGranule::updateImageNamed("tv.png", bytesFromString("png1"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].objectAtIndex(0).objectForKey("operation"), Value(2));
    TovrinGranule::updateImageNamed("tv.png", bytesFromString("png2"));
    EXPECT_EQ(changes[1].objectAtIndex(0).objectForKey("operation"), Value(1));
    EXPECT_EQ(readText(TovrinApplication::shared().settingsDirectory() + "/images/tv.png"), "png2");
    TovrinGranule::removeImageNamed("tv.png");
    EXPECT_EQ(changes[2].objectAtIndex(0).objectForKey("operation"), Value(3));
    // A delete still carries data, the single character 0, so code that reads such a granule must
    // go by the operation and not take the data for an image.
    EXPECT_EQ(changes[2].objectAtIndex(0).objectForKey("dataValue"), Value(bytesFromString("0")));
    EXPECT_FALSE(fs::exists(TovrinApplication::shared().settingsDirectory() + "/images/tv.png"));

    LogCapture log;
    // The name would lead out of the images directory. It is refused before a granule is made, so
    // the number of announcements stays at 3.
    TovrinGranule::updateImageNamed("../escape.png", bytesFromString("x"));
    EXPECT_TRUE(log.logged("addUpdateOrDeleteImageNamed: invalid image name ../escape.png"));
    EXPECT_EQ(changes.size(), 3u);
}

TEST_F(Edits, TriggersAndTopLevelValues) {
    // Goes through the configuration object and not through TovrinGranule. The result must be
    // visible both in the document and through the triggers accessor.
    configuration.updateTriggers(Array::make({Dictionary::make({{"uuid", "T-1"}})}));
    EXPECT_EQ(document().objectForKey("triggers").count(), 1u);
    EXPECT_EQ(configuration.triggersArray().count(), 1u);
    TovrinGranule::updateTovrinValue(Value("Home"), "homeName");
    // As with device keys, a null value removes the top-level key instead of storing a null.
    TovrinGranule::updateTovrinValue(Value(), "homeName");
    EXPECT_FALSE(document().objectForKey("homeName"));
}

}  // namespace
