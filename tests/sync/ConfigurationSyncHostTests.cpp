// The sync object as the configuration's host: what the configuration tells it reaches handsets.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "sync/TovrinSync.h"

// Two status writes go in and one event comes out. The hub role is set up first through the agent
// flag and the "mastermode" default, and the event has to name the device, the key and the new
// value.
TEST(ConfigurationSyncHost, DeviceStatusChangesOfTheHubBecomeEvent8) {
    TovrinApplication& application = TovrinApplication::shared();
    DeviceStatus& store = DeviceStatus::shared();
    store.resetForTesting();
    std::vector<std::pair<Dictionary, std::int64_t>> events;
    application.tovrinSync().setWebServiceEventHandler(
        [&events](std::span<const TovrinEvent> sent) {
            // The span only views the sender's events, so the type and params are stored in a
            // vector that lasts beyond the call.
            for (const TovrinEvent& event : sent) events.emplace_back(event.params, event.type);
        });
    application.setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");

    store.setStatusObject(Value(42), "D-1", "elapsedSeconds");
    store.setStatusObject(Value("secret"), "D-1", "arloToken");  // kept on the hub
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, TovrinSync::webServiceEventDeviceStatus);
    EXPECT_EQ(Value(events[0].first), Value(Dictionary::make({{"device_uuid", "D-1"}, {"value", 42}, {"key", "elapsedSeconds"}})));

    // The handler holds a reference to the local vector, so it has to be removed before the test
    // returns. The agent flag, the default and the store are shared by the whole process and are
    // put back too.
    application.tovrinSync().setWebServiceEventHandler(nullptr);
    application.setTovrinAgent(false);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    store.resetForTesting();
}

TEST(ConfigurationSyncHost, ActivityAndPowerChangesBecomeLocalUpdates) {
    struct RecordingDelegate : TovrinSyncDelegate {
        void tovrinSyncSendLocalUpdate(TovrinSync&, const Dictionary& update) override { updates.push_back(update); }
        std::vector<Dictionary> updates;
    } delegate;
    // Room R-1 is the room that the activity change below names.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
    TovrinSync& sync = TovrinApplication::shared().tovrinSync();
    sync.setDelegate(&delegate);

    // The host is called directly, as the configuration would call it. Updates arrive in call
    // order, so index 0 is the activity and index 1 the power change.
    ConfigurationSyncHost::current().activityStateChanged("A-1", Value(true), "R-1");
    ConfigurationSyncHost::current().powerStateChanged("D-1", false);
    ASSERT_EQ(delegate.updates.size(), 2u);
    EXPECT_EQ(delegate.updates[0].objectForKey("command"), Value("activity"));
    EXPECT_EQ(delegate.updates[0].objectForKey("activity"), Value("A-1"));
    EXPECT_EQ(delegate.updates[0].objectForKey("state"), Value(true));
    EXPECT_EQ(delegate.updates[0].objectForKey("room"), Value("R-1"));
    EXPECT_EQ(delegate.updates[1].objectForKey("command"), Value("power"));
    EXPECT_EQ(delegate.updates[1].objectForKey("device"), Value("D-1"));

    // The delegate lives on this test's stack, and the application's sync object outlives it, so
    // the pointer is cleared here.
    sync.setDelegate(nullptr);
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
}
