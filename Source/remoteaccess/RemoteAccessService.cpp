#include "remoteaccess/RemoteAccessService.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

RemoteAccessService& RemoteAccessService::sharedService() {
    static RemoteAccessService* const service = new RemoteAccessService();
    return *service;
}

void RemoteAccessService::urlResponseForURLRequestString(const std::string& urlRequestString,
                                                         const URLResponseCompletion& completionBlock) {
    if (urlRequestString.empty()) {
        TovrinLogMessage(1, TovrinLogContextRemoteAccess, "urlResponseForURLRequestString: missing url request string");
        return;
    }
    if (!completionBlock) {
        TovrinLogMessage(1, TovrinLogContextRemoteAccess, "urlResponseForURLRequestString: missing completion block");
        return;
    }
    // No connection to a hub can exist in this build: say so rather than pretend to have asked.
    TovrinLogMessage(2, TovrinLogContextRemoteAccess, "urlResponseForURLRequestString: remote access is not available");
    completionBlock(std::nullopt, std::nullopt,
                    Error(errorDomain, errorCodeNotAvailable, "Remote access is not available"));
}

bool RemoteAccessService::haveRemoteConnection() const { return false; }

void RemoteAccessService::sendEvent(const Dictionary& params, std::int64_t type,
                                    const std::function<void(std::optional<Error>)>& completion) {
    (void)params;
    TovrinLogMessage(2, TovrinLogContextRemoteAccess, "sendEvent: no remote connection; event %lld not sent", type);
    if (completion) completion(Error(errorDomain, errorCodeNotAvailable, "Remote access is not available"));
}

void RemoteAccessService::closeConnections() {
    TovrinLogMessage(4, TovrinLogContextRemoteAccess, "closeConnections: no remote-access connections in this build");
}
