// The listings client's guide grid at a large size: 24 hours (six four-hour parts) for 500
// channels, four airings a channel a part. Parsing the six replies and caching them (merge into the
// service's grid, the parts and grid files written) is measured against one bare expat pass over
// the same replies; heap_bytes is what the client holds afterwards, reply_bytes the replies' size.
// The search texts of every airing of that grid (series and episode, as the guide builds them)
// run against plain concatenation of the same fields.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "ExpatPass.h"
#include "guide/ListingsSearchText.h"
#include "listings/Rovi.h"
#include "listings/RoviParser.h"
#include "support/TemporaryHome.h"

namespace {

constexpr int kListingsChannels = 500;
constexpr int kListingsParts = 6;
constexpr int kListingsAiringsPerPart = 4;

std::size_t listingsHeapInUse() { return mallinfo2().uordblks; }

Favorites listingsFavourites() {
    Favorites favorites(0);
    for (int c = 1; c <= kListingsChannels; ++c) {
        favorites.addFavorite(Value(Dictionary::make({{"id", std::to_string(100000 + c)}, {"channel", std::to_string(c)},
                                                      {"chname", "Channel " + std::to_string(c)},
                                                      {"imageURL", "http://logos.example/" + std::to_string(c) + ".png"}})));
    }
    return favorites;
}

// The reply of part `part` of 5 March 2014 (UTC times).
std::string listingsGridReply(int part) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
                      "<soap:Body><GetGridScheduleResponse><GetGridScheduleResult><GridChannels>\n";
    for (int c = 1; c <= kListingsChannels; ++c) {
        xml += "<GridChannel SourceId=\"" + std::to_string(100000 + c) + "\" Channel=\"" + std::to_string(c) + "\"><Airings>\n";
        for (int a = 0; a < kListingsAiringsPerPart; ++a) {
            char time[32];
            std::snprintf(time, sizeof time, "2014-03-05T%02d:00:00Z", part * 4 + a);
            xml += "<GridAiring Title=\"Programme " + std::to_string((c * 7 + a) % 900) + " (2005)\" EpisodeTitle=\"Episode " +
                   std::to_string(a + part) + "\" Duration=\"60\" HD=\"true\" TVRating=\"TV-G\" ProgramId=\"P" +
                   std::to_string(c * 100 + a) + "\" AiringTime=\"" + time + "\" AiringType=\"New\"/>\n";
        }
        xml += "</Airings></GridChannel>\n";
    }
    return xml + "</GridChannels></GetGridScheduleResult></GetGridScheduleResponse></soap:Body></soap:Envelope>\n";
}

const std::vector<std::string>& listingsReplies() {
    static const std::vector<std::string> replies = [] {
        std::vector<std::string> all;
        for (int part = 0; part < kListingsParts; ++part) all.push_back(listingsGridReply(part));
        return all;
    }();
    return replies;
}

std::size_t listingsReplyBytes() {
    std::size_t total = 0;
    for (const std::string& reply : listingsReplies()) total += reply.size();
    return total;
}

// A client of service "20442" at noon UTC on 5 March 2014 with the 500 channels as its baseline,
// its replies arriving as if from the service (the account points at a closed port).
std::shared_ptr<Rovi> listingsClient(const Favorites& favorites) {
    Rovi::resetPersistentCaches();
    auto rovi = Rovi::make();
    rovi->setAccount(RoviAccount{"127.0.0.1:9", "k", "u", "p", "s"});
    rovi->setClock([] { return Date::dateWithTimeIntervalSince1970(1394020800); });
    rovi->setLanguageCode("en");
    rovi->setCountryCode("US");
    rovi->setPostalCode("94105");
    rovi->setServiceID("20442");
    rovi->setFavorites(favorites);
    rovi->setGuideGridBaseline(favorites);
    return rovi;
}

void cacheAllParts(Rovi& rovi) {
    const Value baseline = rovi.guideGridBaseline();
    for (int part = 0; part < kListingsParts; ++part) {
        rovi.updateGuideGridForGridKey(RoviGridKey("20442", 2014, 3, 5, part));
        const std::string& reply = listingsReplies()[static_cast<std::size_t>(part)];
        rovi.parseComplete(RoviParser::parse(Bytes(reply.begin(), reply.end()), Rovi::RequestGuideGridPart, baseline, std::nullopt));
    }
}

void BM_ListingsGridParseAndCache(benchmark::State& state) {
    setenv("TZ", "UTC", 1);
    useTemporaryHome();
    const Favorites favorites = listingsFavourites();
    std::size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rovi = listingsClient(favorites);
        const std::size_t before = listingsHeapInUse();
        state.ResumeTiming();
        cacheAllParts(*rovi);
        state.PauseTiming();
        held = listingsHeapInUse() - before;
        if (rovi->guideGrid().objectAtIndex(0).objectForKey("airings").count() != kListingsParts * kListingsAiringsPerPart) {
            state.SkipWithError("the grid did not take every airing");
        }
        rovi.reset();
        state.ResumeTiming();
    }
    state.counters["heap_bytes"] = static_cast<double>(held);
    state.counters["reply_bytes"] = static_cast<double>(listingsReplyBytes());
}
BENCHMARK(BM_ListingsGridParseAndCache)->Unit(benchmark::kMillisecond);

// The parse alone, on the client's reader: the share of the above that is not merging and writing.
void BM_ListingsGridParse(benchmark::State& state) {
    const Value baseline = Value(listingsFavourites().favorites().value_or(Array::make()));
    std::size_t channels = 0;
    for (auto _ : state) {
        for (const std::string& reply : listingsReplies()) {
            channels += RoviParser::parse(Bytes(reply.begin(), reply.end()), Rovi::RequestGuideGridPart, baseline, std::nullopt).count();
        }
    }
    benchmark::DoNotOptimize(channels);
}
BENCHMARK(BM_ListingsGridParse)->Unit(benchmark::kMillisecond);

void BM_ListingsGridBareXMLParseReference(benchmark::State& state) {
    std::size_t events = 0;
    for (auto _ : state) {
        for (const std::string& reply : listingsReplies()) events += expatPassEvents(reply);
    }
    benchmark::DoNotOptimize(events);
    state.counters["reply_bytes"] = static_cast<double>(listingsReplyBytes());
}
BENCHMARK(BM_ListingsGridBareXMLParseReference)->Unit(benchmark::kMillisecond);

Value listingsCachedGrid() {
    setenv("TZ", "UTC", 1);
    useTemporaryHome();
    static const Value grid = [] {
        auto rovi = listingsClient(listingsFavourites());
        cacheAllParts(*rovi);
        return rovi->guideGrid();
    }();
    return grid;
}

void BM_ListingsSearchTextsOverGrid(benchmark::State& state) {
    const Value grid = listingsCachedGrid();
    std::size_t texts = 0;
    for (auto _ : state) {
        for (const Value& channel : *grid.asArray()) {
            for (const Value& airing : *channel.objectForKey("airings").asArray()) {
                texts += searchFilterForSeries(airing.objectForKey("Title").asString(), airing.objectForKey("EpisodeTitle").asString())
                             .value_or("")
                             .size();
            }
        }
    }
    benchmark::DoNotOptimize(texts);
    state.counters["airings"] = kListingsChannels * kListingsParts * kListingsAiringsPerPart;
}
BENCHMARK(BM_ListingsSearchTextsOverGrid)->Unit(benchmark::kMillisecond);

void BM_ListingsSearchTextsConcatenationReference(benchmark::State& state) {
    const Value grid = listingsCachedGrid();
    std::size_t texts = 0;
    for (auto _ : state) {
        for (const Value& channel : *grid.asArray()) {
            for (const Value& airing : *channel.objectForKey("airings").asArray()) {
                texts += (airing.objectForKey("Title").asString().value_or("") + " " + airing.objectForKey("EpisodeTitle").asString().value_or(""))
                             .size();
            }
        }
    }
    benchmark::DoNotOptimize(texts);
}
BENCHMARK(BM_ListingsSearchTextsConcatenationReference)->Unit(benchmark::kMillisecond);

}  // namespace
