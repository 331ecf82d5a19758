#pragma once
// AvahiPeers: a private avahi-daemon for one side of a test network, with its own D-Bus (a
// dbus-daemon on a socket in the test's folder, given to clients as DBUS_SYSTEM_BUS_ADDRESS) and its
// own configuration, running inside a network namespace the test made. The machine's own daemons
// and buses are never touched: the daemon sees a private /run of its own.
//
//   std::string whyNot;
//   auto network = DiscoveryPeers::create(&whyNot);                 // hub v0 <-> peers v1
//   auto peerAvahi = AvahiPeers::start(network->peers(), "v1", "tovrin-peer", &whyNot);
//   if (!peerAvahi) GTEST_SKIP() << whyNot;
//   ASSERT_TRUE(peerAvahi->publishService("Den", "_daap._tcp", 3689, {"CtlN=Den"}, &whyNot)) << whyNot;
//   auto hubAvahi = AvahiPeers::start(network->hub(), "v0", "tovrin-hub", &whyNot);
//   network->hub().rerunCurrentTestInside(hubAvahi->environment());   // the hub's client reaches it
//
// Background programs of a namespace (the two daemons, publishers, Python peers) are stopped by
// their pids when the object goes.

#include <memory>
#include <string>
#include <vector>

#include "support/NetworkNamespace.h"

class AvahiPeers {
public:
    static constexpr const char* busVariable = "DBUS_SYSTEM_BUS_ADDRESS";

    // Nothing, and why, when the programs are missing or the daemon does not come up.
    static std::unique_ptr<AvahiPeers> start(NetworkNamespace& ns, const std::string& interface, const std::string& hostName,
                                             std::string* whyNot);
    ~AvahiPeers();
    AvahiPeers(const AvahiPeers&) = delete;
    AvahiPeers& operator=(const AvahiPeers&) = delete;

    const std::string& busAddress() const { return busAddress_; }
    NetworkNamespace::Environment environment() const { return {{busVariable, busAddress_}}; }

    // avahi-publish-service in the background; returns once the daemon lists the service.
    bool publishService(const std::string& name, const std::string& type, int port, const std::vector<std::string>& txt,
                        std::string* whyNot);
    // A program in the namespace, in the background, with this daemon's bus; stopped with the rest.
    bool startInBackground(const std::vector<std::string>& argv, std::string* whyNot);
    // A program in the namespace with this daemon's bus, waited for.
    NetworkNamespace::CommandResult run(const std::vector<std::string>& argv) const;

private:
    AvahiPeers(NetworkNamespace& ns, std::string directory) : ns_(ns), directory_(std::move(directory)) {}
    bool waitFor(const std::vector<std::string>& argv, const std::string& wanted, double seconds) const;

    NetworkNamespace& ns_;
    std::string directory_;
    std::string busAddress_;
    std::vector<std::string> pidFiles_;  // stopped in reverse order of starting
};
