#pragma once
// TovrinRemoteAccessUtils: the hub's own remote-access records and its certificate.
//
//   TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName("Studio", "192.168.1.4");
//     copies the stored agent record (or starts an empty one), sets "name", "internalHost" and
//     "agent" (the local sender id) and stores it through the configuration; either value missing
//     or empty: nothing.
//   TovrinRemoteAccessUtils::agentUpdateRemoteAccessAgentWithConfig()   the same with this
//     computer's name and primary IPv4 address.
//   TovrinRemoteAccessUtils::generateSSLCertificate([](auto pem, auto error) { ... });
//     replaces the hub's TLS identity (TovrinWebServiceIdentity's files) with a new key pair and
//     self-signed certificate on the global queue and reports the PEM certificate, or an error
//     and no certificate, on that queue's thread.
//   clearAgentCertificate() deletes the identity files; clearKeychain() the remote-access client's
//   token and cookies, then the keychain items of the handset authenticator.
//
// Paired handsets: "remoteAccess"."pairedDevices" of the document, entries with "deviceId".
//   isDevicePaired("A1B2C3")   exact text; false for nothing or an empty identifier

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

class TovrinRemoteAccessUtils {
public:
    using SSLCertificateCompletion =
        std::function<void(const std::optional<std::string>& pemCertificate, const std::optional<Error>& error)>;

    static void updateCurrentRemoteAccessAgentWithName(const std::optional<std::string>& name,
                                                       const std::optional<std::string>& internalIPAddress);
    static void agentUpdateRemoteAccessAgentWithConfig();
    // Tests of other things that install documents in the hub role turn the agent refresh off, so
    // that the document stays exactly as they installed it. On by default.
    static void setAgentRecordingForTesting(bool enabled);
    // A copy of the configuration's agent record, nothing when none is stored.
    static std::optional<Dictionary> currentRemoteAccessAgent();
    // The record's "agent" (the hub's sender id) when it is not empty.
    static std::optional<std::string> currentRemoteAccessAgentUUID();
    // True when the record names both the hub ("agent") and its address at home ("internalHost").
    static bool remoteAccessAgentIsComplete();
    // This node's device identifier (its sender id).
    static std::string currentDeviceId();
    // The hubs heard on the sync port ("agent" true) whose build ("rbuild", a number or its text) is
    // at least minimumAgentBuild.
    static constexpr std::int64_t minimumAgentBuild = 123;
    static Array availableRemoteAccessAgents();
    // True when the identifier is given and is, as exact text, the current agent record's "agent".
    static bool isDeviceAgent(const std::optional<std::string>& deviceID);
    // True when an agent's announcement carries its change counter "sync" at most 4 (a hub without
    // a home of its own yet) while this node's highest change counter is not 0.
    static bool pairingShouldPushConfigToAgent(const Dictionary& announcement);
    // A copy of the paired-device list of the shared configuration (empty when none).
    static Array pairedDevices();
    static bool isDevicePaired(std::string_view deviceID);
    // The same against a given document (a configuration being validated).
    static bool isDevicePaired(std::string_view deviceID, const Dictionary& document);

    // True when the hub's certificate file is there (and is a file); logged either way.
    static bool haveValidSSLCertificate();
    static void generateSSLCertificate(SSLCertificateCompletion completion);
    static void clearAgentCertificate();
    static void clearKeychain();
};
