// Hash sets of a large home: 20 rooms, 500 devices (25 a room) and 5 activities a room. Every
// request hashes the current content again (nothing is cached), so this is the cost a handset
// sync or a cloud sync pays each time it compares configurations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/Format.h"
#include "support/TemporaryHome.h"

namespace {

Dictionary syntheticDevice(int room, int index) {
    const std::string uuid = stringWithFormat("D-%02d-%03d", room, index);
    return Dictionary::make({
        {"uuid", Value(uuid)},
        {"name", Value(stringWithFormat("Device %d in room %d", index, room))},
        {"type", index % 18},
        {"brand", "Brandname"},
        {"model", Value(stringWithFormat("Model %d", index * 7))},
        {"codesetuuid", Value(stringWithFormat("CS-%05d", room * 100 + index))},
        {"address", Value(stringWithFormat("10.0.%d.%d", room, index + 10))},
        {"port", 4998},
        {"connection", 2},
        {"volume", 0.35 + index / 100.0},
        {"powerOnDelay", 1.5},
        {"inputs", Array::make({"HDMI 1", "HDMI 2", "Optical", "Tuner"})},
        {"feedback", Dictionary::make({{"enabled", true}, {"interval", 30}, {"keys", Array::make({"power", "input", "volume"})}})},
    });
}

// Each activity names two devices of its own room, at its index and five further on: activity 4
// takes devices 4 and 9. Both exist as long as the room has at least ten devices.
Dictionary syntheticRoom(int room) {
    MutableArray devices = MutableArray::make();
    for (int index = 0; index < 25; ++index) devices.addObject(Value(syntheticDevice(room, index)));
    MutableArray sources = MutableArray::make();
    for (int activity = 0; activity < 5; ++activity) {
        sources.addObject(Value(Dictionary::make({
            {"uuid", Value(stringWithFormat("A-%02d-%d", room, activity))},
            {"name", Value(stringWithFormat("Activity %d", activity))},
            {"devices", Array::make({Value(stringWithFormat("D-%02d-%03d", room, activity)), Value(stringWithFormat("D-%02d-%03d", room, activity + 5))})},
            {"input", "HDMI 1"},
        })));
    }
    return Dictionary::make({
        {"uuid", Value(stringWithFormat("R-%02d", room))},
        {"name", Value(stringWithFormat("Room %d", room))},
        {"devices", Value(devices)},
        {"sources", Value(sources)},
    });
}

// The temporary home is set before the shared configuration is first used here. The document is
// assembled in full and handed over in one call, so the benchmarks start from a complete home.
void installSyntheticHome() {
    useTemporaryHome();
    TovrinConfiguration::setCollectDiagnostics(false);
    MutableArray rooms = MutableArray::make();
    MutableDictionary lastActivities = MutableDictionary::make();
    for (int room = 0; room < 20; ++room) {
        rooms.addObject(Value(syntheticRoom(room)));
        // Keyed by the room's uuid, with values from 0 to 4 to match the five activities built per
        // room: room 7 stores 2 under R-07.
        lastActivities.setObject(room % 5, stringWithFormat("R-%02d", room));
    }
    TovrinConfiguration::shared().setCurrentTovrinData(Value(Dictionary::make({
        {"version", TovrinConfiguration::currentVersion},
        {"home", "H-BENCH"},
        {"sync", 100},
        {"rooms", Value(rooms)},
        {"lastActivities", Value(lastActivities)},
    })));
}

// Installing the home stays outside the loop, so only the hash sets are timed.
void BM_HashSetForAllLevels(benchmark::State& state) {
    installSyntheticHome();
    for (auto _ : state) benchmark::DoNotOptimize(TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll));
}
BENCHMARK(BM_HashSetForAllLevels)->Unit(benchmark::kMillisecond);

// Same home and same call with the configuration level alone; the difference from the run above is
// what the other levels add.
void BM_HashSetForConfigurationLevel(benchmark::State& state) {
    installSyntheticHome();
    for (auto _ : state) benchmark::DoNotOptimize(TovrinGranule::hashSetForLevel(TovrinGranuleLevelTovrin));
}
BENCHMARK(BM_HashSetForConfigurationLevel)->Unit(benchmark::kMillisecond);

// The hashing alone, without the JSON-safe copy the level getter makes.
void BM_HashForItemOfTheDocument(benchmark::State& state) {
    // The document is fetched once, before the loop, so its copying and encoding are not timed.
    // Each pass then hashes the same unchanged value, and the gap to the configuration-level
    // benchmark shows roughly what preparing the document costs.
    installSyntheticHome();
    const Value document = Value(TovrinConfiguration::tovrinDataWithoutStateJSONEncoded(true));
    for (auto _ : state) benchmark::DoNotOptimize(TovrinGranule::hashForItem(document));
}
BENCHMARK(BM_HashForItemOfTheDocument)->Unit(benchmark::kMillisecond);

}  // namespace
