// A device's reply fanned out by the built tovrin-agent to its TLS event streams, inside a network
// namespace of its own:
//   BM_AgentDeviceReplyToStreams/streams  a receiver on a line to the agent (a socket of this
//                  process) sends one volume report ("MV35" CR, then "MV36" CR, in turn); a handset
//                  watches the receiver's activity, so that the report is both a command response
//                  (event 5) and feedback (event 6). Timed from the report's write to the moment
//                  every stream has both frames, p50 and p99 in µs. Beside it, in the same run,
//                  fbrelay: a relay in a process of its own, as the agent is, that reads its own
//                  device line and writes one frame (the agent's event 6, the one a handset shows)
//                  with SSL_write to each of its TLS streams; rounds alternate between the two.
//                  ratio_p50 and ratio_p99 are ours over fbrelay's (goal: 1.5 and 2);
//                  bytes_ratio what a stream reads per report, ours over fbrelay's;
//                  cpu_us_per_report the time the agent's threads ran per report (fbrelay's beside
//                  it, and cpu_ratio ours over fbrelay's): the work a report costs, without the
//                  waits that the latencies include;
//                  open_ratio_p50 the open of a stream (connect, TLS handshake, upgrade to the 101)
//                  ours over the relay's (goal: 1.5), with the agent's own certificate on both,
//                  over kOpenSamples opens on each at the least.
//                  The streams connect from a handset's address on the home network
//                  (kHandsetAddress): the agent judges such a peer's network, which it skips for
//                  loopback.
//                  pinned:1 puts the agent and fbrelay on one core of their own and this process on
//                  the others, so that both servers meet the same placement in every round
//                  (pinned:0 leaves it to the system, which may put a server beside the reader, or
//                  on a core that runs slower than the other server's: the cores of a shared
//                  virtual machine can differ severalfold, and change with the host's load).
//                  Unpinned, reader_core_share (the agent's) and fbrelay_reader_core_share are the
//                  share of rounds after which the server was last on the reader's core: woken
//                  there by the reader's write, it needs no wake-up of another core, so the server
//                  the system keeps beside the reader measures faster, which a handset on another
//                  device never sees; of two servers that the reader wakes in turn, the system
//                  keeps one beside it and the other apart, whichever it placed there first, so
//                  that ratio_p50 unpinned says which one that was. p50_apart_us,
//                  fbrelay_p50_apart_us and ratio_p50_apart take only the rounds after which each
//                  server was not on the reader's core (0 when fewer than kApartRounds were).
//                  pinned:2 keeps this process on one core of its own and lets
//                  the system place both servers on the others, as a hub and its handsets are
//                  placed: apart.
// Both servers' streams are read by this thread, through one epoll set, the same way.
//   BM_AgentFloodToStreams/flood_kBps/streams/slow  four Denon receivers on lines to the agent, each
//                  with its activity; the last floods its line with volume lines
//                  at flood_kBps (100, 1000, 10000: 0.1, 1 and 10 MB/s, as far as the agent takes
//                  them), the three others announce a change of volume, mute or input five times a
//                  second, and a handset presses one of them twenty times a second without a kept
//                  session (a session made for every press), for kFloodSeconds; `streams` TLS
//                  streams are open, read at full speed, or with slow:1 half of them at 2 MB/s as
//                  a phone on a slow link reads. Then every receiver says its last states once
//                  more and the streams are read until they show them (kSettleSeconds at most).
//                  The first streams follow the receivers' activities, one each (the first
//                  follows a healthy receiver's); every stream gets every receiver's replies.
//                  Counters: device_kBps what the agent took from the flooding receiver a second;
//                  stream_over_device the bytes a stream read a second (the mean of the streams)
//                  over the flooding receiver's bytes a second (all events: the healthy receivers'
//                  and the presses' too); responses_over_device the bytes of the flooding
//                  receiver's command responses (event 5) a stream read over the bytes it sent
//                  (its bytes in Base64 and a few hundred of the event's: goal at most 1.5, far
//                  less while it floods); streams_closed (goal 0);
//                  healthy_complete the streams that got every reply of the healthy receivers, in
//                  order, and show their last states (goal: all, `streams`); flooding_last_shown
//                  (with 4 streams or more, the flooding receiver's activity followed) those that
//                  show its last volume; agent_cpu_share the agent's CPU seconds a second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <csignal>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AgentHarness.h"
#include "CorePinning.h"
#include "PressTiming.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/ProcessStat.h"
#include "support/AgentProcess.h"
#include "support/BenchSockets.h"
#include "support/TLSFixtures.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace fs = std::filesystem;

namespace {

using namespace press;
using namespace agentbench;

// The event type of a server frame's JSON text ({"type":N,...}), or -1.
int eventTypeOf(std::string_view payload) {
    static constexpr std::string_view prefix = R"({"type":)";
    if (!payload.starts_with(prefix)) return -1;
    int type = 0;
    std::size_t at = prefix.size();
    if (at >= payload.size() || payload[at] < '0' || payload[at] > '9') return -1;
    for (; at < payload.size() && payload[at] >= '0' && payload[at] <= '9'; ++at) type = type * 10 + (payload[at] - '0');
    return type;
}

// Open streams, read through one epoll set: each stream's frames are taken apart for their event
// types. A round waits until every stream has had a frame of each type asked for.
class StreamReaders {
public:
    StreamReaders() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~StreamReaders() { ::close(epoll_); }
    StreamReaders(const StreamReaders&) = delete;
    StreamReaders& operator=(const StreamReaders&) = delete;

    // A stream whose upgrade was answered; what came after the 101's head is in `pending`.
    void add(SSL* ssl, int fd, std::string pending) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        streams_.push_back(Stream{ssl, std::move(pending), 0, 0});
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u64 = streams_.size() - 1;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &interest);
    }

    // Reads until every stream has had a frame of each of `types` since the last round: the time
    // the last of them was read, or nothing when a stream closed or `timeout` passed first.
    std::optional<Clock::time_point> round(const std::vector<int>& types, std::chrono::milliseconds timeout) {
        unsigned wanted = 0;
        for (const int type : types) wanted |= bitOf(type);
        std::size_t complete = 0;
        for (Stream& stream : streams_) {
            stream.seen = 0;
            consumeFrames(stream, wanted, complete);  // frames that came with the previous round's bytes
        }
        const Clock::time_point deadline = Clock::now() + timeout;
        epoll_event ready[256];
        while (complete < streams_.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            const int count = ::epoll_wait(epoll_, ready, 256, static_cast<int>(left));
            for (int i = 0; i < count; ++i) {
                Stream& stream = streams_[ready[i].data.u64];
                char buffer[16384];
                for (;;) {
                    const int n = SSL_read(stream.ssl, buffer, sizeof buffer);
                    if (n > 0) {
                        stream.pending.append(buffer, static_cast<std::size_t>(n));
                        stream.bytes += static_cast<std::size_t>(n);
                        continue;
                    }
                    if (SSL_get_error(stream.ssl, n) != SSL_ERROR_WANT_READ) return std::nullopt;
                    break;
                }
                consumeFrames(stream, wanted, complete);
            }
        }
        return Clock::now();
    }

    // Bytes read from all streams so far.
    std::size_t bytes() const {
        std::size_t total = 0;
        for (const Stream& stream : streams_) total += stream.bytes;
        return total;
    }
    std::size_t size() const { return streams_.size(); }
    // The last whole frame of event 6 the first stream had (for the relay to write).
    const Bytes& lastFeedbackFrame() const { return lastFeedbackFrame_; }

private:
    struct Stream {
        SSL* ssl;
        std::string pending;
        unsigned seen;
        std::size_t bytes;
    };

    static unsigned bitOf(int type) { return type >= 0 && type < 32 ? 1u << type : 0; }

    void consumeFrames(Stream& stream, unsigned wanted, std::size_t& complete) {
        const bool wasComplete = (stream.seen & wanted) == wanted;
        std::string& pending = stream.pending;
        std::size_t at = 0;
        while (pending.size() - at >= 2) {
            const std::uint8_t code = static_cast<std::uint8_t>(pending[at + 1]) & 0x7F;
            std::size_t header = 2, length = code;
            if (code == 126) {
                header = 4;
                if (pending.size() - at < header) break;
                length = (static_cast<std::size_t>(static_cast<std::uint8_t>(pending[at + 2])) << 8) | static_cast<std::uint8_t>(pending[at + 3]);
            } else if (code == 127) {
                header = 10;
                if (pending.size() - at < header) break;
                length = 0;
                for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(pending[at + i]);
            }
            if (pending.size() - at < header + length) break;
            const int type = eventTypeOf(std::string_view(pending).substr(at + header, length));
            stream.seen |= bitOf(type);
            if (type == 6 && &stream == &streams_.front()) lastFeedbackFrame_.assign(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                                                                      pending.begin() + static_cast<std::ptrdiff_t>(at + header + length));
            at += header + length;
        }
        pending.erase(0, at);
        if (!wasComplete && (stream.seen & wanted) == wanted) ++complete;
    }

    int epoll_;
    std::vector<Stream> streams_;
    Bytes lastFeedbackFrame_;
};

// A TLS stream opened by a handset: connect, handshake, the upgrade and its 101. The time it took,
// or nothing.
struct OpenedStream {
    std::unique_ptr<TLSConnection> connection;
    std::string pending;  // bytes after the head
    double seconds = 0;
};

std::optional<OpenedStream> openStream(SSL_CTX* context, int port, const std::string& upgrade) {
    OpenedStream opened;
    const Clock::time_point start = Clock::now();
    opened.connection = std::make_unique<TLSConnection>(context, port, kHandsetAddress);
    if (!opened.connection->ok() || !opened.connection->write(upgrade)) return std::nullopt;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = opened.connection->read(buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    opened.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (head.rfind("HTTP/1.1 101", 0) != 0) return std::nullopt;
    opened.pending = head.substr(head.find("\r\n\r\n") + 4);
    return opened;
}

// Opens timed on each server at the least: below this many streams, the difference is opened and
// closed again before the streams that stay, so that a run of one stream still times its opens
// over enough of them to give a median.
constexpr int kOpenSamples = 50;

// The rounds a server must have had apart from the reader for its p50 apart to be given.
constexpr std::size_t kApartRounds = 100;

// fbrelay: device replies relayed in a process of its own. The child connects to its device
// line, accepts its streams (TLS handshake, upgrade, a bare 101; the first `probes` of them are
// closed again at once), reads the frame to write from a pipe, then for every read of its line
// writes that frame with SSL_write to each stream.
class FeedbackRelay {
public:
    FeedbackRelay(int streams, int probes, const std::string& certificateFile, const std::string& keyFile)
        : streamListener_(streams + probes) {
        int frame[2];
        if (::pipe2(frame, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(frame[1]);
            serve(streams, probes, certificateFile, keyFile, frame[0]);
            ::_exit(0);
        }
        ::close(frame[0]);
        frameWriter_ = frame[1];
        if (child_ > 0) device_ = deviceListener_.accept(10);
    }
    ~FeedbackRelay() {
        if (frameWriter_ >= 0) ::close(frameWriter_);
        if (device_ >= 0) ::close(device_);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    FeedbackRelay(const FeedbackRelay&) = delete;
    FeedbackRelay& operator=(const FeedbackRelay&) = delete;

    bool ok() const { return child_ > 0 && device_ >= 0; }
    pid_t pid() const { return child_; }
    int streamPort() const { return streamListener_.port(); }
    // This process's end of the relay's device line.
    int device() const { return device_; }
    // Once every stream is open: the frame the relay writes for each report.
    bool setFrame(const Bytes& frame) {
        const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
        return ::write(frameWriter_, &length, sizeof length) == sizeof length &&
               ::write(frameWriter_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }

private:
    // The child: plain system calls and OpenSSL only.
    void serve(int streams, int probes, const std::string& certificateFile, const std::string& keyFile, int frameReader) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        const int device = connectToLoopback(deviceListener_.port(), true);
        if (device < 0) return;
        std::vector<SSL*> clients;
        static constexpr std::string_view switching =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
        for (int i = 0; i < probes + streams; ++i) {
            const int fd = ::accept(streamListener_.fd(), nullptr, nullptr);
            if (fd < 0) return;
            noDelay(fd);
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) return;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) return;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            if (SSL_write(ssl, switching.data(), static_cast<int>(switching.size())) <= 0) return;
            if (i < probes) {
                SSL_free(ssl);
                ::close(fd);
                continue;
            }
            clients.push_back(ssl);
        }
        std::uint32_t length = 0;
        if (::read(frameReader, &length, sizeof length) != sizeof length) return;
        std::vector<char> frame(length);
        for (std::size_t got = 0; got < length;) {
            const ssize_t n = ::read(frameReader, frame.data() + got, length - got);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        char report[4096];
        while (::read(device, report, sizeof report) > 0)
            for (SSL* ssl : clients) SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
    }

    LoopbackListener streamListener_;
    LoopbackListener deviceListener_;
    pid_t child_ = -1;
    int frameWriter_ = -1;
    int device_ = -1;
};

// Reads and drops what the agent sends the device (its command, its polls) until the line is shut down.
class DeviceDrain {
public:
    explicit DeviceDrain(int fd) : thread_([fd] {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }) {}
    ~DeviceDrain() { thread_.join(); }

private:
    std::thread thread_;
};

void BM_AgentDeviceReplyToStreams(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    const bool pinned = state.range(1) != 0;
    const bool readerApart = state.range(1) == 2;
    std::signal(SIGPIPE, SIG_IGN);
    if (!raiseDescriptorLimit(static_cast<std::uint64_t>(4 * streams + 256))) {
        state.SkipWithError("the descriptor limit cannot be raised");
        return;
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);  // every open is a full handshake, on both sides
    insideOwnNetwork(state, [&] {
        LoopbackListener deviceListener;
        const Ports ports;
        const fs::path home = makeReceiverHome("reply-streams", deviceListener.port());
        AgentProcess agent(home.string(), ports.environment());
        if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(ports.tls, 60)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        const fs::path settings = home / "data" / "Tovrin Agent";
        // Forked before this process starts threads of its own.
        const int probes = std::max(kOpenSamples - streams, 0);
        FeedbackRelay relay(streams, probes, (settings / TovrinWebServiceIdentity::certificateFileName).string(),
                            (settings / TovrinWebServiceIdentity::privateKeyFileName).string());
        if (!relay.ok()) {
            state.SkipWithError("the relay did not start");
            return;
        }
        std::string whyNot;
        const std::string cookie = pairAndLogIn(context.get(), ports.tls, &whyNot);
        if (cookie.empty()) {
            state.SkipWithError(whyNot.c_str());
            return;
        }

        // The streams, opened in turn on the agent and on the relay; the probes closed again.
        const std::string upgrade = eventStreamUpgrade(cookie);
        std::vector<OpenedStream> ours, theirs;
        std::vector<double> oursOpen, theirsOpen;
        for (int i = 0; i < probes + streams; ++i) {
            std::optional<OpenedStream> mine = openStream(context.get(), ports.tls, upgrade);
            std::optional<OpenedStream> floor = openStream(context.get(), relay.streamPort(), upgrade);
            if (!mine || !floor) {
                state.SkipWithError("a stream did not open");
                return;
            }
            oursOpen.push_back(mine->seconds);
            theirsOpen.push_back(floor->seconds);
            if (i < probes) continue;
            ours.push_back(std::move(*mine));
            theirs.push_back(std::move(*floor));
        }

        // A press opens the agent's line to the receiver; the first handset watches its activity.
        httpExchange(ports.web, post(R"({"commands": [{"type": "command", "params": {"command": "POWER ON", "device": "D-AVR"}}]})"));
        const int device = deviceListener.accept(10);
        if (device < 0) {
            state.SkipWithError("the agent did not open its line to the receiver");
            return;
        }
        noDelay(device);
        DeviceDrain drain(device);
        if (!ours.front().connection->write(subscribeFrame("A-TV"))) {
            state.SkipWithError("the subscription could not be sent");
            ::shutdown(device, SHUT_RDWR);
            return;
        }

        StreamReaders oursRead, theirsRead;
        for (OpenedStream& stream : ours) oursRead.add(stream.connection->ssl(), stream.connection->fd(), std::move(stream.pending));
        for (OpenedStream& stream : theirs) theirsRead.add(stream.connection->ssl(), stream.connection->fd(), std::move(stream.pending));

        int report = 0;
        const auto sendReport = [&](int fd) {
            const std::string text = report++ % 2 ? "MV36\r" : "MV35\r";
            sendAll(fd, text);
        };
        // The subscription is taken on the agent's main queue: reports until one comes as both events.
        bool subscribed = false;
        for (int attempt = 0; attempt < 50 && !subscribed; ++attempt) {
            sendReport(device);
            subscribed = oursRead.round({5, 6}, std::chrono::milliseconds(500)).has_value();
        }
        if (!subscribed || oursRead.lastFeedbackFrame().empty() || !relay.setFrame(oursRead.lastFeedbackFrame())) {
            state.SkipWithError("no report reached the streams as a command response and feedback");
            ::shutdown(device, SHUT_RDWR);
            return;
        }

        const CoreSplit cores = pinned ? CoreSplit::ofThisProcess() : CoreSplit();
        const auto unpin = [&] {
            std::vector<int> all = cores.others;
            all.insert(all.end(), cores.last.begin(), cores.last.end());
            if (!all.empty()) pinProcess(getpid(), all);
        };
        const std::vector<int>& readerCores = readerApart ? cores.last : cores.others;
        const std::vector<int>& serverCores = readerApart ? cores.others : cores.last;
        if (pinned && (!cores.valid() || !pinProcess(getpid(), readerCores) || !pinProcess(agent.pid(), serverCores) ||
                       !pinProcess(relay.pid(), serverCores))) {
            unpin();
            state.SkipWithError("the processes could not be pinned (3 cores or more are needed)");
            ::shutdown(device, SHUT_RDWR);
            return;
        }
        std::vector<double> oursSeconds, theirsSeconds, oursApart, theirsApart;
        const std::size_t oursBytesBefore = oursRead.bytes(), theirsBytesBefore = theirsRead.bytes();
        const std::uint64_t oursRanBefore = runNanoseconds(agent.pid()), theirsRanBefore = runNanoseconds(relay.pid());
        bool lost = false;
        int oursBesideReader = 0, theirsBesideReader = 0;
        const auto besideReader = [](pid_t server) {
            const std::optional<std::uint64_t> core = processStatField(server, 39);  // the core it last ran on
            const int readerCore = sched_getcpu();
            return core && readerCore >= 0 && *core == static_cast<std::uint64_t>(readerCore);
        };
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            sendReport(device);
            const std::optional<Clock::time_point> mine = oursRead.round({5, 6}, std::chrono::seconds(5));
            if (!mine) {
                lost = true;
                break;
            }
            oursSeconds.push_back(std::chrono::duration<double>(*mine - start).count());
            if (besideReader(agent.pid())) ++oursBesideReader;
            else oursApart.push_back(oursSeconds.back());
            const Clock::time_point floorStart = Clock::now();
            sendAll(relay.device(), "MV35\r");
            const std::optional<Clock::time_point> floor = theirsRead.round({6}, std::chrono::seconds(5));
            if (!floor) {
                lost = true;
                break;
            }
            theirsSeconds.push_back(std::chrono::duration<double>(*floor - floorStart).count());
            if (besideReader(relay.pid())) ++theirsBesideReader;
            else theirsApart.push_back(theirsSeconds.back());
        }
        const std::uint64_t oursRan = runNanoseconds(agent.pid()) - oursRanBefore, theirsRan = runNanoseconds(relay.pid()) - theirsRanBefore;
        ::shutdown(device, SHUT_RDWR);
        unpin();
        if (lost) {
            state.SkipWithError("a report did not reach every stream");
            return;
        }
        const double rounds = static_cast<double>(std::max<std::size_t>(oursSeconds.size(), 1));
        state.counters["p50_us"] = press::percentile(oursSeconds, 0.5) * 1e6;
        state.counters["p99_us"] = press::percentile(oursSeconds, 0.99) * 1e6;
        state.counters["fbrelay_p50_us"] = press::percentile(theirsSeconds, 0.5) * 1e6;
        state.counters["fbrelay_p99_us"] = press::percentile(theirsSeconds, 0.99) * 1e6;
        state.counters["ratio_p50"] = press::percentile(oursSeconds, 0.5) / std::max(press::percentile(theirsSeconds, 0.5), 1e-9);
        state.counters["ratio_p99"] = press::percentile(oursSeconds, 0.99) / std::max(press::percentile(theirsSeconds, 0.99), 1e-9);
        const double oursBytes = static_cast<double>(oursRead.bytes() - oursBytesBefore) / rounds / streams;
        const double theirsBytes = static_cast<double>(theirsRead.bytes() - theirsBytesBefore) / rounds / streams;
        state.counters["bytes_per_report"] = oursBytes;
        state.counters["bytes_ratio"] = theirsBytes > 0 ? oursBytes / theirsBytes : 0;
        const double oursCpu = static_cast<double>(oursRan) / 1e3 / rounds, theirsCpu = static_cast<double>(theirsRan) / 1e3 / rounds;
        state.counters["cpu_us_per_report"] = oursCpu;
        state.counters["fbrelay_cpu_us_per_report"] = theirsCpu;
        state.counters["cpu_ratio"] = theirsCpu > 0 ? oursCpu / theirsCpu : 0;
        state.counters["reader_core_share"] = oursBesideReader / rounds;
        state.counters["fbrelay_reader_core_share"] = theirsBesideReader / rounds;
        const bool bothApart = oursApart.size() >= kApartRounds && theirsApart.size() >= kApartRounds;
        state.counters["p50_apart_us"] = oursApart.size() >= kApartRounds ? press::percentile(oursApart, 0.5) * 1e6 : 0;
        state.counters["fbrelay_p50_apart_us"] = theirsApart.size() >= kApartRounds ? press::percentile(theirsApart, 0.5) * 1e6 : 0;
        state.counters["ratio_p50_apart"] =
            bothApart ? press::percentile(oursApart, 0.5) / std::max(press::percentile(theirsApart, 0.5), 1e-9) : 0;
        state.counters["open_p50_ms"] = press::percentile(oursOpen, 0.5) * 1e3;
        state.counters["relay_open_p50_ms"] = press::percentile(theirsOpen, 0.5) * 1e3;
        state.counters["open_ratio_p50"] = press::percentile(oursOpen, 0.5) / std::max(press::percentile(theirsOpen, 0.5), 1e-9);
        state.counters["open_ratio_p99"] = press::percentile(oursOpen, 0.99) / std::max(press::percentile(theirsOpen, 0.99), 1e-9);
        ours.clear();
        stop(agent);
    }, true);
}
BENCHMARK(BM_AgentDeviceReplyToStreams)
    ->ArgNames({"streams", "pinned"})
    ->ArgsProduct({{1, 10, 100}, {0, 1, 2}})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_AgentDeviceReplyToStreams)->ArgNames({"streams", "pinned"})->ArgsProduct({{1000}, {0, 1, 2}})->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr double kFloodSeconds = 5;
constexpr double kSettleSeconds = 15;

void BM_AgentFloodToStreams(benchmark::State& state) {
    const auto floodBytesPerSecond = static_cast<std::size_t>(state.range(0)) * 1000;
    const auto streamCount = static_cast<std::size_t>(state.range(1));
    const bool slowHalf = state.range(2) != 0;
    constexpr std::size_t kReceivers = 4, kFlooding = 3;
    std::signal(SIGPIPE, SIG_IGN);
    if (!raiseDescriptorLimit(static_cast<std::uint64_t>(4 * streamCount + 256))) {
        state.SkipWithError("the descriptor limit cannot be raised");
        return;
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    insideOwnNetwork(state, [&] {
        std::vector<std::unique_ptr<FakeReceiverLine>> receivers;
        std::vector<int> ports;
        for (std::size_t i = 0; i < kReceivers; ++i) {
            receivers.push_back(std::make_unique<FakeReceiverLine>());
            ports.push_back(receivers.back()->port());
        }
        const Ports agentPorts;
        AgentProcess agent(makeReceiversHome("flood-streams", ports).string(), agentPorts.environment());
        if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(agentPorts.tls, 60)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        std::string whyNot;
        const std::string cookie = pairAndLogIn(context.get(), agentPorts.tls, &whyNot);
        if (cookie.empty()) {
            state.SkipWithError(whyNot.c_str());
            return;
        }
        struct Stream {
            std::unique_ptr<TLSConnection> connection;
            std::string pending;
            HandsetScreen screen;
            bool open = true;
            bool slow = false;
        };
        std::vector<Stream> streams(streamCount);
        for (std::size_t i = 0; i < streamCount; ++i) {
            Stream& stream = streams[i];
            std::optional<OpenedStream> opened = openStream(context.get(), agentPorts.tls, eventStreamUpgrade(cookie));
            if (!opened) {
                state.SkipWithError("a stream did not open");
                return;
            }
            stream.connection = std::move(opened->connection);
            stream.pending = std::move(opened->pending);
            stream.slow = slowHalf && i % 2 == 1;
            ::fcntl(stream.connection->fd(), F_SETFL, ::fcntl(stream.connection->fd(), F_GETFL) | O_NONBLOCK);
        }
        // The first streams follow the receivers' activities, one each (a stream follows one); each
        // line is opened by a press.
        for (std::size_t i = 0; i < kReceivers; ++i) {
            if (i < streamCount) streams[i].connection->write(subscribeFrame(activityOfHome(i)));
            httpExchange(agentPorts.web, post(R"({"commands": [{"type": "command", "params": {"command": "POWER ON", "device": ")" +
                                              receiverOfHome(i) + "\"}}]}"));
            if (!receivers[i]->accept(10)) {
                state.SkipWithError("the agent did not open its line to a receiver");
                return;
            }
        }
        // Reads what every stream has now, a slow one at most its share of 2 MB/s for `seconds`.
        const auto readStreams = [&](double seconds) {
            char buffer[16384];
            for (Stream& stream : streams) {
                if (!stream.open) continue;
                std::size_t budget = stream.slow ? static_cast<std::size_t>(2e6 * seconds) : SIZE_MAX;
                while (budget > 0) {
                    const int n = SSL_read(stream.connection->ssl(), buffer, static_cast<int>(std::min(sizeof buffer, budget)));
                    if (n <= 0) {
                        if (SSL_get_error(stream.connection->ssl(), n) != SSL_ERROR_WANT_READ) stream.open = false;
                        break;
                    }
                    stream.pending.append(buffer, static_cast<std::size_t>(n));
                    budget -= std::min(budget, static_cast<std::size_t>(n));
                }
                stream.screen.take(stream.pending);
            }
        };
        const auto everyStreamShows = [&](const std::vector<HandsetScreen::Kind>& kinds, const std::vector<Value>& values) {
            std::size_t showing = 0;
            for (const Stream& stream : streams) {
                bool all = stream.open;
                for (std::size_t k = 0; k < kinds.size() && all; ++k) {
                    const auto found = stream.screen.latest().find(kinds[k]);
                    all = found != stream.screen.latest().end() && found->second == values[k];
                }
                showing += all ? 1 : 0;
            }
            return showing;
        };
        // The subscriptions are taken on the agent's main queue: volumes until each followed one
        // reaches every stream.
        std::vector<HandsetScreen::Kind> volumes;
        for (std::size_t i = 0; i < std::min(kReceivers, streamCount); ++i) volumes.push_back({receiverOfHome(i), activityOfHome(i), 4, 1});
        bool subscribed = false;
        for (int attempt = 0; attempt < 50 && !subscribed; ++attempt) {
            for (const auto& receiver : receivers) receiver->say("MV30\r");
            for (int round = 0; round < 50 && !subscribed; ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                readStreams(0.01);
                subscribed = everyStreamShows(volumes, std::vector<Value>(volumes.size(), Value(-50))) == streamCount;
            }
        }
        if (!subscribed) {
            state.SkipWithError("the receivers' volumes did not reach every stream");
            return;
        }

        for (auto _ : state) {
            std::vector<std::size_t> bytesBefore, responsesBefore;
            for (const Stream& stream : streams) {
                bytesBefore.push_back(stream.screen.bytes());
                responsesBefore.push_back(stream.screen.responseFrameBytes(receiverOfHome(kFlooding)));
            }
            std::vector<std::size_t> healthyBefore;
            for (const Stream& stream : streams)
                for (std::size_t i = 0; i < kReceivers; ++i) healthyBefore.push_back(stream.screen.responses(receiverOfHome(i)).size());
            std::atomic<bool> stop{false};
            std::vector<std::thread> load;
            std::vector<std::string> said(kReceivers);  // what each healthy receiver said from here on
            for (std::size_t i = 0; i < kReceivers; ++i) {
                if (i != kFlooding) load.emplace_back([&, i] { said[i] = receivers[i]->announceChanges(stop); });
            }
            load.emplace_back([&] {
                const std::string press = post(R"({"commands": [{"type": "command", "params": {"command": "VOLUME UP", "device": ")" +
                                               receiverOfHome(0) + "\"}}]}");
                while (!stop) {
                    httpExchange(agentPorts.web, press);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            std::size_t flooded = 0;
            std::thread flooding([&] { flooded = receivers[kFlooding]->flood(stop, floodBytesPerSecond); });
            const std::uint64_t ranBefore = runNanoseconds(agent.pid());
            const Clock::time_point start = Clock::now();
            while (Clock::now() - start < std::chrono::duration<double>(kFloodSeconds)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                readStreams(0.01);
            }
            stop = true;
            for (std::thread& thread : load) thread.join();
            flooding.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double ran = static_cast<double>(runNanoseconds(agent.pid()) - ranBefore) / 1e9;

            // The last states: the healthy receivers' and the flooding one's, said once more. A
            // healthy receiver's sequence is complete at a stream that got every reply it said (as
            // command responses) and shows its last states where the stream follows it.
            std::vector<HandsetScreen::Kind> healthy;
            std::vector<Value> healthyValues;
            for (std::size_t i = 0; i < kReceivers; ++i) {
                if (i == kFlooding) continue;
                const std::string last = "MV" + std::to_string(61 + i) + "\rMUON\rSITUNER\r";
                if (receivers[i]->say(last)) said[i] += last;
                if (i >= streamCount) continue;
                healthy.insert(healthy.end(), {{receiverOfHome(i), activityOfHome(i), 4, 1}, {receiverOfHome(i), activityOfHome(i), 3, 1},
                                               {receiverOfHome(i), activityOfHome(i), 25, 1}});
                healthyValues.insert(healthyValues.end(), {Value(-19 + static_cast<std::int64_t>(i)), Value(1), Value("TUNER")});
            }
            receivers[kFlooding]->say("MV15\r");
            const std::vector<HandsetScreen::Kind> floodingLast = {{receiverOfHome(kFlooding), activityOfHome(kFlooding), 4, 1}};
            const std::vector<Value> floodingLastValue = {Value(-65)};
            const bool floodingFollowed = kFlooding < streamCount;
            const auto healthyComplete = [&] {
                std::size_t complete = 0;
                for (std::size_t s = 0; s < streamCount; ++s) {
                    bool all = true;
                    for (std::size_t i = 0; i < kReceivers && all; ++i)
                        all = i == kFlooding || streams[s].screen.responses(receiverOfHome(i)).substr(healthyBefore[s * kReceivers + i]) == said[i];
                    complete += all ? 1 : 0;
                }
                return std::min(complete, everyStreamShows(healthy, healthyValues));
            };
            const Clock::time_point settle = Clock::now();
            while (Clock::now() - settle < std::chrono::duration<double>(kSettleSeconds) &&
                   (healthyComplete() < streamCount || (floodingFollowed && everyStreamShows(floodingLast, floodingLastValue) < streamCount))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                readStreams(0.01);
            }
            double streamBytes = 0, responseBytes = 0;
            std::size_t closed = 0;
            for (std::size_t i = 0; i < streamCount; ++i) {
                streamBytes += static_cast<double>(streams[i].screen.bytes() - bytesBefore[i]);
                responseBytes += static_cast<double>(streams[i].screen.responseFrameBytes(receiverOfHome(kFlooding)) - responsesBefore[i]);
                closed += streams[i].open ? 0 : 1;
            }
            const double device = std::max(static_cast<double>(flooded), 1.0);
            state.counters["device_kBps"] = static_cast<double>(flooded) / seconds / 1e3;
            state.counters["stream_over_device"] = streamBytes / static_cast<double>(streamCount) / device;
            state.counters["responses_over_device"] = responseBytes / static_cast<double>(streamCount) / device;
            state.counters["streams_closed"] = static_cast<double>(closed);
            state.counters["healthy_complete"] = static_cast<double>(healthyComplete());
            if (floodingFollowed) state.counters["flooding_last_shown"] = static_cast<double>(everyStreamShows(floodingLast, floodingLastValue));
            state.counters["agent_cpu_share"] = ran / seconds;
        }
        stop(agent);
    }, true);
}
BENCHMARK(BM_AgentFloodToStreams)
    ->ArgNames({"flood_kBps", "streams", "slow"})
    ->ArgsProduct({{100, 1000, 10000}, {1, 10, 50}, {0}})
    ->Args({1000, 10, 1})
    ->Args({10000, 10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace


