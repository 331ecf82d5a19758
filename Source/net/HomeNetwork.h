#pragma once
// HomeNetwork: whether a host, a URL or a web page's origin belongs to the home network. The
// whole host text decides, as written: an address literal counts only when inet_pton reads all of
// it ("127.0.0.1.attacker.example" and "127.0.0.1." are names, not addresses), and a name only when
// it can mean nothing but this machine or one of the home network. Nothing is resolved: what a
// name resolves to can change between the check and its use.
//
//   HomeNetwork::isHomeAddressLiteral("192.168.1.20")   true for loopback, private (10/8,
//       172.16/12, 192.168/16), link-local (169.254/16, fe80::/10) and unique-local (fc00::/7)
//       addresses; an IPv4-mapped IPv6 address counts by its IPv4 address
//   HomeNetwork::isHomeName("hub.local")                true for "localhost", a ".local" name, and
//       this machine's host name or its ".local" form (any case, one trailing dot)
//   HomeNetwork::isHomeHost(host)                       either of the two
//   HomeNetwork::isOnInterfaceNetwork("192.168.1.77")   an address literal on the network of one
//       of this machine's interfaces that are up (by its netmask): a neighbour, as a source the hub
//       may be asked to fetch from. Never this machine's own addresses, loopback, link-local,
//       multicast, or an IPv4 network's own or broadcast address; names never count. Reads the
//       interfaces anew at each call (of the calling thread's network namespace). The same for an
//       address already judged (IPAddress.h), in whatever spelling it came.
//   HomeNetwork::isHomeNetworkURL("http://[fe80::1]:8080/x")
//       an http or https URL, or a web page's origin, whose host is a home host; a host written
//       with percent escapes never counts (no browser sends one)
//
// Any thread.

#include <string_view>

class IPAddress;

class HomeNetwork {
public:
    static bool isHomeAddressLiteral(std::string_view host);
    static bool isHomeName(std::string_view host);
    static bool isHomeHost(std::string_view host);
    static bool isOnInterfaceNetwork(std::string_view host);
    static bool isOnInterfaceNetwork(const IPAddress& address);
    static bool isHomeNetworkURL(std::string_view url);
};
