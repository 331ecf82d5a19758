// The activity guide, on the bench thread:
//   - one feedback (a live channel, then a play state, each a change) from the activity controller's
//     intake through the guide state to the web-service event handsets get (p50, p99 in
//     microseconds), beside the same feedback on a controller without a guide (the floor);
//     "p50_ratio" is floor / ours (1: the guide costs nothing);
//   - an iTunes track list of 10,000 items built into guide rows and handed to the view, beside a
//     deep mutable copy of the same list (the floor of touching every record once); "floor_ratio"
//     is floor / ours;
//   - the iTunes music level built from its seven counts, then the artwork of a 10,000-song level
//     scrolled through twenty rows at a time (each row queued as it comes into view, each picture
//     answered, the next one asked for), beside a plain pass over the same 10,000 rows reading each
//     row's record id; "plain_ratio" is plain pass / ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "PressTiming.h"
#include "activities/ActivityController.h"
#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/WebServiceEvents.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "guide/HeadlessGuideView.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeGuideActivity.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each benchmark here calls this first. The setup sits in the initializer of a function-local
// static, so it runs on the first call only and later benchmarks share the same temporary home,
// agent settings and view factory.
void prepareGuideBench() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinApplication::shared().setTovrinAgent(true);
        TovrinApplication::shared().setAppClass(TovrinAppClass::hubAgent);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        installGuideViewFactory(std::make_shared<HeadlessGuideViewFactory>());
        return true;
    }();
    (void)ready;
}

// Two controllers get the same pair of feedbacks in each round, one built for a configured
// activity and so with a guide, the other bare. One handler counts the events of both, and the
// difference between their sample sets is the guide's cost.
void BM_GuideFeedbackToHandsetEvent(benchmark::State& state) {
    prepareGuideBench();
    const Dictionary record = Dictionary::make({{"uuid", "D-DVR"}, {"name", "DVR"}, {"brand", "Test"}, {"type", 23}, {"method", "lineio"},
                                                {"address", "127.0.0.1"}, {"port", 9}, {"codesetuuid", "BENCH-DVR"}});
    // Must be installed before the lookup of A-1 below. The activity's "open" names the uuid of
    // the room's one device, the same uuid the feedback is delivered under.
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "R-1"}, {"name", "Room"}, {"devices", MutableArray::make({Value(record.mutableCopy())})},
         {"sources", MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-1"}, {"name", "DVR"}, {"open", "D-DVR"}}))})}}))}));
    const Value device(record);
    auto guided = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-1"), Value(), true);
    guided->stopFeedbackLoop();
    auto bare = std::make_shared<ActivityController>();
    bare->setDevice(device);
    std::uint64_t events = 0;
    // The handler holds a reference to the local counter, so it has to be taken off again before
    // this function returns.
    WebServiceEvents::setHandler([&](std::span<const TovrinEvent> sent) {
        for (const TovrinEvent& event : sent)
            if (event.type == 6) ++events;
    });

    std::vector<double> ours, floor;
    std::int64_t round = 0;
    // The count is compared as soon as the two calls return, so both events must have been sent by
    // then, within the calls themselves. Exactly two are expected: a feedback swallowed as
    // unchanged or an extra event fails the run.
    const auto deliver = [&](ActivityController& controller, std::vector<double>& samples) {
        const std::uint64_t seen = events;
        const auto start = Clock::now();
        // Both values differ from the previous round's, so neither feedback is a repeat: round 1
        // sends channel "101" and state 2, round 2 sends "102" and state 1, and round 50 wraps to
        // "100".
        controller.incomingFeedback(FeedbackChannelNumber, Value(std::to_string(100 + round % 50)), device, Value());
        controller.incomingFeedback(FeedbackPlayState, Value(1 + round % 2), device, Value());
        // One sample is the mean of the two feedbacks, not the time of either. The clock is read
        // before push_back runs, so growth of the vector stays out of the sample.
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
        if (events != seen + 2) state.SkipWithError("a feedback did not become an event");
    };
    for (auto _ : state) {
        // Advanced once per iteration, before both deliveries, so that the two controllers see
        // identical values.
        ++round;
        deliver(*guided, ours);
        deliver(*bare, floor);
    }
    // The guide must hold the last round's channel: after 5000 rounds that is 100 + 5000 % 50, or
    // "100". This shows that the timed path really went through the guide state.
    if (guided->guideDelegate()->liveChannel() != std::optional<std::string>(std::to_string(100 + round % 50)))
        state.SkipWithError("the guide did not follow the live channel");
    state.counters["p50_us"] = press::percentile(ours, 0.5);
    state.counters["p99_us"] = press::percentile(ours, 0.99);
    state.counters["floor_p50_us"] = press::percentile(floor, 0.5);
    state.counters["floor_p99_us"] = press::percentile(floor, 0.99);
    state.counters["p50_ratio"] = press::percentile(ours, 0.5) > 0 ? press::percentile(floor, 0.5) / press::percentile(ours, 0.5) : 0;
    WebServiceEvents::setHandler(nullptr);
    guided->detach();
    bare->detach();
}
// The count is fixed so that the percentiles rest on 5000 samples a side, which leaves about 50
// beyond the p99.
BENCHMARK(BM_GuideFeedbackToHandsetEvent)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Album n always goes with artist n % 300, since 900 is a multiple of 300. Tracks of one album lie
// 900 places apart, so neighbouring records never share an album.
Value iTunesTrackList(std::size_t count) {
    MutableArray tracks = MutableArray::make();
    for (std::size_t i = 0; i < count; ++i)
        tracks.addObject(Value(Dictionary::make({{"name", "Track " + std::to_string(i)}, {"artist", "Artist " + std::to_string(i % 300)},
                                                 {"album", "Album " + std::to_string(i % 900)}, {"albumId", static_cast<std::int64_t>(i % 900)},
                                                 {"trackNumber", static_cast<std::int64_t>(i % 14 + 1)}, {"discNumber", 1}, {"discCount", 2},
                                                 {"time", static_cast<std::int64_t>(180000 + i)}, {"mediaKind", 0}, {"playedBubbleStatus", 2}})));
    return Value(tracks.copy());
}

// The guide is driven directly, with a fake activity in place of a controller. An iteration holds
// both the rows and the reference copy, so the benchmark's own time covers the two together; only
// floor_ratio tells them apart.
void BM_ITunesTrackListIntoRows(benchmark::State& state) {
    prepareGuideBench();
    FakeGuideActivity activity;
    activity.iTunes = true;
    GuideDelegate guide;
    guide.setActivityController(&activity);
    const auto view = std::make_shared<HeadlessGuideView>();
    guide.setGuideView(view);
    const std::size_t count = 10000;
    const Value tracks = iTunesTrackList(count);
    double ours = 0, floor = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        guide.incFeedback(tracks, FeedbackBrowserTracks, activity.primary);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        // The copy is a temporary that dies at the end of this statement, so the floor includes
        // freeing it as well as making it.
        benchmark::DoNotOptimize(tracks.deepMutableCopy());
        floor += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // The same list is delivered in every iteration, so this also fails if rows pile up instead of
    // being replaced.
    if (view->favoritesCount() != count) state.SkipWithError("the rows were not built");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["floor_ratio"] = ours > 0 ? floor / ours : 0;
}
BENCHMARK(BM_ITunesTrackListIntoRows)->Unit(benchmark::kMillisecond);

// A headless view that shows twenty rows from a scroll position.
class ScrollingGuideView final : public HeadlessGuideView {
public:
    // The window is half open and cut at the list's end: top 9980 of 10,000 rows gives 9980 to
    // 9999, and an empty list gives no rows.
    std::vector<GuideIndexPath> tableIndexPathsForVisibleRows() const override {
        std::vector<GuideIndexPath> rows;
        for (GuideIndexPath path = top; path < top + 20 && path < favoritesCount(); ++path) rows.push_back(path);
        return rows;
    }
    // Set by the benchmark before it reports a row as displayed.
    GuideIndexPath top = 0;
};

void BM_ITunesCountChainAndArtworkQueue(benchmark::State& state) {
    prepareGuideBench();
    FakeGuideActivity activity;
    activity.iTunes = true;
    GuideDelegate guide;
    guide.setActivityController(&activity);
    const auto view = std::make_shared<ScrollingGuideView>();
    guide.setGuideView(view);
    const std::size_t count = 10000;
    MutableArray songs = MutableArray::make();
    for (std::size_t i = 0; i < count; ++i)
        songs.addObject(Value(Dictionary::make({{"name", "Song " + std::to_string(i)}, {"id", static_cast<std::int64_t>(i)}, {"mediaKind", 0},
                                                {"artist", "Artist " + std::to_string(i % 300)}, {"time", static_cast<std::int64_t>(180000 + i)}})));
    const Value tracks(songs.copy());
    const Value music = Value(Dictionary::make({{"name", "Music"}, {"type", 0}, {"userDataType", 2}}));
    const Value musicRow = Value(Dictionary::make({{"chname", "Music"}, {"userDataType", 2}, {"userData", music}}));
    const Value songsRow = Value(Dictionary::make({{"chname", "Songs"}, {"userDataType", 13}}));
    double ours = 0, plain = 0;
    std::size_t pictures = 0;
    for (auto _ : state) {
        // Leaves the level of the previous iteration before the clock starts, so that this step is
        // not counted.
        guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
        auto start = Clock::now();
        guide.guideViewControllerSelectedPlaylist(view.get(), musicRow, 0);
        for (const std::int32_t code : {FeedbackBrowserArtistsCount, FeedbackBrowserAlbumsCount, FeedbackBrowserAudiobooksCount, FeedbackBrowserComposersCount,
                                        FeedbackBrowserGenresCount, FeedbackBrowserSongsCount, FeedbackBrowserMusicVideosCount})
            guide.incFeedback(Value(static_cast<std::int64_t>(count)), code, activity.primary);
        guide.guideViewControllerSelectedPlaylist(view.get(), songsRow, 0);
        guide.incFeedback(tracks, FeedbackBrowserTracks, activity.primary);
        for (GuideIndexPath path = 0; path < count; ++path) {
            // Keeps the row just displayed as the last visible one: rows 0 to 19 leave top at 0,
            // row 20 moves it to 1, and row 9999 to 9980.
            view->top = path >= 19 ? path - 19 : 0;
            guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(path), path, path);
            // The answer goes to whichever row heads the guide's own queue, not simply to the row
            // just shown. The head is a row index, which is turned into that song's id because the
            // artwork reply is matched by itemID.
            const Value head = guide.playlistObject("imageForItemsPending").objectAtIndex(0);
            const Value id = view->favoriteAtIndexPath(static_cast<GuideIndexPath>(head.asInteger().value_or(0))).objectForKey("userData").objectForKey("id");
            guide.incFeedback(Value(Dictionary::make({{"tovrinImage", "art"}, {"itemID", id}})), FeedbackBrowserArtwork, activity.primary);
        }
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        // The requests the queue asked for go out on the next turn of the loop.
        RunLoop::current()->runUntil([] { return false; }, 0.001);
        start = Clock::now();
        std::int64_t sum = 0;
        // Reads through the same view and keys as the scroll does, so the reference pays the same
        // lookups without any queueing.
        for (GuideIndexPath path = 0; path < count; ++path) sum += view->favoriteAtIndexPath(path).objectForKey("userData").objectForKey("id").asInteger().value_or(0);
        benchmark::DoNotOptimize(sum);
        plain += std::chrono::duration<double>(Clock::now() - start).count();
        // Restarted in each iteration and counted outside both timings, so the check after the
        // loop judges the last iteration's rows.
        pictures = 0;
        for (GuideIndexPath path = 0; path < count; ++path) pictures += !view->favoriteAtIndexPath(path).objectForKey("userFlags").isNil();
    }
    if (pictures != count) state.SkipWithError("not every row got its picture");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["plain_ratio"] = ours > 0 ? plain / ours : 0;
}
BENCHMARK(BM_ITunesCountChainAndArtworkQueue)->Unit(benchmark::kMillisecond);

}  // namespace
