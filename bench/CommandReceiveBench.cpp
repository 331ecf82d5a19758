// Receiving a chunked HTTP body that arrives one byte at a time, through a command controller whose
// request went to a silent device on loopback: 256 KiB, 512 KiB and 1 MiB bodies (the time per
// byte stays flat: reading grows linearly). Each arrival pays the whole receive path (framing, the
// queue check, the idle timer at most once a second). References: the same 1 MiB reply in 64 KiB
// arrivals (what socket reads deliver), and the floor, the same bytes appended one at a time to a
// buffer.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "support/TemporaryHome.h"

namespace {

void prepare() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        const Dictionary codeSet = Dictionary::make({{"uuid", "BENCH-RECEIVE-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                                     {"method", "ip"}, {"codes", Value(Dictionary::make({{"STATUS", "S"}}))}});
        TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)})));
        return true;
    }();
    (void)ready;
}

// The chunked reply: a head, 4 KiB chunks, the last chunk.
Bytes chunkedReply(std::size_t bodyLength) {
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t done = 0; done < bodyLength; done += 4096) {
        const std::size_t size = std::min<std::size_t>(4096, bodyLength - done);
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        text += line;
        text.append(size, static_cast<char>('a' + done % 26));
        text += "\r\n";
    }
    text += "0\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

class CountingDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override {}
    bool commandControllerReceived(CommandController&, const Value& received, const Value&, const Value&, const Value&) override {
        if (auto bytes = received.asData()) lastLength = bytes->size();
        ++deliveries;
        return true;
    }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    std::size_t deliveries = 0;
    std::size_t lastLength = 0;
};

// A device that accepts and never answers (the bench feeds the answer itself).
struct SilentDevice {
    SilentDevice() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentDevice() { ::close(listener); }
    int listener = -1;
    std::uint16_t port = 0;
};

void BM_ReceiveChunkedBody(benchmark::State& state) {
    prepare();
    const std::size_t bodyLength = static_cast<std::size_t>(state.range(0));
    const std::size_t arrival = static_cast<std::size_t>(state.range(1));
    const Bytes reply = chunkedReply(bodyLength);
    SilentDevice device;
    CountingDelegate delegate;
    const Dictionary record = Dictionary::make({{"uuid", "BENCH-DEV"}, {"method", "http"}, {"address", "127.0.0.1"},
                                                {"port", device.port}, {"codesetuuid", "BENCH-RECEIVE-CS"}});
    auto controller = CommandController::initWithDevice(record, &delegate);
    for (auto _ : state) {
        state.PauseTiming();
        controller->sendRawCommand(Value("GET /status"), Value(), Value(), std::string("STATUS"), record, {}, std::nullopt);
        RunLoop::current()->runUntil([&] { return controller->commandPending(); }, 5);
        const std::size_t before = delegate.deliveries;
        state.ResumeTiming();
        for (std::size_t at = 0; at < reply.size(); at += arrival) {
            controller->didReceiveBytes(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                              reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + arrival))));
        }
        state.PauseTiming();
        if (delegate.deliveries != before + 1 || delegate.lastLength != bodyLength) state.SkipWithError("body not delivered once, whole");
        state.ResumeTiming();
    }
    controller->detach();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(reply.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Arguments: body length, bytes per arrival (1, and 64 KiB as a socket read delivers them).
BENCHMARK(BM_ReceiveChunkedBody)
    ->Args({256 << 10, 1})
    ->Args({512 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 64 << 10})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The floor: the same bytes appended one at a time.
void BM_ReceiveFloorAppendByteByByte(benchmark::State& state) {
    const Bytes reply = chunkedReply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes collected;
        for (std::uint8_t byte : reply) collected.push_back(byte);
        benchmark::DoNotOptimize(collected.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReceiveFloorAppendByteByByte)->Arg(256 << 10)->Arg(512 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
