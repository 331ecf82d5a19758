#include "remoteaccess/TovrinRemoteAccessUtils.h"

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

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
