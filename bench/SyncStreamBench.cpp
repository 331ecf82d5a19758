// One configuration change told to 200 connected sync-stream handsets: the time from the hub's
// configuration notice (event 5 with one item granule, as the granule layer sends it once the
// change is saved) until the last handset has the whole frame, p50 and p99, on real loopback
// sockets. Beside it, in the same run, the reference: the same frame bytes written to 200 plain
// loopback TCP peers by a bare relay loop, read by the same reader. "ratio_p50"/"ratio_p99" are
// ours divided by the reference.
//
// The handsets connect through the real upgrade (TovrinWebServiceSyncStreamGETHandler, with the
// cookie, the subprotocol and the version header) on the plain port, handed the TLS instance so
// that the handler accepts them: encryption is left out of both sides of the comparison.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/TovrinApplication.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/JSONSerialization.h"
#include "platform/UserDefaults.h"
#include "support/BenchSockets.h"
#include "support/TemporaryHome.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"

namespace {

constexpr int kHandsets = 200;

// The notice of one renamed room: the granule, the hub's counter and its level hash set.
Dictionary configNotice() {
    MutableArray hashSet = MutableArray::make();
    for (const char* level : {"tovrin", "state", "channels", "codes", "images"}) {
        hashSet.addObject(Dictionary::make({{"path", level}, {"hash", "3f786850e387550fdab836ed7e6dc881de23001b"}}));
    }
    const Dictionary granule = Dictionary::make({{"path", "tovrin{rooms}[3]{name}"},
                                                 {"operation", 1},
                                                 {"timestamp", ":TOVRIN_DATE:1797217757.3720924854278564"},
                                                 {"dataValue", "Living Room"}});
    return Dictionary::make({{"config_sync_id", 1234}, {"item_granules", Array::make({granule})}, {"hash_set", Array(hashSet)}});
}

void BM_SyncStreamConfigChangeTo200Handsets(benchmark::State& state) {
    useTemporaryHome();
    if (!raiseDescriptorLimit(4 * kHandsets + 256)) {
        state.SkipWithError("the descriptor limit cannot be raised");
        return;
    }
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    const auto service = TovrinWebService::make();
    auto& api = service->api();
    const auto plain = service->startListeningOnPort(0, false);
    const auto tls = service->startListeningOnPort(0, true);
    if (!plain || !tls) {
        state.SkipWithError("the web service does not listen");
        return;
    }
    api.registerMethod("GET", "/bench/syncstream", [&api, tls](const auto& request, const auto&) {
        return TovrinWebServiceHandler::handleWithRequest<TovrinWebServiceSyncStreamGETHandler>(request, tls, &api);
    });
    const std::string cookie = service->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    const std::string handshake =
        std::string("GET /bench/syncstream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
        TovrinSyncEventStream::subprotocol + "\r\n" + TovrinSyncEventStream::versionHeader + ": 1.5\r\nCookie: ra=" + cookie + "\r\n\r\n";

    std::vector<int> handsets;
    const auto closeAll = [&] {
        for (int fd : handsets) ::close(fd);
        auto& streams = TovrinWebServiceSyncStreamHandler::shared();
        for (const auto& entry : streams.webSocketObserverCallbacks()) streams.removeWebSocketObserverForPeerIdentifier(entry.first);
        service->stopListening();
    };
    for (int i = 0; i < kHandsets; ++i) {
        const int fd = upgradeLoopbackConnection(plain->listenPort(), handshake);
        if (fd < 0) {
            state.SkipWithError("a sync-stream handshake failed");
            closeAll();
            return;
        }
        handsets.push_back(fd);
    }
    const BareRelay relay(kHandsets);
    if (!relay.ok() || TovrinWebServiceSyncStreamHandler::shared().webSocketObserverCallbacks().size() != kHandsets) {
        state.SkipWithError("the handsets or the reference peers are not all connected");
        closeAll();
        return;
    }

    // What every handset receives: one text frame of {"type": 5, "params": ...}.
    const Dictionary params = configNotice();
    const Bytes payload = *JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(std::int64_t(5))}, {"params", params}}));
    const auto notify = TovrinSyncService::shared().globalNotificationBlock();
    FanOutRace race(handsets, relay, encodedWebSocketPacketWithTextPayload(payload, false));
    for (auto _ : state) {
        double seconds = 0;
        std::string failure;
        if (!race.round([&] { notify(TovrinSyncService::eventConfigNotify, params, std::nullopt, std::nullopt); }, &seconds, &failure)) {
            state.SkipWithError(failure.c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
    for (const auto& [name, value] : race.counters("reference")) state.counters[name] = value;
    closeAll();
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinApplication::shared().setTovrinAgent(false);
}
BENCHMARK(BM_SyncStreamConfigChangeTo200Handsets)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
