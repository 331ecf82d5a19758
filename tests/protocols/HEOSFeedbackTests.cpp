// HEOS JSON lines through the dispatcher's line buffer, the player list written to the
// configuration, browse lists, and the requests made from a browse selection.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "protocols/HEOSFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The pairs in `more` are set after the defaults, so a key given there replaces the default of
// that name. Without a `heospid` pair the record is that of a player not yet matched to a pid, the
// state the player list test starts from.
Dictionary heosPlayer(std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", "HEOS-1"}, {"type", 13}, {"method", "lineio"}, {"codesetuuid", kCodeSetHEOS}});
    for (const auto& [key, value] : more) record.setObject(value, key);
    return record.copy();
}

// The CR LF completes the line, so a reply delivered through this is parsed at once and does not
// wait in the line buffer for more bytes.
std::string line(const std::string& json) { return json + "\r\n"; }

}  // namespace

// Compares the whole list, so a missing, repeated or reordered feedback fails as well as a wrong
// value. Each entry reads code=value, with @0 where the feedback carries a parameter: code 4 is
// the volume level and code 3 the mute state, as the next test shows with level=7 giving 4=7@0.
TEST(HEOSFeedback, TranscriptGivesTheSameFeedbackHoweverItIsCut) {
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    EXPECT_EQ(h.transcript("heos/player.txt"),
              (std::vector<std::string>{"3=1@0", "4=30@0", "51=2", "13=61", "38=240", "41=1", "42=0", "3=0@0", "4=12@0"}));
}

// Here `heospid` is the text "5", where other tests store the number 5. Both forms have to match
// pid=5 in a reply.
TEST(HEOSFeedback, PlayerMatchAndMainDevice) {
    ReceiverFamilyHarness h(heosPlayer({{"heospid", "5"}}));
    // Volume and mute follow the player whatever the activity's main device.
    h.activity->setDevice(Value(Dictionary::make({{"uuid", "OTHER"}})));
    h.resetParser();
    h.deliver(line(R"({"heos":{"command":"player/get_volume","result":"success","message":"pid=5&level=7"}})"));
    h.deliver(line(R"({"heos":{"command":"player/get_play_state","result":"success","message":"pid=5&state=play"}})"));
    h.deliver(line(R"({"heos":{"command":"player/set_mute","result":"success","message":"pid=5&mute=on"}})"));
    // The play state reply was delivered between the other two and leaves no entry, because the
    // activity's device is OTHER and not this player.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"4=7@0", "3=1@0"}));
}

TEST(HEOSFeedback, NowPlayingRecordReplacesTheTunerList) {
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    // Two entries are there beforehand, so the checks below can tell a replaced list from one that
    // was added to or changed only at its first entry.
    h.activity->setTunerArray(Value(Array::make({Value(Dictionary::make({{"show", "old"}})), Value(Dictionary::make())})));
    h.deliver(line(R"({"heos":{"command":"player/get_now_playing_media","result":"success","message":"pid=5"},)"
                   R"("payload":{"type":"station","station":"Radio One","artist":"A","image_url":"http://x/y.jpg"}})"));
    // The feedback has no value of its own. It only announces the change; the track itself is read
    // from the activity's tuner array.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"3112=(null)"}));
    // With no song in the payload, the station name serves as trackName. The old "show" entry and
    // the empty second one are both gone.
    EXPECT_EQ(h.activity->tunerArray(),
              Value(Array::make({Value(Dictionary::make({{"trackName", "Radio One"}, {"artist", "A"}, {"jacketurl", "http://x/y.jpg"}}))})));

    h.deliver(line(R"({"heos":{"command":"player/get_now_playing_media","result":"success","message":"pid=5"},)"
                   R"("payload":{"song":"Tune","station":"Radio One","album":"LP"}})"));
    // A song takes precedence over the station. The artist and jacketurl of the previous reply are
    // gone too, so each reply builds its record afresh and does not merge it into the last one.
    EXPECT_EQ(h.activity->tunerArray().objectAtIndex(0), Value(Dictionary::make({{"trackName", "Tune"}, {"album", "LP"}})));
}

// The event carries no track data, so the parser has to request it. Two events arrive but one
// request is expected: pid=6 is another player. Events also have no "result" field, and that must
// not count as a failure.
TEST(HEOSFeedback, NowPlayingChangeAsksForTheTrack) {
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    h.deliver(line(R"({"heos":{"command":"event/player_now_playing_changed","message":"pid=5"}})"));
    h.deliver(line(R"({"heos":{"command":"event/player_now_playing_changed","message":"pid=6"}})"));
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".TRACK STATUS"}));
}

TEST(HEOSFeedback, PlayerListIsStoredOnceAndTheFirstPlayerAdopted) {
    // The nested containers are mutable because the reply writes the player list and the pid into
    // this stored record. The record has no `heospid`, which is what lets the first player be
    // adopted.
    installHubConfiguration(MutableArray::make({MutableDictionary::make(
        {{"uuid", "R-1"}, {"devices", MutableArray::make({heosPlayer({{"auth1", "user"}, {"auth2", "secret"}}).mutableCopy()})}})}));
    ReceiverFamilyHarness h(TovrinConfiguration::shared().deviceByUUID("HEOS-1").asDictionary().value());
    // The first pid is negative on purpose: it has to be stored with its sign, as the number
    // -1234.
    const std::string players = R"([{"name":"Kitchen","pid":-1234},{"name":"Den","pid":77}])";
    h.deliver(line(R"({"heos":{"command":"player/get_players","result":"success","message":""},"payload":)" + players + "}"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"59=1", "59=1"}));
    // (The controller queues its own sign-in steps for a device with credentials first.)
    ASSERT_FALSE(h.sentCommands().empty());
    EXPECT_EQ(h.sentCommands().back(), ".LOGIN STATUS");
    // Read back from the shared configuration, so this proves the write reached the store. The
    // check on the activity's device below covers the second place that holds the adopted pid.
    const Value stored = TovrinConfiguration::shared().deviceByUUID("HEOS-1");
    EXPECT_EQ(stored.objectForKey("heospid"), Value(-1234));
    EXPECT_EQ(stored.objectForKey("heosplayers").count(), 2u);
    EXPECT_EQ(h.activity->device().objectForKey("heospid"), Value(-1234));

    // The same list again, from the updated record: nothing changes.
    h.device = stored.asDictionary().value();
    // Drops the two 59 entries recorded above, so the empty check at the end sees only what the
    // repeated list causes.
    h.resetParser();
    h.deliver(line(R"({"heos":{"command":"player/get_players","result":"success","message":""},"payload":)" + players + "}"));
    EXPECT_TRUE(h.delegate.feedback.empty());
}

TEST(HEOSFeedback, BrowseListsForTheGuide) {
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    h.deliver(line(R"({"heos":{"command":"browse/browse","result":"success","message":"sid=1"},"payload":[)"
                   R"({"name":"Rock %26 Roll %3D %2525","type":"container","cid":"c1","playable":"no","image_url":""},)"
                   R"({"name":"Song","type":"song","mid":"m1","playable":"yes","image_uri":"http://img","image_url":"http://other"}]})"));
    h.deliver(line(R"({"heos":{"command":"browse/get_music_sources","result":"success"},"payload":[)"
                   R"({"name":"Pandora","type":"music_service","sid":1,"image_url":"http://p"},{"name":"Nameless"}]})"));
    // One feedback for each reply, whatever the number of entries in its payload. The two commands
    // differ only in the code: a browse reply gives playlists, the music sources give service
    // playlists.
    ASSERT_EQ(h.delegate.feedback.size(), 2u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserPlaylists);
    EXPECT_TRUE(h.delegate.feedback[0].params.isNil());
    const Value page = h.delegate.feedback[0].value;
    // Names are decoded exactly once. %26 becomes &, %3D becomes =, and %2525 becomes %25; a
    // second pass would wrongly shorten that to a single percent sign.
    EXPECT_EQ(page.objectAtIndex(0).objectForKey("chname"), Value("Rock & Roll = %25"));
    EXPECT_EQ(page.objectAtIndex(0).objectForKey("container"), Value(true));
    EXPECT_EQ(page.objectAtIndex(0).objectForKey("tap"), Value("open"));
    EXPECT_TRUE(page.objectAtIndex(0).objectForKey("imageURL").isNil());
    // This item has both image_uri and image_url, and image_uri wins.
    EXPECT_EQ(page.objectAtIndex(1).objectForKey("imageURL"), Value("http://img"));
    EXPECT_EQ(page.objectAtIndex(1).objectForKey("tap"), Value("play"));
    // The key is left out for a song and not set to false, so readers have to treat a missing
    // "container" as no.
    EXPECT_TRUE(page.objectAtIndex(1).objectForKey("container").isNil());

    EXPECT_EQ(h.delegate.feedback[1].code, FeedbackBrowserServicePlaylists);
    const Value sources = h.delegate.feedback[1].value;
    EXPECT_EQ(sources.objectAtIndex(0).objectForKey("chname"), Value("Pandora"));
    EXPECT_EQ(sources.objectAtIndex(0).objectForKey("imageURL"), Value("http://p"));
    // The second source has a name but neither type nor sid. It keeps its place in the list and
    // can be opened, but gets no chname.
    EXPECT_TRUE(sources.objectAtIndex(1).objectForKey("chname").isNil());
    EXPECT_EQ(sources.objectAtIndex(1).objectForKey("tap"), Value("open"));
}

// Both replies hold data that a successful one would report, a payload entry and state=on, so it
// is the "fail" result alone that keeps the delegate's list empty.
TEST(HEOSFeedback, AFailedReplyReportsNothing) {
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    h.deliver(line(R"({"heos":{"command":"browse/browse","result":"fail","message":"eid=2&text=Invalid"},"payload":[{"name":"x"}]})"));
    h.deliver(line(R"({"heos":{"command":"player/get_mute","result":"fail","message":"pid=5&state=on"}})"));
    EXPECT_TRUE(h.delegate.feedback.empty());
}

TEST(HEOSFeedback, SelectionBecomesTheNextRequestWithOnlyControlCharactersEscaped) {
    // The selections build on each other, so their order matters. The parser's state keeps the sid
    // and then the cid, and later requests repeat them: the container request takes 1028 from the
    // first selection, and both mid requests carry 1028 and the cid although their own records
    // have neither.
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    HEOSFeedback::select(*h.parser, Dictionary::make({{"sid", 1028}, {"name", "Favourites"}}));
    HEOSFeedback::select(*h.parser, Dictionary::make({{"cid", "Rock %26 Roll"}}));
    // A line end would end the request and start another; nothing else is touched.
    HEOSFeedback::select(*h.parser, Dictionary::make({{"mid", 42}, {"type", "song"}, {"name", "Salt %26 Pepper\r\nheos://system/reboot"}}));
    // The type chooses the request for a mid: a song is added to the queue with aid=1, while a
    // station becomes the source and has no aid.
    HEOSFeedback::select(*h.parser, Dictionary::make({{"mid", "s1234"}, {"type", "station"}, {"name", "Radio"}}));
    // With no sid, cid or mid there is nothing to ask for, so the list below has four requests for
    // five selections.
    HEOSFeedback::select(*h.parser, Dictionary::make({{"name", "nothing to pick"}}));
    EXPECT_EQ(h.sentCommands(),
              (std::vector<std::string>{
                  ".BROWSE STATUS param=1028",
                  ".CONTAINER STATUS param=1028 param2=Rock %26 Roll",
                  ".QUEUE ADD SET param=&sid=1028&cid=Rock %26 Roll&mid=42&name=Salt %26 Pepper%0D%0Aheos://system/reboot&aid=1",
                  ".SOURCE SET param=&sid=1028&cid=Rock %26 Roll&mid=s1234&name=Radio",
              }));
    // The sid is kept as the number it was given, even after selections that had none.
    EXPECT_EQ(h.parser->familyState<HEOSFeedback::State>().sid, Value(1028));
}

// What HEOS listed goes back as HEOS sent it: its names are already percent-encoded, so encoding
// them again would ask for "Rock %2526 Roll", which HEOS does not have.
TEST(HEOSFeedback, BrowsedItemsAreSelectedAsHEOSSentThem) {
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    // Sets the sid that both later requests repeat.
    HEOSFeedback::select(*h.parser, Dictionary::make({{"sid", 1028}}));
    h.deliver(readTranscriptFixture("heos/browse.txt"));
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    const Value page = h.delegate.feedback[0].value;
    ASSERT_EQ(page.count(), 2u);
    // Only chname is decoded, for display. The item still holds its cid as received, which is why
    // the request below has %26 and not &.
    EXPECT_EQ(page.objectAtIndex(0).objectForKey("chname"), Value("Rock & Roll"));

    HEOSFeedback::select(*h.parser, page.objectAtIndex(0).asDictionary().value());
    HEOSFeedback::select(*h.parser, page.objectAtIndex(1).asDictionary().value());
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{
                                    ".BROWSE STATUS param=1028",
                                    ".CONTAINER STATUS param=1028 param2=Rock %26 Roll",
                                    ".SOURCE SET param=&sid=1028&cid=Rock %26 Roll&mid=Tom %26 Jerry %3D 100%25&name=Tom %26 Jerry %3D 100%25",
                                }));
}

// Signing in and a player list both mean the connection is up and signed in: the connect commands
// polling sent before go out again.
TEST(HEOSFeedback, SignInAndPlayerListEmptyTheConnectCommands) {
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"sign-in", stringFromBytes(readTranscriptFixture("heos/signin.txt"))},
        {"player list", line(R"({"heos":{"command":"player/get_players","result":"success","message":""},"payload":[{"pid":5}]})")},
    };
    // A new harness for each case, so a list emptied by the first reply cannot make the second
    // case pass.
    for (const auto& c : cases) {
        ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
        h.controller->connectCommands() = MutableArray::make({Value(3104), Value(3)});
        h.deliver(c.reply);
        // The list must still exist and be empty; a list that was removed altogether fails here.
        ASSERT_TRUE(h.controller->connectCommands()) << c.name;
        EXPECT_EQ(h.controller->connectCommands()->count(), 0u) << c.name;
    }
    // Any other reply leaves them.
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    h.controller->connectCommands() = MutableArray::make({Value(3104)});
    h.deliver(line(R"({"heos":{"command":"player/get_volume","result":"success","message":"pid=5&level=9"}})"));
    EXPECT_EQ(h.controller->connectCommands()->count(), 1u);
}

TEST(HEOSFeedback, LinesThatAreNotHEOSRepliesAreLoggedAndSkipped) {
    LogCapture log;
    ReceiverFamilyHarness h(heosPlayer({{"heospid", 5}}));
    // In turn: two lines that are not JSON, a JSON array, a "heos" that is no object and a command
    // that is no string. They arrive in one delivery, and the volume reply after them must still
    // be read, so a bad line may not block the buffer.
    h.deliver(std::string("!1PWR01\x1A\r\n@QEL OK 00:00:01\r\n[1,2]\r\n{\"heos\":5}\r\n{\"heos\":{\"command\":7}}\r\n"));
    h.deliver(line(R"({"heos":{"command":"player/get_volume","result":"success","message":"pid=5&level=9"}})"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"4=9@0"}));
    // A line that yields no object is logged as (null), so the log shows that something arrived
    // and was skipped.
    EXPECT_NE(log.text().find("HEOS Feedback: (null)"), std::string::npos);
}
