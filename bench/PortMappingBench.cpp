// Port mapping with miniupnpd as the home router (two namespaces joined by a veth pair):
// - the time to a working mapping through NAT-PMP, against a bare NAT-PMP mapping round trip of
//   the same request to the same router;
// - the time to a working mapping through UPnP IGD (NAT-PMP off at the router, so the hub's
//   NAT-PMP phase runs out first, as it does at home), against `upnpc -a` doing the same mapping;
// - the hub's CPU time for an hour of renewals (six, one every 600 s) through each protocol,
//   against six bare NAT-PMP round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "remoteaccess/NATService.h"
#include "support/HomeRouter.h"

namespace {

constexpr std::int64_t hubPort = 20443;
constexpr int renewalsPerHour = 6;

double threadCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The loop runs as the hub's main loop does (run(), woken by work only), so that the CPU time is
// the mapping's and not a poll's.
bool mapThroughHub(NATService& service) {
    RunLoop& loop = *RunLoop::current();
    bool mapped = false;
    const auto guard = Timer::scheduledTimer(loop, 60.0, false, [&loop](Timer&) { loop.stop(); });
    service.createMappingForTCPPort(hubPort, [&](const std::optional<std::string>&, std::optional<std::int64_t> port,
                                                 const std::optional<Error>& error) {
        mapped = !error && port == hubPort;
        loop.stop();
    });
    loop.run();
    guard->invalidate();
    return mapped;
}

// One NAT-PMP mapping request and its reply, on a socket of its own.
bool bareNATPMPRoundTrip() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in gateway{};
    gateway.sin_family = AF_INET;
    gateway.sin_port = htons(5351);
    inet_pton(AF_INET, HomeRouter::gatewayAddress, &gateway.sin_addr);
    const std::uint8_t request[12] = {0, 2, 0, 0, hubPort >> 8, hubPort & 0xff, hubPort >> 8, hubPort & 0xff, 0, 0, 0x0e, 0x10};
    std::uint8_t reply[16];
    const bool answered = ::sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&gateway), sizeof(gateway)) == 12 &&
                          ::recv(fd, reply, sizeof(reply), 0) == 16 && reply[3] == 0;
    ::close(fd);
    return answered;
}

// The router, and the benchmark's body on a thread inside the hub's namespace.
template <class Body>
void withRouter(benchmark::State& state, bool natpmp, Body body) {
    HomeRouter router;
    std::string whyNot;
    if (!router.build(/*defaultRoute=*/true, &whyNot) || !router.startMiniupnpd(natpmp, &whyNot)) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    std::string failure;
    if (!router.hub().runInside([&] { body(router); }, &failure)) state.SkipWithError(failure.c_str());
}

void BM_PortMappingNATPMP(benchmark::State& state) {
    withRouter(state, /*natpmp=*/true, [&](const HomeRouter&) {
        for (auto _ : state) {
            ServiceBrowser browser(RunLoop::current());
        NATService service({}, &browser);
            if (!mapThroughHub(service)) state.SkipWithError("no mapping");
        }
    });
}
BENCHMARK(BM_PortMappingNATPMP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PortMappingNATPMPBareRoundTrip(benchmark::State& state) {
    withRouter(state, /*natpmp=*/true, [&](const HomeRouter&) {
        for (auto _ : state) {
            if (!bareNATPMPRoundTrip()) state.SkipWithError("no reply");
        }
    });
}
BENCHMARK(BM_PortMappingNATPMPBareRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PortMappingIGD(benchmark::State& state) {
    withRouter(state, /*natpmp=*/false, [&](const HomeRouter&) {
        for (auto _ : state) {
            ServiceBrowser browser(RunLoop::current());
        NATService service({}, &browser);
            if (!mapThroughHub(service)) state.SkipWithError("no mapping");
        }
    });
}
BENCHMARK(BM_PortMappingIGD)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PortMappingIGDBareUpnpc(benchmark::State& state) {
    withRouter(state, /*natpmp=*/false, [&](const HomeRouter& router) {
        for (auto _ : state) {
            const auto result = router.hub().exec({"upnpc", "-e", "Veltis Sync Remote Access", "-a", HomeRouter::hubAddress, "20443",
                                                   "20443", "TCP", "3600"});
            if (!result.succeeded()) state.SkipWithError("upnpc failed");
        }
    });
}
BENCHMARK(BM_PortMappingIGDBareUpnpc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// CPU seconds of the hub's thread for an hour of renewals; the wall time includes the waits.
void renewalHour(benchmark::State& state, bool natpmp) {
    withRouter(state, natpmp, [&](const HomeRouter&) {
        ServiceBrowser browser(RunLoop::current());
        NATService service({}, &browser);
        if (!mapThroughHub(service)) state.SkipWithError("no first mapping");
        double cpu = 0;
        for (auto _ : state) {
            const double before = threadCPUSeconds();
            for (int i = 0; i < renewalsPerHour; ++i) {
                if (!mapThroughHub(service)) state.SkipWithError("no renewal");
            }
            cpu += threadCPUSeconds() - before;
        }
        state.counters["cpu_ms_per_hour"] = benchmark::Counter(cpu * 1000.0 / static_cast<double>(state.iterations()));
    });
}

void BM_PortMappingRenewalHourNATPMP(benchmark::State& state) { renewalHour(state, true); }
BENCHMARK(BM_PortMappingRenewalHourNATPMP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PortMappingRenewalHourIGD(benchmark::State& state) { renewalHour(state, false); }
BENCHMARK(BM_PortMappingRenewalHourIGD)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PortMappingRenewalHourBareRoundTrips(benchmark::State& state) {
    withRouter(state, /*natpmp=*/true, [&](const HomeRouter&) {
        double cpu = 0;
        for (auto _ : state) {
            const double before = threadCPUSeconds();
            for (int i = 0; i < renewalsPerHour; ++i) {
                if (!bareNATPMPRoundTrip()) state.SkipWithError("no reply");
            }
            cpu += threadCPUSeconds() - before;
        }
        state.counters["cpu_ms_per_hour"] = benchmark::Counter(cpu * 1000.0 / static_cast<double>(state.iterations()));
    });
}
BENCHMARK(BM_PortMappingRenewalHourBareRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
