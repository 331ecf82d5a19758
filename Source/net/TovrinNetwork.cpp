/*
 * Answers questions about the host's place on its network from the kernel's route tables and from
 * interface snapshots, and converts addresses to and from text. An address query runs in two
 * steps: getPrimaryInterfaceWithAddressType settles which interface name counts, then
 * findAddressType searches a snapshot for an entry under that name. The steps read the system
 * separately, so an interface that disappears between them gives no answer. Two results outlive a
 * call: the MAC text, shared by the threads under a mutex, and the primary IPv4 network, held per
 * thread.
 */
#include "net/TovrinNetwork.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include "foundation/DataHelpers.h"
#include "foundation/StringDisplay.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/NetworkChanges.h"
#include "net/TovrinNetworkInterfaces.h"
#include "platform/Format.h"

namespace {

constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
constexpr const char* kNetworkErrorDomain = "TovrinNetwork";
// All bits are set, so the value reads the same in either byte order and can be compared with
// network-order addresses directly.
constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;  // 255.255.255.255, which counts as unparsable

// --- Routing tables ------------------------------------------------------------------------------
// The calling thread's view (/proc/thread-self), so that a thread that entered another network
// namespace reads that namespace's routes; /proc/net for kernels without it.

std::ifstream openProcNet(const char* file) {
    std::ifstream in(std::string("/proc/thread-self/net/") + file);
    // A successful open() clears the failure left by the first attempt, so callers only need to
    // test the returned stream.
    if (!in) in.open(std::string("/proc/net/") + file);
    return in;
}

struct IPv4Route {
    std::string interfaceName;
    std::uint32_t destination = 0;  // network byte order, as are gateway and mask
    std::uint32_t gateway = 0;
    std::uint32_t mask = 0;
    unsigned flags = 0;
    unsigned long metric = 0;

    bool isUsableDefault() const {
        return destination == 0 && mask == 0 && (flags & RTF_UP) && !(flags & RTF_REJECT);
    }
};

// /proc/net/route: a header line, then "Iface Destination Gateway Flags RefCnt Use Metric Mask ...",
// the addresses as the hex of their network-order bits.
std::optional<std::vector<IPv4Route>> readIPv4Routes(Error* error) {
    std::ifstream in = openProcNet("route");
    std::string line;
    if (!in || !std::getline(in, line)) {
        // EIO fills in when errno is 0, for instance when the file opens but has no header line,
        // so the error does not carry the code for success.
        Error::set(error, kPOSIXErrorDomain, errno ? errno : EIO, "Failed to request routing table entries");
        return std::nullopt;
    }
    std::vector<IPv4Route> routes;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        IPv4Route route;
        std::string destination, gateway, flags, refCount, use, metric, mask;
        // A row with fewer than eight fields is skipped without failing the whole read. Fields
        // after the mask are ignored.
        if (!(fields >> route.interfaceName >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        route.destination = static_cast<std::uint32_t>(std::strtoul(destination.c_str(), nullptr, 16));
        route.gateway = static_cast<std::uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        route.flags = static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 16));
        // The metric is the one decimal number parsed here; reading it as hex would turn 100 into
        // 256 and distort the comparison between routes.
        route.metric = std::strtoul(metric.c_str(), nullptr, 10);
        route.mask = static_cast<std::uint32_t>(std::strtoul(mask.c_str(), nullptr, 16));
        routes.push_back(std::move(route));
    }
    return routes;
}

// /proc/net/ipv6_route: "dest plen src plen nexthop metric refcnt use flags iface", hex fields.
std::optional<std::string> ipv6DefaultRouteInterface(Error* error) {
    std::ifstream in = openProcNet("ipv6_route");
    if (!in) {
        Error::set(error, kPOSIXErrorDomain, errno ? errno : EIO, "Failed to request routing table entries");
        return std::nullopt;
    }
    // This table has no header line, so an empty file is no error: the result is then empty and
    // error stays untouched, which is how the caller tells "no default route" from "cannot read".
    std::optional<std::string> best;
    unsigned long bestMetric = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, prefixLength, source, sourceLength, nextHop, metric, refCount, use, flags, name;
        if (!(fields >> destination >> prefixLength >> source >> sourceLength >> nextHop >> metric >> refCount >> use >> flags >> name)) continue;
        const unsigned long routeFlags = std::strtoul(flags.c_str(), nullptr, 16);
        // The zero prefix length is needed as well as the zero address: all zeros with length 80
        // (hex for 128) is the single address ::, not the default route ::/0.
        const bool isDefault = destination.find_first_not_of('0') == std::string::npos && prefixLength == "00";
        // The kernel can list a rejecting ::/0 entry on the loopback device. Without the flag
        // test, a host with no IPv6 route could get that device as its primary interface.
        if (!isDefault || !(routeFlags & RTF_UP) || (routeFlags & RTF_REJECT)) continue;
        // Unlike the IPv4 table, this one prints the metric in hex: 00000400 is 1024.
        const unsigned long routeMetric = std::strtoul(metric.c_str(), nullptr, 16);
        // The strict comparison keeps the first route listed when metrics are equal.
        if (!best || routeMetric < bestMetric) {
            best = name;
            bestMetric = routeMetric;
        }
    }
    return best;
}

// The interface the kernel sends to for addresses off the local networks: the usable default
// route with the lowest metric.
std::optional<std::string> defaultRouteInterface(int type, Error* error) {
    // Any kind other than IPv6 is looked up in the IPv4 table. The result is empty both when
    // reading fails and when no default route exists; only the first case fills in error.
    if (type == TovrinNetwork::AddressTypeIPv6) return ipv6DefaultRouteInterface(error);
    const auto routes = readIPv4Routes(error);
    if (!routes) return std::nullopt;
    // Points into routes, which lives until the return; the name is copied out before the vector
    // is destroyed.
    const IPv4Route* best = nullptr;
    for (const auto& route : *routes) {
        if (route.isUsableDefault() && (!best || route.metric < best->metric)) best = &route;
    }
    if (!best) return std::nullopt;
    return best->interfaceName;
}

// --- Address search ------------------------------------------------------------------------------

std::optional<std::string> textOfAddress(const Bytes& address) {
    if (address.size() == 4) {
        std::uint32_t networkOrder = 0;
        // Copying the bytes as they lie keeps them in network order on any machine, as
        // addressString expects. Building the number with shifts would need a swap on
        // little-endian hosts.
        std::copy(address.begin(), address.end(), reinterpret_cast<std::uint8_t*>(&networkOrder));
        return TovrinNetwork::addressString(networkOrder);
    }
    return TovrinNetwork::address6String(address);
}

// Tests for fe80::/10, whose prefix ends two bits into the second byte, hence the mask 0xC0. So
// fe80 to febf match, while fec0 does not, because 0xC0 & 0xC0 is 0xC0 and not 0x80.
bool isLinkLocalIPv6(const Bytes& address) {
    return address.size() == 16 && address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
}

std::optional<std::uint32_t> parseUsableIPv4(const std::optional<std::string>& text) {
    if (!text || !TovrinNetwork::isValidIPV4AddressString(*text)) return std::nullopt;
    const std::uint32_t address = TovrinNetwork::addressWithString(*text);
    if (address == kNoAddress) return std::nullopt;
    return address;
}

std::vector<std::string> validInterfaceNamesForType(int type) {
    // The primary interface stands alone in the list, so if it has no address of the kind, the
    // search ends empty and does not move on to another interface. The fallback names are used
    // only when no primary was found.
    if (auto primary = TovrinNetwork::getPrimaryInterfaceWithAddressType(type)) return {*primary};
    const auto snapshot = TovrinNetworkInterfaces::make();
    return snapshot ? snapshot->fallbackInterfaceNames() : std::vector<std::string>{};
}

std::vector<int> octetsOfDottedText(const std::optional<std::string>& text) {
    std::vector<int> octets;
    if (!text) return octets;
    std::istringstream parts(*text);
    std::string part;
    while (std::getline(parts, part, '.')) octets.push_back(std::atoi(part.c_str()));
    return octets;
}

// Keeps the low eight bits of each number. Octets are already 0 to 255 and pass unchanged; 256
// would become 0.
Bytes lowBytesOf(const std::vector<int>& numbers) {
    Bytes bytes;
    for (int number : numbers) bytes.push_back(static_cast<std::uint8_t>(number & 0xFF));
    return bytes;
}

// --- MAC address ---------------------------------------------------------------------------------

std::mutex macCacheMutex;
// Read and written only with macCacheMutex held. It is empty until a read succeeds and is not
// replaced afterwards; the other separators are derived from this dashed form.
std::optional<std::string> cachedMACText;  // "00-11-22-AA-BB-CC"

// Needs at least six bytes. The addresses passed in have exactly six, either checked by
// isUsableMAC or cut to that length by machineDerivedMAC.
std::string dashedMACText(const Bytes& mac) {
    return stringWithFormat("%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// A host without any hardware address (a container with only tunnels) still needs a stable
// identity: a locally administered unicast address made from the machine's identifier.
std::optional<Bytes> machineDerivedMAC() {
    std::ifstream in("/etc/machine-id");
    std::string machineID;
    if (!in || !std::getline(in, machineID) || machineID.empty()) return std::nullopt;
    // The same identifier hashes to the same digest, so the address survives restarts. Only the
    // first six digest bytes are kept.
    Bytes mac = sha256Digest(bytesFromString(machineID));
    mac.resize(6);
    // Setting bit 0x02 marks the address as locally administered and clearing bit 0x01 makes it
    // unicast. A first byte of 0x5D becomes 0x5F and then 0x5E.
    mac[0] = static_cast<std::uint8_t>((mac[0] | 0x02) & ~0x01);
    return mac;
}

// Tries the primary interface, then the first usable hardware address elsewhere, then the machine
// identifier. A failed snapshot returns at once without trying the identifier, so a passing
// failure cannot fix a derived address as the identity for the run.
std::optional<std::string> readMACText() {
    const auto snapshot = TovrinNetworkInterfaces::make();
    if (!snapshot) return std::nullopt;
    const auto primary = TovrinNetwork::getPrimaryInterface();
    std::optional<Bytes> mac = primary ? snapshot->macAddress(*primary) : std::nullopt;
    if (!mac) {
        mac = snapshot->firstMACAddress();
        if (mac) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "getMACAddress: primary interface %@ has no hardware address, using %@",
                             primary.value_or("(null)"), dashedMACText(*mac));
        }
    }
    if (!mac) {
        mac = machineDerivedMAC();
        if (!mac) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "getMACAddress: no interface has a hardware address");
            return std::nullopt;
        }
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "getMACAddress: no interface has a hardware address, using %@ from the machine identifier",
                         dashedMACText(*mac));
    }
    return dashedMACText(*mac);
}

}  // namespace

// --- Primary interface -----------------------------------------------------------------------------

std::optional<std::string> TovrinNetwork::getPrimaryInterface() { return getPrimaryInterfaceWithAddressType(AddressTypeIPv4); }

std::optional<std::string> TovrinNetwork::getPrimaryInterfaceWithAddressType(int type) {
    // Read again on each call, so a changed variable takes effect without a restart. An empty
    // value counts as unset.
    const char* configured = std::getenv(interfaceEnvironmentVariable);
    if (configured && *configured) {
        const auto snapshot = TovrinNetworkInterfaces::make();
        // The interface only has to exist; whether it holds an address of the requested kind is
        // not checked. An unknown name is logged and the search goes on with the routes.
        if (snapshot && snapshot->containsInterface(configured)) return std::string(configured);
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "primaryInterfaceName: configured interface %@ (%@) not found", configured,
                         interfaceEnvironmentVariable);
    }

    // The netmask and broadcast kinds have no routing table of their own, so they skip the route
    // lookup but still reach the fallback below. A number outside the four kinds finds nothing
    // there either.
    if (type != AddressTypeIPv4 && type != AddressTypeIPv6) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "primaryInterfaceName: invalid address type requested");
    } else {
        Error error;
        if (auto name = defaultRouteInterface(type, &error)) return name;
        // An empty description means the table was read but holds no usable default route, which
        // is normal on an isolated network and is not logged.
        if (!error.description.empty()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "primaryInterfaceName: failed to read the routing table: %@", error);
        }
    }

    const auto snapshot = TovrinNetworkInterfaces::make();
    if (!snapshot) return std::nullopt;
    // Names are tried one at a time because findAddressType returns the address and not the name
    // it was found under.
    for (const auto& name : snapshot->fallbackInterfaceNames()) {
        if (findAddressType(type, &*snapshot, {name})) return name;
    }
    return std::nullopt;
}

std::vector<std::string> TovrinNetwork::validInterfaceNames() { return validInterfaceNamesForType(AddressTypeIPv4); }

// A candidate is an entry of the kind's family whose name is listed; for IPv4 it must also have a
// netmask and a broadcast or destination address. The earliest-listed name wins; among entries of
// one name, the first in the system's order (for IPv6, the first that is not link-local).
std::optional<std::string> TovrinNetwork::findAddressType(int type, const TovrinNetworkInterfaces* interfaces,
                                                          const std::vector<std::string>& validInterfaceNames,
                                                          std::vector<int>* outAddressOctets) {
    // Cleared before the first early return, so no failure leaves octets from an earlier call
    // behind.
    if (outAddressOctets) outAddressOctets->clear();
    // The range test relies on the kinds being numbered without gaps from AddressTypeIPv4 (0) to
    // AddressTypeIPv6 (3).
    if (!interfaces || validInterfaceNames.empty() || type < AddressTypeIPv4 || type > AddressTypeIPv6) return std::nullopt;
    const bool wantsIPv6 = type == AddressTypeIPv6;

    const TovrinNetworkInterfaces::Interface* winner = nullptr;
    std::size_t winnerRank = validInterfaceNames.size();
    // Decides whether an entry replaces the current winner. With names {eth0, wlan0}, a wlan0
    // entry (rank 1) seen first gives way to an eth0 entry (rank 0). For IPv6, fe80::1 on eth0
    // then gives way to 2001:db8::5 on eth0, but a later address that is not link-local does not
    // displace that one.
    auto preferable = [&](const TovrinNetworkInterfaces::Interface& entry, std::size_t rank) {
        if (!winner || rank < winnerRank) return true;
        return rank == winnerRank && wantsIPv6 && isLinkLocalIPv6(winner->address) && !isLinkLocalIPv6(entry.address);
    };
    for (const auto& entry : interfaces->interfaces()) {
        // Finds the first position of the name, so a name listed twice ranks by its earlier place.
        const auto listed = std::find(validInterfaceNames.begin(), validInterfaceNames.end(), entry.name);
        if (listed == validInterfaceNames.end()) continue;
        if (wantsIPv6) {
            // The length checks ensure that whichever field becomes the answer below holds a whole
            // address: 16 bytes for IPv6, 4 for each IPv4 field.
            if (entry.family != TovrinNetworkInterfaces::Family::IPv6 || entry.address.size() != 16) continue;
        } else if (entry.family != TovrinNetworkInterfaces::Family::IPv4 || entry.address.size() != 4 ||
                   entry.netmask.size() != 4 || entry.broadcastOrDestination.size() != 4) {
            continue;
        }
        const auto rank = static_cast<std::size_t>(listed - validInterfaceNames.begin());
        if (preferable(entry, rank)) {
            // Points into the caller's snapshot, which therefore has to stay alive until this
            // method returns.
            winner = &entry;
            winnerRank = rank;
        }
    }
    if (!winner) return std::nullopt;

    const Bytes* answer = &winner->address;
    if (type == AddressTypeNetmask) answer = &winner->netmask;
    if (type == AddressTypeBroadcast) {
        // The flag is tested on the winner only after the choice is made, so a winner without it
        // ends the search and no lower-ranked interface is tried.
        if (!winner->hasBroadcastOrPointToPointFlag()) return std::nullopt;
        answer = &winner->broadcastOrDestination;
    }
    auto text = textOfAddress(*answer);
    // Octets are stored only along with a text, so the list and the returned value are filled
    // together or not at all.
    if (text && outAddressOctets) outAddressOctets->assign(answer->begin(), answer->end());
    return text;
}

// --- The primary interface's addresses --------------------------------------------------------------

namespace {
std::optional<std::string> primaryAddressOfType(int type) {
    // A netmask or broadcast request picks its interface by the IPv4 kind, so it describes the
    // same interface as getIPAddress() would.
    const auto names = validInterfaceNamesForType(type == TovrinNetwork::AddressTypeIPv6 ? type : TovrinNetwork::AddressTypeIPv4);
    const auto snapshot = TovrinNetworkInterfaces::make();
    return TovrinNetwork::findAddressType(type, snapshot ? &*snapshot : nullptr, names);
}
}  // namespace

std::optional<std::string> TovrinNetwork::getIPAddress() { return primaryAddressOfType(AddressTypeIPv4); }

std::optional<std::string> TovrinNetwork::getNetmaskAddress() { return primaryAddressOfType(AddressTypeNetmask); }

namespace {
// Both searches run over one snapshot with the same names, and the IPv4 rules for choosing an
// entry do not depend on which field is wanted. Address and netmask thus come from the same entry;
// separate snapshots could pair an old address with a new mask.
std::optional<TovrinNetwork::IPv4Network> readPrimaryIPv4Network() {
    const auto names = validInterfaceNamesForType(TovrinNetwork::AddressTypeIPv4);
    const auto snapshot = TovrinNetworkInterfaces::make();
    const TovrinNetworkInterfaces* interfaces = snapshot ? &*snapshot : nullptr;
    const auto address = parseUsableIPv4(TovrinNetwork::findAddressType(TovrinNetwork::AddressTypeIPv4, interfaces, names));
    const auto netmask = parseUsableIPv4(TovrinNetwork::findAddressType(TovrinNetwork::AddressTypeNetmask, interfaces, names));
    if (!address || !netmask) return std::nullopt;
    return TovrinNetwork::IPv4Network{*address, *netmask};
}
}  // namespace

std::optional<TovrinNetwork::IPv4Network> TovrinNetwork::getPrimaryIPv4Network() {
    // Asked for every peer that connects: read anew only when the kernel reports a change, or
    // another interface is configured. Per thread, as each thread reads its own namespace.
    thread_local NetworkChanges changes;
    thread_local std::optional<std::string> configured;
    thread_local std::optional<IPv4Network> network;
    const char* configuredNow = std::getenv(interfaceEnvironmentVariable);
    // Copied into a string because the pointer from getenv may not stay valid once the environment
    // changes.
    const std::optional<std::string> configuring = configuredNow ? std::optional<std::string>(configuredNow) : std::nullopt;
    // The question about kernel changes stands first so that || puts it on every call, even when
    // the variable has changed too.
    if (changes.changedSinceLastAsked() || configuring != configured) {
        // An empty result is kept like any other, so a host without a network is not searched
        // again for each peer.
        network = readPrimaryIPv4Network();
        configured = configuring;
    }
    return network;
}

std::optional<std::string> TovrinNetwork::getNetworkAddress() {
    const auto network = getPrimaryIPv4Network();
    if (!network) return std::nullopt;
    return addressString(network->address & network->netmask);
}

std::optional<std::string> TovrinNetwork::getBroadcastAddress() {
    const auto network = getPrimaryIPv4Network();
    if (!network) return std::nullopt;
    return addressString((network->address & network->netmask) | ~network->netmask);
}

std::optional<std::string> TovrinNetwork::getGatewayAddress() {
    const auto interfaceName = getPrimaryInterface();
    std::uint32_t gateway = 0;
    Error error;
    // Without a primary interface the lookup is not run, so error stays empty and the log line
    // shows "(null)" for both values.
    if (!interfaceName || !gatewayAddressForInterface(*interfaceName, &gateway, &error)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "getGatewayAddress: failed for interface %@ with error %@",
                         interfaceName.value_or("(null)"), error.description.empty() ? std::string("(null)") : error.text());
        return std::nullopt;
    }
    if (gateway == kNoAddress) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "getGatewayAddress: invalid gateway address");
        return std::nullopt;
    }
    return addressString(gateway);
}

bool TovrinNetwork::gatewayAddressForInterface(std::string_view interfaceName, std::uint32_t* address, Error* error) {
    // This false leaves error untouched, so a caller cannot count on a description after every
    // failure.
    if (interfaceName.empty() || !address) return false;
    const auto routes = readIPv4Routes(error);
    if (!routes) return false;
    const IPv4Route* best = nullptr;
    for (const auto& route : *routes) {
        if (route.interfaceName != interfaceName || !route.isUsableDefault() || !(route.flags & RTF_GATEWAY)) continue;
        if (!best || route.metric < best->metric) best = &route;
    }
    *address = best ? best->gateway : 0;
    return true;
}

// Goes through the dotted text, which works for IPv4 only; the IPv6 counterpart takes the raw
// bytes from findAddressType because "::" leaves out groups.
std::vector<int> TovrinNetwork::getIPAddressOctets() { return octetsOfDottedText(getIPAddress()); }

Bytes TovrinNetwork::getIPAddressData() { return lowBytesOf(getIPAddressOctets()); }

std::optional<std::string> TovrinNetwork::getIPV6Address() { return primaryAddressOfType(AddressTypeIPv6); }

std::vector<int> TovrinNetwork::getIPV6AddressOctets() {
    const auto names = validInterfaceNamesForType(AddressTypeIPv6);
    const auto snapshot = TovrinNetworkInterfaces::make();
    std::vector<int> octets;
    findAddressType(AddressTypeIPv6, snapshot ? &*snapshot : nullptr, names, &octets);
    return octets;
}

Bytes TovrinNetwork::getIPV6AddressData() { return lowBytesOf(getIPV6AddressOctets()); }

std::optional<std::string> TovrinNetwork::getMACAddressWithDelimeter(int delimiter) {
    if (delimiter < 0 || delimiter > 2) return std::nullopt;
    std::optional<std::string> text;
    {
        // The lock covers only the copy, so callers do not wait while another thread reads
        // interfaces and files.
        std::lock_guard lock(macCacheMutex);
        text = cachedMACText;
    }
    if (!text) {
        // Read outside the lock; concurrent first calls compute the same text.
        text = readMACText();
        // A failure is not stored, so the next call tries again.
        if (!text) return std::nullopt;
        std::lock_guard lock(macCacheMutex);
        // The first thread to store wins and the others take its text, so all callers agree even
        // if the interfaces changed between two concurrent reads.
        if (!cachedMACText) cachedMACText = text;
        text = cachedMACText;
    }
    // Edits the local copy; the cached text keeps its dashes for later calls with another
    // delimiter.
    if (delimiter == 0) std::erase(*text, '-');
    if (delimiter == 2) std::replace(text->begin(), text->end(), '-', ':');
    return text;
}

bool TovrinNetwork::isLoopbackNetwork() {
    const auto name = getPrimaryInterface();
    // Judged by the start of the interface's name; having no primary interface gives false.
    return name && name->starts_with("lo");
}

bool TovrinNetwork::isLinkLocalNetwork() {
    const auto address = getIPAddress();
    if (!address) return false;
    return (addressWithString(*address) & addressWithString(getLinkLocalNetmaskAddress())) ==
           addressWithString(getLinkLocalNetworkAddress());
}

// --- Address texts -----------------------------------------------------------------------------------

bool TovrinNetwork::isValidIPV4AddressString(std::string_view text) { return ::isValidIPV4AddressString(text); }

// Scans white space, one optional sign and then digits, and ignores what follows: " 8080/tcp"
// gives 8080 and "+80" gives 80, while "-80", "+-80" and "0" are refused. On false, port is left
// as it was.
bool TovrinNetwork::isValidPortString(std::string_view text, int* port) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    long value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // Clamping at each digit keeps an overlong number out of range instead of letting it wrap
        // to a valid port. With a 64-bit long, "99999999999" ends at 2147483647 and is refused.
        value = std::min<long>(value * 10 + (text[at] - '0'), INT_MAX);  // saturates, as a scanner does
    }
    if (negative || value < 1 || value > 65535) return false;
    if (port) *port = static_cast<int>(value);
    return true;
}

std::optional<std::string> TovrinNetwork::addressString(std::uint32_t networkOrderAddress) {
    in_addr address{};
    address.s_addr = networkOrderAddress;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> TovrinNetwork::address6String(std::span<const std::uint8_t> address) {
    // Must come before the copy, which writes the whole span into a 16-byte array.
    if (address.size() != 16) return std::nullopt;
    in6_addr binary{};
    std::copy(address.begin(), address.end(), binary.s6_addr);
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &binary, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::uint32_t TovrinNetwork::addressWithString(std::string_view text, Error* error) {
    in_addr address{};
    // The view need not end in a zero byte, which inet_pton requires, hence the temporary string.
    // The call accepts only four full decimal parts, so "10.1" is refused.
    if (text.empty() || inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) {
        Error::set(error, kNetworkErrorDomain, EINVAL, stringWithFormat("not an IPv4 address: \"%@\"", text));
        return 0;
    }
    return address.s_addr;
}

std::optional<std::array<std::uint8_t, 16>> TovrinNetwork::address6WithString(std::string_view text, Error* error) {
    in6_addr address{};
    // Accepts the shortened forms: "fe80::1" becomes FE 80, thirteen zero bytes and 01. A zone
    // suffix, as in "fe80::1%eth0", is not part of the address and makes the text unparsable.
    if (text.empty() || inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) {
        Error::set(error, kNetworkErrorDomain, EINVAL, stringWithFormat("not an IPv6 address: \"%@\"", text));
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::copy(std::begin(address.s6_addr), std::end(address.s6_addr), bytes.begin());
    return bytes;
}

// --- Texts for log lines ---------------------------------------------------------------------------------

std::string TovrinNetwork::stringForSocketError(int errnoValue) {
    return stringWithFormat("socket error: %@", stringWithErrnoValue(errnoValue));
}

std::string TovrinNetwork::stringForSSLErrorCode(int code) {
    // The numbers are the results of OpenSSL's SSL_get_error, written out because <openssl/err.h>
    // does not declare their names. Higher values fall to "unknown".
    switch (code) {
        case 0: return "success";
        case 1: return "ssl";
        case 2: return "want read";
        case 3: return "want write";
        case 4: return "want X.509 lookup";
        case 5: return "syscall";
        case 6: return "zero return";
        case 7: return "want connect";
        case 8: return "want accept";
        default: return "unknown";
    }
}

std::string TovrinNetwork::stringForSSLError(int code) {
    char text[120] = {};
    // The _n form writes into the local buffer and cuts the text to fit, always ending it with a
    // zero byte.
    ERR_error_string_n(static_cast<unsigned long>(code), text, sizeof text);
    return stringWithFormat("ssl error: %s (%@)", text, stringForSSLErrorCode(code));
}
