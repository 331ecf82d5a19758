// The cost of one configuration change on a large home (20 rooms, 500 devices) in the hub role:
// the state granule, applying it under the configuration lock, saving "Tovrin.plist" atomically
// (with fsync) and posting the change notification. The burst counts how many saves 1,000 state
// edits cause: every persisted change is saved at once, so that none is lost to a crash.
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

void BM_PersistOneStateEdit(benchmark::State& state) {
    installLargeHomeAsHub();
    std::int64_t n = 0;
    const std::uint64_t savesBefore = TovrinGranule::persistSaveCount();
    for (auto _ : state) TovrinGranule::updateTogglePowerStateForDeviceUUID(deviceUUID(n++));
    state.counters["saves_per_edit"] =
        static_cast<double>(TovrinGranule::persistSaveCount() - savesBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PersistOneStateEdit)->Unit(benchmark::kMillisecond);

void BM_BurstOf1000StateEdits(benchmark::State& state) {
    installLargeHomeAsHub();
    std::uint64_t saves = 0;
    for (auto _ : state) {
        const std::uint64_t before = TovrinGranule::persistSaveCount();
        for (std::int64_t n = 0; n < 1000; ++n) TovrinGranule::updateTogglePowerStateForDeviceUUID(deviceUUID(n));
        saves += TovrinGranule::persistSaveCount() - before;
    }
    state.counters["saves"] = static_cast<double>(saves) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BurstOf1000StateEdits)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
