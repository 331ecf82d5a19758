#pragma once
// HomeRouter: a home network of two namespaces for the port-mapping tests and benchmarks: the
// hub's (eth0, 192.168.77.20/24) and the router's (lan0, 192.168.77.1/24, joined by a veth pair;
// wan0, 11.22.33.44/24, a veth pair of its own as the WAN side), with miniupnpd as the router
// when asked.
//
//   HomeRouter router;
//   std::string whyNot;
//   if (!router.build(/*defaultRoute=*/true, &whyNot) || !router.startMiniupnpd(/*natpmp=*/true, &whyNot))
//       GTEST_SKIP() << whyNot;
//   router.hub().runInside([&] { ... });      // the hub's code
//   router.mappings();                        // `upnpc -l` in the hub's namespace
//
// miniupnpd runs with nftables backing in the router's namespace and is stopped (SIGTERM by its
// pid file) when the object goes; both namespaces go with it.

#include <memory>
#include <string>

#include "support/NetworkNamespace.h"

class HomeRouter {
public:
    static constexpr const char* hubAddress = "192.168.77.20";
    static constexpr const char* gatewayAddress = "192.168.77.1";
    static constexpr const char* externalAddress = "11.22.33.44";

    HomeRouter() = default;
    ~HomeRouter();
    HomeRouter(const HomeRouter&) = delete;
    HomeRouter& operator=(const HomeRouter&) = delete;

    // False, with the reason, when namespaces cannot be made.
    bool build(bool defaultRoute, std::string* whyNot);
    // False, with the reason, when nft, miniupnpd, upnpc or natpmpc are missing or it does not start.
    bool startMiniupnpd(bool natpmp, std::string* whyNot);
    bool addDefaultRoute(std::string* output) const;

    const NetworkNamespace& hub() const { return *hub_; }
    const NetworkNamespace& router() const { return *router_; }
    // What the router holds, as upnpc lists it from the hub's namespace.
    std::string mappings() const;

private:
    std::string pidFile() const { return directory_ + "/miniupnpd.pid"; }

    std::unique_ptr<NetworkNamespace> hub_;
    std::unique_ptr<NetworkNamespace> router_;
    std::string directory_;
};
