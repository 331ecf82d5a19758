// The media library's Kodi and VLC readers on the bench thread, each beside the bare decoding of
// the same bytes ("reference_ratio": reference time / ours):
//   BM_KodiLibraryPagedLoad   a 5,000-song Kodi library through the paged loads with the media
//                             library's readers installed: the genres reply starts the load, 34
//                             pages of 150 songs (shaped as Kodi's replies) come back one by one and
//                             the last turns into the linked artist, album, genre and song items;
//                             "heap_kib" is what the loaded library holds, "reference_heap_kib" what
//                             the bare decoded pages hold
//   BM_VLCStatusReplies       VLC's status reply (recorded from VLC) through the dispatcher, against
//                             one expat pass over it
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string>
#include <vector>

#include "ExpatPass.h"
#include "ParserBenchSupport.h"
#include "activities/ActivityController.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "medialibrary/VLCMediaLibrary.h"
#include "platform/JSONSerialization.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/KodiLibraryReaders.h"
#include "support/FeedbackTranscript.h"
#include "support/TemporaryHome.h"

namespace {

// Reply bytes are prepared first, then pushed through a CommandParser whose delegate merely counts
// feedback, and the same bytes are read again by a plain decoder for comparison. LibraryRun
// bundles the parser with the controller, activity and counter that it needs. The paged load makes
// a new LibraryRun in each iteration, since it also measures the heap held while the run is alive;
// the VLC benchmark keeps one run throughout. Both call prepareLibraryBench first, because the
// readers and the Kodi version must be in place before a reply is delivered.
double libraryHeapKiB() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

const Dictionary& libraryKodiDevice() {
    static const Dictionary device =
        Dictionary::make({{"uuid", "BENCH-KODI-LIBRARY-1"}, {"type", 13}, {"method", "http"}, {"brand", "XBMC"}, {"address", "127.0.0.1"},
                          {"port", 9}, {"codesetuuid", kCodeSetXBMC}});
    return device;
}

const Dictionary& libraryVLCDevice() {
    static const Dictionary device =
        Dictionary::make({{"uuid", "BENCH-VLC-LIBRARY-1"}, {"type", 13}, {"method", "http"}, {"brand", "VideoLAN"}, {"address", "127.0.0.1"},
                          {"port", 9}, {"codesetuuid", kCodeSetVLC}});
    return device;
}

void prepareLibraryBench() {
    // A static initialised by a lambda runs its body once per process, however many benchmarks
    // call this function. The temporary home is set up first, ahead of the configuration change
    // and the installs.
    static const bool prepared = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        KodiMediaLibraryReaders::install();
        VLCMediaLibrary::install();
        return true;
    }();
    (void)prepared;
    // Stands outside the static, so the version is stored again on each call.
    DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", 12}, {"minor", 4}, {"patch", 0}})), Value(libraryKodiDevice()),
                                                    "serverVersionDict");
}

struct LibraryDelivery {
    Value bytes, command, params;
};

// The parser is given the address of counter, so a run must stay where it was made: a copy would
// share a parser that still reports to the first object's counter.
struct LibraryRun {
    explicit LibraryRun(const Dictionary& device) : device(device), controller(CommandController::initWithDevice(device)) {
        // The activity gets its device before the parser is created with it, so the parser does
        // not start with an activity that lacks one.
        activity->setDevice(Value(device));
        activity->setDevices(Array::make({Value(device)}));
        parser = CommandParser::commandParserWithDelegate(&counter, activity, feedbackRoutingTable());
    }
    // Detaches in the destructor body, while counter and activity still exist; the members are
    // destroyed only afterwards.
    ~LibraryRun() { parser->detach(); }
    void deliver(const LibraryDelivery& d) { parser->parseReceived(d.bytes, *controller, Value(device), d.command, d.params); }

    Dictionary device;
    std::shared_ptr<CommandController> controller;
    std::shared_ptr<ActivityController> activity = std::make_shared<ActivityController>();
    CountingParserDelegate counter;
    std::shared_ptr<CommandParser> parser;
};

// One page of songs as Kodi sends it, with the fields the library asks for and image paths.
std::string librarySongsPage(int start, int end, int total) {
    std::string body = R"({"id":1,"jsonrpc":"2.0","result":{"limits":{"end":)" + std::to_string(end) + R"(,"start":)" + std::to_string(start) +
                       R"(,"total":)" + std::to_string(total) + R"(},"songs":[)";
    for (int i = start; i < end; ++i) {
        // Song 150 gets album 12, artist 3 and genre 0. As 12 does not divide 40, some albums span
        // two artists: album 3 holds songs 36 to 47, and the artist changes from 0 to 1 at song
        // 40.
        const std::string n = std::to_string(i), album = std::to_string(i / 12), artist = std::to_string(i / 40), genre = std::to_string(i % 25);
        if (i != start) body += ",";
        // Ids and numbers are written without quotes and names with them, and artist and genre are
        // arrays even though they hold one element.
        body += R"({"album":"Album )" + album + R"(","albumid":)" + album + R"(,"artist":["Artist )" + artist + R"("],"artistid":[)" + artist +
                R"(],"duration":)" + std::to_string(120 + i % 300) + R"(,"genre":["Genre )" + genre + R"("],"genreid":[)" + genre +
                R"(],"label":"Song )" + n + R"(","songid":)" + n + R"(,"track":)" + std::to_string(i % 12 + 1) + R"(,"disc":1,"lastplayed":"","playcount":0,)" +
                R"("thumbnail":"image://music@%2fmedia%2fmusic%2fAlbum%20)" + album + R"(%2fcover.jpg/"})";
    }
    return body + "]}}";
}

// Ids run from 0 to count - 1 and match those in the song pages, but the names do not: album 3 is
// "Item 3" here and "Album 3" there. The keys go into the JSON unescaped, so they must not contain
// quotes or backslashes.
std::string libraryList(const char* key, const char* idKey, const char* nameKey, int count) {
    std::string body = R"({"id":1,"jsonrpc":"2.0","result":{")" + std::string(key) + R"(":[)";
    for (int i = 0; i < count; ++i)
        body += std::string(i ? "," : "") + R"({")" + idKey + R"(":)" + std::to_string(i) + R"(,")" + nameKey + R"(":"Item )" + std::to_string(i) + R"("})";
    return body + "]}}";
}

void BM_KodiLibraryPagedLoad(benchmark::State& state) {
    prepareLibraryBench();
    constexpr int kSongs = 5000, kPage = 150;
    // Stored before the replies are delivered, with the same total that the pages carry in their
    // limits.
    DeviceStatus::shared().setStatusObjectForDevice(Value(kSongs), Value(libraryKodiDevice()), "songsCount");
    auto delivery = [](const std::string& body, const char* command, const Value& params = Value()) {
        return LibraryDelivery{Value(bytesFromString(body)), Value(command), params};
    };
    // The genres come last because their reply starts the load, and the artists and albums should
    // be known by then. The 417 albums match the song pages exactly, as song 4999 is on album 416;
    // of the 126 artists the last has no songs.
    const std::vector<LibraryDelivery> lists = {
        delivery(libraryList("artists", "artistid", "artist", kSongs / 40 + 1), ".BROWSER ARTISTS STATUS"),
        delivery(libraryList("albums", "albumid", "label", kSongs / 12 + 1), ".BROWSER ALBUMS STATUS"),
        delivery(libraryList("genres", "genreid", "label", 25), ".BROWSER GENRES STATUS"),
    };
    std::vector<LibraryDelivery> pages;
    for (int start = 0; start < kSongs; start += kPage) {
        // Cuts the last page short: it starts at 4950 and ends at 5000 instead of 5100, so it
        // holds 50 songs.
        const int end = std::min(kSongs, start + kPage);
        // The params repeat the limits of the page body as strings, as in a request for that
        // range.
        pages.push_back(delivery(librarySongsPage(start, end, kSongs), ".BROWSER SONGS LIMITS STATUS",
                                 Value(Dictionary::make({{"param", std::to_string(start)}, {"param2", std::to_string(end)}}))));
    }
    double ours = 0, reference = 0, heap = 0, referenceHeap = 0;
    std::size_t feedback = 0;
    for (auto _ : state) {
        // Read before the run is made, so the heap figure includes the parser, controller and
        // activity along with the library.
        const double before = libraryHeapKiB();
        {
            LibraryRun run(libraryKodiDevice());
            ours += secondsOf([&] {
                for (const LibraryDelivery& list : lists) run.deliver(list);
                for (const LibraryDelivery& page : pages) run.deliver(page);
            });
            // Has to be read inside the block, while the run is still alive; its destructor
            // detaches the parser when the block ends.
            heap += libraryHeapKiB() - before;
            feedback += run.counter.feedback;
        }
        const double referenceBefore = libraryHeapKiB();
        // Declared outside the timed lambda so that the decoded pages are still held when the heap
        // is read below.
        std::vector<Value> decoded;
        reference += secondsOf([&] {
            for (const LibraryDelivery& list : lists) decoded.push_back(JSONSerialization::JSONObjectWithData(*list.bytes.asData()));
            for (const LibraryDelivery& page : pages) decoded.push_back(JSONSerialization::JSONObjectWithData(*page.bytes.asData()));
        });
        referenceHeap += libraryHeapKiB() - referenceBefore;
    }
    const double runs = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSongs));
    // Divides by our seconds alone: 10 loads in 0.5 s give 100,000 songs per second. The library's
    // own items rate uses the time of the whole loop, reference included.
    state.counters["songs_per_second"] = runs * kSongs / ours;
    state.counters["feedback_per_load"] = static_cast<double>(feedback) / runs;
    state.counters["reference_ratio"] = reference / ours;
    state.counters["heap_kib"] = heap / runs;
    state.counters["reference_heap_kib"] = referenceHeap / runs;
    // Runs the other way round from reference_ratio: ours over the reference, so a smaller figure
    // is better.
    state.counters["heap_ratio"] = heap / referenceHeap;
}
BENCHMARK(BM_KodiLibraryPagedLoad)->Unit(benchmark::kMillisecond);

void BM_VLCStatusReplies(benchmark::State& state) {
    prepareLibraryBench();
    const Bytes recorded = readTranscriptFixture("vlc/status-playing.xml");
    const std::string text(recorded.begin(), recorded.end());
    const LibraryDelivery status{Value(recorded), Value(".HTTP STATUS"), Value()};
    // Many replies share one timed call, so the cost of reading the clock is spread over 2,000 of
    // them.
    constexpr std::size_t kReplies = 2000;
    // Kept for all iterations, so from the second reply on the parser has already read an
    // identical status.
    LibraryRun run(libraryVLCDevice());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += secondsOf([&] {
            for (std::size_t i = 0; i < kReplies; ++i) run.deliver(status);
        });
        reference += secondsOf([&] {
            for (std::size_t i = 0; i < kReplies; ++i) benchmark::DoNotOptimize(expatPassEvents(text));
        });
    }
    const double processed = static_cast<double>(state.iterations() * kReplies);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    state.counters["replies_per_second"] = processed / ours;
    // The counter is not reset between iterations, so it is divided by the replies of all
    // iterations together.
    state.counters["feedback_per_reply"] = static_cast<double>(run.counter.feedback) / processed;
    state.counters["reference_ratio"] = reference / ours;
}
BENCHMARK(BM_VLCStatusReplies)->Unit(benchmark::kMillisecond);

}  // namespace
