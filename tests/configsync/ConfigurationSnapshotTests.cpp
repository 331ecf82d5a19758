// The published configuration document under load: readers on several threads against the one
// writer applying granules. Run it under AddressSanitizer and ThreadSanitizer: a reader that saw a
// record change under it, or a freed node, fails there.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/Exception.h"
#include "support/ConfigurationFixtures.h"

namespace {

constexpr auto kRunTime = std::chrono::seconds(1);

class ConfigurationSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        configuration.setCurrentTovrinData(Value());
        configuration.setCurrentTovrinData(largeHomeDocument());
    }
    void TearDown() override { configuration.setCurrentTovrinData(Value()); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
};

TEST_F(ConfigurationSnapshot, ReadersOnManyThreadsNeverSeeARecordChangeUnderThem) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> problems{0};
    std::atomic<std::uint64_t> reads{0};
    const auto note = [&problems](bool fine) {
        if (!fine) ++problems;
    };

    std::vector<std::thread> readers;
    readers.emplace_back([&] {  // record lookups, walking what they got
        for (int n = 0; !stop; ++n) {
            const std::string uuid = largeHomeDeviceUUID(n % kLargeHomeRooms, n % kLargeHomeDevicesPerRoom);
            const Value device = configuration.deviceByUUID(uuid);
            const std::string before = device.description();
            note(device.objectForKey("uuid") == Value(uuid));
            note(configuration.roomForDeviceUUID(uuid).objectForKey("devices").count() == kLargeHomeDevicesPerRoom);
            note(device.description() == before);  // a record held never changes
            ++reads;
        }
    });
    readers.emplace_back([&] {  // info lookups, as the granule builders make them
        for (int n = 0; !stop; ++n) {
            const std::string uuid = largeHomeDeviceUUID(n % kLargeHomeRooms, (n * 7) % kLargeHomeDevicesPerRoom);
            const auto info = TovrinConfiguration::getConfigInfoFromDeviceIndex(TovrinConfiguration::notFoundIndex, uuid,
                                                                                TovrinConfiguration::notFoundIndex, "");
            note(info && info->objectForKey("deviceUUID") == Value(uuid) &&
                 info->objectForKey("device").objectForKey("uuid") == Value(uuid));
            ++reads;
        }
    });
    readers.emplace_back([&] {  // hash sets of every level
        while (!stop) {
            const auto hashes = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll);
            note(hashes && !hashes->empty());
            ++reads;
        }
    });
    readers.emplace_back([&] {  // the JSON encoders of the levels
        while (!stop) {
            note(TovrinConfiguration::tovrinDataWithoutStateJSONEncoded(true).arrayForKey("rooms")->count() == kLargeHomeRooms);
            note(TovrinGranule::tovrinJSONData().has_value());
            ++reads;
        }
    });

    // The writer: keys added to devices, changed and removed again, as feedback does all day.
    // It goes on past the run time until the readers have read: a busy machine may not schedule
    // them at all at first.
    std::uint64_t applied = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    const auto hung = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = 0; std::chrono::steady_clock::now() < deadline || (reads == 0 && std::chrono::steady_clock::now() < hung); ++n) {
        const std::string device = "tovrin{rooms}[" + std::to_string(n % kLargeHomeRooms) + "]{devices}[" +
                                   std::to_string((n / kLargeHomeRooms) % kLargeHomeDevicesPerRoom) + "]";
        const std::string key = device + "{extra" + std::to_string(n % 5) + "}";
        TovrinGranule::internalApplyGranules(Array::make({itemGranule(key, 2, Value(n)), itemGranule(device + "{name}", 1, "Device " + std::to_string(n)),
                                                          itemGranule(key, 3)}));
        applied += 3;
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(problems.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(applied, 0u);
    EXPECT_FALSE(configuration.deviceByUUID(largeHomeDeviceUUID(0, 0)).objectForKey("extra0"));
}

TEST_F(ConfigurationSnapshot, AMutableHandleKeptPastPublishingCannotChangeWhatReadersShare) {
    MutableDictionary kept = MutableDictionary::make();
    {
        TovrinConfiguration::Edit edit(configuration, "test");
        kept = edit.root();
        kept.setObject("Home", "homeName");
    }
    EXPECT_EQ(configuration.tovrinData().objectForKey("homeName"), Value("Home"));
    EXPECT_THROW(kept.setObject("Changed", "homeName"), Exception);
    EXPECT_EQ(configuration.tovrinData().objectForKey("homeName"), Value("Home"));
}

TEST_F(ConfigurationSnapshot, RoomsOfAnotherKindSurviveLookupsAndSaves) {
    MutableDictionary document = largeHomeDocument();
    document.setObject("not a list", "rooms");
    configuration.setCurrentTovrinData(document);
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(configuration.deviceByUUID(largeHomeDeviceUUID(0, 0)));
        EXPECT_EQ(configuration.roomsArray().count(), 0u);
        configuration.saveRoomsAndIncrement(true, false);
    }
    EXPECT_EQ(configuration.tovrinData().objectForKey("rooms"), Value("not a list"));
    ASSERT_TRUE(configuration.loadRoomsSaveAndBroadcast(false));
    EXPECT_EQ(configuration.tovrinData().objectForKey("rooms"), Value("not a list"));
}

}  // namespace
