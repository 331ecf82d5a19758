// Lookups of rooms, activities and devices in the live configuration document.

#include <thread>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/UserDefaults.h"

namespace {

MutableDictionary device(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    return MutableDictionary::make(entries);
}

// Two rooms; "D-dup" exists in both, the Sonos player "S-1" is stored in both rooms (one serial).
MutableDictionary homeDocument() {
    // Order matters in this fixture: the living room precedes the kitchen, and the names "First"
    // and "Second" show which "D-dup" a lookup returned. "P-1" has auth1 but no auth2.
    MutableArray livingDevices = MutableArray::make({
        device({{"uuid", "D-tv"}, {"name", "TV"}, {"serial", "SN-1"}, {"codesetuuid", "CS-TV"}, {"address", "10.0.0.5"}}),
        device({{"uuid", "D-dup"}, {"name", "First"}}),
        device({{"uuid", "S-1"}, {"codesetuuid", kCodeSetSonos}, {"serial", "00-0E-58-AA:1"}, {"address", "10.0.0.20"}}),
        device({{"uuid", "S-sub"}, {"codesetuuid", kCodeSetSonos}, {"model", "SUB"}, {"address", "10.0.0.22"}}),
        device({{"uuid", "P-1"}, {"codesetuuid", kCodeSetSonosPandora}, {"auth1", "user"}}),
    });
    // "S-1k" repeats the serial of "S-1" under another identifier, and "ATV" and "PMP" share one
    // address, so lookups have to tell them apart by more than that field.
    MutableArray kitchenDevices = MutableArray::make({
        device({{"uuid", "D-dup"}, {"name", "Second"}}),
        device({{"uuid", "S-1k"}, {"codesetuuid", kCodeSetSonos}, {"serial", "00-0E-58-AA:1"}, {"address", "10.0.0.20"}}),
        device({{"uuid", "S-2"}, {"codesetuuid", kCodeSetSonos}, {"serial", "00-0E-58-BB:1"}, {"address", "10.0.0.21"}}),
        device({{"uuid", "P-2"}, {"codesetuuid", kCodeSetSonosPandora}, {"auth1", "user"}, {"auth2", "pass"}}),
        device({{"uuid", "ATV"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}, {"address", "10.0.0.30"}}),
        device({{"uuid", "PMP"}, {"codesetuuid", kCodeSetPlexMediaPlayer}, {"address", "10.0.0.30"},
                {"serviceAttributes", Dictionary::make({{"product", "Plex for Apple TV"}})}}),
    });
    // "A-off" names the same volume device as "A-watch", so a different answer for it comes from
    // its type.
    MutableArray livingActivities = MutableArray::make({
        MutableDictionary::make({{"uuid", "A-watch"}, {"name", "Watch"}, {"vuuid", "D-tv"}, {"open", "D-dup"}}),
        MutableDictionary::make({{"uuid", "A-off"}, {"type", "off"}, {"vuuid", "D-tv"}}),
    });
    // "R-empty" has an empty device list and no sources at all.
    MutableArray rooms = MutableArray::make({
        MutableDictionary::make({{"uuid", "R-living"}, {"name", "Living Room"}, {"devices", livingDevices}, {"sources", livingActivities}}),
        MutableDictionary::make({{"uuid", "R-kitchen"}, {"name", "Küche"}, {"devices", kitchenDevices},
                                 {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A-cook"}})})}}),
        MutableDictionary::make({{"uuid", "R-empty"}, {"name", "Hall"}, {"devices", MutableArray::make()}}),
    });
    // The media server is looked up by the value under "u"; the outer key "K-1" is a different
    // string, so a search by key would miss it.
    MutableDictionary pms = MutableDictionary::make({{"K-1", Dictionary::make({{"u", "PMS-1"},
                                                                                {"d", Dictionary::make({{"Address", "203.0.113.9"},
                                                                                                        {"RemotePort", 32401},
                                                                                                        {"MachineIdentifier", "M-1"}})}})}});
    // The lastActivities entries map a room identifier to an index into that room's sources. One
    // is valid; the others are past the end, for a room that does not exist, and negative.
    return MutableDictionary::make({
        {"version", 74},
        {"rooms", rooms},
        {"lastActivities", MutableDictionary::make({{"R-living", 0}, {"R-kitchen", 1}, {"R-gone", 0}, {"R-empty", -1}})},
        {"state", MutableDictionary::make({{"pms", pms}})},
    });
}

class ConfigurationLookups : public ::testing::Test {
protected:
    // The configuration is a shared instance, so each test starts from a newly built document and
    // changes made by one test do not reach the next.
    void SetUp() override { configuration.setCurrentTovrinData(homeDocument()); }
    void TearDown() override {
        configuration.setCurrentTovrinData(Value());
        configuration.setDelegate(nullptr);
        // The stored last room outlasts the test and would otherwise give a later test a current
        // room it does not expect.
        TovrinConfiguration::removeSettingForKey(TovrinSettingLastRoom);
    }

    // Reads the live document on each call, so after a test replaces the document this returns the
    // new room.
    Value room(std::size_t index) { return configuration.roomsArray().objectAtIndex(index); }
    static std::string uuidOf(const Value& record) { return record.objectForKey("uuid").asString().value_or("<none>"); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
};

TEST_F(ConfigurationLookups, RoomsByIdentifierNameAndContents) {
    // The document has three rooms, so 99 cannot be a real index and shows whether the lookup
    // wrote to it.
    std::size_t index = 99;
    EXPECT_EQ(uuidOf(configuration.roomByUUID("R-kitchen", &index)), "R-kitchen");
    EXPECT_EQ(index, 1u);
    index = 99;
    EXPECT_FALSE(configuration.roomByUUID("R-none", &index));
    EXPECT_EQ(index, 99u);  // untouched without a match
    // Names match regardless of case, including the non-ASCII "Ü" below, but must match as a
    // whole: "Living" does not find "Living Room".
    EXPECT_EQ(uuidOf(configuration.roomByName("living room")), "R-living");
    EXPECT_EQ(uuidOf(configuration.roomByName("KÜCHE")), "R-kitchen");
    EXPECT_FALSE(configuration.roomByName("Living"));
    EXPECT_FALSE(configuration.roomByName(""));
    EXPECT_EQ(uuidOf(configuration.roomForActivityUUID("A-cook")), "R-kitchen");
    // Both rooms hold a "D-dup"; the earlier room is returned.
    EXPECT_EQ(uuidOf(configuration.roomForDeviceUUID("D-dup")), "R-living");
    // The very record of the document, not a copy.
    EXPECT_TRUE(configuration.roomByUUID("R-living").isIdenticalTo(room(0)));
}

TEST_F(ConfigurationLookups, CurrentRoomAsksTheDelegateThenTheSetting) {
    // With neither a delegate nor a stored last room there is no current room.
    EXPECT_FALSE(configuration.currentRoom());
    TovrinConfiguration::setGroupSetting(Value("R-kitchen"), TovrinSettingLastRoom);
    EXPECT_EQ(uuidOf(configuration.currentRoom()), "R-kitchen");
    struct Owner : TovrinConfigurationDelegate {
        Value currentRoom() override { return TovrinConfiguration::shared().roomByUUID("R-living"); }
    } owner;
    configuration.setDelegate(&owner);
    // The setting still names the kitchen, so this answer shows that the delegate takes
    // precedence.
    EXPECT_EQ(uuidOf(configuration.currentRoom()), "R-living");
}

TEST_F(ConfigurationLookups, ActivitiesWithTheirRoomAndIndex) {
    std::uint64_t index = 0;
    Value foundRoom;
    EXPECT_EQ(uuidOf(configuration.activityByUUID("A-off", nullptr, &index, &foundRoom)), "A-off");
    // The index counts within the room's own sources, where "A-off" is second.
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(foundRoom.isIdenticalTo(room(0)));

    // A match in the given array wins and leaves the room untouched.
    const Array mine = Array::make({Dictionary::make({{"uuid", "X"}}), Dictionary::make({{"uuid", "A-cook"}, {"mine", true}})});
    foundRoom = Value("untouched");
    EXPECT_EQ(configuration.activityByUUID("A-cook", &mine, &index, &foundRoom).objectForKey("mine"), Value(true));
    // The index now refers to the given array, where "A-cook" is second. In the kitchen's sources
    // it would be 0.
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(foundRoom, Value("untouched"));

    EXPECT_FALSE(configuration.activityByUUID("A-none", &mine, &index, &foundRoom));
    // A failed search overwrites the index with the largest value, unlike roomByUUID, which leaves
    // it alone. Callers must not treat the two alike.
    EXPECT_EQ(index, UINT64_MAX);
    EXPECT_EQ(foundRoom, Value("untouched"));
    EXPECT_FALSE(configuration.activityByUUID(""));
}

TEST_F(ConfigurationLookups, CurrentActivitiesSkipBadEntries) {
    const MutableDictionary current = configuration.currentActivitiesByRoom();
    EXPECT_EQ(current.count(), 1u);  // the kitchen's index 1 is past its one activity; gone and negative skipped
    EXPECT_EQ(uuidOf(current.objectForKey("R-living")), "A-watch");
    // The lookup for a single room follows the same rule: an index past the end gives no activity,
    // not the nearest one.
    EXPECT_EQ(uuidOf(configuration.currentActivityForRoomUUID("R-living")), "A-watch");
    EXPECT_FALSE(configuration.currentActivityForRoomUUID("R-kitchen"));
}

TEST_F(ConfigurationLookups, DevicesByIdentifierSerialCodeSetAndAddress) {
    EXPECT_EQ(configuration.deviceByUUID("D-dup").objectForKey("name"), Value("First"));  // the earlier room wins
    // A given device list is searched first, which turns "D-dup" into the kitchen's "Second".
    // "D-tv" is not in that list, so the search goes on to the rest of the document.
    const Array kitchen = *room(1).objectForKey("devices").asArray();
    EXPECT_EQ(configuration.deviceByUUID("D-dup", kitchen).objectForKey("name"), Value("Second"));
    EXPECT_EQ(configuration.deviceByUUID("D-tv", kitchen).objectForKey("name"), Value("TV"));
    EXPECT_EQ(uuidOf(configuration.deviceBySerialNumber("SN-1")), "D-tv");
    EXPECT_EQ(uuidOf(configuration.firstDeviceByCodeSetUUID(kCodeSetSonos)), "S-1");
    // The serial matches although it is written differently: the stored "00-0E-58-BB:1" has
    // separators and the argument has none. The players ending in AA are passed over.
    EXPECT_EQ(uuidOf(configuration.deviceBySonosSerial("000E58BB01400")), "S-2");
    // "ATV" has the same address and comes earlier in the list, so the address alone does not
    // decide the match.
    EXPECT_EQ(uuidOf(configuration.deviceByPMPAddress("10.0.0.30")), "PMP");
    EXPECT_EQ(uuidOf(configuration.firstPlexATVDevice()), "PMP");
    EXPECT_TRUE(configuration.isPlexATVDevice("PMP"));
    EXPECT_FALSE(configuration.isPlexATVDevice("D-tv"));
    EXPECT_FALSE(configuration.deviceByUUID("nothing"));
    // The lookup returns the document's own record, not an equal copy.
    EXPECT_TRUE(configuration.deviceByUUID("D-tv").isIdenticalTo(room(0).objectForKey("devices").objectAtIndex(0)));
}

TEST_F(ConfigurationLookups, MediaServerEntryBecomesANewDeviceRecord) {
    // No stored record has this shape. It is assembled from the entry's nested data: Address
    // becomes address, RemotePort becomes port and MachineIdentifier becomes machineIdentifier.
    const Value server = configuration.deviceByUUID("PMS-1");
    EXPECT_EQ(server.objectForKey("address"), Value("203.0.113.9"));
    EXPECT_EQ(server.objectForKey("port"), Value(32401));
    EXPECT_EQ(server.objectForKey("machineIdentifier"), Value("M-1"));
    // The new record carries no identifier, so a caller that needs "PMS-1" later has to keep it.
    EXPECT_FALSE(server.objectForKey("uuid"));
    EXPECT_FALSE(server.objectForKey("auth1"));
}

TEST_F(ConfigurationLookups, PandoraWithAndWithoutCredentials) {
    // Passing false gives "P-1", which has auth1 alone. Passing true skips it for "P-2", which has
    // both auth1 and auth2.
    EXPECT_EQ(uuidOf(configuration.deviceForSonosPandora(nullptr, false)), "P-1");
    EXPECT_EQ(uuidOf(configuration.deviceForSonosPandora(nullptr, true)), "P-2");
}

TEST_F(ConfigurationLookups, SonosGroupingListsEachPlayerOnce) {
    const Value living = room(0);
    const Value kitchen = room(1);
    // Index 1 is "S-1k", the kitchen's record of the shared player.
    const Value kitchenPlayer = kitchen.objectForKey("devices").objectAtIndex(1);
    // From the kitchen: the shared player is the kitchen's own record, excluded as the given device.
    Value others = configuration.allOtherSonosDevicesForDevice(kitchenPlayer, kitchen, false);
    // Must stop the test on failure, because the loop below dereferences the array.
    ASSERT_TRUE(others.isArray());
    std::vector<std::string> uuids;
    for (const Value& player : others.asArray()->values()) uuids.push_back(uuidOf(player));
    // "S-1" is missing although its identifier differs from the given device's: it has the same
    // serial and so counts as the same player. "S-sub" is left out because the last argument is
    // false.
    EXPECT_EQ(uuids, (std::vector<std::string>{"S-2"}));
    // From the living room, subwoofer included.
    others = configuration.allOtherSonosDevicesForDevice(Value(), living, true);
    uuids.clear();
    for (const Value& player : others.asArray()->values()) uuids.push_back(uuidOf(player));
    // The given room's players come first. "S-1k" is dropped because "S-1" with the same serial is
    // already listed, and nothing is excluded as the given device.
    EXPECT_EQ(uuids, (std::vector<std::string>{"S-1", "S-sub", "S-2"}));

    configuration.setCurrentTovrinData(MutableDictionary::make(
        {{"rooms", MutableArray::make({MutableDictionary::make(
                       {{"uuid", "R"}, {"devices", MutableArray::make({device({{"uuid", "only"}, {"codesetuuid", kCodeSetSonos}})})}})})}}));
    // The given device is the sole player in the new document, so the result tests false. Callers
    // should check it before using it as an array.
    EXPECT_FALSE(configuration.allOtherSonosDevicesForDevice(configuration.deviceByUUID("only"), room(0), true));
}

TEST_F(ConfigurationLookups, DevicesAnActivityNames) {
    const Value watch = configuration.activityByUUID("A-watch");
    // No room is given, so the device named by the activity's "vuuid" is found through the whole
    // document.
    EXPECT_EQ(uuidOf(configuration.deviceForVolume(watch, Value())), "D-tv");
    EXPECT_EQ(configuration.deviceForTransition(watch, room(1)).objectForKey("name"), Value("Second"));  // given room first
    // The activity does name "D-tv" as its volume device, but its type "off" suppresses the
    // answer.
    EXPECT_FALSE(configuration.deviceForVolume(configuration.activityByUUID("A-off"), room(0)));  // an "off" activity
    EXPECT_FALSE(configuration.deviceForXBMC(watch, room(0)));
    EXPECT_FALSE(configuration.deviceForTransition(Value(), room(0)));
}

TEST_F(ConfigurationLookups, DeviceIndexPath) {
    // Without a room the device is still found, at its position in the kitchen's list: "D-dup" 0,
    // "S-1k" 1, "S-2" 2.
    EXPECT_EQ(configuration.deviceIndexPath("S-2", Value(), 0), 2u);
    // An unknown device in a room that has devices gives 0, so a result of 0 does not prove a
    // match. With no devices or no room there is no value at all.
    EXPECT_EQ(configuration.deviceIndexPath("none", room(1), 0), 0u);
    EXPECT_EQ(configuration.deviceIndexPath("none", room(2), 0), std::nullopt);  // a room without devices
    EXPECT_EQ(configuration.deviceIndexPath("none", Value(), 0), std::nullopt);
}

TEST_F(ConfigurationLookups, LookupsNeverWaitAndHeldRecordsKeepTheirVersion) {
    // A writer holding the configuration lock does not hold up readers: they read the snapshot.
    const Value before = configuration.deviceByUUID("D-tv");
    std::atomic<bool> done{false};
    Value seen;
    // Held by this thread while another one reads, so the lock being recursive cannot help the
    // reader.
    TovrinGranule::shared().granuleConfigLock("test");
    std::thread reader([&] {
        seen = configuration.deviceByUUID("D-tv").objectForKey("name");
        done = true;
    });
    // Joining before the unlock is the actual check: if the lookup needed the lock, this join
    // would never return. It also makes the plain variable seen readable afterwards.
    reader.join();
    TovrinGranule::shared().granuleConfigUnlock();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(seen, before.objectForKey("name"));

    // A record is frozen: it cannot be changed in place, and a change elsewhere leaves it as it was.
    EXPECT_FALSE(before.asMutableDictionary());
    // The change goes through the granule layer, which puts a new version into the document. A
    // fresh lookup gives "Renamed", while the record held since before the change still says "TV".
    TovrinGranule::updateDeviceUUID("D-tv", Value("Renamed"), "name");
    EXPECT_EQ(configuration.deviceByUUID("D-tv").objectForKey("name"), Value("Renamed"));
    EXPECT_NE(before.objectForKey("name"), Value("Renamed"));
}

}  // namespace
