// The published configuration document of a large home (20 rooms, 500 devices): what one state
// granule costs to apply and publish (path copying included, no save), and how many device lookups
// eight threads make while a writer applies 100 granules a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {

// The configuration is shared by the whole process and the granules below edit it, so each
// benchmark puts the full document back first.
void installLargeHome() {
    useTemporaryHome();
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    TovrinConfiguration::shared().setCurrentTovrinData(largeHomeDocument());
}

// The same n picks room and device: with 20 rooms of 25 devices, n = 27 gives room 7, device 2 and
// the value false. The pairs repeat after 100 steps.
Array powerStateGranule(std::int64_t n) {
    const std::string uuid = largeHomeDeviceUUID(static_cast<int>(n % kLargeHomeRooms), static_cast<int>(n % kLargeHomeDevicesPerRoom));
    return Array::make({Dictionary::make({{"path", "state{powerToggleState}{" + uuid + "}"}, {"operation", 2}, {"dataValue", n % 2 == 0}})});
}

void BM_ApplyOneStateGranule(benchmark::State& state) {
    installLargeHome();
    std::int64_t n = 0;
    for (auto _ : state) TovrinGranule::internalApplyGranules(powerStateGranule(n++));
}
BENCHMARK(BM_ApplyOneStateGranule)->Unit(benchmark::kMicrosecond);

void BM_ApplyOneDeviceGranule(benchmark::State& state) {
    installLargeHome();
    std::int64_t n = 0;
    for (auto _ : state) {
        // The path stays fixed while the counter changes the name, so each pass writes a value
        // that differs from the one before.
        TovrinGranule::internalApplyGranules(Array::make({Dictionary::make(
            {{"path", "tovrin{rooms}[7]{devices}[12]{name}"}, {"operation", 1}, {"dataValue", "Renamed " + std::to_string(++n)}})}));
    }
}
BENCHMARK(BM_ApplyOneDeviceGranule)->Unit(benchmark::kMicrosecond);

// Thread 0 starts the writer before the timed loop and stops it after.
class WriterAt100PerSecond {
public:
    // Clears the flag so the same object can run again. The previous thread must have been joined
    // by finish, because assigning over a joinable thread ends the process.
    void start() {
        stop_ = false;
        thread_ = std::thread([this] {
            for (std::int64_t n = 0; !stop_; ++n) {
                TovrinGranule::internalApplyGranules(n % 2 == 0 ? powerStateGranule(n)
                                                                : Array::make({Dictionary::make({{"path", "tovrin{rooms}[3]{devices}[4]{name}"},
                                                                                                 {"operation", 1},
                                                                                                 {"dataValue", "Name " + std::to_string(n)}})}));
                // The pause comes on top of the time to apply a granule, so 100 a second is the
                // upper bound.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void finish() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Global because each benchmark thread runs the function with its own locals; only thread 0 uses
// it.
WriterAt100PerSecond writer;

void BM_DeviceByUUIDWhileWriting(benchmark::State& state) {
    // The library holds all threads at the start of the loop until each has arrived, so the home
    // is installed before the first lookup.
    if (state.thread_index() == 0) {
        installLargeHome();
        writer.start();
    }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Spreads the threads over the home: thread 1 starts at 37, so its first lookup is n = 38,
    // room 18, device 13.
    int n = static_cast<int>(state.thread_index()) * 37;
    for (auto _ : state) {
        ++n;
        benchmark::DoNotOptimize(
            configuration.deviceByUUID(largeHomeDeviceUUID(n % kLargeHomeRooms, n % kLargeHomeDevicesPerRoom)).objectForKey("name"));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) writer.finish();
}
// Rates are based on wall-clock time, as lookups run on eight threads at once.
BENCHMARK(BM_DeviceByUUIDWhileWriting)->Threads(8)->UseRealTime();

}  // namespace
