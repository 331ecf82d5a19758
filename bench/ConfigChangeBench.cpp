// The cost of one configuration change on a large home (20 rooms, 500 devices) in the hub role:
// the state granule, applying it under the configuration lock, saving "Tovrin.plist" atomically
// (with fsync) and announcing it. The edit itself returns before the save; the figures here wait
// until the save is durable. The burst counts how many writes 1,000 state edits cause: the group
// save takes every change made during a write into the next one.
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

}  // namespace
