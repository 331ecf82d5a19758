// The Kodi readers installed as the agent installs them, fed through the feedback dispatcher: the
// music chain, the file browser's requests and root, and Kodi itself (tests/fixtures/kodi's
// recording script run against the installed player).
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "medialibrary/KodiFileBrowser.h"
#include "medialibrary/KodiLibraryRequests.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "protocols/KodiRequests.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Entries in `more` are set after the defaults, so one with the same key replaces the default.
Dictionary kodiDispatchDevice(std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    MutableDictionary device = MutableDictionary::make({{"uuid", "KODI-DISPATCH-1"}, {"type", 13}, {"method", "http"}, {"brand", "XBMC"},
                                                        {"codesetuuid", kCodeSetXBMC}, {"address", "127.0.0.1"},
                                                        {"port", mediaLibraryRefusingPort()}});
    for (const auto& [key, value] : more) device.setObject(value, key);
    return device.copy();
}

// The tests compare command names and parameters, so one short text serves as the wire form
// throughout. A test that sends further commands adds them to a copy, as RequestsOfTheGuide does.
const KodiPlexVLCHarness::Codes kKodiDispatchCodes = {
    {".VERSION STATUS", "REQ"}, {".BROWSER ALBUMS STATUS", "REQ"}, {".BROWSER GENRES STATUS", "REQ"},
    {".BROWSER SONGS LIMITS STATUS", "REQ"}, {".BROWSER FILES STATUS", "REQ"}, {".BROWSER FILE STATUS", "REQ"},
};

// Declare it before the harness: it is then destroyed after it, and the readers stay installed for
// as long as the harness lives. Removing them keeps later tests from seeing them.
struct InstalledKodiReaders {
    InstalledKodiReaders() { KodiMediaLibraryReaders::install(); }
    ~InstalledKodiReaders() { KodiLibraryReaders::install(nullptr); }
};

// Writes the version straight into the device's status, so a test can begin without first feeding
// a version reply.
void knowKodiVersion(const Dictionary& device, std::int64_t major = 12) {
    DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", major}, {"minor", 0}, {"patch", 0}})), Value(device),
                                                    "serverVersionDict");
}

Value kodiDispatchJSON(const std::string& text) { return JSONSerialization::JSONObjectWithData(bytesFromString(text), 0, nullptr); }

// The music chain over the replies of one recording: the four lists reach the guide together.
void checkRecordedMusicAndFiles(const fs::path& directory) {
    SCOPED_TRACE(directory.string());
    InstalledKodiReaders installed;
    KodiPlexVLCHarness h(kodiDispatchDevice(), kKodiDispatchCodes);
    knowKodiVersion(h.device);
    // The order matters, because each list's reply sets off the request for the next: artists ask
    // for albums, albums for genres, genres for the songs. The recorded count of 3 is below the
    // page size of 150, so one page from 0 to 3 covers the songs.
    for (const auto& [file, command] : std::vector<std::pair<const char*, const char*>>{{"songs-count.json", ".BROWSER SONGS COUNT STATUS"},
                                                                                        {"artists.json", ".BROWSER ARTISTS STATUS"},
                                                                                        {"albums.json", ".BROWSER ALBUMS STATUS"},
                                                                                        {"genres.json", ".BROWSER GENRES STATUS"}})
        h.deliver(readText(directory / file), command);
    EXPECT_EQ(h.sentTo(h.device), (Lines{".BROWSER ALBUMS STATUS", ".BROWSER GENRES STATUS", ".BROWSER SONGS LIMITS STATUS param=0 param2=3"}));
    // Forgets what the earlier replies reported, so that the positions used below count from the
    // songs page.
    h.delegate.feedback.clear();
    h.deliver(readText(directory / "songs-page.json"), ".BROWSER SONGS LIMITS STATUS", Dictionary::make({{"param", "0"}, {"param2", "3"}}));
    // Each entry is a feedback code and its number of items. The assertion also guards the
    // indexing that follows: albums are at 1, genres at 2 and songs at 3.
    ASSERT_EQ(h.reported(), (Lines{"32002:2", "32001:2", "32006:2", "32022:3"}));
    const Array tracks = *h.delegate.feedback[3].value.asArray();
    EXPECT_EQ(tracks.objectAtIndex(0).objectForKey("name"), Value("First Light"));
    for (const Value& album : *h.delegate.feedback[1].value.asArray()) EXPECT_FALSE(album.objectForKey("trackCount").isNil()) << album;
    for (const Value& genre : *h.delegate.feedback[2].value.asArray()) EXPECT_EQ(genre.objectForKey("albumCount"), Value(1)) << genre;

    // The folder of the three songs, as the browser shows it.
    h.delegate.feedback.clear();
    // The folder is taken from the recording itself, since a fresh recording may lie in another
    // directory. Cutting after the last slash turns "/a/b/x.mp3" into "/a/b/", the form in which
    // the browser asks for a folder.
    const std::string folder = *kodiDispatchJSON(readText(directory / "files.json")).objectForKey("result").objectForKey("files").objectAtIndex(0).objectForKey("file").asString();
    const std::string listed = folder.substr(0, folder.rfind('/') + 1);
    h.deliver(readText(directory / "files.json"), ".BROWSER FILES STATUS", Dictionary::make({{"param", listed}}));
    // Four rows for three songs: the browser puts a row leading to the parent folder in front.
    ASSERT_EQ(h.reported(), Lines{"32022:4"});
    const Array items = *h.delegate.feedback[0].value.asArray();
    EXPECT_EQ(items.objectAtIndex(0).objectForKey("path"), Value(listed + ".."));
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("fileType"), Value(2));
    // Paths with forward slashes set the type to 1. The tests below show the other values: 2 for
    // paths with a drive letter, and 0 while no listing has shown a path.
    EXPECT_EQ(h.status("serverFileType"), Value(1));
}

}  // namespace

TEST(KodiMediaLibraryDispatch, RecordedMusicAndFiles) { checkRecordedMusicAndFiles(fixturesDirectory() / "kodi"); }

TEST(KodiMediaLibraryDispatch, InstalledKodiBrowseAndPlay) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"Xvfb", "ffmpeg", "curl", "python3", "unshare", "/usr/lib/x86_64-linux-gnu/kodi/kodi.bin"}, &whyNot))
        GTEST_SKIP() << "Kodi not run: " << whyNot;
    const fs::path out = LocalServers::makeDirectory("kodi-library-replies");
    const std::string script = (fixturesDirectory() / "kodi" / "record-replies.sh").string();
    // The command goes through a shell, hence the quotes around the paths. Output and errors land
    // in script.log, which the skip and the failure below print.
    const int status = runCommand("'" + script + "' '" + out.string() + "' > '" + out.string() + "/script.log' 2>&1");
    // Exit status 77 is treated as "cannot run here" and skips the test, while other non-zero
    // values fail it.
    if (status == 77) GTEST_SKIP() << readText(out / "script.log");
    ASSERT_EQ(status, 0) << readText(out / "script.log");
    checkRecordedMusicAndFiles(out);
    // What played is the song the library lists first.
    EXPECT_NE(readText(out / "player-item.json").find("First Light"), std::string::npos);
}

TEST(KodiMediaLibraryDispatch, GoingUpAFolder) {
    struct Case {
        const char* path;
        std::int64_t fileType;
        const char* sent;
        bool drivesForgotten;  // only going up from the top forgets them
    };
    // A trailing ".." removes itself and the folder before it, so "/media/music/.." asks for
    // "/media/". With nothing left to remove, the file type decides: type 1 asks for "/", type 2
    // begins again with drive C:. Backslashes come out as forward slashes, as in "C:/" for the
    // Music folder's parent, and a path without ".." is sent unchanged.
    const Case cases[] = {
        {"/media/music/..", 1, ".BROWSER FILES STATUS param=/media/", false},
        {"/media/..", 1, ".BROWSER FILES STATUS param=/", false},
        {"..", 1, ".BROWSER FILES STATUS param=/", true},
        {"..", 2, ".BROWSER FILES STATUS param=C:", true},
        {"C:\\Music\\..", 2, ".BROWSER FILES STATUS param=C:/", false},
        {"C:/..", 2, ".BROWSER FILES STATUS param=C:", true},
        {"/media/music/", 1, ".BROWSER FILES STATUS param=/media/music/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KodiPlexVLCHarness h(kodiDispatchDevice(), kKodiDispatchCodes);
        DeviceStatus::shared().setStatusObjectForDevice(Value(c.fileType), Value(h.device), "serverFileType");
        // Put there so that the check below can tell whether the call cleared the list or left it
        // alone.
        DeviceStatus::shared().setStatusObjectForDevice(Value(Array::make({"C:"})), Value(h.device), "serverDriveList");
        KodiFileBrowser::fetchListForPath(*h.parser, h.device, c.path);
        EXPECT_EQ(h.sentTo(h.device), Lines{c.sent});
        EXPECT_EQ(h.status("serverDriveList").isNil(), c.drivesForgotten);
    }
    // Three calls but two requests: an empty path sends nothing, and fetchList without a saved
    // root asks for "/".
    KodiPlexVLCHarness h(kodiDispatchDevice(), kKodiDispatchCodes);
    KodiFileBrowser::fetchListForPath(*h.parser, h.device, "");
    KodiFileBrowser::fetchFileDetailsForFile(*h.parser, h.device, "/m/a.mp3");
    KodiFileBrowser::fetchList(*h.parser, h.device);
    EXPECT_EQ(h.sentTo(h.device), (Lines{".BROWSER FILE STATUS param=/m/a.mp3 param2=files", ".BROWSER FILES STATUS param=/"}));
}

// With file type 2, the reply for "/" is not shown but starts a search for drives. Each drive's
// reply, whether a listing or an error, leads to the request for the next letter, and the guide
// hears nothing until Z: is answered.
TEST(KodiMediaLibraryDispatch, WindowsDrivesAreProbedOneByOne) {
    InstalledKodiReaders installed;
    KodiPlexVLCHarness h(kodiDispatchDevice(), kKodiDispatchCodes);
    knowKodiVersion(h.device);
    DeviceStatus::shared().setStatusObjectForDevice(Value(2), Value(h.device), "serverFileType");
    const std::string listing = R"({"result":{"files":[{"label":"x","file":"C:\\x\\","filetype":"directory"}]}})";
    const std::string missing = R"({"error":{"code":-32602,"message":"Invalid params."}})";
    h.deliver(listing, ".BROWSER FILES STATUS", Dictionary::make({{"param", "/"}}));
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        const std::string drive = std::string(1, letter) + ":";
        // The params name the drive being answered, which is how a reply is matched to its letter.
        // C: and E: answer with a listing and the rest with an error, so two drives are reported.
        h.deliver(letter == 'C' || letter == 'E' ? listing : missing, ".BROWSER FILES STATUS", Dictionary::make({{"param", drive}}));
    }
    ASSERT_EQ(h.reported(), Lines{"32022:2"});
    EXPECT_EQ(h.delegate.feedback[0].value,
              Value(Array::make({Value(Dictionary::make({{"name", "C:"}, {"path", "C:/"}, {"isRootPathItem", true}, {"fileType", 1}})),
                                 Value(Dictionary::make({{"name", "E:"}, {"path", "E:/"}, {"isRootPathItem", true}, {"fileType", 1}}))})));
    // The reply for "/" asks for C:, and the 23 replies from C: to Y: each ask for the next
    // letter, which makes 24. The reply for Z: asks for nothing more.
    EXPECT_EQ(h.sentTo(h.device).size(), 24u) << "C: to Z:, one request each";
}

TEST(KodiMediaLibraryDispatch, ThePathTypeIsLearnedFromTheFirstListingThatShowsIt) {
    InstalledKodiReaders installed;
    KodiPlexVLCHarness h(kodiDispatchDevice(), kKodiDispatchCodes);
    knowKodiVersion(h.device);
    // An empty listing has no path to judge by, so the type stays 0 and the question is left open
    // for the next listing.
    h.deliver(R"({"result":{"files":[]}})", ".BROWSER FILES STATUS", Dictionary::make({{"param", "/"}}));
    EXPECT_EQ(h.status("serverFileType"), Value(0));
    // The drive letter in the path settles the type as 2. The same reply then starts the drive
    // search, which begins at C: even though the path shown was on D:.
    h.deliver(R"({"result":{"files":[{"label":"D","file":"D:\\Films\\","filetype":"directory"}]}})", ".BROWSER FILES STATUS",
              Dictionary::make({{"param", "/"}}));
    EXPECT_EQ(h.status("serverFileType"), Value(2));
    EXPECT_EQ(h.sentTo(h.device), Lines{".BROWSER FILES STATUS param=C:"}) << "a Windows player's root is its drives";
}

// Toggling saves the folder's path as filebrowserroot in the device's configuration, and toggling
// again without a path removes it. The checks read configuredDevice because h.device is the record
// the test started with and does not follow the change.
TEST(KodiMediaLibraryDispatch, TheSavedRootAndItsReset) {
    InstalledKodiReaders installed;
    KodiPlexVLCHarness h(kodiDispatchDevice(), kKodiDispatchCodes);
    knowKodiVersion(h.device);
    const Dictionary music = Dictionary::make({{"name", "Music"}, {"path", "/media/Music/"}});
    EXPECT_FALSE(KodiFileBrowser::isCurrentBrowserRoot(*h.parser, music));
    EXPECT_TRUE(KodiFileBrowser::toggleCurrentBrowserRoot(*h.parser, music));
    EXPECT_EQ(h.configuredDevice().objectForKey("filebrowserroot"), Value("/media/Music/"));
    EXPECT_TRUE(KodiFileBrowser::isCurrentBrowserRoot(*h.parser, music)) << "the activity took the configuration's record";
    EXPECT_FALSE(KodiFileBrowser::toggleCurrentBrowserRoot(*h.parser, Dictionary::make({{"name", "no path"}})));
    EXPECT_EQ(h.configuredDevice().objectForKey("filebrowserroot"), Value());

    // A saved root the player cannot list is dropped once, and the top level listed instead.
    KodiFileBrowser::toggleCurrentBrowserRoot(*h.parser, music);
    // Type 1 makes the top level "/"; with type 2 the fallback would be a search through the
    // drives.
    DeviceStatus::shared().setStatusObjectForDevice(Value(1), Value(h.device), "serverFileType");
    h.deliver(R"({"error":{"code":-32602,"message":"Invalid params."}})", ".BROWSER FILES STATUS", Dictionary::make({{"param", "/media/Music/"}}));
    EXPECT_EQ(h.configuredDevice().objectForKey("filebrowserroot"), Value());
    // The request for the top level may come on a later turn of the run loop, so the test waits
    // for it, for up to five seconds.
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return !h.sentTo(h.device).empty(); }, 5.0));
    EXPECT_EQ(h.sentTo(h.device), Lines{".BROWSER FILES STATUS param=/"});
}

TEST(KodiMediaLibraryDispatch, ALostPageIsAskedAgainThenTheLoadEnds) {
    InstalledKodiReaders installed;
    KodiPlexVLCHarness h(kodiDispatchDevice(), kKodiDispatchCodes);
    knowKodiVersion(h.device);
    // A tenth of a second for each page keeps the three attempts short. It is set before the load
    // starts, so the first request already uses it.
    h.parser->familyState<KodiFamilyState>().pageTimeout = 0.1;
    // With 200 songs known, the load needs two pages, 0 to 150 and 150 to 200. The second must not
    // be asked for until the first has been answered.
    DeviceStatus::shared().setStatusObjectForDevice(Value(200), Value(h.device), "songsCount");
    xbmcFetchSongs(*h.parser, h.device);
    const std::string firstPage = ".BROWSER SONGS LIMITS STATUS param=0 param2=150";
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !h.delegate.statuses.empty(); }, 5.0));
    // The page is requested once and repeated twice. When the third attempt also times out, the
    // load ends with a single status that names the lost page's starting position, 0.
    EXPECT_EQ(h.sentTo(h.device), (Lines{firstPage, firstPage, firstPage}));
    EXPECT_EQ(h.delegate.statuses[0].status, 2);
    EXPECT_EQ(h.delegate.statuses[0].value, Value(408));
    EXPECT_EQ(h.delegate.statuses[0].lastCommand.objectForKey("param"), Value("0"));
    // Three timeouts long, so a further repeat would have shown up by now.
    RunLoop::current()->runForInterval(0.3);
    EXPECT_EQ(h.sentTo(h.device).size(), 3u) << "no more requests once the load ended";
    xbmcFetchSongs(*h.parser, h.device);
    EXPECT_EQ(h.sentTo(h.device).size(), 4u) << "a new load starts";

    // A page that is answered is not asked again; the next one is watched on its own.
    std::string page = R"({"result":{"songs":[)";
    // Makes a full page of 150 songs with ids 0 to 149; the comma goes before each entry but the
    // first, which keeps the JSON valid.
    for (int i = 0; i < 150; ++i) page += std::string(i ? "," : "") + R"({"label":"s","album":"a","albumid":1,"songid":)" + std::to_string(i) + "}";
    page += "]}}";
    h.deliver(page, ".BROWSER SONGS LIMITS STATUS", Dictionary::make({{"param", "0"}, {"param2", "150"}}));
    // Asked for 50 songs, the player returns one. The load still ends here, because the page
    // reaches the count of 200, not because of how many songs came.
    h.deliver(R"({"result":{"songs":[{"label":"t","album":"a","albumid":1,"songid":500}]}})", ".BROWSER SONGS LIMITS STATUS",
              Dictionary::make({{"param", "150"}, {"param2", "200"}}));
    // Four timeouts long, so a page still being watched after its answer would be requested again
    // and raise the count above 5.
    RunLoop::current()->runForInterval(0.4);
    EXPECT_EQ(h.sentTo(h.device).size(), 5u);
    EXPECT_EQ(h.delegate.statuses.size(), 1u);
    // The 151 songs are the 150 of the first page and the one of the second. Artists, albums and
    // genres report 0 because this test never fed those lists.
    EXPECT_EQ(h.reported(), (Lines{"32052", "32002:0", "32001:0", "32006:0", "32022:151"}));
}

TEST(KodiMediaLibraryDispatch, RequestsOfTheGuide) {
    KodiPlexVLCHarness::Codes codes = kKodiDispatchCodes;
    for (const char* command : {".BROWSER PLAYLIST ADD", ".BROWSER SET MOVIE PLAYED STATUS", ".BROWSER SET TVSHOWS EPISODE PLAYED STATUS", ".PLAY STATUS",
                                ".BROWSER MOVIE STATUS", ".BROWSER TVSHOWS SEASONS STATUS", ".BROWSER PLAYLIST ITEM SET"})
        codes.push_back({command, "REQ"});
    struct Case {
        // The name labels a failure, send makes the calls under test, and sent holds the requests
        // expected in order. An empty list means that nothing may go out.
        const char* name;
        std::function<void(KodiPlexVLCHarness&)> send;
        Lines sent;
    };
    const Case cases[] = {
        {"a file goes into the body as a JSON string",
         [](KodiPlexVLCHarness& h) { KodiLibraryRequests::addItemToQueue(*h.parser, h.device, "file", "/music/a \"b\".mp3", 0); },
         {R"(.BROWSER PLAYLIST ADD param=0 param2=file param3="/music/a \"b\".mp3")"}},
        {"a song id goes in as it is", [](KodiPlexVLCHarness& h) { KodiLibraryRequests::addItemToQueue(*h.parser, h.device, "songid", "12", 1); },
         {".BROWSER PLAYLIST ADD param=1 param2=songid param3=12"}},
        {"nothing without an id", [](KodiPlexVLCHarness& h) { KodiLibraryRequests::addItemToQueue(*h.parser, h.device, "file", "", 0); }, {}},
        {"never played, older player: null",
         [](KodiPlexVLCHarness& h) {
             // Patch 4 against patch 5 of 6.13 is the boundary under test, so the version
             // comparison has to take in the patch number. Without a date, the older player gets
             // "null" in quotes and the newer one an empty pair of quotes.
             DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", 6}, {"minor", 13}, {"patch", 4}})), Value(h.device), "serverVersionDict");
             KodiLibraryRequests::setItemPlayCount(*h.parser, h.device, 0, "", Dictionary::make({{"mediaKind", 1}, {"id", 5}}));
         },
         {R"(.BROWSER SET MOVIE PLAYED STATUS param=5 param2=0 param3="null")"}},
        {"never played, newer player: an empty string",
         [](KodiPlexVLCHarness& h) {
             DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", 6}, {"minor", 13}, {"patch", 5}})), Value(h.device), "serverVersionDict");
             // An episode is addressed by its episodeId, while the film above used id; mediaKind
             // decides which field and which command are used.
             KodiLibraryRequests::setItemPlayCount(*h.parser, h.device, 1, "", Dictionary::make({{"mediaKind", 4}, {"episodeId", 9}}));
         },
         {R"(.BROWSER SET TVSHOWS EPISODE PLAYED STATUS param=9 param2=1 param3="")"}},
        {"a song gets no play count", [](KodiPlexVLCHarness& h) { KodiLibraryRequests::setItemPlayCount(*h.parser, h.device, 1, "x", Dictionary::make({{"mediaKind", 0}, {"id", 1}})); },
         {}},
        {"a path under the player's prefix",
         [](KodiPlexVLCHarness& h) {
             // The prefix goes into a copy of the device, and the command still appears on
             // h.device's connection. In the path it takes the place of the leading "/Volumes",
             // and "/Media/Film.mkv" is kept.
             MutableDictionary prefixed = h.device.mutableCopy();
             prefixed.setObject(Value("smb://nas/share"), "mp");
             KodiLibraryRequests::mediaPlayItemID(*h.parser, prefixed.copy(), "/Volumes/Media/Film.mkv");
         },
         {".PLAY STATUS param=smb://nas/share/Media/Film.mkv"}},
        {"details only for an id", [](KodiPlexVLCHarness& h) {
             // An id of 0 counts as no id, so of the two film calls only the one with 7 sends a
             // request.
             KodiLibraryRequests::fetchMovieDetailsForItem(*h.parser, h.device, Dictionary::make({{"id", 0}}));
             KodiLibraryRequests::fetchMovieDetailsForItem(*h.parser, h.device, Dictionary::make({{"id", 7}}));
             EXPECT_FALSE(KodiLibraryRequests::fetchTVShowSeasonsForItem(*h.parser, h.device, Dictionary::make()));
             // The position comes before the playlist in this call but after it in the request:
             // position 3 in playlist 1 goes out as param=1 param2=3.
             KodiLibraryRequests::playPositionInQueue(*h.parser, h.device, 3, 1);
         },
         {".BROWSER MOVIE STATUS param=7", ".BROWSER PLAYLIST ITEM SET param=1 param2=3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that requests from one case are not counted in the next.
        KodiPlexVLCHarness h(kodiDispatchDevice(), codes);
        c.send(h);
        EXPECT_EQ(h.sentTo(h.device), c.sent);
    }
}
