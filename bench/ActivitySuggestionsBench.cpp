// The suggestion list for a home of 50 activities: every activity's device looked up and given a
// suggested name and image (brand images looked up among the resources), against the same walk
// with the lookups alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/TovrinApplication.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeImageResources.h"
#include "support/TemporaryHome.h"

namespace {

constexpr int kSuggestionRooms = 10;  // five activities each

// Each activity opens one of its room's devices; the devices cover rows of every kind: plain types,
// conditions on category, brand and code set, and brands with and without an image.
void installSuggestionHome() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinApplication::shared().setResources(std::make_shared<FakeImageResources>(std::set<std::string>{"logo-sony", "logo-denon", "logo-tivo", "logo-samsung"}));
        return true;
    }();
    (void)ready;
    struct Kind {
        int type;
        const char* brand;
        const char* category;
        const char* codeSet;
    };
    const Kind kinds[] = {
        {23, "Samsung", "TV", "CS-TV"},          {16, "Denon", "Receiver", "CS-AVR"},
        {13, "Apple", "Apple TV", "CS-ATV"},     {13, "sony", "Streamer", "CS-S"},
        {8, "Microsoft", "XBOX One", "CS-X"},    {18, "Comcast", "Cable Box", "CS-C"},
        {13, "Sonos", "Speaker", kCodeSetSonos}, {2, "Sony", "Blu-ray", "CS-BD"},
        {3, "big box co", "Projector", "CS-P"},  {13, "TiVo", "DVR", "CS-T"},
    };
    MutableDictionary document = largeHomeDocument(kSuggestionRooms);
    int next = 0;
    for (const Value& room : *document.objectForKey("rooms").asArray()) {
        const Array devices = *room.objectForKey("devices").asArray();
        int index = 0;
        for (const Value& activity : *room.objectForKey("sources").asArray()) {
            const Kind& kind = kinds[next++ % std::size(kinds)];
            MutableDictionary device = *devices.objectAtIndex(index++).asMutableDictionary();
            device.setObject(Value(kind.type), "type");
            device.setObject(Value(kind.brand), "brand");
            device.setObject(Value(kind.category), "cat");
            device.setObject(Value(kind.codeSet), "codesetuuid");
            activity.asMutableDictionary()->setObject(device.objectForKey("uuid"), "open");
        }
    }
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    TovrinConfiguration::shared().setCurrentTovrinData(document);
}

template <class Visit>
void forEachActivityDevice(TovrinConfiguration& configuration, Visit visit) {
    for (const Value& room : configuration.roomsArray()) {
        for (const Value& activity : *room.objectForKey("sources").asArray()) {
            visit(configuration.deviceByUUID(activity.objectForKey("open").asString().value_or("")));
        }
    }
}

void BM_ActivitySuggestionList(benchmark::State& state) {
    installSuggestionHome();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::vector<std::pair<std::string, std::string>> suggestions;
    for (auto _ : state) {
        suggestions.clear();
        forEachActivityDevice(configuration, [&](const Value& device) {
            std::string name, image;
            configuration.getActivityNameAndImageForDevice(device, &name, &image);
            suggestions.emplace_back(std::move(name), std::move(image));
        });
        benchmark::DoNotOptimize(suggestions.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(suggestions.size()));
}
BENCHMARK(BM_ActivitySuggestionList);

// Reference: the same walk over the 50 activities, looking up their devices only.
void BM_ActivitySuggestionListReferenceLookupsOnly(benchmark::State& state) {
    installSuggestionHome();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        forEachActivityDevice(configuration, [&](const Value& device) { found += device ? 1 : 0; });
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(found));
}
BENCHMARK(BM_ActivitySuggestionListReferenceLookupsOnly);

}  // namespace
