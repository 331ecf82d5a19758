// Kodi and Plex Home Theater replies through the dispatcher: the active players, the player and item
// status, the version, the channel and the volume, from replies recorded from Kodi itself
// (tests/fixtures/kodi, made by record-replies.sh there), the same script run against the installed
// Kodi, and hand-written replies for Plex Home Theater and bad input.
#include <filesystem>

#include <gtest/gtest.h>

#include "KodiFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

Value record(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// What every recording of record-replies.sh gives through the family, whatever the run's timing.
void checkRecordedReplies(const fs::path& directory) {
    SCOPED_TRACE(directory.string());
    auto reply = [&](const char* name) { return readText(directory / name); };
    // One harness takes the replies in the order of a session, so what an early reply stores, such
    // as the version, is there for the later ones. Feedback is cleared between steps, while
    // requests and status are left to build up.
    KodiFamilyHarness h;
    // The version has to go first. Until it is known, other replies queue a ".VERSION STATUS" of
    // their own, which would upset the request lists compared below.
    h.deliver(reply("version.json"), ".VERSION STATUS", Dictionary::make());
    EXPECT_EQ(h.status("serverVersionDict"), record({{"major", 13}, {"minor", 0}, {"patch", 0}}));
    EXPECT_EQ(h.sentCommands(), Lines{});

    // An empty player list counts as stopped: 51=3 is reported and no player id is kept.
    h.deliver(reply("active-players-stopped.json"), ".STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), Lines{"51=3"});
    EXPECT_TRUE(h.status("xbmcActivePlayerID").isNil());

    h.delegate.feedback.clear();
    h.deliver(reply("active-players.json"), ".STATUS", Dictionary::make());
    EXPECT_EQ(h.status("xbmcActivePlayerID"), Value(0));
    // Both follow-up requests carry the player id that was just stored, here 0, as their param.
    EXPECT_EQ(h.sentCommands(), (Lines{".PLAYER STATUS param=0", ".PLAYER ITEM STATUS param=0"}));

    h.deliver(reply("player-status.json"), ".PLAYER STATUS", Dictionary::make());
    Lines playing = h.delegate.summaries();
    // Feedback was last cleared before the active-players reply, so a size of six also shows that
    // that reply reported nothing itself. The assertion stops the test before the erase below
    // could run past the end of a shorter list.
    ASSERT_EQ(playing.size(), 6u) << testing::PrintToString(playing);
    playing.erase(playing.begin(), playing.begin() + 2);  // elapsed and total depend on the run
    // Repeat and shuffle are both off and give 0; 51=1 is playing and 40=1 is normal speed.
    EXPECT_EQ(playing, (Lines{"41=0", "42=0", "51=1", "40=1"}));

    h.delegate.feedback.clear();
    h.deliver(reply("player-status-paused.json"), ".PLAYER STATUS", Dictionary::make());
    const Lines paused = h.delegate.summaries();
    ASSERT_EQ(paused.size(), 6u);
    // The order is elapsed, total, repeat, shuffle, state, speed, so index 4 is the play state,
    // and 2 stands for paused.
    EXPECT_EQ(paused[4], "51=2");

    h.delegate.feedback.clear();
    h.deliver(reply("player-item.json"), ".PLAYER ITEM STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), Lines{"3112=(null)"});
    // Feedback 3112 has no value of its own. It only tells that the tuner list has changed, and
    // the record is read from the activity.
    EXPECT_EQ(h.activity->tunerArray(),
              Value(Array::make({record({{"trackName", "First Light"}, {"artist", "The Testers"}, {"album", "Loopback"}, {"genre", "Jazz"},
                                         {"userData", record({{"type", "song"}, {"id", 1}})}})})));

    h.delegate.feedback.clear();
    h.deliver(reply("volume.json"), ".VOLUME STATUS", Dictionary::make());
    // Mute is reported as a number: false becomes 0.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"4=100@0", "3=0@0"}));
}

}  // namespace

TEST(KodiFeedback, RecordedReplies) { checkRecordedReplies(fixturesDirectory() / "kodi"); }

TEST(KodiFeedback, InstalledKodi) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"Xvfb", "ffmpeg", "curl", "python3", "unshare", "/usr/lib/x86_64-linux-gnu/kodi/kodi.bin"}, &whyNot))
        GTEST_SKIP() << "Kodi not run: " << whyNot;
    const fs::path out = LocalServers::makeDirectory("kodi-family-replies");
    const std::string script = (fixturesDirectory() / "kodi" / "record-replies.sh").string();
    // The script's output goes into a log beside the recorded replies, so that a skip or a failure
    // below can show it. The quotes keep a path with blanks in one piece.
    const int status = runCommand("'" + script + "' '" + out.string() + "' > '" + out.string() + "/script.log' 2>&1");
    // The script leaves with 77 when it cannot run here, which skips the test. Any other status
    // but 0 is a failure.
    if (status == 77) GTEST_SKIP() << readText(out / "script.log");
    ASSERT_EQ(status, 0) << readText(out / "script.log");
    checkRecordedReplies(out);
}

TEST(KodiFeedback, ActivePlayers) {
    struct Case {
        const char* name;
        const char* codeSet;
        const char* command;
        const char* reply;
        Lines feedback, sent, sentToGuide;
        // The id in the store after the reply: nil when the reply cleared it, 7 when the reply
        // left the starting value alone.
        Value playerID;
    };
    // A picture player is passed over, so of the ids 2 and 0 the audio player's 0 is taken and
    // both follow-up requests ask about it. An id given as the text "1" is not a number, and the
    // reply then counts as nothing playing. With Plex Home Theater an empty list also empties the
    // now-playing record, sets the elapsed and total times to 0 and sends a request to the guide
    // device instead of the player.
    const Case cases[] = {
        {"Kodi, nothing playing", kCodeSetXBMC, ".STATUS", R"({"result":[]})", {"51=3"}, {}, {}, Value()},
        {"Plex Home Theater, nothing playing: the record and times reset, the server asked", kCodeSetPlexHomeTheater, ".STATUS", R"({"result":[]})",
         {"3112=(null)", "13=0", "38=0", "51=3"}, {}, {".BROWSER SERVER STATUS"}, Value()},
        {"a picture player first: the audio player counts", kCodeSetXBMC, ".STATUS",
         R"({"result":[{"playerid":2,"type":"picture"},{"playerid":0,"type":"audio"}]})", {},
         {".PLAYER STATUS param=0", ".PLAYER ITEM STATUS param=0"}, {}, Value(0)},
        {"a player id of another kind does not count", kCodeSetXBMC, ".STATUS", R"({"result":[{"playerid":"1","type":"video"}]})", {"51=3"}, {}, {},
         Value()},
        {"an array result of another command is ignored", kCodeSetXBMC, ".PLAYER STATUS", R"({"result":[{"playerid":1,"type":"video"}]})", {}, {}, {},
         Value(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KodiFamilyHarness h(c.codeSet);
        h.knowVersion();
        // Starting from 7 tells the outcomes apart: without it, a reply that cleared the id and a
        // reply that was ignored would both end in nil.
        DeviceStatus::shared().setStatusObjectForDevice(Value(7), Value(h.device), "xbmcActivePlayerID");
        h.deliver(c.reply, c.command, Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), c.feedback);
        EXPECT_EQ(h.sentCommands(), c.sent);
        EXPECT_EQ(h.sentToGuide(), c.sentToGuide);
        EXPECT_EQ(h.status("xbmcActivePlayerID"), c.playerID);
    }
}

TEST(KodiFeedback, PlayerStatus) {
    struct Case {
        const char* name;
        const char* result;
        Lines feedback;
    };
    // Times become whole seconds: 1 h 2 min 3 s is 3600 + 120 + 3 = 3723, and 500 ms round it up
    // to 3724. Repeat is 0 for off, 1 for all and 2 for one. The speed also decides the state in
    // 51: 1 is playing, 0 paused, 4 fast forward as state 4, and -2 rewinding as state 5. A
    // shuffle flag of 0 is accepted as false, but the text "yes" is not. The largest 64-bit hour
    // count would overflow when turned into seconds, so it gives no feedback.
    const Case cases[] = {
        {"500 ms round up", R"({"time":{"hours":1,"minutes":2,"seconds":3,"milliseconds":500},"totaltime":{"hours":2,"minutes":0,"seconds":0,"milliseconds":0},"repeat":"all","shuffled":true,"speed":1})",
         {"13=3724", "38=7200", "41=1", "42=1", "51=1", "40=1"}},
        {"499 ms do not", R"({"time":{"hours":1,"minutes":2,"seconds":3,"milliseconds":499},"repeat":"one","speed":0})",
         {"13=3723", "41=2", "51=2"  , "40=0"}},
        {"rewinding", R"({"speed":-2,"repeat":"off","shuffled":0})", {"41=0", "42=0", "51=5", "40=-2"}},
        {"fast forward", R"({"speed":4})", {"51=4", "40=4"}},
        {"an unknown repeat mode reports no repeat state, the rest still", R"({"repeat":"sometimes","shuffled":false,"speed":1})",
         {"42=0", "51=1", "40=1"}},
        {"missing fields report nothing, not zeros", R"({})", {}},
        {"times out of range report nothing", R"({"time":{"hours":9223372036854775807},"totaltime":{"minutes":-1}})", {}},
        {"fields of the wrong kind report nothing", R"({"time":{"hours":"1"},"totaltime":[],"repeat":1,"shuffled":"yes","speed":"1"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KodiFamilyHarness h;
        h.knowVersion();
        h.deliver(std::string(R"({"id":1,"jsonrpc":"2.0","result":)") + c.result + "}", ".PLAYER STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), c.feedback);
    }
}

TEST(KodiFeedback, NowPlayingItem) {
    struct Case {
        const char* name;
        const char* codeSet;
        const char* item;
        Value record;          // the tuner list's one entry; nil: no update
        Lines sentToGuide;
    };
    // The image address is percent-encoded into one path segment below /image/, so its slashes
    // turn into %2F. The real port is not known yet and is filled in for PORT below.
    const Value kodiImage("http://127.0.0.1:PORT/image/image:%2F%2Fmusic@%2Fa%2Fcover.jpg%2F");
    // Kodi items name their type and keep it, with the id if there is one, in "userData". The Plex
    // items here name none, so their fields decide: artist, album and track make a song, show
    // title, season and episode an episode, and the rest is a movie. A movie shows its year as
    // artist and its genres as album, but with year 0 the genres move up to artist. A Plex
    // thumbnail such as /library/metadata/77/thumb/1 also yields the id 77, which is then asked
    // about at the guide device.
    const Case cases[] = {
        {"a movie with year 0: the genres as artist, no album", kCodeSetXBMC,
         R"({"type":"movie","title":"Heist","year":0,"genre":["Drama","Crime"],"id":12})",
         record({{"trackName", "Heist"}, {"artist", "Drama / Crime"}, {"userData", record({{"type", "movie"}, {"id", 12}})}}), {}},
        {"a movie with a year: the year as artist, the genres as album", kCodeSetXBMC,
         R"({"type":"movie","title":"Heist","year":1995,"genre":["Drama","Crime"]})",
         record({{"trackName", "Heist"}, {"artist", "1995"}, {"album", "Drama / Crime"}, {"userData", record({{"type", "movie"}})}}), {}},
        {"an episode without an episode number", kCodeSetXBMC,
         R"({"type":"episode","title":"Pilot","showtitle":"The Show","season":2,"episode":0})",
         record({{"trackName", "Pilot"}, {"artist", "The Show"}, {"album", "Season 2, "}, {"userData", record({{"type", "episode"}})}}), {}},
        {"an episode with both", kCodeSetXBMC, R"({"type":"episode","title":"Pilot","showtitle":"The Show","season":1,"episode":3})",
         record({{"trackName", "Pilot"}, {"artist", "The Show"}, {"album", "Season 1, Episode 3"}, {"userData", record({{"type", "episode"}})}}),
         {}},
        {"a music video", kCodeSetXBMC, R"({"type":"musicvideo","title":"Clip","artist":["Band"],"album":"LP","genre":["Pop","Rock"]})",
         record({{"trackName", "Clip"}, {"artist", "Band"}, {"album", "LP"}, {"genre", "Pop"}, {"userData", record({{"type", "musicvideo"}})}}),
         {}},
        {"a picture: no text fields, only the player's image", kCodeSetXBMC, R"({"type":"picture","title":"Beach","thumbnail":"image://music@/a/cover.jpg/"})",
         record({{"jacketurl", kodiImage}, {"userData", record({{"type", "picture"}})}}), {}},
        {"nothing to show: no update", kCodeSetXBMC, R"({"type":"unknown","label":""})", Value(), {}},
        {"Plex: the label stands in for an empty title; a song by its fields", kCodeSetPlexHomeTheater,
         R"({"title":"","label":"Track A","artist":["Band"],"album":"LP","track":4,"genre":["Pop"],"id":9,"thumbnail":"/library/metadata/77/thumb/1"})",
         record({{"trackName", "Track A"}, {"artist", "Band"}, {"album", "LP"}, {"genre", "Pop"}, {"jacketurl", "http://127.0.0.1:GUIDEPORT/library/metadata/77/thumb/1"},
                 {"trackNumber", 4}}),
         {".NOW PLAYING STATUS param=77"}},
        {"Plex: an episode by its fields; no image, no item id to ask about", kCodeSetPlexHomeTheater,
         R"({"title":"Pilot","showtitle":"The Show","season":1,"episode":2,"id":5})",
         record({{"trackName", "Pilot"}, {"artist", "The Show"}, {"album", "Season 1, Episode 2"}}), {}},
        {"Plex: otherwise a movie", kCodeSetPlexHomeTheater, R"({"title":"Heist","year":1995,"genre":["Drama"]})",
         record({{"trackName", "Heist"}, {"artist", "1995"}, {"album", "Drama"}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KodiFamilyHarness h(c.codeSet);
        h.knowVersion();
        h.deliver(std::string(R"({"result":{"item":)") + c.item + "}}", ".PLAYER ITEM STATUS", Dictionary::make());
        // Records are compared as text, because the ports have to be put into URLs that sit deep
        // inside the expected record.
        std::string expected = c.record.isNil() ? "" : Value(Array::make({c.record})).description();
        auto replace = [&](const std::string& from, const Value& port) {
            // The loop ends because a port is made of digits and cannot bring the searched word
            // back.
            for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from))
                expected.replace(at, from.size(), *textFromValue(port));
        };
        // GUIDEPORT has to be replaced first. It ends in PORT, so the other order would leave
        // "GUIDE" followed by the player's port in the expected URL.
        replace("GUIDEPORT", h.guide.objectForKey("port"));
        replace("PORT", h.device.objectForKey("port"));
        EXPECT_EQ(h.activity->tunerArray().isNil() ? "" : h.activity->tunerArray().description(), expected);
        // Feedback 3112 goes out exactly when there is a record; an item with nothing to show is
        // silent.
        EXPECT_EQ(h.delegate.summaries(), c.record.isNil() ? Lines{} : Lines{"3112=(null)"});
        EXPECT_EQ(h.sentToGuide(), c.sentToGuide);
    }
}

TEST(KodiFeedback, NowPlayingImagesCarryNoCredentials) {
    KodiFamilyHarness h;
    MutableDictionary device = h.device.mutableCopy();
    device.setObject(Value("kodi"), "auth1");
    device.setObject(Value("secret-pass"), "auth2");
    h.device = device.copy();
    // The version is marked only after the record has been replaced, so it is stored for the
    // device as the reply will meet it.
    h.knowVersion();
    h.deliver(R"({"result":{"item":{"type":"song","title":"A","thumbnail":"image://x.jpg/","fanart":"image://y.jpg/"}}})", ".PLAYER ITEM STATUS",
              Dictionary::make());
    const std::string record = h.activity->tunerArray().description();
    // This check has to come with the two below: they look for text that must be absent and would
    // also pass if no image address had been built. Searching the whole record covers the fan art
    // as well as the thumbnail.
    EXPECT_NE(record.find("/image/image:%2F%2Fx.jpg%2F"), std::string::npos) << record;
    EXPECT_EQ(record.find("secret-pass"), std::string::npos) << record;
    EXPECT_EQ(record.find("kodi@"), std::string::npos) << record;
}

TEST(KodiFeedback, PlexImagesCarryNoToken) {
    struct Case {
        const char* thumbnail;
        const char* jacketURL;  // "" for none
    };
    const Case cases[] = {
        {"image://http%3a%2f%2f192.168.1.5%3a32400%2flibrary%2fmetadata%2f77%2fthumb%2f9%3fX-Plex-Token%3dsecret-token/",
         "http://192.168.1.5:32400/library/metadata/77/thumb/9"},
        {"http://user:pw@192.168.1.5:32400/photo?width=300&x-plex-token=secret-token", "http://192.168.1.5:32400/photo?width=300"},
        {"image://smb%3a%2f%2fnas%2fa.jpg/", ""},
        {"library/metadata/1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thumbnail);
        KodiFamilyHarness h(kCodeSetPlexHomeTheater);
        h.knowVersion();
        h.deliver(std::string(R"({"result":{"item":{"title":"Heist","thumbnail":")") + c.thumbnail + R"("}}})", ".PLAYER ITEM STATUS",
                  Dictionary::make());
        // Without an image the field is nil, not an empty text.
        EXPECT_EQ(h.activity->tunerArray().objectAtIndex(0).objectForKey("jacketurl"), *c.jacketURL ? Value(c.jacketURL) : Value());
    }
}

TEST(KodiFeedback, ThePlexRecordUnchangedAsksNothingAgain) {
    KodiFamilyHarness h(kCodeSetPlexHomeTheater);
    h.knowVersion();
    const std::string reply = R"({"result":{"item":{"title":"Heist","thumbnail":"/library/metadata/5/thumb"}}})";
    h.deliver(reply, ".PLAYER ITEM STATUS", Dictionary::make());
    h.deliver(reply, ".PLAYER ITEM STATUS", Dictionary::make());
    // The second reply makes the same record, so it brings neither another 3112 nor another
    // request. The 5 is the path part after "metadata".
    EXPECT_EQ(h.delegate.summaries(), Lines{"3112=(null)"});
    EXPECT_EQ(h.sentToGuide(), Lines{".NOW PLAYING STATUS param=5"});
}

TEST(KodiFeedback, VersionIsAskedForUntilKnownButNotForEver) {
    {
        SCOPED_TRACE("asked before each reply until the version arrives, then never again");
        KodiFamilyHarness h;
        h.deliver(R"({"result":{"volume":10,"muted":false}})", ".VOLUME STATUS", Dictionary::make());
        EXPECT_EQ(h.sentCommands(), Lines{".VERSION STATUS"});
        h.deliver(kodiFixture("version.json"), ".VERSION STATUS", Dictionary::make());
        h.deliver(R"({"result":{"volume":10,"muted":false}})", ".VOLUME STATUS", Dictionary::make());
        // The list still holds the first request, as nothing takes it off the queue, so an
        // unchanged list means that the second volume reply asked for nothing.
        EXPECT_EQ(h.sentCommands(), Lines{".VERSION STATUS"});
        EXPECT_TRUE(h.status("serverVersionDict").isDictionary());
    }
    {
        SCOPED_TRACE("a version reply without the version ends the asking");
        KodiFamilyHarness h;
        LogCapture log;
        h.deliver(R"({"result":{"volume":10,"muted":false}})", ".VOLUME STATUS", Dictionary::make());
        // The patch number is missing, which makes the version incomplete: nothing is stored, a
        // line is logged, and the five replies that follow do not ask again.
        h.deliver(R"({"result":{"version":{"major":12,"minor":4}}})", ".VERSION STATUS", Dictionary::make());
        for (int i = 0; i < 5; ++i) h.deliver(R"({"result":{"volume":10,"muted":false}})", ".VOLUME STATUS", Dictionary::make());
        EXPECT_EQ(h.sentCommands(), Lines{".VERSION STATUS"});
        EXPECT_TRUE(h.status("serverVersionDict").isNil());
        EXPECT_TRUE(log.contains("the version reply holds no API version"));
    }
    {
        SCOPED_TRACE("a device that never answers the version request is asked a few times only");
        KodiFamilyHarness h;
        for (int i = 0; i < 10; ++i) h.deliver(R"({"result":{"volume":10,"muted":false}})", ".VOLUME STATUS", Dictionary::make());
        // Ten replies queue three requests: the asking stops after the third, so a silent device
        // does not get one with every reply.
        EXPECT_EQ(h.sentCommands(), (Lines{".VERSION STATUS", ".VERSION STATUS", ".VERSION STATUS"}));
    }
}

TEST(KodiFeedback, ChannelLabel) {
    KodiFamilyHarness h;
    h.knowVersion();
    const std::string reply = R"({"result":{"item":{"label":"BBC One","id":3}}})";
    h.deliver(reply, ".CHANNEL STATUS", Dictionary::make());
    h.deliver(reply, ".CHANNEL STATUS", Dictionary::make());
    // The label is reported on both replies, but 3112 comes once, because the second reply leaves
    // the tuner list as it was. The 502 comes before the 3112.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"502=BBC One@0", "3112=(null)", "502=BBC One@0"}));
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({record({{"show", "BBC One"}})})));
    h.delegate.feedback.clear();
    // An item without a label and a result without an item both report nothing, rather than an
    // empty channel name.
    h.deliver(R"({"result":{"item":{"id":3}}})", ".CHANNEL STATUS", Dictionary::make());
    h.deliver(R"({"result":{}})", ".CHANNEL STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), Lines{});
}

TEST(KodiFeedback, VolumeFallbackAndEnvelopeErrors) {
    struct Case {
        const char* name;
        const char* reply;
        Lines feedback;
        const char* logged;  // a line the reply leaves in the log, or nullptr
    };
    // Volume and mute are reported together or not at all, so a missing or wrongly typed one
    // silences both. A reply with times is accepted even for the volume command, but the
    // milliseconds are cut off here: 1 min 5 s 900 ms gives 65, where the player status would
    // round up to 66. An error object without its fields is logged with "unknown" in both places.
    const Case cases[] = {
        {"volume and mute", R"({"result":{"volume":35,"muted":true}})", {"4=35@0", "3=1@0"}, nullptr},
        {"volume without mute: nothing", R"({"result":{"volume":35}})", {}, nullptr},
        {"a volume of the wrong kind: nothing", R"({"result":{"volume":"35","muted":false}})", {}, "ignoring \"volume\" of the wrong kind"},
        {"times without rounding", R"({"result":{"time":{"hours":0,"minutes":1,"seconds":5,"milliseconds":900},"totaltime":{"minutes":3}}})",
         {"13=65", "38=180"}, nullptr},
        {"not JSON", "<html>busy</html>", {}, "JSON serialization error"},
        {"not an object", "[1,2]", {}, "JSON response is not a dictionary"},
        {"an error object", R"({"error":{"code":-32601,"message":"Method not found."}})", {}, "JSON error: \"Method not found.\" (-32601)"},
        {"an error object without its fields", R"({"error":{}})", {}, "JSON error: \"unknown\" (unknown)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KodiFamilyHarness h;
        h.knowVersion();
        // The capture has to exist before the reply is delivered, or the line looked for below
        // would be missed.
        LogCapture log;
        h.deliver(c.reply, ".VOLUME STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), c.feedback);
        // Cases without a text leave the log unchecked; they do not claim that it stays empty.
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
    }
}
