// DISH receiver replies through the dispatcher, the channel map and the DVR requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "RequestingFamilyHarness.h"
#include "config/DeviceSecrets.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/Date.h"
#include "protocols/ChannelGuideLookup.h"
#include "protocols/DISHChannelMap.h"
#include "support/ConfigurationFixtures.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The record has no uuid. Its address is what ties it to the stored records in the pairing test,
// so changing one means changing the other.
Dictionary dishReceiver() {
    return Dictionary::make({{"type", 18}, {"method", "http"}, {"brand", "DISH"}, {"codesetuuid", kCodeSetDISH}, {"address", "127.0.0.1"}});
}

struct DISH : RequestingFamilyHarness {
    // The base class is built first, with the status commands the receiver is given. The body then
    // deletes the channel map cache, so a test starts without channels left on disk by an earlier
    // one. A test that wants to read the cache must build a plain RequestingFamilyHarness instead,
    // as LookupsAndTheCacheFile does for its second parser.
    DISH()
        : RequestingFamilyHarness(dishReceiver(), {".EPG STATUS", ".ATTACH STATUS", ".RECORD STATUS", ".RECORD ITEM STATUS", ".RECORD UPDATE STATUS"}) {
        std::filesystem::remove(TovrinApplication::shared().applicationCachesDirectory() + "/dishcmap");
    }
    void reply(const std::string& text, const std::string& command, const Dictionary& params = Dictionary::make()) { deliver(text, command, params); }
};

// Turns the fixture's bytes into a string, so that a test can deliver it as text or cut it with
// substr.
std::string dishFixture(const std::string& name) {
    const Bytes bytes = readTranscriptFixture("dish/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// Stands in for the channel guide: the parser sees whatever the test has put in favorites. There
// is no last tuned channel, so a result can come only from the list.
class DISHFavorites : public ChannelGuideLookup {
public:
    Array favorites = Array::make();
    Array liveFavorites(const CommandParser&) const override { return favorites; }
    std::optional<std::string> lastTunedChannel(const CommandParser&) const override { return std::nullopt; }
};

// Channel 105 is listed twice, as service 9481 with vtype 1 and service 9482 with vtype 2, to show
// which one a lookup by number picks. The string "junk" is an entry that is not an object; the
// good entries around it must still be read.
const char* const kChannels = R"({"result":1,"svc_list":[
    {"svc":9481,"major":105,"svc_name":"KQED","usvc":9481,"vtype":1},
    {"svc":9482,"major":105,"svc_name":"KQED HD","usvc":9482,"vtype":2},
    {"svc":9500,"major":7,"svc_name":"SEVEN","usvc":9500,"vtype":1},
    "junk"]})";

}  // namespace

TEST(DISHFeedback, ProgrammeNowShowing) {
    DISH h;
    h.reply(dishFixture("epg.json"), ".EPG STATUS");
    // Channel name, channel number, episode and title go out as separate items in this order, and
    // the programme data follows as 53.
    EXPECT_EQ(withoutTunerUpdates(h.delegate.summaries()),
              (std::vector<std::string>{"500=KQED@0", "501=105@0", "503=Weekend Edition@0", "502=Evening News@0", "53={\n    space = 42;\n}"}));
    // The same reply also fills one tuner entry. The programme title is stored under show and the
    // subtitle under episode, and the start becomes a Date, not a number.
    EXPECT_EQ(h.activity->tunerArray(),
              Value(Array::make({Dictionary::make({{"show", "Evening News"}, {"chnum", "105"}, {"start", Date::dateWithTimeIntervalSince1970(1700000000)},
                                                   {"duration", 1800}, {"backdropurl", "http://127.0.0.1/img/evt/4411.jpg"},
                                                   {"episode", "Weekend Edition"}, {"channel", "KQED"}})})));
    // A reply that describes a programme needs no follow-up, unlike the empty evt_info in
    // ProgrammeEdgeCases, which triggers a new attach.
    EXPECT_TRUE(h.sentCommands().empty());
}

// A reply cut short anywhere is no object: nothing is made up from it.
TEST(DISHFeedback, TruncatedRepliesReportNothing) {
    const std::string body = dishFixture("epg.json");
    // The loop stops two bytes short of the full text. If the file ends with a newline, cutting
    // only that byte would leave a complete object, which is rightly reported. Writing length + 1
    // on the left also avoids the unsigned wrap that size() - 1 would give for an empty body.
    for (std::size_t length = 0; length + 1 < body.size(); ++length) {
        SCOPED_TRACE(length);
        // A new receiver for each length keeps one cut reply from influencing the next.
        DISH h;
        h.reply(body.substr(0, length), ".EPG STATUS");
        EXPECT_TRUE(h.delegate.feedback.empty());
    }
}

TEST(DISHFeedback, ProgrammeEdgeCases) {
    struct Case {
        const char* name;
        const char* reply;
        std::vector<std::string> feedback;
        // Commands the parser sends of its own accord after the reply, in order.
        std::vector<std::string> sent;
    };
    // Leading zeros go from the channel number, so "007" is reported as 7, but a lone "0" stays 0
    // and does not become empty. Code 3112, the tuner list update, appears only where there is a
    // usable title. A title or result inside an array is not unwrapped: the title counts as
    // missing and the result as failure.
    const Case cases[] = {
        {"trailing bytes after the object", R"({"result":1,"evt_info":{"title":"T"},"svc_info":{"disp_ch":"007"}}garbage)",
         {"501=7@0", "502=T@0", "3112=(null)", "53=(null)"}, {}},
        {"no title leaves the tuner list", R"({"result":1,"evt_info":{"eps_name":"E"},"svc_info":{"disp_ch":"0","svc_name":"S"}})",
         {"500=S@0", "501=0@0", "503=E@0", "53=(null)"}, {}},
        {"an empty programme asks to attach again", R"({"result":1,"evt_info":{}})", {"53=(null)"}, {".ATTACH STATUS"}},
        {"failure reports nothing", R"({"result":0,"evt_info":{"title":"T"}})", {}, {}},
        {"a result of the wrong kind is failure", R"({"result":[1],"evt_info":{"title":"T"}})", {}, {}},
        {"title of the wrong kind counts as absent", R"({"result":1,"evt_info":{"title":["T"]},"svc_info":{"svc_name":"S"}})",
         {"500=S@0", "53=(null)"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DISH h;
        h.reply(c.reply, ".EPG STATUS");
        EXPECT_EQ(h.delegate.summaries(), c.feedback);
        EXPECT_EQ(h.sentCommands(), c.sent);
    }
}

// The three replies must go to one parser, because the cid from the attach reply is remembered and
// used later. The first channel reply comes before any cid and asks for nothing; after cid 77
// arrives, the same reply sends .EPG STATUS with param=77.
TEST(DISHFeedback, AttachThenChannelAsksForTheProgramme) {
    DISH h;
    h.reply(R"({"result":1})", ".CHANNEL STATUS");
    EXPECT_TRUE(h.sentCommands().empty());  // no connection id yet
    h.reply(R"({"result":1,"cid":77})", ".ATTACH STATUS");
    h.reply(R"({"result":1})", ".CHANNEL STATUS");
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".EPG STATUS param=77"}));
}

TEST(DISHFeedback, TimersAreSortedByPriorityAndDescribed) {
    DISH h;
    h.reply(dishFixture("timers.json"), ".RECORD STATUS");
    // These two checks are fatal because the lines below index into the feedback and its items.
    ASSERT_EQ(h.delegate.feedback.size(), 1u);
    ASSERT_EQ(h.delegate.feedback[0].code, FeedbackTimerItems);
    const Value items = h.delegate.feedback[0].value;
    ASSERT_EQ(items.count(), 3u);
    // Compares only the end of the text, so whatever precedes the repeat and length is not pinned
    // down here. A missing value is read as an empty string and fails the check without throwing.
    const auto endsWith = [](const Value& text, const std::string& tail) {
        const std::string s = text.asString().value_or("");
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_EQ(items.objectAtIndex(0).objectForKey("chname"), Value("Morning News"));
    // Whole hours are shortened to "1h" or "2h", while an hour and a half is written "90m", as the
    // third timer shows.
    EXPECT_TRUE(endsWith(items.objectAtIndex(0).objectForKey("left"), " - M-F - 1h")) << items.objectAtIndex(0).objectForKey("left");
    EXPECT_EQ(items.objectAtIndex(0).objectForKey("right"), Value("KQED"));
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("chname"), Value("Odd Frequency"));
    EXPECT_TRUE(endsWith(items.objectAtIndex(1).objectForKey("left"), "2h"));
    // An unrecognised frequency must not be passed off as a single recording, so the word "Once"
    // may not appear.
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("left").asString()->find("Once"), std::string::npos);
    // Without a channel name the separator and number remain, giving " - 0007". The first timer
    // shows the opposite case, a name with no number and no separator, and the third has both.
    EXPECT_EQ(items.objectAtIndex(1).objectForKey("right"), Value(" - 0007"));
    EXPECT_EQ(items.objectAtIndex(2).objectForKey("chname"), Value("Late Film"));
    EXPECT_TRUE(endsWith(items.objectAtIndex(2).objectForKey("left"), " - Once - 90m"));
    EXPECT_EQ(items.objectAtIndex(2).objectForKey("imageURL"), Value("http://127.0.0.1/img/t3.jpg"));
    EXPECT_EQ(items.objectAtIndex(2).objectForKey("right"), Value("HBO - 0501"));
    EXPECT_EQ(items.objectAtIndex(2).objectForKey("gdevt"), Value(true));
    // Each timer carries the whole device record it came from; this checks it on the last one.
    EXPECT_EQ(items.objectAtIndex(2).objectForKey("devices"), Value(h.device));
}

TEST(DISHFeedback, RecordResultsAndRefreshes) {
    struct Case {
        const char* name;
        const char* command;
        const char* reply;
        Dictionary params;
        // Nil stands for a reply that must produce no feedback at all.
        Value value;  // of 32053
        std::vector<std::string> sent;
    };
    // Only result 1 counts as success: result 3 and the non-JSON "busy" both report success 0, so
    // a failure is still announced. The recordingID of a delete is taken from the param sent with
    // the request, as the reply does not name it. A successful delete or update asks for the timer
    // list again; a failed delete does not.
    const Case cases[] = {
        {"record ok", ".RECORD ITEM STATUS", R"({"result":1})", Dictionary::make(), Value(Dictionary::make({{"recordingStatus", 1}, {"success", 1}})), {}},
        {"record not JSON", ".RECORD ITEM STATUS", "busy", Dictionary::make(), Value(Dictionary::make({{"recordingStatus", 1}, {"success", 0}})), {}},
        {"delete ok", ".RECORD DELETE STATUS", R"({"result":1})", Dictionary::make({{"param", "T9"}}),
         Value(Dictionary::make({{"recordingStatus", 2}, {"recordingID", "T9"}, {"success", 1}})), {".RECORD STATUS"}},
        {"delete failed", ".RECORD DELETE STATUS", R"({"result":3})", Dictionary::make({{"param", "T9"}}),
         Value(Dictionary::make({{"recordingStatus", 2}, {"recordingID", "T9"}, {"success", 0}})), {}},
        {"update ok", ".RECORD UPDATE STATUS", R"({"result":1})", Dictionary::make(), Value(), {".RECORD STATUS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DISH h;
        h.reply(c.reply, c.command, c.params);
        EXPECT_EQ(h.sentCommands(), c.sent);
        if (c.value.isNil()) {
            EXPECT_TRUE(h.delegate.feedback.empty());
        } else {
            ASSERT_EQ(h.delegate.feedback.size(), 1u);
            EXPECT_EQ(h.delegate.feedback[0].code, FeedbackBrowserRecordingChanged);
            EXPECT_EQ(h.delegate.feedback[0].value, c.value);
        }
    }
}

TEST(DISHFeedback, PositionPlaylistsAndPairing) {
    LogCapture log;
    DISH h;
    // The position is the interval less the time left, 3600 - 600 = 3000, and it is reported
    // although result is 0. The next reply has no tm_left, so it adds no position, and the
    // duration 3600 appears only once across the two.
    h.reply(R"({"result":0,"interval":3600,"tm_left":600})", ".POSITION STATUS");
    h.reply(R"({"result":1,"interval":3600})", ".POSITION STATUS");
    h.reply(R"({"result":1,"dvr_list":[{"id":1}]})", ".PLAYLIST FILTER STATUS");
    h.reply(R"({"result":1})", "REGISTER");
    // Two records of the paired receiver (the same address) and another receiver.
    const auto receiver = [](const char* uuid, const char* address) {
        // Works on a mutable copy, so each record gets its own uuid and address and shares the
        // rest.
        MutableDictionary record = dishReceiver().mutableCopy();
        record.setObject(Value(uuid), "uuid");
        record.setObject(Value(address), "address");
        return record;
    };
    // The stored records must be in place before the pairing reply, which writes the credentials
    // into them. DISH-3 has another address and must come through untouched.
    installHubConfiguration(MutableArray::make({MutableDictionary::make(
        {{"uuid", "R-1"}, {"devices", MutableArray::make({receiver("DISH-1", "127.0.0.1"), receiver("DISH-2", "127.0.0.1"), receiver("DISH-3", "127.0.0.9")})}})}));
    h.reply(R"({"result":1,"name":"hub","passwd":"s3cret-pw"})", ".PAIR STATUS");
    // The last expected summary is taken from the actual feedback, so this comparison fixes the
    // first five items and the total of six. What the sixth item holds is checked by the lines
    // that follow.
    EXPECT_EQ(h.delegate.summaries(),
              (std::vector<std::string>{"13=3000", "38=3600", "54=(\n    {\n        id = 1;\n    }\n)", "32034=(null)", "45=(null)",
                                        h.delegate.feedback.back().summary()}));
    EXPECT_EQ(h.delegate.feedback.back().code, FeedbackAuthentication);
    EXPECT_EQ(h.delegate.feedback.back().device.objectForKey("auth1"), Value("hub"));
    ASSERT_FALSE(h.activity->updatedDevices.empty());
    // The password is kept for each record of the receiver, in the keychain only: not in the
    // records that sync, go out as feedback or reach the activity.
    EXPECT_FALSE(h.delegate.feedback.back().device.objectForKey("auth2"));
    EXPECT_FALSE(h.activity->updatedDevices.back().objectForKey("auth2"));
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("DISH-1"), "s3cret-pw");
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("DISH-2"), "s3cret-pw");
    EXPECT_FALSE(DeviceSecrets::passwordForDeviceUUID("DISH-3"));
    for (const char* uuid : {"DISH-1", "DISH-2"}) {
        EXPECT_EQ(TovrinConfiguration::shared().deviceByUUID(uuid).objectForKey("auth1"), Value("hub")) << uuid;
        EXPECT_FALSE(TovrinConfiguration::shared().deviceByUUID(uuid).objectForKey("auth2")) << uuid;
    }
    // The log line keeps its wording but masks both values, so the user name is hidden along with
    // the password.
    EXPECT_TRUE(log.contains("dishUsername <redacted> dishPassword <redacted>"));
    EXPECT_FALSE(log.contains("s3cret-pw"));
}

TEST(DISHChannelMap, LookupsAndTheCacheFile) {
    {
        // The inner scope ends this parser before the next one is made, which leaves the cache
        // file as the only source for the last lookup.
        DISH h;
        EXPECT_FALSE(dishChannelServiceID(*h.parser, "105"));  // no cache, no reply yet
        EXPECT_FALSE(dishMajorForUServiceID(*h.parser, "9481"));
        h.reply(kChannels, ".CHANNELS STATUS");
        // Of the two services on 105, the one with vtype 2 wins, so the answer is 9482 and not the
        // first listed, 9481.
        EXPECT_EQ(dishChannelServiceID(*h.parser, "105"), "9482");
        EXPECT_EQ(dishMajorForUServiceID(*h.parser, "9500"), "7");
        h.reply(R"({"result":0,"svc_list":[]})", ".CHANNELS STATUS");  // failure keeps the map
        EXPECT_EQ(dishChannelServiceID(*h.parser, "7"), "9500");
    }
    // A new parser finds the map in the cache file.
    RequestingFamilyHarness later(dishReceiver(), {});
    EXPECT_EQ(dishChannelServiceID(*later.parser, "105"), "9482");
}

TEST(DISHChannelMap, FavouriteForAProgramme) {
    auto favorites = std::make_shared<DISHFavorites>();
    favorites->favorites = Array::make({Dictionary::make({{"channel", "0105"}, {"chname", "By display"}}),
                                        Dictionary::make({{"channel", "7"}, {"chname", "Seven"}})});
    // The lookup is shared beyond this test, so it is taken out again at the end; otherwise later
    // tests would see these favourites.
    installChannelGuideLookup(favorites);
    DISH h;
    h.reply(kChannels, ".CHANNELS STATUS");
    // Service 9500 maps to channel 7, which matches the favourite "7" even though the displayed
    // number is "0007".
    EXPECT_EQ(dishChannelFromServiceID(*h.parser, std::string("9500"), "0007").objectForKey("chname"), Value("Seven"));
    // Service 1 is not in the map, so the displayed number "0105" is matched against the
    // favourites instead.
    EXPECT_EQ(dishChannelFromServiceID(*h.parser, std::string("1"), "0105").objectForKey("chname"), Value("By display"));
    // Here the service is known and gives 105, but no favourite is stored as "105", so the search
    // falls back to the displayed "0105".
    EXPECT_EQ(dishChannelFromServiceID(*h.parser, std::string("9481"), "0105").objectForKey("chname"), Value("By display"));
    EXPECT_TRUE(dishChannelFromServiceID(*h.parser, std::nullopt, "9").isNil());
    // The favourite's channel number is what the tuner entry shows.
    h.reply(R"({"result":1,"evt_info":{"title":"T"},"svc_info":{"svc":9500,"disp_ch":"0007-00"}})", ".EPG STATUS");
    EXPECT_EQ(h.delegate.summaries()[0], "501=7@0");
    installChannelGuideLookup(nullptr);
}

TEST(DISHChannelMap, DVRRequests) {
    DISH h;
    h.reply(kChannels, ".CHANNELS STATUS");
    // Channel 105 is translated to service 9482 through the map loaded above, and a repeat sends
    // param4=4.
    dishRecordAiring(*h.parser, Dictionary::make({{"channel", "105"}, {"AiringTime", Date::dateWithTimeIntervalSince1970(1700000000)},
                                                  {"Duration", 30}, {"AiringType", "Repeat"}}));
    // Channel 999 is not in the map and is passed on as it stands. A new airing sends param4=5,
    // and the 60 minutes become 3600 seconds in param3.
    dishRecordAiring(*h.parser, Dictionary::make({{"channel", "999"}, {"Duration", 60}, {"AiringType", "New"}}));
    // The folder holds quotes, a comma and a backslash that would close the string early and add a
    // second "auto" member if they were copied unescaped. The start time 4000000000 is above
    // 2147483647, so it must not pass through a signed 32-bit integer.
    dishUpdateDVR(*h.parser, Dictionary::make({{"priority", 2}, {"folder", "Kids\",\"auto\":1,\"x\":\"\\"}, {"protection", true},
                                               {"evt_tmr", Dictionary::make({{"svc", 9481}, {"start_tm", 4000000000LL}, {"duration", 1800}})}}));
    const std::vector<std::string> sent = h.sentCommands();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], ".RECORD ITEM STATUS param=9482 param4=4");
    EXPECT_EQ(sent[1], ".RECORD ITEM STATUS param=999 param4=5");
    // The sentCommands text shows param and param4 only for these requests, so start and length
    // are read from the controller's output.
    const Value second = h.controller->outputArray().objectAtIndex(1);
    EXPECT_EQ(second.objectForKey("param3"), Value(3600));
    EXPECT_EQ(h.controller->outputArray().objectAtIndex(0).objectForKey("param2"), Value(1700000000.0));
    // The folder stays one JSON string, whatever it holds.
    EXPECT_EQ(sent[2], R"(.RECORD UPDATE STATUS param="priority":2,"folder":"Kids\",\"auto\":1,\"x\":\"\\","protection":true,"min_late":0,)"
                       R"("min_early":0,"svc":9481,"tmr_id":0,"tmr_type":0,"count":0,"start_tm":4000000000,"duration":1800,"freq":0,"auto":0)");
    EXPECT_TRUE(h.controller->outputArray().objectAtIndex(2).objectForKey("noescape").isNil());
}

// A full lineup is kept whole.
TEST(DISHChannelMap, AThousandChannels) {
    std::string body = R"({"result":1,"svc_list":[)";
    for (int i = 0; i < 1000; ++i) {
        if (i) body += ",";
        // Majors run in pairs, 100 + i / 2, so 1000 services share 500 numbers. In each pair the
        // even i has vtype 1 and the odd one vtype 2.
        body += R"({"svc":)" + std::to_string(9000 + i) + R"(,"major":)" + std::to_string(100 + i / 2) + R"(,"svc_name":"CH)" + std::to_string(i) +
                R"(","usvc":)" + std::to_string(9000 + i) + R"(,"vtype":)" + std::to_string(1 + i % 2) + "}";
    }
    body += "]}";
    DISH h;
    h.reply(body, ".CHANNELS STATUS");
    const std::optional<Dictionary> map = dishChannelMap(*h.parser);
    ASSERT_TRUE(map);
    // The count is of services: had the map kept one entry for each major, it would be 500.
    EXPECT_EQ(map->count(), 1000u);
    // Major 349 belongs to i = 498 and i = 499; the second has vtype 2, so the service is 9000 +
    // 499 = 9499.
    EXPECT_EQ(dishChannelServiceID(*h.parser, "349"), "9499");
}
