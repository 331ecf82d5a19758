/*
 * Derives names from a service instance and decodes two raw byte formats, the TXT record and the
 * socket address.
 */
#include "discovery/DNSSD.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "net/TovrinNetwork.h"

// The type already ends in a dot, so none is added before the domain: "Player", "_daap._tcp." and
// "local." give "Player._daap._tcp.local.".
std::string DNSSDNetService::identity() const { return name() + "." + type() + domain(); }

Dictionary DNSSDNetService::recordEntry() const { return Dictionary::make({{"name", name()}, {"type", type()}, {"domain", domain()}}); }

std::vector<std::pair<std::string, Bytes>> DNSSDNetService::dictionaryFromTXTRecordData(const Bytes& txt) {
    std::vector<std::pair<std::string, Bytes>> entries;
    std::size_t at = 0;
    while (at < txt.size()) {
        // Each entry is a length byte followed by that many bytes: 3, "a=1" gives key "a" with
        // value "1" and moves on by 4.
        const std::size_t length = txt[at];
        if (at + 1 + length > txt.size()) break;
        const auto begin = txt.begin() + static_cast<std::ptrdiff_t>(at + 1);
        const auto end = begin + static_cast<std::ptrdiff_t>(length);
        at += 1 + length;
        const auto equals = std::find(begin, end, static_cast<std::uint8_t>('='));
        std::string key(begin, equals);
        // Covers zero-length strings and those starting with "=".
        if (key.empty()) continue;
        const bool known = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
        if (!known) entries.emplace_back(std::move(key), equals == end ? Bytes() : Bytes(equals + 1, end));
    }
    return entries;
}

std::optional<std::string> DNSSDNetService::ipv4AddressOf(const Bytes& socketAddress) {
    // The size check must precede the copy, which reads a whole sockaddr_in.
    if (socketAddress.size() != sizeof(sockaddr_in)) return std::nullopt;
    sockaddr_in address{};
    std::memcpy(&address, socketAddress.data(), sizeof(address));
    if (address.sin_family != AF_INET) return std::nullopt;
    return TovrinNetwork::addressString(address.sin_addr.s_addr);
}
