/*
 * Checks address parsing, byte order, the search for an interface's address and the questions
 * TovrinNetwork answers about a live network. The first groups use literal texts and hand-made
 * interface lists passed in as a snapshot. The fixture tests build links, addresses and routes
 * with `ip` in a namespace, then ask their questions through inside(), so building has to come
 * first. The tests of the hardware address have two halves in one body: the outer run builds the
 * network and starts the same test again in a process inside it, where isInnerRun() selects the
 * checks. Without a namespace the fixture tests are skipped.
 */
#include "net/TovrinNetwork.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/SocketHelper.h"
#include "net/TovrinNetworkInterfaces.h"
#include "net/TovrinNetworkNumber.h"
#include "support/NetworkNamespace.h"

namespace {

using Interface = TovrinNetworkInterfaces::Interface;
using Family = TovrinNetworkInterfaces::Family;

Bytes ipv4(std::string_view text) {
    const std::uint32_t address = TovrinNetwork::addressWithString(text);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    return Bytes(bytes, bytes + 4);
}

// Unlike ipv4(), a text that does not parse gives empty Bytes here, because address6WithString
// returns an optional and not a plain number.
Bytes ipv6(std::string_view text) {
    const auto address = TovrinNetwork::address6WithString(text);
    return address ? Bytes(address->begin(), address->end()) : Bytes{};
}

Interface ipv4Entry(std::string name, std::string_view address, std::string_view netmask, std::string_view broadcast,
                    unsigned flags = IFF_UP | IFF_BROADCAST) {
    return Interface{std::move(name), flags, Family::IPv4, ipv4(address), ipv4(netmask),
                     broadcast.empty() ? Bytes{} : ipv4(broadcast)};
}

// Has a /64 netmask and no broadcast bytes. The search must still find such an entry for kind 3,
// although it passes over an IPv4 entry that lacks them.
Interface ipv6Entry(std::string name, std::string_view address) {
    return Interface{std::move(name), IFF_UP | IFF_BROADCAST, Family::IPv6, ipv6(address), ipv6("ffff:ffff:ffff:ffff::"), {}};
}

// --- Address texts ---------------------------------------------------------------------------------

struct IPv4Case {
    const char* text;
    bool valid;
    // The invalid rows leave this at four zeros, and the test compares it for them too: a failed
    // parse has to return the address 0.
    std::array<std::uint8_t, 4> bytes;  // in memory order
};

TEST(TovrinNetworkAddressText, IPv4TextParsesOnlyAsDottedQuad) {
    const IPv4Case cases[] = {
        {"10.0.0.1", true, {0x0A, 0x00, 0x00, 0x01}},
        {"192.168.1.20", true, {192, 168, 1, 20}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"", false, {}},
        {"abc", false, {}},
        {"256.1.1.1", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {" 1.2.3.4", false, {}},
        {"1.2.3.4 ", false, {}},
        {"0x0A.0.0.1", false, {}},
        {"::1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TovrinNetwork::isValidIPV4AddressString(c.text), c.valid);
        Error error;
        const std::uint32_t address = TovrinNetwork::addressWithString(c.text, &error);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &address, 4);
        EXPECT_EQ(bytes, c.bytes);
        if (c.valid) {
            EXPECT_TRUE(error.description.empty()) << error.description;
            EXPECT_EQ(TovrinNetwork::addressString(address), std::string(c.text));
        } else {
            EXPECT_EQ(error.domain, "TovrinNetwork");
            // The message has to quote the refused text. For the empty text this looks for two
            // quotation marks side by side.
            EXPECT_NE(error.description.find(std::string("\"") + c.text + "\""), std::string::npos) << error.description;
        }
    }
}

// Parsing and printing again gives lower-case digits with the run of zero groups shortened:
// "2001:DB8:0:0:0:0:0:20" comes back as "2001:db8::20". An IPv4-mapped address keeps its dotted
// tail.
TEST(TovrinNetworkAddressText, IPv6TextRoundTripsToItsCanonicalForm) {
    const std::pair<const char*, const char*> valid[] = {
        {"::1", "::1"},
        {"fe80::1", "fe80::1"},
        {"2001:DB8:0:0:0:0:0:20", "2001:db8::20"},
        {"::ffff:192.168.1.1", "::ffff:192.168.1.1"},
        {"::", "::"},
    };
    for (const auto& [text, canonical] : valid) {
        SCOPED_TRACE(text);
        Error error;
        const auto address = TovrinNetwork::address6WithString(text, &error);
        // Has to be an ASSERT: the next line dereferences the optional, which must not be empty
        // there.
        ASSERT_TRUE(address) << error.description;
        EXPECT_EQ(TovrinNetwork::address6String(*address), std::string(canonical));
    }
    // The refused texts are an empty one, two "::" in one address, letters that are no hex digits,
    // a dotted quad alone, an interface suffix after "%", and a group of five digits.
    for (const char* text : {"", "fe80::1::2", "gggg::1", "1.2.3.4", "fe80::1%eth0", "12345::1"}) {
        SCOPED_TRACE(text);
        Error error;
        EXPECT_FALSE(TovrinNetwork::address6WithString(text, &error));
        EXPECT_NE(error.description.find(std::string("\"") + text + "\""), std::string::npos) << error.description;
    }
    // An IPv6 address has 16 bytes; a span that is one byte short must give no text.
    const std::uint8_t fifteen[15] = {};
    EXPECT_FALSE(TovrinNetwork::address6String(fifteen));
}

// Leading white space and a plus sign are skipped and whatever follows the digits is ignored, so "
// 443x" is port 443. A true result therefore does not mean that the whole text is a number, only
// that it begins with one from 1 to 65535.
TEST(TovrinNetworkAddressText, PortTextMustBeginWithAPortNumber) {
    const std::pair<const char*, int> accepted[] = {{"8080", 8080}, {"443x", 443}, {"  443x", 443}, {"\t1", 1}, {"65535", 65535}, {"+80", 80}};
    for (const auto& [text, number] : accepted) {
        SCOPED_TRACE(text);
        int port = -1;
        EXPECT_TRUE(TovrinNetwork::isValidPortString(text, &port));
        EXPECT_EQ(port, number);
    }
    // Both ends of the range are refused, and so is a number too long for 64 bits, which must not
    // wrap round or be cut down to a valid port.
    for (const char* text : {"0", "65536", "http", "", " ", "-80", "99999999999999999999", "x443"}) {
        SCOPED_TRACE(text);
        // No port is -1, so the value shows afterwards whether the call wrote to it.
        int port = -1;
        EXPECT_FALSE(TovrinNetwork::isValidPortString(text, &port));
        EXPECT_EQ(port, -1);  // left alone on failure
    }
    EXPECT_TRUE(TovrinNetwork::isValidPortString("80"));  // without a place for the number
}

TEST(TovrinNetworkAddressText, ErrorTextsNameTheirCause) {
    // Code 2 is OpenSSL's SSL_ERROR_WANT_READ. Only the start and the end of the text are checked,
    // so what stands between them may change.
    EXPECT_TRUE(TovrinNetwork::stringForSSLError(2).starts_with("ssl error: ")) << TovrinNetwork::stringForSSLError(2);
    EXPECT_TRUE(TovrinNetwork::stringForSSLError(2).ends_with(" (want read)")) << TovrinNetwork::stringForSSLError(2);
    EXPECT_TRUE(TovrinNetwork::stringForSSLError(42).ends_with(" (unknown)"));
    // The expected text is put together from strerror, so the test does not depend on the C
    // library's wording.
    const std::string refused = TovrinNetwork::stringForSocketError(ECONNREFUSED);
    EXPECT_EQ(refused, "socket error: " + std::to_string(ECONNREFUSED) + " (" + std::strerror(ECONNREFUSED) + ")");
}

// --- Byte order -------------------------------------------------------------------------------------

TEST(TovrinNetworkNumberTest, NumbersComeOutInNetworkByteOrder) {
    // Copies the first `width` bytes of the 64-bit value as they lie in memory. On a little-endian
    // host htons turns 0x1234 into 0x3412, whose low bytes lie in memory as 12 34, the order in
    // which they would go out on the wire.
    const auto inMemory = [](const Value& number, std::size_t width) {
        const std::uint64_t bits = *number.asUnsigned();
        Bytes bytes(width);
        std::memcpy(bytes.data(), &bits, width);  // the low bytes of the host value
        return bytes;
    };
    EXPECT_EQ(inMemory(TovrinNetworkNumber::htonsNumber(Value(0x1234)), 2), (Bytes{0x12, 0x34}));
    EXPECT_EQ(inMemory(TovrinNetworkNumber::htonsNumber(Value(0x51234)), 2), (Bytes{0x12, 0x34}));  // 16 bits only
    EXPECT_EQ(inMemory(TovrinNetworkNumber::htonlNumber(Value(0x0A000001)), 4), (Bytes{0x0A, 0x00, 0x00, 0x01}));
    EXPECT_EQ(inMemory(TovrinNetworkNumber::htonllNumber(Value(0x0102030405060708LL)), 8),
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // A text is not converted even when it reads as a number: htonsNumber gives nil for "80", and
    // serializedString gives nothing for "5353" as a text.
    EXPECT_TRUE(TovrinNetworkNumber::htonsNumber(Value("80")).isNil());
    EXPECT_EQ(TovrinNetworkNumber::serializedString(Value(5353)), "5353");
    EXPECT_FALSE(TovrinNetworkNumber::serializedString(Value("5353")));
}

// --- Address search over a given list ---------------------------------------------------------------------

TEST(TovrinNetworkAddressSearch, KindsOfThePrimaryEntry) {
    // The kinds asked for below are 0 for the address, 1 for the netmask, 2 for the broadcast or
    // peer address and 3 for an IPv6 address. Kind 4 lies past the end and gives nothing.
    const TovrinNetworkInterfaces snapshot({ipv4Entry("en1", "192.168.1.20", "255.255.255.0", "192.168.1.255")});
    std::vector<int> octets;
    EXPECT_EQ(TovrinNetwork::findAddressType(0, &snapshot, {"en1"}, &octets), "192.168.1.20");
    EXPECT_EQ(octets, (std::vector<int>{192, 168, 1, 20}));
    // `octets` still holds the four numbers of the call before, so the result has to replace them
    // and not be added to them.
    EXPECT_EQ(TovrinNetwork::findAddressType(1, &snapshot, {"en1"}, &octets), "255.255.255.0");
    EXPECT_EQ(octets, (std::vector<int>{255, 255, 255, 0}));
    EXPECT_EQ(TovrinNetwork::findAddressType(2, &snapshot, {"en1"}), "192.168.1.255");
    EXPECT_FALSE(TovrinNetwork::findAddressType(3, &snapshot, {"en1"}));  // no IPv6 entry
    EXPECT_FALSE(TovrinNetwork::findAddressType(4, &snapshot, {"en1"}));
}

// Each row is a list of entries in the system's order and a list of names in order of preference.
// The order of the names decides first; among the entries of one name the first usable one wins,
// except that a link-local IPv6 address gives way to a global one that comes later.
TEST(TovrinNetworkAddressSearch, ChoiceRules) {
    struct Case {
        const char* what;
        std::vector<Interface> entries;
        std::vector<std::string> names;
        int kind;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the first of two addresses on one interface",
         {ipv4Entry("v0", "10.0.0.2", "255.0.0.0", "10.255.255.255"), ipv4Entry("v0", "10.0.0.3", "255.0.0.0", "10.255.255.255")},
         {"v0"}, 0, "10.0.0.2"},
        {"the earliest listed name, whatever the system's order",
         {ipv4Entry("b", "10.0.0.2", "255.0.0.0", "10.255.255.255"), ipv4Entry("a", "10.0.0.3", "255.0.0.0", "10.255.255.255")},
         {"a", "b"}, 0, "10.0.0.3"},
        {"an entry without broadcast or destination is never chosen",
         {ipv4Entry("v0", "10.0.0.2", "255.0.0.0", ""), ipv4Entry("v0", "10.0.0.3", "255.0.0.0", "10.255.255.255")},
         {"v0"}, 0, "10.0.0.3"},
        {"only such entries: nothing", {ipv4Entry("v0", "10.0.0.2", "255.0.0.0", "")}, {"v0"}, 0, std::nullopt},
        {"names not listed are ignored", {ipv4Entry("v0", "10.0.0.2", "255.0.0.0", "10.255.255.255")}, {"v1"}, 0, std::nullopt},
        {"an empty name list: nothing", {ipv4Entry("v0", "10.0.0.2", "255.0.0.0", "10.255.255.255")}, {}, 0, std::nullopt},
        {"broadcast needs the broadcast or point-to-point flag",
         {ipv4Entry("v0", "10.0.0.2", "255.0.0.0", "10.255.255.255", IFF_UP)}, {"v0"}, 2, std::nullopt},
        {"a point-to-point link gives its peer",
         {ipv4Entry("ppp0", "10.64.0.2", "255.255.255.255", "10.64.0.1", IFF_UP | IFF_POINTOPOINT)}, {"ppp0"}, 2, "10.64.0.1"},
        {"IPv6: a global address before a link-local one",
         {ipv6Entry("v0", "fe80::1"), ipv6Entry("v0", "2001:db8::20"), ipv6Entry("v0", "2001:db8::21")}, {"v0"}, 3, "2001:db8::20"},
        {"IPv6: link-local when there is nothing else", {ipv6Entry("v0", "fe80::1")}, {"v0"}, 3, "fe80::1"},
        {"IPv6 entries are no IPv4 candidates", {ipv6Entry("v0", "2001:db8::20")}, {"v0"}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TovrinNetworkInterfaces snapshot(c.entries);
        // Filled in advance, so that a search without a result must empty the vector: left alone,
        // it would still have three elements.
        std::vector<int> octets{1, 2, 3};
        EXPECT_EQ(TovrinNetwork::findAddressType(c.kind, &snapshot, c.names, &octets), c.expected);
        EXPECT_EQ(octets.size(), !c.expected ? 0u : c.kind == 3 ? 16u : 4u);
    }
    // Without a list there is nothing to search, and the answer is the same as for no match.
    EXPECT_FALSE(TovrinNetwork::findAddressType(0, nullptr, {"v0"}));
}

TEST(TovrinNetworkAddressSearch, FallbackOrderKeepsTheSystemOrderWithLoopbackLast) {
    // Link entries carry the hardware address in the address field. "lo" comes first in this list
    // but must end up last, "wlan0" appears twice but must be named once, and "eth0" is named
    // although it has no IPv4 entry.
    const TovrinNetworkInterfaces snapshot({
        Interface{"lo", IFF_UP | IFF_LOOPBACK, Family::Link, Bytes(6, 0), {}, {}},
        Interface{"wlan0", IFF_UP | IFF_BROADCAST, Family::Link, {0x02, 0, 0, 0, 0, 0x07}, {}, {}},
        Interface{"eth0", IFF_UP | IFF_BROADCAST, Family::Link, Bytes(6, 0), {}, {}},
        ipv4Entry("lo", "127.0.0.1", "255.0.0.0", "127.0.0.1", IFF_UP | IFF_LOOPBACK),
        ipv4Entry("wlan0", "10.0.0.2", "255.0.0.0", "10.255.255.255"),
    });
    EXPECT_EQ(snapshot.fallbackInterfaceNames(), (std::vector<std::string>{"wlan0", "eth0", "lo"}));
    EXPECT_EQ(snapshot.macAddress("wlan0"), (Bytes{0x02, 0, 0, 0, 0, 0x07}));
    EXPECT_FALSE(snapshot.macAddress("eth0"));  // all zero is no address
    // The first entry is lo's with six zero bytes, so the search has to go on to wlan0 to find a
    // usable address.
    EXPECT_EQ(snapshot.firstMACAddress(), (Bytes{0x02, 0, 0, 0, 0, 0x07}));
}

// --- Inside a network namespace -----------------------------------------------------------------------
// Each test builds the network it needs in a namespace of its own; nothing reads the host's network.

class TovrinNetworkNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The inner process already runs in the namespace that the outer run prepared; a new one
        // would be empty. `ns_` stays null there, so the inner half of a test must not call
        // build(), inside() or rerunInside().
        if (NetworkNamespace::isInnerRun()) return;
        std::string whyNot;
        ns_ = NetworkNamespace::create(&whyNot);
        // A skip in SetUp also keeps the test's body from running, so the bodies can use `ns_`
        // without a check.
        if (!ns_) GTEST_SKIP() << whyNot;
    }

    // Runs `ip` commands inside, in order; the first failure ends the run.
    ::testing::AssertionResult build(const std::vector<std::vector<std::string>>& commands) {
        for (const auto& command : commands) {
            std::string output;
            // What `ip` printed becomes the failure message, so the ASSERT_TRUE around build()
            // shows why the command was refused.
            if (!ns_->ip(command, &output)) return ::testing::AssertionFailure() << output;
        }
        return ::testing::AssertionSuccess();
    }

    // A veth pair v1 (made first, so first in the system's order) and v0, both up, v1 with the
    // hardware address 00:11:22:aa:bb:cc.
    ::testing::AssertionResult buildVethPair() {
        // Both ends are brought up because a veth end has no carrier while its peer is down.
        return build({{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                      {"link", "set", "v1", "address", "00:11:22:aa:bb:cc"},
                      {"link", "set", "v0", "up"},
                      {"link", "set", "v1", "up"}});
    }

    // The pair with the home network 192.168.1.0/24 on v0 (the default route's) and 10.9.0.0/16 on v1.
    ::testing::AssertionResult buildHomeAndSideNetworks() {
        if (auto pair = buildVethPair(); !pair) return pair;
        return build({{"addr", "add", "10.9.0.5/16", "brd", "+", "dev", "v1"},
                      {"addr", "add", "192.168.1.20/24", "brd", "+", "dev", "v0"},
                      {"route", "add", "default", "via", "192.168.1.1", "dev", "v0"}});
    }

    // Expectations in `body` count for the running test. A failed ASSERT leaves only the function
    // it stands in, so after a failure here the calling test goes on with its next line.
    void inside(const std::function<void()>& body) {
        std::string error;
        ASSERT_TRUE(ns_->runInside(body, &error)) << error;
    }

    void rerunInside() {
        // Exit status 0 is not enough: a GoogleTest run in which the test was skipped ends with 0
        // too. The line that counts one passed test shows that the inner checks ran.
        const auto result = ns_->rerunCurrentTestInside();
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    }

    // Null in an inner run; in an outer run it is set before the body starts.
    std::unique_ptr<NetworkNamespace> ns_;
};

// Sets an environment variable for the length of a scope.
class ScopedEnvironment {
public:
    // Overwrites a value that is already set. The name is kept as a pointer and not copied, so its
    // text must outlive the object.
    ScopedEnvironment(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    // Removes the variable and does not bring back an earlier value, so scopes for the same name
    // cannot be nested.
    ~ScopedEnvironment() { unsetenv(name_); }

private:
    const char* name_;
};

TEST_F(TovrinNetworkNamespaceTest, PrimaryInterfaceIsTheDefaultRoutes) {
    // v1 comes first in the system's order, so an answer of v0 below shows that the default route
    // decides and not the position in the list.
    ASSERT_TRUE(buildHomeAndSideNetworks());
    inside([] {
        EXPECT_EQ(TovrinNetwork::getPrimaryInterface(), "v0");
        EXPECT_EQ(TovrinNetwork::validInterfaceNames(), (std::vector<std::string>{"v0"}));
        EXPECT_EQ(TovrinNetwork::getIPAddress(), "192.168.1.20");
        EXPECT_EQ(TovrinNetwork::getNetmaskAddress(), "255.255.255.0");
        EXPECT_EQ(TovrinNetwork::getNetworkAddress(), "192.168.1.0");
        EXPECT_EQ(TovrinNetwork::getBroadcastAddress(), "192.168.1.255");
        EXPECT_EQ(TovrinNetwork::getGatewayAddress(), "192.168.1.1");
        EXPECT_EQ(TovrinNetwork::getIPAddressOctets(), (std::vector<int>{192, 168, 1, 20}));
        EXPECT_EQ(TovrinNetwork::getIPAddressData(), (Bytes{0xC0, 0xA8, 0x01, 0x14}));
        EXPECT_FALSE(TovrinNetwork::isLoopbackNetwork());
        EXPECT_FALSE(TovrinNetwork::isLinkLocalNetwork());
        // Starts at 1 so that the 0 checked below must have been written by the call. No gateway
        // is a success with the value 0, not a failure.
        std::uint32_t gateway = 1;
        EXPECT_TRUE(TovrinNetwork::gatewayAddressForInterface("v1", &gateway));
        EXPECT_EQ(gateway, 0u);  // no default route through v1
    });
}

TEST_F(TovrinNetworkNamespaceTest, ThePrimaryNetworkAndLinkLocalAreTheLocalNetwork) {
    ASSERT_TRUE(buildHomeAndSideNetworks());
    inside([] {
        const auto network = TovrinNetwork::getPrimaryIPv4Network();
        ASSERT_TRUE(network);
        EXPECT_EQ(TovrinNetwork::addressString(network->address), "192.168.1.20");
        EXPECT_EQ(TovrinNetwork::addressString(network->netmask), "255.255.255.0");
        const struct {
            const char* address;
            bool local;
        } cases[] = {
            {"192.168.1.77", true}, {"192.168.1.20", true}, {"192.168.2.1", false},
            {"10.9.0.7", false},  // another interface's network: not the primary one
            {"169.254.3.4", true}, {"127.0.0.1", true},     {"203.0.113.9", false}, {"", false}, {"not an address", false},
        };
        for (const auto& c : cases) EXPECT_EQ(SocketHelper::hostIPAddressIsOnLocalNetwork(c.address), c.local) << c.address;
    });
}

TEST_F(TovrinNetworkNamespaceTest, TheLocalNetworkFollowsEachChangeAtTheNextQuestion) {
    ASSERT_TRUE(buildHomeAndSideNetworks());
    // The network is changed from inside the body, between two questions in the same process. An
    // answer kept from an earlier question would fail the next expectation.
    inside([this] {
        const auto local = [](const char* address) { return SocketHelper::hostIPAddressIsOnLocalNetwork(address); };
        EXPECT_TRUE(local("192.168.1.77"));
        EXPECT_FALSE(local("192.168.7.7"));

        // A wider netmask (the address made anew, and the default route with it).
        ASSERT_TRUE(build({{"addr", "del", "192.168.1.20/24", "dev", "v0"},
                           {"addr", "add", "192.168.1.20/16", "brd", "+", "dev", "v0"},
                           {"route", "add", "default", "via", "192.168.1.1", "dev", "v0"}}));
        EXPECT_TRUE(local("192.168.7.7"));
        EXPECT_EQ(TovrinNetwork::getNetworkAddress(), "192.168.0.0");

        // The default route moves to the other interface.
        ASSERT_TRUE(build({{"route", "replace", "default", "via", "10.9.0.1", "dev", "v1"}}));
        EXPECT_FALSE(local("192.168.7.7"));
        EXPECT_TRUE(local("10.9.3.3"));

        // The configured interface wins, from the next question on.
        {
            // The route still points to v1 here; the variable overrides it until the scope ends,
            // after which the route decides again.
            ScopedEnvironment configured(TovrinNetwork::interfaceEnvironmentVariable, "v0");
            EXPECT_TRUE(local("192.168.7.7"));
        }
        EXPECT_FALSE(local("192.168.7.7"));

        // The other interface loses its address, and the default route with it: the first
        // interface with an address serves.
        ASSERT_TRUE(build({{"addr", "flush", "dev", "v1"}}));
        EXPECT_FALSE(local("10.9.3.3"));
        EXPECT_TRUE(local("192.168.7.7"));
    });
}

// The route through v1 is added first but has metric 200, so it loses to v0's 100. It still counts
// when v1's own gateway is asked for.
TEST_F(TovrinNetworkNamespaceTest, LowestMetricDefaultRouteWinsAndEachInterfaceKeepsItsGateway) {
    ASSERT_TRUE(buildVethPair());
    ASSERT_TRUE(build({{"addr", "add", "10.9.0.5/16", "brd", "+", "dev", "v1"},
                       {"addr", "add", "192.168.1.20/24", "brd", "+", "dev", "v0"},
                       {"route", "add", "default", "via", "10.9.0.1", "dev", "v1", "metric", "200"},
                       {"route", "add", "default", "via", "192.168.1.1", "dev", "v0", "metric", "100"}}));
    inside([] {
        EXPECT_EQ(TovrinNetwork::getPrimaryInterface(), "v0");
        EXPECT_EQ(TovrinNetwork::getGatewayAddress(), "192.168.1.1");
        std::uint32_t gateway = 0;
        ASSERT_TRUE(TovrinNetwork::gatewayAddressForInterface("v1", &gateway));
        EXPECT_EQ(TovrinNetwork::addressString(gateway), "10.9.0.1");
        // An empty name and a missing place for the result are failures, unlike an interface
        // without a gateway, which succeeds with 0.
        EXPECT_FALSE(TovrinNetwork::gatewayAddressForInterface("", &gateway));
        EXPECT_FALSE(TovrinNetwork::gatewayAddressForInterface("v1", nullptr));
    });
}

TEST_F(TovrinNetworkNamespaceTest, WithoutDefaultRouteTheFirstInterfaceWithAnAddressServes) {
    ASSERT_TRUE(buildVethPair());
    ASSERT_TRUE(build({{"addr", "add", "192.168.7.9/24", "brd", "+", "dev", "v0"},
                       {"addr", "add", "172.16.0.9/12", "brd", "+", "dev", "v1"}}));
    inside([] {
        EXPECT_EQ(TovrinNetwork::getPrimaryInterface(), "v1");  // first in the system's order
        EXPECT_EQ(TovrinNetwork::getIPAddress(), "172.16.0.9");
        EXPECT_EQ(TovrinNetwork::getBroadcastAddress(), "172.31.255.255");
        EXPECT_EQ(TovrinNetwork::getGatewayAddress(), "0.0.0.0");
    });
}

TEST_F(TovrinNetworkNamespaceTest, LoopbackServesWhenNothingElseHasAnAddress) {
    // The pair is up but gets no IPv4 address, so being up is not enough for an interface to be
    // chosen before loopback.
    ASSERT_TRUE(buildVethPair());
    inside([] {
        EXPECT_EQ(TovrinNetwork::getPrimaryInterface(), "lo");
        EXPECT_EQ(TovrinNetwork::getIPAddress(), "127.0.0.1");
        EXPECT_EQ(TovrinNetwork::getNetworkAddress(), "127.0.0.0");
        EXPECT_TRUE(TovrinNetwork::isLoopbackNetwork());
    });
}

TEST_F(TovrinNetworkNamespaceTest, NoAddressAtAllGivesNothing) {
    // Loopback is both taken down and stripped of its address, so that the last fallback has
    // nothing to offer either.
    ASSERT_TRUE(build({{"link", "set", "lo", "down"}, {"addr", "flush", "dev", "lo"}}));
    inside([] {
        EXPECT_FALSE(TovrinNetwork::getPrimaryInterface());
        EXPECT_FALSE(TovrinNetwork::getIPAddress());
        EXPECT_FALSE(TovrinNetwork::getNetworkAddress());
        EXPECT_FALSE(TovrinNetwork::getBroadcastAddress());
        EXPECT_FALSE(TovrinNetwork::getPrimaryIPv4Network());
        // With no primary network to compare with, a private address is not local just because of
        // its range.
        EXPECT_FALSE(SocketHelper::hostIPAddressIsOnLocalNetwork("192.168.1.77"));
        EXPECT_FALSE(TovrinNetwork::getGatewayAddress());
        EXPECT_TRUE(TovrinNetwork::getIPAddressOctets().empty());
        EXPECT_TRUE(TovrinNetwork::getIPAddressData().empty());
        EXPECT_FALSE(TovrinNetwork::isLinkLocalNetwork());
    });
}

TEST_F(TovrinNetworkNamespaceTest, ConfiguredInterfaceOverridesTheRouteWhenItExists) {
    ASSERT_TRUE(buildHomeAndSideNetworks());
    {
        ScopedEnvironment configured(TovrinNetwork::interfaceEnvironmentVariable, "v1");
        inside([] {
            EXPECT_EQ(TovrinNetwork::getPrimaryInterface(), "v1");
            EXPECT_EQ(TovrinNetwork::getIPAddress(), "10.9.0.5");
            EXPECT_EQ(TovrinNetwork::getGatewayAddress(), "0.0.0.0");
        });
    }
    {
        // A configured name that does not exist is passed over, and the default route decides as
        // if nothing were configured.
        ScopedEnvironment configured(TovrinNetwork::interfaceEnvironmentVariable, "nosuch0");
        inside([] { EXPECT_EQ(TovrinNetwork::getPrimaryInterface(), "v0"); });
    }
}

TEST_F(TovrinNetworkNamespaceTest, LinkLocalAddressIsRecognised) {
    ASSERT_TRUE(buildVethPair());
    // The default route names a device but no gateway. That is enough to make v1 primary, while
    // the gateway stays 0.
    ASSERT_TRUE(build({{"addr", "add", "169.254.10.20/16", "brd", "+", "dev", "v1"}, {"route", "add", "default", "dev", "v1"}}));
    inside([] {
        EXPECT_EQ(TovrinNetwork::getIPAddress(), "169.254.10.20");
        EXPECT_TRUE(TovrinNetwork::isLinkLocalNetwork());
        EXPECT_EQ(TovrinNetwork::getGatewayAddress(), "0.0.0.0");  // on-link default route, no gateway
    });
}

TEST_F(TovrinNetworkNamespaceTest, IPv6AddressOfTheIPv6DefaultRoute) {
    ASSERT_TRUE(buildVethPair());
    std::string output;
    // The first IPv6 command also finds out whether the host has IPv6 at all, so its failure skips
    // the test. "nodad" leaves out duplicate address detection, during which the address would not
    // be usable yet.
    if (!ns_->ip({"-6", "addr", "add", "2001:db8::20/64", "dev", "v0", "nodad"}, &output)) GTEST_SKIP() << "no IPv6 here: " << output;
    ASSERT_TRUE(build({{"-6", "addr", "add", "2001:db8:1::9/64", "dev", "v1", "nodad"},
                       {"-6", "route", "add", "default", "via", "2001:db8::1", "dev", "v0"}}));
    inside([] {
        // v1 has a global IPv6 address too and comes first in the system's order, so v0 is found
        // through the IPv6 default route. Kind 3 asks for it.
        EXPECT_EQ(TovrinNetwork::getPrimaryInterfaceWithAddressType(3), "v0");
        EXPECT_EQ(TovrinNetwork::getIPV6Address(), "2001:db8::20");
        EXPECT_EQ(TovrinNetwork::getIPV6AddressData(), ipv6("2001:db8::20"));
        EXPECT_EQ(TovrinNetwork::getIPV6AddressOctets().size(), 16u);
    });
}

// The hardware address is kept for the run, so these checks run in a fresh process inside.

TEST_F(TovrinNetworkNamespaceTest, MACAddressOfThePrimaryInterfaceIsKeptForTheRun) {
    // The first question fixes the hardware address for the whole process. The address is changed
    // only after that, and the answer must stay the old one. The numbers 0, 1 and 2 choose no
    // separator, "-" and ":", and others give nothing.
    if (NetworkNamespace::isInnerRun()) {
        EXPECT_EQ(TovrinNetwork::getMACAddressWithDelimeter(0), "001122AABBCC");
        EXPECT_EQ(TovrinNetwork::getMACAddressWithDelimeter(1), "00-11-22-AA-BB-CC");
        EXPECT_EQ(TovrinNetwork::getMACAddressWithDelimeter(2), "00:11:22:AA:BB:CC");
        EXPECT_FALSE(TovrinNetwork::getMACAddressWithDelimeter(3));
        EXPECT_FALSE(TovrinNetwork::getMACAddressWithDelimeter(-1));
        // Runs through a shell; the folders put in front of PATH are where `ip` is often
        // installed.
        ASSERT_EQ(std::system("PATH=/usr/sbin:/sbin:$PATH ip link set v1 address 02:00:00:00:00:99"), 0);
        EXPECT_EQ(TovrinNetwork::getMACAddressWithDelimeter(1), "00-11-22-AA-BB-CC");
        return;
    }
    ASSERT_TRUE(buildVethPair());
    // v0 gets a different address, so the checks inside can tell the primary interface's address
    // from the other one's.
    ASSERT_TRUE(build({{"link", "set", "v0", "address", "02:00:00:00:00:01"},
                       {"addr", "add", "192.168.1.20/24", "brd", "+", "dev", "v1"},
                       {"route", "add", "default", "via", "192.168.1.1", "dev", "v1"}}));
    rerunInside();
}

TEST_F(TovrinNetworkNamespaceTest, MACAddressFallsBackToAnInterfaceThatHasOne) {
    if (NetworkNamespace::isInnerRun()) {
        // The default route makes loopback primary, but its hardware address is all zero and
        // counts as none. br0 supplies one although it is neither up nor has an IP address.
        EXPECT_EQ(TovrinNetwork::getPrimaryInterface(), "lo");
        EXPECT_EQ(TovrinNetwork::getMACAddressWithDelimeter(2), "02:00:00:00:00:77");
        return;
    }
    ASSERT_TRUE(build({{"link", "add", "br0", "type", "bridge"},
                       {"link", "set", "br0", "address", "02:00:00:00:00:77"},
                       {"route", "add", "default", "dev", "lo"}}));
    rerunInside();
}

TEST_F(TovrinNetworkNamespaceTest, MACAddressOfAHostWithoutHardwareComesFromTheMachineIdentifier) {
    if (NetworkNamespace::isInnerRun()) {
        std::ifstream machineID("/etc/machine-id");
        const auto mac = TovrinNetwork::getMACAddressWithDelimeter(0);
        // Without the machine identifier there is nothing to derive an address from, and no value
        // is the right answer.
        if (!machineID) {
            EXPECT_FALSE(mac);
            return;
        }
        ASSERT_TRUE(mac);
        ASSERT_EQ(mac->size(), 12u);
        EXPECT_EQ(mac->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *mac;
        // The lowest two bits of the first octet must be 10: 0x02 marks the address as locally
        // administered, and 0x01 would make it multicast. 0x5A & 0x03 is 0x02 and passes, 0x5B &
        // 0x03 is 0x03 and fails.
        const int firstOctet = std::stoi(mac->substr(0, 2), nullptr, 16);
        EXPECT_EQ(firstOctet & 0x03, 0x02) << *mac;  // locally administered, unicast
        return;
    }
    // Nothing is built first: a namespace with loopback alone has no hardware address to offer.
    rerunInside();
}

}  // namespace
