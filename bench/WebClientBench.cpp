// A press relayed through the hub against a direct press on the hub, in the same run.
//
// BM_WebClientRelayedPress: a client's hub-relay command (sync event 14) written on its sync event
// stream to the hub (the hub's web service over TLS on loopback, the client pinned to the hub's
// certificate, as an agent in the client role holds it), which runs it on a device of its home: a
// loopback TCP device. The time is from the write until the device has the command's bytes.
// Beside it the reference: the same command handed to the hub's command controller directly
// (sendRawCommandWithDictionary), until the device has the bytes. "ratio" is relayed / direct
// (mean per press).
//
// BM_WebClientFullSync: a client's full sync of the 500-device home (20 rooms of 25) from the hub
// over the same pinned TLS link: GET "/api/v1/sync" with a hash set that matches nothing, until
// the granules are decoded. Beside it the reference: the same home as the plain configuration
// package, GET "/api/v1/config", until its bytes are in. "sync_kb" and "config_kb" are the reply
// bodies as the client reads them (gzip undone), "sync_wire_kb" and "config_wire_kb" the replies
// as they came (head and body); "ratio" is sync / config (mean time per fetch), "bytes_ratio" and
// "wire_ratio" the same for the bytes. Where the sync body's bytes go: "framing_kb" (part heads
// and boundaries), "json_kb" (the granules' JSON as sent), "compact_json_kb" (that JSON without
// white space). "sync_gzip_fetch_ms" and "sync_identity_fetch_ms": the sync reply alone, without
// decoding it, asked for packed and not (what the packing costs on loopback).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "net/TovrinMultipartPart.h"
#include "net/URLRequest.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"
#include "sync/RelayCommandTiming.h"
#include "sync/TovrinWebClient.h"
#include "sync/TovrinWebClientConnection.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

// A device on loopback that counts the bytes it receives.
class WebClientBenchDevice {
public:
    WebClientBenchDevice() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                const int peer = ::accept(listener_, nullptr, nullptr);
                if (peer < 0) return;
                char buffer[4096];
                for (;;) {
                    const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    received_.fetch_add(static_cast<std::uint64_t>(got));
                    // Wakes the waiting loop at once, so a press is timed to its bytes, not to the
                    // loop's next look at the count.
                    RunLoop::main().perform([] {});
                }
                ::close(peer);
            }
        });
    }
    ~WebClientBenchDevice() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t received() const { return received_.load(); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

// `none` is how the command says "no value": JSON-safe on the stream, the null object in process.
Dictionary webClientBenchCommand(const std::string& code, const Value& none) {
    return Dictionary::make({{"device_uuid", "D-BENCH"},
                             {"command_name", "VOLUME UP"},
                             {"raw_command", code},
                             {"refresh_code", none},
                             {"end_code", none},
                             {"delay", 0},
                             {"repeat", 0},
                             {"toggle_power", false},
                             {"hub_relay", true},
                             {"params", none}});
}

// The hub's web service with its TLS port on loopback, and a client pinned to its certificate
// that holds a login cookie of it. The home must be installed first.
struct WebClientBenchHub {
    WebClientBenchHub() {
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        service = TovrinWebService::make();
        service->api();
        tls = service->startListeningOnPort(0, true);
        if (!tls) return;
        TovrinConfiguration::shared().updateRemoteAccessCertificate(TovrinWebServiceIdentity::certificatePEM());
        // The hub forgets its cookies once a remote-access change is saved: take the cookie after that.
        TovrinConfiguration::shared().waitForSaves();
        RunLoop::current()->runForInterval(0.5);
        RemoteAccessClientCredentials::saveClientAuthenticationCookies(
            {{"ra", service->authenticator().authenticationCookieForServerURL(std::nullopt)->value}});
        client = TovrinWebClient::clientWithHost(TovrinWebClientHost::host("127.0.0.1", tls->listenPort(), std::string("BENCH"), std::nullopt, true));
    }
    ~WebClientBenchHub() {
        service->stopListening();
        TovrinApplication::shared().closeAllControllers();
        RemoteAccessClientCredentials::clearClientAuthenticationCookies();
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
        TovrinApplication::shared().setTovrinAgent(false);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    }

    std::shared_ptr<TovrinWebService> service;
    std::shared_ptr<TovrinWebServiceInstance> tls;
    std::shared_ptr<TovrinWebClient> client;
};

void BM_WebClientRelayedPress(benchmark::State& state) {
    useTemporaryHome();
    WebClientBenchDevice device;
    const Dictionary record = Dictionary::make({{"uuid", "D-BENCH"}, {"name", "Receiver"}, {"method", "binary"},
                                                {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(device.port())}});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make({record})}})}));
    WebClientBenchHub hub;
    if (!hub.client) {
        state.SkipWithError("the hub's TLS port did not start");
        return;
    }
    TovrinWebClient* client = hub.client.get();
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};
    const std::optional<Error> refused =
        client->registerSyncEventStreamHandler([&](std::int64_t type, const std::optional<Bytes>&, const std::optional<Error>&) {
            if (type == 1) open = true;
            if (type == 3 || type == 4) closed = true;
        });
    if (refused || !RunLoop::current()->runUntil([&] { return open.load() || closed.load(); }, 20.0) || !open) {
        state.SkipWithError(refused ? refused->description.c_str() : "the sync event stream did not open");
        return;
    }

    double relayed = 0;
    double direct = 0;
    std::uint64_t presses = 0;
    for (auto _ : state) {
        // Relayed: client -> hub -> device.
        const std::string code = "MVUP" + std::to_string(presses);
        const Bytes frame = *JSONSerialization::dataWithJSONObject(
            Dictionary::make({{"type", 14}, {"params", webClientBenchCommand(code, Value(":TOVRIN_NULL:"))}}));
        std::uint64_t expected = device.received() + code.size();
        auto start = std::chrono::steady_clock::now();
        client->sendSyncEventStreamData(frame, nullptr);
        if (!RunLoop::current()->runUntil([&] { return device.received() >= expected; }, 10.0)) {
            state.SkipWithError("a relayed press did not reach the device");
            break;
        }
        const double relayedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // Direct: the hub's own controller.
        expected = device.received() + code.size();
        start = std::chrono::steady_clock::now();
        CommandController::sendRawCommandWithDictionary(Value(webClientBenchCommand(code, Value::null())));
        if (!RunLoop::current()->runUntil([&] { return device.received() >= expected; }, 10.0)) {
            state.SkipWithError("a direct press did not reach the device");
            break;
        }
        const double directSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        relayed += relayedSeconds;
        direct += directSeconds;
        ++presses;
        state.SetIterationTime(relayedSeconds);
    }
    if (presses > 0) {
        state.counters["relayed_ms"] = 1000.0 * relayed / static_cast<double>(presses);
        state.counters["direct_ms"] = 1000.0 * direct / static_cast<double>(presses);
        state.counters["ratio"] = direct > 0 ? relayed / direct : 0;
    }
    client->unregisterSyncEventStreamHandler();
}
BENCHMARK(BM_WebClientRelayedPress)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// What one fetch brought: the body as the client reads it (gzip undone), the bytes as they came
// (head and body), and the content type.
struct WebClientBenchReply {
    Bytes body;
    std::uint64_t wireBytes = 0;
    std::string contentType;
};

// Fetches the path with the client's frame; nothing when it failed.
std::optional<WebClientBenchReply> webClientBenchFetch(TovrinWebClient& client, const std::string& path, const Dictionary& jsonBody,
                                                       const char* acceptEncoding = "gzip") {
    std::optional<URL> url = URL::URLWithString(client.host()->url() + path);
    if (!url) return std::nullopt;
    URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 60);
    request.setHTTPMethod("GET");
    request.setValue(acceptEncoding, "Accept-Encoding");
    if (jsonBody.count() > 0) {
        const std::optional<Bytes> body = JSONSerialization::dataWithJSONObject(jsonBody);
        request.setValue("application/json; charset=utf-8", "Content-Type");
        request.setValue(std::to_string(body->size()), "Content-Length");
        request.setHTTPBody(*body);
    }
    std::atomic<bool> done{false};
    std::optional<WebClientBenchReply> reply;
    const std::optional<Error> refused = client.startRequest(
        request,
        [&](TovrinWebClientConnection& connection) {
            if (!connection.error()) {
                reply = WebClientBenchReply{connection.responseData(), connection.bytesRead(),
                                            connection.headerValue("Content-Type").value_or("")};
            }
            done = true;
        },
        nullptr);
    if (refused || !RunLoop::current()->runUntil([&] { return done.load(); }, 60.0)) return std::nullopt;
    return reply;
}

// Where the bytes of a sync reply's multipart body go: the part heads and boundaries, the
// granules' JSON as sent (pretty-printed) and the same JSON without its white space.
struct WebClientBenchSyncBreakdown {
    double framingKB = 0;
    double jsonKB = 0;
    double compactJSONKB = 0;
};

WebClientBenchSyncBreakdown webClientBenchBreakdown(const WebClientBenchReply& reply) {
    WebClientBenchSyncBreakdown breakdown;
    std::optional<std::string> boundary;
    if (!TovrinMultipartPart::isMultipartContentType(reply.contentType, &boundary)) return breakdown;
    const auto parts = TovrinMultipartPart::decodePartsWithData(reply.body, *boundary);
    if (!parts) return breakdown;
    std::size_t json = 0;
    std::size_t compact = 0;
    for (const TovrinMultipartPart& part : *parts) {
        const std::optional<Bytes>& body = part.decodedBody();
        if (!body) continue;
        json += body->size();
        const Value parsed = JSONSerialization::JSONObjectWithData(*body);
        if (const std::optional<Bytes> again = JSONSerialization::dataWithJSONObject(parsed)) compact += again->size();
    }
    breakdown.framingKB = static_cast<double>(reply.body.size() - json) / 1024.0;
    breakdown.jsonKB = static_cast<double>(json) / 1024.0;
    breakdown.compactJSONKB = static_cast<double>(compact) / 1024.0;
    return breakdown;
}

void BM_WebClientFullSync(benchmark::State& state) {
    useTemporaryHome();
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
    TovrinConfiguration::shared().setCurrentTovrinData(largeHomeDocument());
    WebClientBenchHub hub;
    if (!hub.client) {
        state.SkipWithError("the hub's TLS port did not start");
        return;
    }
    TovrinWebClient* client = hub.client.get();
    const Value everything(Array::make({Dictionary::make({{"path", "tovrin"}})}));
    const std::optional<WebClientBenchReply> syncReply =
        webClientBenchFetch(*client, "/api/v1/sync", Dictionary::make({{"hash_set", everything}}));
    const std::optional<WebClientBenchReply> configReply = webClientBenchFetch(*client, "/api/v1/config", Dictionary::make());
    if (!syncReply || !configReply) {
        state.SkipWithError("the hub did not answer the sync or the configuration request");
        return;
    }

    double synced = 0;
    double fetched = 0;
    double packedFetches = 0;
    double plainFetches = 0;
    std::uint64_t rounds = 0;
    std::size_t granules = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        std::optional<Error> failure;
        const std::optional<Error> refused = client->syncWithHashSet(
            everything,
            [&](const std::optional<Dictionary>& result, const std::optional<Error>& error) {
                failure = error;
                if (result) granules = result->arrayForKey("item_granules").value_or(Array::make()).count();
                done = true;
            },
            nullptr);
        if (refused || !RunLoop::current()->runUntil([&] { return done.load(); }, 60.0) || failure) {
            state.SkipWithError("the full sync failed");
            break;
        }
        const double syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        if (!webClientBenchFetch(*client, "/api/v1/config", Dictionary::make())) {
            state.SkipWithError("the configuration request failed");
            break;
        }
        const double configSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The sync reply alone, packed and not, without decoding it: what the packing costs.
        for (const auto& [encoding, total] : {std::pair{"gzip", &packedFetches}, std::pair{"identity", &plainFetches}}) {
            start = std::chrono::steady_clock::now();
            if (!webClientBenchFetch(*client, "/api/v1/sync", Dictionary::make({{"hash_set", everything}}), encoding)) {
                state.SkipWithError("the sync request failed");
                break;
            }
            *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        if (state.error_occurred()) break;
        synced += syncSeconds;
        fetched += configSeconds;
        ++rounds;
        state.SetIterationTime(syncSeconds);
    }
    if (rounds > 0) {
        state.counters["sync_ms"] = 1000.0 * synced / static_cast<double>(rounds);
        state.counters["config_ms"] = 1000.0 * fetched / static_cast<double>(rounds);
        state.counters["ratio"] = fetched > 0 ? synced / fetched : 0;
        state.counters["sync_gzip_fetch_ms"] = 1000.0 * packedFetches / static_cast<double>(rounds);
        state.counters["sync_identity_fetch_ms"] = 1000.0 * plainFetches / static_cast<double>(rounds);
        state.counters["granules"] = static_cast<double>(granules);
        state.counters["sync_kb"] = static_cast<double>(syncReply->body.size()) / 1024.0;
        state.counters["config_kb"] = static_cast<double>(configReply->body.size()) / 1024.0;
        state.counters["bytes_ratio"] = static_cast<double>(syncReply->body.size()) / static_cast<double>(configReply->body.size());
        state.counters["sync_wire_kb"] = static_cast<double>(syncReply->wireBytes) / 1024.0;
        state.counters["config_wire_kb"] = static_cast<double>(configReply->wireBytes) / 1024.0;
        state.counters["wire_ratio"] = static_cast<double>(syncReply->wireBytes) / static_cast<double>(configReply->wireBytes);
        const WebClientBenchSyncBreakdown breakdown = webClientBenchBreakdown(*syncReply);
        state.counters["framing_kb"] = breakdown.framingKB;
        state.counters["json_kb"] = breakdown.jsonKB;
        state.counters["compact_json_kb"] = breakdown.compactJSONKB;
    }
}
BENCHMARK(BM_WebClientFullSync)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
