// A button press through the local API: POST /api/v1/sendcommands on a keep-alive connection to
// the first byte of the command at a device on loopback (p50, p99 in microseconds), beside the
// floor in the same run: a minimal single-threaded HTTP relay that writes each request's body to an
// already open socket. Presses alternate between the two, so that both see the same machine.
// "p50_ratio" and "p99_ratio" are ours divided by the floor (goal: 1.5 and 2 at most).
//   BM_SendCommandsOnSession   the handset's steady state: presses name their session
//   BM_SendCommandsNewSession  every press makes a session (the first press of a handset); the
//                              sessions pile up until their 5 s clean-up, and each costs the
//                              next press more, so this one runs fewer presses
// The hub's side runs on this thread's (the main) run loop, as in the agent; the device and the
// relay are plain sockets served by helper threads. Every peer is on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceCommandHandlers.h"
#include "webservice/TovrinWebServiceCommandManager.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

using Clock = std::chrono::steady_clock;

void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Pops one complete HTTP message (head and Content-Length body) off the front of `buffer`; its
// body, or nothing while it is incomplete.
std::optional<std::string> popMessage(std::string& buffer) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "})
        if (const std::size_t at = buffer.find(name); at != std::string::npos && at < headEnd) length = std::stoul(buffer.substr(at + 16));
    if (buffer.size() < headEnd + 4 + length) return std::nullopt;
    std::string body = buffer.substr(headEnd + 4, length);
    buffer.erase(0, headEnd + 4 + length);
    return body;
}

// A reader on its own thread: stamps each arrival (and counts complete HTTP responses when asked),
// then wakes the main loop so that the bench's wait sees it at once.
class Reader {
public:
    Reader(int fd, bool countsResponses) : thread_([this, fd, countsResponses] {
        std::string pending;
        char buffer[8192];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            arrived_.store(Clock::now().time_since_epoch().count());
            arrivals_.fetch_add(1);
            if (countsResponses) {
                pending.append(buffer, static_cast<std::size_t>(n));
                while (const auto body = popMessage(pending)) {
                    if (body->find("\"success\"") == std::string::npos) failures_.fetch_add(1);
                    responses_.fetch_add(1);
                }
            }
            RunLoop::main().perform([] {});
        }
    }) {}
    ~Reader() { thread_.join(); }  // the socket is shut down first
    std::uint64_t arrivals() const { return arrivals_.load(); }
    std::uint64_t responses() const { return responses_.load(); }
    std::uint64_t failures() const { return failures_.load(); }
    Clock::time_point lastArrival() const { return Clock::time_point(Clock::duration(arrived_.load())); }

private:
    std::atomic<Clock::rep> arrived_{0};
    std::atomic<std::uint64_t> arrivals_{0}, responses_{0}, failures_{0};
    std::thread thread_;
};

// The floor: one thread, one client connection; each request's body goes to the open socket.
class Relay {
public:
    explicit Relay(int target) : target_(target), thread_([this] { serve(); }) {}
    ~Relay() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        if (client_ >= 0) ::close(client_);
    }
    int port() const { return listener_.port(); }

private:
    void serve() {
        client_ = listener_.accept(10);
        if (client_ < 0) return;
        noDelay(client_);
        std::string pending;
        char buffer[8192];
        for (ssize_t n; (n = ::recv(client_, buffer, sizeof buffer, 0)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(n));
            while (const auto body = popMessage(pending)) {
                if (!sendAll(target_, *body) || !sendAll(client_, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
            }
        }
    }
    LoopbackListener listener_;
    int target_;
    std::atomic<int> client_{-1};
    std::thread thread_;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

std::string post(const std::string& body) {
    return "POST /api/v1/sendcommands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr const char* kPress = R"({"type": "command", "params": {"command": "POWER", "device": "D-BENCH"}})";

struct Hub {
    std::shared_ptr<TovrinWebService> service;
    std::uint16_t port = 0;
};

// The hub and its web service, made once.
Hub& hub() {
    static Hub made = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinApplication& application = TovrinApplication::shared();
        application.setTovrinAgent(true);
        application.setAppClass(2);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        CommandControllerTimings timings;
        timings.idleTimeout = 1e6;  // one connection for the whole run
        CommandController::defaultTimings() = timings;
        const Dictionary codeSet = Dictionary::make({{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                                     {"method", "ip"}, {"codes", Value(Dictionary::make({{"POWER", "P"}}))}});
        application.syncUserCodes(Value(Array::make({Value(codeSet)})));
        Hub result;
        result.service = TovrinWebService::make();
        TovrinWebServiceAPI& api = result.service->api();
        if (!api.postRouter().handlerForPath("/api/v1/sendcommands"))
            TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceSendCommandsHandler>(api);
        result.port = result.service->startListeningOnPort(0, false)->listenPort();
        return result;
    }();
    return made;
}

// A home of one device whose line ends at `devicePort`.
void installBenchHome(int devicePort) {
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
            {{"uuid", "R-1"},
             {"name", "Bench"},
             {"devices", Value(MutableArray::make({Value(MutableDictionary::make(
                             {{"uuid", "D-BENCH"}, {"name", "Bench"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                              {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(devicePort)},
                              {"codesetuuid", "BENCH-CS"}}))}))}}))}));
}

void runSendCommands(benchmark::State& state, bool onSession) {
    LoopbackListener deviceListener;
    LoopbackListener floorListener;
    Hub& h = hub();
    installBenchHome(deviceListener.port());

    // The hub's client connection and the device's line.
    const int client = connectToLoopback(static_cast<int>(h.port));
    if (client < 0) {
        state.SkipWithError("no connection to the web service");
        return;
    }
    noDelay(client);
    Reader responses(client, true);
    std::string body = std::string(R"({"commands": [)") + kPress + "]}";
    std::size_t sent = 1;
    // The first press connects the device's line (the main loop runs the hub meanwhile).
    std::atomic<int> accepted{-2};
    std::thread acceptor([&] { accepted = deviceListener.accept(10); });
    sendAll(client, post(body));
    RunLoop::main().runUntil([&] { return responses.responses() == sent && accepted.load() != -2; }, 10);
    acceptor.join();
    const int device = accepted.load();
    if (device < 0 || responses.failures() > 0) {
        state.SkipWithError("the first press did not reach the device");
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        if (device >= 0) ::close(device);
        return;
    }
    Reader deviceReader(device, false);
    RunLoop::main().runUntil([&] { return deviceReader.arrivals() > 0; }, 10);
    if (onSession) {
        const std::optional<std::string> session = TovrinWebServiceCommandManager::shared().createNewSessionForCommands(
            Value(Array::make({Value(Dictionary::make({{"command", "POWER"}, {"deviceuuid", "D-BENCH"}}))})), 0);
        body = R"({"session": ")" + session.value_or("") + R"(", "commands": [)" + kPress + "]}";
        RunLoop::main().runUntil([&] { return deviceReader.arrivals() > 1; }, 10);
    }
    const std::string request = post(body);

    // The floor's relay, its client and its device.
    const int floorTarget = connectToLoopback(floorListener.port());
    const int floorDevice = floorListener.accept(10);
    noDelay(floorTarget);
    Relay relay(floorTarget);
    const int floorClient = connectToLoopback(relay.port());
    noDelay(floorClient);
    Reader floorReader(floorDevice, false);
    Reader floorResponses(floorClient, true);

    std::vector<double> ours, floor;
    for (auto _ : state) {
        std::uint64_t seen = deviceReader.arrivals();
        Clock::time_point start = Clock::now();
        sendAll(client, request);
        ++sent;
        RunLoop::main().runUntil([&] { return deviceReader.arrivals() > seen && responses.responses() == sent; }, 10);
        ours.push_back(std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count());

        seen = floorReader.arrivals();
        const std::uint64_t answered = floorResponses.responses();
        start = Clock::now();
        sendAll(floorClient, request);
        while (floorReader.arrivals() <= seen || floorResponses.responses() <= answered) std::this_thread::yield();
        floor.push_back(std::chrono::duration<double, std::micro>(floorReader.lastArrival() - start).count());
    }
    if (responses.failures() > 0) state.SkipWithError("a press was refused");
    const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
    const double floorP50 = percentile(floor, 0.5), floorP99 = percentile(floor, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["floor_p50_us"] = floorP50;
    state.counters["floor_p99_us"] = floorP99;
    state.counters["p50_ratio"] = floorP50 > 0 ? p50 / floorP50 : 0;
    state.counters["p99_ratio"] = floorP99 > 0 ? p99 / floorP99 : 0;

    for (const int fd : {client, device, floorClient, floorDevice, floorTarget}) ::shutdown(fd, SHUT_RDWR);
    ActivityControllerManager::shared().detachAll();
    TovrinApplication::shared().closeAllControllers();
    RunLoop::main().runForInterval(0.05);
    for (const int fd : {client, device, floorClient, floorDevice, floorTarget}) ::close(fd);
}

void BM_SendCommandsOnSession(benchmark::State& state) { runSendCommands(state, true); }
BENCHMARK(BM_SendCommandsOnSession)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendCommandsNewSession(benchmark::State& state) { runSendCommands(state, false); }
BENCHMARK(BM_SendCommandsNewSession)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
