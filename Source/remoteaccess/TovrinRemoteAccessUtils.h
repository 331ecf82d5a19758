#pragma once
// TovrinRemoteAccessUtils: the remote-access records of the configuration.
//
// Only the refresh of the hub's own agent entry exists in this build, and remote access itself
// does not: updateCurrentRemoteAccessAgentWithName logs (level 2) that the entry was not updated
// and changes nothing.
//
// Paired handsets: "remoteAccess"."pairedDevices" of the document, entries with "deviceId".
//   isDevicePaired("A1B2C3")   exact text; false for nothing or an empty identifier

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinRemoteAccessUtils {
public:
    // With both values given, sets "name", "internalHost" and "agent" of the configuration's agent
    // record; with either missing does nothing.
    static void updateCurrentRemoteAccessAgentWithName(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& internalIPAddress);
    // A copy of the paired-device list of the shared configuration (empty when none).
    static Array pairedDevices();
    static bool isDevicePaired(std::string_view deviceID);
    // The same against a given document (a configuration being validated).
    static bool isDevicePaired(std::string_view deviceID, const Dictionary& document);
};
