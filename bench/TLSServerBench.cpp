// The TLS port under connections.
//   BM_TLSHandshakes       full handshakes per second on the hub's TLS port, whose connections
//                          share one TLS context, against a reference port in the same run whose
//                          connections each build their own context from the key files, as every
//                          accept did before ("ratio" = ours / reference, higher is better).
//   BM_LANRequestUnderIdleConnectionsFromOutside
//                          a home-network client's request on a fresh TLS connection while 1,500
//                          idle connections from outside the home network are held open against
//                          the port, against the same request with none held ("ratio_p50",
//                          "ratio_p99": loaded / quiet, lower is better). Runs in a network
//                          namespace whose home network is 192.168.1.0/24, so that peers on
//                          127.0.0.2 and up are outside it.
// Clients are plain OpenSSL on loopback; full handshakes only (no session is offered again).
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/RunLoop.h"
#include "support/BenchSockets.h"
#include "support/NetworkNamespace.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceListener.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHandshakesPerRound = 50;
constexpr int kOutsideConnections = 1500;
constexpr int kOutsideAddresses = 100;
constexpr int kLANRequestsPerRound = 20;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A client context that verifies nothing and never offers a session again: every handshake is a full one.
SSL_CTX* freshHandshakeContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(made, SSL_OP_NO_TICKET);
        return made;
    }();
    return context;
}

// The reference: a TLS port whose every accepted connection reads the identity files and builds a
// TLS context of its own, as the hub's TLS port did before its connections shared one.
class ContextPerAcceptPort : public TovrinWebListenerDelegate,
                             public TovrinWebConnectionDelegate,
                             public std::enable_shared_from_this<ContextPerAcceptPort> {
public:
    void start() {
        listener_ = TovrinWebServiceListener::webListenerWithPort(0);
        listener_->setDelegate(weak_from_this());
        listener_->startListening();
    }
    void stop() {
        std::map<TovrinWebServiceConnection*, std::shared_ptr<TovrinWebServiceConnection>> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(connections_);
        }
        for (auto& [raw, connection] : open) {
            connection->setDelegate({});
            connection->close();
        }
        listener_->stopListening();
    }
    std::uint16_t port() const { return listener_->listenPort(); }

    bool listenerShouldAcceptConnectionFrom(const std::string&, bool, int) override { return true; }
    void listenerAcceptedConnectionFrom(const std::string&, bool, int socket) override {
        auto connection = TovrinWebServiceConnection::webConnectionWithClientSocket(socket, TovrinWebServiceIdentity::certificateFile(),
                                                                                    TovrinWebServiceIdentity::privateKeyFile());
        if (!connection) return;
        connection->setDelegate(weak_from_this());
        {
            std::lock_guard lock(mutex_);
            connections_[connection.get()] = connection;
        }
        connection->scheduleOnRunLoop(*RunLoop::current());
    }
    void webConnectionDidClose(const std::shared_ptr<TovrinWebServiceConnection>& connection) override {
        std::lock_guard lock(mutex_);
        connections_.erase(connection.get());
    }
    void webConnectionDidReceiveRequest(const std::shared_ptr<TovrinWebServiceConnection>& connection,
                                        const std::shared_ptr<TovrinWebServiceRequest>& request) override {
        connection->writeResponse(TovrinWebServiceResponse::responseWithStatusCode(404), request);
    }
    void webConnectionDidReceiveWebSocketData(const std::shared_ptr<TovrinWebServiceConnection>&, const Bytes&,
                                              const std::shared_ptr<TovrinWebServiceRequest>&) override {}

private:
    std::shared_ptr<TovrinWebServiceListener> listener_;
    std::mutex mutex_;
    std::map<TovrinWebServiceConnection*, std::shared_ptr<TovrinWebServiceConnection>> connections_;
};

// Seconds for `count` full handshakes with the port; a negative value when one failed.
double timeHandshakes(std::uint16_t port, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        LoopbackTLSClient client(port, freshHandshakeContext());
        if (!client.ok()) return -1;
    }
    return secondsSince(start);
}

void BM_TLSHandshakes(benchmark::State& state) {
    useTemporaryHome();
    const auto service = TovrinWebService::make();
    const auto tls = service->startListeningOnPort(0, true);
    if (!tls || !tls->isListening()) return state.SkipWithError("the TLS port does not listen");
    const auto reference = std::make_shared<ContextPerAcceptPort>();
    reference->start();
    double oursSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        // Alternating, so that both see the same machine.
        const double ours = timeHandshakes(tls->listenPort(), kHandshakesPerRound);
        const double theirs = timeHandshakes(reference->port(), kHandshakesPerRound);
        if (ours < 0 || theirs < 0) {
            state.SkipWithError("a handshake failed");
            break;
        }
        oursSeconds += ours;
        referenceSeconds += theirs;
        state.SetIterationTime(ours);
    }
    reference->stop();
    service->stopListening();
    const double handshakes = static_cast<double>(state.iterations()) * kHandshakesPerRound;
    if (oursSeconds <= 0 || referenceSeconds <= 0) return;
    state.counters["handshakes_per_s"] = handshakes / oursSeconds;
    state.counters["context_per_accept_per_s"] = handshakes / referenceSeconds;
    state.counters["ratio"] = referenceSeconds / oursSeconds;
}
BENCHMARK(BM_TLSHandshakes)->UseManualTime()->Unit(benchmark::kMillisecond);

// Request latencies in microseconds: a fresh TLS connection from the home network and GET /hello.
bool lanRequests(std::uint16_t port, int count, std::vector<double>* samples) {
    static const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        LoopbackTLSClient client(port, freshHandshakeContext());
        if (!client.ok() || client.exchange(request) != 200) return false;
        samples->push_back(secondsSince(start) * 1e6);
    }
    return true;
}

// Idle connections from outside the home network, spread over addresses 127.0.0.2 and up; the
// hub closes those beyond its limits at once.
std::vector<int> openIdleConnectionsFromOutside(std::uint16_t port) {
    std::vector<int> sockets;
    for (int i = 0; i < kOutsideConnections; ++i) {
        const std::string source = "127.0.1." + std::to_string(2 + i % kOutsideAddresses);
        const int fd = connectToLoopbackFrom(port, source.c_str());
        if (fd >= 0) sockets.push_back(fd);
    }
    return sockets;
}

void BM_LANRequestUnderIdleConnectionsFromOutside(benchmark::State& state) {
    useTemporaryHome();
    if (!raiseDescriptorLimit(kOutsideConnections + 1024)) return state.SkipWithError("the descriptor limit cannot be raised");
    std::string whyNot;
    const auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) return state.SkipWithError(("no network namespace: " + whyNot).c_str());
    if (!ns->buildHomeNetwork()) return state.SkipWithError("the namespace's network cannot be built");
    TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(true);
    std::string failure;
    std::vector<double> loaded;
    std::vector<double> quiet;
    std::size_t held = 0;
    const bool ran = ns->runInside([&] {
        const auto service = TovrinWebService::make();
        service->registerMethod("GET", "/hello", [](const auto&, const auto&) {
            return TovrinWebServiceResponse::responseWithData(Bytes{'h', 'i'}, 200);
        });
        const auto tls = service->startListeningOnPort(0, true);
        if (!tls || !tls->isListening()) {
            failure = "the TLS port does not listen";
            return;
        }
        const std::uint16_t port = tls->listenPort();
        for (auto _ : state) {
            const auto start = Clock::now();
            if (!lanRequests(port, kLANRequestsPerRound, &quiet)) {
                failure = "a request without load failed";
                break;
            }
            std::vector<int> outside = openIdleConnectionsFromOutside(port);
            held = std::max(held, tls->countOfActiveClientConnections());
            const bool served = lanRequests(port, kLANRequestsPerRound, &loaded);
            for (const int fd : outside) ::close(fd);
            if (!served) {
                failure = "a request under load failed";
                break;
            }
            state.SetIterationTime(secondsSince(start));
            // Let the hub see the closes before the next quiet round.
            for (int i = 0; i < 500 && tls->countOfActiveClientConnections() > 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        service->stopListening();
    });
    TovrinWebServiceInstance::setRemoteAccessEnabledForTesting(std::nullopt);
    if (!ran) return state.SkipWithError("the namespace could not be entered");
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    const double quietP50 = percentile(quiet, 0.5);
    const double quietP99 = percentile(quiet, 0.99);
    state.counters["loaded_p50_us"] = percentile(loaded, 0.5);
    state.counters["loaded_p99_us"] = percentile(loaded, 0.99);
    state.counters["quiet_p50_us"] = quietP50;
    state.counters["quiet_p99_us"] = quietP99;
    state.counters["ratio_p50"] = quietP50 > 0 ? percentile(loaded, 0.5) / quietP50 : 0;
    state.counters["ratio_p99"] = quietP99 > 0 ? percentile(loaded, 0.99) / quietP99 : 0;
    state.counters["outside_held"] = static_cast<double>(held);
}
BENCHMARK(BM_LANRequestUnderIdleConnectionsFromOutside)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
