// What Denon receivers say, as the handsets' TLS event streams of the running tovrin-agent show it:
// whatever a receiver said last is what every stream ends with, however its lines are cut into
// reads, and a receiver that floods its line closes no stream and keeps no handset from the other
// receivers' states. Each test runs inside a network namespace of its own (the agent announces
// itself).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentProcess.h"
#include "support/BenchSockets.h"
#include "support/HandsetStreams.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = HandsetScreen::Kind;

constexpr std::int64_t kMute = 3, kVolume = 4, kInput = 25;

// What a stream has to read now, into its screen: false once it has ended.
bool readInto(LoopbackTLSClient& stream, std::string& pending, HandsetScreen& screen, std::size_t most = SIZE_MAX) {
    char buffer[16384];
    std::size_t taken = 0;
    while (taken < most) {
        const int n = SSL_read(stream.ssl(), buffer, static_cast<int>(std::min(sizeof buffer, most - taken)));
        if (n <= 0) {
            const int error = SSL_get_error(stream.ssl(), n);
            if (error == SSL_ERROR_WANT_READ) break;
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
    }
    screen.take(pending);
    return true;
}

// The agent with a home of receivers, a paired handset's cookie, its presses and its streams.
class HandsetFeedback : public ::testing::Test {
protected:
    // False, with the reason in `whyNot_`, when the agent did not start or pair.
    bool start(const std::string& name, std::size_t receivers) {
        for (std::size_t i = 0; i < receivers; ++i) receivers_.push_back(std::make_unique<FakeReceiverLine>());
        std::vector<int> ports;
        for (const auto& receiver : receivers_) ports.push_back(receiver->port());
        home_ = makeReceiversHome(name, ports);
        agent_ = std::make_unique<AgentProcess>(home_.string(), AgentProcess::Environment{{"TOVRIN_WEB_PORT", std::to_string(webPort_)},
                                                                                          {"TOVRIN_WEB_TLS_PORT", std::to_string(tlsPort_)}});
        if (agent_->firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(tlsPort_, 60)) {
            whyNot_ = "the agent did not start: " + agent_->standardError();
            return false;
        }
        cookie_ = pairAndLogIn(context_.get(), tlsPort_, &whyNot_);
        return !cookie_.empty();
    }

    // A press of the handset, over TLS: its answer's status.
    int press(const std::string& command, const std::string& device) {
        LoopbackTLSClient client(tlsPort_, context_.get());
        const std::string body = R"({"commands": [{"type": "command", "params": {"command": ")" + command + R"(", "device": ")" + device + "\"}}]}";
        return client.exchange("POST /api/v1/sendcommands HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ra=" + cookie_ +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    // A stream opened and upgraded, or nothing.
    std::unique_ptr<LoopbackTLSClient> openStream() {
        auto stream = std::make_unique<LoopbackTLSClient>(tlsPort_, context_.get());
        if (!stream->upgrade(eventStreamUpgrade(cookie_))) return nullptr;
        ::fcntl(stream->fd(), F_SETFL, ::fcntl(stream->fd(), F_GETFL) | O_NONBLOCK);
        return stream;
    }
    static bool subscribe(LoopbackTLSClient& stream, const std::string& activity) {
        const std::string frame = subscribeFrame(activity);
        for (;;) {
            const int n = SSL_write(stream.ssl(), frame.data(), static_cast<int>(frame.size()));
            if (n == static_cast<int>(frame.size())) return true;
            pollfd writable{stream.fd(), POLLOUT, 0};
            if (SSL_get_error(stream.ssl(), n) != SSL_ERROR_WANT_WRITE || ::poll(&writable, 1, 5000) <= 0) return false;
        }
    }
    const int webPort_ = LocalServers::freeLoopbackPort();
    const int tlsPort_ = LocalServers::freeLoopbackPort();
    std::vector<std::unique_ptr<FakeReceiverLine>> receivers_;
    fs::path home_;
    std::unique_ptr<AgentProcess> agent_;
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{[] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return context;
    }(), SSL_CTX_free};
    std::string cookie_;
    std::string whyNot_;
};

struct Stream {
    std::unique_ptr<LoopbackTLSClient> client;
    std::string pending;
    HandsetScreen screen;
    bool open = true;
};

// Reads every stream until `shows` holds for each, or `seconds` pass: whether it came to hold.
bool readUntil(std::vector<Stream>& streams, const std::function<bool(const HandsetScreen&)>& shows, double seconds = 20) {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        bool all = true;
        for (Stream& stream : streams) {
            stream.open = stream.open && readInto(*stream.client, stream.pending, stream.screen);
            all = all && stream.open && shows(stream.screen);
        }
        if (all) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// A receiver that returns to an earlier volume, mute or input within the lines of one read: every
// stream ends at the last of them, for the lines whole in one write and cut in two at every byte.
TEST_F(HandsetFeedback, EveryStreamEndsAtWhatTheReceiverSaidLastHoweverItsLinesAreCut) {
    RUN_INSIDE_OWN_NETWORK();
    ASSERT_TRUE(start("cuts", 1)) << whyNot_;
    std::vector<Stream> streams(2);
    for (Stream& stream : streams) {
        stream.client = openStream();
        ASSERT_TRUE(stream.client) << "the stream did not open";
    }
    ASSERT_TRUE(subscribe(*streams[0].client, activityOfHome(0)));
    ASSERT_EQ(press("POWER ON", receiverOfHome(0)), 200);
    FakeReceiverLine& receiver = *receivers_[0];
    ASSERT_TRUE(receiver.accept()) << "the agent did not open its line to the receiver";

    const auto kindOf = [](std::int64_t code) { return Kind{receiverOfHome(0), activityOfHome(0), code, 1}; };
    const auto showing = [&](std::int64_t code, const Value& value) {
        return [kind = kindOf(code), value](const HandsetScreen& screen) {
            const auto found = screen.latest().find(kind);
            return found != screen.latest().end() && found->second == value;
        };
    };
    // The subscription is taken on the agent's main queue: volumes until one reaches the streams.
    bool subscribed = false;
    for (int attempt = 0; attempt < 50 && !subscribed; ++attempt) {
        ASSERT_TRUE(receiver.say("MV30\r"));
        subscribed = readUntil(streams, showing(kVolume, Value(-50)), 0.5);
    }
    ASSERT_TRUE(subscribed) << "no volume reached the streams";

    struct Sequence {
        const char* name;
        std::string lines;
        std::int64_t code;
        Value last;
        std::string reset;  // a line that sets another value of the same kind first
        Value resetValue;
        std::int64_t markCode;  // a kind told after the lines, whose arrival says they have all come
        std::string marks[2];
        Value markValues[2];
    };
    const Sequence sequences[] = {
        {"volume -40, -30, -40", "MV40\rMV50\rMV40\r", kVolume, Value(-40), "MV30\r", Value(-50), kMute, {"MUON\r", "MUOFF\r"}, {Value(1), Value(0)}},
        {"mute on, off, on", "MUON\rMUOFF\rMUON\r", kMute, Value(1), "MUOFF\r", Value(0), kVolume, {"MV20\r", "MV21\r"}, {Value(-60), Value(-59)}},
        {"input CD, DVD, CD", "SICD\rSIDVD\rSICD\r", kInput, Value("CD"), "SITUNER\r", Value("TUNER"), kVolume, {"MV20\r", "MV21\r"},
         {Value(-60), Value(-59)}},
    };
    int mark = 0;
    int wrong = 0, cuts = 0;
    for (const Sequence& sequence : sequences) {
        // Whole in one write (cut 0), then in two writes cut after each byte.
        for (std::size_t cut = 0; cut < sequence.lines.size(); ++cut, ++cuts) {
            SCOPED_TRACE(std::string(sequence.name) + (cut == 0 ? ", whole" : ", cut after byte " + std::to_string(cut)));
            ASSERT_TRUE(receiver.say(sequence.reset));
            ASSERT_TRUE(readUntil(streams, showing(sequence.code, sequence.resetValue))) << "the streams did not show the reset";
            // Paced below the flood limits: this is a receiver speaking at its usual pace.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            if (cut == 0) {
                ASSERT_TRUE(receiver.say(sequence.lines));
            } else {
                ASSERT_TRUE(receiver.say(sequence.lines.substr(0, cut)));
                std::this_thread::sleep_for(std::chrono::milliseconds(15));  // its own read
                ASSERT_TRUE(receiver.say(sequence.lines.substr(cut)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            mark = 1 - mark;
            ASSERT_TRUE(receiver.say(sequence.marks[mark]));
            ASSERT_TRUE(readUntil(streams, showing(sequence.markCode, sequence.markValues[mark]))) << "the mark did not reach the streams";
            for (const Stream& stream : streams) {
                const auto shown = stream.screen.latest().find(kindOf(sequence.code));
                const bool right = shown != stream.screen.latest().end() && shown->second == sequence.last;
                EXPECT_TRUE(right) << "a stream shows " << (shown == stream.screen.latest().end() ? Value() : shown->second)
                                   << " where the receiver said " << sequence.last << " last";
                wrong += right ? 0 : 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << cuts << " cuts, at two streams each";
}
