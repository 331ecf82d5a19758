// The validation and migration pass, driven through loading recorded documents of older versions
// (tests/fixtures/config/make-fixtures.py).

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"

namespace fs = std::filesystem;

namespace {

// Runs the validation and migration pass over recorded documents and checks the result in three
// places: the document in memory, the file on disk, and the side stores for credentials and
// tokens. Each fixture is written to the configuration path and loaded through the shared
// TovrinConfiguration, so a test follows the same path as a start from that file; the last test
// installs a document directly instead. The configuration, application and user defaults are
// process-wide, so the fixture class resets them around each test. This delegate collects alerts
// as "title: message" for the tests to inspect.
class RecordingApplicationDelegate : public TovrinApplicationDelegate {
public:
    void showAlertMessage(const std::string& message, const std::string& title) override { alerts.push_back(title + ": " + message); }
    std::vector<std::string> alerts;
};

Bytes fixture(const std::string& name) { return readFile(fixturesDirectory() / "config" / name); }

Value fixtureDocument(const std::string& name) { return PropertyListSerialization::propertyListWithData(fixture(name)); }

// Reads the file back from disk, so a comparison with it proves what was written and not just what
// is held in memory.
Value savedDocument() { return PropertyListSerialization::propertyListWithData(readFile(TovrinConfiguration::configurationFilePath())); }

// Walks into nested records: a string step looks up a key, a number step an array index. The tests
// also use it to show that something is absent, relying on a missing entry to give a Value that
// tests false.
Value at(const Value& value, std::initializer_list<std::variant<const char*, std::size_t>> path) {
    Value current = value;
    for (const auto& step : path) {
        current = std::holds_alternative<const char*>(step) ? current.objectForKey(std::get<const char*>(step))
                                                            : current.objectAtIndex(std::get<std::size_t>(step));
    }
    return current;
}

class ConfigurationValidation : public ::testing::Test {
protected:
    // Starts from no document, no file and no stored cloud credentials, so whatever a test finds
    // afterwards came from its own load. The hub role is the default; the handset tests switch it
    // off themselves.
    void SetUp() override {
        // The hub's own agent entry, refreshed at every install, is not what these tests are about.
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(false);
        setHubRole(true);
        // The shared application is handed a pointer to a member of this fixture. TearDown must
        // clear it again, or the pointer would outlive the object it names.
        TovrinApplication::shared().setDelegate(&applicationDelegate);
        configuration.setCurrentTovrinData(Value());
        fs::remove(TovrinConfiguration::configurationFilePath());
        TovrinConfiguration::removeSettingForKey(TovrinSettingCloudCredentials);
    }
    void TearDown() override {
        TovrinApplication::shared().setDelegate(nullptr);
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(true);
        setHubRole(true);
        configuration.setCurrentTovrinData(Value());
        // Clears the pair state that the handset tests force; otherwise the next test would run
        // with it.
        TovrinGranule::setPairStateForTesting(std::nullopt);
        // Granules queued by a paired handset live in the shared configuration, so they are
        // emptied here before another test looks at them.
        configuration.setValidatedItemGranules(Array::make());
    }

    // Sets the role in both places that hold it, the application object and the "mastermode"
    // default, so that the two cannot disagree during a test.
    static void setHubRole(bool hub) {
        TovrinApplication::shared().setTovrinAgent(hub);
        UserDefaults::standardUserDefaults().setBool(hub, "mastermode");
    }

    // Loads the fixture as "Tovrin.plist"; the document as loaded and migrated.
    Dictionary load(const std::string& name) {
        writeFile(TovrinConfiguration::configurationFilePath(), fixture(name));
        // EXPECT is used because the ASSERT macros return without a value and so cannot appear in
        // a function that returns a Dictionary.
        EXPECT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));
        return configuration.tovrinData();
    }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    RecordingApplicationDelegate applicationDelegate;
};

// The broadest case: the oldest recorded document, with repairs at the top level and in rooms,
// devices, activities and triggers. Identifiers made during the load differ on each run, so they
// are checked by length, by type or by not being the old value.
TEST_F(ConfigurationValidation, Version26IsMigratedRepairedAndSavedOnce) {
    LogCapture log;
    const Dictionary document = load("version-26.plist");

    EXPECT_EQ(document.objectForKey("version"), Value(74));
    const std::optional<std::string> home = document.stringForKey("home");
    // ASSERT stops the test here when there is no identifier, since the lines below dereference
    // the optional.
    ASSERT_TRUE(home);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters together.
    EXPECT_EQ(home->size(), 36u);
    EXPECT_TRUE(log.logged("validateRoomsDataInternal: assigned new Home UUID " + *home));
    // Saved once by the load: "sync" one higher than stored (a second save would make it 14).
    EXPECT_EQ(savedDocument().objectForKey("sync"), Value(13));
    // File and memory must agree completely: a repair made after the save would show up here as a
    // difference.
    EXPECT_EQ(savedDocument(), Value(document));

    // Top level.
    EXPECT_FALSE(document.containsKey("slogin"));
    // SetUp removed this setting, so the address found here was put there by this load, while the
    // "slogin" key is gone from the document.
    EXPECT_EQ(TovrinConfiguration::settingForKey(TovrinSettingCloudCredentials), Value(Dictionary::make({{"email", "old@example.com"}})));
    EXPECT_EQ(document.objectForKey("remoteAccess"), Value(Dictionary::make({{"enabled", true}})));
    EXPECT_EQ(document.objectForKey("lastActivities"), Value(Dictionary::make({{"R-1", 0}})));
    EXPECT_EQ(document.objectForKey("dacpPairID"), Value("PAIR-1"));

    // The first room and its devices: the old Nest is gone, what the pass cannot read is kept.
    const Value room = at(document, {"rooms", std::size_t{0}});
    for (const char* key : {"version", "icon", "dacpPairID"}) EXPECT_FALSE(room.objectForKey(key)) << key;
    const Value devices = room.objectForKey("devices");
    // Checked with ASSERT because the devices are read by index below: 0 the television, 1 the
    // receiver, 2 the box and 3 an entry that is a plain string.
    ASSERT_EQ(devices.count(), 4u);
    EXPECT_EQ(devices.objectAtIndex(3), Value("unknown device"));
    // The message says device 4 although the entry ends up at index 3, so one number cannot be
    // taken for the other.
    EXPECT_TRUE(log.logged("validateRoomsDataInternal: keeping device 4 of room 0 of type " + Value("x").typeName() + " as it is"));

    const Value tv = devices.objectAtIndex(0);
    EXPECT_EQ(tv.objectForKey("trackpower"), Value(true));
    for (const char* key : {"togglepower", "sonosmaster", "guidestate", "fb", "dishcmap", "atoken", "rtoken"}) {
        EXPECT_FALSE(tv.objectForKey(key)) << key;
    }
    EXPECT_EQ(tv.objectForKey("port"), Value(8080));
    EXPECT_EQ(tv.objectForKey("cat"), Value("ES Models Zone 1"));
    // Index 2 names the third device; 7 and -1 are outside; index 1 names a device that had no
    // identifier yet.
    EXPECT_EQ(tv.objectForKey("inputs"), Value(Dictionary::make({{"HDMI 1", "D-3"}, {"HDMI 3", "D-EXT"}})));
    // The token the pass moved into the state goes on to the keychain; nothing is left of it.
    EXPECT_FALSE(at(document, {"state", "token", "D-1"}));
    // The keychain entry is found by the device's identifier, so a token is only reachable as long
    // as the device keeps the "uuid" it was stored under.
    EXPECT_EQ(DeviceSecrets::accessTokenForDeviceUUID("D-1"), Value("token-a"));

    const Value receiver = devices.objectAtIndex(1);
    // The fallback to an empty string turns a missing identifier into a plain failure, length 0
    // against 36.
    EXPECT_EQ(receiver.objectForKey("uuid").asString().value_or("").size(), 36u);
    EXPECT_EQ(receiver.objectForKey("cat"), Value("All Models Zone 2"));
    EXPECT_EQ(receiver.objectForKey("codesetuuid"), Value(kCodeSetOnkyoZone2));
    EXPECT_EQ(receiver.objectForKey("method"), Value("onkyo"));

    const Value box = devices.objectAtIndex(2);
    EXPECT_EQ(box.objectForKey("cat"), Value("Genie Client"));
    EXPECT_EQ(box.objectForKey("model"), Value("Genie Client"));
    EXPECT_EQ(box.objectForKey("codesetuuid"), Value(kCodeSetDirecTVGenieClient));

    // Activities: old keys dropped, icons renamed, global delays split into their own steps.
    const Value activities = room.objectForKey("sources");
    ASSERT_EQ(activities.count(), 3u);
    const Value watch = activities.objectAtIndex(0);
    EXPECT_EQ(watch.objectForKey("icon"), Value("logo-veltissync"));
    for (const char* key : {"volume", "transition", "powerUUID", "togglereset", "type"}) EXPECT_FALSE(watch.objectForKey(key)) << key;
    // Comparing the whole array also fixes the order. The delays of 2 and 5 stay two steps, not
    // one of 7, and remain between the power command and the last step, so the sequence still
    // waits at the same point.
    EXPECT_EQ(watch.objectForKey("actions"),
              Value(Array::make({Dictionary::make({{"deviceuuid", "D-1"}, {"command", "POWER ON"}}),
                                 Dictionary::make({{"gdelay", true}, {"delay", 2}}),
                                 Dictionary::make({{"gdelay", true}, {"delay", 5}}),
                                 Dictionary::make({{"deviceuuid", "D-1"}, {"hkchar", "x"}})})));
    EXPECT_EQ(watch.objectForKey("actionsstop"),
              Value(Array::make({Dictionary::make({{"deviceuuid", "D-1"}, {"command", "POWER OFF"}}),
                                 Dictionary::make({{"gdelay", true}, {"delay", 1}})})));
    const Value music = activities.objectAtIndex(1);
    EXPECT_NE(music.objectForKey("uuid"), Value("D-1"));  // the identifier of a device
    // The message names the identifier that was given up, here the one the television D-1 keeps.
    EXPECT_TRUE(log.logged("validateRoomsDataInternal: ACTIVITY UUID CONFLICT DETECTED: D-1"));
    EXPECT_EQ(music.objectForKey("icon"), Value("category-d-headphones"));
    // An activity that is not a record is kept in its place, just as the unknown device above.
    EXPECT_EQ(activities.objectAtIndex(2), Value("unknown activity"));

    // The second room: an identifier, the Pandora device removed without notice.
    const Value kitchen = at(document, {"rooms", std::size_t{1}});
    EXPECT_EQ(kitchen.objectForKey("uuid").asString().value_or("").size(), 36u);
    EXPECT_EQ(kitchen.objectForKey("devices").count(), 0u);
    EXPECT_EQ(at(kitchen, {"sources", std::size_t{0}, "icon"}), Value("vr-power"));

    // Triggers.
    const Value triggers = document.objectForKey("triggers");
    EXPECT_EQ(at(triggers, {std::size_t{0}, "type"}), Value("device"));
    EXPECT_TRUE(at(triggers, {std::size_t{0}, "uuid"}).isString());
    // Compared as a whole, so the pass may add no further key to this trigger. That fits the
    // logged count of 1, which belongs to the first trigger.
    EXPECT_EQ(triggers.objectAtIndex(1), Value(Dictionary::make({{"uuid", "T-2"}, {"type", "time"}})));
    EXPECT_TRUE(log.logged("Upgraded 1 item in Tovrin Triggers configuration."));

    // Exactly one alert: the Nest removal is announced, and nothing else in this document may
    // raise another.
    ASSERT_EQ(applicationDelegate.alerts.size(), 1u);
    // rfind with position 0 can only match at the very start, which makes this a prefix test. The
    // text before the colon is the alert's title, joined on by the delegate.
    EXPECT_EQ(applicationDelegate.alerts[0].rfind("Nest Upgrade: Your configuration included an old-style Nest device", 0), 0u);
    // Only the end of the message is searched for, which leaves the total number of upgraded items
    // open.
    EXPECT_NE(log.text().find("items in Tovrin configuration."), std::string::npos);
}

// Server details stored with the activities become one shared record under "state", and the
// activities keep just a key to it.
TEST_F(ConfigurationValidation, Version39MovesMediaServerRecordsIntoTheState) {
    const Dictionary document = load("version-39.plist");
    EXPECT_EQ(savedDocument().objectForKey("sync"), Value(41));

    const Value servers = at(document, {"state", "pms"});
    ASSERT_EQ(servers.count(), 1u);  // both activities name the same server
    // The key is read from the document instead of being spelled out; what matters is that both
    // activities below refer to this same one.
    const std::string key = servers.asDictionary()->allKeys()[0];
    EXPECT_EQ(servers.objectForKey(key),
              Value(Dictionary::make({{"d", Dictionary::make({{"LocalAddresses", "10.0.0.5"}, {"Port", 32400}})}, {"u", "PMS-1"}})));

    const Value activities = at(document, {"rooms", std::size_t{0}, "sources"});
    for (std::size_t index : {0, 1}) {
        const Value activity = activities.objectAtIndex(index);
        EXPECT_EQ(activity.objectForKey("pmsUUID"), Value(key)) << index;
        for (const char* gone : {"pms", "pmsDeviceUUID", "pmsUser", "pmsPass"}) EXPECT_FALSE(activity.objectForKey(gone)) << gone;
    }
    EXPECT_EQ(at(activities, {std::size_t{0}, "icon"}), Value("category-d-headphones"));  // version 39 and older
    EXPECT_EQ(at(activities, {std::size_t{1}, "icon"}), Value("vr-power"));
    // An activity whose "open" names no known device must come through with exactly these three
    // keys, nothing added and nothing dropped.
    EXPECT_EQ(activities.objectAtIndex(2), Value(Dictionary::make({{"uuid", "A-3"}, {"name", "Nothing opened"}, {"open", "NO-SUCH-DEVICE"}})));

    const Value devices = at(document, {"rooms", std::size_t{0}, "devices"});
    // Credentials moved to the player: the user name into its record, the password to the keychain.
    EXPECT_EQ(at(devices, {std::size_t{1}, "auth1"}), Value("user"));
    EXPECT_FALSE(at(devices, {std::size_t{1}, "auth2"}));
    // Filed under the identifier of the player, so the password is looked up by device and no
    // longer by activity.
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("PP-1"), "pass");
    EXPECT_EQ(at(devices, {std::size_t{3}, "name"}), Value("Den Speaker"));
    EXPECT_EQ(at(devices, {std::size_t{3}, "persistent"}), Value("00-0E-58:1"));
    EXPECT_EQ(at(devices, {std::size_t{4}, "cat"}), Value("All Models (All Models)"));
    EXPECT_FALSE(at(devices, {std::size_t{5}, "persistent"}));
}

// Covers identifiers that occur twice, tokens of several kinds, and icons whose renaming depends
// on the version of the document.
TEST_F(ConfigurationValidation, Version60RepairsIdentifiersTokensAndCodeSets) {
    LogCapture log;
    const Dictionary document = load("version-60.plist");
    // A document that already has a home identifier keeps it; the version 26 document had to be
    // given a new one.
    EXPECT_EQ(document.objectForKey("home"), Value("H-60"));
    EXPECT_EQ(savedDocument().objectForKey("sync"), Value(8));

    const Value devices = at(document, {"rooms", std::size_t{0}, "devices"});
    // The first device with a repeated identifier keeps it and the later one gets a new one, so
    // references to DUP still lead to the first.
    EXPECT_EQ(at(devices, {std::size_t{0}, "uuid"}), Value("DUP"));
    EXPECT_NE(at(devices, {std::size_t{1}, "uuid"}), Value("DUP"));
    EXPECT_TRUE(log.logged("validateRoomsDataInternal: DEVICE UUID CONFLICT DETECTED: DUP"));
    // A non-empty "rtoken" and a "lasttoken" move, the token on to the keychain; the empty
    // "atoken" goes with them.
    EXPECT_EQ(at(document, {"state", "token", "DUP"}), Value(Dictionary::make({{"lasttoken", "last"}})));
    EXPECT_EQ(DeviceSecrets::refreshTokenForDeviceUUID("DUP"), Value("r"));
    for (const char* key : {"atoken", "lasttoken", "rtoken"}) EXPECT_FALSE(at(devices, {std::size_t{0}, key})) << key;
    EXPECT_EQ(at(devices, {std::size_t{1}, "method"}), Value("binary"));
    // The full record is compared, so this device must not pick up a code set or any other extra
    // key on the way.
    EXPECT_EQ(at(devices, {std::size_t{2}}),
              Value(Dictionary::make({{"uuid", "E-1"}, {"brand", "Integra"}, {"cat", "All Models IP Zone 5"}})));
    EXPECT_EQ(at(devices, {std::size_t{3}, "cat"}), Value("C31 Client 2"));
    // Empty tokens stay where they are.
    EXPECT_EQ(at(devices, {std::size_t{4}, "atoken"}), Value(""));
    EXPECT_EQ(at(devices, {std::size_t{4}, "family"}), Value(kDeviceFamilyMusicCast));

    const Value activities = at(document, {"rooms", std::size_t{0}, "sources"});
    EXPECT_EQ(at(activities, {std::size_t{0}, "icon"}), Value("room-headphone"));  // newer than 39
    EXPECT_EQ(at(activities, {std::size_t{1}, "icon"}), Value("logo-tovrin"));     // newer than 26
    EXPECT_EQ(at(activities, {std::size_t{2}, "icon"}), Value("logo-veltissync"));
    // E-1 is already the identifier of the third device. Devices and activities therefore share
    // one set of identifiers, and the activity is the one that has to change.
    EXPECT_NE(at(activities, {std::size_t{3}, "uuid"}), Value("E-1"));
}

// A document of the current version must pass through without a repair and without a save.
TEST_F(ConfigurationValidation, CurrentVersionIsLeftAloneAndNotSaved) {
    const Bytes before = fixture("version-74.plist");
    LogCapture log;
    const Dictionary document = load("version-74.plist");
    EXPECT_EQ(Value(document), fixtureDocument("version-74.plist"));
    // Compares raw bytes, so even a save that wrote equal content in another layout, or merely
    // raised "sync", would be noticed.
    EXPECT_EQ(readFile(TovrinConfiguration::configurationFilePath()), before);
    // Runs the pass a second time on the loaded document; a result of 0 means that nothing was
    // left to change.
    EXPECT_EQ(configuration.validateRoomsData(), 0);
    EXPECT_EQ(log.text().find("Upgraded"), std::string::npos);
}

// The handset works with the migrated document at once, but the file must stay byte for byte as it
// was.
TEST_F(ConfigurationValidation, PairedHandsetMigratesInMemoryButLeavesSavingToItsHub) {
    setHubRole(false);
    TovrinGranule::setPairStateForTesting(1);
    const Dictionary document = load("version-60.plist");
    EXPECT_EQ(document.objectForKey("version"), Value(74));
    EXPECT_EQ(readFile(TovrinConfiguration::configurationFilePath()), fixture("version-60.plist"));
    // What changed waits, as item granules, for the hub to validate it.
    EXPECT_FALSE(configuration.validatedItemGranules().empty());
}

// The counterpart to the paired case: the same document and role, with only the pair state changed
// from 1 to 0, and now the file is written.
TEST_F(ConfigurationValidation, UnpairedHandsetSavesItsMigratedDocument) {
    setHubRole(false);
    TovrinGranule::setPairStateForTesting(0);
    load("version-60.plist");
    EXPECT_EQ(savedDocument().objectForKey("version"), Value(74));
}

TEST_F(ConfigurationValidation, RoomsOfTheWrongKindAreKeptAndLogged) {
    LogCapture log;
    const Dictionary document = load("rooms-not-array.plist");
    // The version still advances to 74 although the rooms could not be read, so unreadable content
    // does not hold up the rest of the migration.
    EXPECT_EQ(document.objectForKey("version"), Value(74));
    EXPECT_EQ(document.objectForKey("rooms"), Value("not an array"));
    EXPECT_TRUE(log.logged("validateRoomsDataInternal: keeping rooms of type " + Value("x").typeName() + " as they are"));
    EXPECT_EQ(savedDocument().objectForKey("rooms"), Value("not an array"));
}

// The outer dictionary and the rooms array are mutable, but the room and everything inside it are
// not, so a repair in the device has to replace each record on the way down to it.
TEST_F(ConfigurationValidation, ImmutableRecordsAreRepairedThroughMutableCopies) {
    // A document installed by another subsystem may hold immutable records.
    MutableDictionary document = MutableDictionary::make(
        {{"version", 70},
         {"home", "H"},
         {"rooms", MutableArray::make({Dictionary::make({{"uuid", "R"},
                                                         {"devices", Array::make({Dictionary::make({{"name", "No id"}})})},
                                                         {"sources", Array::make({Dictionary::make({{"uuid", "A"}})})}})})}});
    // Installed directly, without a file or a load, so the pass has to be called by hand on the
    // next line.
    configuration.setCurrentTovrinData(document);
    EXPECT_GE(configuration.validateRoomsData(), 2);
    // Read from the configuration and not from the local variable, since the repaired records are
    // copies.
    EXPECT_TRUE(at(configuration.tovrinData(), {"rooms", std::size_t{0}, "devices", std::size_t{0}, "uuid"}).isString());
    EXPECT_TRUE(configuration.roomsDataNeedsDeviceMigration());  // the device has no code set
}

}  // namespace
