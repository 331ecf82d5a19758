// Anthem receiver replies (line and byte-stream connections) and Sony IP-control JSON replies.
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "protocols/AnthemSonyFeedback.h"
#include "support/LogCapture.h"

namespace {

Dictionary anthem(const char* method, const char* cat = "MRX 720") {
    return Dictionary::make({{"brand", "Anthem"}, {"type", 16}, {"method", method}, {"cat", cat}});
}

Dictionary sonyReceiver() { return Dictionary::make({{"brand", "Sony"}, {"type", 16}, {"method", "lineio"}}); }

}  // namespace

TEST(AnthemFeedback, LineTranscriptGivesTheSameFeedbackHoweverItIsCut) {
    ReceiverFamilyHarness h(anthem("lineio"));
    EXPECT_EQ(h.transcript("anthem/receiver.txt"),
              (std::vector<std::string>{"5=1@1", "4=-35.5@2", "3=1@1", "25=TV@1", "26=5;", "5=1@1", "25=BD@1", "4=-20@1", "3=0@1",
                                        "25=CD@3", "25=CD@3"}));
}

TEST(AnthemFeedback, MessagesAndSourceTables) {
    struct Case {
        const char* text;
        const char* cat;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"P1S3;", "MRX 720", {"25=TV@1"}},
        {"P1S3;", "D2v 3D", {"25=Tape@1"}},
        {"P1S0;", "MRX 720", {}},
        {"P1S0;", "D2", {"25=CD@1"}},
        {"P2Se;", "AVM 60", {"25=INTERNET RADIO@2"}},
        {"P2S=;", "D2v", {}},
        {"P1S3", "MRX 720", {}},
        {"P1V;", "MRX 720", {}},
        {"P1VM1;", "MRX 720", {"3=1@1"}},
        {"P1DV-10.5;", "MRX 720", {"4=-10.5@1"}},
        {"P1QDolby PLIIx Movie;", "MRX 720", {"26=Dolby PLIIx Movie;"}},
        {"P1", "MRX 720", {}},
        {"P;", "MRX 720", {}},
        {"X1P1;", "MRX 720", {}},
        {"P1P1;P1S3;", "MRX 720", {"5=1@1"}},
    };
    for (const Case& c : cases) {
        ReceiverFamilyHarness h(anthem("lineio", c.cat));
        AnthemFeedback::parseMessage(*h.parser, c.text, h.device);
        EXPECT_EQ(h.delegate.summaries(), c.expected) << c.text << " (" << c.cat << ")";
    }
}

TEST(AnthemFeedback, ByteStreamRepliesAreDecodedOnceCompleteWhereverTheyAreCut) {
    ReceiverFamilyHarness h(anthem("binary"));
    h.deliver(std::string("P1P1;P2V-3"));
    h.deliver(std::string("5.5dB;"));
    h.deliver(std::string("P2M0;"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"5=1@1", "4=-35.5@2", "3=0@2"}));
    EXPECT_TRUE(h.parser->dBuffers().empty() || h.parser->dBuffers().begin()->second.bytes.empty());
}

TEST(AnthemFeedback, GarbageIsLoggedAndTheStreamGoesOn) {
    LogCapture log;
    ReceiverFamilyHarness h(anthem("lineio"));
    h.deliver(std::string("\xFF\xFE\x00garbage\r\n", 12));
    h.deliver(std::string("!1PWR01\x1A\r\n@QEL OK 00:00:01\r\n{\"type\":\"result\"}\r\nP1P0;\r\n"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"5=0@1"}));
    EXPECT_TRUE(log.logged("Anthem Feedback: !1PWR01"));
}

TEST(SonyCISFeedback, ResultObjectsByFeature) {
    struct Case {
        const char* json;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {R"({"type":"result","feature":"zone2.mute","value":"on"})", {"3=1@2"}},
        {R"({"type":"result","feature":"main.input","value":"bd"})", {"25=BD@1"}},
        {R"({"type":"result","feature":"main.power","value":"off"})", {"5=0@1"}},
        {R"({"type":"result","feature":"zone3.power","value":"on"})", {"5=1@3"}},
        {R"({"type":"result","feature":"zoneHDMI.volumestep","value":"35"})", {"4=35@4"}},
        {R"({"type":"result","feature":"main.volumedb","value":"-20.5"})", {"4=-20.5@1"}},
        {R"({"type":"result","feature":"main.volumedb","value":"loud"})", {}},
        {R"({"type":"result","feature":"other.mute","value":"off"})", {"3=0@0"}},
        {R"({"type":"result","feature":"audio.soundfield","value":"2ch_stereo"})", {"26=2CH_STEREO"}},
        {R"({"type":"result","feature":"main.soundfield","value":"x"})", {}},
        {R"({"type":"notify","feature":"main.power","value":"on"})", {}},
        {R"({"type":"result","feature":"main.power","value":""})", {}},
        {R"({"type":"result","feature":"main.power","value":1})", {}},
        {R"({"type":"result","value":"on"})", {}},
        {R"(["type","result"])", {}},
        {R"({"type":"result","feature":"main.power","val)", {}},
        {"P1P1;", {}},
    };
    for (const Case& c : cases) {
        ReceiverFamilyHarness h(sonyReceiver());
        h.deliver(std::string(c.json));
        EXPECT_EQ(h.delegate.summaries(), c.expected) << c.json;
    }
}

TEST(SonyCISFeedback, UndecodableRepliesAreLogged) {
    LogCapture log;
    ReceiverFamilyHarness h(sonyReceiver());
    h.deliver(std::string("not json"));
    h.deliver(std::string(R"({"type":"result","feature":"main.mute","value":"on"})"));
    EXPECT_EQ(h.delegate.summaries(), (std::vector<std::string>{"3=1@1"}));
    EXPECT_NE(log.text().find("Sony CIS Feedback: (null)"), std::string::npos);
}
