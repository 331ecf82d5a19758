// A Plex Media Player's timelines and what the activity then shows as now playing, the player's
// unsubscribe, the server's stored record, and starting items on the Plex players (the resume
// question of a partly watched video, Plex Home Theater's play request).
#include <gtest/gtest.h>

#include "KodiPlexVLCHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "medialibrary/PlexMediaServerLibrary.h"
#include "medialibrary/PlexNowPlaying.h"
#include "platform/RunLoop.h"
#include "protocols/KodiRequests.h"
#include "protocols/PlexServerFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/RecordingGuideView.h"

namespace {

using Lines = std::vector<std::string>;

// The uuid is the key the tests below reuse: a stored "pms" record belongs to this server when its
// "u" is "PLEX-SERVER-1". The address and port come back in the server lists the tests store and
// in the encoded path of the Plex Home Theater request.
Dictionary nowPlayingServer() {
    return Dictionary::make({{"uuid", "PLEX-SERVER-1"}, {"type", 1}, {"method", "http"}, {"brand", "Plex"}, {"codesetuuid", kCodeSetPlexMediaServer},
                             {"address", "127.0.0.1"}, {"port", mediaLibraryRefusingPort()}});
}

// The code set is the one thing that varies between the player kinds tested here. The "persistent"
// value reappears as param2 of the play request in the resume test, so the two strings must stay
// equal.
Dictionary nowPlayingPlayer(const char* codeSet = kCodeSetPlexMediaPlayer) {
    return Dictionary::make({{"uuid", "PLEX-PLAYER-1"}, {"type", 13}, {"method", "http"}, {"codesetuuid", codeSet},
                             {"address", "127.0.0.1"}, {"port", mediaLibraryRefusingPort()}, {"persistent", "player-client-1"}});
}

// Wraps the children as the player's timeline reply. An empty string gives a well-formed container
// without a timeline, which reads as nothing playing rather than as a parse error.
std::string timelines(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer commandID=\"3\" location=\"fullScreenVideo\">" + children + "</MediaContainer>";
}

// One activity: a Plex player as its device, the server as its guide device, both controllers'
// requests queued (nothing listens on their ports).
struct PlexPlayerActivity {
    // The player's commands are registered twice: the harness constructor takes the commands
    // alone, and addCodeSet then gives the same commands together with the metadata that holds
    // unsubscribeDelay. Keep both lists equal. The delay is in seconds and short by default, so a
    // test can wait it out on the run loop.
    explicit PlexPlayerActivity(const Dictionary& player = nowPlayingPlayer(), double unsubscribeDelay = 0.05)
        : h(player, {{".STATUS", "GET /player/timeline/poll?wait=0"}, {".UNSUBSCRIBE INTERNAL", "GET /player/timeline/unsubscribe"},
                     {".PLAYLIST ITEM SET", "GET /player/playback/playMedia?##"}, {"STOP", "GET /player/playback/stop"}}) {
        PlexMediaServerLibrary::install();
        h.addCodeSet(player, {{".STATUS", "GET /player/timeline/poll?wait=0"}, {".UNSUBSCRIBE INTERNAL", "GET /player/timeline/unsubscribe"},
                              {".PLAYLIST ITEM SET", "GET /player/playback/playMedia?##"}, {"STOP", "GET /player/playback/stop"}},
                     Dictionary::make({{"unsubscribeDelay", unsubscribeDelay}}));
        h.addCodeSet(server, {{".NOW PLAYING STATUS", "GET /library/metadata/##"}, {".BROWSER SERVER STATUS", "GET /servers"},
                              {".PLAYLIST ITEM SET", "GET /system/players/##/application/playMedia?$$"}, {".PLAYQUEUE CREATE INTERNAL", "POST /playQueues?##"}});
        // The guide device makes the server the target of the metadata and server list requests
        // that a player's timeline sets off; sentTo(server) reads them back.
        h.activity->setGuideDevice(Value(server));
        h.activity->setDevices(Array::make({Value(player), Value(server)}));
    }
    // The reply hook is installed through a static call and would outlive this object, so it is
    // reset to null before the next test builds its own activity.
    ~PlexPlayerActivity() { PlexServerReplies::install(nullptr); }

    // Hands the reply to the parser directly, as the answer to ".STATUS". No network or run loop
    // is involved, so what it reports or queues can be checked right after the call.
    void timeline(const std::string& children) { h.deliver(timelines(children), ".STATUS"); }
    std::vector<std::string> summaries() const { return h.delegate.summaries(); }

    // A test may replace this dictionary, as the loopback test does to change the port. It must
    // then register the code set, the guide device and the device list again, because the
    // constructor passed on the earlier value.
    Dictionary server = nowPlayingServer();
    KodiPlexVLCHarness h;
};

}  // namespace

// Each case feeds one reply to a new activity and checks both outputs: the feedback sent to the
// delegate, in order, and the requests queued for the server.
TEST(PlexMediaPlayerTimelines, TheActiveTimelineIsReported) {
    struct Case {
        const char* name;
        std::string children;
        Lines feedback;
        Lines toServer;
    };
    const Case cases[] = {
        {"video wins over music",
         "<Timeline type=\"music\" state=\"playing\" time=\"1000\" key=\"/library/metadata/500\"/>"
         "<Timeline type=\"video\" state=\"paused\" time=\"61999\" duration=\"5400000\" volume=\"40\" mute=\"0\" repeat=\"1\" shuffle=\"1\" key=\"/library/metadata/40\"/>",
         {"51=2", "13=61", "38=5400", "4=40@0", "3=0@0", "41=2", "42=1"},
         {".NOW PLAYING STATUS param=40", ".BROWSER SERVER STATUS"}},
        {"repeat 2 is reported as 1; buffering counts as paused",
         "<Timeline type=\"music\" state=\"buffering\" time=\"0\" repeat=\"2\" key=\"/library/metadata/7\"/>",
         {"51=2", "13=0", "38=0", "4=0@0", "3=0@0", "41=1", "42=0"},
         {".NOW PLAYING STATUS param=7", ".BROWSER SERVER STATUS"}},
        {"a photo timeline and stopped ones leave nothing active",
         "<Timeline type=\"photo\" state=\"playing\" key=\"/library/metadata/9\"/><Timeline type=\"video\" state=\"stopped\"/><Timeline type=\"music\"/>",
         {"51=3", "13=0", "38=0", "39=(null)", "4=0@0", "3=0@0", "41=0", "42=0"},
         {".BROWSER SERVER STATUS"}},
        {"another state stops; its key is kept but asks for nothing",
         "<Timeline type=\"video\" state=\"ended\" key=\"/library/metadata/40\"/>",
         {"51=3", "13=0", "38=0", "4=0@0", "3=0@0", "41=0", "42=0"},
         {".BROWSER SERVER STATUS"}},
        {"a key that ends in no number asks for nothing",
         "<Timeline type=\"video\" state=\"playing\" key=\"/library/metadata/abc\"/>",
         {"51=1", "13=0", "38=0", "4=0@0", "3=0@0", "41=0", "42=0"},
         {".BROWSER SERVER STATUS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new activity for each case, because the timeline type and key are kept between replies
        // and would otherwise decide whether the next case asks for metadata.
        PlexPlayerActivity a;
        a.timeline(c.children);
        // A copy, since the volume lines are rewritten before comparing. The stod call reads the
        // digits after "4=" and stops at "@", the cast drops the fraction, and the text from "@"
        // on is put back. The prefix "4=" cannot match the lines of codes 41 and 42.
        Lines reported = a.summaries();
        // The volume is a real number: compare its text without the fraction.
        for (std::string& line : reported)
            if (line.starts_with("4=")) line = "4=" + std::to_string(static_cast<int>(std::stod(line.substr(2)))) + line.substr(line.find('@'));
        EXPECT_EQ(reported, c.feedback);
        EXPECT_EQ(a.h.sentTo(a.server), c.toServer);
    }
}

// A reply read until the player closed still carries its head, with either kind of line end; a
// body that only holds a blank line has no head to drop.
TEST(PlexMediaPlayerTimelines, AReplyWithItsHeadReadsAsItsBody) {
    const std::string body = timelines("<Timeline type=\"video\" state=\"paused\" time=\"2000\" key=\"/library/metadata/40\"/>");
    const std::string bodyWithABlankLine = "<?xml version=\"1.0\"?>\n\n<MediaContainer commandID=\"3\">"
                                           "<Timeline type=\"video\" state=\"paused\" time=\"2000\" key=\"/library/metadata/40\"/></MediaContainer>";
    PlexPlayerActivity alone;
    alone.h.deliver(body, ".STATUS");
    // The bare body sets the expectation, so this test compares the forms of a reply and leaves
    // the values themselves to the test above. The check that it is not empty matters: without it,
    // a parser that reported nothing for any form would pass.
    const Lines expected = alone.summaries();
    ASSERT_FALSE(expected.empty());
    for (const std::string& reply : {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + body,
                                     "HTTP/1.0 200 OK\nContent-Type: text/xml\n\n" + body, bodyWithABlankLine}) {
        // The first twenty characters hold the status line or the XML declaration, enough to tell
        // the three forms apart in a failure.
        SCOPED_TRACE(reply.substr(0, 20));
        PlexPlayerActivity a;
        a.h.deliver(reply, ".STATUS");
        EXPECT_EQ(a.summaries(), expected);
    }
}

// Follows one parser through several replies. The kept key decides whether the metadata is
// requested again, and it is forgotten once nothing plays.
TEST(PlexMediaPlayerTimelines, TheTimelineTypeAndKeyAreKeptBetweenReplies) {
    PlexPlayerActivity a;
    a.timeline("<Timeline type=\"video\" state=\"playing\" key=\"/library/metadata/40\"/>");
    EXPECT_EQ(a.h.status("plexTimelinePlayingType"), Value("video"));
    // The server list is asked for at every reply until the server has given one.
    DeviceStatus::shared().setStatusObjectForDevice(Value(Array::make()), Value(a.server), "plexMediaServers");
    // Only the time differs from the first reply, so the key counts as unchanged. The empty list
    // stored just before is enough to stop the server list request: what counts is that a list is
    // there, not that it has entries.
    a.timeline("<Timeline type=\"video\" state=\"playing\" time=\"5000\" key=\"/library/metadata/40\"/>");
    EXPECT_EQ(a.h.sentTo(a.server), (Lines{".NOW PLAYING STATUS param=40", ".BROWSER SERVER STATUS"})) << "an unchanged key asks again for nothing";
    // Two forms of nothing playing in a row, a container without timelines and a stopped one.
    // After them the kept type must be nil.
    a.timeline("");
    a.timeline("<Timeline type=\"video\" state=\"stopped\"/>");
    EXPECT_TRUE(a.h.status("plexTimelinePlayingType").isNil());
    // The third request is the metadata of item 40 again. Two were sent for the first reply, and
    // the server list is no longer asked for, so a size of 3 can only come from the forgotten key.
    a.timeline("<Timeline type=\"video\" state=\"playing\" key=\"/library/metadata/40\"/>");
    EXPECT_EQ(a.h.sentTo(a.server).size(), 3u) << "after nothing played, the same item is asked for again";
}

TEST(PlexMediaPlayerTimelines, BrokenRepliesAndOtherCommandsReportNothing) {
    PlexPlayerActivity a;
    LogCapture log;
    // Cut off inside a tag, so the parse fails. Both the error and the body are logged, and no
    // feedback follows.
    a.h.deliver("<MediaContainer><Timeline", ".STATUS");
    EXPECT_NE(log.text().find("plexMediaPlayer: parse response for command .STATUS failed with error"), std::string::npos);
    EXPECT_NE(log.text().find("plexMediaPlayer: response body"), std::string::npos);
    // A valid timeline, but delivered as the answer to another command. Had it been read, the
    // first summary below would be 51=1 and the server would have been asked for item 40.
    a.h.deliver(timelines("<Timeline type=\"video\" state=\"playing\" key=\"/library/metadata/40\"/>"), ".PLAYLIST ITEM SET");
    // An unknown timeline type is logged and passed over, not treated as a broken reply: the
    // container still counts as an answer, with nothing active in it.
    a.h.deliver(timelines("<Timeline type=\"slideshow\" state=\"playing\"/>"), ".STATUS");
    EXPECT_NE(log.text().find("plexMediaPlayerFeedback: unknown media container: slideshow"), std::string::npos);
    EXPECT_EQ(a.summaries().front(), "51=3") << "only the last reply reported, as nothing playing";
    EXPECT_EQ(a.h.sentTo(a.server), (Lines{".BROWSER SERVER STATUS"}));
}

TEST(PlexMediaPlayerTimelines, TheUnsubscribeGoesOnceAfterTheCodeSetsDelay) {
    PlexPlayerActivity a;
    a.timeline("<Timeline type=\"video\" state=\"playing\" key=\"/library/metadata/40\"/>");
    a.timeline("<Timeline type=\"video\" state=\"paused\" key=\"/library/metadata/40\"/>");
    // Two timelines have arrived by now, and the loop has not run since. The unsubscribe is
    // therefore waiting on its timer and is not sent from within the reply.
    EXPECT_TRUE(a.h.sentTo(a.h.device).empty()) << "not before the delay";
    // The condition is never true, so this simply runs the loop for the full 0.3 seconds, well
    // past the delay of 0.05.
    RunLoop::current()->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(a.h.sentTo(a.h.device), (Lines{".UNSUBSCRIBE INTERNAL"}));
    // A timeline after the unsubscribe went out must not start a second one. The loop runs past
    // the delay again before the count is checked.
    a.timeline("<Timeline type=\"video\" state=\"paused\" key=\"/library/metadata/40\"/>");
    RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(a.h.sentTo(a.h.device).size(), 1u);
}

TEST(PlexMediaPlayerTimelines, NoUnsubscribeWithoutTheDelayOrOnceTheParserIsGone) {
    {
        PlexPlayerActivity a(nowPlayingPlayer(), 0.05);
        // Registers the player's code set again, this time without metadata, so there is no
        // unsubscribeDelay to read and the unsubscribe is skipped with a log line.
        a.h.addCodeSet(a.h.device, {{".UNSUBSCRIBE INTERNAL", "GET /player/timeline/unsubscribe"}});
        LogCapture log;
        PlexNowPlaying::sendUnsubscribe(*a.h.parser);
        PlexNowPlaying::sendUnsubscribe(*a.h.parser);
        EXPECT_NE(log.text().find("Plex: skipping unsubscribe, missing code set metadata"), std::string::npos);
        // The first and the last occurrence being the same position means the message was logged
        // exactly once, although sendUnsubscribe was called twice.
        EXPECT_EQ(log.text().find("missing code set metadata"), log.text().rfind("missing code set metadata")) << "tried once per parser";
    }
    PlexPlayerActivity a;
    a.timeline("<Timeline type=\"video\" state=\"playing\" key=\"/library/metadata/40\"/>");
    // The timeline above has already started the delay. Detaching the parser before it runs out
    // must drop the pending request, which the wait of 0.2 seconds would otherwise let through.
    a.h.parser->detach();
    RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(a.h.sentTo(a.h.device).empty());
}

// Feeds server items straight into tunerUpdateForItem, without a reply to parse, and compares the
// whole record. A field without a value must be absent from the record, not present and empty.
TEST(PlexNowPlaying, TheServersRecordBecomesTheNowPlayingRecord) {
    struct Case {
        const char* name;
        Dictionary item;
        Dictionary record;
    };
    // The media kind chooses the layout: 0 is a song, 1 a movie, 4 an episode. An episode puts its
    // series under "artist" and builds "album" from the numbers, so 2 and 5 give "Season 2,
    // Episode 5"; without the episode number the comma and space stay at the end. A movie shows
    // its year as "artist" and the joined genres as "album". A year of 0 counts as none, and the
    // genres then move up to "artist".
    const Case cases[] = {
        {"song", Dictionary::make({{"mediaKind", 0}, {"name", "Opening"}, {"artist", "Band"}, {"album", "Live"}, {"genre", "Rock"}, {"trackNumber", 3},
                                   {"imageURL", "http://127.0.0.1/thumb"}}),
         Dictionary::make({{"trackName", "Opening"}, {"artist", "Band"}, {"album", "Live"}, {"genre", "Rock"}, {"trackNumber", 3},
                           {"backdropurl", "http://127.0.0.1/thumb"}})},
        {"episode", Dictionary::make({{"mediaKind", 4}, {"name", "Pilot"}, {"seriesName", "Show"}, {"seasonNumber", 2}, {"episodeNumber", 5}}),
         Dictionary::make({{"trackName", "Pilot"}, {"artist", "Show"}, {"album", "Season 2, Episode 5"}})},
        {"episode without season", Dictionary::make({{"mediaKind", 4}, {"name", "Pilot"}, {"episodeNumber", 5}}),
         Dictionary::make({{"trackName", "Pilot"}, {"album", "Episode 5"}})},
        {"season without episode", Dictionary::make({{"mediaKind", 4}, {"name", "Pilot"}, {"seasonNumber", 2}}),
         Dictionary::make({{"trackName", "Pilot"}, {"album", "Season 2, "}})},
        {"movie without year", Dictionary::make({{"mediaKind", 1}, {"name", "Film"}, {"year", 0}, {"genres", Array::make({"Drama", "Comedy"})}}),
         Dictionary::make({{"trackName", "Film"}, {"artist", "Drama / Comedy"}})},
        {"movie of a year", Dictionary::make({{"mediaKind", 1}, {"name", "Film"}, {"year", 1999}, {"genres", Array::make({"Drama", "Comedy"})}}),
         Dictionary::make({{"trackName", "Film"}, {"artist", "1999"}, {"album", "Drama / Comedy"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlexPlayerActivity a;
        PlexNowPlaying::tunerUpdateForItem(*a.h.parser, Value(c.item));
        EXPECT_EQ(a.h.activity->tunerArray(), Value(Array::make({Value(c.record)})));
        // The feedback carries no value. It only announces the change, and the record itself is
        // read from the activity's tuner array.
        EXPECT_EQ(a.summaries(), (Lines{"3112=(null)"}));
    }
}

TEST(PlexNowPlaying, OnlyAChangedRecordIsReported) {
    PlexPlayerActivity a;
    LogCapture log;
    // Three items that give no record, each with its own log line: no item at all, an item without
    // a media kind, and one whose kind has no layout. The tuner array must still be nil after
    // them.
    PlexNowPlaying::tunerUpdateForItem(*a.h.parser, Value());
    PlexNowPlaying::tunerUpdateForItem(*a.h.parser, Value(Dictionary::make({{"name", "Film"}})));
    PlexNowPlaying::tunerUpdateForItem(*a.h.parser, Value(Dictionary::make({{"mediaKind", 9}, {"name", "Photo"}})));
    EXPECT_NE(log.text().find("plexTunerUpodateForItem: missing item"), std::string::npos);
    EXPECT_NE(log.text().find("plexTunerUpodateForItem: unknown media kind"), std::string::npos);
    EXPECT_NE(log.text().find("plexTunerUpodateForItem: unhandled media kind 9"), std::string::npos);
    EXPECT_FALSE(PlexNowPlaying::tunerUpdateForTrack(*a.h.parser, {.backdropURL = "http://127.0.0.1/art", .trackNumber = Value(1)}))
        << "a back-drop and a track number alone identify nothing";
    EXPECT_TRUE(a.h.activity->tunerArray().isNil());

    // The return value tells whether the record changed. The same name and artist a second time
    // give false and no feedback.
    EXPECT_TRUE(PlexNowPlaying::tunerUpdateForTrack(*a.h.parser, {.name = "Opening", .artist = "Band"}));
    EXPECT_FALSE(PlexNowPlaying::tunerUpdateForTrack(*a.h.parser, {.name = "Opening", .artist = "Band"}));
    // User data is added to the record already there and leaves its other fields alone. The
    // comparison for a change ignores it, so the same track is still unchanged afterwards.
    PlexNowPlaying::tunerUpdateUserData(*a.h.parser, Dictionary::make({{"id", 500}}));
    EXPECT_EQ(a.h.activity->tunerArray().objectAtIndex(0).objectForKey("userData").objectForKey("id"), Value(500));
    EXPECT_FALSE(PlexNowPlaying::tunerUpdateForTrack(*a.h.parser, {.name = "Opening", .artist = "Band"})) << "the user data does not count";
    EXPECT_TRUE(PlexNowPlaying::tunerUpdateForTrack(*a.h.parser, {.name = "Encore", .artist = "Band"}));
    EXPECT_TRUE(a.h.activity->tunerArray().objectAtIndex(0).objectForKey("userData").isNil()) << "a new record drops the old user data";
    // Three announcements: the first track, the user data added to it, and the second track. The
    // repeated and the rejected calls add none.
    EXPECT_EQ(a.summaries(), (Lines{"3112=(null)", "3112=(null)", "3112=(null)"}));
}

// The same path as above, but starting from a metadata reply of the server, so parsing the XML is
// covered too. The param is the item number the request was sent with.
TEST(PlexNowPlaying, TheNowPlayingReplyFillsThePlayersRecord) {
    PlexPlayerActivity a;
    a.h.deliverFrom(a.server, mediaLibraryFixture("medialibrary-plex/movie-metadata.xml"), ".NOW PLAYING STATUS", Dictionary::make({{"param", "40"}}));
    const Value record = a.h.activity->tunerArray().objectAtIndex(0);
    EXPECT_EQ(record.objectForKey("trackName"), Value("The Long Film"));
    EXPECT_EQ(record.objectForKey("artist"), Value("1999"));
    // Only the path of the picture is compared. With value_or, a missing address fails the check
    // as an empty string instead of reading an empty optional.
    EXPECT_NE(record.objectForKey("backdropurl").asString().value_or("").find("/library/metadata/40/thumb/1700000000"), std::string::npos);
    EXPECT_TRUE(record.objectForKey("userData").isNil());
    EXPECT_EQ(a.h.reported(), (Lines{"3112", "39:3"}));
}

TEST(PlexMediaServerLibrary, TheStoredServerRecordComesFirst) {
    // The device status is shared by the whole process, so lists stored by earlier tests are
    // cleared first.
    DeviceStatus::shared().resetForTesting();
    const Dictionary guide = nowPlayingServer();
    // Stored records are kept under ids of their own, here "I-1". The entry names its guide device
    // in "u" and holds the server's data in "d", so the match goes by "u" and not by the outer
    // key.
    const Value pms = Value(Dictionary::make(
        {{"I-1", Dictionary::make({{"d", Dictionary::make({{"MachineIdentifier", "stored-machine"}, {"IsOwned", false}})}, {"u", "PLEX-SERVER-1"}})}}));
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({guide.mutableCopy()})}})}),
                            {{"state", Dictionary::make({{"pms", pms}})}});
    // Differs from the first server in its uuid alone. Address and port are the same, so the
    // stored record is the only thing that can make the two answers differ.
    MutableDictionary other = guide.mutableCopy();
    other.setObject(Value("PLEX-SERVER-2"), "uuid");
    // Both servers get the same list. The first one could therefore answer "listed" as well, which
    // shows that the stored record is preferred and not merely the only source.
    for (const Dictionary& device : {guide, other.copy()})
        DeviceStatus::shared().setStatusObjectForDevice(
            Value(Array::make({Value(Dictionary::make({{"address", "127.0.0.1"}, {"port", guide.objectForKey("port")}, {"machineIdentifier", "listed"}}))})),
            Value(device), "plexMediaServers");
    EXPECT_EQ(PlexMediaServerLibrary::machineIdentifierForGuideDevice(guide), "stored-machine");
    EXPECT_EQ(PlexMediaServerLibrary::machineIdentifierForGuideDevice(other.copy()), "listed") << "without a stored record, the server list";
}

TEST(PlexMediaServerLibrary, AServerTheAccountDoesNotOwnIsNotAskedForItsServers) {
    PlexPlayerActivity a;
    // The order matters: requests add up in the one activity. Not owned comes first and must leave
    // the count at 0, then owned raises it to 1.
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned);
        const Value pms = Value(Dictionary::make({{"I-1", Dictionary::make({{"d", Dictionary::make({{"IsOwned", owned}})}, {"u", "PLEX-SERVER-1"}})}}));
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({a.h.device.mutableCopy()})}})}),
                                {{"state", Dictionary::make({{"pms", pms}})}});
        LogCapture log;
        PlexMediaServerLibrary::fetchServerStatus(*a.h.parser);
        // Compares two truth values, so the message must appear for the server that is not owned
        // and must be missing for the owned one.
        EXPECT_EQ(log.text().find("plexFetchServerStatus: skipping for non-owned server") != std::string::npos, !owned);
        EXPECT_EQ(a.h.sentTo(a.server).size(), owned ? 1u : 0u);
    }
}

// A partly watched movie on a Plex Media Player: the guide asks whether to resume.
TEST(PlexMediaServerLibrary, APartlyWatchedVideoAsksWhereToStart) {
    struct Case {
        const char* name;
        std::optional<std::size_t> answer;  // the sheet's button; nothing: the headless view's default
        Dictionary item;
        std::optional<std::string> offset;  // nothing: no request
    };
    // Offset and length are in milliseconds: 90000 is the "1m 30s" of the button text, and 5400000
    // is an hour and a half.
    const Dictionary movie = Dictionary::make({{"playlistFile", "/library/metadata/40"}, {"mediaKind", 1}, {"name", "Film"}, {"playOffset", 90000}, {"time", 5400000}});
    // The length is cut down to the offset, so resuming would begin at the very end. The question
    // is still asked, but its first button then sends offset=0.
    MutableDictionary nearlyDone = movie.mutableCopy();
    nearlyDone.setObject(Value(90000), "time");
    // An answer is the index of the button pressed: 0 resumes, 1 starts from the beginning, 2
    // cancels.
    const Case cases[] = {
        {"resume", 0, movie, "offset=90000"},
        {"from the beginning", 1, movie, "offset=0"},
        {"cancel", 2, movie, std::nullopt},
        {"the headless hub resumes", std::nullopt, movie, "offset=90000"},
        {"an offset at the end starts over", 0, nearlyDone.copy(), "offset=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlexPlayerActivity a;
        GuideDelegate guide;
        auto view = std::make_shared<RecordingGuideView>();
        view->sheetAnswer = c.answer;
        guide.setGuideView(view);
        a.h.activity->setGuideDelegate(&guide);
        // Stores a server list with this server's own address and port, which supplies the machine
        // identifier without a request for the list.
        DeviceStatus::shared().setStatusObjectForDevice(
            Value(Array::make({Value(Dictionary::make({{"address", "127.0.0.1"}, {"port", a.server.objectForKey("port")}, {"machineIdentifier", "own-machine"}}))})),
            Value(a.server), "plexMediaServers");
        TovrinApplication::shared().controllerForDevice(Value(a.server))->setAuthToken("server-token");
        // The view answers the sheet during this call, so both the question and the resulting
        // request can be checked as soon as it returns.
        PlexMediaServerLibrary::playItem(*a.h.parser, c.item, "1", a.h.device);
        ASSERT_EQ(view->sheetButtons.size(), 1u);
        EXPECT_EQ(view->sheetButtons[0].objectAtIndex(0).objectForKey("message"), Value("Resume from 1m 30s"));
        EXPECT_EQ(view->sheetButtons[0].objectAtIndex(1).objectForKey("message"), Value("Play from Beginning"));
        const Lines sent = a.h.sentTo(a.h.device);
        // Cancelled: no request may reach the player, and the checks on a request below do not
        // apply.
        if (!c.offset) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        // The "&" on either side makes this match the whole field, so offset=0 cannot be satisfied
        // by a longer number that starts with 0.
        EXPECT_NE(sent[0].find("&" + *c.offset + "&"), std::string::npos) << sent[0];
        EXPECT_NE(sent[0].find("param2=player-client-1"), std::string::npos);
        EXPECT_EQ(guide.guideViewControllerSheetAction(view.get(), view->sheetButtons[0].objectAtIndex(0).objectForKey("action")), false)
            << "an answered sheet's buttons are spent";
    }
}

TEST(PlexMediaServerLibrary, PlexHomeTheaterAsksTheServerToPlayOnThePlayer) {
    // With this code set the play request goes to the server, which passes it on to the player.
    // The player's own queue receives nothing but "STOP" in this test.
    PlexPlayerActivity a(nowPlayingPlayer(kCodeSetPlexHomeTheater));
    DeviceStatus::shared().setStatusObjectForDevice(
        Value(Array::make({Value(Dictionary::make({{"address", "127.0.0.1"}, {"port", a.server.objectForKey("port")}, {"machineIdentifier", "own-machine"}}))})),
        Value(a.server), "plexMediaServers");
    const std::string port = std::to_string(*a.server.objectForKey("port").asInteger());
    // A song is played within its album: albumId 50 becomes the containerKey
    // /library/metadata/50/children, and the library "3" becomes the path /library/sections/3/all.
    // Each value in param2 is percent-encoded, so a slash reads %2F and a colon %3A.
    const Dictionary song = Dictionary::make({{"playlistFile", "/library/metadata/500"}, {"mediaKind", 0}, {"albumId", 50}});
    EXPECT_EQ(PlexMediaServerLibrary::playParamsForPlexHomeTheater(*a.h.parser, song, "3", a.h.device),
              Dictionary::make({{"param", "127.0.0.1"},
                                {"param2", "key=%2Flibrary%2Fmetadata%2F500&containerKey=%2Flibrary%2Fmetadata%2F50%2Fchildren&path=http%3A%2F%2F127.0.0.1%3A" + port +
                                               "%2Flibrary%2Fsections%2F3%2Fall&machineIdentifier=own-machine"}}));
    // A movie has no album, so containerKey is left out and the path names the item itself instead
    // of the library section.
    const Dictionary movie = Dictionary::make({{"playlistFile", "/library/metadata/40"}, {"mediaKind", 1}});
    EXPECT_EQ(PlexMediaServerLibrary::playParamsForPlexHomeTheater(*a.h.parser, movie, "1", a.h.device)->objectForKey("param2"),
              Value("key=%2Flibrary%2Fmetadata%2F40&path=http%3A%2F%2F127.0.0.1%3A" + port + "%2Flibrary%2Fmetadata%2F40&machineIdentifier=own-machine"));
    // Makes "9" a known playlist of this player. An item played from it gets /playlists as its
    // containerKey and no path at all.
    DeviceStatus::shared().setStatusObjectForDevice(Value(Array::make({"9"})), Value(a.h.device), "playlistDatabaseIDs");
    const Dictionary listed = Dictionary::make({{"playlistFile", "/playlists/9/items"}});
    EXPECT_EQ(PlexMediaServerLibrary::playParamsForPlexHomeTheater(*a.h.parser, listed, "9", a.h.device)->objectForKey("param2"),
              Value("key=%2Fplaylists%2F9%2Fitems&containerKey=%2Fplaylists&machineIdentifier=own-machine"));
    // The key holds "&" and "=" of its own. Once encoded they are part of the value, so the text
    // "&machineIdentifier=evil" must not occur in param2.
    MutableDictionary sneaky = song.mutableCopy();
    sneaky.setObject(Value("/library/metadata/1&machineIdentifier=evil"), "playlistFile");
    EXPECT_EQ(PlexMediaServerLibrary::playParamsForPlexHomeTheater(*a.h.parser, sneaky.copy(), "1", a.h.device)
                  ->objectForKey("param2").asString()->find("&machineIdentifier=evil"),
              std::string::npos)
        << "the item's key cannot add a query field";

    // Playing: at once; when paused, "STOP" first and the request two seconds later.
    PlexMediaServerLibrary::playItem(*a.h.parser, movie, "1", a.h.device);
    EXPECT_EQ(a.h.sentTo(a.server).size(), 1u);
    // The value 2 is the paused state, the same number that code 51 reports for a paused timeline.
    a.h.parser->familyState<KodiFamilyState>().mediaPlayState = 2;
    PlexMediaServerLibrary::playItem(*a.h.parser, movie, "1", a.h.device);
    EXPECT_EQ(a.h.sentTo(a.h.device), (Lines{"STOP"}));
    // Still one request straight after "STOP": the second is waiting for its delay. The 5 seconds
    // below are only an upper limit, as the loop stops once the request is queued.
    EXPECT_EQ(a.h.sentTo(a.server).size(), 1u);
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return a.h.sentTo(a.server).size() == 2; }, 5.0));
}

// The player's timeline names an item; the server (a fake on loopback) answers its metadata, which
// becomes the activity's now-playing record, and its server list.
TEST(PlexMediaPlayerTimelines, TheNowPlayingItemComesFromTheServerOnLoopback) {
    std::string whyNot;
    // A missing python3 skips the test, whereas a fake server that does not start fails it.
    if (!LocalServers::havePrograms({"python3"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto fakeServer = FakePlexServer::start("fake-plex-now-playing", &whyNot);
    ASSERT_TRUE(fakeServer) << whyNot;
    PlexPlayerActivity a;
    // The fixture was built with a port that refuses connections. The server gets the fake's port
    // here, and everything that was given the old dictionary is then set again.
    MutableDictionary server = a.server.mutableCopy();
    server.setObject(Value(fakeServer->port), "port");
    a.server = server.copy();
    a.h.addCodeSet(a.server, {{".NOW PLAYING STATUS", "GET /library/metadata/##"}, {".BROWSER SERVER STATUS", "GET /servers"}});
    a.h.activity->setGuideDevice(Value(a.server));
    a.h.activity->setDevices(Array::make({Value(a.h.device), Value(a.server)}));
    // In this test the server's replies come from real requests and are not handed in with
    // deliverFrom, so the parser has to be the shared delegate to receive them.
    CommandController::setSharedDelegate(a.h.parser.get());
    // A failed ASSERT returns from the test early, so the reset is left to a destructor. Declared
    // after the activity, it runs before the parser is destroyed, and the shared pointer never
    // outlives its target.
    struct RestoreDelegate {
        ~RestoreDelegate() { CommandController::setSharedDelegate(nullptr); }
    } restore;

    a.timeline("<Timeline type=\"video\" state=\"playing\" time=\"5000\" duration=\"7200000\" key=\"/library/metadata/40\"/>");
    // Until the reply arrives there is no record, and the chain of lookups yields nil, which keeps
    // the loop running for up to 10 seconds.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !a.h.activity->tunerArray().objectAtIndex(0).objectForKey("trackName").isNil(); }, 10.0))
        << testing::PrintToString(a.summaries());
    EXPECT_EQ(a.h.activity->tunerArray().objectAtIndex(0).objectForKey("trackName"), Value("The Long Film"));
    // The server list is a second request with its own reply, so it needs a wait of its own.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return !DeviceStatus::shared().statusObjectForDevice(Value(a.server), "plexMediaServers").isNil(); }, 10.0));
    bool chapters = false;
    // Searches all the feedback for a chapter list with three entries, since its place among the
    // other feedback is not fixed here.
    for (const RecordedFeedback& f : a.h.delegate.feedback) chapters = chapters || (f.code == FeedbackProgressChapters && f.value.count() == 3);
    EXPECT_TRUE(chapters);
}
