#pragma once
// TovrinNetwork: the hub's place on the home network, and the address texts the transport uses.
//
// Where the hub stands
//   getIPAddress(), getNetmaskAddress(), getNetworkAddress(), getBroadcastAddress() and
//   getGatewayAddress() answer for the primary interface as dotted IPv4 text, or nothing.
//   The primary interface is, in this order:
//     1. the interface named by the environment variable TOVRIN_INTERFACE, when it exists;
//     2. the interface of the default route (IPv4 for kind 0, IPv6 for kind 3), the one with the
//        lowest metric when there are several;
//     3. otherwise the first interface, in the system's order and loopback last, that holds an
//        address of the kind asked for.
//   Every call takes a fresh snapshot of the interfaces and the routes, of the calling thread's
//   network namespace; nothing is cached except the MAC address.
//
// Identity
//   getMACAddressWithDelimeter(0 | 1 | 2) gives the primary interface's hardware address as
//   "001122AABBCC", "00-11-22-AA-BB-CC" or "00:11:22:AA:BB:CC". When the primary interface has
//   none (a tunnel, loopback), the first other interface's hardware address is used; on a host with
//   no hardware address at all, a locally administered address derived from /etc/machine-id. The
//   first answer is kept for the run, so the hub's identity does not change under it.
//
// Address texts
//   addressString(in_addr_t) / addressWithString("10.0.0.1") convert IPv4 addresses in network
//   byte order; address6String(16 bytes) / address6WithString("fe80::1") IPv6 addresses.
//   Unparsable text gives nothing (0 for addressWithString) and, when asked for, an Error whose
//   description names the text.
//
// Address kinds (findAddressType): 0 IPv4 address, 1 netmask, 2 broadcast or point-to-point
// destination, 3 IPv6 address.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

class TovrinNetworkInterfaces;

class TovrinNetwork {
public:
    enum AddressType : int { AddressTypeIPv4 = 0, AddressTypeNetmask = 1, AddressTypeBroadcast = 2, AddressTypeIPv6 = 3 };

    // The environment variable that names the primary interface ("eth1", "wlan0").
    static constexpr const char* interfaceEnvironmentVariable = "TOVRIN_INTERFACE";

    // --- Primary interface ---
    static std::optional<std::string> getPrimaryInterface();
    static std::optional<std::string> getPrimaryInterfaceWithAddressType(int type);
    // The primary IPv4 interface alone, or every interface (fallback order) when there is none.
    static std::vector<std::string> validInterfaceNames();
    // The address of the kind on the earliest-listed name that has one (see the .cpp for the rules).
    // outAddressOctets, when given, receives the bytes of the answer (cleared when there is none).
    static std::optional<std::string> findAddressType(int type, const TovrinNetworkInterfaces* interfaces,
                                                      const std::vector<std::string>& validInterfaceNames,
                                                      std::vector<int>* outAddressOctets = nullptr);

    // --- The primary interface's addresses ---
    static std::optional<std::string> getIPAddress();
    static std::optional<std::string> getNetmaskAddress();
    static std::optional<std::string> getNetworkAddress();
    static std::optional<std::string> getBroadcastAddress();
    // The primary IPv4 address and its netmask (network order), read together from one snapshot;
    // each thread keeps its answer until the kernel reports a change (NetworkChanges.h).
    struct IPv4Network {
        std::uint32_t address = 0;
        std::uint32_t netmask = 0;
    };
    static std::optional<IPv4Network> getPrimaryIPv4Network();
    // The default IPv4 gateway of the primary interface; "0.0.0.0" when it has no default route.
    static std::optional<std::string> getGatewayAddress();
    static std::vector<int> getIPAddressOctets();  // empty when there is no address
    static Bytes getIPAddressData();               // 4 bytes; empty when there is no address
    static std::optional<std::string> getIPV6Address();
    static std::vector<int> getIPV6AddressOctets();  // 16 numbers; empty when there is no address
    static Bytes getIPV6AddressData();               // 16 bytes; empty when there is no address
    static std::string getLinkLocalNetmaskAddress() { return "255.255.0.0"; }
    static std::string getLinkLocalNetworkAddress() { return "169.254.0.0"; }
    static std::string getMDNSAddress() { return "224.0.0.251"; }
    // 0 no separator, 1 "-", 2 ":"; nothing for any other value or when no address can be found.
    static std::optional<std::string> getMACAddressWithDelimeter(int delimiter);
    static bool isIPV6OnlyNetwork() { return false; }
    static bool isLoopbackNetwork();
    static bool isLinkLocalNetwork();

    // The gateway of the default IPv4 route through the named interface, in network byte order;
    // 0 when that interface has no default route. False, with a POSIX error, when the routing
    // table cannot be read; false without effect for an empty name or no address place.
    static bool gatewayAddressForInterface(std::string_view interfaceName, std::uint32_t* address, Error* error = nullptr);

    // --- Address texts ---
    static bool isValidIPV4AddressString(std::string_view text);
    // True when the text begins (after white space) with an integer from 1 to 65535; the number is
    // stored in port then.
    static bool isValidPortString(std::string_view text, int* port = nullptr);
    static std::optional<std::string> addressString(std::uint32_t networkOrderAddress);
    // Nothing unless exactly 16 bytes are given.
    static std::optional<std::string> address6String(std::span<const std::uint8_t> address);
    // The address in network byte order; 0 for an empty or unparsable text (error set then).
    static std::uint32_t addressWithString(std::string_view text, Error* error = nullptr);
    static std::optional<std::array<std::uint8_t, 16>> address6WithString(std::string_view text, Error* error = nullptr);

    // --- Texts for log lines ---
    static std::string stringForSocketError(int errnoValue);
    static std::string stringForSSLErrorCode(int code);
    static std::string stringForSSLError(int code);
};
