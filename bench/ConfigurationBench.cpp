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
#include "support/TemporaryHome.h"

namespace {

constexpr int kRooms = 20;
constexpr int kDevicesPerRoom = 25;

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

std::string deviceUUID(int room, int device) { return "D-" + std::to_string(room) + "-" + std::to_string(device); }

MutableDictionary largeHome() {
    MutableArray rooms = MutableArray::make();
    for (int r = 0; r < kRooms; ++r) {
        MutableArray devices = MutableArray::make();
        MutableArray activities = MutableArray::make();
        for (int d = 0; d < kDevicesPerRoom; ++d) {
            devices.addObject(MutableDictionary::make({
                {"uuid", deviceUUID(r, d)},
                {"name", "Device " + std::to_string(d)},
                {"type", 23},
                {"brand", "Brand"},
                {"model", "Model-" + std::to_string(d)},
                {"codesetuuid", "CS-" + std::to_string(d % 7)},
                {"method", "tcp"},
                {"address", "10.0." + std::to_string(r) + "." + std::to_string(d)},
                {"port", 8080},
                {"inputs", MutableDictionary::make({{"HDMI 1", deviceUUID(r, (d + 1) % kDevicesPerRoom)}})},
            }));
        }
        for (int a = 0; a < 5; ++a) {
            MutableArray actions = MutableArray::make();
            for (int s = 0; s < 6; ++s) {
                actions.addObject(MutableDictionary::make({{"deviceuuid", deviceUUID(r, s)}, {"command", "POWER ON"}, {"delay", 0.5}}));
            }
            activities.addObject(MutableDictionary::make({{"uuid", "A-" + std::to_string(r) + "-" + std::to_string(a)},
                                                          {"name", "Activity " + std::to_string(a)},
                                                          {"actions", actions}}));
        }
        rooms.addObject(MutableDictionary::make({{"uuid", "R-" + std::to_string(r)},
                                                 {"name", "Room " + std::to_string(r)},
                                                 {"devices", devices},
                                                 {"sources", activities}}));
    }
    return MutableDictionary::make({{"version", 74}, {"home", "H-bench"}, {"sync", 10}, {"rooms", rooms}});
}

void installLargeHome() {
    becomeBenchHub();
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    TovrinConfiguration::shared().setCurrentTovrinData(largeHome());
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
    const std::string first = deviceUUID(0, 0);
    const std::string middle = deviceUUID(kRooms / 2, kDevicesPerRoom / 2);
    const std::string last = deviceUUID(kRooms - 1, kDevicesPerRoom - 1);
    const std::string* wanted[] = {&first, &middle, &last};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(configuration.deviceByUUID(*wanted[i++ % 3]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceByUUID);

}  // namespace
