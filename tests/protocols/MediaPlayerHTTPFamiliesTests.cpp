// Bose SoundTouch, Roku and WD TV replies through the dispatcher.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "support/LogCapture.h"

namespace {

using Lines = std::vector<std::string>;

// No port is given, so the 8060 in the expected Roku icon addresses does not come from the device.
Dictionary player(const char* codeSet) {
    return Dictionary::make({{"uuid", "PLAYER-1"}, {"type", 13}, {"method", "http"}, {"codesetuuid", codeSet}, {"address", "127.0.0.1"}});
}

const char* const kBose = kCodeSetBoseSoundTouch;
const char* const kRoku = kCodeSetRoku;
const char* const kWDTV = kCodeSetWDTV;

// The track title is escaped twice. Undoing the percent signs gives "Rock &amp; Roll", and only
// then can the entity become "&"; in the reverse order the entity would not be found. The station
// name is empty and must add no key.
const char* kBoseNowPlaying = R"(<?xml version="1.0" encoding="UTF-8" ?>
<nowPlaying deviceID="A81B6A536A98" source="SPOTIFY" sourceAccount="listener"><ContentItem source="SPOTIFY" type="uri" location="spotify:track:1" sourceAccount="listener" isPresetable="true"><itemName>Song</itemName></ContentItem>
<track>Rock%20%26amp%3B%20Roll</track><artist>The Band</artist><album>First Album</album><stationName></stationName>
<art artImageStatus="IMAGE_PRESENT">http://i.scdn.co/image/ab67</art><time total="245">62</time><skipEnabled /><playStatus>PLAY_STATE</playStatus>
<shuffleSetting>SHUFFLE_ON</shuffleSetting><repeatSetting>REPEAT_ALL</repeatSetting><streamType>TRACK_ONDEMAND</streamType></nowPlaying>)";

}  // namespace

TEST(BoseSoundTouch, NowPlayingReply) {
    ReceiverFamilyHarness h(player(kBose));
    h.deliver(kBoseNowPlaying, ".STATUS", Dictionary::make());
    // The order is that of the reporting code, not of the reply: play state (51) comes first
    // although its element follows the time. Position 62 is the element's text and length 245 its
    // "total" attribute.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"51=1", "25=SPOTIFY@0", "3112=(null)", "13=62", "38=245", "42=1", "41=1"}));
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({Value(Dictionary::make({{"artist", "The Band"}, {"trackName", "Rock & Roll"},
                                                                                   {"album", "First Album"},
                                                                                   {"jacketurl", "http://i.scdn.co/image/ab67"}}))})));
}

TEST(BoseSoundTouch, EachNowPlayingKeyFromItsOwnElement) {
    ReceiverFamilyHarness h(player(kBose));
    // Track and album are left over from an earlier reply and must vanish when the new one lacks
    // them, or the new artist would be shown with the old title. "show" is not one of the keys
    // this reply owns, so it survives.
    h.activity->setTunerArray(Value(Array::make({Value(Dictionary::make({{"trackName", "Old"}, {"album", "Old"}, {"show", "kept"}}))})));
    h.deliver("<nowPlaying><artist>Only Artist</artist></nowPlaying>", ".STATUS", Dictionary::make());
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({Value(Dictionary::make({{"show", "kept"}, {"artist", "Only Artist"}}))})));
}

// Text that is not a number reports nothing, not zero. With a bad "total" the position 3 is
// withheld as well. Repeat counts off as 0, all as 1 and one as 2.
TEST(BoseSoundTouch, LevelsAndStates) {
    const std::pair<const char*, Lines> cases[] = {
        {"<volume><targetvolume>30</targetvolume><actualvolume>30</actualvolume><muteenabled>true</muteenabled></volume>", {"4=30@0", "3=1@0"}},
        {"<volume><actualvolume>12</actualvolume><muteenabled>false</muteenabled></volume>", {"4=12@0", "3=0@0"}},
        {"<volume><actualvolume>loud</actualvolume></volume>", {}},
        {"<nowPlaying><playStatus>STOP_STATE</playStatus><repeatSetting>REPEAT_ONE</repeatSetting></nowPlaying>", {"51=2", "41=2"}},
        {"<nowPlaying><shuffleSetting>SHUFFLE_OFF</shuffleSetting><repeatSetting>REPEAT_OFF</repeatSetting></nowPlaying>", {"42=0", "41=0"}},
        {"<nowPlaying><time total=\"x\">3</time></nowPlaying>", {}},
        {"garbage <<<", {}},
    };
    for (const auto& [reply, expected] : cases) {
        ReceiverFamilyHarness h(player(kBose));
        h.deliver(reply, ".STATUS", Dictionary::make());
        EXPECT_EQ(h.delegate.summaries(), expected) << reply;
    }
}

// Sources that are not READY are left out and the rest are sorted by displayed name. That name is
// the "source" attribute with each word capitalised, not the element's text: "AUX IN" is shown as
// "Aux". "userData" keeps the attribute unchanged, and "account" appears only if the reply has
// one.
TEST(BoseSoundTouch, ReadySourcesSortedWithTheirAccounts) {
    ReceiverFamilyHarness h(player(kBose));
    h.deliver(R"(<sources deviceID="A81B"><sourceItem source="TUNEIN" status="READY" isLocal="false">TuneIn</sourceItem>)"
              R"(<sourceItem source="SPOTIFY" sourceAccount="listener" status="UNAVAILABLE">listener</sourceItem>)"
              R"(<sourceItem source="AUX" sourceAccount="AUX" status="READY" isLocal="true">AUX IN</sourceItem>)"
              R"(<sourceItem source="bluetooth stream" status="READY"></sourceItem></sources>)",
              ".CHANNELS STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserServicePlaylists);
    EXPECT_EQ(h.delegate.feedback[0].value,
              Value(Array::make({Value(Dictionary::make({{"userData", "AUX"}, {"chname", "Aux"}, {"account", "AUX"}})),
                                 Value(Dictionary::make({{"userData", "bluetooth stream"}, {"chname", "Bluetooth Stream"}})),
                                 Value(Dictionary::make({{"userData", "TUNEIN"}, {"chname", "Tunein"}}))})));
}

TEST(Roku, ChannelListWithIcons) {
    ReceiverFamilyHarness h(player(kRoku));
    h.deliver(R"(<?xml version="1.0" encoding="UTF-8" ?><apps><app id="12" type="appl" version="4.1.218">Netflix</app>)"
              R"(<app id="2285">Hulu</app><app id="tvinput.hdmi1" type="tvin">Movies &amp; TV</app><app id="" type="appl">No id</app>)"
              R"(<app id="../x?y">Odd</app></apps>)",
              ".CHANNELS STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    const Value list = h.delegate.feedback[0].value;
    // Five applications go in and four come out, because the one with an empty id is dropped. The
    // indexes below follow the order by name: Hulu, Movies & TV, Netflix, Odd.
    ASSERT_EQ(list.count(), 4u);
    EXPECT_EQ(list.objectAtIndex(0), Value(Dictionary::make({{"userData", "2285"}, {"chname", "Hulu"},
                                                             {"imageURL", "http://127.0.0.1:8060/query/icon/2285"}})));
    EXPECT_EQ(list.objectAtIndex(1).objectForKey("chname"), Value("Movies & TV"));
    EXPECT_EQ(list.objectAtIndex(2).objectForKey("chname"), Value("Netflix"));
    // The id must remain a single path segment. Left unescaped, its slash would add a path level
    // and its question mark would start a query.
    EXPECT_EQ(list.objectAtIndex(3).objectForKey("imageURL"), Value("http://127.0.0.1:8060/query/icon/..%2Fx%3Fy"));

    // No list at all: an empty list, as the guide expects one.
    ReceiverFamilyHarness empty(player(kRoku));
    empty.deliver("<apps><app id=\"1\">cut off", ".CHANNELS STATUS", Dictionary::make());
    ASSERT_EQ(empty.delegate.feedback.size(), 1u);
    EXPECT_EQ(empty.delegate.feedback[0].value.count(), 0u);
}

TEST(Roku, ActiveChannelIsReportedOncePerChange) {
    ReceiverFamilyHarness h(player(kRoku));
    // The last channel id is remembered in a shared object. A "12" left by an earlier run would
    // make the first reply below look like no change and suppress code 32000.
    DeviceStatus::shared().resetForTesting();
    const std::string netflix = R"(<active-app><app id="12" type="appl" version="4.1.218"> Netflix </app></active-app>)";
    h.deliver(netflix, ".CHANNEL STATUS", Dictionary::make());
    h.deliver(netflix, ".CHANNEL STATUS", Dictionary::make());
    // The first reply gives both codes. The second finds "12" already stored, so only the
    // now-playing update (3112) is repeated.
    EXPECT_EQ(h.delegate.summaries(), (Lines{"32000=(null)", "3112=(null)", "3112=(null)"}));
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({Value(Dictionary::make({{"chnum", "12"}, {"channel", "Netflix"}}))})));
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "rokuChannelID"), Value("12"));

    // Deliveries add to this list, so it is emptied to see what the next reply alone reports.
    h.delegate.feedback.clear();
    // An application without an id is no channel: nothing is reported, but the stored id is
    // forgotten. That is why the same Netflix reply counts as a change again afterwards.
    h.deliver("<active-app><app>Roku</app></active-app>", ".CHANNEL STATUS", Dictionary::make());
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_FALSE(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "rokuChannelID"));
    h.deliver(netflix, ".CHANNEL STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), (Lines{"32000=(null)", "3112=(null)"}));
}

// Of the seven services in the first case two survive, in the order received. A service needs a
// non-empty text name and an id, which may be a number and is then turned into text; the picture
// is optional. An empty service list reports nothing, unlike Roku's empty channel list.
TEST(WDTV, ServicesAndKeyboard) {
    struct Case {
        const char* reply;
        Lines feedback;
        Value list;
    };
    const Case cases[] = {
        {R"({"services":[{"name":"YouTube","service_id":7,"image_url":{"tn253x151s1":"http://wd/yt.png"}},)"
         R"({"name":"Flickr","service_id":"flickr"},{"name":"","service_id":1},{"service_id":2},{"name":"No id"},{"name":5,"service_id":3},"x"]})",
         {"32026"},
         Value(Array::make({Value(Dictionary::make({{"userData", "7"}, {"chname", "YouTube"}, {"imageURL", "http://wd/yt.png"}})),
                            Value(Dictionary::make({{"userData", "flickr"}, {"chname", "Flickr"}}))}))},
        {R"({"keyboard_type":"unknown"})", {"52="}, Value()},
        {R"({"services":[],"keyboard_type":"full"})", {}, Value()},
        {R"({"services":[]})", {}, Value()},
        {"<html>", {}, Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ReceiverFamilyHarness h(player(kWDTV));
        h.deliver(c.reply, ".CHANNELS STATUS", Dictionary::make());
        Lines codes;
        // Keyboard feedback is compared with its text, the rest by code alone, because the service
        // list is compared as a whole below.
        for (const auto& f : h.delegate.feedback) codes.push_back(f.code == FeedbackKeyboardString ? f.summary() : std::to_string(f.code));
        EXPECT_EQ(codes, c.feedback);
        if (c.list) {
            // The check of the codes above does not stop the test, so this guards the index that
            // follows.
            ASSERT_FALSE(h.delegate.feedback.empty());
            EXPECT_EQ(h.delegate.feedback[0].value, c.list);
        }
    }
}
