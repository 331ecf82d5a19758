// The local web service under load, beside nginx (one worker process, like our one listener
// thread) serving a static file of the same size in the same run:
//   - small responses with wrk, 100 keep-alive connections: requests per second and p99 latency;
//     "ratio" is ours divided by nginx's (goal: 0.8 or more).
//   - memory of 1,000 idle keep-alive connections (resident bytes per connection).
//   - one upload of just under 50 MiB (the request limit) over one connection: MiB/s.
// A missing tool skips the benchmark with a message. Every peer is on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSmallSize = 512;

// One set of peers shared by the benchmarks here. When `nginx` is null, `whyNot` holds the reason
// that the comparing benchmark passes on as its skip message.
struct Servers {
    std::shared_ptr<TovrinWebService> service;
    std::uint16_t port = 0;
    std::unique_ptr<LocalServer> nginx;
    std::string whyNot;
};

// Connections are served on the listener's loop: a press benchmark run before in this process may
// have left them on the main loop, which nothing runs here.
Servers& servers() {
    // Set on every call, outside the static initializer, which runs only once.
    TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(false);
    static Servers instance = [] {
        useTemporaryHome();
        Servers made;
        made.service = TovrinWebService::make();
        const Bytes small(kSmallSize, 's');
        // The handler keeps its own copy of `small`, because the local one is gone once the
        // initializer returns while requests still come in.
        made.service->registerMethod("GET", "/small", [small](const auto&, const auto&) {
            return TovrinWebServiceResponse::responseWithData(small, "text/plain", 200);
        });
        made.service->registerMethod("POST", "/upload", [](const auto& request, const auto&) {
            const auto body = request->bodyData();
            // One byte tells the client whether a body arrived: BM_WebServiceUpload reads until a
            // "y", so an "n" does not count as success.
            return TovrinWebServiceResponse::responseWithData(Bytes{static_cast<std::uint8_t>(body && !body->empty() ? 'y' : 'n')});
        });
        // Port 0 lets the system pick a free port, so the real number is read back for the
        // clients.
        made.port = made.service->startListeningOnPort(0, false)->listenPort();
        const std::string root = LocalServers::makeDirectory("web-bench-root");
        std::filesystem::create_directories(root + "/nogzip");
        std::ofstream(root + "/nogzip/small.txt") << std::string(kSmallSize, 's');
        // A failed start is not fatal: only the small-response benchmark needs nginx, the other
        // two run without it.
        made.nginx = LocalServers::startNginx(root, std::nullopt, &made.whyNot);
        return made;
    }();
    return instance;
}

struct WrkResult {
    double requestsPerSecond = 0;
    double p99Milliseconds = 0;
};

// Runs wrk for three seconds against one URL. Gives nothing when wrk fails or any response was an
// error; a figure whose line is not found in the output stays 0.
std::optional<WrkResult> runWrk(const std::string& url) {
    std::string output;
    if (!LocalServers::run({"wrk", "-t2", "-c100", "-d3s", "--latency", "--timeout", "5s", url}, &output)) return std::nullopt;
    WrkResult result;
    std::smatch match;
    if (std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) result.requestsPerSecond = std::stod(match[1]);
    if (std::regex_search(output, match, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
        const double value = std::stod(match[1]);
        // wrk picks the unit by magnitude, so all are brought to milliseconds: "850us" becomes
        // 0.85, "1.20s" becomes 1200, and "3.40ms" stays 3.4.
        result.p99Milliseconds = match[2] == "us" ? value / 1000 : match[2] == "s" ? value * 1000 : value;
    }
    // wrk prints this line only when such responses occurred; a rate that includes error replies
    // must not be compared.
    if (std::regex_search(output, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) return std::nullopt;
    return result;
}

// Sends one request and reads until the response's last byte (it ends with `lastBytes`).
bool exchange(int fd, const std::string& request, std::string_view lastBytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole benchmark process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string response;
    char buffer[8192];
    // The end is found by content, since a keep-alive connection stays open and waiting for its
    // close would block.
    while (!response.ends_with(lastBytes)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    return response.starts_with("HTTP/1.1 200");
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    // The second field of statm counts resident pages, not bytes: 5,000 pages of 4,096 bytes are
    // 20,480,000.
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_WebServiceSmallResponses(benchmark::State& state) {
    Servers& s = servers();
    if (!s.nginx) {
        state.SkipWithError(s.whyNot.c_str());
        return;
    }
    std::string whyNot;
    if (!LocalServers::havePrograms({"wrk"}, &whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    WrkResult ours, theirs;
    for (auto _ : state) {
        // The two runs follow each other, so the servers do not compete for the processor under
        // load.
        const auto mine = runWrk("http://127.0.0.1:" + std::to_string(s.port) + "/small");
        const auto nginx = runWrk(s.nginx->url("/nogzip/small.txt"));
        if (!mine || !nginx) {
            state.SkipWithError("wrk failed");
            return;
        }
        ours = *mine;
        theirs = *nginx;
    }
    state.counters["rps"] = ours.requestsPerSecond;
    state.counters["p99_ms"] = ours.p99Milliseconds;
    state.counters["nginx_rps"] = theirs.requestsPerSecond;
    state.counters["nginx_p99_ms"] = theirs.p99Milliseconds;
    state.counters["ratio"] = theirs.requestsPerSecond > 0 ? ours.requestsPerSecond / theirs.requestsPerSecond : 0;
}
// One iteration is enough, as it already holds two three-second runs. Real time is used because
// the work happens in other threads and processes.
BENCHMARK(BM_WebServiceSmallResponses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebServiceIdleConnections(benchmark::State& state) {
    Servers& s = servers();
    const std::string request = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    double perConnection = 0;
    for (auto _ : state) {
        // Taken after servers() has returned, so starting the service is not charged to the
        // connections.
        const std::size_t before = residentBytes();
        std::vector<int> sockets;
        for (int i = 0; i < 1000; ++i) {
            const int fd = connectToLoopback(s.port);
            // A full exchange on each socket makes sure the service has accepted and served it
            // before it is left idle.
            if (fd < 0 || !exchange(fd, request, std::string(kSmallSize, 's'))) {
                state.SkipWithError("a connection failed");
                for (int open : sockets) ::close(open);
                return;
            }
            sockets.push_back(fd);
        }
        perConnection = static_cast<double>(residentBytes() - before) / 1000.0;
        // Read before the sockets close, to show how many connections the service really held.
        state.counters["open"] = static_cast<double>(s.service->countOfActiveClientConnections());
        for (int fd : sockets) ::close(fd);
    }
    state.counters["bytes_per_connection"] = perConnection;
}
BENCHMARK(BM_WebServiceIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WebServiceUpload(benchmark::State& state) {
    Servers& s = servers();
    // The 4,096 bytes left free make room for the request head, keeping head and body together
    // under the limit.
    const std::size_t size = TovrinWebServiceRequest::maximumRequestLength - 4096;
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    const std::string body(size, 'u');
    double seconds = 0;
    for (auto _ : state) {
        const int fd = connectToLoopback(s.port);
        const Clock::time_point begun = Clock::now();
        // The head goes out first, then exchange() sends the body as its request and waits for the
        // reply. Connecting lies outside the timed span.
        const bool sent = fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()) &&
                          exchange(fd, body, "y");
        seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        if (fd >= 0) ::close(fd);
        if (!sent) {
            state.SkipWithError("the upload failed");
            return;
        }
    }
    // `seconds` is overwritten by each pass, so the rate is that of the last upload: just under 50
    // MiB in 0.5 s gives about 100.
    state.counters["MiB_per_s"] = static_cast<double>(size) / (1024.0 * 1024.0) / seconds;
}
BENCHMARK(BM_WebServiceUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
