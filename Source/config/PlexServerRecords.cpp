#include "config/PlexServerRecords.h"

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
    if (!own || !mask || !TovrinNetwork::isValidIPV4AddressString(address)) return false;
    const std::uint32_t netmask = TovrinNetwork::addressWithString(*mask);
    return (TovrinNetwork::addressWithString(address) & netmask) == (TovrinNetwork::addressWithString(*own) & netmask);
}

}  // namespace

Value PlexServerRecords::deviceForPlexServer(const Value& server, const std::optional<std::string>& ownerUsername,
                                     const std::optional<std::string>& ownerPassword) {
    std::optional<std::string> address;
    Value port;
    if (const auto local = firstLocalAddress(server.objectForKey("LocalAddresses")); local && isOnLocalNetwork(*local)) {
        address = local;
        port = server.objectForKey("Port").isNumber() ? server.objectForKey("Port") : Value(defaultPort);
    } else if (const auto outside = server.objectForKey("Address").asString(); outside && !outside->empty()) {
        address = outside;
        port = server.objectForKey("RemotePort");
    }
    if (!address || !port.isNumber()) {
        // The name rather than the whole description: descriptions may carry access tokens.
        TovrinLogMessage(1, TovrinLogContextPlex, "deviceForPlexServer: incomplete plex server %@ %@ %@",
                         server.objectForKey("Name"), address, port);
        return Value();
    }
    MutableDictionary device = MutableDictionary::make({{"brand", "Plex"},
                                                        {"cat", "Media Server"},
                                                        {"type", 1},
                                                        {"method", "http"},
                                                        {"codesetuuid", mediaServerCodeSetUUID},
                                                        {"address", *address},
                                                        {"port", port}});
    if (const auto machine = server.objectForKey("MachineIdentifier").asString(); machine && !machine->empty()) {
        device.setObject(*machine, "machineIdentifier");
    }
    if (ownerUsername && ownerPassword) {
        device.setObject(*ownerUsername, "auth1");
        device.setObject(*ownerPassword, "auth2");
    }
    return device;
}

Value PlexServerRecords::plexServerForPlexDevice(const Value& device) {
    const std::optional<std::string> address = device.objectForKey("address").asString();
    if (!address || address->empty()) return Value();
    const Value port = device.objectForKey("port");
    return Dictionary::make({{"LocalAddresses", *address}, {"Port", port.isNumber() ? port : Value(defaultPort)}});
}

namespace {

bool sameEntry(const Value& a, const Value& b, const char* key) {
    const Value value = a.objectForKey(key);
    return value && value == b.objectForKey(key);
}

}  // namespace

bool PlexServerRecords::isPlexServer(const Value& server, const Value& other) {
    return sameEntry(server, other, "MachineIdentifier") || sameEntry(server, other, "LocalAddresses");
}

Value PlexServerRecords::betterPlexServer(const Value& server, const Value& other) {
    const bool first = static_cast<bool>(server.objectForKey("MachineIdentifier"));
    const bool second = static_cast<bool>(other.objectForKey("MachineIdentifier"));
    if (first != second) return first ? server : other;
    return server.count() > other.count() ? server : other;
}

bool PlexServerRecords::isPlexAppDevice(const Value& device) {
    const Value product = device.objectForKey("serviceAttributes").objectForKey("product");
    return product.isString() && *product.stringPointer() == "Plex for Apple TV";
}
