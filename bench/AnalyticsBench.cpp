// What recording a use costs the button path: one activity use (ActivityAnalytics, handed to its
// queue) and one device use (DeviceAnalytics, counted in its cache, the write armed), against two
// references: an empty call and a bare map insert of a device identifier. The writes themselves
// happen off the measured thread (activity uses) or after the loop (device uses, 5 s later).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "activities/ActivityAnalytics.h"
#include "activities/DeviceAnalytics.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {

void installHome() {
    static const bool installed = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        // The hub: its writes go to the group save, as in the agent.
        TovrinApplication::shared().setTovrinAgent(true);
        TovrinApplication::shared().setAppClass(2);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        TovrinGranule::setPairStateForTesting(1);
        installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
            {{"uuid", "R-1"},
             {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-HK"}, {"type", 32}, {"method", "hk"}})})},
             {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A-1"}})})}}))}));
        ActivityAnalytics::shared().setNodeIdentifierForTesting(std::string("BENCH-NODE"));
        return true;
    }();
    (void)installed;
}

__attribute__((noinline)) void emptyCall(std::string_view uuid) { benchmark::DoNotOptimize(uuid.data()); }

void BM_ReferenceEmptyCall(benchmark::State& state) {
    for (auto _ : state) emptyCall("D-HK");
}
BENCHMARK(BM_ReferenceEmptyCall);

void BM_ReferenceMapInsert(benchmark::State& state) {
    std::unordered_map<std::string, std::uint64_t> counts;
    for (auto _ : state) {
        ++counts[std::string("D-HK")];
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_ReferenceMapInsert);

void BM_RecordActivityUse(benchmark::State& state) {
    installHome();
    for (auto _ : state) ActivityAnalytics::shared().actionActivity("A-1");
    ActivityAnalytics::shared().flush();  // not timed: the queue's writes
}
// A fixed count: every use is written by the queue after the loop has handed it over.
BENCHMARK(BM_RecordActivityUse)->Iterations(20000);

void BM_RecordDeviceUse(benchmark::State& state) {
    installHome();
    DeviceAnalytics analytics;
    const Value press = Dictionary::make({{"userInitiated", true}});
    for (auto _ : state) analytics.usedDeviceUUID("D-HK", Value(), press);
    analytics.stop();  // not timed: the one write of the burst
}
BENCHMARK(BM_RecordDeviceUse);

}  // namespace
