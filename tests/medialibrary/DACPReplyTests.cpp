// DACP replies written by another encoder (libnet-daap-dmap-perl, tests/fixtures/dacp): the chain
// from login to playlists and speakers, status and now playing, the library's lists, the held
// selections they release, and bodies cut short or lying about their lengths.
#include <gtest/gtest.h>

#include "DACPTestLibrary.h"
#include "feedback/FeedbackCodes.h"
#include "support/LogCapture.h"

namespace {

// Collects the name of each record in order. A record without a name becomes "?" instead of being
// skipped, so the positions still match the list, and a value that is not an array gives an empty
// result.
std::vector<std::string> names(const Value& records) {
    std::vector<std::string> out;
    for (const Value& record : records.asArray().value_or(Array::make()).values()) out.push_back(record.objectForKey("name").asString().value_or("?"));
    return out;
}

// Feeds the replies by hand in the order a real session brings them. The order matters: the login
// sets off the two requests whose replies supply the server version and database id, and the
// status reply can ask for the playlists of database 41 only because that id is then known.
TEST(DACPReplies, LoginLeadsToServerInfoAndDatabasesThenPlaylistsAndSpeakers) {
    DACPTestLibrary lib;
    lib.reply(".LOGIN STATUS", lib.fixture("login.dmap"));
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".SERVER INFO STATUS", ".DATABASE STATUS"}));

    lib.reply(".SERVER INFO STATUS", lib.fixture("serverinfo.dmap"));
    EXPECT_EQ(lib.status(lib.iTunes, "serverName"), Value("Den Library"));
    EXPECT_EQ(lib.status(lib.iTunes, "serverVersion"), Value(131082));
    lib.reply(".DATABASE STATUS", lib.fixture("databases.dmap"));
    EXPECT_EQ(lib.status(lib.iTunes, "databaseId"), Value(41));
    // The whole 64-bit value has to survive. Cut to 32 bits it would be 0x9ABCDEF0, and requests
    // built from it would name another database.
    EXPECT_EQ(lib.status(lib.iTunes, "databasePersistentId").asUnsigned(), 0x123456789ABCDEF0ull);

    // Each status reply asks for what is still missing, then the playlists and the speakers.
    lib.reply(".STATUS", lib.fixture("status.dmap"));
    const auto sent = lib.sentNames();
    // Just the last two names are compared, because the same reply first asks for the artwork and
    // details of the playing track. StatusReportsPlayerStateProgressAndTheTunerOnce checks those.
    EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()), (std::vector<std::string>{".PLAYLISTS STATUS 41", ".AIRPLAY STATUS"}));

    // The reply is handed over with the parameters of the command it answers, here the database id
    // as a string. The status read before it has already named the playing container, which the
    // nowPlaying mark below depends on.
    lib.reply(".PLAYLISTS STATUS", lib.fixture("playlists.dmap"), Dictionary::make({{"param", "41"}}));
    const auto playlists = lib.feedbackWithCode(FeedbackBrowserPlaylists);
    ASSERT_EQ(playlists.size(), 1u);
    // The base playlist, the audiobooks and the empty ones are not listed.
    EXPECT_EQ(names(playlists[0]->value), (std::vector<std::string>{"Music", "Road Trip", "Loud"}));
    std::vector<std::int64_t> types;
    // A playlist without a type would show as -1, which is not among the expected types, so it
    // cannot pass for type 0.
    for (const Value& p : playlists[0]->value.asArray()->values()) types.push_back(p.objectForKey("type").asInteger().value_or(-1));
    EXPECT_EQ(types, (std::vector<std::int64_t>{0, 9, 5}));
    EXPECT_EQ(lib.status(lib.iTunes, "basePlaylistId"), Value(100));
    // The audiobooks playlist is kept although it is not listed: playing an audiobook needs it.
    EXPECT_EQ(lib.status(lib.iTunes, "booksPlaylistId"), Value(47116));
    // The playing one is marked.
    EXPECT_EQ(playlists[0]->value.objectAtIndex(1).objectForKey("nowPlaying"), Value(true));

    lib.reply(".AIRPLAY STATUS", lib.fixture("speakers.dmap"));
    const auto airplay = lib.feedbackWithCode(FeedbackAirPlayState);
    ASSERT_EQ(airplay.size(), 1u);
    EXPECT_EQ(names(airplay[0]->value), (std::vector<std::string>{"Computer", "Cafe"}));
    EXPECT_EQ(airplay[0]->value.objectAtIndex(0).objectForKey("isActive"), Value(true));
    EXPECT_FALSE(airplay[0]->value.objectAtIndex(1).objectForKey("isActive"));
    EXPECT_FALSE(airplay[0]->value.objectAtIndex(0).objectForKey("isFeatureActive"));
    // 6699 is 0x1A2B, the form in which the speaker's id goes out in .AIRPLAY SET 0x1a2b.
    EXPECT_EQ(airplay[0]->value.objectAtIndex(1).objectForKey("machineAddress"), Value(6699));
}

// Reads the same status reply twice. The first pass checks the exact order of the feedback and the
// requests that follow, the second that an unchanged track does not repeat them.
TEST(DACPReplies, StatusReportsPlayerStateProgressAndTheTunerOnce) {
    DACPTestLibrary lib;
    lib.reply(".STATUS", lib.fixture("status.dmap"));
    std::vector<std::string> got = lib.delegate.summaries();
    // Each line is a feedback code, an equals sign and the value. The order is part of the
    // expectation, so moving a report in the status handling breaks this test.
    const std::vector<std::string> expected = {"51=1", "42=1", "41=2", "13=150", "38=200", "3112=", "39=", "43=0"};
    // This stops the test early if reports are missing. The comparison after the loop is the
    // strict one: an additional report fails it too.
    ASSERT_GE(got.size(), expected.size());
    // 3112 carries no value; the summary of nil is empty.
    for (std::string& line : got) {
        // rfind with position 0 asks whether the line starts with the code. The cut keeps the text
        // up to and including the equals sign, so "39=abc" would become "39=": the code and its
        // place are compared, the value is not.
        if (line.rfind("3112=", 0) == 0 || line.rfind("39=", 0) == 0) line = line.substr(0, line.find('=') + 1);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(lib.activity->tunerArray().objectAtIndex(0),
              Value(Dictionary::make({{"trackName", "Track 7"}, {"artist", "Guns N' Roses"}, {"album", "Appetite"}, {"genre", "Rock"}})));
    // These ids are kept in the device's status after the reply. The database and track ids among
    // them, 41 and 5007, are the ones in the details request below.
    const Value nowPlaying = lib.status(lib.iTunes, "nowPlaying");
    EXPECT_EQ(nowPlaying.objectForKey("databaseId"), Value(41));
    EXPECT_EQ(nowPlaying.objectForKey("containerId"), Value(103));
    EXPECT_EQ(nowPlaying.objectForKey("trackId"), Value(5007));
    EXPECT_EQ(nowPlaying.objectForKey("albumPersistentId"), Value(9001));
    const auto sent = lib.sentNames();
    EXPECT_EQ(sent[0], ".NOW PLAYING ARTWORK STATUS");
    EXPECT_EQ(sent[1], ".NOW PLAYING STATUS 41 5007");

    // The same track again: no tuner update, no second request for its details.
    lib.delegate.feedback.clear();
    lib.reply(".STATUS", lib.fixture("status.dmap"));
    EXPECT_TRUE(lib.feedbackWithCode(FeedbackTunerUpdate).empty());
    // The prefix covers both the artwork request and the details request. Other follow-up requests
    // may still appear.
    for (const std::string& name : lib.sentNames()) EXPECT_EQ(name.rfind(".NOW PLAYING", 0), std::string::npos) << name;
}

// The activity plays on the Apple TV, with the iTunes library as its source. The status bytes are
// those that produce player reports when iTunes is the main device, so the missing reports come
// from the activity, not from the reply.
TEST(DACPReplies, TheLibraryBehindAnAppleTVReportsNoPlayerState) {
    DACPTestLibrary lib;
    lib.playOn(lib.appleTV, Value(lib.iTunes));
    lib.reply(".STATUS", lib.fixture("status.dmap"));
    for (const auto code : {FeedbackPlayState, FeedbackShuffleState, FeedbackRepeatState, FeedbackTunerUpdate}) {
        EXPECT_TRUE(lib.feedbackWithCode(code).empty()) << code;
    }
    // The follow-up requests still go out, but not the speakers: they are the Apple TV's.
    for (const std::string& name : lib.sentNames()) EXPECT_NE(name, ".AIRPLAY STATUS");
}

// Decodes a full track list and follows one track, the seventh, through each kind of field: plain
// text, converted numbers, the played mark and the chapters packed inside the track.
TEST(DACPReplies, TrackListOfFiftyWithChaptersUpToTheLastByte) {
    DACPTestLibrary lib;
    // The parameters are those of the command being answered, with the database id first and the
    // playlist id second.
    lib.reply(".PLAYLIST TRACK LIST STATUS", lib.fixture("tracks.dmap"), Dictionary::make({{"param", "41"}, {"param2", "103"}}));
    const auto lists = lib.feedbackWithCode(FeedbackBrowserTracks);
    ASSERT_EQ(lists.size(), 1u);
    const Array tracks = *lists[0]->value.asArray();
    ASSERT_EQ(tracks.count(), 50u);
    // The index counts from zero, so 6 is the track whose name, place and time all end in 7. A
    // shift by one record would show in each of them.
    const Value seventh = tracks.objectAtIndex(6);
    EXPECT_EQ(seventh.objectForKey("name"), Value("Track 7"));
    EXPECT_EQ(seventh.objectForKey("artist"), Value("Guns N' Roses"));
    EXPECT_EQ(seventh.objectForKey("mediaKind"), Value(0));  // the guide form: music
    EXPECT_EQ(seventh.objectForKey("containerItemId"), Value(7));
    EXPECT_EQ(seventh.objectForKey("time"), Value(200007));
    // Played once, count 7 % 3 = 1: played and counted.
    EXPECT_EQ(seventh.objectForKey("playedBubbleStatus"), Value(0));
    EXPECT_EQ(tracks.objectAtIndex(5).objectForKey("playedBubbleStatus"), Value(2));  // track 6: not played
    // The last chapter's title ends at the last byte of the chapter data.
    EXPECT_EQ(seventh.objectForKey("chapters"),
              Value(Array::make({Value(Dictionary::make({{"Intro 7", 1}})), Value(Dictionary::make({{"Verse", 61}})),
                                 Value(Dictionary::make({{"Ending \xC3\xA9", 121}}))})));
}

// A selection by name cannot be written until a list translates the name into ids. The hook keeps
// it and returns false, and the next reply with the matching list sends it or lets it go.
TEST(DACPReplies, HeldSelectionsAreReleasedByTheListsThatNameThem) {
    DACPTestLibrary lib;
    // The released playlist command starts with the database's persistent id, so the database
    // reply must be read before the selection can be completed.
    lib.reply(".SERVER INFO STATUS", lib.fixture("serverinfo.dmap"));
    lib.reply(".DATABASE STATUS", lib.fixture("databases.dmap"));
    // Reading empties the list. Without this, the requests set off by the two replies above would
    // be counted with the released selections.
    lib.sentNames();
    MutableDictionary playlist = MutableDictionary::make({{"name", ".PLAYLIST SET"}, {"param", "Road Trip"}});
    MutableDictionary speaker = MutableDictionary::make({{"name", ".AIRPLAY SET"}, {"param", "Cafe"}});
    CommandController& controller = lib.controllerOf(lib.iTunes);
    // False means that nothing is written now. The playlist and the speaker are held side by side,
    // and the lists below release them one at a time.
    EXPECT_FALSE(lib.parser->willSendCommand(playlist, controller));
    EXPECT_FALSE(lib.parser->willSendCommand(speaker, controller));

    lib.reply(".PLAYLISTS STATUS", lib.fixture("playlists.dmap"), Dictionary::make({{"param", "41"}}));
    // The playlists reply releases the playlist alone, as the persistent ids of database and
    // playlist in hexadecimal. The speaker goes on waiting for its own list.
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".PLAYLIST SET 0x123456789abcdef0 0x1003"}));
    lib.reply(".AIRPLAY STATUS", lib.fixture("speakers.dmap"));
    // "Cafe" is a speaker's name however hexadecimal it looks; its id goes out.
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".AIRPLAY SET 0x1a2b"}));

    // A name no list holds is dropped by the next list, nothing is sent.
    MutableDictionary unknown = MutableDictionary::make({{"name", ".PLAYLIST SET"}, {"param", "Nowhere"}});
    EXPECT_FALSE(lib.parser->willSendCommand(unknown, controller));
    lib.reply(".PLAYLISTS STATUS", lib.fixture("playlists.dmap"), Dictionary::make({{"param", "41"}}));
    EXPECT_TRUE(lib.sentNames().empty());
}

// Builds one DMAP element: four tag characters, the payload's length as four bytes with the
// highest first, then the payload. The length leaves out the eight bytes of tag and length, so {0,
// 0, 0, 200} gives the length 0, 0, 0, 4 and twelve bytes in all. The tag must have at least four
// characters, since four are copied without a check. Containers are made by passing joined
// elements as the payload.
Bytes element(const char* tag, const Bytes& payload) {
    Bytes out(tag, tag + 4);
    const auto length = static_cast<std::uint32_t>(payload.size());
    // The cast keeps the lowest byte of each shifted value. A length of 300 is written as 0, 0, 1,
    // 44.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }
// Puts elements one after another with nothing between them. No separator is needed, because each
// element states its own length.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Builds replies by hand to check how the volume is passed on. It is not always reported
// unchanged: 51 arrives as 50, while 1, 0 and 60 stay as they are. Volume 0 also brings a mute
// report. The others bring no mute report at all, not one that says "off".
TEST(DACPReplies, VolumeAndMuteFromTheGetPropertyReply) {
    struct Case {
        std::uint8_t volume;
        double reported;
        bool muted;
    };
    const Case cases[] = {{51, 50, false}, {1, 1, false}, {0, 0, true}, {60, 60, false}};
    for (const Case& c : cases) {
        // A new library for each case starts with no feedback, so the sizes below count this reply
        // alone.
        DACPTestLibrary lib;
        // The volume is the last of four bytes, so 51 is sent as 0, 0, 0, 51.
        lib.reply(".VOLUME STATUS", element("cmgt", joined({element("mstt", {0, 0, 0, 200}), element("cmvo", {0, 0, 0, c.volume})})));
        const auto volumes = lib.feedbackWithCode(FeedbackVolume);
        ASSERT_EQ(volumes.size(), 1u) << int(c.volume);
        EXPECT_EQ(volumes[0]->value.asDouble(), c.reported) << int(c.volume);
        EXPECT_EQ(lib.feedbackWithCode(FeedbackMute).size(), c.muted ? 1u : 0u) << int(c.volume);
    }
}

// Keys (cmce) and values (cmcv) follow each other as equals inside one list, so a value belongs to
// the key just before it. The key in the middle has none, and the pairs around it must still be
// matched correctly.
TEST(DACPReplies, KeyboardPromptKeysAndTheirValues) {
    DACPTestLibrary lib;
    lib.playOn(lib.appleTV, Value());
    DeviceStatus::shared().setStatusObjectForDevice(true, Value(lib.appleTV), "isKeyboardOpen");
    // An older session id is stored first, so the check below proves that the reply replaces it
    // and does not merely fill a gap.
    DeviceStatus::shared().setStatusObjectForDevice("old", Value(lib.appleTV), "keyboardSessionID");
    // A key whose value never came is stored with the empty value.
    const Bytes prompt = element("cmcp", joined({element("mstt", {0, 0, 0, 200}), element("miid", {0, 0, 0, 9}),
                                                 element("mdcl", joined({element("cmce", text("kKeybMsgKey_SessionID")),
                                                                         element("cmcv", text("new")),
                                                                         element("cmce", text("kKeybMsgKey_Lost")),
                                                                         element("cmce", text("kKeybMsgKey_MessageType")),
                                                                         element("cmcv", text("5"))}))}));
    lib.replyFrom(lib.appleTV, ".SERVER KEYBOARD STATUS", prompt);
    EXPECT_EQ(lib.status(lib.appleTV, "keyboardSessionID"), Value("new"));
    EXPECT_EQ(lib.status(lib.appleTV, "keyboardControlPromptID"), Value(9));
    // The prompt id is kept both in the device's status and on its controller, and the two have to
    // agree.
    EXPECT_EQ(lib.controllerOf(lib.appleTV).keyboardControlPromptID(), std::optional<std::int64_t>(9));
    const auto strings = lib.feedbackWithCode(FeedbackKeyboardString);
    ASSERT_EQ(strings.size(), 1u);
    // None of the keys in this prompt carries a text, yet the keyboard string is still reported,
    // once and empty.
    EXPECT_EQ(strings[0]->value, Value(""));
}

// The same empty body means two things. From an Apple TV it is an answer with no artists and gives
// a report with an empty list. From an iTunes library it gives no report.
TEST(DACPReplies, AnAppleTVWithoutContentStillAnswersItsArtists) {
    DACPTestLibrary lib;
    lib.playOn(lib.appleTV, Value());
    lib.replyFrom(lib.appleTV, ".ARTISTS STATUS", Bytes());
    const auto artists = lib.feedbackWithCode(FeedbackBrowserArtists);
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0]->value.count(), 0u);
    // An iTunes library's empty reply is nothing at all.
    DACPTestLibrary iTunes;
    iTunes.reply(".ARTISTS STATUS", Bytes());
    EXPECT_TRUE(iTunes.delegate.feedback.empty());
}

TEST(DACPReplies, CutOrLyingBodiesAreReadOnlyAsFarAsTheyGo) {
    // Every prefix of every reply, and every reply with one length field made to lie: the walk
    // stops at the end of the bytes (the sanitizers see any read past it) and says so.
    for (const char* name : {"login.dmap", "serverinfo.dmap", "databases.dmap", "playlists.dmap", "speakers.dmap", "status.dmap",
                             "tracks.dmap"}) {
        const Bytes whole = DACPTestLibrary::fixture(name);
        // An element's tag and length take eight bytes, so a fixture no longer than that would
        // leave hardly anything to cut or falsify.
        ASSERT_GT(whole.size(), 8u) << name;
        DACPTestLibrary lib;
        // The library learns its version and database first, so the damaged replies meet one that
        // is already set up.
        lib.reply(".SERVER INFO STATUS", lib.fixture("serverinfo.dmap"));
        lib.reply(".DATABASE STATUS", lib.fixture("databases.dmap"));
        // Limits the work to roughly 150 positions per loop. A body shorter than 300 bytes is
        // tried at every offset, because the step is then 1. One of 15000 bytes is tried at every
        // hundredth.
        const std::size_t step = std::max<std::size_t>(1, whole.size() / 150);
        // All the bodies are handed over as a track list, whatever reply they were recorded from,
        // so the reader also meets content that does not fit the command.
        for (std::size_t cut = 1; cut < whole.size(); cut += step) {
            lib.reply(".PLAYLIST TRACK LIST STATUS", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)),
                      Dictionary::make({{"param", "41"}, {"param2", "103"}}));
        }
        // Starts at 4, where the outermost length stands, and moves on by the step. The four bytes
        // may therefore fall on an inner length, a tag or plain content. The condition keeps the
        // write inside the body.
        for (std::size_t at = 4; at + 4 <= whole.size(); at += step) {
            Bytes lying = whole;
            // Read as a length, four bytes of 0xFF claim 4294967295 bytes, far more than the body
            // holds.
            for (std::size_t i = 0; i < 4; ++i) lying[at + i] = 0xFF;
            lib.reply(".STATUS", lying);
        }
    }
    // Capturing starts after the loops, so the warning looked for below can come only from the one
    // short reply that follows.
    LogCapture log;
    DACPTestLibrary lib;
    const Bytes status = DACPTestLibrary::fixture("status.dmap");
    // Thirteen bytes are the eight of the outer tag and length and five more, so the body ends
    // long before the length it announces.
    lib.reply(".STATUS", Bytes(status.begin(), status.begin() + 13));
    EXPECT_TRUE(log.contains("dacp feedback: warning: short response received for command .STATUS")) << log.text();
}

}  // namespace
