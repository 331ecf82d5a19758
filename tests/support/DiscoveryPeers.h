#pragma once
// DiscoveryPeers: a home network of two namespaces for discovery tests, the hub's and the peers',
// joined by a veth pair, and the real UPnP devices of Debian run on the peers' side.
//
//   std::string whyNot;
//   auto network = DiscoveryPeers::create(&whyNot);
//   if (!network) GTEST_SKIP() << whyNot;
//   ASSERT_TRUE(network->startMiniDLNA("Test Library", &whyNot)) << whyNot;   // :8200/rootDesc.xml
//   ASSERT_TRUE(network->startMiniUPnPd(identity, &whyNot)) << whyNot;       // :5555/rootDesc.xml
//   auto result = network->hub().rerunCurrentTestInside();   // the test again, on the hub's side
//
// Addresses: the hub 192.168.1.20 on v0, the peers 192.168.1.30 on v1, both /24, each side with a
// route for the SSDP group 239.255.255.250 on its end; the hub's default route points at
// 192.168.1.1, so that the hub's interface is v0. The daemons are stopped (by the pid each wrote)
// when the object goes, before the namespaces are deleted.

#include <memory>
#include <string>
#include <vector>

#include "support/NetworkNamespace.h"

class DiscoveryPeers {
public:
    static constexpr const char* hubAddress = "192.168.1.20";
    static constexpr const char* peerAddress = "192.168.1.30";
    static constexpr int miniDLNAPort = 8200;
    static constexpr int miniUPnPdPort = 5555;

    // What miniupnpd says of itself in its description.
    struct MiniUPnPdIdentity {
        std::string uuid;
        std::string friendlyName;
        std::string manufacturer;
        std::string modelName;
        std::string modelDescription;
        std::string serial;
    };

    static std::unique_ptr<DiscoveryPeers> create(std::string* whyNot);
    ~DiscoveryPeers();
    DiscoveryPeers(const DiscoveryPeers&) = delete;
    DiscoveryPeers& operator=(const DiscoveryPeers&) = delete;

    NetworkNamespace& hub() { return *hub_; }
    NetworkNamespace& peers() { return *peers_; }

    // Each returns once the daemon accepts connections on its port.
    bool startMiniDLNA(const std::string& friendlyName, std::string* whyNot);
    bool startMiniUPnPd(const MiniUPnPdIdentity& identity, std::string* whyNot);
    // A Python program of the tests (it stays in the foreground) that listens on the peers'
    // address and `port`, given to it as its two arguments.
    bool startPythonPeer(const std::string& script, int port, std::string* whyNot);

private:
    DiscoveryPeers() = default;
    // A daemon forks itself away and writes its pid file; a foreground program is sent to the
    // background and its pid written for it.
    bool startDaemon(const std::vector<std::string>& command, const std::string& pidFile, int port, bool foreground,
                     std::string* whyNot);

    std::unique_ptr<NetworkNamespace> hub_;
    std::unique_ptr<NetworkNamespace> peers_;
    std::string directory_;
    std::vector<std::string> pidFiles_;
};
