// A DACP library on loopback (tests/fixtures/dacp/fake-dacp-server.py, python3): the hub logs in,
// learns the library, lists its playlists, speakers and tracks, and plays, over its own connection.
#include <gtest/gtest.h>

#include "DACPTestLibrary.h"
#include "feedback/FeedbackCodes.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// Turns the current run loop until done() holds or ten seconds have passed. The server's replies
// come in over a real connection, so nothing here may be checked right after a send. Use it inside
// ASSERT_TRUE, so that a step that timed out ends the test before later lines read feedback that
// never came.
bool runUntil(const std::function<bool()>& done) { return RunLoop::current()->runUntil(done, 10.0); }

TEST(DACPFakeLibrary, BrowseAndPlayEndToEnd) {
    std::string whyNot;
    const auto server = LocalServers::startFakeDACPLibrary(&whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    LogCapture log;
    DACPTestLibrary lib(server->port());
    CommandController::setSharedDelegate(lib.parser.get());
    CommandController& connection = lib.controllerOf(lib.iTunes);
    // Matches the start of a logged request, since the rest of the line is not compared. That lets
    // a shortened target such as "/setspeakers?speaker-id=Cafe" rule out a request whatever
    // follows the name.
    auto served = [&](const std::string& target) { return server->output().find("REQUEST " + target) != std::string::npos; };

    connection.sendCommand(".LOGIN STATUS", lib.iTunes, std::nullopt);
    // The database id and the server version come from two separate replies after the login, in no
    // order the test relies on, so both are awaited.
    ASSERT_TRUE(runUntil([&] { return lib.status(lib.iTunes, "databaseId") && lib.status(lib.iTunes, "serverVersion"); })) << server->output() << log.text();

    connection.sendCommand(".STATUS", lib.iTunes, std::nullopt);
    // Playlists and speakers are two more requests set off by the status reply. Waiting for both
    // makes the reads of front() and back() below valid.
    ASSERT_TRUE(runUntil([&] { return !lib.feedbackWithCode(FeedbackBrowserPlaylists).empty() && !lib.feedbackWithCode(FeedbackAirPlayState).empty(); }))
        << server->output();
    EXPECT_EQ(lib.feedbackWithCode(FeedbackPlayState).front()->value, Value(1));
    EXPECT_EQ(lib.activity->tunerArray().objectAtIndex(0).objectForKey("trackName"), Value("Track 7"));
    const Array playlists = *lib.feedbackWithCode(FeedbackBrowserPlaylists).back()->value.asArray();
    ASSERT_EQ(playlists.count(), 3u);
    const Dictionary roadTrip = *playlists.objectAtIndex(1).asDictionary();
    EXPECT_EQ(roadTrip.objectForKey("name"), Value("Road Trip"));

    DACPLibrary library = lib.library();
    ASSERT_TRUE(library.dacpFetchPlaylist(roadTrip));
    ASSERT_TRUE(runUntil([&] { return !lib.feedbackWithCode(FeedbackBrowserTracks).empty(); })) << server->output();
    const Array tracks = *lib.feedbackWithCode(FeedbackBrowserTracks).back()->value.asArray();
    ASSERT_EQ(tracks.count(), 50u);
    for (const Value& track : tracks.values()) EXPECT_EQ(track.objectForKey("chapters").count(), 3u) << track.objectForKey("name");

    // Index 6 is the seventh track. The request names it by its place in the playlist, 7, and the
    // playlist by its id, 103.
    library.dacpPlayPlaylistItem(roadTrip, *tracks.objectAtIndex(6).asDictionary());
    ASSERT_TRUE(runUntil([&] {
        return served("/ctrl-int/1/playspec?container-item-spec='dmap.containeritemid:7'&container-spec='dmap.itemid:103'&session-id=4711");
    })) << server->output();

    // A speaker chosen by its name is sent by its id once the speakers are known.
    connection.sendCommand(".AIRPLAY SET", lib.iTunes, Dictionary::make({{"param", "Cafe"}}));
    // The send hook holds back a speaker's name, and a speakers reply releases it as an id, so the
    // speakers are asked for again here.
    connection.sendCommand(".AIRPLAY STATUS", lib.iTunes, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return served("/setspeakers?speaker-id=0x1a2b&session-id=4711"); })) << server->output();
    EXPECT_FALSE(served("/setspeakers?speaker-id=Cafe"));

    // A name in a query stays inside its quotes on the wire.
    library.dacpFetchAlbumsForArtist(Dictionary::make({{"name", "Guns N' Roses"}, {"persistentId", 1}}));
    // The name passes two steps: the query escape turns ' into \', then percent-encoding turns the
    // space into %20 and the backslash into %5C, which gives Guns%20N%5C'%20Roses between the
    // plain quotes.
    ASSERT_TRUE(runUntil([&] { return served("/databases/41/groups?session-id=4711&group-type=albums&query='daap.songartist:Guns%20N%5C'%20Roses'"); }))
        << server->output();
}

}  // namespace
