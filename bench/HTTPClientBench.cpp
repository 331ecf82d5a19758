// URLConnection against nginx on loopback, beside wrk and curl on the same server in the same run:
//   - GETs of a small file with 1 and with 100 requests in flight on one run loop: requests per
//     second and p99 latency, beside wrk with as many connections. The client makes one connection
//     per request, as it is meant to; "wrk_keepalive" reuses connections, "wrk_close" opens one per
//     request as the client does, so "close_ratio" compares like with like.
//   - one download of a 100 MiB body (MiB/s), beside curl.
//   - a server that sends 1 GiB into a client with the default body cap (64 MiB), announced by
//     Content-Length and close-delimited: time to the failure, what the server got to send, and
//     the peak of the process's resident memory during the attempt (it must stay near the cap).
// Counters ending in "_ratio" are ours divided by theirs (above 1: we are faster). A missing tool
// skips the benchmark with a message. Every peer is on 127.0.0.1, and every loop is bounded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "net/URLConnection.h"
#include "platform/RunLoop.h"

#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kLargeBodySize = 100ull * 1024 * 1024;

struct Nginx {
    std::unique_ptr<LocalServer> server;
    std::string whyNot;
};

Nginx& nginx() {
    static Nginx instance = [] {
        useTemporaryHome();
        Nginx made;
        const std::string root = LocalServers::makeDirectory("bench-root");
        std::filesystem::create_directories(root + "/nogzip");
        std::ofstream(root + "/nogzip/small.txt") << std::string(512, 's');
        {
            std::ofstream big(root + "/nogzip/big.bin", std::ios::binary);
            const std::string block(1 << 20, 'b');
            for (std::uint64_t written = 0; written < kLargeBodySize; written += block.size()) big << block;
        }
        made.server = LocalServers::startNginx(root, std::nullopt, &made.whyNot);
        return made;
    }();
    return instance;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

// wrk's requests per second and p99 latency (ms) for `connections` connections over 2 seconds.
struct WrkResult {
    double requestsPerSecond = 0;
    double p99Milliseconds = 0;
};

std::optional<WrkResult> runWrk(const std::string& url, int connections, bool closeEachRequest) {
    std::vector<std::string> argv = {"wrk", "-t1", "-c" + std::to_string(connections), "-d2s", "--latency", "--timeout", "5s"};
    if (closeEachRequest) argv.insert(argv.end(), {"-H", "Connection: close"});
    argv.push_back(url);
    std::string output;
    if (!LocalServers::run(argv, &output)) return std::nullopt;
    WrkResult result;
    std::smatch match;
    if (std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) result.requestsPerSecond = std::stod(match[1]);
    if (std::regex_search(output, match, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
        const double value = std::stod(match[1]);
        result.p99Milliseconds = match[2] == "us" ? value / 1000 : match[2] == "s" ? value * 1000 : value;
    }
    return result;
}

// Runs `total` GETs with `inFlight` of them in flight on the main run loop; the latency of each.
bool runGets(const URLRequest& request, int total, int inFlight, std::vector<double>* latencies) {
    int started = 0, finished = 0, failed = 0;
    std::function<void()> startOne = [&] {
        const Clock::time_point begun = Clock::now();
        ++started;
        auto connection = URLConnection::initWithRequest(
            request, false, 10, 0,
            [&, begun](URLConnection&, const Bytes& body, const Dictionary&, std::uint64_t status, std::uint64_t error, bool) {
                latencies->push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
                ++finished;
                failed += error != 0 || status != 200 || body.empty();
                if (started < total) startOne();
            });
        connection->sendRequest();
    };
    for (int i = 0; i < inFlight && started < total; ++i) startOne();
    RunLoop::main().runUntil([&] { return finished == total; }, 120);
    return finished == total && failed == 0;
}

void BM_URLConnectionGets(benchmark::State& state) {
    Nginx& server = nginx();
    if (!server.server) {
        state.SkipWithError(server.whyNot.c_str());
        return;
    }
    const int inFlight = static_cast<int>(state.range(0));
    const int perIteration = inFlight == 1 ? 500 : 3000;
    const std::string url = server.server->url("/nogzip/small.txt");
    const URLRequest request(*URL::URLWithString(url));
    std::vector<double> latencies;
    std::uint64_t requests = 0;
    double elapsed = 0;
    for (auto _ : state) {
        const Clock::time_point begun = Clock::now();
        if (!runGets(request, perIteration, inFlight, &latencies)) {
            state.SkipWithError("a request failed or did not finish in time");
            return;
        }
        elapsed += std::chrono::duration<double>(Clock::now() - begun).count();
        requests += perIteration;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    const double ours = elapsed > 0 ? static_cast<double>(requests) / elapsed : 0;
    state.counters["req_per_s"] = ours;
    state.counters["p99_ms"] = percentile(latencies, 0.99);

    std::string whyNot;
    if (!LocalServers::havePrograms({"wrk"}, &whyNot)) {
        state.SetLabel("no reference: " + whyNot);
        return;
    }
    if (auto keepAlive = runWrk(url, inFlight, false)) {
        state.counters["wrk_keepalive_req_per_s"] = keepAlive->requestsPerSecond;
        state.counters["wrk_keepalive_p99_ms"] = keepAlive->p99Milliseconds;
        if (keepAlive->requestsPerSecond > 0) state.counters["keepalive_ratio"] = ours / keepAlive->requestsPerSecond;
    }
    if (auto closing = runWrk(url, inFlight, true)) {
        state.counters["wrk_close_req_per_s"] = closing->requestsPerSecond;
        state.counters["wrk_close_p99_ms"] = closing->p99Milliseconds;
        if (closing->requestsPerSecond > 0) state.counters["close_ratio"] = ours / closing->requestsPerSecond;
    }
}
BENCHMARK(BM_URLConnectionGets)->Arg(1)->Arg(100)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_URLConnectionDownload100MiB(benchmark::State& state) {
    Nginx& server = nginx();
    if (!server.server) {
        state.SkipWithError(server.whyNot.c_str());
        return;
    }
    const std::string url = server.server->url("/nogzip/big.bin");
    const URLRequest request(*URL::URLWithString(url));
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        bool done = false;
        std::uint64_t received = 0;
        const Clock::time_point begun = Clock::now();
        auto connection = URLConnection::initWithRequest(
            request, false, 120, 0,
            [&](URLConnection&, const Bytes& body, const Dictionary&, std::uint64_t, std::uint64_t, bool) {
                received = body.size();
                done = true;
            });
        connection->setMaximumBodyLength(2 * kLargeBodySize);  // a caller that expects large bodies says so
        connection->sendRequest();
        RunLoop::main().runUntil([&] { return done; }, 120);
        if (received != kLargeBodySize) {
            state.SkipWithError("the body did not arrive whole");
            return;
        }
        seconds += std::chrono::duration<double>(Clock::now() - begun).count();
        bytes += received;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double ours = seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0;
    state.counters["MiB_per_s"] = ours;

    std::string whyNot, output;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) {
        state.SetLabel("no reference: " + whyNot);
        return;
    }
    if (LocalServers::run({"curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}", url}, &output)) {
        const double curl = std::atof(output.c_str()) / 1048576.0;
        state.counters["curl_MiB_per_s"] = curl;
        if (curl > 0) state.counters["ratio"] = ours / curl;
    }
}
BENCHMARK(BM_URLConnectionDownload100MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak resident memory (VmHWM) in MiB; resetPeakResidentMemory() starts a new peak (Linux 4.0+).
double peakResidentMebibytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}
double residentMebibytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}
void resetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends a head and then 1 GiB to the one client that connects, until it is sent or the client goes.
class GibibyteServer {
public:
    explicit GibibyteServer(std::string head) : head_(std::move(head)) {
        thread_ = std::thread([this] {
            const int peer = listener_.accept(10);
            if (peer < 0) return;
            const std::string block(1 << 20, 'g');
            bool ok = ::send(peer, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size());
            while (ok && sent_ < kGibibyte) {
                const ssize_t n = ::send(peer, block.data(), block.size(), MSG_NOSIGNAL);
                ok = n > 0;
                if (ok) sent_ += static_cast<std::uint64_t>(n);
            }
            ::close(peer);
        });
    }
    ~GibibyteServer() { finish(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/big"; }
    // Waits for the server to stop; what it sent.
    std::uint64_t finish() {
        if (thread_.joinable()) thread_.join();
        return sent_.load();
    }
    static constexpr std::uint64_t kGibibyte = 1ull << 30;

private:
    std::string head_;
    LoopbackListener listener_;
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// Arg 1: Content-Length announces the gibibyte; arg 0: the body runs until the server closes.
void BM_URLConnectionGibibyteIntoTheCappedBody(benchmark::State& state) {
    const bool announced = state.range(0) == 1;
    double seconds = 0, serverSent = 0, peakGrowth = 0;
    std::uint64_t error = 0;
    for (auto _ : state) {
        GibibyteServer server(announced ? "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n");
        const URLRequest request(*URL::URLWithString(server.url()));
        bool done = false;
        const double before = residentMebibytes();
        resetPeakResidentMemory();
        const Clock::time_point begun = Clock::now();
        auto connection = URLConnection::initWithRequest(
            request, false, 120, 0, [&](URLConnection&, const Bytes&, const Dictionary&, std::uint64_t, std::uint64_t failure, bool) {
                error = failure;
                done = true;
            });
        connection->sendRequest();
        RunLoop::main().runUntil([&] { return done; }, 120);
        seconds += std::chrono::duration<double>(Clock::now() - begun).count();
        peakGrowth = std::max(peakGrowth, peakResidentMebibytes() - before);
        connection->cancel();
        connection.reset();
        // The server stops once the client has gone.
        serverSent = static_cast<double>(server.finish()) / 1048576.0;
    }
    if (error != URLConnectionErrorTooLarge) {
        state.SkipWithError("the download did not fail as too large");
        return;
    }
    state.counters["ms_to_failure"] = seconds * 1000 / static_cast<double>(state.iterations());
    state.counters["server_sent_MiB"] = serverSent;
    state.counters["peak_rss_growth_MiB"] = peakGrowth;
    state.counters["cap_MiB"] = static_cast<double>(URLConnection::defaultMaximumBodyLength) / 1048576.0;
}
BENCHMARK(BM_URLConnectionGibibyteIntoTheCappedBody)->Arg(1)->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
