#include "remoteaccess/TovrinRemoteAccessUtils.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(const std::optional<std::string>& name,
                                                                     const std::optional<std::string>& internalIPAddress) {
    if (!name || name->empty() || !internalIPAddress || internalIPAddress->empty()) return;
    TovrinLogMessage(2, TovrinLogContextRemoteAccess,
                     "updateCurrentRemoteAccessAgentWithName: remote access is not available; agent %@ at %@ not recorded",
                     *name, *internalIPAddress);
}
