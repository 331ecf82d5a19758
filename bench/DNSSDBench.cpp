// DNS-SD: how long the hub's Avahi layer takes to find and resolve a published service, and how many
// announcement packets the encoder builds per second.
//
// Resolution runs on the hub's side of a two-namespace network, each side with its own avahi-daemon
// and bus; the peers publish with avahi-publish-service. Reference in the same run: Avahi's client
// library alone browsing for and resolving the same service through the same daemon, the floor our
// layer (its threaded poll, the hand-over of each answer to the run loop) builds on.
// Encoding: a typical announcement (PTR, SRV, TXT, A, NSEC) built and encoded afresh each time,
// against copying the finished bytes with memcpy (the floor any encoder stays above).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <benchmark/benchmark.h>

#include "discovery/DNSSD.h"
#include "discovery/DNSSDServicePacket.h"
#include "platform/RunLoop.h"
#include "support/AvahiPeers.h"
#include "support/DiscoveryPeers.h"
#include "support/TemporaryHome.h"

namespace {

// One network for the whole run: the system bus address a process's D-Bus library takes is fixed at
// its first connection.
struct DNSSDBenchNetwork {
    std::unique_ptr<DiscoveryPeers> network;
    std::unique_ptr<AvahiPeers> peers;
    std::unique_ptr<AvahiPeers> hub;
    std::string whyNot;

    static DNSSDBenchNetwork& shared() {
        static DNSSDBenchNetwork instance = [] {
            DNSSDBenchNetwork made;
            useTemporaryHome();
            made.network = DiscoveryPeers::create(&made.whyNot);
            if (made.network) made.peers = AvahiPeers::start(made.network->peers(), "v1", "bench-peer", &made.whyNot);
            if (made.peers && !made.peers->publishService("BenchLibrary", "_daap._tcp", 3689, {"CtlN=Bench", "DvTy=iTunes"}, &made.whyNot)) {
                made.peers.reset();
            }
            if (made.peers) made.hub = AvahiPeers::start(made.network->hub(), "v0", "bench-hub", &made.whyNot);
            if (made.hub) setenv(AvahiPeers::busVariable, made.hub->busAddress().c_str(), 1);
            return made;
        }();
        return instance;
    }
    bool ready() const { return hub != nullptr; }
};

class ResolvingDelegate final : public DNSSDBrowserDelegate, public DNSSDNetServiceDelegate {
public:
    void netServiceBrowserDidFindService(DNSSDBrowser&, const std::shared_ptr<DNSSDNetService>& found, bool) override {
        if (service) return;
        service = found;
        service->setDelegate(this);
        service->resolveWithTimeout(0);
    }
    void netServiceDidResolveAddress(DNSSDNetService&) override { resolved = true; }
    void netServiceDidNotResolve(DNSSDNetService&, const Dictionary&) override { failed = true; }

    std::shared_ptr<DNSSDNetService> service;
    bool resolved = false;
    bool failed = false;
};

void BM_DNSSDResolveThroughAvahi(benchmark::State& state) {
    DNSSDBenchNetwork& bench = DNSSDBenchNetwork::shared();
    if (!bench.ready()) {
        state.SkipWithError(("no Avahi network: " + bench.whyNot).c_str());
        return;
    }
    std::string error;
    const bool entered = bench.network->hub().runInside(
        [&] {
            RunLoop& loop = *RunLoop::current();
            const std::shared_ptr<DNSSD> dnssd = DNSSD::makeAvahi(loop);
            for (auto _ : state) {
                ResolvingDelegate delegate;
                std::unique_ptr<DNSSDBrowser> browser = dnssd->makeBrowser(delegate);
                browser->searchForServicesOfType("_daap._tcp.", "local.");
                if (!loop.runUntil([&] { return delegate.resolved || delegate.failed; }, 10) || delegate.failed) {
                    state.SkipWithError("the service did not resolve");
                    break;
                }
                benchmark::DoNotOptimize(delegate.service->addresses());
            }
        },
        &error);
    if (!entered) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_DNSSDResolveThroughAvahi)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: Avahi's client library alone browsing for the same service and resolving it (no
// hand-over to a run loop, no interface lookup), on a simple poll of its own.
void BM_DNSSDResolveReferenceBareAvahiClient(benchmark::State& state) {
    DNSSDBenchNetwork& bench = DNSSDBenchNetwork::shared();
    if (!bench.ready()) {
        state.SkipWithError(("no Avahi network: " + bench.whyNot).c_str());
        return;
    }
    std::string error;
    const bool entered = bench.network->hub().runInside(
        [&] {
            AvahiSimplePoll* poll = avahi_simple_poll_new();
            int failure = 0;
            AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &failure);
            if (!client) {
                state.SkipWithError(avahi_strerror(failure));
                avahi_simple_poll_free(poll);
                return;
            }
            struct Lookup {
                AvahiClient* client;
                AvahiServiceResolver* resolver = nullptr;
                int outcome = 0;  // 1 resolved, -1 failed
            };
            auto resolved = [](AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
                               const char*, const char*, const AvahiAddress*, std::uint16_t, AvahiStringList*, AvahiLookupResultFlags,
                               void* userdata) { static_cast<Lookup*>(userdata)->outcome = event == AVAHI_RESOLVER_FOUND ? 1 : -1; };
            static AvahiServiceResolverCallback resolvedCallback = resolved;
            auto found = [](AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                            const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
                auto* lookup = static_cast<Lookup*>(userdata);
                if (event != AVAHI_BROWSER_NEW || lookup->resolver) return;
                lookup->resolver = avahi_service_resolver_new(lookup->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                                              static_cast<AvahiLookupFlags>(0), resolvedCallback, lookup);
            };
            for (auto _ : state) {
                Lookup lookup{client};
                AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, "_daap._tcp", "local",
                                                                         static_cast<AvahiLookupFlags>(0), found, &lookup);
                while (browser && lookup.outcome == 0 && avahi_simple_poll_iterate(poll, -1) == 0) {
                }
                if (lookup.resolver) avahi_service_resolver_free(lookup.resolver);
                if (browser) avahi_service_browser_free(browser);
                if (lookup.outcome != 1) {
                    state.SkipWithError("the service did not resolve");
                    break;
                }
            }
            avahi_client_free(client);
            avahi_simple_poll_free(poll);
        },
        &error);
    if (!entered) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_DNSSDResolveReferenceBareAvahiClient)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

DNSSDServicePacket dnssdBenchAnnouncement() {
    DNSSDServicePacket packet(0, 0x8400);
    const Array instance = Array::make({"Tovrin Hub", "_http", "_tcp", "local"});
    packet.addAnswerResourceRecordWithNames(Array::make({"_http", "_tcp", "local", Value::null()}), 12, 1, 4500, Value(), Value(), Value(), instance);
    packet.addAnswerResourceRecordWithNames(instance, 33, 0x8001, 120, 0, 0, 47147, Array::make({"tovrin-hub", "local"}));
    packet.addAnswerResourceRecordWithNames(instance, 16, 0x8001, 4500, Value(), Value(), Value(),
                                            Array::make({Value(Bytes{0}), "path=/upnp/Tovrin.xml", "version=1", "home=8C2E31A0"}));
    packet.addAdditionalResourceRecordWithNames(Array::make({"tovrin-hub", "local"}), 1, 0x8001, 120, Array::make({Value(Bytes{192, 168, 1, 20})}));
    packet.addAdditionalResourceRecordWithNames(Array::make({"tovrin-hub", "local"}), 47, 0x8001, 120, Array::make({Value(Bytes{0, 4, 0x40, 0, 0, 0})}));
    return packet;
}

void BM_DNSSDPacketEncode(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        DNSSDServicePacket packet = dnssdBenchAnnouncement();
        bytes = packet.encodedData().size();
        benchmark::DoNotOptimize(packet.encodedData().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DNSSDPacketEncode);

void BM_DNSSDPacketReferenceMemcpy(benchmark::State& state) {
    DNSSDServicePacket packet = dnssdBenchAnnouncement();
    const Bytes& wire = packet.encodedData();
    Bytes copy(wire.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DNSSDPacketReferenceMemcpy);

}  // namespace
