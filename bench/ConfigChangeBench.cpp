// The cost of one configuration change on a large home (20 rooms, 500 devices) in the hub role:
// the state granule, applying it under the configuration lock, saving "Tovrin.plist" atomically
// (with fsync) and announcing it. The edit itself returns before the save; the figures here wait
// until the save is durable. The burst counts how many writes 1,000 state edits cause: the group
// save takes every change made during a write into the next one. Removing a device (a preflight,
// then the removal as one "rooms" granule) is measured against the reference of applying one
// device-record granule, both until durable.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {

void installLargeHomeAsHub() {
    useTemporaryHome();
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    TovrinConfiguration::shared().setCurrentTovrinData(largeHomeDocument());
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
}

std::string deviceUUID(std::int64_t n) {
    return largeHomeDeviceUUID(static_cast<int>((n / kLargeHomeDevicesPerRoom) % kLargeHomeRooms), static_cast<int>(n % kLargeHomeDevicesPerRoom));
}

// The edit alone: what the caller (a button press, a feedback line) waits for.
void BM_OneStateEdit(benchmark::State& state) {
    installLargeHomeAsHub();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::int64_t n = 0;
    for (auto _ : state) TovrinGranule::updateTogglePowerStateForDeviceUUID(deviceUUID(n++));
    configuration.waitForSaves();
}
BENCHMARK(BM_OneStateEdit)->Unit(benchmark::kMicrosecond);

// Until the edit is durable and announced.
void BM_PersistOneStateEdit(benchmark::State& state) {
    installLargeHomeAsHub();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::int64_t n = 0;
    const std::uint64_t writesBefore = configuration.fileWrites();
    for (auto _ : state) {
        TovrinGranule::updateTogglePowerStateForDeviceUUID(deviceUUID(n++));
        configuration.waitForSaves();
    }
    state.counters["writes_per_edit"] =
        static_cast<double>(configuration.fileWrites() - writesBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PersistOneStateEdit)->Unit(benchmark::kMillisecond);

// 1,000 edits as fast as they come, then until the last is durable.
void BM_BurstOf1000StateEdits(benchmark::State& state) {
    installLargeHomeAsHub();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::uint64_t writes = 0;
    for (auto _ : state) {
        const std::uint64_t before = configuration.fileWrites();
        for (std::int64_t n = 0; n < 1000; ++n) TovrinGranule::updateTogglePowerStateForDeviceUUID(deviceUUID(n));
        configuration.waitForSaves();
        writes += configuration.fileWrites() - before;
    }
    state.counters["writes"] = static_cast<double>(writes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BurstOf1000StateEdits)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: one device record replaced through a granule, until durable.
void BM_ApplyOneDeviceRecordGranule(benchmark::State& state) {
    installLargeHomeAsHub();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::int64_t n = 0;
    for (auto _ : state) {
        MutableDictionary device = configuration.deviceByUUID(deviceUUID(n)).asDictionary()->mutableCopy();
        device.setObject(Value("Renamed " + std::to_string(n++)), "name");
        TovrinGranule::applyAndPersistItemGranules(Array::make({*TovrinGranule::itemGranuleFromUpdatedDevice(device)}));
        configuration.waitForSaves();
    }
}
BENCHMARK(BM_ApplyOneDeviceRecordGranule)->Unit(benchmark::kMillisecond);

// A device that five activities' actions name and its room's wiring feeds: the preflight a handset
// asks for, then the removal, until durable. The home is put back, untimed, for each round.
void BM_RemoveOneDevice(benchmark::State& state) {
    installLargeHomeAsHub();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const MutableDictionary home = largeHomeDocument();
    std::int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        configuration.setCurrentTovrinData(home);
        const Value device = configuration.deviceByUUID(largeHomeDeviceUUID(static_cast<int>(n++ % kLargeHomeRooms), 3));
        state.ResumeTiming();
        benchmark::DoNotOptimize(configuration.removeDevice(device, true));
        benchmark::DoNotOptimize(configuration.removeDevice(device, false));
        configuration.waitForSaves();
    }
}
BENCHMARK(BM_RemoveOneDevice)->Unit(benchmark::kMillisecond);

}  // namespace
