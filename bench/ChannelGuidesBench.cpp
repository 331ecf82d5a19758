// The channels file at its large end: 20 listings sources, each with a guide of 1,000 favourite
// channels. Loading (file read, parse, the store's caches) and saving (encode, durable atomic
// write) are measured against a bare property-list read or write of the same file in the same run;
// heap_bytes is what the loaded store holds against the bare parsed tree. One favourite change
// until durable (the granule, the channels file, the configuration's group save) runs against one
// plain configuration granule until durable, on the same home in the hub role.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <string>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "listings/Favorites.h"
#include "listings/TovrinGuides.h"
#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {

// At most 90 as the code stands: the identifiers end in 10 + s and leave room for exactly two
// digits, so s = 0 gives 10, s = 19 gives 29 and s = 90 would make the last group one digit too
// long.
constexpr int kSources = 20;
constexpr int kChannelsPerSource = 1000;

// Source s and guide s end in the same two digits, and guide s lists source s alone, so a guide's
// favourites all come from one source. BM_OneFavouriteChangeUntilDurable spells out the pair for s
// = 0 (both ending in 10), so a change to the numbering here must be made there too.
Dictionary largeChannels() {
    MutableDictionary sources = MutableDictionary::make();
    MutableDictionary guides = MutableDictionary::make();
    for (int s = 0; s < kSources; ++s) {
        const std::string sourceUUID = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + s);
        sources.setObject(Dictionary::make({{"type", 1}, {"name", "Line-up " + std::to_string(s)}, {"countryCode", "US"},
                                            {"languageCode", "en"}, {"serviceID", std::to_string(70000 + s)}}),
                          sourceUUID);
        MutableArray favorites = MutableArray::make();
        // Counts from 1, so each guide holds channels 1 to 1000 with ids 100001 to 101000; the ids
        // repeat from guide to guide, and guideSourceUUID tells them apart.
        for (int c = 1; c <= kChannelsPerSource; ++c) {
            favorites.addObject(Dictionary::make({{"guideSourceUUID", sourceUUID}, {"id", std::to_string(100000 + c)},
                                                  {"chname", "Channel " + std::to_string(c)}, {"channel", std::to_string(c)},
                                                  {"imageURL", "http://logos.example/" + std::to_string(c) + ".png"}}));
        }
        guides.setObject(Dictionary::make({{"name", "Guide " + std::to_string(s)}, {"guideSourceUUIDs", Array::make({sourceUUID})},
                                           {"data", Dictionary::make({{"favoriteChannels", favorites}})}}),
                         "10000000-0000-4000-8000-0000000000" + std::to_string(10 + s));
    }
    return Dictionary::make({{"tovrinChannels", Dictionary::make({{"guideSources", sources}, {"guides", guides}})}});
}

// Puts the file back to its full starting contents on each call, whatever an earlier bench saved
// there. Keep the switch to the temporary home first: the path is asked for and the file
// overwritten only after it.
std::string writeLargeChannelsFile() {
    useTemporaryHome();
    const std::string path = TovrinGuides::defaultSettingsFile();
    AtomicFile::write(path, *PropertyListSerialization::dataWithPropertyList(Value(largeChannels()), PropertyListFormat::Binary), 0600);
    return path;
}

// Makes the file look changed on disk, so that the next load reads and parses it again.
void touch(const std::string& path) {
    // Static, so that the count runs on when the library calls a bench again: the modification
    // times go 1,000,001 s, 1,000,002 s and so on without repeating in one process. UTIME_OMIT
    // leaves the access time alone.
    static long tick = 0;
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++tick, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Blocks that malloc serves by mmap are counted in hblkhd and not here, for both load benches
// alike. The fields of mallinfo2 are size_t, so they do not wrap at 2 GiB as the int ones of
// mallinfo do.
std::size_t heapInUse() { return mallinfo2().uordblks; }

void BM_ChannelsFileLoad(benchmark::State& state) {
    const std::string path = writeLargeChannelsFile();
    std::size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        touch(path);
        const std::size_t before = heapInUse();
        state.ResumeTiming();
        std::optional<TovrinGuides> guides = TovrinGuides::initWithSettingsFile(path);
        benchmark::DoNotOptimize(guides->numberOfGuides());
        state.PauseTiming();
        // Read while the guides are still alive; after the reset below the difference would no
        // longer show what they hold. Each round overwrites it, so the counter reports the last
        // one. Freeing the store stays outside the timing too.
        held = heapInUse() - before;
        guides.reset();
        state.ResumeTiming();
    }
    state.counters["heap_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_ChannelsFileLoad)->Unit(benchmark::kMillisecond);

void BM_ChannelsFileLoadReference(benchmark::State& state) {
    const std::string path = writeLargeChannelsFile();
    std::size_t held = 0;
    // No touch() here: this loop reads and parses the file itself each round, whatever its
    // modification time.
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t before = heapInUse();
        state.ResumeTiming();
        Value root = PropertyListSerialization::propertyListWithData(*AtomicFile::read(path));
        benchmark::DoNotOptimize(root.count());
        state.PauseTiming();
        held = heapInUse() - before;
        root = Value();
        state.ResumeTiming();
    }
    state.counters["heap_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_ChannelsFileLoadReference)->Unit(benchmark::kMillisecond);

void BM_ChannelsFileSave(benchmark::State& state) {
    const std::string path = writeLargeChannelsFile();
    std::optional<TovrinGuides> guides = TovrinGuides::initWithSettingsFile(path);
    for (auto _ : state) {
        // Nothing in the loop edits the guides, so the mark is set anew before each save.
        guides->setIsChanged(true);
        benchmark::DoNotOptimize(guides->saveGuidesSettings());
    }
}
BENCHMARK(BM_ChannelsFileSave)->Unit(benchmark::kMillisecond);

void BM_ChannelsFileSaveReference(benchmark::State& state) {
    const std::string path = writeLargeChannelsFile();
    // Built once outside the loop, so that only the encoding and the write are timed.
    const Value contents(largeChannels());
    for (auto _ : state) {
        AtomicFile::write(path, *PropertyListSerialization::dataWithPropertyList(contents, PropertyListFormat::Binary), 0600);
    }
}
BENCHMARK(BM_ChannelsFileSaveReference)->Unit(benchmark::kMillisecond);

void installHubWithGuides() {
    writeLargeChannelsFile();
    // The library may run a bench function several times, and two benches share this set-up, so
    // the configuration is emptied before the large home goes in, and no run builds on what the
    // last one left.
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    TovrinConfiguration::shared().setCurrentTovrinData(largeHomeDocument());
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    TovrinGuides::installIntoLowerLayers();
}

void BM_OneFavouriteChangeUntilDurable(benchmark::State& state) {
    installHubWithGuides();
    const Dictionary activity = Dictionary::make({{"guideUUID", "10000000-0000-4000-8000-000000000010"}});
    std::int64_t n = 0;
    for (auto _ : state) {
        std::optional<Favorites> live = Favorites::liveFavoritesForActivity(Value(activity));
        // The braces fix the order of evaluation from left to right: the name reads n before the
        // channel increments it, so the first round adds "Extra 0" on channel 5000, the second
        // "Extra 1" on 5001. Starting at 5000 keeps clear of the file's channels 1 to 1000.
        live->addFavorite(Dictionary::make({{"guideSourceUUID", "00000000-0000-4000-8000-000000000010"},
                                            {"chname", "Extra " + std::to_string(n)}, {"channel", std::to_string(5000 + n++)}}));
        live->save();  // returns once the channels file is durable
        TovrinConfiguration::shared().waitForSaves();
    }
}
BENCHMARK(BM_OneFavouriteChangeUntilDurable)->Unit(benchmark::kMillisecond);

void BM_OneConfigGranuleUntilDurableReference(benchmark::State& state) {
    installHubWithGuides();
    std::int64_t n = 0;
    for (auto _ : state) {
        // Goes through the devices of one room, then on to the next room, and starts over after
        // the last. With 10 devices to a room, n = 23 would be room 2, device 3.
        TovrinGranule::updateTogglePowerStateForDeviceUUID(
            largeHomeDeviceUUID(static_cast<int>((n / kLargeHomeDevicesPerRoom) % kLargeHomeRooms), static_cast<int>(n % kLargeHomeDevicesPerRoom)));
        ++n;
        // Waiting inside the loop gives each granule a save of its own; without it, rounds could
        // share one and the time would no longer be that of a single durable change.
        TovrinConfiguration::shared().waitForSaves();
    }
}
BENCHMARK(BM_OneConfigGranuleUntilDurableReference)->Unit(benchmark::kMillisecond);

}  // namespace
