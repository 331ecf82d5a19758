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

// One receiver writes volume lines as fast as its line takes them while three others announce a
// change five times a second; ten streams are open, five read at full speed and five at 2 MB/s, as
// a phone on a slow link reads. No stream is closed, every stream ends at the healthy receivers'
// last states and at the flooding one's last volume, and what each stream carried of the flooding
// receiver's command responses is in proportion to the bytes it sent.
TEST_F(HandsetFeedback, AFloodingReceiverClosesNoStreamAndEveryStreamEndsAtTheOtherReceiversLastStates) {
    RUN_INSIDE_OWN_NETWORK();
    constexpr std::size_t kReceivers = 4, kFlooding = 3, kStreams = 10;
    ASSERT_TRUE(start("flood", kReceivers)) << whyNot_;
    std::vector<Stream> streams(kStreams);
    for (Stream& stream : streams) {
        stream.client = openStream();
        ASSERT_TRUE(stream.client) << "a stream did not open";
    }
    for (std::size_t i = 0; i < kReceivers; ++i) {
        ASSERT_TRUE(subscribe(*streams[i].client, activityOfHome(i)));
        ASSERT_EQ(press("POWER ON", receiverOfHome(i)), 200);
        ASSERT_TRUE(receivers_[i]->accept()) << "the agent did not open its line to receiver " << i + 1;
    }
    const auto volumeKind = [](std::size_t receiver) { return Kind{receiverOfHome(receiver), activityOfHome(receiver), kVolume, 1}; };
    // The subscriptions are taken on the agent's main queue: volumes until each reaches every stream.
    bool subscribed = false;
    for (int attempt = 0; attempt < 50 && !subscribed; ++attempt) {
        for (const auto& receiver : receivers_) ASSERT_TRUE(receiver->say("MV30\r"));
        subscribed = readUntil(streams, [&](const HandsetScreen& screen) {
            for (std::size_t i = 0; i < kReceivers; ++i)
                if (!screen.latest().contains(volumeKind(i))) return false;
            return true;
        }, 0.5);
    }
    ASSERT_TRUE(subscribed) << "the volumes did not reach every stream";
    std::vector<std::size_t> responseBytesBefore;
    for (const Stream& stream : streams) responseBytesBefore.push_back(stream.screen.responseFrameBytes(receiverOfHome(kFlooding)));

    // The healthy receivers: volume, mute and input in turn, five changes a second each.
    std::atomic<bool> stop{false};
    std::vector<std::thread> healthy;
    for (std::size_t i = 0; i < kReceivers; ++i) {
        if (i != kFlooding) healthy.emplace_back([&, i] { receivers_[i]->announceChanges(stop); });
    }
    std::size_t flooded = 0;
    std::thread flooding([&] { flooded = receivers_[kFlooding]->flood(stop); });

    // Six seconds of it; the slow half reads at 2 MB/s.
    const Clock::time_point start = Clock::now();
    std::size_t slowBudget = 0;
    while (Clock::now() - start < std::chrono::seconds(6)) {
        slowBudget += 2'000'000 / 100;
        for (std::size_t i = 0; i < kStreams; ++i) {
            Stream& stream = streams[i];
            if (!stream.open) continue;
            stream.open = readInto(*stream.client, stream.pending, stream.screen, i % 2 ? slowBudget / (kStreams / 2) : SIZE_MAX);
        }
        if (slowBudget >= 2'000'000) slowBudget = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (std::thread& thread : healthy) thread.join();
    flooding.join();
    for (std::size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(streams[i].open) << "stream " << i << " was closed during the flood";

    // Each healthy receiver's last states, said once more after the flood as its last lines, and
    // the flooding receiver's last volume: every stream ends at them.
    ASSERT_TRUE(receivers_[kFlooding]->say("MV15\r"));
    std::vector<Kind> kinds = {volumeKind(kFlooding)};
    std::vector<Value> values = {Value(-65)};
    for (std::size_t i = 0; i < kReceivers; ++i) {
        if (i == kFlooding) continue;
        ASSERT_TRUE(receivers_[i]->say("MV" + std::to_string(61 + i) + "\rMUON\rSITUNER\r"));
        kinds.push_back(Kind{receiverOfHome(i), activityOfHome(i), kVolume, 1});
        values.push_back(Value(-19 + static_cast<std::int64_t>(i)));
        kinds.push_back(Kind{receiverOfHome(i), activityOfHome(i), kMute, 1});
        values.push_back(Value(1));
        kinds.push_back(Kind{receiverOfHome(i), activityOfHome(i), kInput, 1});
        values.push_back(Value("TUNER"));
    }
    const bool ended = readUntil(streams, [&](const HandsetScreen& screen) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const auto found = screen.latest().find(kinds[k]);
            if (found == screen.latest().end() || !(found->second == values[k])) return false;
        }
        return true;
    }, 30);
    EXPECT_TRUE(ended) << "not every stream ends at the receivers' last states";
    for (std::size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(streams[i].open) << "stream " << i << " was closed";

    // A command response holds a device's bytes once, in Base64, with a few hundred bytes of its own:
    // all the streams carried of them stays in proportion to what the receivers sent.
    ASSERT_GT(flooded, 100'000u) << "the receiver hardly flooded";
    for (std::size_t i = 0; i < kStreams; ++i) {
        const std::size_t carried = streams[i].screen.responseFrameBytes(receiverOfHome(kFlooding)) - responseBytesBefore[i];
        EXPECT_LT(carried, flooded * 3 / 2) << "stream " << i << ": command responses of " << carried << " bytes for " << flooded;
    }
}

