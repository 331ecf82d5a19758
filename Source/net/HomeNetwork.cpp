/*
 * Answers two separate questions about a host. Whether it is a home host is decided from its text
 * and this machine's own name, and the URL check comes down to the same test once scheme and
 * authority have passed. Whether it is a neighbour is decided from the interfaces' addresses and
 * netmasks, read afresh for each question, and there a name never counts.
 */
#include "net/HomeNetwork.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <string>

#include "net/HTTPText.h"
#include "net/IPAddress.h"
#include "net/TovrinNetworkInterfaces.h"
#include "net/URL.h"

namespace {

bool isHomeIPv4(const std::uint8_t* a) {
    // The mask 0xF0 keeps the upper half of the second byte, so 172.16 to 172.31 match: 31 & 0xF0
    // is 16, while 32 & 0xF0 is 32.
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

// Loopback, link-local, unspecified, multicast or reserved: never a neighbour on the home's network.
bool isNeverNeighbour(const IPAddress& a) {
    return a.isLoopback() || a.isLinkLocal() || a.isUnspecified() || a.isMulticast() || (a.isIPv4() && a.bytes()[0] >= 240);
}

std::string ownHostName() {
    char name[256] = {};
    // One byte of the zeroed buffer is held back, so a name cut to fit is still terminated. On
    // failure the empty result makes isHomeName skip the comparison with the own name.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

bool HomeNetwork::isHomeAddressLiteral(std::string_view host) {
    const std::optional<IPAddress> address = IPAddress::literal(host);
    if (!address) return false;
    if (address->isIPv4()) return isHomeIPv4(address->bytes().data());
    // The mask 0xFE ignores the lowest bit, so first bytes 0xFC and 0xFD both count as
    // unique-local.
    return address->isLoopback() || address->isLinkLocal() || (address->bytes()[0] & 0xFE) == 0xFC;
}

bool HomeNetwork::isHomeName(std::string_view host) {
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    // One trailing dot is already gone, so "hub.local.." still ends in a dot here and is refused.
    // The bare ".local" is refused for its leading dot.
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find('\0') != std::string_view::npos) return false;
    if (equalsIgnoringASCIICase(name, "localhost") || hasSuffixIgnoringASCIICase(name, ".local")) return true;
    const std::string own = ownHostName();
    return !own.empty() && (equalsIgnoringASCIICase(name, own) || equalsIgnoringASCIICase(name, own + ".local"));
}

bool HomeNetwork::isOnInterfaceNetwork(std::string_view host) {
    const std::optional<IPAddress> address = IPAddress::literal(host);
    return address && isOnInterfaceNetwork(*address);
}

bool HomeNetwork::isOnInterfaceNetwork(const IPAddress& neighbour) {
    if (isNeverNeighbour(neighbour)) return false;
    const Bytes& address = neighbour.bytes();
    const std::optional<TovrinNetworkInterfaces> snapshot = TovrinNetworkInterfaces::make();
    if (!snapshot) return false;
    // Gathered over the whole list instead of returned at the first match, because a later entry
    // may show that the address is this machine's own, which must answer false.
    bool onNetwork = false;
    for (const TovrinNetworkInterfaces::Interface& entry : snapshot->interfaces()) {
        if (entry.family == TovrinNetworkInterfaces::Family::Link || entry.address.size() != address.size()) continue;
        // This machine itself: its services answer there as on its loopback.
        if (entry.address == address) return false;
        if (entry.isLoopback() || !(entry.flags & IFF_UP) || entry.netmask.size() != address.size()) continue;
        bool inside = true, hostAllOnes = true, hostAllZeros = true, hasHostBits = false;
        for (std::size_t i = 0; i < address.size(); ++i) {
            const std::uint8_t mask = entry.netmask[i], hostBits = static_cast<std::uint8_t>(~mask);
            inside = inside && (address[i] & mask) == (entry.address[i] & mask);
            hasHostBits = hasHostBits || hostBits != 0;
            hostAllOnes = hostAllOnes && (address[i] & hostBits) == hostBits;
            hostAllZeros = hostAllZeros && (address[i] & hostBits) == 0;
        }
        // An IPv4 network's own address and its broadcast name every host, or none.
        const bool networkOrBroadcast = address.size() == 4 && hasHostBits && (hostAllOnes || hostAllZeros);
        onNetwork = onNetwork || (inside && hasHostBits && !networkOrBroadcast);
    }
    return onNetwork;
}

bool HomeNetwork::isHomeHost(std::string_view host) { return isHomeAddressLiteral(host) || isHomeName(host); }

bool HomeNetwork::isHomeNetworkURL(std::string_view text) {
    const std::optional<URL> url = URL::URLWithString(text);
    if (!url || !url->hasAuthority()) return false;
    if (!equalsIgnoringASCIICase(url->scheme(), "http") && !equalsIgnoringASCIICase(url->scheme(), "https")) return false;
    const std::string& host = url->encodedHost();
    return !host.empty() && host.find('%') == std::string::npos && isHomeHost(host);
}
