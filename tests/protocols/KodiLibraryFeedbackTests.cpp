// The Kodi family's media-library replies through the dispatcher: counts, lists, the music chain,
// the paged loads and where they end, and the file browser with its drive probing.
#include <thread>

#include <gtest/gtest.h>

#include "KodiFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "platform/RunLoop.h"
#include "protocols/KodiRequests.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

// A result page of count entries under key ("songs", "movies", "tvshows"), numbered from first;
// limitsTotal < 0 leaves out "limits".
std::string page(const char* key, int first, int count, int limitsTotal) {
    // The end is exclusive: first 300 and count 20 give the ids 300 to 319 and limits from 300 to
    // 320. A count of 0 gives an empty array, which is not the same as a reply without the array.
    std::string entries;
    for (int i = first; i < first + count; ++i) {
        if (!entries.empty()) entries += ",";
        entries += R"({"label":"Entry )" + std::to_string(i) + R"(","id":)" + std::to_string(i) + R"(,"artist":["Band"],"genre":["Jazz"]})";
    }
    std::string result = std::string("{\"") + key + "\":[" + entries + "]";
    if (limitsTotal >= 0)
        result += R"(,"limits":{"start":)" + std::to_string(first) + R"(,"end":)" + std::to_string(first + count) + R"(,"total":)" +
                  std::to_string(limitsTotal) + "}";
    // The result object is still open at this point, so the two closing braces end first the
    // result and then the whole reply.
    return R"({"id":1,"jsonrpc":"2.0","result":)" + result + "}}";
}

// Both numbers go in as text, in the same form in which the page requests carry them, with the end
// exclusive.
Dictionary range(int from, int to) { return Dictionary::make({{"param", std::to_string(from)}, {"param2", std::to_string(to)}}); }

// The codes of the feedback and, for lists, their sizes: "32009:150", "32052:{150/320}".
Lines reported(const KodiFamilyHarness& h) {
    Lines out;
    for (const RecordedFeedback& f : h.delegate.feedback) {
        // A value that is neither a list, a progress record nor an integer leaves the bare code,
        // so the details of one movie show as "32012".
        std::string text = std::to_string(f.code);
        if (f.value.isArray()) text += ":" + std::to_string(f.value.count());
        if (f.code == FeedbackBrowserFetchProgress)
            text += ":{" + f.value.objectForKey("current").description() + "/" + f.value.objectForKey("total").description() + "}";
        if (f.value.isInteger()) text += "=" + f.value.description();
        out.push_back(text);
    }
    return out;
}

void setCount(const KodiFamilyHarness& h, const char* key, std::int64_t count) {
    DeviceStatus::shared().setStatusObjectForDevice(Value(count), Value(h.device), key);
}

}  // namespace

TEST(KodiLibraryFeedback, CountReplies) {
    struct Case {
        const char* command;
        const char* param;
        const char* reply;
        Lines feedback;
        // Only the song, movie and TV show totals have a key here, and the paged loads take their
        // size from such a stored total.
        const char* statusKey;  // where the total is kept, or nullptr
        Value stored;
    };
    // A reply without "limits" counts as 0, and that 0 is stored too. For the now-playing count
    // the request's param picks the code, 0 giving 32046 and 1 giving 32047, while any other
    // number, such as the 2 here, reports nothing.
    const Case cases[] = {
        {".BROWSER SONGS COUNT STATUS", "", nullptr, {"32048=3"}, "songsCount", Value(3)},
        {".BROWSER MOVIES COUNT STATUS", "", R"({"result":{"limits":{"start":0,"end":1,"total":41}}})", {"32044=41"}, "moviesCount", Value(41)},
        {".BROWSER TVSHOWS COUNT STATUS", "", R"({"result":{"limits":{"total":7}}})", {"32049=7"}, "tvShowsCount", Value(7)},
        {".BROWSER TVSHOWS COUNT STATUS", "", R"({"result":{}})", {"32049=0"}, "tvShowsCount", Value(0)},
        {".BROWSER MUSIC VIDEOS COUNT STATUS", "", R"({"result":{"limits":{"total":2}}})", {"32045=2"}, nullptr, Value()},
        {".BROWSER NOW PLAYING COUNT STATUS", "0", R"({"result":{"limits":{"total":4}}})", {"32046=4"}, nullptr, Value()},
        {".BROWSER NOW PLAYING COUNT STATUS", "1", R"({"result":{"limits":{"total":4}}})", {"32047=4"}, nullptr, Value()},
        {".BROWSER NOW PLAYING COUNT STATUS", "2", R"({"result":{"limits":{"total":4}}})", {}, nullptr, Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.param);
        KodiFamilyHarness h;
        h.knowVersion();
        // A case without a reply text takes the recorded song count, which holds 3.
        h.deliver(c.reply ? c.reply : kodiFixture("songs-count.json"), c.command,
                  *c.param ? Dictionary::make({{"param", c.param}}) : Dictionary::make());
        EXPECT_EQ(reported(h), c.feedback);
        if (c.statusKey) {
            EXPECT_EQ(h.status(c.statusKey), c.stored);
        }
        // The silent case has no first feedback to look at, so the command is checked only where
        // one is expected.
        if (!c.feedback.empty()) {
            EXPECT_EQ(h.delegate.feedback[0].params.objectForKey("command"), Value(c.command));
        }
    }
}

TEST(KodiLibraryFeedback, ListReplies) {
    struct Case {
        const char* command;
        const char* param;
        const char* result;
        Lines feedback;
    };
    // Lists and single items differ when their field is missing: a movie set without details gives
    // an empty list (32011:0), while a file without details gives no feedback. An array field of
    // the wrong kind, as in "movies":"many", also counts as an empty list. A songs reply gives
    // four lists, artists, albums, genres and songs, and the first three are empty because no
    // reply has filled them here.
    const Case cases[] = {
        {".BROWSER PLAYLISTS AUDIO STATUS", "", R"({"files":[{"file":"a.m3u"},{"file":"b.m3u"}]})", {"32030:2"}},
        {".BROWSER PLAYLISTS VIDEO STATUS", "", R"({"files":[{"file":"a.m3u"}]})", {"32031:1"}},
        {".BROWSER NOW PLAYING STATUS", "0", R"({"items":[{"id":1},{"id":2},{"id":3}]})", {"32032:3"}},
        {".BROWSER NOW PLAYING STATUS", "1", R"({"items":[{"id":1}]})", {"32033:1"}},
        {".BROWSER NOW PLAYING STATUS", "5", R"({"items":[{"id":1}]})", {}},
        {".BROWSER MOVIES STATUS", "", R"({"movies":[{"movieid":1},{"movieid":2}]})", {"32009:2"}},
        {".BROWSER MOVIE SETS STATUS", "", R"({"sets":[{"setid":1}]})", {"32010:1"}},
        {".BROWSER MOVIE SET STATUS", "4", R"({"setdetails":{"movies":[{"movieid":1},{"movieid":2}]}})", {"32011:2"}},
        {".BROWSER MOVIE SET STATUS", "4", R"({})", {"32011:0"}},
        {".BROWSER MOVIE STATUS", "4", R"({"moviedetails":{"movieid":4,"title":"Heist"}})", {"32012"}},
        {".BROWSER TVSHOWS STATUS", "", R"({"tvshows":[{"tvshowid":1}]})", {"32013:1"}},
        {".BROWSER TVSHOWS SEASONS STATUS", "1", R"({"seasons":[{"season":1},{"season":2}]})", {"32014:2"}},
        {".BROWSER TVSHOWS EPISODES STATUS", "1", R"({"episodes":[{"episodeid":1}]})", {"32015:1"}},
        {".BROWSER TVSHOWS EPISODE STATUS", "1", R"({"episodedetails":{"episodeid":1}})", {"32016"}},
        {".BROWSER MUSIC VIDEOS STATUS", "", R"({"musicvideos":[{"musicvideoid":1}]})", {"32018:1"}},
        {".BROWSER PLAYLIST AUDIO STATUS", "special://a.m3u", R"({"files":[{"file":"x.mp3"},{"file":"y.mp3"}]})", {"32022:2"}},
        {".BROWSER PLAYLIST VIDEO STATUS", "special://v.m3u", R"({"files":[]})", {"32022:0"}},
        {".BROWSER FILE STATUS", "/m/a.mp3", R"({"filedetails":{"file":"/m/a.mp3","size":10}})", {"32023"}},
        {".BROWSER FILE STATUS", "/m/a.mp3", R"({})", {}},
        {".BROWSER SONGS STATUS", "", R"({"songs":[{"songid":1},{"songid":2}]})", {"32002:0", "32001:0", "32006:0", "32022:2"}},
        {".BROWSER MOVIES STATUS", "", R"({"movies":"many"})", {"32009:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.param + " " + c.result);
        KodiFamilyHarness h;
        h.knowVersion();
        const Dictionary params = *c.param ? Dictionary::make({{"param", c.param}}) : Dictionary::make();
        h.deliver(std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + c.result + "}", c.command, params);
        EXPECT_EQ(reported(h), c.feedback);
        for (const RecordedFeedback& f : h.delegate.feedback) {
            EXPECT_EQ(f.params.objectForKey("command"), Value(c.command));
            // An empty params dictionary is not passed on, and the feedback then has no "params"
            // at all.
            EXPECT_EQ(f.params.objectForKey("params"), params.empty() ? Value() : Value(params));
        }
        // None of these replies may start a load or ask for more by itself.
        EXPECT_EQ(h.sentCommands(), Lines{});
    }
}

TEST(KodiLibraryFeedback, MusicChainFromRecordedReplies) {
    KodiFamilyHarness h;
    h.knowVersion();
    // The count has to come before the genres reply, since the song load takes its size from the
    // stored total.
    h.deliver(kodiFixture("songs-count.json"), ".BROWSER SONGS COUNT STATUS", Dictionary::make());
    h.deliver(kodiFixture("artists.json"), ".BROWSER ARTISTS STATUS", Dictionary::make());
    h.deliver(kodiFixture("albums.json"), ".BROWSER ALBUMS STATUS", Dictionary::make());
    h.deliver(kodiFixture("genres.json"), ".BROWSER GENRES STATUS", Dictionary::make());
    // Each reply asks for the next step: artists for albums, albums for genres, and genres for the
    // first page of songs. With 3 songs one page from 0 to 3 covers them all.
    EXPECT_EQ(h.sentCommands(), (Lines{".BROWSER ALBUMS STATUS", ".BROWSER GENRES STATUS", ".BROWSER SONGS LIMITS STATUS param=0 param2=3"}));
    h.delegate.feedback.clear();
    h.deliver(kodiFixture("songs-page.json"), ".BROWSER SONGS LIMITS STATUS", range(0, 3));
    // The page that ends the load hands over all four lists at once, the songs last.
    EXPECT_EQ(reported(h), (Lines{"32002:2", "32001:2", "32006:2", "32022:3"}));
    EXPECT_EQ(h.delegate.feedback[0].value.objectAtIndex(1).objectForKey("artist"), Value("Solo Act"));
    EXPECT_EQ(h.delegate.feedback[3].value.objectAtIndex(2).objectForKey("title"), Value("Other Song"));

    // The load is over: the next genres reply starts a new one.
    h.deliver(kodiFixture("genres.json"), ".BROWSER GENRES STATUS", Dictionary::make());
    EXPECT_EQ(h.sentCommands().back(), ".BROWSER SONGS LIMITS STATUS param=0 param2=3");
    // Three requests of the first chain and the new page request make four; the genres reply did
    // not ask for anything else.
    EXPECT_EQ(h.sentCommands().size(), 4u);
}

TEST(KodiLibraryFeedback, SongsInPagesOf150) {
    KodiFamilyHarness h;
    h.knowVersion();
    // 320 songs split into 0 to 150, 150 to 300 and 300 to 320, the last page being cut at the
    // count.
    setCount(h, "songsCount", 320);
    h.deliver(kodiFixture("genres.json"), ".BROWSER GENRES STATUS", Dictionary::make());
    h.deliver(kodiFixture("genres.json"), ".BROWSER GENRES STATUS", Dictionary::make());  // a second start while loading: ignored
    h.deliver(page("songs", 0, 150, 320), ".BROWSER SONGS LIMITS STATUS", range(0, 150));
    h.deliver(page("songs", 150, 150, 320), ".BROWSER SONGS LIMITS STATUS", range(150, 300));
    h.deliver(page("songs", 300, 20, 320), ".BROWSER SONGS LIMITS STATUS", range(300, 320));
    // Two genres replies came in, but the page from 0 was asked for once. Each later request
    // follows from the page before it.
    EXPECT_EQ(h.sentCommands(), (Lines{".BROWSER SONGS LIMITS STATUS param=0 param2=150", ".BROWSER SONGS LIMITS STATUS param=150 param2=300",
                                       ".BROWSER SONGS LIMITS STATUS param=300 param2=320"}));
    // Progress is reported after a page that leaves more to fetch, so the last page brings the
    // lists and no 320/320. Artists and albums are empty because their replies were never
    // delivered.
    EXPECT_EQ(reported(h), (Lines{"32052:{150/320}", "32052:{300/320}", "32002:0", "32001:0", "32006:2", "32022:320"}));
    // The pages are joined in order, so the last of the 320 entries is number 319 from the third
    // page.
    EXPECT_EQ(h.delegate.feedback.back().value.objectAtIndex(319).objectForKey("id"), Value(319));
}

TEST(KodiLibraryFeedback, PagedLoadsEndOnEmptyFailedOrShortPagesAndOnAShrunkenLibrary) {
    struct Case {
        const char* name;
        std::string firstPage;  // the reply to the page 0 to 150 of 320 movies
        Lines feedback;
        Lines sent;             // after the first page request
        Value moviesCount;
    };
    // An empty, failed or arrayless page ends the load with what has come so far, here nothing,
    // and leaves the stored count at 320. A page of 100 where 150 were asked for ends it too. A
    // smaller total in the reply lowers the stored count: at 150 the load is complete, at 200 the
    // next page runs from 150 to 200. A larger total is not taken over, so with 900 the next page
    // is 150 to 300 and the progress still counts towards 320.
    const Case cases[] = {
        {"an empty page", page("movies", 0, 0, 320), {"32009:0"}, {}, Value(320)},
        {"a failed page", R"({"error":{"code":-32603,"message":"Internal error."}})", {"32009:0"}, {}, Value(320)},
        {"a page without its array", R"({"result":{"limits":{"total":320}}})", {"32009:0"}, {}, Value(320)},
        {"a short page: the library ended", page("movies", 0, 100, -1), {"32009:100"}, {}, Value(320)},
        {"the library shrank to what came", page("movies", 0, 150, 150), {"32009:150"}, {}, Value(150)},
        {"the library shrank, more to come", page("movies", 0, 150, 200), {"32052:{150/200}"},
         {".BROWSER MOVIES LIMITS STATUS param=150 param2=200"}, Value(200)},
        {"the library grew: the stored count holds", page("movies", 0, 150, 900), {"32052:{150/320}"},
         {".BROWSER MOVIES LIMITS STATUS param=150 param2=300"}, Value(320)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KodiFamilyHarness h;
        h.knowVersion();
        // The count has to be stored before the load starts, because the first request is cut to
        // it and a count of 0 asks for nothing.
        setCount(h, "moviesCount", 320);
        xbmcFetchMovies(*h.parser, h.device);
        // The assertion also protects the erase below, which needs the first request to be in the
        // list.
        ASSERT_EQ(h.sentCommands(), Lines{".BROWSER MOVIES LIMITS STATUS param=0 param2=150"});
        h.deliver(c.firstPage, ".BROWSER MOVIES LIMITS STATUS", range(0, 150));
        EXPECT_EQ(reported(h), c.feedback);
        Lines sent = h.sentCommands();
        sent.erase(sent.begin());
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(h.status("moviesCount"), c.moviesCount);
        // Once ended, a new load can start.
        if (c.sent.empty()) {
            // A start is ignored while a load runs, so a second request in the queue proves that
            // the end of the first load was noted, also after a failed page.
            xbmcFetchMovies(*h.parser, h.device);
            EXPECT_EQ(h.sentCommands().size(), 2u);
        }
    }
}

TEST(KodiLibraryFeedback, StrayPagesAndTVShows) {
    KodiFamilyHarness h;
    h.knowVersion();
    h.deliver(page("tvshows", 0, 3, 3), ".BROWSER TVSHOWS LIMITS STATUS", range(0, 3));
    EXPECT_EQ(reported(h), Lines{});  // no load runs: nothing made up from a late page
    setCount(h, "tvShowsCount", 3);
    xbmcFetchTVShows(*h.parser, h.device);
    h.deliver(page("tvshows", 0, 3, 3), ".BROWSER TVSHOWS LIMITS STATUS", range(0, 3));
    EXPECT_EQ(reported(h), Lines{"32013:3"});
    setCount(h, "tvShowsCount", 0);
    // The list below still holds only the request of the load before, so a count of 0 has sent
    // none.
    xbmcFetchTVShows(*h.parser, h.device);  // nothing to load
    EXPECT_EQ(h.sentCommands(), Lines{".BROWSER TVSHOWS LIMITS STATUS param=0 param2=3"});
}

TEST(KodiLibraryFeedback, FileBrowserOnAPOSIXPlayer) {
    KodiFamilyHarness h;
    h.knowVersion();
    const Dictionary folder = Dictionary::make({{"param", "/media/kodi-replies/music/"}});
    h.deliver(kodiFixture("files.json"), ".BROWSER FILES STATUS", folder);
    // The paths in the listing tell the kind of player: 1 is kept for paths with forward slashes
    // and 2 for Windows paths.
    EXPECT_EQ(h.status("serverFileType"), Value(1));
    EXPECT_EQ(reported(h), Lines{"32022:3"});
    EXPECT_EQ(h.delegate.feedback[0].value.objectAtIndex(2).objectForKey("label"), Value("01 First Light.mp3"));
}

TEST(KodiLibraryFeedback, FileBrowserProbesTheDrivesOfAWindowsPlayer) {
    KodiFamilyHarness h;
    h.knowVersion();
    // The param says which listing a reply belongs to, and so which drive has just been probed.
    auto listing = [&](const char* path, const std::string& reply) {
        h.deliver(reply, ".BROWSER FILES STATUS", Dictionary::make({{"param", path}}));
    };
    // In the raw string the JSON keeps its doubled backslashes, so the parsed path is C:\Music\,
    // which marks a Windows player.
    const std::string drive = R"({"result":{"files":[{"file":"C:\\Music\\","filetype":"directory"}]}})";
    const std::string missing = kodiFixture("files-missing.json");
    // The first listing of the top level settles the kind of player and starts the probing with C:
    // instead of reporting the files.
    listing("/", drive);
    EXPECT_EQ(h.status("serverFileType"), Value(2));
    listing("C:", drive);
    listing("D:", missing);
    listing("E:", drive);
    // An answer moves the probing on to the next letter whether the drive exists or not: the
    // missing D: is followed by E: just as C: was followed by D:.
    EXPECT_EQ(h.sentCommands(), (Lines{".BROWSER FILES STATUS param=C:", ".BROWSER FILES STATUS param=D:", ".BROWSER FILES STATUS param=E:",
                                       ".BROWSER FILES STATUS param=F:"}));
    EXPECT_EQ(reported(h), Lines{});
    // The test jumps from E: to Z: without answering the letters between. The end depends on the
    // letter of the reply, and of the drives asked about only C: and E: have answered, which gives
    // the two entries.
    listing("Z:", missing);  // the last drive: the drives that answered are the root
    EXPECT_EQ(reported(h), Lines{"32022:2"});
    // E: comes second because the missing D: was left out of the list.
    EXPECT_EQ(h.status("serverDriveList").objectAtIndex(1).objectForKey("name"), Value("E:"));
    // A folder of a drive is an ordinary listing.
    h.delegate.feedback.clear();
    listing("C:/Music/", drive);
    EXPECT_EQ(reported(h), Lines{"32022:1"});
}

TEST(KodiLibraryFeedback, AFailedListingResetsTheBrowserRootOnce) {
    struct Case {
        const char* name;
        Value version;
        Lines sentAfterSecondFailure;
        Value fileType;
    };
    // Only a version above 6.14.0 probes: 6.14.1 asks for C: and changes the file type to 2, while
    // 6.14.0 itself sends nothing and keeps 1.
    const Case cases[] = {
        {"a newer API probes the drives", Value(Dictionary::make({{"major", 6}, {"minor", 14}, {"patch", 1}})), {".BROWSER FILES STATUS param=C:"},
         Value(2)},
        {"API 6.14.0 does not", Value(Dictionary::make({{"major", 6}, {"minor", 14}, {"patch", 0}})), {}, Value(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KodiFamilyHarness h;
        DeviceStatus::shared().setStatusObjectForDevice(c.version, Value(h.device), "serverVersionDict");
        // Starting with type 1 makes the change to 2 visible as the work of the second failure.
        DeviceStatus::shared().setStatusObjectForDevice(Value(1), Value(h.device), "serverFileType");
        const Dictionary root = Dictionary::make({{"param", "/gone/"}});
        // The first failure sets a flag and falls back to the root. With the flag already set, the
        // second failure does not ask for the root again.
        h.deliver(kodiFixture("files-missing.json"), ".BROWSER FILES STATUS", root);
        EXPECT_EQ(h.status("mediaBrowserReset"), Value(true));
        // The listing is asked for again a moment later.
        EXPECT_TRUE(RunLoop::current()->runUntil([&] { return !h.sentCommands().empty(); }, 5.0));
        EXPECT_EQ(h.sentCommands(), Lines{".BROWSER FILES STATUS param=/"}) << "no saved root: the top level";
        const std::size_t before = h.sentCommands().size();
        h.deliver(kodiFixture("files-missing.json"), ".BROWSER FILES STATUS", root);
        Lines after = h.sentCommands();
        // The requests queued before the second failure are cut off, so that only its own remain
        // to be compared.
        after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(after, c.sentAfterSecondFailure);
        EXPECT_EQ(h.status("serverFileType"), c.fileType);
        EXPECT_EQ(reported(h), Lines{});
    }
}

TEST(KodiLibraryFeedback, TheInstalledReadersMakeTheItems) {
    // Artists by name only; finalizing drops every genre (as genres without songs are dropped).
    struct ArtistNames final : KodiLibraryReaders {
        Array artists(const Array& entries, const Dictionary&) const override {
            MutableArray names = MutableArray::make();
            for (const Value& entry : entries) names.addObject(entry.objectForKey("artist"));
            return names.copy();
        }
        Array trackListFinalize(const Array& tracks, KodiMusicLibrary& library) const override {
            // The library comes in by reference, so emptying the genres here changes the list that
            // is reported afterwards as 32006.
            library.genres = Array::make();
            return tracks;
        }
    };
    // The readers are shared by the whole process. The destructor takes these out again however
    // the test ends, so later tests do not meet them.
    struct Restore {
        ~Restore() { KodiLibraryReaders::install(nullptr); }
    } restore;
    KodiLibraryReaders::install(std::make_shared<ArtistNames>());
    KodiFamilyHarness h;
    h.knowVersion();
    h.deliver(kodiFixture("artists.json"), ".BROWSER ARTISTS STATUS", Dictionary::make());
    h.deliver(kodiFixture("genres.json"), ".BROWSER GENRES STATUS", Dictionary::make());  // no "songsCount": no load
    h.deliver(kodiFixture("songs-page.json"), ".BROWSER SONGS STATUS", Dictionary::make());
    // The two artists come from the reader above, the albums are empty because no albums reply was
    // delivered, the genres were dropped by the finalizing step, and the 3 songs are passed
    // through unchanged.
    EXPECT_EQ(reported(h), (Lines{"32002:2", "32001:0", "32006:0", "32022:3"}));
    EXPECT_EQ(h.delegate.feedback[0].value, Value(Array::make({"The Testers", "Solo Act"})));
    // The artists reply asked for the albums as usual; without a song count the genres reply added
    // no page request.
    EXPECT_EQ(h.sentCommands(), (Lines{".BROWSER ALBUMS STATUS"}));
}

TEST(KodiLibraryFeedback, ReadersMayBeInstalledWhileRepliesArrive) {
    KodiFamilyHarness h;
    h.knowVersion();
    const std::string movies = R"({"result":{"movies":[{"movieid":1},{"movieid":2}]}})";
    // The thread does nothing but install readers and does not touch the harness, so the replies
    // are all delivered on the test's own thread.
    std::thread installer([] {
        // The turns alternate between no reader object and a plain base object. Both make the same
        // items, so the result does not depend on which one a reply meets.
        for (int i = 0; i < 200; ++i) KodiLibraryReaders::install(i % 2 ? std::make_shared<const KodiLibraryReaders>() : nullptr);
    });
    for (int i = 0; i < 200; ++i) h.deliver(movies, ".BROWSER MOVIES STATUS", Dictionary::make());
    // Joining comes first, so that no late turn of the thread can put a reader object back after
    // the final install.
    installer.join();
    KodiLibraryReaders::install(nullptr);
    // Each of the 200 replies gives one list of 2 movies; a lost reply or a half-read list would
    // break the comparison.
    EXPECT_EQ(reported(h), Lines(200, "32009:2"));
}
