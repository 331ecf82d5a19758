// The NAT service against miniupnpd as the home router, in a namespace of its own joined to the
// hub's by a veth pair; upnpc and natpmpc in the hub's namespace confirm what the router holds.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "remoteaccess/NATService.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"

namespace {

constexpr std::int64_t hubPort = 20443;

class HomeRouter {
public:
    // False (the reason in whyNot) when namespaces, nft or miniupnpd are missing.
    bool start(bool natpmp, bool defaultRoute, std::string* whyNot) {
        if (!LocalServers::havePrograms({"miniupnpd", "upnpc", "natpmpc", "nft"}, whyNot)) return false;
        hub_ = NetworkNamespace::create(whyNot);
        router_ = NetworkNamespace::create(whyNot);
        if (!hub_ || !router_) return false;
        directory_ = LocalServers::makeDirectory("router-" + router_->name());
        const std::vector<std::vector<std::string>> routerCommands = {
            {"link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", hub_->name()},
            {"addr", "add", "192.168.77.1/24", "dev", "lan0"},
            {"link", "set", "lan0", "up"},
            // The WAN side: a veth pair inside the router, with an address the router takes as public.
            {"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
            {"addr", "add", "11.22.33.44/24", "dev", "wan0"},
            {"link", "set", "wan0", "up"},
            {"link", "set", "wan1", "up"},
        };
        for (const auto& command : routerCommands) {
            if (!router_->ip(command, whyNot)) return false;
        }
        if (!hub_->ip({"addr", "add", "192.168.77.20/24", "dev", "eth0"}, whyNot) || !hub_->ip({"link", "set", "eth0", "up"}, whyNot)) {
            return false;
        }
        if (defaultRoute && !addDefaultRoute(whyNot)) return false;
        std::ofstream(directory_ + "/rules.nft") << "table inet filter {\n"
                                                    "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                                                    "  chain miniupnpd { }\n"
                                                    "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                                                    "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                                                    "  chain prerouting_miniupnpd { }\n"
                                                    "  chain postrouting_miniupnpd { }\n"
                                                    "}\n";
        std::ofstream(directory_ + "/miniupnpd.conf") << "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=0\n"
                                                      << "enable_natpmp=" << (natpmp ? "yes" : "no") << "\n"
                                                      << "enable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                                                         "uuid=3a6f1c2e-9b7d-4e21-8f0a-5c4d3b2a1f00\n"
                                                         "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                                         "deny 0-65535 0.0.0.0/0 0-65535\n"
                                                      << "lease_file=" << directory_ << "/leases\n";
        const auto rules = router_->exec({"nft", "-f", directory_ + "/rules.nft"});
        if (!rules.succeeded()) {
            *whyNot = "nft: " + rules.output;
            return false;
        }
        const auto daemon = router_->exec({"miniupnpd", "-f", directory_ + "/miniupnpd.conf", "-P", pidFile()});
        for (int i = 0; i < 50 && !std::filesystem::exists(pidFile()); ++i) usleep(20000);
        if (!daemon.succeeded() || !std::filesystem::exists(pidFile())) {
            *whyNot = "miniupnpd did not start: " + daemon.output;
            return false;
        }
        usleep(200000);
        return true;
    }

    ~HomeRouter() {
        std::ifstream file(pidFile());
        pid_t pid = 0;
        if (file >> pid && pid > 0) ::kill(pid, SIGTERM);
        for (int i = 0; i < 50 && pid > 0 && ::kill(pid, 0) == 0; ++i) usleep(20000);
    }

    bool addDefaultRoute(std::string* output) const { return hub_->ip({"route", "add", "default", "via", "192.168.77.1"}, output); }
    const NetworkNamespace& hub() const { return *hub_; }
    // What the router holds, as upnpc lists it.
    std::string mappings() const { return hub_->exec({"upnpc", "-l"}).output; }

private:
    std::string pidFile() const { return directory_ + "/miniupnpd.pid"; }

    std::unique_ptr<NetworkNamespace> hub_;
    std::unique_ptr<NetworkNamespace> router_;
    std::string directory_;
};

NATMappingRequest::Timing quickTiming() {
    NATMappingRequest::Timing timing;
    timing.search = {0.5, 1, 1.0};
    return timing;
}

struct Created {
    std::optional<std::string> externalIP;
    std::optional<std::int64_t> externalPort;
    std::optional<Error> error;
};

Created create(NATService& service) {
    std::optional<Created> result;
    service.createMappingForTCPPort(hubPort, [&](const std::optional<std::string>& ip, std::optional<std::int64_t> port,
                                                 const std::optional<Error>& error) { result = Created{ip, port, error}; });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return result.has_value(); }, 40.0));
    return result.value_or(Created{});
}

std::optional<Error> destroy(NATService& service) {
    bool done = false;
    std::optional<Error> failure;
    service.destroyMappingForTCPPort(hubPort, [&](const std::optional<Error>& error) {
        failure = error;
        done = true;
    });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return done; }, 40.0));
    return failure;
}

TEST(PortMappingRouter, NATPMPMapsRenewsAndRemoves) {
    HomeRouter router;
    std::string whyNot;
    if (!router.start(/*natpmp=*/true, /*defaultRoute=*/true, &whyNot)) GTEST_SKIP() << whyNot;
    router.hub().runInside([&] {
        NATService service(quickTiming());
        Created created = create(service);
        ASSERT_FALSE(created.error) << created.error->text();
        EXPECT_EQ(created.externalIP, "11.22.33.44");
        EXPECT_EQ(created.externalPort, hubPort);
        EXPECT_NE(router.mappings().find("20443->192.168.77.20:20443"), std::string::npos) << router.mappings();
        EXPECT_NE(router.hub().exec({"natpmpc"}).output.find("Public IP address : 11.22.33.44"), std::string::npos);

        created = create(service);  // the renewal
        ASSERT_FALSE(created.error) << created.error->text();
        EXPECT_EQ(created.externalPort, hubPort);

        const std::optional<Error> removed = destroy(service);
        EXPECT_FALSE(removed) << removed->text();
        EXPECT_EQ(router.mappings().find("20443->192.168.77.20:20443"), std::string::npos) << router.mappings();
        std::optional<std::int64_t> externalPort;
        service.mappingForTCPPort(hubPort, nullptr, &externalPort);
        EXPECT_FALSE(externalPort);
    });
}

TEST(PortMappingRouter, IGDMapsAndRemovesOnlyTheHubsOwnMapping) {
    HomeRouter router;
    std::string whyNot;
    if (!router.start(/*natpmp=*/false, /*defaultRoute=*/true, &whyNot)) GTEST_SKIP() << whyNot;
    // Another program on the hub's machine maps the same internal port elsewhere.
    const auto other = router.hub().exec({"upnpc", "-e", "another program", "-a", "192.168.77.20", "20443", "30443", "TCP"});
    ASSERT_TRUE(other.succeeded()) << other.output;
    router.hub().runInside([&] {
        NATService service(quickTiming());
        Created created = create(service);
        ASSERT_FALSE(created.error) << created.error->text();
        EXPECT_EQ(created.externalIP, "11.22.33.44");
        EXPECT_EQ(created.externalPort, hubPort);
        std::string held = router.mappings();
        EXPECT_NE(held.find("TCP 20443->192.168.77.20:20443 'Veltis Sync Remote Access'"), std::string::npos) << held;

        created = create(service);  // the renewal deletes the hub's own entry and adds it again
        ASSERT_FALSE(created.error) << created.error->text();

        const std::optional<Error> removed = destroy(service);
        EXPECT_FALSE(removed) << removed->text();
        held = router.mappings();
        EXPECT_EQ(held.find("20443->192.168.77.20:20443"), std::string::npos) << held;
        EXPECT_NE(held.find("30443->192.168.77.20:20443 'another program'"), std::string::npos) << held;
    });
}

TEST(PortMappingRouter, GatewayFoundOnceTheNetworkHasOne) {
    HomeRouter router;
    std::string whyNot;
    if (!router.start(/*natpmp=*/true, /*defaultRoute=*/false, &whyNot)) GTEST_SKIP() << whyNot;
    router.hub().runInside([&] {
        NATService service(quickTiming());
        const Created before = create(service);
        ASSERT_TRUE(before.error);
        EXPECT_EQ(before.error->code, NATErrorNoDevice);

        std::string output;
        ASSERT_TRUE(router.addDefaultRoute(&output)) << output;
        const Created after = create(service);
        ASSERT_FALSE(after.error) << after.error->text();
        EXPECT_EQ(after.externalPort, hubPort);
        EXPECT_NE(router.mappings().find("20443->192.168.77.20:20443 'NAT-PMP"), std::string::npos) << router.mappings();
    });
}

TEST(PortMappingRouter, SecondRequestForARunningPortIsRefused) {
    HomeRouter router;
    std::string whyNot;
    if (!router.start(/*natpmp=*/true, /*defaultRoute=*/true, &whyNot)) GTEST_SKIP() << whyNot;
    router.hub().runInside([&] {
        NATService service(quickTiming());
        int firstCalls = 0;
        std::optional<Error> first;
        service.createMappingForTCPPort(hubPort, [&](const std::optional<std::string>&, std::optional<std::int64_t>, const std::optional<Error>& e) {
            ++firstCalls;
            first = e;
        });
        std::optional<Error> second;
        service.createMappingForTCPPort(hubPort, [&](const std::optional<std::string>&, std::optional<std::int64_t>, const std::optional<Error>& e) {
            second = e;
        });
        ASSERT_TRUE(second);
        EXPECT_EQ(second->code, NATErrorRequestActive);
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return firstCalls > 0; }, 20.0));
        RunLoop::current()->runForInterval(0.3);
        EXPECT_EQ(firstCalls, 1);
        EXPECT_FALSE(first);
        EXPECT_TRUE(service.requests().empty());
    });
}

}  // namespace
