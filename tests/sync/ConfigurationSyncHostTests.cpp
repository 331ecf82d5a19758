// The sync object as the configuration's host: what the configuration tells it reaches handsets.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "platform/UserDefaults.h"
#include "sync/TovrinSync.h"

TEST(ConfigurationSyncHost, DeviceStatusChangesOfTheHubBecomeEvent8) {
    TovrinApplication& application = TovrinApplication::shared();
    DeviceStatus& store = DeviceStatus::shared();
    store.resetForTesting();
    std::vector<std::pair<Dictionary, std::int64_t>> events;
    application.tovrinSync().setWebServiceEventHandler(
        [&events](const Dictionary& params, std::int64_t type) { events.emplace_back(params, type); });
    application.setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");

    store.setStatusObject(Value(42), "D-1", "elapsedSeconds");
    store.setStatusObject(Value("secret"), "D-1", "arloToken");  // kept on the hub
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, TovrinSync::webServiceEventDeviceStatus);
    EXPECT_EQ(Value(events[0].first), Value(Dictionary::make({{"device_uuid", "D-1"}, {"value", 42}, {"key", "elapsedSeconds"}})));

    application.tovrinSync().setWebServiceEventHandler(nullptr);
    application.setTovrinAgent(false);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    store.resetForTesting();
}
