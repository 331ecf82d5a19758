#pragma once
// The media-server records the configuration keeps, without the account client (PlexCloud builds
// on them):
//   Value device = PlexServerRecords::deviceForPlexServer(server);
// gives a new device record (no "uuid") for a server description with "LocalAddresses" (an array
// of addresses or one comma-separated text), "Address", "Port", "RemotePort" and
// "MachineIdentifier": the first local address when it lies in the hub's own IPv4 network, else
// "Address" with "RemotePort"; nil, with a log line, when no address or port results. The record
// carries no credentials: the account's password is a device secret (DeviceSecrets.h), kept under
// the device's "uuid" once it has one.

#include <cstdint>
#include <string>
#include <vector>

#include "config/KnownCodeSets.h"
#include "platform/Value.h"

class PlexServerRecords {
public:
    static constexpr std::int64_t defaultPort = 32400;

    static Value deviceForPlexServer(const Value& server);

    // Server records for the configuration's media-server entries:
    // plexServerForPlexDevice: {"LocalAddresses": the device's "address", "Port": its "port" (32400
    // when it has none)}; nil without an address.
    static Value plexServerForPlexDevice(const Value& device);
    // The same "MachineIdentifier" when both have one (a shared address does not make two
    // identified servers one); otherwise a local address of the first among the other's.
    static bool isPlexServer(const Value& server, const Value& other);
    // "LocalAddresses" as a list, from an array or one comma-separated text.
    static std::vector<std::string> localAddresses(const Value& server);
    // The one with a "MachineIdentifier"; when both or neither have one, the one with more
    // entries, the second on a tie.
    static Value betterPlexServer(const Value& server, const Value& other);

    // The media-server player application on an Apple TV: "serviceAttributes"."product" is
    // "Plex for Apple TV".
    static bool isPlexAppDevice(const Value& device);
};
