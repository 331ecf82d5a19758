// The built tovrin-agent as a user meets it, each benchmark inside a network namespace of its own
// (the agent announces itself by multicast):
//   BM_AgentButtonPress    POST /api/v1/sendcommands on a keep-alive connection (naming the session
//                          the first press made, as a handset does) to the first byte of the command
//                          at a device on loopback, p50 and p99 in µs, beside the minimal-relay
//                          floor measured in the same run (presses alternate between the two);
//                          p50_ratio and p99_ratio are ours divided by the floor (goal: 1.5 and 2)
//   BM_AgentStartToServing from the spawn of the agent with a 500-device home to the first answer
//                          of its local API (ms)
//   BM_AgentSignalToExit   from SIGTERM to the end of the agent with a 500-device home that serves
//                          (ms; goal under 2000)
//   BM_AgentIdleRSS        the resident memory of the agent with a 500-device home, idle a few
//                          seconds after it serves (MB; goal under 20)
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentHarness.h"
#include "PressTiming.h"
#include "support/AgentProcess.h"
#include "support/TLSFixtures.h"

namespace fs = std::filesystem;

namespace {

using namespace press;
using namespace agentbench;

void BM_AgentButtonPress(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        LoopbackListener deviceListener;
        const Ports ports;
        AgentProcess agent(makeHome("press", deviceListener.port()).string(), ports.environment());
        if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos) {
            state.SkipWithError("the agent did not start");
            return;
        }
        const int client = connectToLoopback(ports.web);
        if (client < 0) {
            state.SkipWithError("no connection to the agent");
            return;
        }
        noDelay(client);
        // The first press opens the device's line and makes the session the others name.
        std::string pending;
        sendAll(client, post(std::string(R"({"commands": [)") + kPress + "]}"));
        const int device = deviceListener.accept(10);
        std::optional<std::string> first;
        char buffer[4096];
        while (!first) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            first = popMessage(pending);
        }
        const std::size_t at = first ? first->find(R"("session":")") : std::string::npos;
        if (device < 0 || at == std::string::npos) {
            state.SkipWithError("the first press did not reach the device");
            ::close(client);
            if (device >= 0) ::close(device);
            return;
        }
        const std::string session = first->substr(at + 11, 36);
        const std::string request = post(R"({"session": ")" + session + R"(", "commands": [)" + kPress + "]}");
        std::vector<double> ours, floor;
        {
            Reader deviceReader(device, false);
            Reader responses(client, true);
            while (deviceReader.arrivals() == 0) std::this_thread::yield();  // the first press's bytes
            Floor floorPeers;
            std::uint64_t sent = 0;
            for (auto _ : state) {
                const std::uint64_t seen = deviceReader.arrivals();
                const Clock::time_point start = Clock::now();
                sendAll(client, request);
                ++sent;
                while (deviceReader.arrivals() <= seen || responses.responses() < sent) std::this_thread::yield();
                ours.push_back(std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count());
                floor.push_back(floorPeers.press(request));
            }
            if (responses.failures() > 0) state.SkipWithError("a press was refused");
            for (const int fd : {client, device}) ::shutdown(fd, SHUT_RDWR);
        }
        for (const int fd : {client, device}) ::close(fd);
        report(state, ours, floor);
        stop(agent);
    });
}
BENCHMARK(BM_AgentButtonPress)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AgentStartToServing(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        const fs::path home = makeHome("large", std::nullopt);
        std::vector<double> times;
        for (auto _ : state) {
            const Ports ports;
            const Clock::time_point start = Clock::now();
            AgentProcess agent(home.string(), ports.environment());
            if (!waitUntilServing(state, agent, ports, start)) return;
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            state.PauseTiming();
            stop(agent);
            state.ResumeTiming();
        }
        state.counters["p50_ms"] = percentile(times, 0.5);
        state.counters["max_ms"] = percentile(times, 1.0);
    });
}
BENCHMARK(BM_AgentStartToServing)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentSignalToExit(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        const fs::path home = makeHome("large", std::nullopt);
        std::vector<double> times;
        for (auto _ : state) {
            state.PauseTiming();
            const Ports ports;
            AgentProcess agent(home.string(), ports.environment());
            if (!waitUntilServing(state, agent, ports, Clock::now())) return;
            state.ResumeTiming();
            const Clock::time_point signalled = Clock::now();
            agent.signal(SIGTERM);
            if (!agent.waitForExit(std::chrono::seconds(60))) {
                state.SkipWithError("the agent did not end");
                return;
            }
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - signalled).count());
        }
        state.counters["p50_ms"] = percentile(times, 0.5);
        state.counters["max_ms"] = percentile(times, 1.0);
    });
}
BENCHMARK(BM_AgentSignalToExit)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentIdleRSS(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        const fs::path home = makeHome("idle", std::nullopt);
        double megabytes = 0;
        for (auto _ : state) {
            const Ports ports;
            AgentProcess agent(home.string(), ports.environment());
            if (!waitUntilServing(state, agent, ports, Clock::now())) return;
            std::this_thread::sleep_for(std::chrono::seconds(3));  // idle: start-up work done
            megabytes = residentKilobytes(agent.pid()) / 1024.0;
            stop(agent);
        }
        state.counters["rss_mb"] = megabytes;
    });
}
BENCHMARK(BM_AgentIdleRSS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
