// HomeRouter: the two namespaces, their links and miniupnpd.

#include "support/HomeRouter.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/LocalServers.h"

// An empty directory_ means build never got as far as creating it, so no daemon can have been
// started. Otherwise the daemon is told to end and then polled with signal 0, up to 100 times 20
// ms or about 2 seconds. This happens before the members, and with them the namespaces, are
// destroyed.
HomeRouter::~HomeRouter() {
    if (directory_.empty()) return;
    std::ifstream file(pidFile());
    pid_t pid = 0;
    if (file >> pid && pid > 0) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) usleep(20000);
    }
}

// Both namespaces must exist before the links, because the veth pair is created in the router with
// its eth0 end placed in the hub by name. The router keeps lan0, wan0 and wan1. The first failing
// step returns false and leaves what was already made to the destructor.
bool HomeRouter::build(bool defaultRoute, std::string* whyNot) {
    hub_ = NetworkNamespace::create(whyNot);
    if (!hub_) return false;
    router_ = NetworkNamespace::create(whyNot);
    if (!router_) return false;
    directory_ = LocalServers::makeDirectory("router-" + router_->name());
    const std::vector<std::vector<std::string>> routerCommands = {
        {"link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", hub_->name()},
        {"addr", "add", std::string(gatewayAddress) + "/24", "dev", "lan0"},
        {"link", "set", "lan0", "up"},
        {"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"},
        {"addr", "add", std::string(externalAddress) + "/24", "dev", "wan0"},
        {"link", "set", "wan0", "up"},
        {"link", "set", "wan1", "up"},
    };
    for (const auto& command : routerCommands) {
        if (!router_->ip(command, whyNot)) return false;
    }
    // Run in the hub's namespace, since eth0 lives there and the router cannot configure it.
    if (!hub_->ip({"addr", "add", std::string(hubAddress) + "/24", "dev", "eth0"}, whyNot)) return false;
    if (!hub_->ip({"link", "set", "eth0", "up"}, whyNot)) return false;
    if (!router_->waitUntilUp("lan0", whyNot) || !hub_->waitUntilUp("eth0", whyNot)) return false;
    return !defaultRoute || addDefaultRoute(whyNot);
}

// Needs eth0 up with its address already set; otherwise the kernel refuses a gateway it cannot
// reach.
bool HomeRouter::addDefaultRoute(std::string* output) const {
    return hub_->ip({"route", "add", "default", "via", gatewayAddress}, output);
}

// Needs a successful build, whose router namespace and directory it uses. The nftables rules are
// loaded before the daemon starts, so its chains exist by then. Both waits below share one
// 30-second deadline.
bool HomeRouter::startMiniupnpd(bool natpmp, std::string* whyNot) {
    if (!LocalServers::havePrograms({"miniupnpd", "upnpc", "natpmpc", "nft", "ss"}, whyNot)) return false;
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before nft reads it.
    std::ofstream(directory_ + "/rules.nft")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    // secure_mode: a host maps only to itself, as on a home router.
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
    // Only a bound: a loaded machine can be slow to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(pidFile()) && std::chrono::steady_clock::now() < deadline) usleep(20000);
    // Both are checked: the command's own result shows whether the launch worked, and the pid file
    // is what the destructor needs to stop the daemon.
    if (!daemon.succeeded() || !std::filesystem::exists(pidFile())) {
        *whyNot = "miniupnpd did not start: " + daemon.output;
        return false;
    }
    // Its HTTP, SSDP and NAT-PMP sockets open after the pid file is written; a client asking
    // before would find no router.
    const auto listening = [&] {
        // With http_port=0 the HTTP port is not known beforehand, so any listening TCP socket in
        // the router's namespace counts. The space after 1900 and 5351 keeps a longer port such as
        // 19001 from matching. Port 5351 is required only with NAT-PMP enabled.
        const std::string tcp = router_->exec({"ss", "-Hltn"}).output;
        const std::string udp = router_->exec({"ss", "-Hlun"}).output;
        return !tcp.empty() && udp.find(":1900 ") != std::string::npos && (!natpmp || udp.find(":5351 ") != std::string::npos);
    };
    while (!listening()) {
        if (std::chrono::steady_clock::now() > deadline) {
            *whyNot = "miniupnpd did not open its sockets: " + router_->exec({"ss", "-Hlntu"}).output;
            return false;
        }
        usleep(20000);
    }
    return true;
}

// Asks from the hub's side, so the query crosses the same link as a client's there. The exit
// status is not looked at; callers get only the text.
std::string HomeRouter::mappings() const { return hub_->exec({"upnpc", "-l"}).output; }
