// A handset's login over TLS on loopback: POST /api/v1/login with its authentication token, answered
// with the "ra" cookie. The reference is a bare endpoint of the same TLS port answering an empty
// 200, timed by the same client in the same run, so "ratio" shows what the login itself (JSON,
// token verification, the paired-device check, the cookie store) adds to a TLS round trip.
//   BM_LoginKeepAlive      one TLS connection, request after request (p50 in microseconds)
//   BM_LoginNewConnection  a fresh TCP connection and TLS handshake for every request
// The client is plain OpenSSL with the hub's certificate as its only trust anchor.
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/UserDefaults.h"
#include "support/BenchSockets.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* const kDeviceId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

struct Hub {
    std::shared_ptr<TovrinWebService> service;
    std::uint16_t port = 0;
    std::string loginRequest;
    std::string bareRequest;
    SSL_CTX* context = nullptr;
};

Hub& hub() {
    static Hub instance = [] {
        useTemporaryHome();
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        TovrinGranule::setPairStateForTesting(1);
        TovrinConfiguration::shared().setCurrentTovrinData(Dictionary::make(
            {{"version", 74},
             {"home", "H-bench"},
             {"sync", 10},
             {"rooms", Array::make()},
             {"remoteAccess", Dictionary::make({{"pairedDevices", Array::make({Dictionary::make(
                                                                     {{"deviceId", kDeviceId}, {"deviceName", "Phone"}})})}})}}));
        Hub made;
        made.service = TovrinWebService::make();
        made.service->registerMethod("POST", "/bare", [](const auto&, const auto&) {
            return TovrinWebServiceResponse::responseWithData(Bytes{}, 200);
        });
        made.port = made.service->startListeningOnPort(0, true)->listenPort();
        const std::string token = *TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName("Phone", kDeviceId);
        const std::string body = std::string(R"({"device_id": ")") + kDeviceId + R"(", "auth_token": ")" + token + "\"}";
        const auto request = [&](const char* path) {
            return std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        made.loginRequest = request("/api/v1/login");
        made.bareRequest = request("/bare");
        made.context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(made.context, TovrinWebServiceIdentity::certificateFile().c_str(), nullptr);
        SSL_CTX_set_verify(made.context, SSL_VERIFY_PEER, nullptr);
        return made;
    }();
    return instance;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void report(benchmark::State& state, const std::vector<double>& login, const std::vector<double>& bare) {
    const double loginP50 = median(login);
    const double bareP50 = median(bare);
    state.counters["login_p50_us"] = loginP50;
    state.counters["bare_p50_us"] = bareP50;
    state.counters["ratio"] = bareP50 > 0 ? loginP50 / bareP50 : 0;
}

void BM_LoginKeepAlive(benchmark::State& state) {
    Hub& h = hub();
    LoopbackTLSClient client(h.port, h.context);
    if (!client.ok()) return state.SkipWithError("TLS connection to the hub failed");
    std::vector<double> login;
    std::vector<double> bare;
    for (auto _ : state) {
        auto start = Clock::now();
        if (client.exchange(h.bareRequest) != 200) return state.SkipWithError("bare request failed");
        bare.push_back(microsecondsSince(start));
        start = Clock::now();
        if (client.exchange(h.loginRequest) != 200) return state.SkipWithError("login failed");
        login.push_back(microsecondsSince(start));
    }
    // Every login remembers a cookie; keep the store from growing across repetitions.
    h.service->authenticator().clearAuthenticationCookies();
    report(state, login, bare);
}
BENCHMARK(BM_LoginKeepAlive)->UseRealTime();

void BM_LoginNewConnection(benchmark::State& state) {
    Hub& h = hub();
    std::vector<double> login;
    std::vector<double> bare;
    for (auto _ : state) {
        for (const bool isLogin : {false, true}) {
            const auto start = Clock::now();
            LoopbackTLSClient client(h.port, h.context);
            if (!client.ok()) return state.SkipWithError("TLS connection to the hub failed");
            if (client.exchange(isLogin ? h.loginRequest : h.bareRequest) != 200) return state.SkipWithError("request failed");
            (isLogin ? login : bare).push_back(microsecondsSince(start));
        }
    }
    h.service->authenticator().clearAuthenticationCookies();
    report(state, login, bare);
}
BENCHMARK(BM_LoginNewConnection)->UseRealTime();

}  // namespace
