#pragma once
// What the button-press benchmarks share: a reader thread that stamps arrivals on a socket, the
// minimal-relay floor, HTTP framing helpers and percentiles. Everything talks over loopback.
//
//   Reader device(fd, false, wake);            // stamps each arrival, then calls wake (may be empty)
//   Relay relay(floorTarget, Host::ownProcess); // one client; each request's body goes to floorTarget
//   percentile(samples, 0.99);
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/TLSFixtures.h"

namespace press {

using Clock = std::chrono::steady_clock;

void noDelay(int fd);
bool sendAll(int fd, std::string_view bytes);
// Pops one complete HTTP message (head and Content-Length body) off the front of `buffer`; its
// body, or nothing while it is incomplete.
std::optional<std::string> popMessage(std::string& buffer);
// The length of the HTTP message at the front of `buffer` (head and body), once its head is complete.
std::optional<std::size_t> messageLength(const std::string& buffer);
// POST /api/v1/sendcommands with the JSON body.
std::string post(const std::string& body);
double percentile(std::vector<double> values, double fraction);
// The counters of a press benchmark: p50_us, p99_us, floor_p50_us, floor_p99_us and the ratios
// p50_ratio, p99_ratio (ours divided by the floor's).
void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& floor);

// When the bytes of the last receive (recvmsg on a socket with SO_TIMESTAMPNS) reached the socket:
// the kernel's stamp, so that a reader thread scheduled late does not move it; the time of the
// receive where there is none.
Clock::time_point arrivalOf(msghdr& message);

// How a reader waits for bytes. A blocked reader is woken by the writer's send, on loopback: that
// wake-up (an interrupt to an idle core) is then part of the writer's send and delays whatever it
// writes next. A spinning reader polls without sleeping, as a device on another machine costs
// the writer nothing; it takes a core while it lives.
enum class Wait { block, spin };

// A reader on its own thread: stamps each arrival with the time the kernel received the bytes (so
// the reader's own wake-up is left out), counts complete HTTP responses, and those without
// "success", when asked, then calls `wake`. Runs until the socket is shut down.
class Reader {
public:
    Reader(int fd, bool countsResponses, std::function<void()> wake = {}, Wait wait = Wait::block);
    ~Reader();
    std::uint64_t arrivals() const { return arrivals_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }
    std::uint64_t responses() const { return responses_.load(); }
    std::uint64_t failures() const { return failures_.load(); }
    Clock::time_point lastArrival() const { return Clock::time_point(Clock::duration(arrived_.load())); }

private:
    std::atomic<Clock::rep> arrived_{0};
    std::atomic<std::uint64_t> arrivals_{0}, bytes_{0}, responses_{0}, failures_{0};
    std::thread thread_;
};

// Where the floor's relay runs: beside a hub in the benchmark's process, or in a process of its own
// beside a hub that is its own process, so that both pay the same wake-up of another process.
enum class Host { thisProcess, ownProcess };

// The floor: one thread with an epoll loop and its client connections (kMaxRelayClients at most);
// each request's body goes to the open socket of its client (client i to targets[i % size]), then
// an empty 200 to the client.
inline constexpr std::size_t kMaxRelayClients = 8;
class Relay {
public:
    Relay(int target, Host host) : Relay(std::vector<int>{target}, 1, host) {}
    Relay(const std::vector<int>& targets, std::size_t clients, Host host);
    ~Relay();
    int port() const { return listener_.port(); }
    // The relay's own process; -1 for a relay that is a thread of this one.
    pid_t process() const { return child_; }

private:
    LoopbackListener listener_;
    std::vector<int> targets_;
    std::size_t clients_;
    int wake_ = -1;  // an eventfd that ends the loop of a relay thread
    pid_t child_ = -1;
    std::thread thread_;
};

// The floor's side of one measurement round: relay, its client and its device, all connected.
// Floor(host, wait, {.clients = 8, .lines = 8}): eight clients of one relay, client i's presses to
// line i % lines.
struct FloorShape {
    std::size_t clients = 1;
    std::size_t lines = 1;
};
class Floor {
public:
    explicit Floor(Host host = Host::thisProcess, Wait wait = Wait::block, FloorShape shape = {});
    ~Floor();
    // One press through the relay: from the send to the body's arrival at the device, in µs.
    double press(const std::string& request);
    // The same, with the reply's arrival (µs from the send) beside the device's: each stamped by
    // its reader thread when the bytes come.
    struct Times {
        double wire = 0;
        double reply = 0;
    };
    Times pressTimes(const std::string& request);
    // The request sent on every client at once: µs from the first send to the last press's bytes
    // at a device, once every answer is in too.
    double burst(const std::string& request);
    // The relay's own process (Host::ownProcess), -1 otherwise.
    pid_t relayProcess() const { return relay_->process(); }

private:
    LoopbackListener deviceListener_;
    std::vector<int> targets_;
    std::vector<int> devices_;
    std::optional<Relay> relay_;
    std::vector<int> clients_;
    std::vector<std::unique_ptr<Reader>> deviceReaders_;
    std::vector<std::unique_ptr<Reader>> responses_;
};

// The time of the last of the readers' arrivals.
Clock::time_point lastArrivalOf(const std::vector<std::unique_ptr<Reader>>& readers);

}  // namespace press
