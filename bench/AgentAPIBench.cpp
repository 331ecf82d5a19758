// Small replies of the built tovrin-agent's local API beside nginx serving a static file of the
// same size in the same run (one worker process, as the agent serves its plain port on one loop),
// both driven by wrk over keep-alive connections, inside a network namespace of the benchmark's own:
//   BM_AgentSmallReplies/endpoint/connections
//     endpoint 0: HEAD /api/v1/config (nginx: HEAD of an empty file), 1: GET /api/v1/activities
//     connections: 1 or 64 keep-alive connections
//   "rps" and "nginx_rps" are requests per second, "ratio" ours divided by nginx's (goal: 0.8 or
//   more); "bytes" the size of our reply's body (of nginx's file).
// The home has 50 devices (2 rooms of the large home). A missing tool skips with a message.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "AgentHarness.h"
#include "support/LocalServers.h"

namespace {

using namespace agentbench;

struct Endpoint {
    const char* method;
    const char* path;
};
constexpr Endpoint kEndpoints[] = {{"HEAD", "/api/v1/config"}, {"GET", "/api/v1/activities"}};

// Requests per second of wrk against `url`, or nothing when it failed or saw an error status.
std::optional<double> requestsPerSecond(const std::string& url, const std::string& script, int connections) {
    std::string output;
    const std::string threads = connections > 1 ? "-t2" : "-t1";
    if (!LocalServers::run({"wrk", threads, "-c" + std::to_string(connections), "-d3s", "-s", script, url}, &output)) return std::nullopt;
    std::smatch match;
    if (std::regex_search(output, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) return std::nullopt;
    if (!std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return std::nullopt;
    return std::stod(match[1]);
}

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
        double ours = 0, theirs = 0;
        for (auto _ : state) {
            const auto mine = requestsPerSecond("http://127.0.0.1:" + std::to_string(ports.web) + endpoint.path, script, connections);
            const auto reference = requestsPerSecond(nginx->url("/nogzip/reply.txt"), script, connections);
            if (!mine || !reference) {
                state.SkipWithError("wrk failed");
                break;
            }
            ours = *mine;
            theirs = *reference;
        }
        state.counters["rps"] = ours;
        state.counters["nginx_rps"] = theirs;
        state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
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
