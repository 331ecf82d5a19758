/*
 * Turns server descriptions into device records and back, and compares descriptions so that a
 * caller can tell duplicates apart. deviceForPlexServer picks address and port as a pair: the
 * local one when isOnLocalNetwork agrees, otherwise the outside one. plexServerForPlexDevice goes
 * the other way but carries no machine identifier, so isPlexServer can match its result by address
 * alone. Nothing is kept between calls, yet the answer of deviceForPlexServer depends on the
 * network the hub is on at that moment.
 */
#include "config/PlexServerRecords.h"

#include <algorithm>
#include <optional>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"

namespace {

std::optional<std::string> firstLocalAddress(const Value& addresses) {
    if (const auto text = addresses.asString()) {
        std::string first = text->substr(0, text->find(','));
        if (!first.empty()) return first;
        return std::nullopt;
    }
    if (const auto first = addresses.objectAtIndex(0).asString(); first && !first->empty()) return first;
    return std::nullopt;
}

// Whether the address lies in the IPv4 network of the hub's primary interface.
bool isOnLocalNetwork(const std::string& address) {
    const auto own = TovrinNetwork::getIPAddress();
    const auto mask = TovrinNetwork::getNetmaskAddress();
    // With no own address or mask, or with a host name or IPv6 text, the answer is false and
    // deviceForPlexServer turns to the outside address.
    if (!own || !mask || !TovrinNetwork::isValidIPV4AddressString(address)) return false;
    const std::uint32_t netmask = TovrinNetwork::addressWithString(*mask);
    return (TovrinNetwork::addressWithString(address) & netmask) == (TovrinNetwork::addressWithString(*own) & netmask);
}

}  // namespace

Value PlexServerRecords::deviceForPlexServer(const Value& server) {
    std::optional<std::string> address;
    Value port;
    if (const auto local = firstLocalAddress(server.objectForKey("LocalAddresses")); local && isOnLocalNetwork(*local)) {
        address = local;
        // A local server without a numeric port gets the default. The outside branch has no such
        // fallback, so a missing RemotePort ends in the refusal below.
        port = server.objectForKey("Port").isNumber() ? server.objectForKey("Port") : Value(defaultPort);
    } else if (const auto outside = server.objectForKey("Address").asString(); outside && !outside->empty()) {
        address = outside;
        port = server.objectForKey("RemotePort");
    }
    if (!address || !port.isNumber()) {
        // The name rather than the whole description: descriptions may carry access tokens.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "deviceForPlexServer: incomplete plex server %@ %@ %@",
                         server.objectForKey("Name"), address, port);
        return Value();
    }
    MutableDictionary device = MutableDictionary::make({{"brand", "Plex"},
                                                        {"cat", "Media Server"},
                                                        {"type", 1},
                                                        {"method", "http"},
                                                        {"codesetuuid", kCodeSetPlexMediaServer},
                                                        {"address", *address},
                                                        {"port", port}});
    // The key is left out when there is no identifier. Its spelling differs from the description's
    // "MachineIdentifier", which is the one isPlexServer reads.
    if (const auto machine = server.objectForKey("MachineIdentifier").asString(); machine && !machine->empty()) {
        device.setObject(*machine, "machineIdentifier");
    }
    return device;
}

Value PlexServerRecords::plexServerForPlexDevice(const Value& device) {
    const std::optional<std::string> address = device.objectForKey("address").asString();
    if (!address || address->empty()) return Value();
    const Value port = device.objectForKey("port");
    return Dictionary::make({{"LocalAddresses", *address}, {"Port", port.isNumber() ? port : Value(defaultPort)}});
}

std::vector<std::string> PlexServerRecords::localAddresses(const Value& server) {
    std::vector<std::string> addresses;
    const Value stored = server.objectForKey("LocalAddresses");
    if (const auto text = stored.asString()) {
        // Capping comma at the text's length lets the last part end there, and the next start then
        // lies past it and stops the loop. "a,,b" gives a and b, the empty part being skipped.
        for (std::size_t start = 0; start <= text->size();) {
            const std::size_t comma = std::min(text->find(',', start), text->size());
            if (comma > start) addresses.push_back(text->substr(start, comma - start));
            start = comma + 1;
        }
    } else if (const auto list = stored.asArray()) {
        for (const Value& address : *list) {
            if (const std::string* text = address.stringPointer(); text && !text->empty()) addresses.push_back(*text);
        }
    }
    return addresses;
}

bool PlexServerRecords::isPlexServer(const Value& server, const Value& other) {
    const std::string machine = server.objectForKey("MachineIdentifier").asString().value_or("");
    const std::string otherMachine = other.objectForKey("MachineIdentifier").asString().value_or("");
    // Two identified servers are the same only by identifier: a local address can pass from one
    // server to another (a new machine, a lease given again).
    if (!machine.empty() && !otherMachine.empty()) return machine == otherMachine;
    // Reached when at least one side has no identifier. Addresses are compared as exact text and
    // ports are ignored; a server with no addresses matches nothing here.
    const std::vector<std::string> otherAddresses = localAddresses(other);
    for (const std::string& address : localAddresses(server)) {
        if (std::find(otherAddresses.begin(), otherAddresses.end(), address) != otherAddresses.end()) return true;
    }
    return false;
}

Value PlexServerRecords::betterPlexServer(const Value& server, const Value& other) {
    const bool first = static_cast<bool>(server.objectForKey("MachineIdentifier"));
    const bool second = static_cast<bool>(other.objectForKey("MachineIdentifier"));
    if (first != second) return first ? server : other;
    return server.count() > other.count() ? server : other;
}

bool PlexServerRecords::isPlexAppDevice(const Value& device) {
    const Value product = device.objectForKey("serviceAttributes").objectForKey("product");
    // The isString test has to come first, because stringPointer is dereferenced without a check.
    return product.isString() && *product.stringPointer() == "Plex for Apple TV";
}
