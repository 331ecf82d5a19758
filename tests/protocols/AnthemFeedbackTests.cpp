// Anthem receiver replies (line and byte-stream connections).
#include <gtest/gtest.h>

#include "ReceiverFamilyHarness.h"
#include "protocols/AnthemFeedback.h"
#include "support/LogCapture.h"

namespace {

Dictionary anthem(const char* method, const char* cat = "MRX 720") {
    return Dictionary::make({{"brand", "Anthem"}, {"type", 16}, {"method", method}, {"cat", cat}});
}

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
