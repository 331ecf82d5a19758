// One web-service event pushed to 1,000 open event streams: the time from the push until the last
// listener has the whole frame, p50 and p99, on real loopback sockets. Beside it, in the same run,
// the floor: the same 1,000 frames written by a bare loop of send() calls to 1,000 loopback TCP
// connections, read by the same reader. "ratio_p50"/"ratio_p99" are ours divided by the floor.
//
// The streams are opened through the real handshake (getStreamWithRequest, with the cookie and the
// subprotocol) on the plain port, handed the TLS instance so that the handshake accepts them:
// encryption is left out of both sides of the comparison.
//
// BM_EventStreamPushToThousandTLSListeners: the same over TLS, as handsets hold their streams, on
// the TLS port with the hub's identity; the floor is a one-thread relay of 1,000 TLS connections
// with a context from the same identity, writing the one frame with SSL_write to each
// (goal: ratio_p50 and ratio_p99 at most 1.5). Beside it the time to open one stream (connect,
// handshake, upgrade to the 101) against the relay's (open_ratio_p50, goal at most 2).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CollectionHelpers.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/JSONSerialization.h"
#include "support/BenchSockets.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

constexpr int kListeners = 1000;

// A feedback event as the activity controllers send it, and the frame a stream gets for it.
const Dictionary& feedbackEvent() {
    static const Dictionary params = Dictionary::make({{"type", Value(std::uint64_t(3))},
                                                       {"value", "-35.5"},
                                                       {"device_uuid", "7F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"},
                                                       {"params", Dictionary::make({{"zone", 1}})},
                                                       {"activity_uuid", "0A1B2C3D-EEEE-4FFF-8000-0123456789AB"}});
    return params;
}

Bytes feedbackFrame() {
    const Bytes payload = *JSONSerialization::dataWithJSONObject(
        Dictionary::make({{"type", Value(std::int64_t(6))}, {"params", Value(*archivedString(feedbackEvent()))}}));
    return encodedWebSocketPacketWithTextPayload(payload, false);
}

// The rounds of a race: the event pushed through the API against the relay's frame.
void raceFeedbackEvents(benchmark::State& state, TovrinWebServiceAPI& api, FanOutRace& race) {
    for (auto _ : state) {
        double seconds = 0;
        std::string failure;
        if (!race.round([&] { api.pushEventToStreamListeners(feedbackEvent(), 6); }, &seconds, &failure)) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
    for (const auto& [name, value] : race.counters("floor")) state.counters[name] = value;
}

// A fresh web service, with descriptors for a thousand streams and their relay; nothing (with the
// reason on the state) when the limit cannot be raised.
std::shared_ptr<TovrinWebService> serviceForThousandStreams(benchmark::State& state) {
    useTemporaryHome();
    if (!raiseDescriptorLimit(4 * kListeners + 256)) {
        state.SkipWithError("the descriptor limit cannot be raised to 4,256");
        return nullptr;
    }
    return TovrinWebService::make();
}

void BM_EventStreamPushToThousandListeners(benchmark::State& state) {
    const auto service = serviceForThousandStreams(state);
    if (!service) return;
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

    FanOutRace race(streams, relay, feedbackFrame());
    raceFeedbackEvents(state, api, race);

    for (int fd : streams) ::close(fd);
    service->stopListening();
}
BENCHMARK(BM_EventStreamPushToThousandListeners)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EventStreamPushToThousandTLSListeners(benchmark::State& state) {
    const auto service = serviceForThousandStreams(state);
    if (!service) return;
    auto& api = service->api();
    const auto tls = service->startListeningOnPort(0, true);
    if (!tls) {
        state.SkipWithError("the web service does not listen");
        return;
    }
    // The handset's path: its upgrade is answered on the connection's loop.
    api.registerMethod("GET", "/api/v1/stream", [&api](const auto& request, const auto& instance) { return api.getStreamWithRequest(request, instance); });
    const std::string cookie = service->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    const std::string handshake = std::string("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                                  TovrinEventStream::subprotocol + "\r\nCookie: ra=" + cookie + "\r\n\r\n";
    // Handsets resume nothing here: every open is a full handshake, on both sides.
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_session_cache_mode(clientContext.get(), SSL_SESS_CACHE_OFF);

    std::vector<std::unique_ptr<LoopbackTLSClient>> streams;
    std::vector<double> openSeconds;
    for (int i = 0; i < kListeners; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto client = std::make_unique<LoopbackTLSClient>(tls->listenPort(), clientContext.get());
        if (!client->upgrade(handshake)) {
            state.SkipWithError("a stream handshake failed");
            return;
        }
        openSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        streams.push_back(std::move(client));
    }
    const TLSBareRelay relay(kListeners, TovrinWebServiceIdentity::certificateFile(), TovrinWebServiceIdentity::privateKeyFile(),
                             clientContext.get());
    if (!relay.ok()) {
        state.SkipWithError("the relay's TLS connections cannot be made");
        return;
    }
    std::vector<const LoopbackTLSClient*> ours;
    for (const auto& stream : streams) ours.push_back(stream.get());

    FanOutRace race(ours, relay, feedbackFrame());
    raceFeedbackEvents(state, api, race);
    state.counters["open_p50_ms"] = percentile(openSeconds, 0.5) * 1e3;
    state.counters["open_p99_ms"] = percentile(openSeconds, 0.99) * 1e3;
    state.counters["relay_open_p50_ms"] = percentile(relay.openSeconds(), 0.5) * 1e3;
    state.counters["relay_open_p99_ms"] = percentile(relay.openSeconds(), 0.99) * 1e3;
    state.counters["open_ratio_p50"] = percentile(openSeconds, 0.5) / std::max(percentile(relay.openSeconds(), 0.5), 1e-9);
    state.counters["open_ratio_p99"] = percentile(openSeconds, 0.99) / std::max(percentile(relay.openSeconds(), 0.99), 1e-9);
    streams.clear();
    service->stopListening();
}
// 300 rounds, as for plain streams: of 100, the 99th percentile would be the one slowest round.
BENCHMARK(BM_EventStreamPushToThousandTLSListeners)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
