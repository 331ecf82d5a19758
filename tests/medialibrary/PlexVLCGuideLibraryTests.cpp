// The guide's Plex and VLC browsing through the installed libraries: the guide chooses rows, the
// requests go out over the hub's connections, the replies come back as feedback into the guide's
// intake. Plex against the fake server of the Plex tests on loopback, VLC against the real player
// (cvlc -I http).
#include <filesystem>

#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "guide/PlexGuide.h"
#include "medialibrary/PlexGuideLibrary.h"
#include "medialibrary/PlexMediaServerLibrary.h"
#include "medialibrary/VLCMediaLibrary.h"
#include "platform/RunLoop.h"
#include "protocols/PlexServerFeedback.h"
#include "protocols/VLCLibraryReplies.h"
#include "support/FakeGuideActivity.h"
#include "support/HostControlPeers.h"
#include "support/LocalServers.h"
#include "support/RecordingGuideView.h"
#include "support/TestFiles.h"
#include "support/VLCHTTPPeer.h"

namespace {

namespace fs = std::filesystem;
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

constexpr const char* kGuidePlexServerCodeSet = "EFA1CBDE-2C90-4BA5-BF65-0E421365DC2C";
constexpr const char* kGuidePlexPlayerCodeSet = "975D9D5C-6150-4E66-8FB7-0165E18DCB93";

const KodiPlexVLCHarness::Codes kGuidePlexServerCodes = {
    {".BROWSER PLAYLIST STATUS", "GET /library/sections"},
    {".BROWSER PLAYLISTS STATUS", "GET /playlists"},
    {".BROWSER ITEMS STATUS", "GET /library/sections/##/$$"},
    {".BROWSER SUBITEMS STATUS", "GET /library/metadata/##/$$"},
    {".BROWSER PLAYLISTS SUBITEMS STATUS", "GET /playlists/##/$$"},
    {".BROWSER SERVER STATUS", "GET /servers"},
    {".PLAYQUEUE CREATE INTERNAL", "POST /playQueues?##"},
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

TEST(PlexGuideLibrary, BrowsingTheFakeServerFromTheGuide) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    const fs::path work = LocalServers::makeDirectory("guide-plex-server");
    const fs::path portFile = work / "port";
    const auto peer = PeerProcess::start({"python3", (fixturesDirectory() / "medialibrary-plex" / "fake-plex-server.py").string(),
                                          (fixturesDirectory() / "medialibrary-plex").string(), portFile.string()},
                                         &whyNot, (work / "requests.log").string());
    ASSERT_TRUE(peer) << whyNot;
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return fs::exists(portFile); }, 10.0));
    const std::int64_t port = std::stoll(readText(portFile));

    PlexMediaServerLibrary::install();
    struct Uninstall {
        ~Uninstall() { PlexServerReplies::install(nullptr); }
    } uninstall;
    const Dictionary server = Dictionary::make({{"uuid", "PLEX-SERVER-1"}, {"type", 1}, {"method", "http"}, {"brand", "Plex"},
                                                {"codesetuuid", kGuidePlexServerCodeSet}, {"address", "127.0.0.1"}, {"port", port}});
    const Dictionary player = Dictionary::make({{"uuid", "PLEX-PLAYER-1"}, {"type", 13}, {"method", "http"}, {"codesetuuid", kGuidePlexPlayerCodeSet},
                                                {"address", "127.0.0.1"}, {"port", mediaLibraryRefusingPort()}, {"persistent", "player-client-1"}});
    KodiPlexVLCHarness h(server, kGuidePlexServerCodes);
    h.addCodeSet(player, {{".PLAYLIST ITEM SET", "GET /player/playback/playMedia?##&commandID=1"}});
    h.activity->setDevice(Value(player));
    h.activity->setGuideDevice(Value(server));
    GuideOnHarness g(h);
    g.activity.plex = true;
    g.activity.primary = Value(player);
    g.activity.guide = Value(server);

    // The top level: sections, their category rows, then the playlists row.
    g.guide.guideViewControllerSelectedPlaylist(g.view.get(), Value(), -2);
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserPlaylists, 2)) << testing::PrintToString(h.delegate.summaries());
    EXPECT_EQ(g.view->titles(), (Lines{"Movies", "TV Shows", "Music", "Movies by Category", "TV Shows by Category", "Playlists"}));

    // A movie section: its movies, sorted without the article.
    g.select("Movies");
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserMovies));
    EXPECT_EQ(g.view->titles(), (Lines{"Half Seen", "The Long Film"}));
    EXPECT_EQ(g.guide.playlistObject("playlistStringId"), Value("1"));

    // Back to the top, then a show's seasons and a season's episodes, asked with the rows' records.
    g.guide.guideViewControllerSelectedPlaylist(g.view.get(), Value(), -1);
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserPlaylists, 2));
    g.guide.guideViewControllerSelectedPlaylist(g.view.get(), Value(PlexGuide::plexTVShowForTVShow(Value(Dictionary::make({{"id", 9}})), nullptr)), 0);
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserSeasons));
    EXPECT_EQ(g.guide.playlistObject("display"), Value(40u));
    ASSERT_FALSE(g.view->titles().empty());
    g.select("Season 1");
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserEpisodes));
    EXPECT_EQ(g.view->titles().front(), "1. Pilot");

    // An artist's albums, an album's tracks, and play one on the Plex Media Player.
    g.guide.guideViewControllerSelectedPlaylist(g.view.get(), Value(PlexGuide::plexArtistForArtist(Value(Dictionary::make({{"id", 5}})), nullptr)), 0);
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserAlbums));
    g.select("First Album");
    ASSERT_TRUE(g.deliverUntil(FeedbackBrowserTracks));
    ASSERT_FALSE(g.view->favoritesObj().count() == 0);
    PlexMediaServerLibrary::fetchServerStatus(*h.parser);
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !h.status("plexMediaServers").isNil(); }, 10.0));
    TovrinApplication::shared().controllerForDevice(Value(server))->setAuthToken("server-token");
    g.guide.guideViewControllerPlaylistCommand(g.view.get(), "play", Array::make({g.view->favoritesObj().objectAtIndex(0)}), 0);
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !h.sentTo(player).empty(); }, 10.0));
    EXPECT_NE(h.sentTo(player)[0].find(".PLAYLIST ITEM SET param="), std::string::npos);
    EXPECT_NE(h.sentTo(player)[0].find("param2=player-client-1"), std::string::npos);
}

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
                                 {"codesetuuid", "7DAA325F-0CA8-4E74-AAA7-D1777CA9D3C6"}, {"address", "127.0.0.1"}, {"port", port},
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
