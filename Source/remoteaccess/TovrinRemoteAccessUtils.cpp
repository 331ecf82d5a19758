/*
 * Maintains the agent record in the shared configuration, answers questions about agents and
 * paired devices, and manages the certificate files and stored credentials. Name and address enter
 * through the update methods, are merged into the stored dictionary and written back; the query
 * methods read that dictionary again on each call, so no copy kept here can go stale. The only
 * mutable state in this code is the switch that turns recording off. Certificate creation hands
 * its work to a background queue and answers through a completion, so its result is not there when
 * the call returns.
 */
#include "remoteaccess/TovrinRemoteAccessUtils.h"

#include <atomic>
#include <filesystem>

#include "config/PairedDevices.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/DispatchQueue.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/TovrinApplicationRemoteAccess.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {

// The configuration asks remote access through its host.
[[maybe_unused]] const bool remoteAccessUtilsTellConfiguration = installConfigurationRemoteAccess();

// Atomic because the setter and the update method may run on different threads without a lock.
std::atomic<bool> agentRecording{true};

}  // namespace

void TovrinRemoteAccessUtils::setAgentRecordingForTesting(bool enabled) { agentRecording = enabled; }

void TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(const std::optional<std::string>& name,
                                                                     const std::optional<std::string>& internalIPAddress) {
    if (!agentRecording) return;
    // A missing or empty value leaves the stored record untouched, so a lookup that fails for a
    // moment does not wipe a good address.
    if (!name || name->empty() || !internalIPAddress || internalIPAddress->empty()) return;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Starting from the stored record keeps any further keys it holds; only the three set below
    // are replaced.
    MutableDictionary agent = configuration.remoteAccessAgent().value_or(Dictionary::make()).mutableCopy();
    agent.setObject(Value(*name), "name");
    agent.setObject(Value(*internalIPAddress), "internalHost");
    agent.setObject(Value(TovrinApplication::shared().localSenderID()), "agent");
    configuration.setRemoteAccessAgent(agent.copy());
}

void TovrinRemoteAccessUtils::agentUpdateRemoteAccessAgentWithConfig() {
    updateCurrentRemoteAccessAgentWithName(TovrinApplication::shared().deviceNameCleanType(3), TovrinNetwork::getIPAddress());
}

std::optional<Dictionary> TovrinRemoteAccessUtils::currentRemoteAccessAgent() {
    return TovrinConfiguration::shared().remoteAccessAgent();
}

std::optional<std::string> TovrinRemoteAccessUtils::currentRemoteAccessAgentUUID() {
    const std::optional<Dictionary> agent = currentRemoteAccessAgent();
    std::optional<std::string> identifier = agent ? agent->stringForKey("agent") : std::nullopt;
    // Empty text counts as no identifier, so callers need to test only for nothing.
    if (identifier && identifier->empty()) return std::nullopt;
    return identifier;
}

bool TovrinRemoteAccessUtils::remoteAccessAgentIsComplete() {
    const std::optional<Dictionary> agent = currentRemoteAccessAgent();
    return agent && !agent->stringForKey("internalHost").value_or("").empty() && !agent->stringForKey("agent").value_or("").empty();
}

std::string TovrinRemoteAccessUtils::currentDeviceId() { return TovrinApplication::shared().localSenderID(); }

Array TovrinRemoteAccessUtils::availableRemoteAccessAgents() {
    MutableArray available = MutableArray::make();
    // The loop walks a copy, so changes to the client list meanwhile do not disturb it.
    for (const Value& client : TovrinApplication::shared().syncClients().copy()) {
        if (client.objectForKey("agent").asBool() != true) continue;
        const Value build = client.objectForKey("rbuild");
        std::optional<std::int64_t> number = build.asInteger();
        // A build sent as text is converted only when it has no integer form: "130" becomes 130
        // and passes the minimum of 123, "122" does not. A client with neither form is left out.
        if (!number && build.isString()) number = static_cast<std::int64_t>(unsignedLongLongValue(build.asString().value_or("")));
        if (number && *number >= minimumAgentBuild) available.addObject(client);
    }
    return available.copy();
}

bool TovrinRemoteAccessUtils::isDeviceAgent(const std::optional<std::string>& deviceID) {
    if (!deviceID || deviceID->empty()) return false;
    const std::optional<Dictionary> agent = currentRemoteAccessAgent();
    // A record without "agent" yields nothing, which never equals the given text.
    return agent && agent->stringForKey("agent") == *deviceID;
}

bool TovrinRemoteAccessUtils::pairingShouldPushConfigToAgent(const Dictionary& announcement) {
    const Value sync = announcement.objectForKey("sync");
    // The fallback 5 lies just above the limit, so a number without an integer form is refused
    // like a counter that is too high. A counter of 4 goes on to the next test, 5 does not.
    if (!sync.isNumber() || sync.asInteger().value_or(5) > 4) return false;
    return TovrinConfiguration::shared().syncHighwater() != 0;
}

Array TovrinRemoteAccessUtils::pairedDevices() { return pairedDevicesOfDocument(TovrinConfiguration::shared().tovrinData()); }

bool TovrinRemoteAccessUtils::isDevicePaired(std::string_view deviceID) {
    return isDevicePaired(deviceID, TovrinConfiguration::shared().tovrinData());
}

bool TovrinRemoteAccessUtils::isDevicePaired(std::string_view deviceID, const Dictionary& document) {
    return isDevicePairedInDocument(deviceID, document);
}

bool TovrinRemoteAccessUtils::haveValidSSLCertificate() {
    const std::string path = TovrinWebServiceIdentity::certificateFile();
    std::error_code error;
    // With the error_code overload, a missing or unreachable path gives false instead of throwing.
    if (std::filesystem::is_regular_file(path, error)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Found certificate at %@", path);
        return true;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Did not find a valid SSL certificate");
    return false;
}

void TovrinRemoteAccessUtils::generateSSLCertificate(SSLCertificateCompletion completion) {
    // The completion moves into the queued block, which keeps it alive after this method has
    // returned.
    DispatchQueue::global().async([completion = std::move(completion)] {
        Error error;
        std::optional<std::string> certificate;
        if (TovrinWebServiceIdentity::generateNewIdentity(&error)) {
            certificate = TovrinWebServiceIdentity::certificatePEM();
            // Creating the identity can succeed while reading it back fails; this error keeps the
            // completion from getting neither a certificate nor a reason.
            if (!certificate) error = Error("TovrinRemoteAccessUtils", 2, "the new certificate could not be read back");
        }
        // The completion receives either a certificate or an error, never both.
        if (completion) completion(certificate, certificate ? std::nullopt : std::optional<Error>(error));
    });
}

void TovrinRemoteAccessUtils::clearAgentCertificate() {
    // What comes back are the files that could not be removed, each with its reason; they are
    // logged and the caller is not told.
    for (const auto& [path, reason] : TovrinWebServiceIdentity::removeIdentity()) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextRemoteAccess, "clearAgentCertificate: cannot delete %@: %@", path, reason);
    }
}

void TovrinRemoteAccessUtils::clearKeychain() {
    RemoteAccessClientCredentials::clearClientAuthenticationToken();
    RemoteAccessClientCredentials::clearClientAuthenticationCookies();
    TovrinAgentAuthenticator::clearKeychain(0);
}
