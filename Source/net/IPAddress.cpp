/*
 * Turns host text into address bytes and classifies them. Each way of making an address ends in
 * fromSocketAddress, which reduces IPv4-mapped addresses to four bytes, so the checks and
 * comparisons need just one form per address. Reading a literal or a numeric spelling asks no
 * resolver; resolve tries the numeric reading first and then may block.
 */
#include "net/IPAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "net/TovrinNetworkInterfaces.h"

namespace {

// getaddrinfo's answers for the host, numeric only or by any means; nothing and *problem otherwise.
std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> lookUp(std::string_view host, bool numericOnly, std::string* problem) {
    std::string text(host);
    // An IPv6 address as a URL writes it.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST makes getaddrinfo fail on a name instead of looking it up.
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* results = nullptr;
    // A NUL would end the text early for getaddrinfo, which would then read an address from the
    // first part alone. Such text and an empty host are answered as unknown without a call.
    const int status = text.empty() || text.find('\0') != std::string::npos ? EAI_NONAME : ::getaddrinfo(text.c_str(), nullptr, &hints, &results);
    if (status != 0 && problem) *problem = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    // unique_ptr does not call its deleter for a null pointer, so freeaddrinfo runs only on a list
    // that was really returned.
    return {status == 0 ? results : nullptr, &::freeaddrinfo};
}

}  // namespace

std::optional<IPAddress> IPAddress::fromSocketAddress(const sockaddr* address) {
    if (!address) return std::nullopt;
    IPAddress made;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        made.bytes_.assign(v4, v4 + 4);
        return made;
    }
    if (address->sa_family != AF_INET6) return std::nullopt;
    const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        made.bytes_.assign(v6.sin6_addr.s6_addr + 12, v6.sin6_addr.s6_addr + 16);
        return made;
    }
    made.bytes_.assign(v6.sin6_addr.s6_addr, v6.sin6_addr.s6_addr + 16);
    // The scope takes part in operator==, so the same link-local address on two interfaces counts
    // as two addresses.
    made.scope_ = v6.sin6_scope_id;
    return made;
}

std::vector<IPAddress> IPAddress::resolve(std::string_view host, std::string* problem) {
    if (const std::optional<IPAddress> address = numeric(host)) return {*address};
    std::string why;
    const auto results = lookUp(host, /*numericOnly=*/false, &why);
    std::vector<IPAddress> addresses;
    for (const addrinfo* entry = results.get(); entry; entry = entry->ai_next) {
        const std::optional<IPAddress> address = fromSocketAddress(entry->ai_addr);
        // Repeated addresses are dropped while the resolver's order is kept.
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) addresses.push_back(*address);
    }
    // The reason is empty when the lookup succeeded but gave no IPv4 or IPv6 address.
    if (addresses.empty() && problem) *problem = why.empty() ? "no address" : why;
    return addresses;
}

std::optional<IPAddress> IPAddress::numeric(std::string_view host) {
    const auto results = lookUp(host, /*numericOnly=*/true, nullptr);
    return results ? fromSocketAddress(results->ai_addr) : std::nullopt;
}

std::optional<IPAddress> IPAddress::literal(std::string_view host) {
    const std::string text(host);
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
    // inet_pton only admits the spelling; numeric then builds the value, with mapped addresses
    // reduced. It also refuses text with a NUL inside, of which inet_pton saw just the beginning.
    return numeric(text);
}

std::string IPAddress::text() const {
    char buffer[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
    ::inet_ntop(isIPv4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
    std::string text(buffer);
    char name[IF_NAMESIZE] = {};
    // The index stands in for the name when the interface can no longer be named.
    if (scope_ != 0) text += "%" + std::string(::if_indextoname(scope_, name) ? name : std::to_string(scope_));
    return text;
}

std::string IPAddress::urlHost() const { return isIPv4() ? text() : "[" + text() + "]"; }

bool IPAddress::isLoopback() const {
    if (isIPv4()) return bytes_[0] == 127;
    return std::all_of(bytes_.begin(), bytes_.end() - 1, [](std::uint8_t b) { return b == 0; }) && bytes_[15] == 1;
}

bool IPAddress::isLinkLocal() const {
    if (isIPv4()) return bytes_[0] == 169 && bytes_[1] == 254;
    // The mask 0xC0 compares the top two bits of the second byte, which covers fe80 to febf.
    return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool IPAddress::isUnspecified() const {
    if (isIPv4()) return bytes_[0] == 0;
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

bool IPAddress::isMulticast() const { return isIPv4() ? bytes_[0] >= 224 && bytes_[0] < 240 : bytes_[0] == 0xFF; }

bool IPAddress::isThisMachine() const {
    if (isLoopback() || isUnspecified()) return true;
    const std::optional<TovrinNetworkInterfaces> snapshot = TovrinNetworkInterfaces::make();
    // Without the interface list nothing can be ruled out, so the address is taken for this
    // machine's own.
    if (!snapshot) return true;
    return std::any_of(snapshot->interfaces().begin(), snapshot->interfaces().end(), [&](const TovrinNetworkInterfaces::Interface& entry) {
        // Compares the bytes without the scope, so a zone in the address makes no difference.
        return entry.family != TovrinNetworkInterfaces::Family::Link && entry.address == bytes_;
    });
}
