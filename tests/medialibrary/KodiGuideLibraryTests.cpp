// The guide browsing a Kodi player through the installed Kodi library: the requests the guide's
// navigation and commands put on the Kodi device's connection, and one walk from the songs count
// to a playing song over recorded JSON-RPC replies (tests/fixtures/kodi, and the same replies
// recorded afresh from the installed Kodi when it runs here).
#include <filesystem>

#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "guide/KodiGuideFamily.h"
#include "medialibrary/KodiGuideLibraryImpl.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "support/FakeGuideActivity.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/RecordingGuideView.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const KodiPlexVLCHarness::Codes kKodiGuideCodes = {
    {".VERSION STATUS", "REQ"},          {".BROWSER ARTISTS STATUS", "REQ"},       {".BROWSER ALBUMS STATUS", "REQ"},
    {".BROWSER GENRES STATUS", "REQ"},   {".BROWSER SONGS LIMITS STATUS", "REQ"},  {".BROWSER MOVIES COUNT STATUS", "REQ"},
    {".BROWSER PLAYLIST CLEAR", "REQ"},  {".BROWSER PLAYLIST ADD", "REQ"},         {".BROWSER PLAYLIST ITEM SET", "REQ"},
    {".BROWSER FILES STATUS", "REQ"},    {".BROWSER MOVIE SET STATUS", "REQ"},     {".BROWSER NOW PLAYING STATUS", "REQ"},
    {".BROWSER TVSHOWS SEASONS STATUS", "REQ"},
};

Dictionary kodiGuideDevice() {
    return Dictionary::make({{"uuid", "KODI-GUIDE-LIB-1"}, {"type", 13}, {"method", "http"}, {"brand", "XBMC"}, {"codesetuuid", kCodeSetXBMC},
                             {"address", "127.0.0.1"}, {"port", mediaLibraryRefusingPort()}});
}

// A Kodi activity whose guide sends through the installed Kodi library and whose player's replies,
// read by the installed readers, reach the guide's intake as the activity hands them over.
class KodiGuideWalk {
public:
    KodiGuideWalk() : h(kodiGuideDevice(), kKodiGuideCodes) {
        KodiMediaLibraryReaders::install();
        KodiGuideLibraryImpl::install();
        activity.xbmc = true;
        activity.primary = Value(h.device);
        activity.parser = h.parser;
        guide.setActivityController(&activity);
        guide.setGuideView(view);
    }
    // Restarting forgets the player's status; the version is known again at once, as after its reply.
    void restart() {
        guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
        DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", 12}, {"minor", 0}, {"patch", 0}})), Value(h.device),
                                                        "serverVersionDict");
    }
    ~KodiGuideWalk() {
        installKodiGuideLibrary(nullptr);
        KodiLibraryReaders::install(nullptr);
        DeviceStatus::shared().removeAllStatusObjectsForDevice(Value(h.device));
    }

    // The reply to a request, read by the parser; its feedback goes on to the guide.
    void reply(const std::string& text, const std::string& command, const Dictionary& params = Dictionary::make()) {
        h.delegate.feedback.clear();
        h.deliver(text, command, params);
        for (const auto& feedback : h.delegate.feedback) guide.incFeedback(feedback.value, feedback.code, Value(h.device));
    }
    bool choose(const std::string& title) {
        for (const Value& row : view->favoritesObj())
            if (row.objectForKey("chname") == Value(title)) return guide.guideViewControllerSelectedPlaylist(view.get(), row, 0);
        ADD_FAILURE() << "no row " << title;
        return false;
    }
    // Requests put on the Kodi device's connection since the last call.
    Lines sent() {
        const Lines all = h.sentTo(h.device);
        Lines fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }

    KodiPlexVLCHarness h;
    FakeGuideActivity activity;
    std::shared_ptr<RecordingGuideView> view = std::make_shared<RecordingGuideView>();
    GuideDelegate guide;
    std::size_t seen = 0;
};

void walkFromSongsCountToAPlayingSong(const fs::path& replies) {
    SCOPED_TRACE(replies.string());
    KodiGuideWalk walk;
    walk.restart();
    walk.reply(readText(replies / "songs-count.json"), ".BROWSER SONGS COUNT STATUS");
    EXPECT_EQ(walk.view->titles(), Lines{"Music"});
    EXPECT_EQ(walk.sent(), Lines{".BROWSER MOVIES COUNT STATUS"});

    walk.choose("Music");
    EXPECT_EQ(walk.sent(), Lines{".BROWSER ARTISTS STATUS"});
    walk.reply(readText(replies / "artists.json"), ".BROWSER ARTISTS STATUS");
    walk.reply(readText(replies / "albums.json"), ".BROWSER ALBUMS STATUS");
    walk.reply(readText(replies / "genres.json"), ".BROWSER GENRES STATUS");
    EXPECT_EQ(walk.sent(), (Lines{".BROWSER ALBUMS STATUS", ".BROWSER GENRES STATUS", ".BROWSER SONGS LIMITS STATUS param=0 param2=3"}));
    walk.reply(readText(replies / "songs-page.json"), ".BROWSER SONGS LIMITS STATUS", Dictionary::make({{"param", "0"}, {"param2", "3"}}));
    EXPECT_EQ(walk.view->titles(), (Lines{"Artists", "Albums", "Genres", "Songs"}));

    walk.choose("Albums");
    ASSERT_FALSE(walk.view->favoritesObj().empty());
    const std::string album = walk.view->titles().front();
    walk.choose(album);
    const Array songs = walk.view->favoritesObj();
    ASSERT_FALSE(songs.empty());
    const Value first = songs.objectAtIndex(0);
    EXPECT_EQ(first.objectForKey("userDataType"), Value(10));
    const std::string albumID = first.objectForKey("userData").objectForKey("albumId").description();

    walk.guide.guideViewControllerPlaylistCommand(walk.view.get(), "play", Array::make({first}), 0);
    EXPECT_EQ(walk.sent(), (Lines{".BROWSER PLAYLIST CLEAR param=0", ".BROWSER PLAYLIST ADD param=0 param2=albumid param3=" + albumID,
                                  ".BROWSER PLAYLIST ITEM SET param=0 param2=0"}));
}

}  // namespace

TEST(KodiGuideLibrary, WalkOverRecordedReplies) { walkFromSongsCountToAPlayingSong(fixturesDirectory() / "kodi"); }

TEST(KodiGuideLibrary, WalkOverRepliesOfTheInstalledKodi) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"Xvfb", "ffmpeg", "curl", "python3", "unshare", "/usr/lib/x86_64-linux-gnu/kodi/kodi.bin"}, &whyNot))
        GTEST_SKIP() << "Kodi not run: " << whyNot;
    const fs::path out = LocalServers::makeDirectory("kodi-guide-replies");
    const std::string script = (fixturesDirectory() / "kodi" / "record-replies.sh").string();
    const int status = runCommand("'" + script + "' '" + out.string() + "' > '" + out.string() + "/script.log' 2>&1");
    if (status == 77) GTEST_SKIP() << readText(out / "script.log");
    ASSERT_EQ(status, 0) << readText(out / "script.log");
    walkFromSongsCountToAPlayingSong(out);
}

TEST(KodiGuideLibrary, RequestsOnTheKodiDevice) {
    KodiGuideWalk walk;
    KodiGuideFamily kodi(walk.guide);
    walk.restart();
    walk.guide.setPlaylistObject(Value(45), "display");
    // A file name goes into the request body as a JSON string, quotes and backslashes kept inside.
    walk.guide.guideViewControllerPlaylistCommand(walk.view.get(), "queue",
                                                  Array::make({Value(Dictionary::make({{"userDataType", 46},
                                                                                       {"userData", Dictionary::make({{"path", "/m/a \"b\".mp3"}, {"fileType", 2}})}}))}),
                                                  0);
    EXPECT_EQ(walk.sent(), Lines{".BROWSER PLAYLIST ADD param=0 param2=file param3=\"/m/a \\\"b\\\".mp3\""});

    // What a request needs is missing: nothing goes out and the navigation restarts.
    EXPECT_FALSE(kodi.xbmcSelectedPlaylist(Value(Dictionary::make({{"userDataType", 14}, {"userData", Dictionary::make({{"name", "S"}})}})), 0));
    EXPECT_TRUE(walk.sent().empty());
    EXPECT_EQ(walk.guide.playlistObject("display"), Value(1));

    kodi.xbmcSelectedPlaylist(Value(Dictionary::make({{"userDataType", 22}, {"userData", Dictionary::make({{"id", 5}})}})), 0);
    kodi.xbmcSelectedPlaylist(Value(Dictionary::make({{"userDataType", 44}})), 0);
    kodi.xbmcSelectedPlaylist(Value(Dictionary::make({{"userDataType", 46}, {"userData", Dictionary::make({{"path", "/m/x/.."}, {"fileType", 1}})}})), 0);
    EXPECT_EQ(walk.sent(), (Lines{".BROWSER TVSHOWS SEASONS STATUS param=5", ".BROWSER NOW PLAYING STATUS param=1", ".BROWSER FILES STATUS param=/m/"}));
}
