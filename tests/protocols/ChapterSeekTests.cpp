// The feedback parser's chapter conversions over the activity's progress device, and the seek that
// goes to the media family of the activity's device (a loopback peer records the request).
#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "feedback/CommandParser.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/LoopbackRecordingPeer.h"
#include "support/LogCapture.h"

namespace {

Dictionary mediaDevice(const char* uuid, const char* codeSet, std::uint16_t port = 1) {
    return Dictionary::make({{"uuid", uuid}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", port}, {"codesetuuid", codeSet}});
}

class ChapterSeekTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({
            Value(Dictionary::make({{"uuid", kCodeSetITunes}, {"brand", "Apple"}, {"cat", "iTunes"}, {"type", 13},
                                    {"method", "ip"}, {"codes", Value(Dictionary::make({{".PLAY SET", "GET /seek?ms=##"}}))}})),
            Value(Dictionary::make({{"uuid", kCodeSetPlexHomeTheater}, {"brand", "Plex"}, {"cat", "PHT"}, {"type", 13},
                                    {"method", "ip"}, {"codes", Value(Dictionary::make({{".PLAY SET", "GET /seek?percent=##"}}))}})),
        }))));
    }
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        RunLoop::current()->runForInterval(0.01);
    }

    // The request a seek with this main device (and guide device) sends, waited for up to `seconds`:
    // a bound for a loaded machine when one is expected, the time given it to show up when none is.
    std::string seekRequest(const char* codeSet, std::uint64_t position, const char* guideCodeSet = nullptr, double seconds = 30) {
        LoopbackRecordingPeer peer;
        const Dictionary player = mediaDevice("PLAYER", guideCodeSet ? guideCodeSet : codeSet, peer.port());
        state->setDevice(Value(guideCodeSet ? mediaDevice("MAIN", codeSet) : player));
        state->setGuideDevice(guideCodeSet ? Value(player) : Value());
        state->setProgressDevice(Value(player));
        parser->playSet(position);
        std::string head;
        RunLoop::current()->runUntil([&] { return !(head = peer.requestHead()).empty(); }, seconds);
        return head.substr(0, head.find("\r\n"));
    }

    RecordingParserDelegate delegate;
    std::shared_ptr<FakeFeedbackActivityState> state = std::make_shared<FakeFeedbackActivityState>();
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(&delegate, state, feedbackRoutingTable());
};

TEST_F(ChapterSeekTest, ConversionsReadTheProgressDevicesChapters) {
    const Dictionary progress = mediaDevice("PROGRESS", "OTHER-CS");
    EXPECT_TRUE(parser->chapterTimesFromChapters().empty());  // no progress device yet
    state->setProgressDevice(Value(progress));
    DeviceStatus::shared().setStatusObjectForDevice(
        Value(Array::make({Value(Dictionary::make({{"Opening", 0}})), Value(Dictionary::make({{"Middle", 300}})),
                           Value(Dictionary::make({{"End", 900}}))})),
        Value(progress), "progressChapters");
    EXPECT_EQ(parser->chapterTimesFromChapters(), (std::vector<std::int64_t>{0, 300, 900}));
    EXPECT_EQ(parser->chapterFromElapsed(299), 1);
    EXPECT_EQ(parser->chapterFromElapsed(300), 2);
    EXPECT_EQ(parser->chapterFromElapsed(5000), 3);
    EXPECT_EQ(parser->elapsedFromChapter(-3), 0);
    EXPECT_EQ(parser->elapsedFromChapter(99), 900);
    // A parser without an activity controller has no chapters.
    auto alone = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
    EXPECT_EQ(alone->chapterFromElapsed(400), 0);
}

TEST_F(ChapterSeekTest, SeekGoesToTheFamilyOfTheActivitysDevice) {
    // iTunes as the main device or as the guide device: milliseconds.
    EXPECT_EQ(seekRequest(kCodeSetITunes, 75), "GET /seek?ms=75000 HTTP/1.1");
    EXPECT_EQ(seekRequest("OTHER-CS", 2, kCodeSetITunes), "GET /seek?ms=2000 HTTP/1.1");
    // Plex Home Theater: a percentage of the total.
    const Dictionary player = mediaDevice("PLAYER", kCodeSetPlexHomeTheater);
    DeviceStatus::shared().setStatusObjectForDevice(Value(400), Value(player), "totalSeconds");
    EXPECT_EQ(seekRequest(kCodeSetPlexHomeTheater, 100), "GET /seek?percent=25.000000 HTTP/1.1");
}

TEST_F(ChapterSeekTest, SeekWithoutAFamilyOrATotalSendsNothing) {
    LogCapture log;
    const Dictionary player = mediaDevice("PLAYER", kCodeSetPlexHomeTheater);
    DeviceStatus::shared().setStatusObjectForDevice(Value(), Value(player), "totalSeconds");
    EXPECT_EQ(seekRequest(kCodeSetPlexHomeTheater, 100, nullptr, 3), "");
    EXPECT_TRUE(log.contains("plexPlaySet: invalid play set parameter")) << log.text();
    EXPECT_EQ(seekRequest("OTHER-CS", 100, nullptr, 3), "");
    EXPECT_TRUE(log.contains("playSet: unsupported device for play set")) << log.text();
}

}  // namespace
