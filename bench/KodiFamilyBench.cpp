// The Kodi family on the bench thread, each beside the bare JSON decoding of the same bytes
// ("reference_ratio": reference time / ours):
//   BM_KodiReplies       player, item, volume, channel and active-player replies, one a delivery
//                        through CommandParser::parseReceived
//   BM_KodiSongsFetch    a 5,000-song library fetched end to end: the genres reply starts the load,
//                        34 pages of 150 songs (shaped as Kodi's own replies) come back one by one,
//                        and the last one turns into the artist, album, genre and song lists
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "activities/ActivityController.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "ParserBenchSupport.h"
#include "platform/JSONSerialization.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/TemporaryHome.h"

namespace {

// One shared record, so the status entries, the activity, the controller and the deliveries all
// name the same uuid.
const Dictionary& kodiDevice() {
    static const Dictionary device =
        Dictionary::make({{"uuid", "BENCH-KODI-1"}, {"type", 13}, {"method", "http"}, {"brand", "XBMC"}, {"address", "127.0.0.1"},
                          {"port", 9}, {"codesetuuid", kCodeSetXBMC}});
    return device;
}

// The temporary home is set up once per process, but the status below is written on every call. It
// stores version 12.4.0 for the device and must be in place before replies are delivered.
void prepare() {
    static const bool prepared = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)prepared;
    DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", 12}, {"minor", 4}, {"patch", 0}})), Value(kodiDevice()),
                                                    "serverVersionDict");
}

// The arguments of parseReceived that differ from reply to reply, built ahead so that the timed
// loops only pass them on.
struct Delivery {
    Value bytes, command, params;
};

Delivery delivery(const std::string& body, const char* command, const Value& params = Value()) {
    return {Value(bytesFromString(body)), Value(command), params};
}

// Everything one parsing session needs. Members are built in the order declared and destroyed in
// reverse, so the parser, which holds the counter's address, comes last and goes first.
struct Run {
    std::shared_ptr<CommandController> controller = CommandController::initWithDevice(kodiDevice());
    std::shared_ptr<ActivityController> activity = std::make_shared<ActivityController>();
    CountingParserDelegate counter;
    std::shared_ptr<CommandParser> parser;

    // The activity gets its device before the parser is made from it.
    Run() {
        activity->setDevice(Value(kodiDevice()));
        activity->setDevices(Array::make({Value(kodiDevice())}));
        parser = CommandParser::commandParserWithDelegate(&counter, activity, feedbackRoutingTable());
    }
    // Detaches while the counter, activity and controller still exist, since members are destroyed
    // only after this body.
    ~Run() { parser->detach(); }
    void deliver(const Delivery& d) { parser->parseReceived(d.bytes, *controller, Value(kodiDevice()), d.command, d.params); }
};

void BM_KodiReplies(benchmark::State& state) {
    prepare();
    // Five replies of different shapes, from an empty result list to a nested player state. Taken
    // in turn over 3000 deliveries, each comes 600 times per iteration.
    const std::vector<Delivery> replies = {
        delivery(R"({"id":1,"jsonrpc":"2.0","result":{"repeat":"off","shuffled":false,"speed":1,)"
                 R"("time":{"hours":0,"milliseconds":412,"minutes":3,"seconds":12},"totaltime":{"hours":0,"milliseconds":0,"minutes":4,"seconds":40}}})",
                 ".PLAYER STATUS"),
        delivery(R"({"id":1,"jsonrpc":"2.0","result":{"item":{"album":"Loopback","artist":["The Testers"],"fanart":"image://fanart.jpg/",)"
                 R"("genre":["Jazz"],"id":1,"label":"First Light","thumbnail":"image://music@%2fmedia%2fcover.jpg/","title":"First Light",)"
                 R"("track":1,"type":"song","year":2001}}})",
                 ".PLAYER ITEM STATUS"),
        delivery(R"({"id":1,"jsonrpc":"2.0","result":{"muted":false,"volume":100}})", ".VOLUME STATUS"),
        delivery(R"({"id":1,"jsonrpc":"2.0","result":{"item":{"label":"BBC One","id":3}}})", ".CHANNEL STATUS"),
        delivery(R"({"id":1,"jsonrpc":"2.0","result":[]})", ".STATUS"),
    };
    constexpr std::size_t kReplies = 3000;
    // Made once outside the loop, so the device state the parser builds up and the feedback count
    // both run on through all iterations.
    Run run;
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += secondsOf([&] {
            for (std::size_t i = 0; i < kReplies; ++i) run.deliver(replies[i % replies.size()]);
        });
        // Decodes the same bodies in the same order and builds nothing further. DoNotOptimize
        // keeps the compiler from dropping results that nobody reads.
        reference += secondsOf([&] {
            for (std::size_t i = 0; i < kReplies; ++i)
                benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(*replies[i % replies.size()].bytes.asData()));
        });
    }
    // Replies over all iterations, to match the running feedback count and the summed times. The
    // rate uses only our own share of the time, while the library's printed time includes the
    // reference pass.
    const double processed = static_cast<double>(state.iterations() * kReplies);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    state.counters["replies_per_second"] = processed / ours;
    state.counters["feedback_per_reply"] = static_cast<double>(run.counter.feedback) / processed;
    state.counters["reference_ratio"] = reference / ours;
}
BENCHMARK(BM_KodiReplies)->Unit(benchmark::kMillisecond);

// One page of songs as Kodi sends it (the fields of AudioLibrary.GetSongs the library asks for).
std::string songsPage(int start, int end, int total) {
    std::string body = R"({"id":1,"jsonrpc":"2.0","result":{"limits":{"end":)" + std::to_string(end) + R"(,"start":)" + std::to_string(start) +
                       R"(,"total":)" + std::to_string(total) + R"(},"songs":[)";
    // `end` is exclusive: a page from 150 to 300 holds songs 150 to 299, and the limits in its
    // header carry the same two numbers.
    for (int i = start; i < end; ++i) {
        // Integer division groups the songs, twelve to an album and forty to an artist. Song 4999
        // gets album 416, artist 124, genre 24 and track 8. As 40 is not a multiple of 12, some
        // albums span two artists: album 3 holds songs 36 to 39 of artist 0 and 40 to 47 of artist
        // 1.
        const std::string n = std::to_string(i), album = std::to_string(i / 12), artist = std::to_string(i / 40);
        if (i != start) body += ",";
        body += R"({"album":"Album )" + album + R"(","albumid":)" + album + R"(,"artist":["Artist )" + artist + R"("],"artistid":[)" + artist +
                R"(],"duration":)" + std::to_string(120 + i % 300) + R"(,"file":"/media/music/Artist )" + artist + "/Album " + album + "/" + n +
                R"(.mp3","genre":["Genre )" + std::to_string(i % 25) + R"("],"genreid":[)" + std::to_string(i % 25) + R"(],"label":"Song )" + n +
                R"(","songid":)" + n + R"(,"title":"Song )" + n + R"(","track":)" + std::to_string(i % 12 + 1) + "}";
    }
    return body + "]}}";
}

void BM_KodiSongsFetch(benchmark::State& state) {
    prepare();
    constexpr int kSongs = 5000, kPage = 150;
    // The stored count is the same number as the total in every page, so the device status and the
    // replies agree on the size of the library.
    DeviceStatus::shared().setStatusObjectForDevice(Value(kSongs), Value(kodiDevice()), "songsCount");
    const Delivery genres = delivery(R"({"id":1,"jsonrpc":"2.0","result":{"genres":[{"genreid":1,"label":"Jazz"}],"limits":{"total":1}}})",
                                     ".BROWSER GENRES STATUS");
    std::vector<Delivery> pages;
    // Steps through the library in pages of 150. The 34th starts at 4950 and is cut to 5000, so it
    // holds 50 songs. The parameters repeat each page's start and end as strings, and must match
    // the limits in its body.
    for (int start = 0; start < kSongs; start += kPage) {
        const int end = std::min(kSongs, start + kPage);
        pages.push_back(delivery(songsPage(start, end, kSongs), ".BROWSER SONGS LIMITS STATUS",
                                 Value(Dictionary::make({{"param", std::to_string(start)}, {"param2", std::to_string(end)}}))));
    }
    double ours = 0, reference = 0;
    std::size_t feedback = 0;
    for (auto _ : state) {
        // A new Run for each iteration, so every fetch starts with a fresh parser and activity.
        // Making and destroying it falls outside `ours`, though the library's own printed time
        // includes it.
        Run run;
        ours += secondsOf([&] {
            // The genres reply must come first because it starts the load, and the pages follow in
            // ascending order, so the lists are built within the last delivery and are part of the
            // timed work.
            run.deliver(genres);
            for (const Delivery& page : pages) run.deliver(page);
        });
        // Added up here because the counter goes away with this iteration's Run.
        feedback += run.counter.feedback;
        // Decodes the same 35 documents, the genres reply and the 34 pages, without building any
        // lists.
        reference += secondsOf([&] {
            benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(*genres.bytes.asData()));
            for (const Delivery& page : pages) benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(*page.bytes.asData()));
        });
    }
    // An item here is a song, not a reply, so one iteration counts as 5000. Feedback is given per
    // whole fetch instead.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
    state.counters["songs_per_second"] = static_cast<double>(state.iterations() * kSongs) / ours;
    state.counters["feedback_per_fetch"] = static_cast<double>(feedback) / static_cast<double>(state.iterations());
    state.counters["reference_ratio"] = reference / ours;
}
BENCHMARK(BM_KodiSongsFetch)->Unit(benchmark::kMillisecond);

}  // namespace
