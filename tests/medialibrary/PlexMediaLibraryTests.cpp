// The Plex Media Server's media containers (tests/fixtures/medialibrary-plex, written after the
// server's documents) through the readers and the reply router, the queries the library builds,
// and a fake server on loopback answering the requests the hub sends over its connection.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/XMLElementTree.h"
#include "medialibrary/PlexMediaContainerReaders.h"
#include "medialibrary/PlexMediaServerLibrary.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "protocols/PlexServerFeedback.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The uuid is the same in every test, so status kept for this device can carry over from one to
// the next. Tests that check status reset it first.
Dictionary plexServer(std::int64_t port) {
    return Dictionary::make({{"uuid", "PLEX-SERVER-1"}, {"type", 1}, {"method", "http"}, {"brand", "Plex"}, {"codesetuuid", kCodeSetPlexMediaServer},
                             {"address", "127.0.0.1"}, {"port", port}});
}

// Gives the root element the readers take, or nil when the text yields no parser.
Value plexContainer(const std::string& fixture) {
    const auto xml = XMLParser::initWithXMLString(mediaLibraryFixture("medialibrary-plex/" + fixture));
    // A non-fatal check, because fatal gtest assertions cannot be used in a function that returns
    // a value. The fixture's name appears in the failure.
    EXPECT_TRUE(xml && xml->parse()) << fixture;
    return xml ? xml->elementForXMLPath("/MediaContainer") : Value();
}

Value plexRecord(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// Uses each field's description, so numbers compare as text: a type of 1 becomes "1". The key can
// be changed to list another field in the same way.
std::vector<std::string> namesOf(const Array& records, const char* key = "name") {
    std::vector<std::string> names;
    for (const Value& record : records) names.push_back(record.objectForKey(key).description());
    return names;
}

// The reply handler is installed process-wide, so the destructor takes it out again and later
// tests start without it.
struct InstalledPlexLibrary {
    InstalledPlexLibrary() { PlexMediaServerLibrary::install(); }
    ~InstalledPlexLibrary() { PlexServerReplies::install(nullptr); }
};

// Wire forms for the server's requests. In the play-queue code, ## goes out as the complete query
// text, which the last check of the loopback test depends on.
const KodiPlexVLCHarness::Codes kPlexServerCodes = {
    {".BROWSER PLAYLIST STATUS", "GET /library/sections"},
    {".BROWSER PLAYLISTS STATUS", "GET /playlists"},
    {".BROWSER ITEMS STATUS", "GET /library/sections/##/$$"},
    {".BROWSER METADATA STATUS", "GET /library/metadata/##"},
    {".BROWSER SUBITEMS STATUS", "GET /library/metadata/##/$$"},
    {".BROWSER PLAYLISTS SUBITEMS STATUS", "GET /playlists/##/$$"},
    {".BROWSER SERVER STATUS", "GET /servers"},
    {".NOW PLAYING STATUS", "GET /library/metadata/##"},
    {".PLAYQUEUE CREATE INTERNAL", "POST /playQueues?##"},
    {".BROWSER SET ITEM PLAYED STATUS", "GET /:/##?key=$$&identifier=com.plexapp.plugins.library"},
};

}  // namespace

TEST(PlexMediaContainerReaders, SectionsAndPlaylists) {
    // The id lists checked below are kept in the shared status, so whatever an earlier test left
    // there has to go first.
    DeviceStatus::shared().resetForTesting();
    const Dictionary server = plexServer(32400);
    const PlexMediaContainerReaders readers(server);
    LogCapture log;
    // Whole records are compared, so an extra field fails as well as a wrong one. The sort name is
    // a field of its own: "TV Shows" sorts as "Shows".
    EXPECT_EQ(readers.librarySections(plexContainer("sections.xml")),
              Array::make({plexRecord({{"name", "Movies"}, {"nameSort", "Movies"}, {"stringId", "1"}, {"type", 1}}),
                           plexRecord({{"name", "TV Shows"}, {"nameSort", "Shows"}, {"stringId", "2"}, {"type", 3}}),
                           plexRecord({{"name", "Music"}, {"nameSort", "Music"}, {"stringId", "3"}, {"type", 0}})}));
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(server), "movieDatabaseIDs"), Value(Array::make({"1", "5"})))
        << "an untitled movie section still has its key recorded";
    EXPECT_NE(log.text().find("Plex: skipping incomplete playlist: "), std::string::npos);

    const Array playlists = readers.playlists(plexContainer("playlists.xml"));
    // Three playlists come back and three ids are recorded below. The sections differ: there, id 5
    // is recorded although no record with it is returned.
    EXPECT_EQ(namesOf(playlists), (Lines{"Road Trip", "Unwatched", "Holiday"}));
    EXPECT_EQ(namesOf(playlists, "type"), (Lines{"0", "1", "5"}));
    const Value roadTrip = playlists.objectAtIndex(0);
    EXPECT_EQ(roadTrip.objectForKey("imageURL"), Value("http://127.0.0.1:32400/playlists/101/composite/1700000000"));
    EXPECT_EQ(roadTrip.objectForKey("count"), Value(12));
    EXPECT_EQ(roadTrip.objectForKey("time"), Value(3600000));
    // A playlist without a count has no such field, so it reads as nil and not as zero.
    EXPECT_EQ(playlists.objectAtIndex(2).objectForKey("count"), Value());
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(server), "playlistDatabaseIDs"), Value(Array::make({"101", "102", "104"})));
    EXPECT_NE(log.text().find("Plex: skipping empty playlist: "), std::string::npos);
    EXPECT_NE(log.text().find("Plex: skipping incomplete actual playlist: "), std::string::npos);
}

TEST(PlexMediaContainerReaders, MoviesAndTheirDetails) {
    const PlexMediaContainerReaders readers(plexServer(32400));
    LogCapture log;
    const Array movies = readers.movies(plexContainer("movies.xml"));
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(movies.count(), 2u);
    const Value film = movies.objectAtIndex(0);
    EXPECT_EQ(film.objectForKey("id"), Value(40));
    // The sort name leaves out the leading article, which is why this film lists after "Half
    // Seen".
    EXPECT_EQ(film.objectForKey("nameSort"), Value("Long Film"));
    EXPECT_EQ(film.objectForKey("playedBubbleStatus"), Value(0));
    EXPECT_EQ(film.objectForKey("playOffset"), Value(1000));
    EXPECT_EQ(film.objectForKey("year"), Value(1999));
    EXPECT_EQ(film.objectForKey("isHDVideo"), Value(true));
    // 8000000000 is beyond the 32-bit maximum of 2147483647, so the size has to stay a 64-bit
    // number all the way through.
    EXPECT_EQ(film.objectForKey("size"), Value(static_cast<std::int64_t>(8000000000)));
    EXPECT_EQ(film.objectForKey("starring"), Value(Array::make({"Ann Actor", "Bob Actor"})));
    EXPECT_EQ(film.objectForKey("ProgramCredit"), Value()) << "a list's roles carry no id: no credits";
    EXPECT_EQ(film.objectForKey("imageURL"), Value("http://127.0.0.1:32400/library/metadata/40/thumb/1700000000"));
    EXPECT_EQ(film.objectForKey("country"), Value("France"));
    const Value half = movies.objectAtIndex(1);
    EXPECT_EQ(half.objectForKey("playedBubbleStatus"), Value(1));
    // Unknown values stay absent. A missing year is not 0, and an unknown HD state is nil, which
    // differs from the explicit false in the details below.
    EXPECT_EQ(half.objectForKey("year"), Value());
    EXPECT_EQ(half.objectForKey("isHDVideo"), Value());
    EXPECT_NE(log.text().find("plex: skipping incomplete movie: "), std::string::npos);

    // The details reader takes a single item, not the container, so the first child is picked out
    // here. It returns an optional, which must be checked before use.
    const std::optional<Dictionary> details = readers.metadata(plexContainer("movie-metadata.xml").objectForKey("valueArray").objectAtIndex(0));
    ASSERT_TRUE(details);
    EXPECT_EQ(details->objectForKey("isHDVideo"), Value(false));
    // Each chapter is a record with one field, the chapter's name as the key. The array keeps them
    // in order, which a single dictionary of names would not promise.
    EXPECT_EQ(details->objectForKey("chapters"),
              Value(Array::make({plexRecord({{"Chapter 1", 0}}), plexRecord({{"Chapter 2", 2}}), plexRecord({{"Chapter 3", 61}})})));
    // Unlike the list above, the details do give credits: cast parts come first, then director,
    // writer and production company.
    EXPECT_EQ(namesOf(*details->objectForKey("ProgramCredit").asArray(), "PartName"),
              (Lines{"Hero", "Guest Star", "Director", "Writer", "Production Company"}));
}

TEST(PlexMediaContainerReaders, ShowsSeasonsEpisodesAlbumsAndTracks) {
    const PlexMediaContainerReaders readers(plexServer(32400));
    const Array seasons = readers.seasons(plexContainer("seasons.xml"));
    // The first entry stands for all the seasons together. It carries the show's id 9, season
    // number 0 and the sum of the episodes, 10 + 10 = 20, and it has no picture. The three entries
    // also cover the played states 0, 1 and 2.
    EXPECT_EQ(seasons, Array::make({plexRecord({{"id", 9}, {"seasonNumber", 0}, {"name", "All Episodes"}, {"episodeCount", 20}, {"playedBubbleStatus", 0}}),
                                    plexRecord({{"id", 90}, {"seasonNumber", 1}, {"name", "Season 1"}, {"episodeCount", 10},
                                                {"imageURL", "http://127.0.0.1:32400/library/metadata/90/thumb/1"}, {"playedBubbleStatus", 1}}),
                                    plexRecord({{"id", 91}, {"seasonNumber", 2}, {"name", "Season 2"}, {"episodeCount", 10}, {"playedBubbleStatus", 2}})}));

    const Array episodes = readers.episodes(plexContainer("episodes.xml"));
    ASSERT_EQ(episodes.count(), 2u);
    const Value pilot = episodes.objectAtIndex(0);
    EXPECT_EQ(pilot.objectForKey("seriesId"), Value(9)) << "the show's id from the theme path, not the grandparent key";
    EXPECT_EQ(pilot.objectForKey("rating"), Value("TV-PG"));
    EXPECT_EQ(pilot.objectForKey("studio"), Value("Loop TV"));
    EXPECT_EQ(pilot.objectForKey("seriesName"), Value("Loop Show"));
    // Code that reads years has to accept both kinds, since a movie's year is a number (1999 in
    // the movie test).
    EXPECT_EQ(pilot.objectForKey("year"), Value("2010")) << "an episode's year is text";
    EXPECT_EQ(pilot.objectForKey("playedBubbleStatus"), Value(2));
    EXPECT_EQ(episodes.objectAtIndex(1).objectForKey("name"), Value()) << "an untitled episode stays, without a name";

    // With no artist id given, the reader has to find one itself. The second call below passes
    // "77", and that id then wins over the 5 taken from the key.
    const Array albums = readers.albums(plexContainer("albums.xml"), std::nullopt);
    ASSERT_EQ(albums.count(), 2u);
    EXPECT_EQ(albums.objectAtIndex(0), plexRecord({{"name", "All tracks"}, {"nameSort", "All tracks"}, {"id", 5}, {"index", 0}, {"trackCount", 4}}))
        << "the all-tracks entry takes the artist's id from its key";
    EXPECT_EQ(albums.objectAtIndex(1).objectForKey("genres"), Value(Array::make({"Rock"})));
    EXPECT_EQ(readers.albums(plexContainer("albums.xml"), std::string("77")).objectAtIndex(0).objectForKey("id"), Value(77));

    const Array tracks = readers.songs(plexContainer("tracks.xml"));
    ASSERT_EQ(tracks.count(), 1u);
    // The keys are compared exactly as the reader writes them, "artistiId" included, so renaming
    // one there breaks this check.
    EXPECT_EQ(tracks.objectAtIndex(0), plexRecord({{"id", 500}, {"playlistFile", "/library/metadata/500"}, {"name", "Opening"}, {"nameSort", "Opening"},
                                                   {"time", 180000}, {"trackNumber", 1}, {"artist", "Solo Act"}, {"artistiId", 5},
                                                   {"album", "First Album"}, {"albumId", 50},
                                                   {"imageURL", "http://127.0.0.1:32400/library/metadata/50/thumb/1"},
                                                   {"librarySectionUUID", "c5f1-section"}, {"mediaKind", 0}}));
    // This reader takes the array of track elements instead of the container, plus the playlist's
    // id as text. The id is stored in the track as a number, so "101" becomes 101.
    const Array playlistTracks = readers.trackListFromPlaylist(*plexContainer("tracks.xml").objectForKey("valueArray").asArray(), "101");
    EXPECT_EQ(playlistTracks.objectAtIndex(0).objectForKey("playlistId"), Value(101));
    // The same tracks with an empty playlist id give an empty list, not tracks without a playlist.
    EXPECT_TRUE(readers.trackListFromPlaylist(*plexContainer("tracks.xml").objectForKey("valueArray").asArray(), "").empty());
}

TEST(PlexMediaServerLibrary, VersionsAndQueries) {
    // With four numbers the fourth is the build and subSubMinor is filled in as 0. With five, as
    // in the next check, the fourth number becomes subSubMinor instead.
    EXPECT_EQ(PlexMediaServerLibrary::serverVersion("1.2.3.4-abc"),
              Dictionary::make({{"major", 1}, {"minor", 2}, {"subMinor", 3}, {"subSubMinor", 0}, {"build", 4}, {"hash", "abc"}}));
    EXPECT_EQ(PlexMediaServerLibrary::serverVersion("1.2.3.4.5-abc")->objectForKey("subSubMinor"), Value(4));
    // One case for each way to fail: too few numbers, no hash, a dash with nothing after it, and a
    // part that is not a number. The result is nullopt, never a partly filled version.
    for (const char* bad : {"1.2.3-abc", "1.2.3.4", "1.2.3.4-", "1.2.3.x-abc"}) EXPECT_EQ(PlexMediaServerLibrary::serverVersion(bad), std::nullopt) << bad;

    LogCapture log;
    const Dictionary track = Dictionary::make({{"playlistFile", "/library/metadata/500"}, {"mediaKind", 0}, {"librarySectionUUID", "c5f1&x=1"}, {"albumId", 50}});
    // The album's path is itself a value inside the uri, so it is encoded twice: "/" becomes %2F
    // and then %252F, and "&" becomes %26 and then %2526. The section's id is encoded once, which
    // turns its "&x=1" into %26x%3D1. The fields come out in alphabetical order.
    EXPECT_EQ(PlexMediaServerLibrary::playQueueQueryForItem(track),
              "continuous=1&key=%2Flibrary%2Fmetadata%2F500&shuffle=0&type=audio&uri=library%3A//c5f1%26x%3D1/directory/"
              "%252Flibrary%252Fmetadata%252F50%252Fchildren%253FexcludeAllLeaves%253D1%2526includeRelated%253D1")
        << "the server's texts cannot add query fields";
    // A playlist is named by its id alone, with no key or uri field. Its type 1 gives video, where
    // the track's media kind 0 gave audio.
    EXPECT_EQ(PlexMediaServerLibrary::playQueueQueryForItem(Dictionary::make({{"playlistFile", "/playlists/101/items"}, {"stringId", "101"}, {"type", 1}})),
              "continuous=1&playlistID=101&shuffle=0&type=video");
    // Each item lacks or breaks one thing. The first is like the accepted track but has no album
    // id, which the uri needs.
    const std::vector<std::pair<Dictionary, const char*>> refused = {
        {Dictionary::make({{"playlistFile", "/library/metadata/500"}, {"mediaKind", 0}, {"librarySectionUUID", "s"}}), "missing album ID"},
        {Dictionary::make({{"playlistFile", "/library/metadata/40"}, {"mediaKind", 1}}), "video play queue query unimplemented"},
        {Dictionary::make({{"playlistFile", "/playlists/9/items"}, {"stringId", "9"}, {"type", 3}}), "invalid playlist type"},
        {Dictionary::make({{"playlistFile", "/hubs/x"}}), "unhandled item type"},
    };
    for (const auto& [item, why] : refused) {
        EXPECT_EQ(PlexMediaServerLibrary::playQueueQueryForItem(item), std::nullopt) << why;
        // The log gathers the text of all cases, so this tells them apart only because every
        // reason is worded differently.
        EXPECT_NE(log.text().find(why), std::string::npos) << why;
    }
}

TEST(PlexMediaServerLibrary, TheGuideDevicesServerIsItsOwn) {
    DeviceStatus::shared().resetForTesting();
    const Dictionary guide = plexServer(32400);
    const Value other = plexRecord({{"address", "10.9.9.9"}, {"port", 32400}, {"machineIdentifier", "other-machine"}});
    // The port equals the other server's, so only the address can tell the two apart.
    const Value own = plexRecord({{"address", "127.0.0.1"}, {"port", 32400}, {"machineIdentifier", "own-machine"}});
    LogCapture log;
    DeviceStatus::shared().setStatusObjectForDevice(Value(Array::make({other})), Value(guide), "plexMediaServers");
    EXPECT_EQ(PlexMediaServerLibrary::machineIdentifierForGuideDevice(guide), std::nullopt) << "another server never stands in";
    EXPECT_NE(log.text().find("missing PMS machine identifier for guide device"), std::string::npos);
    // The foreign server is put first, so taking the first entry of the list would fail here.
    DeviceStatus::shared().setStatusObjectForDevice(Value(Array::make({other, own})), Value(guide), "plexMediaServers");
    EXPECT_EQ(PlexMediaServerLibrary::machineIdentifierForGuideDevice(guide), "own-machine");
    MutableDictionary textPort = guide.mutableCopy();
    textPort.setObject(Value("32400"), "port");
    EXPECT_EQ(PlexMediaServerLibrary::machineIdentifierForGuideDevice(textPort.copy()), "own-machine") << "a port kept as text matches too";
}

TEST(PlexMediaServerLibrary, FakeServerOnLoopback) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto fakeServer = FakePlexServer::start("fake-plex-server", &whyNot);
    ASSERT_TRUE(fakeServer) << whyNot;
    const std::int64_t port = fakeServer->port;
    const fs::path requests = fakeServer->requests;

    InstalledPlexLibrary installed;
    // The player's port refuses connections, so its play command stays in the queue, where sentTo
    // can read it.
    const Dictionary player = Dictionary::make({{"uuid", "PLEX-PLAYER-1"}, {"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetPlexMediaPlayer},
                                                {"address", "127.0.0.1"}, {"port", mediaLibraryRefusingPort()}, {"persistent", "player-client-1"}});
    KodiPlexVLCHarness h(plexServer(port), kPlexServerCodes);
    h.addCodeSet(player, {{".PLAYLIST ITEM SET", "GET /player/playback/playMedia?##&commandID=1"}});
    // The harness made the server the activity's device. The player now takes that place and the
    // server becomes the guide device, which is the arrangement needed for playing on a client.
    h.activity->setDevice(Value(player));
    h.activity->setGuideDevice(Value(h.device));
    // Connects the controllers to the harness's parser, so that replies arriving over the network
    // turn into recorded feedback without a call to deliver.
    CommandController::setSharedDelegate(h.parser.get());
    // Declared after the harness and therefore destroyed before it. The shared pointer is cleared
    // while the parser it points to still exists, also when a fatal check leaves the test early.
    struct RestoreDelegate {
        ~RestoreDelegate() { CommandController::setSharedDelegate(nullptr); }
    } restore;
    TovrinApplication::shared().closeAllControllers();
    // Counts all feedback with the code since the test began, not just what is new, so a reply
    // that came in earlier still satisfies a later wait. Running the loop is what lets replies be
    // handled, and after ten seconds the result is false.
    auto waitFor = [&](std::int32_t code, std::size_t count) {
        return RunLoop::current()->runUntil([&] {
            std::size_t seen = 0;
            for (const RecordedFeedback& f : h.delegate.feedback) seen += f.code == code;
            return seen >= count;
        }, 10.0);
    };
    // Searches from the newest entry back and gives nil when the code was never reported.
    auto last = [&](std::int32_t code) {
        for (auto f = h.delegate.feedback.rbegin(); f != h.delegate.feedback.rend(); ++f)
            if (f->code == code) return f->value;
        return Value();
    };

    PlexMediaServerLibrary::fetchPlaylists(*h.parser);
    // One call brings two feedbacks with this code, so waiting for a single one could go on before
    // the second reply is in.
    ASSERT_TRUE(waitFor(FeedbackBrowserPlaylists, 2)) << testing::PrintToString(h.delegate.summaries());
    PlexMediaServerLibrary::fetchItems(*h.parser, "all", "1");
    ASSERT_TRUE(waitFor(FeedbackBrowserMovies, 1));
    EXPECT_EQ(last(FeedbackBrowserMovies).count(), 2u);
    PlexMediaServerLibrary::fetchMetadataForItemID(*h.parser, Value(40));
    ASSERT_TRUE(waitFor(FeedbackBrowserMovieDetails, 1));
    EXPECT_EQ(last(FeedbackBrowserMovieDetails).objectForKey("chapters").count(), 3u);
    // Four requests go out without waiting in between. The same call serves show 9 and artist 5,
    // and their answers arrive under different codes, as seasons and as albums.
    PlexMediaServerLibrary::fetchSubitems(*h.parser, "children", Value(9));
    PlexMediaServerLibrary::fetchEpisodesForSeason(*h.parser, Value(90), Value(1));
    PlexMediaServerLibrary::fetchSubitems(*h.parser, "children", Value(5));
    PlexMediaServerLibrary::fetchSongsForAlbum(*h.parser, Value(50), Value(1));
    ASSERT_TRUE(waitFor(FeedbackBrowserTracks, 1));
    // These may have arrived before the tracks. The order of the waits does not matter, since each
    // looks at everything recorded so far.
    ASSERT_TRUE(waitFor(FeedbackBrowserSeasons, 1) && waitFor(FeedbackBrowserEpisodes, 1) && waitFor(FeedbackBrowserAlbums, 1));
    const Value song = last(FeedbackBrowserTracks).objectAtIndex(0);

    // Play the song on the Plex Media Player: the server makes a play queue, whose selected item
    // the player is then told to play.
    PlexMediaServerLibrary::fetchServerStatus(*h.parser);
    // Has to finish before playing: the machine identifier in the player's command is looked up in
    // this status, as the guide device test shows.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !h.status("plexMediaServers").isNil(); }, 10.0));
    EXPECT_EQ(h.status("plexMediaServers").count(), 2u) << "the incomplete servers are skipped";
    TovrinApplication::shared().controllerForDevice(Value(h.device))->setAuthToken("server-token");
    PlexMediaServerLibrary::playItem(*h.parser, *song.asDictionary(), "3", player);
    // Nothing is queued for the player until the server has answered with the play queue, so the
    // test waits for the command to appear.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !h.sentTo(player).empty(); }, 10.0));
    const Lines sent = h.sentTo(player);
    ASSERT_EQ(sent.size(), 1u);
    // The container key is encoded as one value. It reads /playQueues/3001?own=1&window=200, and a
    // bare "&" would cut it off at the window field. Address and port are those of the media
    // server, not of the player receiving the command.
    EXPECT_NE(sent[0].find(".PLAYLIST ITEM SET param=address=127.0.0.1&containerKey=%2FplayQueues%2F3001%3Fown%3D1%26window%3D200&key=%2Flibrary%2Fmetadata%2F500"
                           "&machineIdentifier=own-machine&offset=0&port=" + std::to_string(port)),
              std::string::npos)
        << sent[0];
    // The second parameter is the "persistent" field of the player's record.
    EXPECT_NE(sent[0].find("param2=player-client-1"), std::string::npos);

    // What the server received: the requests in order, the play-queue query unchanged.
    const std::string log = readText(requests);
    std::vector<std::string> paths;
    // Takes one JSON request per line. The newline is cut off by end - start, the next line starts
    // at end + 1, and text without a closing newline is not read.
    for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        const Value request = JSONSerialization::JSONObjectWithData(bytesFromString(log.substr(start, end - start)), 0, nullptr);
        // The question mark is added only for a non-empty query, so a plain request compares as
        // "/library/sections".
        paths.push_back(request.objectForKey("path").asString().value_or("?") +
                        (request.objectForKey("query").asString().value_or("").empty() ? "" : "?" + *request.objectForKey("query").asString()));
    }
    // Fatal, because front and back must not be called on an empty vector.
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "/library/sections");
    // The query is built again from the same song and must match what the server logged, so any
    // second encoding on the way out would show here. It also requires that nothing is asked of
    // the server after the play queue.
    EXPECT_EQ(paths.back(), "/playQueues?" + *PlexMediaServerLibrary::playQueueQueryForItem(*song.asDictionary()));
}
