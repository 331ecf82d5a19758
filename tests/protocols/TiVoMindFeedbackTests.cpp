// TiVo Mind RPC replies through the dispatcher, and the favourite and DVR requests around them.
#include <gtest/gtest.h>

#include "RequestingFamilyHarness.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "platform/Date.h"
#include "protocols/ChannelGuideLookup.h"
#include "protocols/TiVoMindFeedback.h"
#include "protocols/TiVoRequests.h"
#include "support/FeedbackTranscript.h"
#include "support/LogCapture.h"

namespace {

// The tsn matters beyond identifying the box: tivoUpdateDVR puts it into its request as
// "bodyId":"tsn:8460001234", which SeasonPassAndRecordRequests compares literally.
Dictionary tivoDVR() {
    return Dictionary::make({{"type", 5}, {"method", "mindrpc"}, {"brand", "TiVo"}, {"codesetuuid", kCodeSetTiVo}, {"tsn", "8460001234"}});
}

// The command names handed to the harness are the ones these tests look for in sentCommands(). A
// test that expects a further command needs its name added here as well.
struct TiVo : RequestingFamilyHarness {
    TiVo() : RequestingFamilyHarness(tivoDVR(), {".CONTENT STATUS", ".RECORD ITEM STATUS", ".RECORD UPDATE STATUS", ".OFFER STATUS", "LIVE TV", ".CHANNEL SET"}) {}
};

// One MRPC/2 message as the DVR frames it.
std::string tivoMindMessage(const std::string& json, int requestId = 2) {
    // The newline belongs to the body, so it is counted in both Content-Length and the size on the
    // first line. It has to be appended before either number is worked out.
    const std::string body = json + "\n";
    // The head's size includes the empty line that ends it. The JSON {} makes a 3-byte body and,
    // with request id 2, a 105-byte head, so the message starts with "MRPC/2 105 3".
    const std::string head = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nIsFinal: true\r\nMessageType: response\r\nRequestId: " + std::to_string(requestId) + "\r\n\r\n";
    // Head size comes first, then body size, both in bytes. The receiver needs the two numbers to
    // find the end of a message, because nothing follows the body to mark it.
    return "MRPC/2 " + std::to_string(head.size()) + " " + std::to_string(body.size()) + "\r\n" + head + body;
}

// Answers from two public fields and ignores the parser it is given, so a test can set them at any
// time, even after the guide is installed. Untouched, it reports no favourites and no last
// channel.
class FixedChannelGuide : public ChannelGuideLookup {
public:
    Array favorites = Array::make();
    std::optional<std::string> lastChannel;
    Array liveFavorites(const CommandParser&) const override { return favorites; }
    std::optional<std::string> lastTunedChannel(const CommandParser&) const override { return lastChannel; }
};

// Ties the process-wide guide to a scope. The destructor puts nullptr back, since a guide left
// behind would also be seen by later tests, and LostVideoProxyRetunesTheLastChannel starts by
// relying on there being none. The shared pointer stays accessible so that the test can fill the
// guide in.
struct InstalledChannelGuide {
    std::shared_ptr<FixedChannelGuide> guide = std::make_shared<FixedChannelGuide>();
    InstalledChannelGuide() { installChannelGuideLookup(guide); }
    ~InstalledChannelGuide() { installChannelGuideLookup(nullptr); }
};

}  // namespace

TEST(TiVoMindFeedback, RecordedSessionGivesTheSameFeedbackAtEverySplit) {
    TiVo h;
    const Bytes transcript = readTranscriptFixture("tivo/mind.txt");
    // The callback runs once for each way of cutting the transcript, always with the same harness
    // h. Whatever one run leaves behind must therefore be cleared before the next, or the runs
    // would differ for reasons unrelated to the cut.
    const auto feedback = expectSameFeedbackAtEverySplit(transcript, [&](const std::vector<Bytes>& deliveries) {
        // DeviceStatus is shared by the whole process and remembers the recording id, which
        // decides whether a recording is reported again.
        DeviceStatus::shared().resetForTesting();
        h.activity->setTunerArray(Value());
        h.resetParser();
        for (const Bytes& delivery : deliveries) h.deliver(delivery);
        std::vector<std::string> out = h.delegate.summaries();
        // Adding the tuner array as a last line makes its final content part of the comparison
        // between splits, not just the reports to the delegate.
        out.push_back(h.activity->tunerArray().description());
        return out;
    });
    // Seven reports plus the tuner array line. The assertion also guards the begin() + 6 range
    // below.
    ASSERT_EQ(feedback.size(), 8u);
    // The first six reports are compared as text; the seventh carries a whole playlist item and is
    // checked by code and title instead.
    EXPECT_EQ(std::vector<std::string>(feedback.begin(), feedback.begin() + 6),
              (std::vector<std::string>{"32000=(null)", "501=702@0", "3112=(null)", "13=90", "38=1800", "32000=(null)"}));
    EXPECT_EQ(h.delegate.feedback[6].code, FeedbackBrowserPlaylistItem);
    EXPECT_EQ(h.delegate.feedback[6].value.objectForKey("title"), Value("Other Show"));
    // The entry of the recording now playing (no channel given), not the programme before it.
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({Dictionary::make({{"contentID", "tivo:ct.9001"}})})));
    // This is what the last run left in the shared status, which was reset at the start of that
    // run.
    EXPECT_EQ(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "tivoNowPlayingID"), Value("tivo:rc.77"));
}

TEST(TiVoMindFeedback, ProgrammeDetailsFillTheTunerEntryAndAskOncePerContent) {
    TiVo h;
    const std::string live = tivoMindMessage(
        R"({"type":"whatsOnList","whatsOn":[{"playbackType":"liveCache","contentId":"tivo:ct.1","channelIdentifier":{"channelNumber":"702"}}]})");
    // The first sight of tivo:ct.1 triggers the content request. The same message is delivered
    // again after the details have arrived, and by then the content is known, so no second request
    // goes out.
    h.deliver(live);
    h.deliver(tivoMindMessage(R"({"type":"contentList","content":[{"contentId":"tivo:ct.1","title":"News","subtitle":"Late",
                              "image":[{"imageUrl":"http://i/a.jpg"},{"imageUrl":"http://i/b.jpg"}]}]})"));
    h.deliver(live);
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{".CONTENT STATUS param=tivo:ct.1"}));
    // Both live messages give 32000 and the channel, 501=702@0. The single 3112 between them
    // belongs to the programme details, so the repeated message does not announce the tuner entry
    // again.
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"32000=(null)", "501=702@0", "3112=(null)", "32000=(null)", "501=702@0"}));
    // The entry combines both replies: content id and channel from the live message, title and
    // subtitle as show and episode from the details. Of the two images the second is kept. The
    // repeated live message must not wipe these details.
    EXPECT_EQ(h.activity->tunerArray().objectAtIndex(0),
              Value(Dictionary::make({{"contentID", "tivo:ct.1"}, {"chnum", "702"}, {"show", "News"}, {"episode", "Late"},
                                      {"backdropurl", "http://i/b.jpg"}})));
}

TEST(TiVoMindFeedback, RecordingIdIsReportedOnlyWhenItChanges) {
    TiVo h;
    const std::string recording = tivoMindMessage(R"({"type":"whatsOnList","whatsOn":[{"playbackType":"recording","recordingId":"r1"}]})");
    h.deliver(recording);
    // The id r1 is already stored from the first delivery, so this one adds no report.
    h.deliver(recording);
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"32000=(null)"}));
    // Without a content id the entry is emptied.
    EXPECT_EQ(h.activity->tunerArray(), Value(Array::make({Dictionary::make()})));
    // Live playback has no recording id, and the stored r1 must go with it. Otherwise the status
    // would still name a recording that is no longer playing.
    h.deliver(tivoMindMessage(R"({"type":"whatsOnList","whatsOn":[{"playbackType":"liveCache"}]})"));
    EXPECT_TRUE(DeviceStatus::shared().statusObjectForDevice(Value(h.device), "tivoNowPlayingID").isNil());
}

TEST(TiVoMindFeedback, FramingOfSplitAndJoinedMessages) {
    // Times arrive in thousandths of a second and are reported in whole seconds: position 1000
    // gives 13=1 and end 60000 gives 38=60. The second message differs just in its position, so
    // the order of handling shows in the result.
    const std::string first = tivoMindMessage(R"({"type":"videoPlaybackInfoEvent","begin":0,"end":60000,"position":1000})");
    const std::string second = tivoMindMessage(R"({"type":"videoPlaybackInfoEvent","begin":0,"end":60000,"position":2000})");
    struct Case {
        const char* name;
        std::vector<std::string> deliveries;
        std::vector<std::string> feedback;
    };
    // Nine characters of the first message are "MRPC/2 10", while its head size is 106. A parser
    // that took the digits so far for the complete number would cut the head short, so it must
    // wait for the rest of the line. In the cases that drop something, the valid message that
    // follows shows that parsing recovers.
    const Case cases[] = {
        {"two messages in one delivery are both handled at once", {first + second}, {"13=1", "38=60", "13=2", "38=60"}},
        {"a head split inside its numbers waits", {first.substr(0, 9), first.substr(9)}, {"13=1", "38=60"}},
        {"a body that has not fully arrived waits", {first.substr(0, first.size() - 5)}, {}},
        {"bytes before a head are skipped", {"garbage" + first}, {"13=1", "38=60"}},
        {"text without a head or body is dropped", {"hello\r\n", first}, {"13=1", "38=60"}},
        {"a body that is not JSON is dropped", {tivoMindMessage("{not json"), first}, {"13=1", "38=60"}},
        {"wrong kinds give nothing", {tivoMindMessage(R"({"type":"videoPlaybackInfoEvent","begin":"0","end":[],"position":1})")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness for each case, because the case with the incomplete body leaves bytes
        // waiting that would otherwise run into the next one.
        TiVo h;
        for (const std::string& delivery : c.deliveries) h.deliver(delivery);
        EXPECT_EQ(h.delegate.summaries(), c.feedback);
    }
}

TEST(TiVoMindFeedback, AnUnfinishedMessageBeyondTheCapIsDropped) {
    LogCapture log;
    TiVo h;
    h.deliver("MRPC/2 10 99999999\r\nType: x\r\n\r\n{");
    // The earlier delivery announced a body of 99999999 bytes and is still waiting for it. As many
    // spaces as the cap allows, added to those waiting bytes, push the total over the limit.
    h.deliver(std::string(TiVoMindFeedback::kMaxPendingMessage, ' '));
    EXPECT_TRUE(log.contains("dropping"));
    // Dropping must discard the unfinished message entirely. If the parser still counted towards
    // the huge body, this complete message would be swallowed as part of it.
    h.deliver(tivoMindMessage(R"({"type":"videoPlaybackInfoEvent","begin":0,"end":60000,"position":1000})"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"13=1", "38=60"}));
}

TEST(TiVoMindFeedback, OffersBecomeRecordRequests) {
    TiVo h;
    Dictionary airing = Dictionary::make({{"Title", "News"}, {"channel", "5.1"}, {"ProgramType", "Series"}});
    tivoRecordAiring(*h.parser, airing);
    // The three offers differ in what they carry. The first has every field, the second lacks a
    // channel and leads to no request, and the third has no collectionId, which is then left out
    // of its request rather than sent empty.
    h.deliver(tivoMindMessage(R"({"type":"offerList","offer":[
        {"contentId":"c1","offerId":"o1","collectionId":"k1","channel":{"channelNumber":"5","sourceType":"ota","type":"channel","callSign":"KQED"}},
        {"contentId":"c2","offerId":"o2"},
        {"contentId":"c3","offerId":"o3","channel":{"channelNumber":"7"}}]})"));
    // The airing's channel "5.1" is written "5-1" in the offer search. In the record requests the
    // offer's own channel is passed on without its callSign.
    EXPECT_EQ(h.sentCommands(),
              (std::vector<std::string>{
                  R"(.OFFER STATUS param=News param3={"channelNumber":"5-1","type":"channel"})",
                  R"(.RECORD ITEM STATUS param={"collectionId":"k1","offerId":"o1","contentId":"c1","channel":{"channelNumber":"5","sourceType":"ota","type":"channel"},"type":"seasonPassSource"})",
                  R"(.RECORD ITEM STATUS param={"offerId":"o3","contentId":"c3","channel":{"channelNumber":"7"},"type":"seasonPassSource"})"}));
    EXPECT_TRUE(h.delegate.feedback.empty());

    // A missing list, an empty list and a list whose one offer has neither offerId nor channel all
    // end the same way: one report that recording failed, so the user is not left waiting.
    for (const char* reply : {R"({"type":"offerList"})", R"({"type":"offerList","offer":[]})", R"({"type":"offerList","offer":[{"contentId":"c"}]})"}) {
        SCOPED_TRACE(reply);
        TiVo failed;
        failed.deliver(tivoMindMessage(reply));
        ASSERT_EQ(failed.delegate.feedback.size(), 1u);
        EXPECT_EQ(failed.delegate.feedback[0].code, FeedbackBrowserRecordingChanged);
        EXPECT_EQ(failed.delegate.feedback[0].value, Value(Dictionary::make({{"recordingStatus", 1}, {"success", false}})));
    }
}

TEST(TiVoMindFeedback, SubscribeResultAndSeasonPasses) {
    TiVo h;
    h.deliver(tivoMindMessage(R"({"type":"subscribeResult","subscription":{"subscriptionId":"s1","title":"News"}})"));
    h.deliver(tivoMindMessage(R"({"type":"subscribeResult","subscription":{"title":"No id"}})"));
    h.deliver(tivoMindMessage(R"({"type":"subscriptionList","subscription":[{"title":"A"},5,{"title":"B"}]})"));
    // Three messages but two reports, since the subscribe result without a subscriptionId gives
    // none.
    ASSERT_EQ(h.delegate.feedback.size(), 2u);
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("success"), Value(true));
    EXPECT_EQ(h.delegate.feedback[0].value.objectForKey("recordingDict").objectForKey("chname"), Value("News"));
    EXPECT_EQ(h.delegate.feedback[1].code, FeedbackTimerItems);
    // The bare 5 in the list is skipped without leaving a gap, so "B" moves up to index 1. Each
    // title becomes the item's chname.
    ASSERT_EQ(h.delegate.feedback[1].value.count(), 2u);
    EXPECT_EQ(h.delegate.feedback[1].value.objectAtIndex(1).objectForKey("chname"), Value("B"));
}

TEST(TiVoMindFeedback, LostVideoProxyRetunesTheLastChannel) {
    const std::string lost = tivoMindMessage(R"({"type":"error","text":"Cannot get video proxy!"})");
    {
        TiVo h;
        h.deliver(lost);  // no guide, no last channel
        h.deliver(tivoMindMessage(R"({"type":"error","text":"other"})"));
        EXPECT_TRUE(h.sentCommands().empty());
    }
    InstalledChannelGuide installed;
    installed.guide->lastChannel = "702";
    TiVo h;
    // With a last channel now available, a different error text must still send nothing. The exact
    // list below would show any command it caused.
    h.deliver(tivoMindMessage(R"({"type":"error","text":"other"})"));
    h.deliver(lost);
    // The order counts: live television is selected first, then the channel is set.
    EXPECT_EQ(h.sentCommands(), (std::vector<std::string>{"LIVE TV", ".CHANNEL SET param=702"}));
}

TEST(TiVoRequests, FavouriteItems) {
    InstalledChannelGuide installed;
    // The favourite is found by channel number, though the guide holds it as the string "5" and
    // the subscription as the integer 5. The match supplies the image.
    installed.guide->favorites = Array::make({Dictionary::make({{"channel", "4"}, {"chname", "X"}}),
                                              Dictionary::make({{"channel", "5"}, {"chname", "NOSUCHICON"}, {"imageURL", "http://i/5.png"}})});
    TiVo h;
    struct Case {
        const char* name;
        Dictionary subscription;
        Value left, right, imageURL;
    };
    const Dictionary withCallSign = Dictionary::make({{"callSign", "KQED"}, {"channelNumber", 5}});
    // The left text is the call sign or, without one, the channel number as a string, so 9 becomes
    // "9". The right text is "New Only" for firstRunOnly, "All" for everyEpisode and nil for
    // another status. Without a channel the right text stays nil too, even for everyEpisode.
    const Case cases[] = {
        {"first run only with a call sign", Dictionary::make({{"title", "T"}, {"showStatus", "firstRunOnly"}, {"idSetSource", Dictionary::make({{"channel", withCallSign}})}}),
         Value("KQED"), Value("New Only"), Value("http://i/5.png")},
        {"every episode", Dictionary::make({{"title", "T"}, {"showStatus", "everyEpisode"}, {"idSetSource", Dictionary::make({{"channel", withCallSign}})}}),
         Value("KQED"), Value("All"), Value("http://i/5.png")},
        {"no call sign, other status, no favourite", Dictionary::make({{"title", "T"}, {"showStatus", "rerunsAllowed"},
                                                                       {"idSetSource", Dictionary::make({{"channel", Dictionary::make({{"channelNumber", 9}})}})}}),
         Value("9"), Value(), Value()},
        {"no channel", Dictionary::make({{"title", "T"}, {"showStatus", "everyEpisode"}}), Value(), Value(), Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dictionary item = makeTiVoFavorite(*h.parser, c.subscription);
        EXPECT_EQ(item.objectForKey("chname"), Value("T"));
        EXPECT_EQ(item.objectForKey("tap"), Value("open"));
        EXPECT_EQ(item.objectForKey("accessory"), Value(6));
        EXPECT_EQ(item.objectForKey("devices"), Value(h.device));
        EXPECT_EQ(item.objectForKey("left"), c.left);
        EXPECT_EQ(item.objectForKey("right"), c.right);
        EXPECT_EQ(item.objectForKey("imageURL"), c.imageURL);
    }
}

TEST(TiVoRequests, SeasonPassAndRecordRequests) {
    TiVo h;
    // An empty subscription shows the defaults: an empty subscriptionId, ten recordings at most,
    // and no idSetSource.
    tivoUpdateDVR(*h.parser, Dictionary::make());
    // The quote inside the id must come out escaped, as s\"1, or the request would not be valid
    // JSON. The given limit of 3 replaces the default of 10.
    tivoUpdateDVR(*h.parser, Dictionary::make({{"subscriptionId", "s\"1"}, {"maxRecordings", 3}, {"idSetSource", Dictionary::make({{"type", "x"}})}}));
    // 1700000000 seconds after 1970 is 2023-11-14 22:13:20 in UTC, the form in which the request
    // carries it.
    tivoRecordAiring(*h.parser, Dictionary::make({{"Title", "News"}, {"channel", "5.1"},
                                                  {"AiringTime", Date::dateWithTimeIntervalSince1970(1700000000)}}));
    // With no airing time param2 is left out altogether, and with no channel the JSON keeps just
    // its type.
    tivoRecordAiring(*h.parser, Dictionary::make({{"Title", "News"}}));
    EXPECT_EQ(h.sentCommands(),
              (std::vector<std::string>{
                  R"(.RECORD UPDATE STATUS param={"type":"subscribe","bodyId":"tsn:8460001234","subscriptionId":"","showStatus":"rerunsAllowed","startTimePadding":0,"endTimePadding":0,"maxRecordings":10})",
                  R"(.RECORD UPDATE STATUS param={"type":"subscribe","bodyId":"tsn:8460001234","subscriptionId":"s\"1","showStatus":"rerunsAllowed","startTimePadding":0,"endTimePadding":0,"maxRecordings":3,"idSetSource":{"type":"x"}})",
                  R"(.OFFER STATUS param=News param2=2023-11-14 22:13:20 param3={"channelNumber":"5-1","type":"channel"})",
                  R"(.OFFER STATUS param=News param3={"type":"channel"})"}));
}
