// Small replies of the built tovrin-agent's local API beside nginx serving a static file of the
// same size in the same run (one worker process, as the agent serves its plain port on one loop),
// both driven by wrk over keep-alive connections, inside a network namespace of the benchmark's own:
//   BM_AgentSmallReplies/endpoint/connections
//     endpoint 0: HEAD /api/v1/config (nginx: HEAD of an empty file), 1: GET /api/v1/activities
//     connections: 1 or 64 keep-alive connections
//   Rounds of 2 s alternate between the two servers (ours first, then nginx's), so that a change in
//   the machine's load falls on both. Both servers run on the last core this process may use and
//   wrk on the others (on a machine of fewer than 3 cores nothing is pinned): wrk's own threads do
//   not take turns with the server it measures.
//   "rps" and "nginx_rps" are the median requests per second of the rounds, "ratio" the median of
//   the rounds' ours over nginx's (goal: 0.8 or more), "ratio_min" the lowest; "cpu_us" and
//   "nginx_cpu_us" the server's CPU time (user and system, all threads) per request, which the
//   load of the other cores changes less than the rates; "bytes" the size of our reply's body
//   (of nginx's file).
// The home has 50 devices (2 rooms of the large home). A missing tool skips with a message.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "AgentHarness.h"
#include "CorePinning.h"
#include "platform/ProcessStat.h"
#include "support/LocalServers.h"

namespace {

using namespace agentbench;

struct Endpoint {
    const char* method;
    const char* path;
};
constexpr Endpoint kEndpoints[] = {{"HEAD", "/api/v1/config"}, {"GET", "/api/v1/activities"}};

constexpr int kRounds = 3;

struct WrkRun {
    double requestsPerSecond = 0;
    double requests = 0;
};

// User and system time of every thread of a process so far, in seconds (0 when it is gone).
double cpuSeconds(pid_t pid) {
    constexpr int kUserTime = 14, kSystemTime = 15;
    const std::uint64_t ticks = processStatField(pid, kUserTime).value_or(0) + processStatField(pid, kSystemTime).value_or(0);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// wrk's rate and count of requests against `url`, or nothing when it failed or saw an error status.
std::optional<WrkRun> runWrk(const std::string& url, const std::string& script, int connections, const CoreSplit& cores) {
    std::vector<std::string> command{"wrk", connections > 1 ? "-t2" : "-t1", "-c" + std::to_string(connections), "-d2s", "-s", script, url};
    if (cores.valid()) command.insert(command.begin(), {"taskset", "-c", cores.othersList()});
    std::string output;
    if (!LocalServers::run(command, &output)) return std::nullopt;
    std::smatch match;
    if (std::regex_search(output, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) return std::nullopt;
    WrkRun run;
    if (!std::regex_search(output, match, std::regex(R"(([0-9]+) requests in)"))) return std::nullopt;
    run.requests = std::stod(match[1]);
    if (!std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::nullopt;
    run.requestsPerSecond = std::stod(match[1]);
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One side's rounds: rates, and CPU time per request in µs.
struct Side {
    std::vector<double> rates;
    std::vector<double> cpuPerRequest;

    bool measure(pid_t server, const std::string& url, const std::string& script, int connections, const CoreSplit& cores) {
        const double before = cpuSeconds(server);
        const auto run = runWrk(url, script, connections, cores);
        if (!run || run->requests <= 0) return false;
        rates.push_back(run->requestsPerSecond);
        cpuPerRequest.push_back((cpuSeconds(server) - before) * 1e6 / run->requests);
        return true;
    }
};

void BM_AgentSmallReplies(benchmark::State& state) {
    const Endpoint endpoint = kEndpoints[state.range(0)];
    const int connections = static_cast<int>(state.range(1));
    std::string whyNot;
    if (!LocalServers::havePrograms({"wrk", "nginx"}, &whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    insideOwnNetwork(state, [&] {
        const Ports ports;
        AgentProcess agent(makeHome("replies", std::nullopt, 2).string(), ports.environment());
        if (!waitUntilServing(state, agent, ports, press::Clock::now())) return;
        // nginx's file is as large as our reply's body. A HEAD reply of ours says "Content-Length: 0",
        // and wrk waits for the body a length announces: nginx's file for HEAD is empty too.
        const std::string reply = httpExchange(ports.web, std::string(endpoint.method) + " " + endpoint.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::size_t headEnd = reply.find("\r\n\r\n");
        const std::size_t size = headEnd == std::string::npos ? 0 : reply.size() - headEnd - 4;
        const std::string root = LocalServers::makeDirectory("replies-root");
        std::filesystem::create_directories(root + "/nogzip");
        std::ofstream(root + "/nogzip/reply.txt") << std::string(size, 'r');
        const std::string script = root + "/method.lua";
        std::ofstream(script) << "wrk.method = \"" << endpoint.method << "\"\n";
        const auto nginx = LocalServers::startNginx(root, std::nullopt, &whyNot);
        if (!nginx) {
            state.SkipWithError(whyNot.c_str());
            stop(agent);
            return;
        }
        const CoreSplit cores = CoreSplit::ofThisProcess();
        if (cores.valid() && (!pinProcess(agent.pid(), cores.last) || !pinProcess(nginx->pid(), cores.last))) {
            state.SkipWithError("taskset could not pin the servers");
            stop(agent);
            return;
        }
        const std::string ourURL = "http://127.0.0.1:" + std::to_string(ports.web) + endpoint.path;
        Side ours, theirs;
        std::vector<double> ratios;
        for (auto _ : state) {
            for (int round = 0; round < kRounds; ++round) {
                if (!ours.measure(agent.pid(), ourURL, script, connections, cores) ||
                    !theirs.measure(nginx->pid(), nginx->url("/nogzip/reply.txt"), script, connections, cores)) {
                    state.SkipWithError("wrk failed");
                    break;
                }
                ratios.push_back(ours.rates.back() / theirs.rates.back());
            }
        }
        state.counters["rps"] = median(ours.rates);
        state.counters["nginx_rps"] = median(theirs.rates);
        state.counters["ratio"] = median(ratios);
        state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
        state.counters["cpu_us"] = median(ours.cpuPerRequest);
        state.counters["nginx_cpu_us"] = median(theirs.cpuPerRequest);
        state.counters["bytes"] = static_cast<double>(size);
        stop(agent);
    });
}
BENCHMARK(BM_AgentSmallReplies)
    ->ArgsProduct({{0, 1}, {1, 64}})
    ->ArgNames({"endpoint", "connections"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
