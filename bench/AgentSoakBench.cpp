// The soak of the built tovrin-agent: many handsets on keep-alive connections, each pressing once a
// second on a command session of its own, while other handsets keep event streams open (TLS, the
// cookie of a paired handset) and read every event. Two runs, each on a fresh agent inside a
// network namespace of its own: the reference without streams, then the same with them.
//   BM_AgentSoak   per run: presses sent, answered with "success" and delivered (bytes at the device
//                  on the agent's line), the answer time of a press p50 and p99 (µs) over the run
//                  and the worst p99 of any interval, the agent's resident memory sampled every
//                  10 s (first sample, highest, last), the frames each stream got per press, the
//                  streams the hub closed, and the time from SIGTERM to the agent's end. Counters
//                  with "ref_" are the run without streams; the "_ratio" counters are the run with
//                  streams over the reference. The samples of each interval go to standard error.
//   BM_AgentIdleEventStreams  the memory of 200 idle TLS event streams per stream, beside the
//                  agent before they opened, and their open time
// Sizes from the environment: TOVRIN_SOAK_HANDSETS (200), TOVRIN_SOAK_STREAMS (50),
// TOVRIN_SOAK_SECONDS per run (60; the full soak is 600), TOVRIN_SOAK_INTERVAL seconds per p99 (10).
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentHarness.h"
#include "PressTiming.h"
#include "support/AgentProcess.h"
#include "support/BenchSockets.h"
#include "support/TLSFixtures.h"

namespace {

using namespace press;
using namespace agentbench;

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// An open event stream read on its own thread: counts the frames (server frames are not masked).
class EventStream {
public:
    EventStream(SSL_CTX* context, int tlsPort, const std::string& cookie) : connection_(context, tlsPort) {
        if (!connection_.ok()) return;
        connection_.write(eventStreamUpgrade(cookie));
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = connection_.read(buffer, sizeof buffer);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0) return;
        open_ = true;
        pending_ = head.substr(head.find("\r\n\r\n") + 4);
        thread_ = std::thread([this] { readFrames(); });
    }
    ~EventStream() {
        if (connection_.fd() >= 0) ::shutdown(connection_.fd(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    bool open() const { return open_; }
    bool ended() const { return ended_.load(); }
    std::uint64_t frames() const { return frames_.load(); }

private:
    void readFrames() {
        char buffer[16384];
        for (;;) {
            while (pending_.size() >= 2) {
                const std::uint8_t code = static_cast<std::uint8_t>(pending_[1]) & 0x7F;
                std::size_t header = 2, length = code;
                if (code == 126) {
                    header = 4;
                    if (pending_.size() < header) break;
                    length = (static_cast<std::uint8_t>(pending_[2]) << 8) | static_cast<std::uint8_t>(pending_[3]);
                } else if (code == 127) {
                    header = 10;
                    if (pending_.size() < header) break;
                    length = 0;
                    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(pending_[i]);
                }
                if (pending_.size() < header + length) break;
                pending_.erase(0, header + length);
                frames_.fetch_add(1);
            }
            const int n = connection_.read(buffer, sizeof buffer);
            if (n <= 0) break;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        ended_ = true;
    }

    TLSConnection connection_;
    bool open_ = false;
    std::string pending_;
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The device on the agent's line: counts the presses that arrive (one byte "P" each).
class CountingDevice {
public:
    CountingDevice() : thread_([this] { serve(); }) {}
    ~CountingDevice() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port(); }
    std::uint64_t presses() const { return presses_.load(); }

private:
    void serve() {
        std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
        char buffer[65536];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int peer = ::accept(listener_.fd(), nullptr, nullptr);
                if (peer >= 0) fds.push_back({peer, POLLIN, 0});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i--));
                    continue;
                }
                for (ssize_t j = 0; j < n; ++j)
                    if (buffer[j] == 'P') presses_.fetch_add(1);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    }

    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> presses_{0};
    std::thread thread_;
};

struct Press {
    std::size_t interval;
    double micros;
    bool answered;
};

// One handset: a keep-alive connection, a session of its own from its first press, then a press
// every second until the end, at its own offset within the second.
std::vector<Press> runHandset(int port, Clock::time_point start, Clock::time_point end, double offset, double intervalSeconds) {
    std::vector<Press> presses;
    const int fd = connectToLoopback(port, true);
    if (fd < 0) return presses;
    std::string pending;
    std::optional<std::string> session;
    char buffer[8192];
    for (Clock::time_point next = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset)); next < end;
         next += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(next);
        const std::string body = session ? R"({"session": ")" + *session + R"(", "commands": [)" + std::string(kPress) + "]}"
                                         : std::string(R"({"commands": [)") + kPress + "]}";
        const Clock::time_point sent = Clock::now();
        if (!sendAll(fd, post(body))) break;
        std::optional<std::string> answer;
        while (!(answer = popMessage(pending))) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const bool answered = answer && answer->find("\"success\"") != std::string::npos;
        presses.push_back({static_cast<std::size_t>(seconds(sent - start) / intervalSeconds), std::chrono::duration<double, std::micro>(Clock::now() - sent).count(),
                           answered});
        if (!answer) break;
        if (!session && answered) {
            const std::size_t at = answer->find(R"("session":")");
            if (at != std::string::npos) session = answer->substr(at + 11, 36);
        }
    }
    ::close(fd);
    return presses;
}

struct SoakResult {
    bool ok = false;
    std::string failure;
    std::uint64_t presses = 0, answered = 0, delivered = 0, frames = 0, streamsEnded = 0;
    double p50 = 0, p99 = 0, worstIntervalP99 = 0;
    double rssFirst = 0, rssMax = 0, rssLast = 0;
    double stopMilliseconds = 0;
};

SoakResult soak(const char* name, int handsets, int streams, int durationSeconds, double intervalSeconds, SSL_CTX* context) {
    SoakResult result;
    const auto fail = [&result](std::string reason) {
        result.failure = std::move(reason);
        return result;
    };
    CountingDevice device;
    const Ports ports;
    AgentProcess agent(makeHome(name, device.port()).string(), ports.environment());
    if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos) return fail("the agent did not start");
    std::vector<std::unique_ptr<EventStream>> open;
    if (streams > 0) {
        if (!waitUntilListening(ports.tls, 30)) return fail("the TLS port did not open");
        std::string whyNot;
        const std::string cookie = pairAndLogIn(context, ports.tls, &whyNot);
        if (cookie.empty()) return fail(whyNot);
        for (int i = 0; i < streams; ++i) {
            open.push_back(std::make_unique<EventStream>(context, ports.tls, cookie));
            if (!open.back()->open()) return fail("an event stream did not open");
        }
    }

    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    const Clock::time_point end = start + std::chrono::seconds(durationSeconds);
    std::vector<std::vector<Press>> byHandset(static_cast<std::size_t>(handsets));
    std::vector<std::thread> threads;
    for (int i = 0; i < handsets; ++i)
        threads.emplace_back([&, i] {
            byHandset[static_cast<std::size_t>(i)] = runHandset(ports.web, start, end, static_cast<double>(i) / handsets, intervalSeconds);
        });
    std::vector<double> rss;
    std::fprintf(stderr, "%s: RSS MB every 10 s:", name);
    for (Clock::time_point sample = start; sample <= end; sample += std::chrono::seconds(10)) {
        std::this_thread::sleep_until(sample);
        rss.push_back(residentKilobytes(agent.pid()) / 1024.0);
        std::fprintf(stderr, " %.1f", rss.back());
    }
    std::fprintf(stderr, "\n");
    for (auto& thread : threads) thread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last presses on their way to the device

    std::vector<double> all;
    std::map<std::size_t, std::vector<double>> byInterval;
    for (const auto& presses : byHandset)
        for (const Press& press : presses) {
            ++result.presses;
            if (press.answered) ++result.answered;
            all.push_back(press.micros);
            byInterval[press.interval].push_back(press.micros);
        }
    result.delivered = device.presses();
    result.p50 = press::percentile(all, 0.5);
    result.p99 = press::percentile(all, 0.99);
    std::fprintf(stderr, "%s: p99 µs per %.0f s:", name, intervalSeconds);
    for (const auto& [interval, samples] : byInterval) {
        const double p99 = press::percentile(samples, 0.99);
        std::fprintf(stderr, " %.0f", p99);
        if (p99 > result.worstIntervalP99) result.worstIntervalP99 = p99;
    }
    std::fprintf(stderr, "\n");
    for (const auto& stream : open) {
        result.frames += stream->frames();
        if (stream->ended()) ++result.streamsEnded;
    }
    if (!rss.empty()) {
        result.rssFirst = rss.front();
        result.rssLast = rss.back();
        for (const double sample : rss) result.rssMax = std::max(result.rssMax, sample);
    }
    const Clock::time_point signalled = Clock::now();
    agent.signal(SIGTERM);
    if (!agent.waitForExit(std::chrono::seconds(60))) return fail("the agent did not end");
    result.stopMilliseconds = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    result.ok = true;
    return result;
}

void report(benchmark::State& state, const std::string& prefix, const SoakResult& result, int streams) {
    state.counters[prefix + "presses"] = static_cast<double>(result.presses);
    state.counters[prefix + "answered"] = static_cast<double>(result.answered);
    state.counters[prefix + "delivered"] = static_cast<double>(result.delivered);
    state.counters[prefix + "p50_us"] = result.p50;
    state.counters[prefix + "p99_us"] = result.p99;
    state.counters[prefix + "worst_p99_us"] = result.worstIntervalP99;
    state.counters[prefix + "rss_first_mb"] = result.rssFirst;
    state.counters[prefix + "rss_max_mb"] = result.rssMax;
    state.counters[prefix + "rss_last_mb"] = result.rssLast;
    state.counters[prefix + "stop_ms"] = result.stopMilliseconds;
    if (streams > 0 && result.presses > 0) {
        state.counters[prefix + "frames_per_press_per_stream"] =
            static_cast<double>(result.frames) / static_cast<double>(result.presses) / streams;
        state.counters[prefix + "streams_closed"] = static_cast<double>(result.streamsEnded);
    }
}

void BM_AgentSoak(benchmark::State& state) {
    const int handsets = setting("TOVRIN_SOAK_HANDSETS", 200);
    const int streams = setting("TOVRIN_SOAK_STREAMS", 50);
    const int duration = setting("TOVRIN_SOAK_SECONDS", 60);
    const double interval = setting("TOVRIN_SOAK_INTERVAL", 10);
    if (!raiseDescriptorLimit(static_cast<std::uint64_t>(2 * (handsets + streams) + 256))) {
        state.SkipWithError("the descriptor limit cannot be raised");
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    insideOwnNetwork(state, [&] {
        for (auto _ : state) {
            const SoakResult reference = soak("soak-reference", handsets, 0, duration, interval, context);
            if (!reference.ok) return state.SkipWithError(("reference: " + reference.failure).c_str());
            const SoakResult loaded = soak("soak-streams", handsets, streams, duration, interval, context);
            if (!loaded.ok) return state.SkipWithError(("with streams: " + loaded.failure).c_str());
            report(state, "ref_", reference, 0);
            report(state, "", loaded, streams);
            state.counters["p99_ratio"] = reference.p99 > 0 ? loaded.p99 / reference.p99 : 0;
            state.counters["worst_p99_ratio"] = reference.worstIntervalP99 > 0 ? loaded.worstIntervalP99 / reference.worstIntervalP99 : 0;
            state.counters["rss_max_ratio"] = reference.rssMax > 0 ? loaded.rssMax / reference.rssMax : 0;
        }
    });
    SSL_CTX_free(context);
    double load = 0;
    if (std::ifstream loadavg("/proc/loadavg"); loadavg) loadavg >> load;
    state.counters["load1"] = load;
}
BENCHMARK(BM_AgentSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The memory of idle event streams: the agent's resident memory with 200 TLS event streams open
// (each read on a thread of the benchmark's) beside the same agent before they opened (its
// reference): kb_per_stream (goal at most 48) and the open time of a stream through the agent.
void BM_AgentIdleEventStreams(benchmark::State& state) {
    constexpr int kStreams = 200;
    std::signal(SIGPIPE, SIG_IGN);  // a stream the agent closed is reported, not fatal
    if (!raiseDescriptorLimit(2 * kStreams + 256)) {
        state.SkipWithError("the descriptor limit cannot be raised");
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    insideOwnNetwork(state, [&] {
        CountingDevice device;
        const Ports ports;
        AgentProcess agent(makeHome("idle-streams", device.port()).string(), ports.environment());
        if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(ports.tls, 30)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        std::string whyNot;
        const std::string cookie = pairAndLogIn(context, ports.tls, &whyNot);
        if (cookie.empty()) {
            state.SkipWithError(whyNot.c_str());
            return;
        }
        for (auto _ : state) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double before = residentKilobytes(agent.pid());
            std::vector<std::unique_ptr<EventStream>> open;
            std::vector<double> openMilliseconds;
            for (int i = 0; i < kStreams; ++i) {
                const Clock::time_point started = Clock::now();
                open.push_back(std::make_unique<EventStream>(context, ports.tls, cookie));
                if (!open.back()->open()) {
                    state.SkipWithError("an event stream did not open");
                    return;
                }
                openMilliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));  // idle: the opening's buffers given back
            const double after = residentKilobytes(agent.pid());
            state.counters["idle_rss_mb"] = before / 1024.0;
            state.counters["rss_with_streams_mb"] = after / 1024.0;
            state.counters["kb_per_stream"] = (after - before) / kStreams;
            state.counters["open_p50_ms"] = press::percentile(openMilliseconds, 0.5);
            state.counters["open_p99_ms"] = press::percentile(openMilliseconds, 0.99);
        }
        stop(agent);
    });
    SSL_CTX_free(context);
}
BENCHMARK(BM_AgentIdleEventStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
