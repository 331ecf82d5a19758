// A TiVo's Mind RPC connection end to end: the controller opens TLS to a fake DVR (`openssl
// s_server` on loopback, its certificate self-signed and unchecked as a home-network device's is)
// and the recorded MRPC/2 replies it writes back, cut at awkward places, reach the TiVo family.
#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/FeedbackTranscript.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"

TEST(TiVoMindTLS, RecordedRepliesFromAFakeDVRReachTheFamily) {
    if (!isProgramAvailable("openssl")) GTEST_SKIP() << "openssl is not installed";
    DeviceStatus::shared().resetForTesting();
    std::string whyNot;
    const auto certificate = makeSelfSignedCertificate(LocalServers::makeDirectory("tivo-tls"), "dvr", "tivo.local", "IP:127.0.0.1", &whyNot);
    ASSERT_TRUE(certificate) << whyNot;
    auto server = startOpenSSLServer(*certificate, {}, &whyNot);
    ASSERT_TRUE(server) << whyNot;

    constexpr const char* codeSet = kCodeSetTiVo;
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
        {{"uuid", codeSet}, {"brand", "TiVo"}, {"cat", "DVR"}, {"type", 5}, {"method", "mindrpc"},
         {"codes", Value(Dictionary::make({{"WHATS ON", "whatsOnSearch\n\n{\"type\":\"whatsOnSearch\"}"},
                                           {".CONTENT STATUS", "contentSearch\n\n{\"type\":\"contentSearch\",\"contentId\":\"##\"}"}}))}}))}))));
    const Dictionary record = Dictionary::make({{"uuid", "DEV-TIVO-TLS"}, {"type", 5}, {"brand", "TiVo"}, {"method", "mindrpc"},
                                                {"address", "127.0.0.1"}, {"port", server->port}, {"codesetuuid", codeSet}, {"tsn", "8460001234"}});
    RecordingParserDelegate delegate;
    auto activity = std::make_shared<FakeFeedbackActivityState>();
    activity->setDevice(Value(record));
    activity->setDevices(Array::make({Value(record)}));
    auto parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
    auto controller = CommandController::initWithDevice(record, parser.get());

    controller->sendCommand("WHATS ON", record, std::nullopt);
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return server->process->output().find("whatsOnSearch") != std::string::npos; }, 5.0))
        << server->process->output();

    // The recording, written in three pieces: one ends inside a head, one holds a message's end and
    // the whole of the next.
    const Bytes transcript = readTranscriptFixture("tivo/mind.txt");
    const std::string text(transcript.begin(), transcript.end());
    std::size_t from = 0;
    for (const std::size_t cut : {std::size_t{9}, std::size_t{640}, text.size()}) {
        ASSERT_TRUE(server->process->writeToStdin(text.substr(from, cut - from)));
        from = cut;
        RunLoop::current()->runForInterval(0.05);
    }
    RunLoop::current()->runUntil([&] { return delegate.feedback.size() >= 7; }, 5.0);
    ASSERT_EQ(delegate.feedback.size(), 7u) << server->process->output();
    const std::vector<std::string> summaries = delegate.summaries();
    EXPECT_EQ(std::vector<std::string>(summaries.begin(), summaries.begin() + 6),
              (std::vector<std::string>{"32000=(null)", "501=702@0", "3112=(null)", "13=90", "38=1800", "32000=(null)"}));
    // The follow-up requests went back over the same connection, framed as Mind requests.
    RunLoop::current()->runUntil([&] { return server->process->output().find("tivo:ct.9001") != std::string::npos; }, 5.0);
    EXPECT_NE(server->process->output().find("\"contentId\":\"tivo:ct.306278\""), std::string::npos) << server->process->output();

    controller->detach();
    parser->detach();
    TovrinApplication::shared().closeAllControllers();
    DeviceStatus::shared().resetForTesting();
}
