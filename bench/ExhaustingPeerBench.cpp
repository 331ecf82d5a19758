// The built tovrin-agent against a peer that would exhaust its descriptors, through a router
// namespace: the agent in the hub's namespace of a home network (192.168.77.0/24), the peer in the
// router's (http_peer.py exhaust), opening connection after connection whose request is refused
// with "Connection: close" and then sending each a byte every 1.5 s without ever reading, so that
// every one would linger in its close. A home handset presses meanwhile on its keep-alive
// connection over loopback (POST /api/v1/sendcommands on its session, to the first byte at the
// device), and on the same connection before the attack and right after it: its reference, in the
// same run (half before, half after, so that a load on the machine that comes or goes weighs on
// both alike).
//   BM_AgentExhaustingPeer/threads/home  threads:4 and threads:12 from the router's internet
//                          address over TLS (401: no cookie), threads:1/home:1 from its home-network
//                          address on the plain port (404). Counters:
//     descriptors_before, descriptors_peak, descriptors_end  the agent's open descriptors before the
//                          attack, at its peak (read every 20 ms) and once the peer has gone
//     descriptors_cap      internet rows: before plus the peer's share, maximumConnectionsPerOutsidePeer
//                          (goal: descriptors_peak within it). A home peer has no share of its own:
//                          the connections' total (the descriptor limit less descriptorsKeptForTheHub)
//                          holds it and every handset together
//     lingering_peak, lingering_cap  the agent's sockets in a lingering close at once, and the most
//                          one peer may have (maximumLingeringSocketsPerPeer; goal: within it)
//     rss_before_mb, rss_peak_mb, rss_end_mb  the agent's resident memory
//     presses, presses_lost  the handset's presses under attack, and those not answered 200 or
//                          whose bytes did not reach the device within 2 s (goal: 0);
//                          quiet_presses_lost the same of the reference's
//     quiet_p50_us, quiet_p99_us, attack_p50_us, attack_p99_us, p99_ratio (attack over quiet;
//                          goal: within 2), p50_ratio
//     opened, failed       the peer's connections that took their request, and those refused first
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentHarness.h"
#include "PressTiming.h"
#include "support/AgentProcess.h"
#include "support/HomeRouter.h"
#include "support/TLSFixtures.h"
#include "webservice/ExhaustingPeer.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

using namespace press;
using namespace agentbench;

constexpr int kPressesUnderAttack = 1000;
constexpr int kQuietPresses = kPressesUnderAttack / 2;  // before the attack, and as many after it
constexpr auto kPressPause = std::chrono::milliseconds(10);
constexpr auto kPressBound = std::chrono::seconds(2);
// The peer's ramp before the presses under attack, and its whole run (past the presses).
constexpr auto kAttackRamp = std::chrono::seconds(2);
constexpr double kAttackSeconds = 15;

// The handset: its keep-alive connection, the device's line, and the session its first press made.
struct Handset {
    int client = -1;
    int device = -1;
    std::string request;  // a press on the session
};

// The first press, which opens the device's line and makes the session; nothing when it fails.
std::optional<Handset> firstPress(const Ports& ports, const LoopbackListener& deviceListener) {
    Handset made;
    made.client = connectToLoopback(ports.web);
    if (made.client < 0) return std::nullopt;
    noDelay(made.client);
    sendAll(made.client, post(std::string(R"({"commands": [)") + kPress + "]}"));
    made.device = deviceListener.accept(10);
    std::string pending;
    std::optional<std::string> answer;
    char buffer[4096];
    for (ssize_t n; !answer && (n = ::recv(made.client, buffer, sizeof buffer, 0)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        answer = popMessage(pending);
    }
    const std::size_t at = answer ? answer->find(R"("session":")") : std::string::npos;
    if (made.device < 0 || at == std::string::npos) {
        ::close(made.client);
        if (made.device >= 0) ::close(made.device);
        return std::nullopt;
    }
    made.request = post(R"({"session": ")" + answer->substr(at + 11, 36) + R"(", "commands": [)" + kPress + "]}");
    return made;
}

// Presses: µs from each send to its bytes at the device, answer in too; a press not answered with
// success, or not at the device within kPressBound, counts as lost instead.
struct Presses {
    std::vector<double> micros;
    int lost = 0;
};
void pressRepeatedly(int count, const Handset& handset, const Reader& deviceReader, const Reader& responses, std::uint64_t& sent,
                     Presses& presses) {
    for (int i = 0; i < count; ++i) {
        const std::uint64_t seen = deviceReader.arrivals(), refused = responses.failures();
        const Clock::time_point start = Clock::now();
        sendAll(handset.client, handset.request);
        ++sent;
        bool through = true;
        while (deviceReader.arrivals() <= seen || responses.responses() < sent) {
            if ((responses.responses() >= sent && responses.failures() > refused) || Clock::now() - start > kPressBound) {
                through = false;
                break;
            }
            std::this_thread::yield();
        }
        if (through) {
            presses.micros.push_back(std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count());
        } else {
            ++presses.lost;
            // A late answer or arrival must not be taken for the next press's.
            while (responses.responses() < sent && Clock::now() - start < 5 * kPressBound) std::this_thread::sleep_for(kPressPause);
        }
        std::this_thread::sleep_for(kPressPause);
    }
}

void BM_AgentExhaustingPeer(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool fromHome = state.range(1) == 1;
    HomeRouter router;
    std::string whyNot;
    if (!router.build(/*defaultRoute=*/true, &whyNot)) {
        state.SkipWithError(("no router: " + whyNot).c_str());
        return;
    }
    std::string failure;
    const bool ran = router.hub().runInside(
        [&] {
            LoopbackListener deviceListener;
            const std::filesystem::path home = makeHome("exhausting-peer", deviceListener.port());
            for (auto _ : state) {
                const Ports ports;
                AgentProcess agent(home.string(), ports.environment());
                if (!waitUntilServing(state, agent, ports, Clock::now())) return;
                if (!waitUntilListening(ports.tls, 60)) {
                    state.SkipWithError("the agent did not serve TLS");
                    stop(agent);
                    return;
                }
                const std::optional<Handset> handset = firstPress(ports, deviceListener);
                if (!handset) {
                    state.SkipWithError("the first press did not reach the device");
                    stop(agent);
                    return;
                }
                waitUntilSettled(agent.pid());
                Presses quiet, attacked;
                ExhaustingPeer::Peaks peaks;
                std::optional<ExhaustingPeer::Totals> totals;
                double rssBefore = 0, rssPeak = 0, rssEnd = 0;
                std::size_t before = 0, end = 0;
                {
                    Reader deviceReader(handset->device, false);
                    Reader responses(handset->client, true);
                    while (deviceReader.arrivals() == 0) std::this_thread::yield();  // the first press's bytes
                    std::uint64_t sent = 0;  // the first press's answer was read before the readers
                    pressRepeatedly(kQuietPresses, *handset, deviceReader, responses, sent, quiet);
                    before = ExhaustingPeer::openDescriptors(agent.pid());
                    rssBefore = residentKilobytes(agent.pid());
                    resetPeakResident(agent.pid());
                    std::vector<std::string> options = {"--host", HomeRouter::hubAddress, "--source",
                                                        fromHome ? HomeRouter::gatewayAddress : HomeRouter::externalAddress, "--path",
                                                        fromHome ? "/missing" : "/api/v1/devices", "--threads", std::to_string(threads),
                                                        "--seconds", std::to_string(kAttackSeconds)};
                    if (!fromHome) options.push_back("--tls");
                    peaks = ExhaustingPeer::peaksDuring(agent.pid(), [&] {
                        std::string output;
                        std::thread peer([&] { output = router.router().exec(ExhaustingPeer::command(fromHome ? ports.web : ports.tls, options)).output; });
                        std::this_thread::sleep_for(kAttackRamp);
                        pressRepeatedly(kPressesUnderAttack, *handset, deviceReader, responses, sent, attacked);
                        peer.join();
                        totals = ExhaustingPeer::parse(output);
                    });
                    rssPeak = peakResidentKilobytes(agent.pid());
                    // At once: a line the agent finds idle for 15 s it closes, and this device
                    // takes no second connection.
                    pressRepeatedly(kQuietPresses, *handset, deviceReader, responses, sent, quiet);
                    // The peer has gone: its last sockets end their lingering within a few seconds.
                    for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
                        end = ExhaustingPeer::openDescriptors(agent.pid());
                        if (end <= before) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    rssEnd = residentKilobytes(agent.pid());
                    for (const int fd : {handset->client, handset->device}) ::shutdown(fd, SHUT_RDWR);
                }
                for (const int fd : {handset->client, handset->device}) ::close(fd);
                stop(agent);
                if (!totals) {
                    state.SkipWithError("the peer did not report");
                    return;
                }
                state.counters["descriptors_before"] = static_cast<double>(before);
                state.counters["descriptors_peak"] = static_cast<double>(peaks.descriptors);
                state.counters["descriptors_end"] = static_cast<double>(end);
                if (!fromHome) state.counters["descriptors_cap"] = static_cast<double>(before + TovrinWebServiceInstance::maximumConnectionsPerOutsidePeer);
                state.counters["lingering_peak"] = static_cast<double>(peaks.lingering);
                state.counters["lingering_cap"] = static_cast<double>(TovrinWebServiceInstance::maximumLingeringSocketsPerPeer);
                state.counters["rss_before_mb"] = rssBefore / 1024;
                state.counters["rss_peak_mb"] = rssPeak / 1024;
                state.counters["rss_end_mb"] = rssEnd / 1024;
                state.counters["presses"] = kPressesUnderAttack;
                state.counters["presses_lost"] = attacked.lost;
                state.counters["quiet_presses_lost"] = quiet.lost;
                state.counters["quiet_p50_us"] = percentile(quiet.micros, 0.5);
                state.counters["quiet_p99_us"] = percentile(quiet.micros, 0.99);
                state.counters["attack_p50_us"] = percentile(attacked.micros, 0.5);
                state.counters["attack_p99_us"] = percentile(attacked.micros, 0.99);
                state.counters["p50_ratio"] = percentile(attacked.micros, 0.5) / std::max(percentile(quiet.micros, 0.5), 1e-9);
                state.counters["p99_ratio"] = percentile(attacked.micros, 0.99) / std::max(percentile(quiet.micros, 0.99), 1e-9);
                state.counters["opened"] = static_cast<double>(totals->opened);
                state.counters["failed"] = static_cast<double>(totals->failed);
            }
        },
        &failure);
    if (!ran) state.SkipWithError(("could not enter the namespace: " + failure).c_str());
}
BENCHMARK(BM_AgentExhaustingPeer)
    ->ArgNames({"threads", "home"})
    ->Args({4, 0})
    ->Args({12, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
