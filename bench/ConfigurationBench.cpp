// The home configuration at a realistic large size (20 rooms, 500 devices): loading and saving
// "Tovrin.plist", applying one granule and persisting it as the hub does, and device lookups.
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

// The hub role in a fresh TOVRIN_HOME (nothing of a real home is touched), set up once.
void becomeBenchHub() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        return true;
    }();
    (void)ready;
}

void installLargeHome() {
    becomeBenchHub();
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    TovrinConfiguration::shared().setCurrentTovrinData(largeHomeDocument());
}

void BM_ConfigurationSave(benchmark::State& state) {
    installLargeHome();
    for (auto _ : state) TovrinConfiguration::shared().saveConfig();
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::filesystem::file_size(TovrinConfiguration::configurationFilePath())));
}
BENCHMARK(BM_ConfigurationSave)->Unit(benchmark::kMillisecond);

void BM_ConfigurationLoad(benchmark::State& state) {
    installLargeHome();
    TovrinConfiguration::shared().saveConfig();
    for (auto _ : state) benchmark::DoNotOptimize(TovrinConfiguration::shared().loadRoomsSaveAndBroadcast(false));
}
BENCHMARK(BM_ConfigurationLoad)->Unit(benchmark::kMillisecond);

// One device renamed through a granule, then persisted as the hub persists a batch: the counter
// raised by one and the document written.
void BM_ApplyGranuleAndPersist(benchmark::State& state) {
    installLargeHome();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::int64_t counter = 0;
    for (auto _ : state) {
        const Dictionary granule = Dictionary::make({{"path", "tovrin{rooms}[7]{devices}[12]{name}"},
                                                     {"operation", 1},
                                                     {"dataValue", "Renamed " + std::to_string(++counter)}});
        TovrinGranule::internalApplyGranules(Array::make({granule}));
        configuration.saveConfigSyncId(Value(configuration.syncHighwater() + 1));
    }
}
BENCHMARK(BM_ApplyGranuleAndPersist)->Unit(benchmark::kMillisecond);

void BM_DeviceByUUID(benchmark::State& state) {
    installLargeHome();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::string first = largeHomeDeviceUUID(0, 0);
    const std::string middle = largeHomeDeviceUUID(kLargeHomeRooms / 2, kLargeHomeDevicesPerRoom / 2);
    const std::string last = largeHomeDeviceUUID(kLargeHomeRooms - 1, kLargeHomeDevicesPerRoom - 1);
    const std::string* wanted[] = {&first, &middle, &last};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(configuration.deviceByUUID(*wanted[i++ % 3]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceByUUID);

}  // namespace
