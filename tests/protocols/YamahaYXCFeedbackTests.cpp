// Yamaha extended-control JSON replies through the dispatcher, keyed by the answered command.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "protocols/YamahaYXCFeedback.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// Checks how JSON replies from a network-controlled Yamaha receiver become feedback, follow-up
// requests and changes to stored records. Each reply is delivered together with the command it
// answers, which decides how it is read. The feature description comes first in most flows: it
// supplies zones, volume range and the play info type of each input, and later status, play info
// and list replies depend on those types. The parser keeps this knowledge between deliveries, so
// the order of deliveries and resets within a test matters.
Dictionary yxcReceiver() {
    return Dictionary::make({{"uuid", "YXC-1"}, {"type", 16}, {"method", "http"}, {"brand", "Yamaha"}, {"port", 80},
                             {"family", kDeviceFamilyMusicCast}});
}

// Two zones and four inputs are usable here; the entry without an id in either list has to be
// skipped. The volume range is taken from the entry with id "volume" in zone main, not from its
// neighbour "tone_control".
const char* kDeviceStatus = R"({"response_code":0,
  "system":{"input_list":[{"id":"net_radio","play_info_type":"netusb"},{"id":"spotify","play_info_type":"netusb"},
                          {"id":"hdmi1","play_info_type":"none"},{"id":"tuner","play_info_type":"tuner"},{"name":"no id"}]},
  "zone":[{"id":"main","range_step":[{"id":"volume","min":0,"max":161,"step":1},{"id":"tone_control","min":-12}]},
          {"id":"zone2"},{"name":"no id"}]})";

}  // namespace

TEST(YamahaYXCFeedback, StatusBeforeTheFeatureDescriptionAsksForIt) {
    ReceiverFamilyHarness h(yxcReceiver());
    h.deliver(R"({"power":"on","mute":false,"input":"net_radio","volume":45,"sound_program":"7ch_stereo"})", ".STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"5=1@0", "3=0@0", "25=Net Radio@0", "4=45@0", "26=7ch Stereo"}));
    // A status alone does not tell which play info type net_radio has, so the description is
    // requested.
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".DEVICE STATUS"}));

    // After the reset the list holds the second reply's feedback alone: fields missing from a
    // reply, here input, volume and program, produce no entries.
    h.resetParser();
    h.deliver(R"({"power":"standby","mute":true})", ".STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"5=0@0", "3=1@0"}));
}

TEST(YamahaYXCFeedback, FeatureDescriptionUpdatesTheRecordOnlyWhenItDiffers) {
    // The record is looked up by uuid later, so the same device has to be in the installed
    // configuration before the description arrives.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({yxcReceiver().mutableCopy()})}})}));
    ReceiverFamilyHarness h(yxcReceiver());
    h.deliver(kDeviceStatus, ".DEVICE STATUS", Dictionary::make());
    const Value stored = TovrinConfiguration::shared().deviceByUUID("YXC-1");
    EXPECT_EQ(stored.objectForKey("zones"), Value(Array::make({"main", "zone2"})));
    EXPECT_EQ(stored.objectForKey("vformat"), Value(Dictionary::make({{"max", 161}, {"min", 0}, {"step", 1}})));
    // The running activity's copy of the device has to receive the zones too, not just the stored
    // configuration.
    EXPECT_EQ(h.activity->device().objectForKey("zones"), stored.objectForKey("zones"));

    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserServicePlaylists);
    const Value inputs = h.delegate.feedback[0].value;
    // Five entries were sent and the one without an id is left out.
    ASSERT_EQ(inputs.count(), 4u);
    EXPECT_EQ(inputs.objectAtIndex(0),
              Value(Dictionary::make({{"image", "ch-station"}, {"chname", "Internet Radio"}, {"userData", "net_radio"}, {"tap", "open"}})));
    EXPECT_EQ(inputs.objectAtIndex(1).objectForKey("image"), Value("logo-spotify"));
    EXPECT_EQ(inputs.objectAtIndex(1).objectForKey("chname"), Value("Spotify"));
    // hdmi1 gets the general service image, while net_radio and spotify have images of their own.
    EXPECT_EQ(inputs.objectAtIndex(2).objectForKey("image"), Value("ch-service"));

    EXPECT_EQ(YamahaYXCFeedback::playInfoType(*h.parser, "net_radio"), std::optional<std::string>("netusb"));
    // A type of "none" reads the same as an input the description does not list: there is nothing
    // to ask play info for.
    EXPECT_EQ(YamahaYXCFeedback::playInfoType(*h.parser, "hdmi1"), std::nullopt);
    EXPECT_EQ(YamahaYXCFeedback::playInfoType(*h.parser, "phono"), std::nullopt);

    // The same description from the updated record: no configuration change, the list again.
    h.device = stored.asDictionary().value();
    // The reset clears the earlier feedback, so the size of 1 below counts the second delivery
    // alone.
    h.resetParser();
    TovrinConfiguration::shared().deviceByUUID("YXC-1");
    h.deliver(kDeviceStatus, ".DEVICE STATUS", Dictionary::make());
    EXPECT_EQ(h.delegate.feedback.size(), 1u);
    // Values are compared by content, so this shows that zones and volume format came out the same
    // after the second description.
    EXPECT_EQ(TovrinConfiguration::shared().deviceByUUID("YXC-1"), stored);
}

TEST(YamahaYXCFeedback, StatusAfterTheDescriptionAsksForPlayInfo) {
    ReceiverFamilyHarness h(yxcReceiver());
    h.deliver(kDeviceStatus, ".DEVICE STATUS", Dictionary::make());
    h.deliver(R"({"input":"spotify"})", ".STATUS", Dictionary::make());
    h.deliver(R"({"input":"hdmi1"})", ".STATUS", Dictionary::make());
    // Of the two status replies just spotify leads to a request, with its type netusb as the
    // parameter; hdmi1 has type "none". The description is not requested again because it is
    // already known.
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".PLAY STATUS param=netusb"}));
}

TEST(YamahaYXCFeedback, PlayInfoTimesRecordAndTransportActions) {
    ReceiverFamilyHarness h(yxcReceiver());
    h.deliver(kDeviceStatus, ".DEVICE STATUS", Dictionary::make());
    h.resetParser();
    h.deliver(kDeviceStatus, ".DEVICE STATUS", Dictionary::make());
    // Drops the input lists from the descriptions so that index 0 below is the first entry of the
    // play info reply.
    h.delegate.feedback.clear();
    const char* playInfo = R"({"input":"net_radio","playback":"pause","repeat":"one","shuffle":"songs","play_time":61,"total_time":240,
        "artist":"An Artist","album":"An Album","track":"A Track","albumart_url":"/YamahaRemoteControl/AlbumART/AlbumART.jpg","attribute":1027})";
    h.deliver(playInfo, ".PLAY STATUS", Dictionary::make());
    // Seven entries arrive in all and one of them is a tuner update, which the filter removes.
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()).size(), 6u);
    const auto summaries = h.delegate.summaries();
    EXPECT_EQ(summaries[0], "13=61");
    EXPECT_EQ(summaries[1], "38=240");
    EXPECT_EQ(summaries[2], "3112=(null)");
    EXPECT_EQ(h.delegate.feedback[3].code, FeedbackSourceButtons);
    const Value actions = h.delegate.feedback[3].value;
    EXPECT_EQ(actions.count(), 3u);
    // Playback is paused, so the button offered is play. Its param1 netusb does not occur in the
    // play info reply; it is the type the description gave for net_radio.
    EXPECT_EQ(actions.objectForKey("1004"),
              Value(Dictionary::make({{"type", 1004}, {"image", "ap-play"},
                                      {"actions", Array::make({Value(Dictionary::make({{"command", ".PLAYBACK STATUS"}, {"param1", "netusb"}, {"param2", "play"}}))})}})));
    EXPECT_TRUE(actions.objectForKey("1009"));
    EXPECT_EQ(actions.objectForKey("1011").objectForKey("actions").objectAtIndex(0).objectForKey("param2"), Value("thumbs_up"));
    // Pause, repeat "one" and shuffle "songs" read as 2, 2 and 1; the later reply shows stop as 3,
    // repeat "all" as 1 and shuffle "off" as 0.
    EXPECT_EQ(std::vector<std::string>(summaries.begin() + 4, summaries.end()), (std::vector<std::string>{"51=2", "41=2", "42=1"}));
    // The art arrives as a path without a host, so the receiver's address and port 80 are put in
    // front to make it loadable.
    EXPECT_EQ(h.activity->tunerArray().objectAtIndex(0),
              Value(Dictionary::make({{"album", "An Album"}, {"artist", "An Artist"}, {"trackName", "A Track"},
                                      {"jacketurl", "http://127.0.0.1:80/YamahaRemoteControl/AlbumART/AlbumART.jpg"}})));

    // The same attributes again: no new actions.
    h.delegate.feedback.clear();
    // There must be no reset before this: the parser has to remember the attributes to see that
    // they have not changed.
    h.deliver(playInfo, ".PLAY STATUS", Dictionary::make());
    for (const auto& f : h.delegate.feedback) EXPECT_NE(f.code, FeedbackSourceButtons);

    // A reply without the art or the times drops them from the record.
    h.delegate.feedback.clear();
    h.deliver(R"({"input":"net_radio","playback":"stop","shuffle":"off","repeat":"all","track":"Other"})", ".PLAY STATUS", Dictionary::make());
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()), (std::vector<std::string>{"51=3", "41=1", "42=0"}));
    // The record is built anew from each reply instead of merged, so artist, album and art of the
    // previous track cannot linger beside the new title.
    EXPECT_EQ(h.activity->tunerArray().objectAtIndex(0), Value(Dictionary::make({{"trackName", "Other"}})));
}

TEST(YamahaYXCFeedback, ListPagesAndTheNextPageRequest) {
    ReceiverFamilyHarness h(yxcReceiver());
    h.deliver(kDeviceStatus, ".DEVICE STATUS", Dictionary::make());
    h.delegate.feedback.clear();
    std::string entries;
    for (int i = 0; i < 8; ++i) {
        if (i) entries += ",";
        // Attribute 2 makes an entry that opens, 4 one that plays, and 6 both at once. Item 4
        // carries "text" twice, and the test counts on the later "Shuffle" being the one read.
        entries += R"({"text":"Item )" + std::to_string(i) + R"(","attribute":)" + std::to_string(i == 0 ? 2 : i == 1 ? 6 : i == 2 ? 4 : 0) +
                   (i == 3 ? R"(,"thumbnail":"http://t/3.jpg")" : "") + (i == 4 ? R"(,"thumbnail":"http://t/4.jpg","text":"Shuffle")" : "") + "}";
    }
    h.deliver(R"({"input":"net_radio","index":0,"max_line":20,"playing_index":8,"list_info":[)" + entries + "]}", ".LIST STATUS",
              Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserPlaylists);
    const Value page = h.delegate.feedback[0].value;
    ASSERT_EQ(page.count(), 8u);
    EXPECT_EQ(page.objectAtIndex(0).objectForKey("container"), Value(true));
    EXPECT_EQ(page.objectAtIndex(0).objectForKey("tap"), Value("open"));
    // Being a container as well as playable, this entry plays on a tap and has an accessory
    // besides.
    EXPECT_EQ(page.objectAtIndex(1).objectForKey("accessory"), Value(1));
    EXPECT_EQ(page.objectAtIndex(1).objectForKey("tap"), Value("play"));
    EXPECT_EQ(page.objectAtIndex(2).objectForKey("tap"), Value("play"));
    EXPECT_TRUE(page.objectAtIndex(2).objectForKey("container").isNil());
    EXPECT_EQ(page.objectAtIndex(2).objectForKey("image"), Value("category-l-audio"));
    EXPECT_EQ(page.objectAtIndex(3).objectForKey("imageURL"), Value("http://t/3.jpg"));
    // The shuffle image replaces the thumbnail sent with the entry.
    EXPECT_EQ(page.objectAtIndex(4).objectForKey("image"), Value("shuffle"));
    EXPECT_EQ(page.objectAtIndex(5).objectForKey("chname"), Value("Item 5"));
    // The page began at 0 and held 8 of 20 lines, so the next request starts at 0 + 8 and asks for
    // 8 more.
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".LIST STATUS param=netusb param2=net_radio param3=8 param4=8"}));

    h.delegate.feedback.clear();
    // Index 16 with one entry reaches 17, the announced max_line, so the list is complete. A page
    // that does not start at 0 is reported under a different code, to be added to what is already
    // shown.
    h.deliver(R"({"input":"net_radio","index":16,"max_line":17,"list_info":[{"text":"Last"}]})", ".LIST STATUS", Dictionary::make());
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserFavouritesToAdd);
    EXPECT_EQ(h.sentCommands().size(), 1u);  // the last page asks for nothing more
}

TEST(YamahaYXCFeedback, RepliesThatAreNotObjectsOrOfOtherCommandsAreIgnored) {
    LogCapture log;
    ReceiverFamilyHarness h(yxcReceiver());
    h.deliver("<xml/>", ".STATUS", Dictionary::make());
    h.deliver("[1]", ".STATUS", Dictionary::make());
    h.deliver(R"({"power":"on"})", ".UNKNOWN STATUS", Dictionary::make());
    // Known fields with values of the wrong type count as absent rather than being converted;
    // "yes" does not become a mute state.
    h.deliver(R"({"power":7,"mute":"yes","volume":"x","input":3,"list_info":{}})", ".STATUS", Dictionary::make());
    h.deliver(R"({"list_info":"none"})", ".LIST STATUS", Dictionary::make());
    EXPECT_TRUE(h.delegate.feedback.empty());
    EXPECT_NE(log.text().find("Yamaha YXC Feedback: zone:(null), (null)"), std::string::npos);
}
