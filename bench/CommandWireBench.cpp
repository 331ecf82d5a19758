// Wire forms of commands:
//   - keyword substitution of a 1 KiB code with ten keywords and a parameter, beside a plain
//     find-and-replace of the same values over the same text ("_ratio" is plain / ours; 1: as fast);
//   - commands per second through one controller of an acknowledged type to a loopback device that
//     answers each command, beside a plain blocking send/recv loop to the same device ("_ratio" is
//     ours / plain; 1: as fast).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;

// The static local runs the lambda once per process, so both benchmarks here, and repeated runs of
// either, share one code set and one set of timings. The temporary home comes first, before any
// other call touches the configuration or the application.
void prepareWireBench() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        const Dictionary codeSet = Dictionary::make({{"uuid", "WIRE-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                                     {"method", "ip"}, {"codes", Value(Dictionary::make({{"POWER", "P"}}))}});
        TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)})));
        // The defaults are replaced through the returned reference, before either benchmark
        // creates its controller. The very large idle timeout keeps idle handling from cutting
        // into a measured run.
        CommandControllerTimings timings;
        timings.idleTimeout = 1e6;
        CommandController::defaultTimings() = timings;
        return true;
    }();
    (void)ready;
}

// One record serves both benchmarks. Its serial, zone, cookie and URL fields carry the same values
// as kKeywords, so change the two together or the floor replaces different text. Port 9 only fills
// the field: the round-trip benchmark overwrites it in a copy, and the substitution benchmark
// sends no command.
const Dictionary& benchDevice() {
    static const Dictionary device = Dictionary::make({{"uuid", "WIRE-1"}, {"method", "binary-ack"}, {"address", "127.0.0.1"}, {"port", 9},
                                                       {"codesetuuid", "WIRE-CS"}, {"serial", "SN-0042"}, {"zone", "Zone2"},
                                                       {"cookie", "sid=1"}, {"avt", "http://d/avt"}, {"render", "http://d/r"},
                                                       {"endpoint", "http://d/e"}});
    return device;
}

// Pairs the floor replaces, in this order. $AVTEURL$ and $USERTOKEN$ map to themselves, so they
// cost a search and an edit but leave the text as it was. No value contains "##", which the floor
// looks for afterwards as the parameter's place.
const std::pair<const char*, const char*> kKeywords[] = {
    {"$SERIAL$", "SN-0042"}, {"$ZONE$", "Zone2"}, {"$KSN$", "#SN-0042"}, {"$COOKIE$", "sid=1"}, {"$AVTURL$", "http://d/avt"},
    {"$RENDERURL$", "http://d/r"}, {"$EURL$", "http://d/e"}, {"$AVTEURL$", "$AVTEURL$"}, {"$USERTOKEN$", "$USERTOKEN$"}, {"$COUNT$", "0"},
};

// Builds the code from numbered fields, the first ten holding one keyword each and the rest empty.
// The ten keyword fields take 329 bytes; 26 empty ones of 26 bytes bring that to 1005, past the
// limit of 984, and the 17-byte value element makes 1022. The 40 bytes held back leave room for
// that ending.
std::string benchCode() {
    std::string code;
    std::size_t index = 0;
    while (code.size() < 1024 - 40) {
        code += "<field name=\"f" + std::to_string(index) + "\">";
        if (index < 10) code += kKeywords[index].first;
        code += "</field>";
        ++index;
    }
    return code + "<value>##</value>";
}

// Times the floor by hand first, then the controller inside the benchmark loop, on the same code.
// The library may call this function several times while it settles the iteration count, and each
// call measures the floor again.
void BM_KeywordSubstitution(benchmark::State& state) {
    prepareWireBench();
    auto controller = CommandController::initWithDevice(benchDevice());
    const Dictionary entry = Dictionary::make({{"device", Value(benchDevice())}, {"param", "volume up"}});
    const std::string code = benchCode();
    // The floor: the same replacements as plain string edits, with nothing looked up.
    const auto floorStart = Clock::now();
    // A fixed number of rounds, since the floor runs outside the library's loop; the elapsed time
    // is divided by it to give nanoseconds per substitution.
    constexpr int kFloorRounds = 20000;
    std::size_t floorBytes = 0;
    for (int round = 0; round < kFloorRounds; ++round) {
        std::string text = code;
        for (const auto& [keyword, value] : kKeywords) {
            // The search resumes after the inserted value, not at its start. With $AVTEURL$, whose
            // value is the keyword itself, resuming at the same place would find it again forever.
            for (std::size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + std::strlen(value))) {
                text.replace(at, std::strlen(keyword), value);
            }
        }
        // The parameter is written already percent-encoded, so the floor pays for the edit but not
        // for the encoding of "volume up".
        const std::size_t at = text.find("##");
        if (at != std::string::npos) text.replace(at, 2, "volume%20up");
        // Summing the lengths gives every round a result that is used after the loop, so the
        // compiler can't drop the work.
        floorBytes += text.size();
    }
    const double floorNs = std::chrono::duration<double, std::nano>(Clock::now() - floorStart).count() / kFloorRounds;
    benchmark::DoNotOptimize(floorBytes);

    const auto start = Clock::now();
    for (auto _ : state) {
        // Substitution edits the string in place, so each pass needs a fresh copy with its
        // keywords still there. The floor copies the code too, which keeps the two times
        // comparable.
        std::string text = code;
        bool reject = false;
        benchmark::DoNotOptimize(controller->substituteCommandKeywords(text, entry, true, &reject));
        benchmark::DoNotOptimize(text);
    }
    const double oursNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
    state.counters["code_bytes"] = static_cast<double>(code.size());
    state.counters["ours_ns"] = oursNs;
    state.counters["floor_ns"] = floorNs;
    // Both figures are times, so the floor goes on top: a floor of 2000 ns against 4000 ns here
    // gives 0.5, half as fast.
    state.counters["_ratio"] = oursNs > 0 ? floorNs / oursNs : 0;
}
BENCHMARK(BM_KeywordSubstitution)->Unit(benchmark::kMicrosecond);

// A device that answers every read with one byte, on its own thread.
class AnsweringDevice {
public:
    // The address leaves the port at 0, so the system picks a free one and getsockname reads it
    // back. The thread starts last, once the socket is listening and the port is known, so a
    // client can connect as soon as the constructor returns.
    AnsweringDevice() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(listener_, 8);
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stopping_) {
                // Peers are served one after another. A second client can connect through the
                // backlog, but gets no answer until the first has closed its connection.
                const int peer = ::accept(listener_, nullptr, nullptr);
                if (peer < 0) return;
                // Without TCP_NODELAY the system may hold small packets back to combine them, and
                // the round trips would measure that delay.
                const int on = 1;
                ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                char buffer[4096];
                while (true) {
                    // The answer is per read, not per command: two commands that arrive in one
                    // read get a single "A". Clients therefore have to wait for each answer before
                    // sending again.
                    const ssize_t got = ::recv(peer, buffer, sizeof(buffer), 0);
                    if (got <= 0) break;
                    if (::send(peer, "A", 1, MSG_NOSIGNAL) != 1) break;
                }
                ::close(peer);
            }
        });
    }
    // Shutting the listener down wakes a blocked accept, which then fails and ends the thread. It
    // doesn't touch a connection being served, so the join returns only after that client has
    // closed its end.
    ~AnsweringDevice() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destroying thread and read by the device's thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class CountingDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    // Counts each handled command whatever its flag says; the send loop waits on this total.
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override { ++handled; }
    bool commandControllerReceived(CommandController&, const Value&, const Value&, const Value&, const Value&) override { return true; }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    std::uint64_t handled = 0;
};

// Sends one byte and blocks for the one-byte answer, count times over a single connection.
// Connecting is left out of the time. A failed connect returns 0, which the caller turns into a
// ratio of 0 instead of dividing by it.
double plainRoundTripsPerSecond(std::uint16_t port, int count) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    char reply;
    const auto start = Clock::now();
    for (int round = 0; round < count; ++round) {
        if (::send(socket, "P", 1, MSG_NOSIGNAL) != 1 || ::recv(socket, &reply, 1, 0) != 1) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(socket);
    return count / seconds;
}

void BM_CommandsPerSecondToAnAnsweringDevice(benchmark::State& state) {
    prepareWireBench();
    AnsweringDevice device;
    // The shared record is static, so the real port goes into a copy.
    MutableDictionary record = benchDevice().mutableCopy();
    record.setObject(device.port(), "port");
    const Dictionary target = record.copy();
    CountingDelegate delegate;
    auto controller = CommandController::initWithDevice(target, &delegate);
    const int count = static_cast<int>(state.range(0));
    double ours = 0;
    for (auto _ : state) {
        // The delegate's total runs on across passes, so each pass counts from where it began.
        const std::uint64_t before = delegate.handled;
        const auto start = Clock::now();
        // One command at a time, as presses arrive: each is sent once the previous one is answered.
        for (int index = 0; index < count; ++index) {
            controller->sendCommand("POWER", target, std::nullopt);
            // With before at 2000, the command at index 5 is done when the total reaches 2006 and
            // the controller is no longer busy. The limit of 5 keeps a lost answer from blocking
            // the run for good.
            RunLoop::current()->runUntil([&] { return delegate.handled > before + static_cast<std::uint64_t>(index) && !controller->isBusy(); }, 5);
        }
        // Overwritten on each pass, so the counter reports the last one.
        ours = count / std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Detaching comes before the plain loop because the device serves one connection at a time.
    controller->detach();
    const double plain = plainRoundTripsPerSecond(device.port(), count);
    state.counters["commands_per_s"] = ours;
    state.counters["plain_send_recv_per_s"] = plain;
    state.counters["_ratio"] = plain > 0 ? ours / plain : 0;
}
// Three passes of 2,000 commands each.
BENCHMARK(BM_CommandsPerSecondToAnAnsweringDevice)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
