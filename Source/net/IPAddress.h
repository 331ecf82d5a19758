#pragma once
// IPAddress: an IP address judged by what it is, not by the text that named it. "127.1",
// "2130706433", "0x7f000001", "0177.0.0.1", "0", "[::ffff:127.0.0.1]" and a name the hosts file
// maps to 127.0.0.1 are all this machine's loopback. A rule about where the hub may connect for a
// client resolves the host once, judges every address it gives, and connects to an address it
// judged (its text(), never the name again): a name whose answer changes between the judgement
// and the connection (DNS rebinding) cannot move the connection.
//
// Making one
//   IPAddress::resolve("cam.local", &problem)   every address the system resolver gives for the
//       host, in its order (an address in any spelling gives itself, without a lookup); empty, and
//       the resolver's reason in *problem, when it gives none. Blocks while the resolver works.
//   IPAddress::numeric("0x7f000001")             the address a host names without a lookup: every
//       spelling the resolver reads as one (inet_aton's IPv4 forms; IPv6, with or without
//       brackets, with a zone); nothing for a name or junk
//   IPAddress::literal("127.0.0.1")              only what inet_pton reads whole (the canonical
//       spellings, for rules that count nothing else as an address)
//   An IPv4-mapped IPv6 address is its IPv4 address.
//
// Reading
//   bytes()      4 or 16, network order          text()      "127.0.0.1", "fe80::9%eth0"
//   isIPv4()                                      urlHost()   text(), an IPv6 address in brackets
//
// What it is
//   isLoopback()      127/8, ::1
//   isLinkLocal()     169.254/16, fe80::/10
//   isUnspecified()   0/8, :: (a connection to 0.0.0.0 reaches this machine)
//   isMulticast()     224/4, ff00::/8
//   isThisMachine()   loopback, unspecified, or an address of one of this machine's interfaces
//                     (read anew at each call, in the calling thread's network namespace; when
//                     they cannot be read, every address counts as this machine's)
//
// Values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

struct sockaddr;

class IPAddress {
public:
    static std::vector<IPAddress> resolve(std::string_view host, std::string* problem);
    static std::optional<IPAddress> numeric(std::string_view host);
    static std::optional<IPAddress> literal(std::string_view host);

    const Bytes& bytes() const { return bytes_; }
    bool isIPv4() const { return bytes_.size() == 4; }
    std::string text() const;
    std::string urlHost() const;

    bool isLoopback() const;
    bool isLinkLocal() const;
    bool isUnspecified() const;
    bool isMulticast() const;
    bool isThisMachine() const;

    friend bool operator==(const IPAddress&, const IPAddress&) = default;

private:
    static std::optional<IPAddress> fromSocketAddress(const sockaddr* address);

    Bytes bytes_;
    std::uint32_t scope_ = 0;  // an IPv6 address's interface index, 0 for none
};
