// One web-service event pushed to 1,000 open event streams: the time from the push until the last
// listener has the whole frame, p50 and p99, on real loopback sockets. Beside it, in the same run,
// the floor: the same 1,000 frames written by a bare loop of send() calls to 1,000 loopback TCP
// connections, read by the same reader. "ratio_p50"/"ratio_p99" are ours divided by the floor.
//
// The streams are opened through the real handshake (getStreamWithRequest, with the cookie and the
// subprotocol) on the plain port, handed the TLS instance so that the handshake accepts them:
// encryption is left out of both sides of the comparison.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/CollectionHelpers.h"
#include "net/TovrinEventStream.h"
#include "platform/JSONSerialization.h"
#include "support/BenchSockets.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kListeners = 1000;

void BM_EventStreamPushToThousandListeners(benchmark::State& state) {
    useTemporaryHome();
    if (!raiseDescriptorLimit(4 * kListeners + 256)) {
        state.SkipWithError("the descriptor limit cannot be raised to 4,256");
        return;
    }
    const auto service = TovrinWebService::make();
    auto& api = service->api();
    const auto plain = service->startListeningOnPort(0, false);
    const auto tls = service->startListeningOnPort(0, true);
    if (!plain || !tls) {
        state.SkipWithError("the web service does not listen");
        return;
    }
    api.registerMethod("GET", "/bench/stream", [&api, tls](const auto& request, const auto&) { return api.getStreamWithRequest(request, tls); });
    const std::string cookie = service->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    const std::string handshake = std::string("GET /bench/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                                  TovrinEventStream::subprotocol + "\r\nCookie: ra=" + cookie + "\r\n\r\n";

    std::vector<int> streams;
    for (int i = 0; i < kListeners; ++i) {
        const int fd = upgradeLoopbackConnection(plain->listenPort(), handshake);
        if (fd < 0) {
            state.SkipWithError("a stream handshake failed");
            for (int open : streams) ::close(open);
            return;
        }
        streams.push_back(fd);
    }

    // The floor: 1,000 plain loopback connections and the bare writes.
    const BareRelay relay(kListeners);
    if (!relay.ok()) {
        state.SkipWithError("the bare connections cannot be made");
        for (int open : streams) ::close(open);
        return;
    }

    // A feedback event as the activity controllers send it.
    const Dictionary params = Dictionary::make({{"type", Value(std::uint64_t(3))},
                                                {"value", "-35.5"},
                                                {"device_uuid", "7F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"},
                                                {"params", Dictionary::make({{"zone", 1}})},
                                                {"activity_uuid", "0A1B2C3D-EEEE-4FFF-8000-0123456789AB"}});
    const Bytes payload =
        *JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(std::int64_t(6))}, {"params", Value(*archivedString(params))}}));
    const std::size_t frameLength = payload.size() + (payload.size() < 126 ? 2 : 4);
    Bytes frame = {0x81};
    if (payload.size() < 126) {
        frame.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        frame.insert(frame.end(), {126, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size() & 0xFF)});
    }
    frame.insert(frame.end(), payload.begin(), payload.end());

    FrameReaders ours(streams);
    FrameReaders bare(relay.clients());
    std::vector<double> pushed, floor;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        api.pushEventToStreamListeners(params, 6);
        if (!ours.readFrames(frameLength)) {
            state.SkipWithError("a listener missed the event");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        pushed.push_back(seconds);

        const Clock::time_point bareStart = Clock::now();
        relay.writeToAll(frame);
        if (!bare.readFrames(frameLength)) {
            state.SkipWithError("a bare reader missed the frame");
            break;
        }
        floor.push_back(std::chrono::duration<double>(Clock::now() - bareStart).count());
        state.SetIterationTime(seconds);
    }
    const double p50 = percentile(pushed, 0.50), p99 = percentile(pushed, 0.99);
    const double floorP50 = percentile(floor, 0.50), floorP99 = percentile(floor, 0.99);
    state.counters["p50_us"] = p50 * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["floor_p50_us"] = floorP50 * 1e6;
    state.counters["floor_p99_us"] = floorP99 * 1e6;
    state.counters["ratio_p50"] = floorP50 > 0 ? p50 / floorP50 : 0;
    state.counters["ratio_p99"] = floorP99 > 0 ? p99 / floorP99 : 0;
    state.counters["frame_bytes"] = static_cast<double>(frameLength);

    for (int fd : streams) ::close(fd);
    service->stopListening();
}
BENCHMARK(BM_EventStreamPushToThousandListeners)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
