// Info lookups by index and identifier, the JSON-safe levels of the document, and the summary
// lists of activities, devices and thermostats.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/JSONSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Checks what the shared configuration reads out of one small document of three rooms: records
// found by position or identifier, main and state levels as JSON, and flat lists for display. The
// fixture sets the document anew for each test, and the expectations use fixed positions in it, so
// an entry added or moved there changes counts, indexes and names below. Its gaps serve the edge
// cases: an empty room name, items without identifiers, a type of 99. Passing kNone as the index
// makes a lookup go by identifier.
constexpr std::int64_t kNone = TovrinConfiguration::notFoundIndex;

class ConfigurationInfo : public ::testing::Test {
protected:
    void SetUp() override {
        const auto room = [](const char* uuid, const char* name, MutableArray devices, MutableArray sources) {
            return MutableDictionary::make({{"uuid", uuid}, {"name", name}, {"devices", devices}, {"sources", sources}});
        };
        configuration.setCurrentTovrinData(MutableDictionary::make(
            {{"version", 74},
             {"home", "H"},
             {"sync", 4},
             {"blob", Bytes{1, 2, 3}},
             {"when", Date::dateWithTimeIntervalSince1970(1.5)},
             {"nothing", Value::null()},
             {"lastActivities", MutableDictionary::make({{"R-0", 0}})},
             {"rooms",
              MutableArray::make(
                  {room("R-0", "Living",
                        MutableArray::make({MutableDictionary::make({{"uuid", "D-0"}, {"method", "ip"}, {"brand", "Sony"}, {"type", 23},
                                                                     {"cat", "Bravia"}, {"address", "10.0.0.2"}, {"port", 80}}),
                                            MutableDictionary::make({{"uuid", "D-1"}, {"type", 34}})}),
                        MutableArray::make({MutableDictionary::make({{"uuid", "A-0"}, {"name", "Watch"}, {"icon", "tv"}}),
                                            MutableDictionary::make({{"uuid", "A-1"}, {"name", "Lights"}, {"toggle", false},
                                                                     {"type", "scene"}})})),
                   room("R-1", "", MutableArray::make({MutableDictionary::make({{"method", "ip"}, {"brand", ""}, {"type", 99}})}),
                        MutableArray::make({MutableDictionary::make({{"uuid", "A-2"}}),
                                            MutableDictionary::make({{"uuid", "A-3"}, {"icon", "logo-apple-tv"}})})),
                   room("R-2", "Patio", MutableArray::make(), MutableArray::make({MutableDictionary::make({{"name", "No id"}})}))})}}));
    }
    void TearDown() override { configuration.setCurrentTovrinData(Value()); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
};

// Asks for the same record in different ways and expects equal results, so a lookup by identifier
// must also fill in the room's index.
TEST_F(ConfigurationInfo, LookupsByIndexAndByIdentifierAgree) {
    const Array rooms = configuration.roomsArray();
    for (std::size_t r = 0; r < rooms.count(); ++r) {
        const Value room = rooms.objectAtIndex(r);
        const std::string roomUUID = *room.objectForKey("uuid").asString();
        const auto byIndex = TovrinConfiguration::getConfigInfoFromRoomIndex(static_cast<std::int64_t>(r), "");
        ASSERT_TRUE(byIndex);
        EXPECT_EQ(Value(*byIndex), Value(*TovrinConfiguration::getConfigInfoFromRoomIndex(kNone, roomUUID)));
        EXPECT_EQ(byIndex->objectForKey("roomIndex"), Value(r));
        // Identity is stricter than equality: an equal copy of the room would fail here.
        EXPECT_TRUE(byIndex->objectForKey("room").isIdenticalTo(room));  // the live record

        for (const auto& [list, kind] : {std::pair{"sources", "activity"}, std::pair{"devices", "device"}}) {
            const Array items = *room.objectForKey(list).asArray();
            for (std::size_t i = 0; i < items.count(); ++i) {
                const std::optional<std::string> uuid = items.objectAtIndex(i).objectForKey("uuid").asString();
                // Skips the device of R-1 and the activity of R-2, which have no identifier; D-0,
                // D-1 and A-0 to A-3 remain.
                if (!uuid) continue;
                const bool activity = std::string(kind) == "activity";
                const auto lookup = [&](std::int64_t index, std::string_view itemUUID, std::int64_t roomIndex, std::string_view inRoom) {
                    return activity ? TovrinConfiguration::getConfigInfoFromActivityIndex(index, itemUUID, roomIndex, inRoom)
                                    : TovrinConfiguration::getConfigInfoFromDeviceIndex(index, itemUUID, roomIndex, inRoom);
                };
                // An item index counts within its room, so the room index must go with it: device
                // 0 is D-0 in R-0 but another device in R-1.
                const auto viaIndex = lookup(static_cast<std::int64_t>(i), "", static_cast<std::int64_t>(r), "");
                ASSERT_TRUE(viaIndex) << *uuid;
                EXPECT_EQ(Value(*viaIndex), Value(*lookup(kNone, *uuid, kNone, "")));  // room found from the item
                EXPECT_EQ(Value(*viaIndex), Value(*lookup(kNone, *uuid, kNone, roomUUID)));
                EXPECT_EQ(viaIndex->objectForKey(std::string(kind) + "UUID"), Value(*uuid));
                EXPECT_EQ(viaIndex->objectForKey("roomUUID"), Value(roomUUID));
            }
        }
    }
    EXPECT_EQ(TovrinConfiguration::getRoomUUIDByActivityUUID("A-3"), "R-1");
    EXPECT_EQ(TovrinConfiguration::getRoomUUIDByDeviceUUID("D-1"), "R-0");
    // An empty identifier must not match the device in R-1 that has none.
    EXPECT_FALSE(TovrinConfiguration::getRoomUUIDByDeviceUUID(""));
}

TEST_F(ConfigurationInfo, IndexWinsAndMissesAreNil) {
    LogCapture log;
    // Index 2 with another room's identifier: the third room, with its own identifier.
    EXPECT_EQ(TovrinConfiguration::getConfigInfoFromRoomIndex(2, "R-0")->objectForKey("roomUUID"), Value("R-2"));
    // Four misses: an unknown identifier, 3 as one past the last index 2, a negative index, and
    // neither index nor identifier. Unlike the item lookups below, they leave no log entry.
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoFromRoomIndex(kNone, "NO-SUCH-ROOM"));
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoFromRoomIndex(3, ""));
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoFromRoomIndex(-1, ""));
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoFromRoomIndex(kNone, ""));
    EXPECT_EQ(log.text(), "");

    // R-0 and R-1 both have a device 0, so without a room the index is ambiguous and the lookup
    // refuses instead of taking the first.
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoFromDeviceIndex(0, "", kNone, ""));
    EXPECT_TRUE(log.logged("getConfigInfoFromDeviceIndex: unable to locate device based on device index alone"));
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoFromActivityIndex(0, "", kNone, ""));
    EXPECT_TRUE(log.logged("getConfigInfoFromActivityIndex: unable to locate activity based on activity index alone"));
    // The messages below show the codes: 2 searches activities and 3 devices, while 4 is refused.
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoOfType(4, Array::make(), 0, ""));
    EXPECT_TRUE(log.logged("getConfigInfoOfType: invalid type 4"));
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoOfType(2, Value("not items"), 0, ""));
    EXPECT_TRUE(log.logged("getConfigInfoOfType: missing items for activity search"));
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoOfType(3, Array::make(), kNone, ""));
    EXPECT_TRUE(log.logged("getConfigInfoOfType: missing item identifiers for device search"));
    // An item without an identifier cannot be addressed by a path.
    EXPECT_FALSE(TovrinConfiguration::getConfigInfoFromActivityIndex(0, "", 2, ""));
}

TEST_F(ConfigurationInfo, EncodedLevelsAreJSONThatPythonReads) {
    // sync is dropped from the main level and, as the comparison of the state shows, does not turn
    // up there either; lastActivities goes to the state alone.
    const Dictionary main = TovrinConfiguration::tovrinDataWithoutStateJSONEncoded(true);
    EXPECT_FALSE(main.containsKey("sync"));
    EXPECT_FALSE(main.containsKey("lastActivities"));
    // Bytes become a prefix plus base64: 01 02 03 is 000000 010000 001000 000011 in groups of six
    // bits, which gives A, Q, I, D.
    EXPECT_EQ(main.objectForKey("blob"), Value(":TOVRIN_DATA:AQID"));
    EXPECT_EQ(main.objectForKey("nothing"), Value(":TOVRIN_NULL:"));
    const std::optional<Dictionary> state = TovrinConfiguration::tovrinStateDataJSONEncoded(true);
    ASSERT_TRUE(state);
    EXPECT_EQ(Value(*state), Value(Dictionary::make({{"lastActivities", Dictionary::make({{"R-0", 0}})}})));

    const fs::path path = fs::temp_directory_path() / ("tovrin-levels-" + std::to_string(getpid()) + ".json");
    writeFile(path, *JSONSerialization::dataWithJSONObject(Dictionary::make({{"main", main}, {"state", *state}})));
    // A failed assert makes Python exit with a status other than 0, so one comparison covers
    // parsing and values. The date is checked by its start, which leaves digits after 1.5 open;
    // the port must arrive as a number, since the text "80" would not equal 80.
    EXPECT_EQ(runCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                         "assert d[\"main\"][\"when\"].startswith(\":TOVRIN_DATE:1.5\"); "
                         "assert d[\"main\"][\"rooms\"][0][\"devices\"][0][\"port\"] == 80; "
                         "assert d[\"state\"][\"lastActivities\"][\"R-0\"] == 0' '" + path.string() + "'"),
              0);
    fs::remove(path);

    // An empty Value takes the key out; with no state left the result is nothing at all rather
    // than an empty dictionary.
    setDocumentValue(Value(), "lastActivities");
    EXPECT_FALSE(TovrinConfiguration::tovrinStateDataJSONEncoded(true));
}

// A file that does not exist stays silent, while a directory in its place and malformed content
// both return nothing and leave a message.
TEST_F(ConfigurationInfo, PropertyListFiles) {
    LogCapture log;
    const std::string settings = TovrinApplication::shared().settingsDirectory();
    EXPECT_FALSE(TovrinConfiguration::propertyListForPathAndFile(settings + "/missing.plist"));
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(TovrinConfiguration::propertyListForPathAndFile(settings));
    EXPECT_TRUE(log.logged("propertyListForPathAndFile: unexpected directory at path \"" + settings + "\""));
    // tovrinCodesDataJSONEncoded reads this file from the settings directory, so the broken text
    // has to stand under this name; it is removed at the end so that later tests do not read it.
    writeText(settings + "/TovrinCodes.plist", "not a property list {");
    EXPECT_FALSE(TovrinConfiguration::tovrinCodesDataJSONEncoded(true));
    EXPECT_NE(log.text().find("propertyListForPathAndFile: property list de-serialization for"), std::string::npos);
    fs::remove(settings + "/TovrinCodes.plist");
}

TEST_F(ConfigurationInfo, SummaryLists) {
    const MutableArray activities = configuration.allActivities();
    // A-1 has a toggle key and is listed once as on and once as off, so R-0 gives three entries;
    // R-1 adds two and R-2 one, 3 + 2 + 1 = 6.
    ASSERT_EQ(activities.count(), 6u);
    EXPECT_EQ(activities.objectAtIndex(0), Value(Dictionary::make({{"name", "Living: Watch"}, {"icon", "tv"}, {"uuid", "A-0"}, {"roomuuid", "R-0"}})));
    // The stored toggle of false does not carry over: the entry for on has true and a + after the
    // identifier, the one for off has false and a -.
    EXPECT_EQ(activities.objectAtIndex(1),
              Value(Dictionary::make({{"name", "Living: Lights (On)"}, {"icon", ""}, {"uuid", "A-1+"}, {"roomuuid", "R-0"},
                                      {"type", "scene"}, {"toggle", true}})));
    EXPECT_EQ(activities.objectAtIndex(2).objectForKey("uuid"), Value("A-1-"));
    EXPECT_EQ(activities.objectAtIndex(2).objectForKey("name"), Value("Living: Lights (Off)"));
    EXPECT_EQ(activities.objectAtIndex(2).objectForKey("toggle"), Value(false));
    // R-1 is the second room but the first without a name, and gets number 1; A-2 is likewise the
    // first unnamed activity.
    EXPECT_EQ(activities.objectAtIndex(3).objectForKey("name"), Value("Unnamed Room 1: Unnamed Activity 1"));
    // A-3 has no name either, so its icon supplies one: logo-apple-tv loses logo- and the
    // remaining words are capitalised.
    EXPECT_EQ(activities.objectAtIndex(4).objectForKey("name"), Value("Unnamed Room 1: Apple-Tv"));
    EXPECT_EQ(activities.objectAtIndex(5).objectForKey("name"), Value("Patio: No id"));
    EXPECT_EQ(configuration.allActivitiesWithRoomPrefix(false, false).objectAtIndex(1).objectForKey("name"), Value("Lights"));

    const MutableArray devices = configuration.allDevices();
    ASSERT_EQ(devices.count(), 3u);
    // The name is put together from the room, the brand and the short text for type 23; cat comes
    // out as model.
    EXPECT_EQ(devices.objectAtIndex(0),
              Value(Dictionary::make({{"name", "Living: Sony TV"}, {"brand", "Sony"}, {"type", "TV"}, {"uuid", "D-0"},
                                      {"address", "10.0.0.2"}, {"port", 80}, {"roomname", "Living"}, {"roomuuid", "R-0"},
                                      {"model", "Bravia"}})));
    EXPECT_EQ(devices.objectAtIndex(1).objectForKey("name"), Value("Living: HTTP Connection"));
    // A type outside the table has no short name; a device without identifier gets empty texts.
    EXPECT_EQ(devices.objectAtIndex(2).objectForKey("type"), Value(""));
    EXPECT_EQ(devices.objectAtIndex(2).objectForKey("uuid"), Value(""));
    EXPECT_EQ(devices.objectAtIndex(2).objectForKey("roomname"), Value("Unnamed Room 1"));

    // D-1 with type 34 is the one device here that counts as a thermostat; the list gives its
    // identifier alone, under deviceuuid.
    EXPECT_EQ(Value(configuration.allThermostats()), Value(Array::make({Dictionary::make({{"deviceuuid", "D-1"}})})));
    EXPECT_FALSE(configuration.alwaysWatchDevices());
}

}  // namespace
