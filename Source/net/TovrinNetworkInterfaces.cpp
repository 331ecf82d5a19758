/*
 * Copies the system's interface list into entries of its own and answers name and hardware-address
 * questions from that copy. make() walks the getifaddrs list once, keeps the IPv4, IPv6 and
 * link-layer entries in the system's order and frees the list; the queries then only read the
 * entries. The system lists an interface once per address, so one name can head several entries.
 */
#include "net/TovrinNetworkInterfaces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

Bytes bytesOf(const void* start, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(start);
    return Bytes(bytes, bytes + length);
}

// The address bytes of a socket address of the entry's family; empty for another family.
Bytes addressBytes(const sockaddr* address, int family) {
    // A missing netmask or broadcast address arrives as null and becomes an empty value, which
    // findAddressType later rejects by its length.
    if (!address || address->sa_family != family) return {};
    if (family == AF_INET) return bytesOf(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    if (family == AF_INET6) return bytesOf(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return {};
}

// Loopback reports six zero bytes and some tunnels report no bytes or another length; none of
// these can identify a host.
bool isUsableMAC(const Bytes& address) {
    return address.size() == 6 && std::any_of(address.begin(), address.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

bool TovrinNetworkInterfaces::Interface::isLoopback() const { return (flags & IFF_LOOPBACK) != 0; }

bool TovrinNetworkInterfaces::Interface::hasBroadcastOrPointToPointFlag() const {
    return (flags & (IFF_BROADCAST | IFF_POINTOPOINT)) != 0;
}

std::optional<TovrinNetworkInterfaces> TovrinNetworkInterfaces::make() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "TovrinNetwork: error %d reading network interfaces", errno);
        return std::nullopt;
    }
    std::vector<Interface> entries;
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        // An interface without an address can be listed with a null ifa_addr, which must be
        // skipped before its family is read.
        if (!item->ifa_addr || !item->ifa_name) continue;
        Interface entry;
        entry.name = item->ifa_name;
        entry.flags = item->ifa_flags;
        const int family = item->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) {
            entry.family = family == AF_INET ? Family::IPv4 : Family::IPv6;
            entry.address = addressBytes(item->ifa_addr, family);
            entry.netmask = addressBytes(item->ifa_netmask, family);
            // glibc keeps the broadcast and the point-to-point destination in one field.
            entry.broadcastOrDestination = addressBytes(item->ifa_broadaddr, family);
        } else if (family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            entry.family = Family::Link;
            // sll_addr has room for 8 bytes, but sll_halen can state more, as with InfiniBand's
            // 20. The limit keeps the copy inside the field; an address cut this way has 8 bytes
            // and fails isUsableMAC.
            entry.address = bytesOf(link->sll_addr, std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr));
        } else {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    // The entries hold copies of the names and bytes, so nothing points into the list once it is
    // freed.
    freeifaddrs(list);
    return TovrinNetworkInterfaces(std::move(entries));
}

std::vector<std::string> TovrinNetworkInterfaces::fallbackInterfaceNames() const {
    std::vector<std::string> names;
    std::vector<std::string> loopbacks;
    for (const auto& entry : interfaces_) {
        auto& into = entry.isLoopback() ? loopbacks : names;
        // Each name is added once, at its first appearance: entries lo, eth0, wlan0, eth0 give
        // eth0, wlan0, lo.
        if (std::find(into.begin(), into.end(), entry.name) == into.end()) into.push_back(entry.name);
    }
    names.insert(names.end(), loopbacks.begin(), loopbacks.end());
    return names;
}

std::optional<Bytes> TovrinNetworkInterfaces::macAddress(std::string_view name) const {
    for (const auto& entry : interfaces_) {
        // The name also appears on IP entries, so the family test is what keeps an IP address from
        // being returned as hardware.
        if (entry.family == Family::Link && entry.name == name && isUsableMAC(entry.address)) return entry.address;
    }
    return std::nullopt;
}

std::optional<Bytes> TovrinNetworkInterfaces::firstMACAddress() const {
    for (const auto& entry : interfaces_) {
        if (entry.family == Family::Link && !entry.isLoopback() && isUsableMAC(entry.address)) return entry.address;
    }
    return std::nullopt;
}

// Matches entries of any family, so an interface that is down or has no IP address still counts if
// its link entry is listed.
bool TovrinNetworkInterfaces::containsInterface(std::string_view name) const {
    return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const Interface& entry) { return entry.name == name; });
}
