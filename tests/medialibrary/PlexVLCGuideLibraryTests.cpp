// The guide's VLC browsing through the installed libraries: the guide chooses rows, the requests
// go out over the hub's connections, the replies come back as feedback into the guide's intake,
// against the real player (cvlc -I http). The Plex browsing runs through a real activity
// controller (PlexClientActivityTests.cpp).
#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "medialibrary/PlexGuideLibrary.h"
#include "medialibrary/VLCMediaLibrary.h"
#include "platform/RunLoop.h"
#include "protocols/VLCLibraryReplies.h"
#include "support/FakeGuideActivity.h"
#include "support/RecordingGuideView.h"
#include "support/VLCHTTPPeer.h"

namespace {

using Lines = std::vector<std::string>;

// A guide on the harness's parser: what the parser reports is handed to the guide's intake.
struct GuideOnHarness {
    explicit GuideOnHarness(KodiPlexVLCHarness& harness) : h(harness) {
        activity.parser = h.parser;
        guide.setActivityController(&activity);
        guide.setGuideView(view);
        PlexGuideLibrary::installIntoLowerLayers();
        CommandController::setSharedDelegate(h.parser.get());
        TovrinApplication::shared().closeAllControllers();
    }
    ~GuideOnHarness() {
        CommandController::setSharedDelegate(nullptr);
        installPlexGuideMediaLibrary(nullptr);
        installVLCGuideMediaLibrary(nullptr);
        guide.setActivityController(nullptr);
    }
    // Runs until `code` was reported `count` more times, handing every report to the guide.
    bool deliverUntil(std::int32_t code, std::size_t count = 1, double seconds = 15.0) {
        std::size_t seen = 0;
        return RunLoop::current()->runUntil([&] {
            while (handed < h.delegate.feedback.size()) {
                const RecordedFeedback f = h.delegate.feedback[handed++];
                guide.incFeedback(f.value, f.code, f.device);
                seen += f.code == code;
            }
            return seen >= count;
        }, seconds);
    }
    bool select(const std::string& title) {
        for (const Value& row : view->favoritesObj())
            if (row.objectForKey("chname") == Value(title)) return guide.guideViewControllerSelectedPlaylist(view.get(), row, 0);
        ADD_FAILURE() << "no row " << title << " in " << testing::PrintToString(view->titles());
        return false;
    }

    KodiPlexVLCHarness& h;
    FakeGuideActivity activity;
    std::shared_ptr<RecordingGuideView> view = std::make_shared<RecordingGuideView>();
    GuideDelegate guide;
    std::size_t handed = 0;
};

const KodiPlexVLCHarness::Codes kGuideVLCCodes = {
    {".HTTP STATUS", "GET /requests/status.xml"},
    {".HTTP PLAYLIST STATUS", "GET /requests/playlist.xml"},
    {".HTTP BROWSE STATUS", "GET /requests/browse.xml?uri=##"},
    {".HTTP PLAYLIST ITEM SET", "GET /requests/status.xml?command=pl_play&id=##"},
    {".PLAYLIST CLEAR SET", "clear"},
    {".BROWSER ADD ITEM SET", "add ##"},
    {".BROWSER ENQUEUE ITEM SET", "enqueue ##"},
};

}  // namespace

TEST(VLCGuideLibrary, BrowsingAndPlayingOnVLCFromTheGuide) {
    std::string whyNot;
    const auto vlc = VLCHTTPPeer::start({"Tom & Jerry.wav", "second.wav"}, &whyNot);
    if (!vlc) GTEST_SKIP() << "VLC not run: " << whyNot;
    VLCMediaLibrary::install();
    struct Uninstall {
        ~Uninstall() { VLCLibraryReplies::install(nullptr); }
    } uninstall;
    const auto remoteControl = [&](std::int64_t port) {
        return Dictionary::make({{"uuid", "VLC-GUIDE-1"}, {"type", 13}, {"method", "lineio"}, {"brand", "VideoLAN"}, {"cat", "VLC"},
                                 {"codesetuuid", kCodeSetVLC}, {"address", "127.0.0.1"}, {"port", port},
                                 {"auth1", ""}, {"auth2", vlc->password()}, {"filebrowserroot", vlc->mediaURI()}});
    };
    MutableDictionary shadow = remoteControl(vlc->port()).mutableCopy();
    shadow.setObject(Value("http"), "method");
    KodiPlexVLCHarness h(remoteControl(mediaLibraryRefusingPort()), kGuideVLCCodes, shadow.copy());
    GuideOnHarness g(h);
    g.activity.primary = Value(h.device);
    g.activity.shadow = Value(*h.shadow);

    // The file browser starts at the saved root: the media folder's files.
    g.guide.guideViewControllerSelectedPlaylist(g.view.get(), Value(), -2);
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserPlaylists)) << testing::PrintToString(h.delegate.summaries());
    EXPECT_EQ(g.view->titles().back(), "File Browser");
    g.select("File Browser");
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserTracks)) << testing::PrintToString(h.delegate.summaries());
    Value tom;
    for (const Value& row : g.view->favoritesObj())
        if (row.objectForKey("userData").objectForKey("name") == Value("Tom & Jerry.wav")) tom = row;
    ASSERT_FALSE(tom.isNil()) << testing::PrintToString(g.view->titles());
    EXPECT_EQ(tom.objectForKey("tap"), Value("play"));
    EXPECT_EQ(tom.objectForKey("accessory"), Value(2));

    // Queueing goes to the remote-control interface with the file's URI.
    g.guide.guideViewControllerPlaylistCommand(g.view.get(), "queue", Array::make({tom}), 0);
    const std::string uri = tom.objectForKey("userData").objectForKey("uri").asString().value_or("");
    ASSERT_FALSE(h.sentTo(h.device).empty());
    EXPECT_EQ(h.sentTo(h.device).back(), ".BROWSER ENQUEUE ITEM SET param=" + uri);

    // Queued over HTTP here (the test runs no remote-control interface): the queue shows it, and
    // choosing its track makes VLC play it.
    ASSERT_NE(vlc->get("status.xml?command=in_enqueue&input=" + uri), "");
    g.guide.guideViewControllerSelectedPlaylist(g.view.get(), Value(), -2);
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserPlaylists));
    ASSERT_FALSE(g.view->titles().empty());
    EXPECT_EQ(g.view->favoritesObj().objectAtIndex(0).objectForKey("left"), Value("1 item"));
    g.guide.guideViewControllerSelectedPlaylist(g.view.get(), g.view->favoritesObj().objectAtIndex(0), 0);
    EXPECT_EQ(g.view->titles(), Lines{"Tom & Jerry"});
    g.select("Tom & Jerry");
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return vlc->get("status.xml").find("<state>playing</state>") != std::string::npos; }, 15.0));
}
