#pragma once
// TovrinRemoteAccessUtils: the remote-access records of the configuration.
//
// Only the refresh of the hub's own agent entry exists in this build, and remote access itself
// does not: updateCurrentRemoteAccessAgentWithName logs (level 2) that the entry was not updated
// and changes nothing.

#include <optional>
#include <string>

class TovrinRemoteAccessUtils {
public:
    // With both values given, sets "name", "internalHost" and "agent" of the configuration's agent
    // record; with either missing does nothing.
    static void updateCurrentRemoteAccessAgentWithName(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& internalIPAddress);
};
