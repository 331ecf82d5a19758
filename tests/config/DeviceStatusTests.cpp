// The device status store: per-device values, changes told to the sync host on the hub (event 8 to
// the handsets), received events on handsets.

#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "platform/UserDefaults.h"

namespace {

// Copies each event into a vector instead of sending it, so a test can count the announcements and
// compare their exact contents.
class RecordingSyncHost final : public ConfigurationSyncHost {
public:
    void deviceStatusChanged(const Dictionary& event) override { events.push_back(event); }
    std::vector<Dictionary> events;
};

// The store is one shared object that outlives a test, so it is emptied on both sides of each
// test; leftover values would turn a first write into a repeat and change the event counts.
class DeviceStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        store.resetForTesting();
        // install() hands back the host it replaces. TearDown must put that one back, because sync
        // is a member of the fixture and is destroyed with it.
        previousSyncHost = ConfigurationSyncHost::install(&sync);
        becomeHub(true);
    }
    void TearDown() override {
        ConfigurationSyncHost::install(previousSyncHost);
        becomeHub(false);
        store.resetForTesting();
    }
    // The hub role is set in two places, the application's agent flag and the "mastermode"
    // default, and both are switched together. Leaving the role removes the key instead of storing
    // false.
    static void becomeHub(bool hub) {
        TovrinApplication::shared().setTovrinAgent(hub);
        if (hub) {
            UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        } else {
            UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        }
    }

    DeviceStatus& store = DeviceStatus::shared();
    RecordingSyncHost sync;
    ConfigurationSyncHost* previousSyncHost = nullptr;
    // Refers to the vector inside sync, so it has to be declared after sync.
    std::vector<Dictionary>& events = sync.events;
};

TEST_F(DeviceStatusTest, ChangesAreKeptPerDeviceAndAnnouncedOnce) {
    store.setStatusObject(Value(42), "D-1", "elapsedSeconds");
    store.setStatusObject(Value(42), "D-1", "elapsedSeconds");  // same value: nothing sent
    EXPECT_EQ(store.statusObjectForDeviceWithUUID("D-1", "elapsedSeconds"), Value(42));
    EXPECT_FALSE(store.statusObjectForDeviceWithUUID("D-2", "elapsedSeconds"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Value(events[0]), Value(Dictionary::make({{"device_uuid", "D-1"}, {"value", 42}, {"key", "elapsedSeconds"}})));

    // A nil value is a removal. The first call drops the stored 42 and sends an event whose value
    // is null; the second finds nothing to drop, so the count stops at 2.
    store.setStatusObject(Value(), "D-1", "elapsedSeconds");
    store.setStatusObject(Value(), "D-1", "elapsedSeconds");  // nothing stored: nothing sent
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].objectForKey("value").isNull());

    // Clearing a device with no values is silent. The write of "x" is then the third event and the
    // clear that follows is events[3], a single message with a clear flag in place of one per key.
    store.removeAllStatusObjectsForDeviceWithUUID("D-1");  // empty: nothing
    store.setStatusObject(Value("x"), "D-1", "a");
    store.removeAllStatusObjectsForDeviceWithUUID("D-1");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(Value(events[3]), Value(Dictionary::make({{"device_uuid", "D-1"}, {"clear", true}})));

    // An empty key or an empty device id is refused without an event, so the count stays at 4.
    store.setStatusObject(Value("x"), "D-1", "");
    store.setStatusObject(Value("x"), "", "a");
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(DeviceStatusTest, TokensStayOutOfBroadcastEvents) {
    // For these keys neither the write nor the removal is announced, yet the value can still be
    // read back locally.
    for (const char* key : {"arloToken", "ringToken", "accessToken", "cloudPassword"}) {
        store.setStatusObject(Value("secret"), "D-1", key);
        EXPECT_EQ(store.statusObjectForDeviceWithUUID("D-1", key), Value("secret"));
        store.removeStatusObjectForDeviceWithUUID("D-1", key);
    }
    EXPECT_TRUE(events.empty());
    // The filter does not cover the whole arlo prefix: the user id is announced as usual.
    store.setStatusObject(Value("U-1"), "D-1", "arloUserID");
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(DeviceStatusTest, AHandsetAppliesEventsAndSendsNothing) {
    becomeHub(false);
    store.receivedDeviceStatusEvent(Dictionary::make({{"device_uuid", "D-1"}, {"value", Array::make({1})}, {"key", "list"}}));
    EXPECT_EQ(store.statusObjectForDeviceWithUUID("D-1", "list"), Value(Array::make({1})));
    // The received list is kept in mutable form.
    EXPECT_TRUE(store.statusObjectForDeviceWithUUID("D-1", "list").isMutable());
    // A null value is how a removal arrives from the hub, matching the event that a nil write
    // produces there.
    store.receivedDeviceStatusEvent(Dictionary::make({{"device_uuid", "D-1"}, {"value", Value::null()}, {"key", "list"}}));
    EXPECT_FALSE(store.statusObjectForDeviceWithUUID("D-1", "list"));
    store.setStatusObject(Value(1), "D-1", "a");
    // The clear flag wins over the key and value in the same event: "a" ends up absent, not 5.
    store.receivedDeviceStatusEvent(Dictionary::make({{"device_uuid", "D-1"}, {"clear", true}, {"key", "a"}, {"value", 5}}));
    EXPECT_FALSE(store.statusObjectForDeviceWithUUID("D-1", "a"));
    store.receivedDeviceStatusEvent(Dictionary::make({{"device_uuid", 7}, {"value", 1}, {"key", "a"}}));  // wrong type: absent
    EXPECT_TRUE(events.empty());
}

}  // namespace
