// The NAT service against miniupnpd as the home router, in a namespace of its own joined to the
// hub's by a veth pair; upnpc and natpmpc in the hub's namespace confirm what the router holds.

#include <functional>

#include <gtest/gtest.h>

#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "remoteaccess/NATService.h"
#include "support/HomeRouter.h"

namespace {

// Runs the NAT service against a real router daemon and checks each outcome from two sides: what
// the service reports and what the router lists. Each test hands its body to withMiniupnpd, which
// builds the router, starts the daemon and calls the body inside the hub's namespace with a fresh
// service. The helpers create and destroy turn the service's callbacks into return values by
// running the current run loop until the answer arrives, so a test reads as a plain sequence of
// steps.
constexpr std::int64_t routerHubPort = 20443;

NATMappingRequest::Timing routerQuickTiming() {
    NATMappingRequest::Timing timing;
    timing.searchInterval = 0.5;
    timing.searchReattempts = 1;
    return timing;
}

struct Created {
    std::optional<std::string> externalIP;
    std::optional<std::int64_t> externalPort;
    std::optional<Error> error;
};

// The run loop has to turn for the answer to arrive, hence the wait of up to 40 seconds. On a
// timeout the failure is recorded here and an empty Created comes back; its error is empty too, so
// an empty error alone does not prove that a mapping exists.
Created create(NATService& service) {
    std::optional<Created> result;
    service.createMappingForTCPPort(routerHubPort, [&](const std::optional<std::string>& ip, std::optional<std::int64_t> port,
                                                 const std::optional<Error>& error) { result = Created{ip, port, error}; });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return result.has_value(); }, 40.0));
    return result.value_or(Created{});
}

std::optional<Error> destroy(NATService& service) {
    // Success is reported as an empty error, so failure alone cannot tell a finished removal from
    // one still running; done carries that.
    bool done = false;
    std::optional<Error> failure;
    service.destroyMappingForTCPPort(routerHubPort, [&](const std::optional<Error>& error) {
        failure = error;
        done = true;
    });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return done; }, 40.0));
    return failure;
}

// The router with miniupnpd; body runs in the hub's namespace with a NAT service of its own.
void withMiniupnpd(bool natpmp, bool defaultRoute, const std::function<void(const HomeRouter&, NATService&)>& body) {
    HomeRouter router;
    std::string whyNot;
    // The daemon is started only once the network stands. GTEST_SKIP returns from this helper and
    // not from the test that called it, so a test must keep all its work inside body.
    if (!router.build(defaultRoute, &whyNot) || !router.startMiniupnpd(natpmp, &whyNot)) GTEST_SKIP() << whyNot;
    std::string failure;
    EXPECT_TRUE(router.hub().runInside(
        [&] {
            // The service holds a pointer to the browser, so the browser is declared first and
            // destroyed last.
            ServiceBrowser browser(RunLoop::current());
            NATService service(routerQuickTiming(), &browser);
            body(router, service);
        },
        &failure))
        << failure;
}

TEST(PortMappingRouter, NATPMPMapsRenewsAndRemoves) {
    withMiniupnpd(/*natpmp=*/true, /*defaultRoute=*/true, [&](const HomeRouter& router, NATService& service) {
        Created created = create(service);
        // The streamed text is evaluated only when the assertion fails, so the error is
        // dereferenced only when there is one. ASSERT here leaves the lambda, which is the rest of
        // the test.
        ASSERT_FALSE(created.error) << created.error->text();
        EXPECT_EQ(created.externalIP, "11.22.33.44");
        EXPECT_EQ(created.externalPort, routerHubPort);
        // The router lists a mapping as external port, arrow, internal address and port: 20443
        // outside leads to 20443 on 192.168.77.20.
        EXPECT_NE(router.mappings().find("20443->192.168.77.20:20443"), std::string::npos) << router.mappings();
        EXPECT_NE(router.hub().exec({"natpmpc"}).output.find("Public IP address : 11.22.33.44"), std::string::npos);

        created = create(service);  // the renewal
        ASSERT_FALSE(created.error) << created.error->text();
        // A renewal must keep the external port, or an address already handed out would stop
        // working.
        EXPECT_EQ(created.externalPort, routerHubPort);

        const std::optional<Error> removed = destroy(service);
        EXPECT_FALSE(removed) << removed->text();
        EXPECT_EQ(router.mappings().find("20443->192.168.77.20:20443"), std::string::npos) << router.mappings();
        std::optional<std::int64_t> externalPort;
        // The service must have forgotten the mapping as well as the router: the port passed in
        // empty has to stay empty. The address is not asked for.
        service.mappingForTCPPort(routerHubPort, nullptr, &externalPort);
        EXPECT_FALSE(externalPort);
    });
}

TEST(PortMappingRouter, IGDMapsAndRemovesOnlyTheHubsOwnMapping) {
    // Another program on the hub's machine maps the same internal port elsewhere.
    withMiniupnpd(/*natpmp=*/false, /*defaultRoute=*/true, [&](const HomeRouter& router, NATService& service) {
        const auto other = router.hub().exec({"upnpc", "-e", "another program", "-a", "192.168.77.20", "20443", "30443", "TCP"});
        ASSERT_TRUE(other.succeeded()) << other.output;
        Created created = create(service);
        ASSERT_FALSE(created.error) << created.error->text();
        EXPECT_EQ(created.externalIP, "11.22.33.44");
        EXPECT_EQ(created.externalPort, routerHubPort);
        std::string held = router.mappings();
        EXPECT_NE(held.find("TCP 20443->192.168.77.20:20443 'Veltis Sync Remote Access'"), std::string::npos) << held;

        created = create(service);  // the renewal deletes the hub's own entry and adds it again
        ASSERT_FALSE(created.error) << created.error->text();

        const std::optional<Error> removed = destroy(service);
        EXPECT_FALSE(removed) << removed->text();
        // The list is a snapshot, so it is read again after the removal.
        held = router.mappings();
        EXPECT_EQ(held.find("20443->192.168.77.20:20443"), std::string::npos) << held;
        EXPECT_NE(held.find("30443->192.168.77.20:20443 'another program'"), std::string::npos) << held;
    });
}

TEST(PortMappingRouter, GatewayFoundOnceTheNetworkHasOne) {
    withMiniupnpd(/*natpmp=*/true, /*defaultRoute=*/false, [&](const HomeRouter& router, NATService& service) {
        // With no default route there is no gateway to ask, and the request must end with an error
        // instead of hanging.
        const Created before = create(service);
        ASSERT_TRUE(before.error);
        EXPECT_EQ(before.error->code, NATErrorNoDevice);

        std::string output;
        ASSERT_TRUE(router.addDefaultRoute(&output)) << output;
        // The same service is used again, so it has to look for the gateway afresh and not hold on
        // to the earlier failure.
        const Created after = create(service);
        ASSERT_FALSE(after.error) << after.error->text();
        EXPECT_EQ(after.externalPort, routerHubPort);
        // The open quote pins the start of the description, which shows that this mapping came in
        // over NAT-PMP; the rest of the description is left unchecked.
        EXPECT_NE(router.mappings().find("20443->192.168.77.20:20443 'NAT-PMP"), std::string::npos) << router.mappings();
    });
}

TEST(PortMappingRouter, SecondRequestForARunningPortIsRefused) {
    withMiniupnpd(/*natpmp=*/true, /*defaultRoute=*/true, [&](const HomeRouter&, NATService& service) {
        int firstCalls = 0;
        std::optional<Error> first;
        service.createMappingForTCPPort(routerHubPort, [&](const std::optional<std::string>&, std::optional<std::int64_t>, const std::optional<Error>& e) {
            ++firstCalls;
            first = e;
        });
        std::optional<Error> second;
        // The run loop has not turned since the first request, so that one is still running when
        // the second asks for the same port.
        service.createMappingForTCPPort(routerHubPort, [&](const std::optional<std::string>&, std::optional<std::int64_t>, const std::optional<Error>& e) {
            second = e;
        });
        // Checked before any wait: the refusal has to reach the callback during the call itself.
        ASSERT_TRUE(second);
        EXPECT_EQ(second->code, NATErrorRequestActive);
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return firstCalls > 0; }, 20.0));
        // A little more time, so that a stray second call of the first callback would show in the
        // count.
        RunLoop::current()->runForInterval(0.3);
        EXPECT_EQ(firstCalls, 1);
        EXPECT_FALSE(first);
        EXPECT_TRUE(service.requests().empty());
    });
}

}  // namespace
