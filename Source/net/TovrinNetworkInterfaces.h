#pragma once
// TovrinNetworkInterfaces: one snapshot of the host's interface address list (getifaddrs), taken
// when the object is made. Nothing is cached between snapshots: take a new one for every question,
// so that answers follow address changes at once.
//
//   auto snapshot = TovrinNetworkInterfaces::make();        // nothing when the list cannot be read
//   for (const auto& entry : snapshot->interfaces()) ...     // the system's order
//
// Entries come as the system lists them: one per IPv4 address, one per IPv6 address, and one
// link-layer entry per interface that carries its hardware (MAC) address. Addresses are raw bytes
// in network order: 4 for IPv4, 16 for IPv6, the hardware address for link-layer entries.
// The snapshot reflects the network namespace of the calling thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class TovrinNetworkInterfaces {
public:
    enum class Family { IPv4, IPv6, Link };

    struct Interface {
        std::string name;
        unsigned int flags = 0;  // the platform's IFF_* flags of the interface
        Family family = Family::IPv4;
        Bytes address;
        Bytes netmask;                 // empty for link-layer entries
        Bytes broadcastOrDestination;  // broadcast, or the peer of a point-to-point link; may be empty

        bool isLoopback() const;
        bool hasBroadcastOrPointToPointFlag() const;
    };

    // A snapshot of the calling thread's interfaces; nothing (and a log line) when they cannot be read.
    static std::optional<TovrinNetworkInterfaces> make();
    // A snapshot made of given entries, for code that must reason about a list it did not read.
    explicit TovrinNetworkInterfaces(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {}

    const std::vector<Interface>& interfaces() const { return interfaces_; }

    // The interface names in the system's order, each once, the loopback interfaces last: the
    // order in which a primary interface is looked for when no route names one.
    std::vector<std::string> fallbackInterfaceNames() const;
    // The hardware address of the named interface: 6 bytes, not all zero; nothing otherwise.
    std::optional<Bytes> macAddress(std::string_view name) const;
    // The first hardware address (6 bytes, not all zero) of a non-loopback interface, in the
    // system's order.
    std::optional<Bytes> firstMACAddress() const;
    bool containsInterface(std::string_view name) const;

private:
    std::vector<Interface> interfaces_;
};
