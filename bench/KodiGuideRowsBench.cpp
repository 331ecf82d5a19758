// The Kodi guide rows, on the bench thread, each beside a reference in the same run
// ("reference_ratio": reference time / ours):
//   BM_KodiGuideEveryList      every Kodi list built from a 5,000-song, 500-movie library (artists,
//                              genres, albums, all songs, the songs of each album, movies with their
//                              genres, years and sets, TV shows with theirs, music videos), beside a
//                              plain copy of the same records (one new dictionary per record);
//                              "rows_KiB" and "reference_KiB" are the heap the results hold
//   BM_KodiGuideNavigationStep one step from the top menu into "Music" end to end: the recorded
//                              songs-count reply read by the parser builds the top menu, choosing
//                              "Music" asks for the artists, and the recorded artists, albums,
//                              genres and songs replies build the music menu; beside the same
//                              replies read by a parser that reports to nobody
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "ParserBenchSupport.h"
#include "activities/ActivityController.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "guide/GuideDelegate.h"
#include "guide/HeadlessGuideView.h"
#include "guide/KodiGuideFamily.h"
#include "medialibrary/KodiGuideLibraryImpl.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/FakeGuideActivity.h"
#include "support/TestFiles.h"

namespace {

// Two benchmarks drive the same guide code by different routes. One fills a GuideDelegate straight
// through its setters and asks a KodiGuideFamily for lists; the other sends reply bytes through a
// CommandParser, whose delegate hands the feedback to the guide. Both do our work and then the
// reference inside one iteration and add up the seconds separately, so the ratio comes from
// interleaved samples. The parser's delegate holds a plain pointer to the guide, which is set for
// one iteration and cleared before that guide is destroyed.
const Dictionary& kodiGuideBenchDevice() {
    static const Dictionary device =
        Dictionary::make({{"uuid", "BENCH-KODI-GUIDE-1"}, {"type", 13}, {"method", "http"}, {"brand", "XBMC"}, {"address", "127.0.0.1"},
                          {"port", 9}, {"codesetuuid", kCodeSetXBMC}});
    return device;
}

// Calls make with 0 up to count - 1 in order, so a record's place in the list equals the index it
// was made from. A count of zero gives an empty array.
Array kodiGuideBenchList(int count, const std::function<Dictionary(int)>& make) {
    MutableArray list = MutableArray::make();
    for (int i = 0; i < count; ++i) list.addObject(make(i));
    return list.copy();
}

// A library shaped as the Kodi readers deliver it.
void fillLibrary(GuideDelegate& guide) {
    // The counts do not divide evenly, which gives lists of unequal length: 5,000 songs over 420
    // albums puts 12 songs on albums 0 to 379 and 11 on the other 40.
    constexpr int kSongs = 5000, kAlbums = 420, kArtists = 125, kGenres = 25, kMovies = 500, kShows = 120, kVideos = 200;
    // Two names picked by different remainders: record 20 gets Genre 3 and Genre 0. Where the
    // remainders agree, as for records 0 to 4, the same name stands twice in one record, so genre
    // lists meet repeats within a record as well as between records.
    const auto genresOf = [](int i) { return Array::make({Value("Genre " + std::to_string(i % 17)), Value("Genre " + std::to_string(i % 5))}); };
    // Song 425 lands on album 5 as track 2 (425 / 420 + 1), disc 2, with artist 50. Album 5 itself
    // names artist 5, so a song's artist and its album's artist need not agree; albumId is what
    // ties the song to the album.
    guide.setTrackList(kodiGuideBenchList(kSongs, [](int i) {
        return Dictionary::make({{"id", i}, {"name", "Song " + std::to_string(i)}, {"album", "Album " + std::to_string(i % kAlbums)},
                                 {"albumId", i % kAlbums}, {"artist", "Artist " + std::to_string(i % kArtists)}, {"time", 120 + i % 300},
                                 {"trackNumber", i / kAlbums + 1}, {"discNumber", 1 + i % 2}, {"mediaKind", 0}, {"playedBubbleStatus", i % 3},
                                 {"imageURL", "http://kodi/image/" + std::to_string(i % kAlbums)}});
    }));
    // Ids 0 to 419 cover the remainders used as albumId above, so no song points at an album that
    // is absent from this list.
    guide.setAlbums(kodiGuideBenchList(kAlbums, [](int i) {
        return Dictionary::make({{"id", i}, {"name", "Album " + std::to_string(i)}, {"albumArtist", "Artist " + std::to_string(i % kArtists)},
                                 {"albumArtistID", i % kArtists}, {"genreid", i % kGenres}, {"trackCount", 12}, {"playedBubbleStatus", 2},
                                 {"imageURL", "http://kodi/image/" + std::to_string(i)}});
    }));
    // albumCount is a fixed figure and not a tally: artists 0 to 44 are named by four albums and
    // the others by three.
    guide.setArtists(kodiGuideBenchList(kArtists, [](int i) {
        return Dictionary::make({{"id", i}, {"name", "Artist " + std::to_string(i)}, {"albumCount", 3}});
    }));
    guide.setGenres(kodiGuideBenchList(kGenres, [](int i) { return Dictionary::make({{"id", i}, {"name", "Genre " + std::to_string(i)}, {"albumCount", 17}}); }));
    // The years repeat after 70 movies, from 1950 to 2019, so 500 movies leave seven or eight in a
    // year. Movie 75, for example, falls in 1955.
    guide.setMoviesTrackList(kodiGuideBenchList(kMovies, [&](int i) {
        return Dictionary::make({{"id", i}, {"name", "Movie " + std::to_string(i)}, {"year", 1950 + i % 70}, {"genres", genresOf(i)},
                                 {"time", 5400 + i}, {"mediaKind", 1}, {"playedBubbleStatus", i % 3}, {"file", "/v/" + std::to_string(i) + ".mkv"}});
    }));
    guide.setMovieSets(kodiGuideBenchList(40, [](int i) { return Dictionary::make({{"id", i}, {"name", "Set " + std::to_string(i)}}); }));
    guide.setTvShowsList(kodiGuideBenchList(kShows, [&](int i) {
        return Dictionary::make({{"id", i}, {"name", "Show " + std::to_string(i)}, {"year", 1990 + i % 30}, {"genres", genresOf(i)},
                                 {"episodeCount", 22}, {"playedBubbleStatus", 1}});
    }));
    guide.setMusicVideosList(kodiGuideBenchList(kVideos, [&](int i) {
        return Dictionary::make({{"id", i}, {"name", "Video " + std::to_string(i)}, {"artist", "Artist " + std::to_string(i % kArtists)},
                                 {"year", 1980 + i % 40}, {"genres", genresOf(i)}, {"time", 240}, {"mediaKind", 3}});
    }));
}

// Needs a filled guide, because the album list is dereferenced without a check. With fillLibrary's
// data the result holds 435 arrays: 15 fixed lists and one for each of the 420 albums.
std::vector<Array> everyList(KodiGuideFamily& kodi, const GuideDelegate& guide) {
    std::vector<Array> lists = {kodi.xbmcArtists(),           kodi.xbmcMusicGenres(),       kodi.xbmcAlbumsForArtistId(Value()),
                                kodi.xbmcAlbumsForGenreId(Value()), kodi.xbmcSongsForAlbumId(Value(), true), kodi.xbmcMovieGenres(),
                                kodi.xbmcMovieYears(),        kodi.xbmcMoviesForMovies(guide.moviesTrackList()), kodi.xbmcMovieSets(),
                                kodi.xbmcTVShowGenres(),      kodi.xbmcTVShowYears(),       kodi.xbmcTVShowsForTVShows(guide.tvShowsList()),
                                kodi.xbmcMusicVideoGenres(),  kodi.xbmcMusicVideoYears(),   kodi.xbmcMusicVideosForMusicVideos(guide.musicVideosList())};
    // The songs are asked for again album by album, after the list with a null album id, so the
    // row total is well above the number of records in the library.
    for (const Value& album : *guide.albums().asArray()) lists.push_back(kodi.xbmcSongsForAlbumId(album.objectForKey("id"), true));
    return lists;
}

// The reference: each record of the same lists copied once into a new dictionary.
std::vector<Array> plainCopies(const GuideDelegate& guide) {
    std::vector<Array> lists;
    // Pointers to the guide's own values keep the walk from copying a whole list before its
    // records are copied.
    for (const Value* source : {&guide.artists(), &guide.genres(), &guide.albums(), &guide.trackList(), &guide.moviesTrackList(),
                                &guide.movieSets(), &guide.tvShowsList(), &guide.musicVideosList()}) {
        MutableArray copy = MutableArray::make();
        for (const Value& record : *source->asArray()) copy.addObject(record.mutableCopy());
        lists.push_back(copy);
    }
    return lists;
}

// Measures the growth in allocated bytes across one call of build. Temporaries that build frees
// before returning do not count, because the second reading is taken after the call.
double retainedKiB(const std::function<std::vector<Array>()>& build) {
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    const std::vector<Array> kept = build();
    // Both readings become double before the subtraction, since the unsigned difference would wrap
    // to a huge number if the heap had shrunk.
    const double kib = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before)) / 1024.0;
    // Uses the result after the second reading, so the lists are still held when the heap is
    // measured.
    benchmark::DoNotOptimize(kept.data());
    return kib;
}

void BM_KodiGuideEveryList(benchmark::State& state) {
    prepareBenchHome();
    FakeGuideActivity activity;
    activity.xbmc = true;
    activity.primary = Value(kodiGuideBenchDevice());
    // Declared after the activity, so it is destroyed first and its plain pointer to the activity
    // does not outlive the target.
    GuideDelegate guide;
    guide.setActivityController(&activity);
    guide.setGuideView(std::make_shared<HeadlessGuideView>());
    fillLibrary(guide);
    KodiGuideFamily kodi(guide);
    double ours = 0, reference = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        // The lists die at the end of the lambda, so freeing them is timed too. The reference
        // below also frees its copies inside the timed call, which keeps the two comparable.
        ours += secondsOf([&] {
            const std::vector<Array> lists = everyList(kodi, guide);
            // Starts from zero in each pass, so the counter reports the rows of one pass and not a
            // sum over iterations.
            rows = 0;
            for (const Array& list : lists) rows += list.count();
        });
        reference += secondsOf([&] { benchmark::DoNotOptimize(plainCopies(guide).size()); });
    }
    state.counters["rows"] = static_cast<double>(rows);
    // Heap use is measured in separate passes after the loop, so that the heap readings and the
    // trim do not add to the timings.
    state.counters["rows_KiB"] = retainedKiB([&] { return everyList(kodi, guide); });
    state.counters["reference_KiB"] = retainedKiB([&] { return plainCopies(guide); });
    // Above 1 means our side is faster: 30 ms of reference against 20 ms of ours gives 1.5. The
    // time printed by the benchmark library covers both halves, so it is not the cost of our side
    // alone.
    state.counters["reference_ratio"] = reference / ours;
    guide.setActivityController(nullptr);
}
BENCHMARK(BM_KodiGuideEveryList)->Unit(benchmark::kMillisecond);

// The parser of a Kodi activity whose feedback goes to the guide.
struct KodiGuideBenchDelegate : CommandParserDelegate {
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value&) override {
        // The guide takes the value before the code, the reverse of the order here. With no guide
        // set the feedback is dropped.
        if (guide) guide->incFeedback(value, code, device);
    }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    GuideDelegate* guide = nullptr;
};

struct KodiGuideBenchReply {
    Value bytes, command, params;
};

void BM_KodiGuideNavigationStep(benchmark::State& state) {
    prepareBenchHome();
    // The readers and the guide library are installed before any parser is fed, and stay in place
    // for all iterations.
    KodiMediaLibraryReaders::install();
    KodiGuideLibraryImpl::install();
    const auto reply = [](const char* file, const char* command, const Value& params = Value()) {
        return KodiGuideBenchReply{Value(bytesFromString(readText(fixturesDirectory() / "kodi" / file))), Value(command), params};
    };
    // The fixture files are read here, ahead of the loop, so disk access is not part of either
    // timing.
    const KodiGuideBenchReply songsCount = reply("songs-count.json", ".BROWSER SONGS COUNT STATUS");
    const std::vector<KodiGuideBenchReply> music = {
        reply("artists.json", ".BROWSER ARTISTS STATUS"), reply("albums.json", ".BROWSER ALBUMS STATUS"), reply("genres.json", ".BROWSER GENRES STATUS"),
        reply("songs-page.json", ".BROWSER SONGS LIMITS STATUS", Value(Dictionary::make({{"param", "0"}, {"param2", "3"}})))};
    const Value device(kodiGuideBenchDevice());
    const Value version(Dictionary::make({{"major", 12}, {"minor", 4}, {"patch", 0}}));
    const auto controller = CommandController::initWithDevice(kodiGuideBenchDevice());
    const auto owner = std::make_shared<ActivityController>();
    owner->setDevice(device);
    owner->setDevices(Array::make({device}));

    KodiGuideBenchDelegate forward;
    CountingParserDelegate counter;
    double ours = 0, reference = 0;
    // Once one iteration finds a wrong menu this stays false, so later good iterations cannot hide
    // it.
    bool menu = true;
    for (auto _ : state) {
        // Activity, guide, view and parser are new in each iteration, so the step starts from a
        // guide that has no lists yet. Building them lies outside the timed part.
        FakeGuideActivity activity;
        activity.xbmc = true;
        activity.primary = device;
        activity.parser = CommandParser::commandParserWithDelegate(&forward, owner, feedbackRoutingTable());
        GuideDelegate guide;
        guide.setActivityController(&activity);
        const auto view = std::make_shared<HeadlessGuideView>();
        guide.setGuideView(view);
        forward.guide = &guide;
        const auto deliver = [&](CommandParser& parser, const KodiGuideBenchReply& r) {
            parser.parseReceived(r.bytes, *controller, device, r.command, r.params);
        };
        ours += secondsOf([&] {
            guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
            // The reference stores the same version, so this cost appears on both sides of the
            // ratio.
            DeviceStatus::shared().setStatusObjectForDevice(version, device, "serverVersionDict");
            deliver(*activity.parser, songsCount);
            // Takes the first entry of the menu that the songs-count reply has just built, so that
            // reply has to be delivered before this selection.
            guide.guideViewControllerSelectedPlaylist(view.get(), view->favoritesObj().firstObject(), 0);
            for (const KodiGuideBenchReply& r : music) deliver(*activity.parser, r);
        });
        menu = menu && view->favoritesCount() == 4;
        // The guide is a local of this iteration; clearing the pointer first means that no late
        // feedback can reach it once it is gone.
        forward.guide = nullptr;
        activity.parser->detach();

        const auto plain = CommandParser::commandParserWithDelegate(&counter, owner, feedbackRoutingTable());
        // Reads the same five replies in the same order, without the two selections, so the
        // difference is what the guide adds.
        reference += secondsOf([&] {
            DeviceStatus::shared().setStatusObjectForDevice(version, device, "serverVersionDict");
            deliver(*plain, songsCount);
            for (const KodiGuideBenchReply& r : music) deliver(*plain, r);
        });
        plain->detach();
    }
    // Without this check a run in which the guide built nothing would look very fast and still
    // report a ratio.
    if (!menu) state.SkipWithError("the music menu was not built");
    state.counters["reference_ratio"] = reference / ours;
    installKodiGuideLibrary(nullptr);
    KodiLibraryReaders::install(nullptr);
}
BENCHMARK(BM_KodiGuideNavigationStep)->Unit(benchmark::kMicrosecond);

}  // namespace
