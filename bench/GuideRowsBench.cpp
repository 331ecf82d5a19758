// The guide's media-browser rows, on the bench thread:
//   BM_PlexSectionRows           a Plex movie section of 5,000 movies (feedback 32009 on its level)
//                                built into sorted guide rows and handed to the view, beside a deep
//                                mutable copy of the same records; "reference_ratio" is
//                                copy time / ours
//   BM_VLCFileBrowserStepEndToEnd one navigation step against a real VLC player (cvlc -I http): the
//                                guide chooses "File Browser", the browse request goes out over the
//                                hub's connection and the listing comes back through the parser into
//                                rows on the view; beside one bare HTTP request of the same listing
//                                on a blocking socket; "reference_ratio" is bare time / ours
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include "ParserBenchSupport.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringEscaping.h"
#include "guide/GuideDelegate.h"
#include "guide/HeadlessGuideView.h"
#include "medialibrary/PlexGuideLibrary.h"
#include "medialibrary/VLCMediaLibrary.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/VLCLibraryReplies.h"
#include "support/BenchSockets.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/FakeGuideActivity.h"
#include "support/VLCHTTPPeer.h"

namespace {

// Each benchmark here times the guide and a simpler reference in turn inside one loop, so the time
// the library prints covers both and only the ratio counter tells them apart. The first case calls
// the guide delegate directly with generated records. The second makes a selection on the
// delegate, and the answer returns through the parser to a forwarder, which calls the same
// feedback method as the first case. That second case also registers raw pointers and media
// libraries process-wide, so its setup order and its teardown at the end belong together.
Value guideRowsMovies(std::size_t count) {
    MutableArray movies = MutableArray::make();
    // Multiplying by 7919, which shares no factor with 5,000, gives each movie a different number
    // in scrambled order: records 0, 1 and 2 become "Movie 0", "Movie 2919" and "Movie 838". The
    // sort therefore has real work and no equal names. A count of zero never reaches the modulo.
    for (std::size_t i = 0; i < count; ++i)
        movies.addObject(Value(Dictionary::make({{"name", "Movie " + std::to_string((i * 7919) % count)}, {"year", static_cast<std::int64_t>(1950 + i % 70)},
                                                 {"genres", Array::make({"Drama", "Crime"})}, {"time", static_cast<std::int64_t>(5400000 + i)},
                                                 {"playedBubbleStatus", static_cast<std::int64_t>(i % 3)}, {"mediaKind", 1},
                                                 {"imageURL", "http://127.0.0.1:32400/library/metadata/" + std::to_string(i) + "/thumb"},
                                                 {"id", static_cast<std::int64_t>(i)}})));
    return Value(movies.copy());
}

void BM_PlexSectionRows(benchmark::State& state) {
    prepareBenchHome();
    FakeGuideActivity activity;
    activity.plex = true;
    GuideDelegate guide;
    guide.setActivityController(&activity);
    const auto view = std::make_shared<HeadlessGuideView>();
    guide.setGuideView(view);
    // The level is chosen once, before the loop, so each pass delivers its feedback to the guide
    // in the same place.
    guide.setPlaylistObject(Value(2), "display");
    const std::size_t count = 5000;
    // Built outside the loop, so the cost of making the records falls on neither side of the
    // ratio.
    const Value movies = guideRowsMovies(count);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        // Both sides read the same const records, so the guide's pass and the copy below start
        // from equal input every time.
        ours += secondsOf([&] { guide.incFeedback(movies, FeedbackBrowserMovies, activity.primary); });
        reference += secondsOf([&] { benchmark::DoNotOptimize(movies.deepMutableCopy()); });
    }
    // Looks at the view after the last pass. The count must be exactly 5,000 however many passes
    // ran, so rows that piled up from pass to pass would fail here as well as rows that were
    // missing.
    if (view->favoritesCount() != count) state.SkipWithError("the rows were not built");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    // A copy total of 30 ms beside 20 ms for the guide gives 1.5. The test avoids a division by
    // zero when nothing was timed.
    state.counters["reference_ratio"] = ours > 0 ? reference / ours : 0;
}
BENCHMARK(BM_PlexSectionRows)->Unit(benchmark::kMillisecond);

// Hands what the parser reports to the guide, as the activity controller does.
struct GuideRowsForwarder : CommandParserDelegate {
    // The guide takes the value before the code, the reverse of the parser's order. Feedback that
    // comes in while no guide is attached is dropped.
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value&) override {
        if (guide) guide->incFeedback(value, code, device);
    }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    // Not owned. It stays null until the guide has its view, and must be null again before the
    // guide is destroyed.
    GuideDelegate* guide = nullptr;
};

// One GET on a fresh blocking connection, read to the end; the reply's size (0 on failure).
std::size_t guideRowsBareGet(int port, const std::string& request) {
    const int fd = connectToLoopback(port, true);
    if (fd < 0) return 0;
    std::size_t total = 0;
    // Only a request sent whole in one call is followed by a read. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        // The loop ends when the server closes the connection or recv fails, so the request must
        // ask for "Connection: close". An error partway leaves the bytes counted so far as the
        // result.
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

void BM_VLCFileBrowserStepEndToEnd(benchmark::State& state) {
    prepareBenchHome();
    std::string whyNot;
    const auto vlc = VLCHTTPPeer::start({"one.wav", "two.wav", "three.wav"}, &whyNot);
    // Returning here is fine without any teardown, because nothing has been installed yet.
    if (!vlc) {
        state.SkipWithError(("VLC not run: " + whyNot).c_str());
        return;
    }
    VLCMediaLibrary::install();
    PlexGuideLibrary::installIntoLowerLayers();
    // Makes two records of one device, with the same uuid and differing only in method and port.
    const auto device = [&](const char* method, std::int64_t port) {
        return Dictionary::make({{"uuid", "BENCH-VLC-GUIDE-1"}, {"type", 13}, {"method", method}, {"brand", "VideoLAN"}, {"cat", "VLC"},
                                 {"codesetuuid", kCodeSetVLC}, {"address", "127.0.0.1"}, {"port", port},
                                 {"auth1", ""}, {"auth2", vlc->password()}, {"filebrowserroot", vlc->mediaURI()}});
    };
    // The "lineio" record is the device the guide and the configuration know; the "http" one, with
    // the player's real port, serves as its shadow.
    const Dictionary remoteControl = device("lineio", 9), shadow = device("http", vlc->port());
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({remoteControl.mutableCopy()})}})}));
    TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
        {{"uuid", kCodeSetVLC}, {"brand", "VideoLAN"}, {"cat", "Media Player"}, {"type", 13}, {"method", "lineio"},
         {"codes", Dictionary::make({{".HTTP PLAYLIST STATUS", "GET /requests/playlist.xml"}, {".HTTP BROWSE STATUS", "GET /requests/browse.xml?uri=##"}})},
         {"codeSetMetadata", Dictionary::make()}}))})));
    TovrinApplication::shared().closeAllControllers();
    const auto feedbackState = std::make_shared<FakeFeedbackActivityState>();
    feedbackState->setDevice(Value(remoteControl));
    feedbackState->setDevices(Array::make({Value(remoteControl)}));
    feedbackState->setShadowDevice(Value(shadow));
    GuideRowsForwarder forwarder;
    const auto parser = CommandParser::commandParserWithDelegate(&forwarder, feedbackState, feedbackRoutingTable());
    // The controller is given a raw pointer, so it has to be cleared before the parser goes away.
    CommandController::setSharedDelegate(parser.get());

    FakeGuideActivity activity;
    activity.parser = parser;
    // The activity names the same primary and shadow records as the feedback state above, so the
    // guide and the parser agree on the device.
    activity.primary = Value(remoteControl);
    activity.shadow = Value(shadow);
    GuideDelegate guide;
    guide.setActivityController(&activity);
    const auto view = std::make_shared<HeadlessGuideView>();
    guide.setGuideView(view);
    // Connected last, when the guide already has its activity and view, so no feedback can reach a
    // half-prepared guide.
    forwarder.guide = &guide;

    const Value fileBrowser(Dictionary::make({{"chname", "File Browser"}, {"userDataType", 6u}}));
    // Asks for the same folder with the same password as the guide's step. The credentials are the
    // Base64 form of a colon and the password, that is, Basic authentication without a user name.
    const std::string request = "GET /requests/browse.xml?uri=" + percentEscapedWithSlash(vlc->mediaURI()) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64EncodedString(bytesFromString(":" + vlc->password())) +
                                "\r\nConnection: close\r\n\r\n";
    double ours = 0, reference = 0;
    for (auto _ : state) {
        // Returns the guide to its starting level outside the timed part. If three rows of the
        // previous pass still counted, the wait below could end before the new listing arrived.
        guide.setPlaylistObject(Value(1), "display");
        view->setPlaylistItems(Array::make());
        bool listed = false;
        ours += secondsOf([&] {
            guide.guideViewControllerSelectedPlaylist(view.get(), fileBrowser, 0);
            // The run loop has to turn here for the reply to be handled on this thread. Three is
            // the number of files the player was started with, and after 10 seconds the wait gives
            // up and leaves listed false.
            listed = RunLoop::current()->runUntil([&] { return view->favoritesCount() >= 3; }, 10.0);
        });
        // Leaves by break and not return, so that the teardown after the loop still runs.
        if (!listed) {
            state.SkipWithError("the listing did not come back");
            break;
        }
        std::size_t bytes = 0;
        reference += secondsOf([&] { bytes = guideRowsBareGet(vlc->port(), request); });
        if (bytes == 0) {
            state.SkipWithError("the bare request failed");
            break;
        }
    }
    state.counters["reference_ratio"] = ours > 0 ? reference / ours : 0;
    // From here the links are cut before the locals are destroyed: first the forwarder's pointer,
    // so late feedback is dropped, then the shared raw pointer to the parser, then the parser and
    // the activity. The guide is declared after the forwarder and so is destroyed before it.
    forwarder.guide = nullptr;
    CommandController::setSharedDelegate(nullptr);
    parser->detach();
    guide.setActivityController(nullptr);
    TovrinApplication::shared().closeAllControllers();
    // These hooks are process-wide and would otherwise stay in place for benchmarks that run
    // later.
    installPlexGuideMediaLibrary(nullptr);
    installVLCGuideMediaLibrary(nullptr);
    VLCLibraryReplies::install(nullptr);
}
// A fixed count keeps the library from choosing its own number of passes, each of which needs a
// full exchange with the player.
BENCHMARK(BM_VLCFileBrowserStepEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
