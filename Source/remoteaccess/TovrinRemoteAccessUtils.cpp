#include "remoteaccess/TovrinRemoteAccessUtils.h"

#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceIdentity.h"

std::optional<Dictionary> TovrinRemoteAccessUtils::currentRemoteAccessAgent() {
    const Dictionary document = TovrinConfiguration::shared().tovrinData();
    const std::optional<Dictionary> remoteAccess = document.dictionaryForKey("remoteAccess");
    if (!remoteAccess) return std::nullopt;
    std::optional<Dictionary> agent = remoteAccess->dictionaryForKey("agent");
    if (!agent) return std::nullopt;
    return agent->copy();
}

void TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(const std::optional<std::string>& name,
                                                                     const std::optional<std::string>& internalIPAddress) {
    if (!name || name->empty() || !internalIPAddress || internalIPAddress->empty()) return;
    TovrinLogMessage(2, TovrinLogContextRemoteAccess,
                     "updateCurrentRemoteAccessAgentWithName: remote access is not available; agent %@ at %@ not recorded",
                     *name, *internalIPAddress);
}

namespace {

Array pairedDevicesOf(const Dictionary& document) {
    return document.objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make());
}

}  // namespace

Array TovrinRemoteAccessUtils::pairedDevices() { return pairedDevicesOf(TovrinConfiguration::shared().tovrinData()); }

bool TovrinRemoteAccessUtils::isDevicePaired(std::string_view deviceID) {
    return isDevicePaired(deviceID, TovrinConfiguration::shared().tovrinData());
}

bool TovrinRemoteAccessUtils::isDevicePaired(std::string_view deviceID, const Dictionary& document) {
    if (deviceID.empty()) return false;
    for (const Value& entry : pairedDevicesOf(document)) {
        const std::string* paired = entry.objectForKey("deviceId").stringPointer();
        if (paired && *paired == deviceID) return true;
    }
    return false;
}

void TovrinRemoteAccessUtils::generateSSLCertificate(SSLCertificateCompletion completion) {
    BlockHelper::defaultQueueBlock([completion = std::move(completion)] {
        Error error;
        std::optional<std::string> certificate;
        if (TovrinWebServiceIdentity::generateNewIdentity(&error)) {
            certificate = TovrinWebServiceIdentity::certificatePEM();
            if (!certificate) error = Error("TovrinRemoteAccessUtils", 2, "the new certificate could not be read back");
        }
        if (completion) completion(certificate, certificate ? std::nullopt : std::optional<Error>(error));
    });
}
