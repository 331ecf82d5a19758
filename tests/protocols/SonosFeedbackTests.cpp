// Sonos player replies, the request sequences they finish, and the guide's requests, through the
// dispatcher with recorded SOAP and event bodies (tests/fixtures/sonos).
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/StringParsing.h"
#include "protocols/SonosFeedback.h"
#include "protocols/SonosRequests.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"
#include "SonosTestFixtures.h"

namespace {

using Lines = std::vector<std::string>;

std::string sonosFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("sonos/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// The address matters beyond the connection: the radio test expects it as the host of a cover URL.
// The serial is in the record's form, with dashes and a suffix after the colon.
Dictionary kitchen() {
    return Dictionary::make({{"uuid", "SONOS-KITCHEN"}, {"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetSonos},
                             {"address", "127.0.0.1"}, {"serial", "00-0E-58-11-22-33:5"}, {"persistent", "P-KITCHEN"}, {"name", "Kitchen"}});
}

// The native form of this serial is 000E58AABBCC01400, the one the serial test looks up. The
// grouping tests expect this player to be found as the leader.
Dictionary livingRoom() {
    return Dictionary::make({{"uuid", "SONOS-LIVING"}, {"type", 13}, {"method", "http"}, {"codesetuuid", kCodeSetSonos},
                             {"address", "127.0.0.2"}, {"serial", "00-0E-58-AA-BB-CC:9"}, {"persistent", "P-LIVING"}, {"name", "Living Room"}});
}

// Installs the players as the devices of a single room. Tests that find a player by its serial or
// read its stored feedback need this, since the harness constructor does not install a
// configuration itself.
void configure(std::initializer_list<Dictionary> devices) {
    MutableArray list = MutableArray::make();
    for (const Dictionary& device : devices) list.addObject(Value(device.mutableCopy()));
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", list}})}));
}

// DeviceStatus is shared by the whole process, so the constructor clears it; otherwise a group
// serial or track id left by one test would change what the next one reports. A test that plants a
// status of its own must therefore do so after the harness is made.
struct SonosHarness : ReceiverFamilyHarness {
    explicit SonosHarness(const Dictionary& record = kitchen()) : ReceiverFamilyHarness(record) {
        installSonosTestCodeSets();
        DeviceStatus::shared().resetForTesting();
    }
    // Returns a reference to the state inside the parser, so that a test can plant an earlier
    // title or age a pending step as well as read the result.
    SonosFeedback::State& state() { return parser->familyState<SonosFeedback::State>(); }
    // Gives each queued request as one line, the command name followed by its parameters, such as
    // ".BROWSE STATUS param=Q:0 param2=100".
    Lines sent() const { return queuedRequests(device); }
};

// A LastChange event of the transport or rendering service holding these elements.
std::string event(const std::string& elements) { return lastChangeEvent(elements); }

// What the family makes of the replies of the UPnP AV peers that record-upnp-peers.sh records: a
// media server's Browse page, a renderer's position and its transport event.
void checkUPnPPeerReplies(const std::filesystem::path& directory) {
    {
        SCOPED_TRACE("minidlna Browse");
        // Each block makes its own harness, so the feedback and device status of one peer cannot
        // leak into the checks of the next.
        SonosHarness h;
        h.deliver(readText(directory / "minidlna-browse.xml"), ".BROWSE STATUS", Dictionary::make());
        ASSERT_EQ(h.delegate.feedback.size(), 1u);
        EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserSonosPage);
        EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("total"), Value(1));
        const Value items = h.delegate.feedback[0].value.objectForKey("items");
        ASSERT_EQ(items.count(), 1u);
        const Value track = items.objectAtIndex(0);
        EXPECT_EQ(track.objectForKey("item"), Value(true));
        EXPECT_EQ(track.objectForKey("parentID"), Value("1$4"));
        // Titles and albums stay percent-encoded in the page, so they are decoded before the
        // comparison. A missing value becomes an empty string and fails the check instead of
        // ending the test.
        EXPECT_EQ(removingPercentEncoding(track.objectForKey("dc:title").asString().value_or("")), std::optional<std::string>("Fish & Chips"));
        EXPECT_EQ(removingPercentEncoding(track.objectForKey("upnp:album").asString().value_or("")), std::optional<std::string>("First Album"));
        // Only the start of the address is compared; what follows MediaItems/ is the media
        // server's own choice.
        EXPECT_TRUE(track.objectForKey("res").asString().value_or("").starts_with("http://127.0.2.1:48200/MediaItems/"));
    }
    {
        SCOPED_TRACE("gmediarender GetPositionInfo");
        SonosHarness h;
        h.deliver(readText(directory / "gmediarender-position.xml"), ".POSITION STATUS", Dictionary::make());
        // The summaries are compared unfiltered here, so this also shows that the reply gives no
        // tuner update, unlike the position reply with a track further down.
        EXPECT_EQ(h.delegate.summaries(), (Lines{"13=0", "38=0"}));
    }
    {
        SCOPED_TRACE("gmediarender AVTransport event");
        SonosHarness h;
        h.deliver(readText(directory / "gmediarender-event.xml"));
        // The same codes as in the table of transport states: 51=3 is STOPPED, and 41=0 with 42=0
        // means neither repeat nor shuffle.
        EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{"51=3", "41=0", "42=0"}));
        ASSERT_FALSE(h.delegate.feedback.empty());
        // The tuner update comes first, and its value is an array with a single entry, the
        // now-playing one.
        const Value entry = h.delegate.feedback[0].value.objectAtIndex(0);
        EXPECT_EQ(entry.objectForKey("trackName"), Value("Rock & Roll"));
        EXPECT_EQ(entry.objectForKey("artist"), Value("The Band"));
        EXPECT_EQ(entry.objectForKey("album"), Value("First Album"));
        EXPECT_EQ(entry.objectForKey("AVTransportURI"), Value("http://127.0.2.1:1/track.mp3"));
        EXPECT_EQ(entry.objectForKey("id"), Value("http://127.0.2.1:1/track.mp3"));
    }
}

}  // namespace

// Runs on the recorded replies, so it needs neither the media server nor the renderer installed.
// The next test puts fresh replies through the same checks.
TEST(SonosFeedback, RecordedUPnPPeerReplies) { checkUPnPPeerReplies(fixturesDirectory() / "sonos"); }

// The same from the installed media server and renderer, in a network namespace of the test's own
// (both announce themselves).
TEST(SonosFeedback, InstalledUPnPPeers) {
    std::string whyNot;
    // Without a namespace the test is skipped rather than run on the real network, where the
    // announcements of both peers would be heard by others.
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << whyNot;
    const std::filesystem::path out = LocalServers::makeDirectory("upnp-peer-replies");
    const auto result = ns->exec({"bash", (fixturesDirectory() / "sonos" / "record-upnp-peers.sh").string(), out.string()});
    // The script ends with status 77 when it cannot record here, which counts as a skip. Any other
    // failure is a real one and fails the test with the script's output.
    if (result.status == 77) GTEST_SKIP() << result.output;
    ASSERT_TRUE(result.succeeded()) << result.output;
    checkUPnPPeerReplies(out);
}

TEST(SonosFeedback, PositionInfoFillsTheNowPlayingEntryAndPosition) {
    SonosHarness h;
    h.deliver(sonosFixture("position-info.xml"), ".POSITION STATUS", Dictionary::make());
    // Clock times are turned into seconds: 3723 is 1:02:03 (3600 + 120 + 3) and 245 is 0:04:05.
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{"13=3723", "38=245"}));
    ASSERT_FALSE(h.delegate.feedback.empty());
    ASSERT_EQ(h.delegate.feedback[0].code, FeedbackTunerUpdate);
    // Not an event: the title and the cover stay as they were (none yet).
    EXPECT_EQ(h.delegate.feedback[0].value,
              Value(Array::make({Value(Dictionary::make({{"artist", "The Band"},
                                                          {"album", "First Album"},
                                                          {"id", "x-file-cifs://nas/Music/Rock & Roll/01.flac"}}))})));
    // The id of the entry is also kept in the device status, where it outlives this reply.
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "sonosID"), Value("x-file-cifs://nas/Music/Rock & Roll/01.flac"));
}

TEST(SonosFeedback, RadioEventBuildsAlbumCoverAndTitle) {
    SonosHarness h;
    h.deliver(sonosFixture("radio-event.xml"));
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{"51=1", "41=1", "42=1"}));
    const Value entry = h.delegate.feedback.at(0).value.objectAtIndex(0);
    // The album line carries the show and the current song, joined by an en dash (U+2013); the
    // hyphen inside "Artist - Song" is a plain one.
    EXPECT_EQ(entry.objectForKey("album"), Value("Morning Show \u2013 Artist - Song"));
    // The host is the player's own address from its record, and the path is the player's cover
    // service on port 1400. A cover that is already an absolute URL is taken as it is, as the next
    // test shows.
    EXPECT_EQ(entry.objectForKey("jacketurl"), Value("http://127.0.0.1:1400/getaa?s=1&u=x-sonosapi-stream%3as1234"));
    EXPECT_EQ(entry.objectForKey("trackName"), Value("Jazz FM"));
    // The two URIs differ in the flags parameter, so each must come from its own element and not
    // be copied from the other.
    EXPECT_EQ(entry.objectForKey("AVTransportURI"), Value("x-sonosapi-stream:s1234?sid=254&flags=8224"));
    EXPECT_EQ(entry.objectForKey("r:EnqueuedTransportURI"), Value("x-sonosapi-stream:s1234?sid=254"));
    // Only the presence of the raw metadata is checked, not its text.
    EXPECT_TRUE(entry.objectForKey("CurrentTrackMetaData").asString().has_value());
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "sonosAVTransportURI"),
              Value("x-sonosapi-stream:s1234?sid=254&flags=8224"));
}

TEST(SonosFeedback, EventCoverAndTitleRules) {
    struct Case {
        const char* name;
        std::string item;  // the current track's DIDL-Lite item
        // What the entry must hold afterwards; an empty Value means that the key is gone.
        Value jacket, title;
    };
    const Case cases[] = {
        {"absolute cover", "<item id=\"1\"><upnp:albumArtURI>http://cdn.example/a.jpg</upnp:albumArtURI><dc:title>Song</dc:title></item>",
         Value("http://cdn.example/a.jpg"), Value("Song")},
        {"stream title kept", "<item id=\"1\"><dc:title>x-sonosapi-stream:s1</dc:title></item>", Value(), Value("Earlier")},
        {"aac resource keeps the title", "<item id=\"1\"><res>aac://radio</res><dc:title>Ad</dc:title></item>", Value(), Value("Earlier")},
        {"no title removes it", "<item id=\"1\"><res>x-file-cifs://a</res></item>", Value(), Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SonosHarness h;
        // An earlier title and cover are planted so that kept, replaced and removed can be told
        // apart. On a fresh state, a kept title and a removed one would both be missing.
        h.state().sonosTunerDict = MutableDictionary::make({{"trackName", "Earlier"}, {"jacketurl", "http://old/cover"}});
        h.deliver(event(metadataElement("CurrentTrackMetaData", c.item) + "<AVTransportURI val=\"x-file-cifs://a\"/>"));
        ASSERT_FALSE(h.delegate.feedback.empty());
        const Value entry = h.delegate.feedback[0].value.objectAtIndex(0);
        EXPECT_EQ(entry.objectForKey("jacketurl"), c.jacket);
        EXPECT_EQ(entry.objectForKey("trackName"), c.title);
    }
}

// Follows one player into a group and out again. 59=0 is reported when the group starts and when
// it ends, but not when an event or reply confirms what is already stored.
TEST(SonosFeedback, GroupLeaderIsFoundStoredAndClearedOnce) {
    // The leader has to be in the configuration: the event identifies it by serial, and the name
    // in "Grouped with Living Room" comes from its record.
    configure({kitchen(), livingRoom()});
    SonosHarness h;
    h.deliver(sonosFixture("grouped-event.xml"));
    // Stored in the form of the leader's record, with dashes and suffix, not in the native form.
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "sonosGroupSN"), Value("00-0E-58-AA-BB-CC:9"));
    ASSERT_EQ(h.delegate.summaries(), (Lines{"3112=" + h.delegate.feedback[0].value.description(), "51=1", "59=0"}));
    EXPECT_EQ(h.delegate.feedback[0].value.objectAtIndex(0).objectForKey("trackName"), Value("Grouped with Living Room"));

    // Cleared so that the second delivery is judged alone. The stored leader is the same, so 59=0
    // must not come again.
    h.delegate.feedback.clear();
    h.deliver(sonosFixture("grouped-event.xml"));
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{"51=1"}));

    // A reply without any track URI leaves the group alone; a track URI of its own ends it, once.
    h.delegate.feedback.clear();
    h.deliver(event("<TransportState val=\"PAUSED_PLAYBACK\"/>"));
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{"51=2"}));
    for (int i = 0; i < 2; ++i) {
        h.delegate.feedback.clear();
        h.deliver(sonosFixture("ungrouped-position.xml"));
        // The first reply with the player's own track ends the group and adds 59=0. The second
        // finds no group to end and reports only position and duration.
        const Lines expected = i == 0 ? Lines{"13=10", "38=180", "59=0"} : Lines{"13=10", "38=180"};
        EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), expected);
    }
    // The key is removed, not set to an empty serial.
    EXPECT_FALSE(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "sonosGroupSN"));
}

// The living room is the leader named by the event but itself follows the study, so the kitchen
// must end up with the study as its leader, both in the stored serial and in the title shown.
TEST(SonosFeedback, LeaderGroupedBehindAnotherPlayerLeadsThroughItsStoredSerial) {
    // The record has neither address nor method. It is found by its serial alone, and no request
    // goes to it.
    Dictionary study = Dictionary::make({{"uuid", "SONOS-STUDY"}, {"type", 13}, {"codesetuuid", kCodeSetSonos},
                                         {"serial", "00-0E-58-99-88-77:1"}, {"persistent", "P-STUDY"}, {"name", "Study"}});
    configure({kitchen(), livingRoom(), study});
    // The harness comes before the status that is set next, because its constructor resets
    // DeviceStatus and would wipe the living room's leader.
    SonosHarness h;
    // The living room follows the study: its stored serial is in the record's own form.
    DeviceStatus::shared().setStatusObjectForDevice(Value("00-0E-58-99-88-77:1"), Value(livingRoom()), "sonosGroupSN");
    h.deliver(sonosFixture("grouped-event.xml"));
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "sonosGroupSN"), Value("00-0E-58-99-88-77:1"));
    EXPECT_EQ(h.delegate.feedback.at(0).value.objectAtIndex(0).objectForKey("trackName"), Value("Grouped with Study"));
}

// The native form is the serial without dashes and without the part after the colon, followed by
// 01400: 00-0E-58-AA-BB-CC:9 becomes 000E58AABBCC and then 000E58AABBCC01400. A serial already in
// that form must come back unchanged; a second 01400 would match no player.
TEST(SonosFeedback, NativeSerialIsNeverConvertedTwice) {
    const std::pair<const char*, const char*> cases[] = {
        {"00-0E-58-AA-BB-CC:9", "000E58AABBCC01400"},
        {"000E58AABBCC01400", "000E58AABBCC01400"},
        {"00-0E-58-AA-BB-CC", "000E58AABBCC01400"},
    };
    for (const auto& [serial, native] : cases) EXPECT_EQ(SonosFeedback::nativeSonosSerial(serial), native) << serial;
    configure({kitchen(), livingRoom()});
    // The configuration holds the dashed serial, yet the lookup by the native one finds it, so the
    // two forms are matched inside deviceBySonosSerial.
    EXPECT_EQ(TovrinConfiguration::shared().deviceBySonosSerial(SonosFeedback::nativeSonosSerial("000E58AABBCC01400")).objectForKey("uuid"),
              Value("SONOS-LIVING"));
}

// A time needs exactly three numeric parts. The limits show in the rows: 0:98:59 gives 5939, while
// 99 minutes or 60 seconds are refused. UPnP players send NOT_IMPLEMENTED where they have no time;
// that gives no value at all, which is not the same as 0.
TEST(SonosFeedback, ClockTimes) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1:02:03", 3723}, {"0:98:59", 98 * 60 + 59}, {"0:99:00", std::nullopt}, {"0:00:60", std::nullopt},
        {"NOT_IMPLEMENTED", std::nullopt}, {"1:02", std::nullopt}, {"1::03", std::nullopt}, {"a:00:01", std::nullopt},
        {"1:02:03:04", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(SonosFeedback::sonosClockSeconds(text), seconds) << text;
}

TEST(SonosFeedback, TransportStatesAndPlayModes) {
    // The play mode is split into two flags, 41 for repeat and 42 for shuffle. SHUFFLE sets both,
    // SHUFFLE_NOREPEAT only 42 and REPEAT_ALL only 41. REPEAT_ONE sets neither. An element without
    // a val attribute reports nothing rather than a default.
    const std::pair<const char*, Lines> cases[] = {
        {"<TransportState val=\"PLAYING\"/>", {"51=1"}},
        {"<TransportState val=\"PAUSED_PLAYBACK\"/>", {"51=2"}},
        {"<TransportState val=\"STOPPED\"/>", {"51=3"}},
        {"<TransportState val=\"TRANSITIONING\"/>", {"51=0"}},
        {"<CurrentPlayMode val=\"SHUFFLE\"/>", {"41=1", "42=1"}},
        {"<CurrentPlayMode val=\"SHUFFLE_NOREPEAT\"/>", {"41=0", "42=1"}},
        {"<CurrentPlayMode val=\"REPEAT_ALL\"/>", {"41=1", "42=0"}},
        {"<CurrentPlayMode val=\"REPEAT_ONE\"/>", {"41=0", "42=0"}},
        {"<TransportState/>", {}},
    };
    for (const auto& [elements, expected] : cases) {
        // A new harness for each row, so the expected lines hold the feedback of that row alone.
        SonosHarness h;
        h.deliver(event(elements));
        EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), expected) << elements;
    }
}

TEST(SonosFeedback, MasterVolumeIsReportedAndStoredOnce) {
    configure({kitchen()});
    SonosHarness h;
    for (int i = 0; i < 2; ++i) h.deliver(sonosFixture("rendering-event.xml"));
    // Every event is reported, also when it repeats the last one. Only the storing is limited to
    // changes.
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (Lines{"4=25@0", "3=1@0", "4=25@0", "3=1@0"}));
    // Only the volume, 4, is kept for the device, and as the string "25". The 3=1 of the same
    // event is not stored.
    EXPECT_EQ(TovrinConfiguration::shared().deviceFeedbacksForDeviceUUID("SONOS-KITCHEN"),
              Value(Array::make({Value(Dictionary::make({{"fbt", 4}, {"value", "25"}}))})));
    // Two events but one update: the second brings the volume that is already stored.
    EXPECT_EQ(h.activity->updatedDevices.size(), 1u);
}

// Covers a volume that is no number, in a direct reply, and a volume of a single channel, in an
// event. Neither may reach the delegate, and the first must leave a line in the log that names the
// element and its text.
TEST(SonosFeedback, LevelsOfTheWrongKindAreLoggedNotReported) {
    LogCapture log;
    SonosHarness h;
    h.deliver("<s:Envelope><s:Body><u:GetVolumeResponse><CurrentVolume>loud</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>");
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_TRUE(log.contains("sonos: \"CurrentVolume\" is not a number (loud), ignoring it")) << log.text();
    // Another channel's volume is not the player's.
    h.deliver(event("<Volume channel=\"LF\" val=\"100\"/>"));
    // The feedback was not cleared in between, so this covers both deliveries.
    EXPECT_TRUE(h.delegate.feedback.empty());
}

TEST(SonosFeedback, GarbageIsLoggedAndChangesNothing) {
    // Four kinds of bad input: elements left open, control bytes, a document type with an entity
    // of its own, and nothing at all. The first does contain a complete Master volume of 5, so it
    // also shows that a broken document is dropped as a whole and not used up to the break.
    for (const std::string& text : {std::string("<s:Envelope><Volume channel=\"Master\" val=\"5\">"), std::string("\x01\x02 not xml"),
                                    std::string("<!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>"), std::string()}) {
        LogCapture log;
        SonosHarness h;
        h.deliver(text);
        EXPECT_TRUE(h.delegate.feedback.empty()) << text;
        EXPECT_TRUE(h.sent().empty());
        // The parsed line is logged even when nothing could be read, so the log shows that a body
        // arrived.
        EXPECT_TRUE(log.contains("sonos parsed: {")) << log.text();
    }
}

TEST(SonosFeedback, BrowsePageBecomesGuideItems) {
    SonosHarness h;
    h.deliver(sonosFixture("browse-page.xml"), ".BROWSE STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    const RecordedFeedback& page = h.delegate.feedback[0];
    EXPECT_EQ(page.code, FeedbackBrowserSonosPage);
    EXPECT_EQ(page.params.objectForKey("command"), Value(".BROWSE STATUS"));
    // The total is that of the whole container, 57, not the number of items on this page, which is
    // 2. A caller needs it to know how many further pages to request.
    EXPECT_EQ(page.value.objectForKey("total"), Value(57));
    const Value items = page.value.objectForKey("items");
    ASSERT_EQ(items.count(), 2u);
    EXPECT_EQ(items.objectAtIndex(0).objectForKey("container"), Value(true));
    // The addresses stay percent-encoded, as in First%20Album. The parentID of the second item
    // below is in the same form.
    EXPECT_EQ(items.objectAtIndex(0).objectForKey("res"), Value("x-rincon-playlist:RINCON_000E58AABBCC01400#A:ALBUM/First%20Album"));
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("parentID"), Value("A:ALBUM/First%20Album"));
    EXPECT_EQ(removingPercentEncoding(items.objectAtIndex(1).objectForKey("dc:title").asString().value_or("")),
              std::optional<std::string>("Fish & Chips"));
    // The counterpart of the check above: the stored title must still be the encoded one, so
    // whoever shows it has to decode it first.
    EXPECT_NE(items.objectAtIndex(1).objectForKey("dc:title"), Value("Fish & Chips"));
}

// Each reply releases the next request: the item is added to the queue, the queue's own page is
// fetched, the queue becomes the source, the track is chosen, and only then does PLAY go out. The
// replies have to arrive in this order, since what a reply means depends on the step that is
// waiting.
TEST(SonosFeedback, QueuedItemPlaysThroughTheWholeSequence) {
    SonosHarness h;
    // The last argument, true, asks for the item to be played once it is queued. With false, as in
    // the guide requests below, the sequence state stays 0 and nothing follows the first request.
    sonosQueueItem(*h.parser, Value(Dictionary::make({{"res", "x-file-cifs://nas/05.flac"}, {"id", "S://nas/05.flac"},
                                                      {"parentID", "A:ALBUM"}, {"dc:title", "Five"}, {"upnp:class", "object.item"}})),
                   true);
    h.deliver(sonosFixture("add-to-queue.xml"), ".QUEUE ADD SET", Dictionary::make());
    h.deliver(sonosFixture("queue-meta.xml"), ".META STATUS", Dictionary::make());
    // The next test delivers this same body and gets PLAY. Here the waiting step belongs to a
    // queue, so the track has to be chosen first.
    h.deliver(sonosFixture("set-transport-uri.xml"), ".SOURCE SET", Dictionary::make());
    h.deliver(sonosFixture("seek.xml"), ".TRACK SET", Dictionary::make());
    const Lines sent = h.sent();
    // An assertion that stops the test, because the lines below index into the list. The first
    // entry is the request sent by sonosQueueItem itself.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1], ".META STATUS param=Q:0");
    // The address has a Music folder that the item passed in does not have, so it comes from a
    // reply and not from the item.
    EXPECT_EQ(sent[2], ".SOURCE SET param=x-file-cifs://nas/Music/05.flac");
    EXPECT_EQ(sent[3], ".TRACK SET param=5");
    EXPECT_EQ(sent[4], "PLAY");
    // The queue's own page is not a guide page.
    EXPECT_TRUE(h.delegate.feedback.empty());
    // Back to 0, so a later transport or seek reply does not start playback again.
    EXPECT_EQ(h.state().sonosCommandState, 0);
}

// The same reply is delivered to a fresh and to an outdated step. The fresh step sends PLAY; the
// outdated one is dropped with a log line. Both end at state 0, so a lost reply cannot block the
// next sequence.
TEST(SonosFeedback, TransportReplyPlaysOnlyWhileTheStepIsFresh) {
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale" : "fresh");
        LogCapture log;
        SonosHarness h;
        sonosSetItem(*h.parser, Value(Dictionary::make({{"res", "x-file-cifs://nas/a.flac"}})), true);
        // Moves the start of the step back by the timeout plus one second, so the test need not
        // wait for it to pass.
        if (stale) h.state().sonosCommandStateSince -= SonosFeedback::kSequenceTimeout + std::chrono::seconds(1);
        h.deliver(sonosFixture("set-transport-uri.xml"), ".SOURCE SET", Dictionary::make());
        EXPECT_EQ(h.sent(), stale ? (Lines{".SOURCE SET param=x-file-cifs://nas/a.flac"})
                                  : (Lines{".SOURCE SET param=x-file-cifs://nas/a.flac", "PLAY"}));
        EXPECT_EQ(h.state().sonosCommandState, 0);
        EXPECT_EQ(log.contains("sonos: request step 5 had no answer in time, dropping it"), stale);
    }
}

TEST(SonosFeedback, RepliesOfAnotherPlayerDoNotMoveTheSequence) {
    SonosHarness h;
    // With the living room as the progress device, the reply below counts as coming from that
    // player, although the step waiting is the kitchen's.
    h.activity->setProgressDevice(Value(livingRoom()));
    sonosSetItem(*h.parser, Value(Dictionary::make({{"res", "x-file-cifs://nas/a.flac"}})), true);
    h.deliver(sonosFixture("set-transport-uri.xml"));
    // The step still waits at 5, so the kitchen's own reply can complete it later.
    EXPECT_EQ(h.state().sonosCommandState, 5);
    EXPECT_EQ(h.sent(), (Lines{".SOURCE SET param=x-file-cifs://nas/a.flac"}));
}

TEST(SonosRequests, GuideRequests) {
    struct Case {
        const char* name;
        std::function<void(CommandParser&)> call;
        Lines sent;
        // The step left waiting after the call: 0 means that no reply is awaited, 5 that the
        // transport reply leads to PLAY.
        std::int64_t state;
    };
    const auto item = [](std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(Dictionary::make(entries)); };
    // The address decides which request a favourite becomes. For x-sonosapi-stream the station is
    // the part between the colon and the question mark: s1234?sid=254 gives s1234. Without a
    // question mark the item's own id is sent instead, as with R:0/0/3. A pandora favourite
    // without r:resMD sends nothing. Values are escaped for XML on the way out; when an item is
    // queued, parent, title and class go out as one escaped piece of markup in param3.
    const Case cases[] = {
        {"browse", [](CommandParser& p) { sonosBrowse(p, "Q:0", 100); }, {".BROWSE STATUS param=Q:0 param2=100"}, 0},
        {"browse without id", [](CommandParser& p) { sonosBrowse(p, "", 0); }, {}, 0},
        {"queue item without id", [&](CommandParser& p) { sonosQueueItem(p, item({{"res", "x-file-cifs://a"}}), true); }, {}, 1},
        {"queue item later", [&](CommandParser& p) { sonosQueueItem(p, item({{"res", "x-file-cifs://a"}, {"id", "S:a"}, {"parentID", "P"}, {"dc:title", "T"}, {"upnp:class", "c"}}), false); },
         {".QUEUE ADD SET param=x-file-cifs://a param2=S:a param3=P&quot; restricted=&quot;true&quot;&gt;&lt;dc:title&gt;T&lt;/dc:title&gt;&lt;upnp:class&gt;c"}, 0},
        {"radio favourite", [&](CommandParser& p) { sonosPlayFavorite(p, item({{"id", "FV:2/7"}, {"res", "x-sonosapi-stream:s1234?sid=254"}, {"dc:title", "Jazz FM"}})); },
         {".RADIO SET param=s1234 param2=Jazz FM"}, 5},
        {"radio item without query", [&](CommandParser& p) { sonosTuneRadio(p, item({{"id", "R:0/0/3"}, {"res", "x-sonosapi-stream:s99"}, {"dc:title", "News"}})); },
         {".RADIO SET param=R:0/0/3 param2=News"}, 5},
        {"pandora favourite without metadata", [&](CommandParser& p) { sonosPlayFavorite(p, item({{"res", "pndrradio:123"}})); }, {}, 0},
        {"pandora favourite", [&](CommandParser& p) { sonosPlayFavorite(p, item({{"res", "pndrradio:123"}, {"r:resMD", "<DIDL-Lite/>"}})); },
         {".TRANSPORT SET param=pndrradio:123 param2=&lt;DIDL-Lite/&gt;"}, 0},
        {"service track favourite", [&](CommandParser& p) { sonosPlayFavorite(p, item({{"res", "x-sonos-http:track.mp3?sid=2&sn=1"}, {"r:resMD", "<x a=\"1\"/>"}})); },
         {".TRANSPORT QUEUE SET param=x-sonos-http:track.mp3?sid=2&amp;sn=1 param2=&lt;x a=&quot;1&quot;/&gt;"}, 3},
        {"file favourite", [&](CommandParser& p) { sonosPlayFavorite(p, item({{"res", "x-file-cifs://a"}})); }, {".SOURCE SET param=x-file-cifs://a"}, 5},
        {"item values are escaped", [&](CommandParser& p) { sonosTuneRadio(p, item({{"id", "R:<1>"}, {"dc:title", "Tom & \"Jerry's\""}})); },
         {".RADIO SET param=R:&lt;1&gt; param2=Tom &amp; &quot;Jerry&#x27;s&quot;"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SonosHarness h;
        c.call(*h.parser);
        // An empty list in a row means that the call queued nothing.
        EXPECT_EQ(h.sent(), c.sent);
        EXPECT_EQ(h.state().sonosCommandState, c.state);
    }
}

TEST(SonosRequests, EscapeForXML) {
    // The ampersands that the entities bring with them are not escaped again: a quote gives &quot;
    // and not &amp;quot;.
    EXPECT_EQ(sonosEscapeForXML("a&b\"c'd>e<f"), "a&amp;b&quot;c&#x27;d&gt;e&lt;f");
    // Text that is already escaped is escaped once more, so callers have to pass raw text and call
    // this once for each level of nesting.
    EXPECT_EQ(sonosEscapeForXML("&amp;"), "&amp;amp;");
    EXPECT_EQ(sonosEscapeForXML(""), "");
}
