// The header-rules table (tests/net/HTTPHeaderRulesTable.h) fed to the HTTP/1 readers of the
// devices folder: a command controller's own link and the device push
// listener (URLConnection's is in tests/net), each through its running objects against a peer on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "net/HTTPHeaderRulesTable.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

namespace {

// Runs a table of header cases through two HTTP/1 readers and compares short outcome words with
// the table's columns. For one rule, deviceLinkOutcome has a controller send a command to a peer
// that answers with the rule's response, while pushListenerOutcome plays the device and sends the
// rule's fields and body to a controller's listener. Both boil the delegate's events down to one
// string. The controllers work on the test thread's own loop, so replies and callbacks are handled
// only while runUntil turns it.
class HTTPHeaderRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommandControllerTimings timings;
        timings.connectTimeoutAddress = 5.0;
        timings.idleTimeout = 30.0;
        // A request the listener cannot complete is ended after 0.3 s, well inside the 30 s that
        // pushListenerOutcome waits for the close.
        timings.listenTimeout = 0.3;
        CommandController::defaultTimings() = timings;
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({
            Value(ipCodeSet("RULES-CS", Dictionary::make({{"STATUS", "GET /status"}}))),
            Value(ipCodeSet("RULES-LISTEN-CS", Dictionary::make({{"STATUS", "GET /status"}}),
                            Dictionary::make({{"listenPort", LocalServers::freeLoopbackPort()}}))),
        }))));
    }
    // The default timings are shared by the whole process, so they are put back for later tests
    // once the controllers are closed.
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
        CommandController::defaultTimings() = CommandControllerTimings();
    }

    std::string deviceLinkOutcome(const HTTPHeaderRule& rule) {
        RecordingDelegate delegate;
        OneHTTPReplyPeer peer(responseOfRule(rule));
        const Dictionary record = Dictionary::make(
            {{"uuid", "DEV-R"}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", peer.port()}, {"codesetuuid", "RULES-CS"}});
        auto controller = CommandController::initWithDevice(record, &delegate);
        controller->sendCommand("STATUS", record, std::nullopt);
        // A "did" event alone does not settle the case: the link must also have stopped being
        // busy, or a reply still being read would be taken for "nothing".
        const auto settled = [&] {
            return delegate.count("received:") > 0 || delegate.count("connectfailed:") > 0 ||
                   (delegate.count("did:") > 0 && !controller->isBusy());
        };
        runUntil(settled, 30.0);
        controller->detach();
        for (const std::string& event : delegate.events) {
            // "received:STATUS:" is 16 characters and "connectfailed:" 14, so the substr calls
            // leave just the body or the error text.
            if (event.rfind("received:STATUS:", 0) == 0) return outcomeOfRuleBody(event.substr(16), rule);
            if (event.rfind("connectfailed:", 0) == 0) return "failed " + event.substr(14);
        }
        return settled() ? "nothing" : "unsettled";
    }

    std::string pushListenerOutcome(const HTTPHeaderRule& rule) {
        RecordingDelegate delegate;
        LogCapture log;
        auto controller = CommandController::initWithDevice(
            Dictionary::make({{"uuid", "DEV-P"}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", 1}, {"codesetuuid", "RULES-LISTEN-CS"}}),
            &delegate);
        if (!controller->isListening()) return "not listening";
        const int device = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(controller->listenPort()));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        // This blocking connect returns before the loop runs, because the kernel completes the
        // handshake for a listening socket by itself.
        if (::connect(device, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
        // One CRLF follows the fields, so they must end their own last line for it to form the
        // blank line that closes the head.
        const std::string request = "NOTIFY /notify HTTP/1.1\r\n" + rule.fields + "\r\n" + rule.body;
        ::send(device, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        bool closed = false;
        runUntil(
            [&] {
                char buffer[4096];
                const ssize_t got = ::recv(device, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
                // Only 0 from recv is an orderly close; -1, as when no data is there yet, keeps
                // the polling going.
                closed = got == 0;
                return closed;
            },
            30.0);
        ::close(device);
        controller->detach();
        if (!closed) return "unclosed";
        for (const std::string& event : delegate.events) {
            if (event.rfind("received:-:", 0) == 0) return outcomeOfRuleBody(event.substr(11), rule);
        }
        if (!answer.empty()) return "nothing";
        // A refused request and a timed-out one both close without an answer, so only the log
        // tells them apart.
        return log.text().find("listener dropped a request") != std::string::npos ? "dropped" : "unanswered";
    }
};

TEST_F(HTTPHeaderRulesTest, EachReaderTakesTheTableAsWrittenDown) {
    for (const HTTPHeaderRule& rule : httpHeaderRules()) {
        SCOPED_TRACE(rule.name);
        EXPECT_EQ(deviceLinkOutcome(rule), rule.deviceLink) << "device link";
        EXPECT_EQ(pushListenerOutcome(rule), rule.pushListener) << "push listener";
    }
}

}  // namespace
