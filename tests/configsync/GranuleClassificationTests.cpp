// What a granule is about, from its path (and for state granules its value and age).

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "support/LogCapture.h"

namespace {

// Checks how TovrinGranule sorts granules by path and, for state granules, by value and age as
// well. The helper granule builds the input dictionaries; with no value passed it leaves dataValue
// out, which is how the tests express a removed entry. Path-only predicates run from one table,
// while the state tests also read out-parameters and captured log lines. Device tests that ask for
// a uuid need a fixture, because the index in the path is looked up in the shared
// TovrinConfiguration, which has to be filled before the call and cleared after it.
Dictionary granule(std::string_view path, Value value = Value(), Date timestamp = Date::now()) {
    MutableDictionary g = MutableDictionary::make({{"path", path}, {"operation", 1}, {"timestamp", timestamp}});
    if (value) g.setObject(value, "dataValue");
    return g;
}

using Predicate = bool (*)(const Value&);

// Calls the predicates through a one-argument pointer, so no out-parameters are requested. The
// device rows then pass on the shape of the path, although this test loads no configuration.
TEST(GranuleClassification, BranchPredicates) {
    struct Case {
        const char* name;
        Predicate predicate;
        const char* path;
        bool expected;
    };
    // A granule for a parent path carries everything below it, so parents match too: "tovrin"
    // counts as a rooms granule and "tovrin{remoteAccess}" as a hostname granule. Siblings do not:
    // {agent}{externalPort} touches the hostname, {agent}{internalHost} does not.
    const Case cases[] = {
        {"rooms", TovrinGranule::isRoomsGranule, "tovrin", true},
        {"rooms", TovrinGranule::isRoomsGranule, "tovrin{rooms}", true},
        {"rooms", TovrinGranule::isRoomsGranule, "tovrin{rooms}[2]{name}", true},
        {"rooms", TovrinGranule::isRoomsGranule, "tovrin{triggers}", false},
        {"rooms", TovrinGranule::isRoomsGranule, "state", false},
        {"rooms", TovrinGranule::isRoomsGranule, "tovrin{rooms]", false},  // unparsable: matches nothing
        {"triggers", TovrinGranule::isTriggerGranule, "tovrin{triggers}[0]", true},
        {"hostname", TovrinGranule::isRemoteAccessHostnameGranule, "tovrin{remoteAccess}", true},
        {"hostname", TovrinGranule::isRemoteAccessHostnameGranule, "tovrin{remoteAccess}{agent}{externalPort}", true},
        {"hostname", TovrinGranule::isRemoteAccessHostnameGranule, "tovrin{remoteAccess}{agent}{internalHost}", false},
        {"agent", TovrinGranule::isRemoteAccessAgentGranule, "tovrin{remoteAccess}{agent}{internalHost}", true},
        {"paired", TovrinGranule::isRemoteAccessPairedDevicesGranule, "tovrin{remoteAccess}{pairedDevices}[0]", true},
        {"home name", TovrinGranule::isHomeNameGranule, "tovrin{homeName}", true},
        {"home name", TovrinGranule::isHomeNameGranule, "tovrin{homeDescription}", false},
        {"state", TovrinGranule::isStateGranule, "state{lastActivities}{R-1}", true},
        {"state", TovrinGranule::isStateGranule, "tovrin{state}", false},
        {"images", TovrinGranule::isImageGranule, "images/tv.png", true},
        {"images", TovrinGranule::isImageGranule, "images", true},
        {"images", TovrinGranule::isImageGranule, "channels", false},
        {"analytics", TovrinGranule::isDeviceAnalyticsStateGranule, "state{state}{da}{D-1}", true},
        {"analytics", TovrinGranule::isDeviceAnalyticsStateGranule, "state{state}{aa}", false},
        {"device", TovrinGranule::isDeviceGranule, "tovrin{rooms}[0]{devices}[1]{name}", true},
        {"device", TovrinGranule::isDeviceGranule, "tovrin{rooms}[0]", true},
        {"device", TovrinGranule::isDeviceGranule, "tovrin{rooms}[0]{sources}[1]", false},
    };
    for (const Case& c : cases) {
        // The name and path are streamed so that a failing row can be found in the table.
        EXPECT_EQ(c.predicate(granule(c.path)), c.expected) << c.name << " " << c.path;
    }
    // A value that is not a dictionary gives false instead of an error.
    EXPECT_FALSE(TovrinGranule::isRoomsGranule(Value("not a granule")));
}

// The same two out-parameters are reused by successive calls, so the checks also show that old
// contents are replaced.
TEST(GranuleClassification, ActivityToggleState) {
    std::optional<std::string> uuid;
    std::optional<bool> state;
    EXPECT_TRUE(TovrinGranule::isActivityToggleStateGranule(granule("state{activityToggleState}{A-1}", true), &uuid, &state));
    EXPECT_EQ(uuid, "A-1");
    EXPECT_EQ(state, true);
    // A removal of the entry means off.
    EXPECT_TRUE(TovrinGranule::isActivityToggleStateGranule(granule("state{activityToggleState}{A-1}"), &uuid, &state));
    EXPECT_EQ(state, false);
    // The path stops at the container and names no activity. It still matches, but the uuid must
    // be reset from the "A-1" left by the call before.
    EXPECT_TRUE(TovrinGranule::isActivityToggleStateGranule(granule("state{activityToggleState}"), &uuid, &state));
    EXPECT_EQ(uuid, std::nullopt);
    // Power toggles sit under a different key with the same path shape, so the second atom has to
    // decide.
    EXPECT_FALSE(TovrinGranule::isActivityToggleStateGranule(granule("state{powerToggleState}{A-1}", true)));
}

// Unlike the activity toggle, a missing value here cannot be read as "off": there is no index to
// report, so the granule is refused and the room stays unset.
TEST(GranuleClassification, CurrentActivityStateNeedsAValue) {
    LogCapture log;
    std::optional<std::string> room;
    std::optional<std::uint64_t> index;
    EXPECT_FALSE(TovrinGranule::isCurrentActivityStateGranule(granule("state{lastActivities}{R-1}"), &room, &index));
    EXPECT_TRUE(log.logged("internalIsStateGranule: missing granule data value for current activity state granule"));
    EXPECT_EQ(room, std::nullopt);
    EXPECT_TRUE(TovrinGranule::isCurrentActivityStateGranule(granule("state{lastActivities}{R-1}", 3), &room, &index));
    EXPECT_EQ(room, "R-1");
    // The integer data value 3 comes back as the unsigned activity index.
    EXPECT_EQ(index, 3u);
    EXPECT_TRUE(TovrinGranule::isActivityStateGranule(granule("state{lastActivities}{R-1}", 3)));
}

TEST(GranuleClassification, MalformedStateEntriesAreRefused) {
    LogCapture log;
    // Atom 0 is the root, atom 1 the state key, and atom 2 must be a key naming the entry. Here
    // atom 2 is the array index [0], hence type 3 at index 2 in the log.
    EXPECT_FALSE(TovrinGranule::isCurrentActivityStateGranule(granule("state{lastActivities}[0]", 1)));
    EXPECT_TRUE(log.logged("internalIsStateGranule: unexpected path atom type 3 at index 2"));
    // The string "on" is not converted to a boolean; a wrong value class refuses the granule.
    EXPECT_FALSE(TovrinGranule::isPowerToggleStateGranule(granule("state{powerToggleState}{D-1}", "on")));
    EXPECT_TRUE(log.logged("internalIsStateGranule: unexpected granule data value class NSString: on"));
    std::optional<std::string> device;
    // Device feedback needs a value as well, so the same path is false without one and true with
    // an array.
    EXPECT_FALSE(TovrinGranule::isDeviceFeedbackStateGranule(granule("state{deviceFeedbacks}{D-1}"), &device));
    EXPECT_TRUE(TovrinGranule::isDeviceFeedbackStateGranule(granule("state{deviceFeedbacks}{D-1}", Array::make({1})), &device));
    EXPECT_EQ(device, "D-1");
    // An empty state key is rejected before any matching, even though the path itself is a valid
    // state root.
    EXPECT_FALSE(TovrinGranule::internalIsStateGranule(granule("state"), "", nullptr, nullptr));
    EXPECT_TRUE(log.logged("internalIsStateGranule: missing top level state key"));
}

// Loads one room with two devices whose uuids end in their array index, so a returned uuid shows
// which index was resolved.
class DeviceGranules : public ::testing::Test {
protected:
    void SetUp() override {
        MutableArray devices = MutableArray::make({MutableDictionary::make({{"uuid", "D-0"}}), MutableDictionary::make({{"uuid", "D-1"}})});
        TovrinConfiguration::shared().setCurrentTovrinData(
            MutableDictionary::make({{"rooms", MutableArray::make({MutableDictionary::make({{"devices", devices}})})}}));
    }
    // The configuration is a shared object that outlives the test; without this reset its rooms
    // would leak into later tests.
    void TearDown() override { TovrinConfiguration::shared().setCurrentTovrinData(Value()); }
};

TEST_F(DeviceGranules, DeviceTestReadsTheLiveConfiguration) {
    std::optional<std::string> uuid;
    std::optional<std::string> key;
    // Resolves rooms[0], then devices[1], to "D-1"; the atom after the device index becomes the
    // key.
    EXPECT_TRUE(TovrinGranule::isDeviceGranule(granule("tovrin{rooms}[0]{devices}[1]{address}"), &uuid, &key));
    EXPECT_EQ(uuid, "D-1");
    EXPECT_EQ(key, "address");
    // With nothing after the device index the whole record is meant, so the key must go back from
    // "address" to nullopt.
    EXPECT_TRUE(TovrinGranule::isDeviceGranule(granule("tovrin{rooms}[0]{devices}[0]"), &uuid, &key));
    EXPECT_EQ(uuid, "D-0");
    EXPECT_EQ(key, std::nullopt);
    // Index 9 is past the two loaded devices. Once a uuid is requested this makes the match fail,
    // and the "D-0" from before must be cleared.
    EXPECT_FALSE(TovrinGranule::isDeviceGranule(granule("tovrin{rooms}[0]{devices}[9]"), &uuid, &key));
    EXPECT_EQ(uuid, std::nullopt);
    EXPECT_FALSE(TovrinGranule::isDeviceGranule(granule("tovrin{rooms}[0]{sources}[1]"), &uuid, &key));
    // There is just one room, so the lookup already fails at room index 3.
    EXPECT_FALSE(TovrinGranule::isDeviceGranule(granule("tovrin{rooms}[3]{devices}[0]"), &uuid, &key));
}

TEST_F(DeviceGranules, NetworkSettingsChanges) {
    EXPECT_TRUE(TovrinGranule::isDeviceNetworkSettingsUpdateGranule(granule("tovrin{rooms}[0]{devices}[1]{port}")));
    EXPECT_TRUE(TovrinGranule::isDeviceNetworkSettingsUpdateGranule(granule("tovrin{rooms}[0]{devices}[1]{auth2}")));
    EXPECT_FALSE(TovrinGranule::isDeviceNetworkSettingsUpdateGranule(granule("tovrin{rooms}[0]{devices}[1]{name}")));
    // The whole record replaced: its address may be new.
    EXPECT_TRUE(TovrinGranule::isDeviceNetworkSettingsUpdateGranule(granule("tovrin{rooms}[0]{devices}[1]")));
    // The key would qualify, but device 5 does not exist, so the path cannot be tied to a device.
    EXPECT_FALSE(TovrinGranule::isDeviceNetworkSettingsUpdateGranule(granule("tovrin{rooms}[0]{devices}[5]{port}")));
}

// Deferral needs a recent toggle granule; a recent change of another kind, such as the home name,
// is not enough.
TEST(GranuleClassification, FallbackSyncDeferral) {
    const Date now = Date::now();
    const Date twoDaysAgo = now.dateByAddingTimeInterval(-2 * 86400);
    const Dictionary freshPower = granule("state{powerToggleState}{D-1}", true, now);
    const Dictionary freshActivity = granule("state{activityToggleState}{A-1}", true, now);
    const Dictionary old = granule("tovrin{homeName}", "Home", twoDaysAgo);
    const Dictionary freshOther = granule("tovrin{homeName}", "Home", now);
    EXPECT_TRUE(TovrinGranule::shouldDeferFallbackSyncForGranules(Array::make({freshPower})));
    // Order matters: an old granule ahead of the fresh toggle gives false, while in the next check
    // the old one comes last and the result is true.
    EXPECT_FALSE(TovrinGranule::shouldDeferFallbackSyncForGranules(Array::make({old, freshActivity})));
    EXPECT_TRUE(TovrinGranule::shouldDeferFallbackSyncForGranules(Array::make({freshOther, freshActivity, old})));
    EXPECT_FALSE(TovrinGranule::shouldDeferFallbackSyncForGranules(Array::make({freshOther})));
    EXPECT_FALSE(TovrinGranule::shouldDeferFallbackSyncForGranules(Array::make()));
    // Without a timestamp the age is unknown, so even a power toggle does not defer the sync.
    EXPECT_FALSE(TovrinGranule::shouldDeferFallbackSyncForGranules(
        Array::make({Dictionary::make({{"path", "state{powerToggleState}{D-1}"}, {"dataValue", true}})})));
}

}  // namespace
