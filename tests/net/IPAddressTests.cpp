// An address is what it is, however it is written: every spelling the system resolver reads as an
// address names that address, and its kind (this machine, the link) follows from the address.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/IPAddress.h"
#include "support/NetworkNamespace.h"

namespace {

TEST(IPAddressTests, EverySpellingTheResolverReadsIsTheAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},         {"127.1", "127.0.0.1"},          {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},        {"0177.0.0.1", "127.0.0.1"},     {"0x7f.1", "127.0.0.1"},
        {"0", "0.0.0.0"},                   {"2852039166", "169.254.169.254"}, {"::ffff:127.0.0.1", "127.0.0.1"},
        {"[::ffff:127.0.0.1]", "127.0.0.1"}, {"[::1]", "::1"},               {"::FFFF:C0A8:0101", "192.168.1.1"},
        {"fe80::9%lo", "fe80::9%lo"},
    };
    for (const auto& [host, address] : cases) {
        const std::optional<IPAddress> parsed = IPAddress::numeric(host);
        ASSERT_TRUE(parsed) << host;
        EXPECT_EQ(parsed->text(), address) << host;
        EXPECT_EQ(IPAddress::resolve(host, nullptr), std::vector<IPAddress>{*parsed}) << host;
    }
    for (const char* name : {"localhost", "cam.local", "127.0.0.1.", "127.0.0.1 ", "127.0.0.1.evil.example", "", "[::1", "00x7f.1"})
        EXPECT_FALSE(IPAddress::numeric(name)) << name;
    // Only the canonical spellings are literals.
    EXPECT_TRUE(IPAddress::literal("::ffff:127.0.0.1"));
    for (const char* host : {"127.1", "2130706433", "0", "[::1]", "fe80::9%lo"}) EXPECT_FALSE(IPAddress::literal(host)) << host;
    EXPECT_EQ(IPAddress::numeric("::1")->urlHost(), "[::1]");
    EXPECT_EQ(IPAddress::numeric("2130706433")->urlHost(), "127.0.0.1");
}

TEST(IPAddressTests, ANameIsEveryAddressItResolvesTo) {
    std::string problem;
    const std::vector<IPAddress> addresses = IPAddress::resolve("localhost", &problem);
    ASSERT_FALSE(addresses.empty()) << problem;
    for (const IPAddress& address : addresses) EXPECT_TRUE(address.isLoopback()) << address.text();
    EXPECT_TRUE(IPAddress::resolve("", &problem).empty());
    EXPECT_FALSE(problem.empty());
}

TEST(IPAddressTests, KindsFollowFromTheAddress) {
    struct Case {
        const char* host;
        bool loopback, linkLocal, unspecified, multicast;
    };
    const Case cases[] = {
        {"127.1", true, false, false, false},       {"::1", true, false, false, false},      {"::ffff:127.0.0.2", true, false, false, false},
        {"2852039166", false, true, false, false},  {"fe80::1", false, true, false, false},  {"0", false, false, true, false},
        {"0.1.2.3", false, false, true, false},     {"::", false, false, true, false},       {"224.0.0.251", false, false, false, true},
        {"ff02::1", false, false, false, true},     {"192.168.1.20", false, false, false, false},
    };
    for (const Case& c : cases) {
        const std::optional<IPAddress> address = IPAddress::numeric(c.host);
        ASSERT_TRUE(address) << c.host;
        EXPECT_EQ(address->isLoopback(), c.loopback) << c.host;
        EXPECT_EQ(address->isLinkLocal(), c.linkLocal) << c.host;
        EXPECT_EQ(address->isUnspecified(), c.unspecified) << c.host;
        EXPECT_EQ(address->isMulticast(), c.multicast) << c.host;
    }
}

// This machine is its loopback, 0.0.0.0 and each of its own addresses, as its namespace has them.
TEST(IPAddressTests, ThisMachineIsItsLoopbackAndItsOwnAddresses) {
    std::string whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here: " << whyNot;
    std::string output;
    ASSERT_TRUE(ns->buildHomeNetwork(&output)) << output;
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.20", true}, {"3232235796", true}, {"127.0.0.1", true}, {"0", true}, {"::", true},
        {"192.168.1.77", false}, {"169.254.169.254", false}, {"8.8.8.8", false},
    };
    std::string error;
    ASSERT_TRUE(ns->runInside(
        [&] {
            for (const auto& [host, own] : cases) EXPECT_EQ(IPAddress::numeric(host)->isThisMachine(), own) << host;
        },
        &error))
        << error;
}

}  // namespace
