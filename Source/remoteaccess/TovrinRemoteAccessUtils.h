#pragma once
// TovrinRemoteAccessUtils: the remote-access records of the configuration.
//
// Only the refresh of the hub's own agent entry and the agent certificate exist in this build, and
// remote access itself does not: updateCurrentRemoteAccessAgentWithName logs (level 2) that the
// entry was not updated and changes nothing.
//
// generateSSLCertificate makes a new agent identity in the background (the key pair and
// certificate the TLS port serves, TovrinWebServiceIdentity) and calls the completion, on that
// background thread, with the PEM certificate, or with an error and no certificate.
//
// Paired handsets: "remoteAccess"."pairedDevices" of the document, entries with "deviceId".
//   isDevicePaired("A1B2C3")   exact text; false for nothing or an empty identifier

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

class TovrinRemoteAccessUtils {
public:
    // A copy of the configuration's "remoteAccess"."agent" record (the hub of this home, with its
    // "internalHost"); nothing when there is none.
    static std::optional<Dictionary> currentRemoteAccessAgent();

    // With both values given, sets "name", "internalHost" and "agent" of the configuration's agent
    // record; with either missing does nothing.
    static void updateCurrentRemoteAccessAgentWithName(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& internalIPAddress);
    // A copy of the paired-device list of the shared configuration (empty when none).
    static Array pairedDevices();
    static bool isDevicePaired(std::string_view deviceID);
    // The same against a given document (a configuration being validated).
    static bool isDevicePaired(std::string_view deviceID, const Dictionary& document);

    using SSLCertificateCompletion = std::function<void(const std::optional<std::string>& pemCertificate, const std::optional<Error>& error)>;
    static void generateSSLCertificate(SSLCertificateCompletion completion);
};
