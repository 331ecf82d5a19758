// The WebSocket codec and client:
//   - decoding 10,000 small frames that arrived in one read (server frames as the client gets them,
//     masked client frames as the web service gets them);
//   - decoding one 16 MiB binary message, whole and in reads of 64 KiB;
//   - echo round trips per second of a TovrinWebSocketConnection against the npm `ws` server on
//     127.0.0.1, each echo sending the next frame from the event handler, beside the ws package's
//     own client doing the same 2,000 round trips (ws_client_round_trips_per_s); skipped with a
//     message when node or the package is missing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "foundation/TovrinSharedRunLoop.h"
#include "net/TovrinWebSocketConnection.h"
#include "net/TovrinWebSocketFrame.h"
#include "net/URLRequest.h"

extern char** environ;

namespace {

Bytes smallFramesStream(bool fromClient, std::size_t count) {
    const std::string payload = "{\"type\":6,\"params\":{\"code\":4,\"value\":37}}";
    Bytes stream;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes frame = encodedWebSocketPacketWithTextPayload(payload, fromClient);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Decodes the way a connection does: one decoder per frame over a buffer read from the front.
std::size_t decodeAll(std::span<const std::uint8_t> bytes, std::size_t readSize) {
    std::size_t frames = 0;
    std::unique_ptr<TovrinWebSocketFrame> frame;
    for (std::size_t offset = 0; offset < bytes.size();) {
        auto read = bytes.subspan(offset, std::min(readSize, bytes.size() - offset));
        offset += read.size();
        while (!read.empty()) {
            if (!frame) frame = std::make_unique<TovrinWebSocketFrame>();
            read = read.subspan(frame->addData(read));
            if (!frame->isComplete()) break;
            benchmark::DoNotOptimize(frame->payloadData().data());
            ++frames;
            frame.reset();
        }
    }
    return frames;
}

void BM_DecodeSmallFramesInOneRead(benchmark::State& state) {
    const bool fromClient = state.range(0) != 0;
    constexpr std::size_t count = 10000;
    const Bytes stream = smallFramesStream(fromClient, count);
    for (auto _ : state) {
        if (decodeAll(stream, stream.size()) != count) state.SkipWithError("frames lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetLabel(fromClient ? "masked client frames" : "server frames");
}
BENCHMARK(BM_DecodeSmallFramesInOneRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Decode16MiBBinaryMessage(benchmark::State& state) {
    const bool fromClient = state.range(0) != 0;
    const std::size_t readSize = state.range(1) ? static_cast<std::size_t>(state.range(1)) : SIZE_MAX;
    Bytes payload(TovrinWebSocketMaxPayloadLength);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    const Bytes frame = encodedWebSocketPacketWithPayload(payload, TovrinWebSocketOpcodeBinary, true, fromClient);
    for (auto _ : state) {
        if (decodeAll(frame, readSize) != 1) state.SkipWithError("message lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.SetLabel(std::string(fromClient ? "masked" : "unmasked") + (state.range(1) ? ", reads of 64 KiB" : ", one read"));
}
BENCHMARK(BM_Decode16MiBBinaryMessage)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 65536})
    ->Args({1, 65536})
    ->Unit(benchmark::kMillisecond);

// The ws package's test server as a child process; stopped (and reaped) when the object goes.
class NodeServer {
public:
    static std::unique_ptr<NodeServer> start(std::string* whyNot) {
        const std::filesystem::path tests = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests";
        if (!std::filesystem::exists(tests / "node/node_modules/ws/package.json")) {
            *whyNot = "the ws package is not installed (tests/node/install installs it)";
            return nullptr;
        }
        // The server ends when its standard input closes: it gets a pipe that stays open until we stop it.
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0) return nullptr;
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const std::string script = (tests / "net/servers/ws-test-server.js").string();
        char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
        auto server = std::unique_ptr<NodeServer>(new NodeServer);
        const int spawned = posix_spawnp(&server->pid_, "node", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        server->input_ = input[1];
        server->output_ = output[0];
        if (spawned != 0) {
            *whyNot = "node cannot be started";
            server->pid_ = -1;
            return nullptr;
        }
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{server->output_, POLLIN, 0};
            if (poll(&entry, 1, 100) != 1) continue;
            char buffer[256];
            const ssize_t n = read(server->output_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (text.rfind("LISTENING ", 0) != 0) {
            *whyNot = "the ws server did not start";
            return nullptr;
        }
        server->port_ = std::stoi(text.substr(10));
        return server;
    }
    ~NodeServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
    }
    int port() const { return port_; }

private:
    NodeServer() = default;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int port_ = 0;
};

// The same echo loop run by the ws package's own client, for comparison: round trips per second.
double nodeClientRoundTripsPerSecond(int port, std::size_t payloadSize) {
    const std::filesystem::path ws =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/node/node_modules/ws";
    const std::string script =
        "const [ws, port, size] = process.argv.slice(1); const c = new (require(ws))('ws://127.0.0.1:' + port + '/echo');"
        "const p = 'x'.repeat(+size); let n = 0, t0;"
        "c.on('open', () => { t0 = process.hrtime.bigint(); c.send(p); });"
        "c.on('message', () => { if (++n < 2000) return c.send(p);"
        "  console.log(2000 / (Number(process.hrtime.bigint() - t0) / 1e9)); process.exit(0); });"
        "setTimeout(() => process.exit(1), 30000);";
    const std::string command = "node -e \"" + script + "\" '" + ws.string() + "' " + std::to_string(port) + " " +
                                std::to_string(payloadSize) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    char line[64] = {};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    return read ? std::atof(line) : 0;
}

// Echo batches driven by the event handler itself: each echo that comes back sends the next frame,
// so no other thread takes part in a round trip. The connection hands every event from its run
// loop to its own serial event queue (never to the run loop, by its design): a round trip costs
// that hop and the hop back to the run loop for the write, which a client living on one event
// loop (the ws client) does not pay.
struct EchoDriver {
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    bool failed = false;
    std::uint64_t remaining = 0;  // round trips left in the batch (event queue only, after the start)
    Bytes frame;

    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done() || failed; }) && !failed;
    }
};

constexpr std::uint64_t kRoundTripsPerBatch = 2000;  // as the ws client below does

void BM_EchoRoundTripsAgainstWs(benchmark::State& state) {
    std::string whyNot;
    auto server = NodeServer::start(&whyNot);
    if (!server) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    const std::size_t payloadSize = static_cast<std::size_t>(state.range(0));
    auto loop = TovrinSharedRunLoop::sharedRunLoopWithName("WebSocketBench");
    auto driver = std::make_shared<EchoDriver>();
    driver->frame = encodedWebSocketPacketWithTextPayload(std::string(payloadSize, 'x'), true);
    auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(
        URLRequest(*URL::URLWithString("ws://127.0.0.1:" + std::to_string(server->port()) + "/echo")),
        [driver](const std::shared_ptr<TovrinWebSocketConnection>& connection, int type, const std::optional<Bytes>&,
                 const std::optional<Error>&) {
            if (type == TovrinWebSocketEventTypeMessage) {
                std::uint64_t left;
                {
                    std::lock_guard lock(driver->mutex);
                    left = --driver->remaining;
                }
                if (left > 0) {
                    connection->writeFrame(driver->frame, nullptr);
                    return;
                }
            }
            std::lock_guard lock(driver->mutex);
            if (type == TovrinWebSocketEventTypeOpen) driver->opened = true;
            if (type == TovrinWebSocketEventTypeError || type == TovrinWebSocketEventTypeClose) driver->failed = true;
            driver->changed.notify_all();
        });
    if (!loop || !connection) {
        state.SkipWithError("no connection");
        return;
    }
    connection->scheduleOnRunLoop(loop->runLoop());
    if (!driver->wait([&] { return driver->opened; })) {
        state.SkipWithError("the handshake failed");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(driver->mutex);
            driver->remaining = kRoundTripsPerBatch;
        }
        const auto start = std::chrono::steady_clock::now();
        connection->writeFrame(driver->frame, nullptr);
        if (!driver->wait([&] { return driver->remaining == 0; })) {
            state.SkipWithError("the echo did not come back");
            break;
        }
        const double batch = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(batch);
        seconds += batch;
    }
    connection->closeWithoutNotify();
    connection.reset();
    loop->stop();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRoundTripsPerBatch));
    const double ours = seconds > 0 ? static_cast<double>(state.iterations() * kRoundTripsPerBatch) / seconds : 0;
    state.counters["round_trips_per_s"] = ours;
    if (const double theirs = nodeClientRoundTripsPerSecond(server->port(), payloadSize); theirs > 0) {
        state.counters["ws_client_round_trips_per_s"] = theirs;
        state.counters["ours_vs_ws_client_ratio"] = ours / theirs;
    }
    state.SetLabel(std::to_string(payloadSize) + "-byte text messages, batches of 2,000 round trips");
}
BENCHMARK(BM_EchoRoundTripsAgainstWs)->Arg(32)->Arg(16384)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

}  // namespace
