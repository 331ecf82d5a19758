// Device callbacks per second through a command controller's push listener: a device thread makes
// 100 callbacks in a row (connect, a small HTTP request, read the 200 until the hub closes) while
// the controller's loop takes them, delivers each body to the delegate and answers. Reference, same
// run: a bare loop on the bench thread that accepts, reads the request, writes the same 200 and
// closes, with nothing else (no loop, no timer, no delivery).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/TemporaryHome.h"

namespace {

// Both benchmarks depend on this count: the device thread connects this many times a round and the
// bare loop accepts exactly as many, so neither side is left waiting for the other.
constexpr int kCallbacksPerRound = 100;
// Content-Length has to match the body: 3 + 8 + 2 + 9 + 4 = 26 bytes. The bare loop also takes the
// size of the whole string as the sign that a request is complete.
const std::string kRequest = "NOTIFY /event HTTP/1.1\r\nHost: hub\r\nContent-Type: text/xml\r\nContent-Length: 26\r\n\r\n<e><volume>42</volume></e>";

class CountingDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override {}
    bool commandControllerReceived(CommandController&, const Value&, const Value&, const Value&, const Value&) override {
        ++deliveries;
        return true;
    }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    // Runs on over all rounds, so a round is judged by the difference and not by the value itself.
    int deliveries = 0;
};

// One device callback: true when the whole 200 came back and the hub closed.
bool callBack(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool answered = false;
    // A failed connect or a short send leaves answered false, and the round then fails its count.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
        std::string answer;
        char buffer[256];
        // recv returns 0 once the other side closes, so the close ends the answer and no length is
        // parsed. A hub that kept the connection open would hold the device thread here.
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
        // rfind with position 0 can match at the start only, which makes this a prefix test on the
        // status line.
        answered = answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    }
    ::close(fd);
    return answered;
}

// The device side of one round, on its own thread.
struct DeviceRound {
    explicit DeviceRound(std::uint16_t port)
        : thread([this, port] {
              for (int i = 0; i < kCallbacksPerRound; ++i) answered += callBack(port) ? 1 : 0;
              // Set after the last callback, so a reader that sees done also sees the final value
              // of answered.
              done = true;
          }) {}
    // The thread writes to this object's members, so it has to end before they go away.
    ~DeviceRound() { thread.join(); }
    std::atomic<int> answered{0};
    std::atomic<bool> done{false};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // answered and done as soon as it starts.
    std::thread thread;
};

void BM_PushListenerCallbacks(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; the
    // static makes the setup run once.
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)ready;
    // The same port goes into the code set as listenPort and to the device thread, which is how
    // the two meet.
    const std::uint16_t port = LocalServers::freeLoopbackPort();
    TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
        {{"uuid", "BENCH-LISTEN-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
         {"codes", Value(Dictionary::make({{"STATUS", "GET /s"}}))}, {"codeSetMetadata", Value(Dictionary::make({{"listenPort", port}}))}}))})));
    CountingDelegate delegate;
    // The record names the code set synced above, so that sync has to come first. Port 1 belongs
    // to the device's own address; the callbacks arrive on listenPort.
    auto controller = CommandController::initWithDevice(
        Dictionary::make({{"uuid", "BENCH-L"}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", 1}, {"codesetuuid", "BENCH-LISTEN-CS"}}),
        &delegate);
    if (!controller->isListening()) {
        state.SkipWithError("no listener");
        return;
    }
    for (auto _ : state) {
        const int before = delegate.deliveries;
        DeviceRound round(port);
        RunLoop::current()->runUntil([&] { return round.done.load(); }, 30);
        // Both ends are checked. With 200 deliveries before the round, the device must count 100
        // answers and the delegate must stand at 300.
        if (round.answered != kCallbacksPerRound || delegate.deliveries != before + kCallbacksPerRound) {
            state.SkipWithError("a callback was not answered or not delivered");
            break;
        }
    }
    // The controller holds on to a delegate that lives in this stack frame, so it is detached
    // before the frame ends.
    controller->detach();
    state.SetItemsProcessed(state.iterations() * kCallbacksPerRound);
}
// Part of the work happens on the device thread, so the rate is taken from wall time and not from
// this thread's CPU time.
BENCHMARK(BM_PushListenerCallbacks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushListenerBareAcceptAndRead(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // sin_port stays 0, which lets the system pick a free port at bind; getsockname then reads it
    // back for the device thread.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 5);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        DeviceRound round(port);
        for (int i = 0; i < kCallbacksPerRound; ++i) {
            const int connection = ::accept(listener, nullptr, nullptr);
            std::string request;
            char buffer[32768];
            ssize_t got = 0;
            // Stops at the request's known size. The device keeps its side open until it has the
            // answer, so waiting here for recv to return 0 would leave both sides waiting.
            while (request.size() < kRequest.size() && (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0) {
                request.append(buffer, static_cast<std::size_t>(got));
            }
            ::send(connection, kAnswer, std::strlen(kAnswer), MSG_NOSIGNAL);
            ::close(connection);
        }
    }
    ::close(listener);
    state.SetItemsProcessed(state.iterations() * kCallbacksPerRound);
}
BENCHMARK(BM_PushListenerBareAcceptAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
