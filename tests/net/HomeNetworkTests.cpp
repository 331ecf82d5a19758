// Which hosts, URLs and web-page origins count as the home network: the whole host text decides.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "net/HomeNetwork.h"
#include "support/NetworkNamespace.h"

namespace {

TEST(HomeNetworkTests, OnlyAnAddressWrittenAsSuchCountsAsAHomeAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.3", true},        {"172.16.0.9", true},      {"172.31.255.1", true},    {"192.168.1.20", true},
        {"169.254.3.4", true},     {"127.0.0.2", true},       {"::1", true},             {"fe80::1", true},
        {"fd12:3456::1", true},    {"::ffff:192.168.1.5", true},
        // Names never count, whatever they resolve to; nor does anything inet_pton does not read whole.
        {"localhost", false},      {"receiver.local", false}, {"nas", false},            {"s3.amazonaws.com", false},
        {"172.32.0.1", false},     {"8.8.8.8", false},        {"2001:db8::1", false},    {"::ffff:8.8.8.8", false},
        {"", false},               {"127.0.0.1.", false},     {"127.0.0.1.attacker.example", false},
        {"127.1", false},          {"0x7f000001", false},     {"2130706433", false},     {"0.0.0.0", false},
        {"192.168.1.20 ", false},  {"[::1]", false},          {"fe80::1%eth0", false},
    };
    for (const auto& [host, home] : cases) EXPECT_EQ(HomeNetwork::isHomeAddressLiteral(host), home) << host;
}

TEST(HomeNetworkTests, HomeNamesAreThoseOfTheRebindingRule) {
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    const std::string name(own);
    const std::pair<std::string, bool> cases[] = {
        {"localhost", true},       {"LocalHost.", true},      {"hub.local", true},       {"hub.local.", true},
        {name, true},              {name + ".local", true},   {name + ".", true},
        {"evil.example", false},   {"local", false},          {".local", false},         {"hub.local..", false},
        {"hub.local.example", false}, {"localhost.evil.example", false}, {"", false},     {".", false},
        {std::string("hub.local\0x", 11), false},
    };
    for (const auto& [host, home] : cases) EXPECT_EQ(HomeNetwork::isHomeName(host), home) << host;
}

TEST(HomeNetworkTests, URLsAndOriginsAreJudgedByTheirWholeHost) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080", true},
        {"https://192.168.77.1", true},
        {"http://hub.local", true},
        {"HTTP://LOCALHOST:3000/x?y", true},
        {"http://[::1]:47147", true},
        {"http://[fe80::1]/", true},
        {"http://[::ffff:127.0.0.1]", true},
        {"http://user:pw@192.168.1.20/", true},  // the host decides, not the user information
        // A name that begins with an address is a name.
        {"http://127.0.0.1.attacker.example", false},
        {"http://192.168.77.1.evil.example:8080", false},
        {"http://10.0.0.1x/", false},
        // User information that looks like a host.
        {"http://127.0.0.1@evil.example", false},
        {"http://hub.local:80@evil.example/", false},
        // Trailing dots: a name keeps its meaning, an address becomes a name.
        {"http://hub.local.", true},
        {"http://127.0.0.1.", false},
        // Escapes in the host, which no browser sends.
        {"http://%31%32%37.0.0.1", false},
        {"http://127.0.0.1%2eevil.example", false},
        {"http://hub%2elocal", false},
        // IPv4-mapped IPv6 addresses count by their IPv4 address.
        {"http://[::ffff:8.8.8.8]", false},
        {"http://[::ffff:c0a8:0101]/", true},
        // Everything else.
        {"http://evil.example", false},
        {"http://[2001:db8::1]", false},
        {"http://0x7f000001/", false},
        {"http://2130706433/", false},
        {"http://127.1/", false},
        {"null", false},
        {"", false},
        {"file:///etc/passwd", false},
        {"ftp://192.168.1.20/", false},
        {"ws://127.0.0.1/", false},
        {"http:127.0.0.1", false},
    };
    for (const auto& [url, home] : cases) EXPECT_EQ(HomeNetwork::isHomeNetworkURL(url), home) << url;
}

// A neighbour is an address on one of the hub's own interface networks, as the hub sees them in
// its namespace: never the hub itself, its loopback, a link-local peer, or any other private network.
TEST(HomeNetworkTests, ANeighbourIsAnAddressOnTheHubsOwnNetworks) {
    std::string whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here: " << whyNot;
    std::string output;
    ASSERT_TRUE(ns->buildHomeNetwork(&output)) << output;
    ASSERT_TRUE(ns->ip({"addr", "add", "fd00:1::20/64", "dev", "v0", "nodad"}, &output)) << output;
    // An interface that is down holds no network the hub can reach.
    ASSERT_TRUE(ns->ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"}, &output)) << output;
    ASSERT_TRUE(ns->ip({"addr", "add", "10.9.0.1/16", "dev", "d0"}, &output)) << output;
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.77", true},  {"192.168.1.2", true},    {"fd00:1::77", true},      {"::ffff:192.168.1.77", true},
        // The hub itself, on any of its addresses.
        {"192.168.1.20", false}, {"fd00:1::20", false},    {"127.0.0.1", false},      {"::1", false},
        {"10.9.0.1", false},
        // Not a neighbour's address.
        {"192.168.1.0", false},  {"192.168.1.255", false}, {"0.0.0.0", false},        {"224.0.0.251", false},
        {"169.254.169.254", false}, {"fe80::1", false},    {"127.0.0.2", false},
        // Other networks, private or not.
        {"192.168.2.5", false},  {"10.9.0.7", false},      {"172.16.0.1", false},     {"8.8.8.8", false},
        {"fd00:2::1", false},
        // Names, whatever they would resolve to; anything inet_pton does not read whole.
        {"localhost", false},    {"hub.local", false},     {"192.168.1.77 ", false},  {"[fd00:1::77]", false},
        {"", false},
    };
    std::string error;
    ASSERT_TRUE(ns->runInside(
        [&] {
            for (const auto& [host, neighbour] : cases) EXPECT_EQ(HomeNetwork::isOnInterfaceNetwork(host), neighbour) << host;
        },
        &error))
        << error;
}

}  // namespace
