// The web client's GET of a hub "/transcode" path, for the route of a process that is not the hub.
#include "sync/TovrinWebClient.h"

#include "sync/TovrinWebClientConnection.h"

namespace {

constexpr double kWebClientProxyTimeout = 30.0;

}  // namespace

std::optional<Error> TovrinWebClient::proxyGetForPath(const std::string& path, TranscodeProxy::Completion completion,
                                                      CancelBlock* cancelBlock) {
    if (path.empty() || path.front() != '/') return Error(errorDomain, errorCodeBadArgument, "Proxy path must begin with /");
    std::optional<URLRequest> request = requestForPath(path, "GET", kWebClientProxyTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    // Not one of the paths sent without the hub's certificate: the frame refuses an unpinned hub.
    return startRequest(
        *request,
        [completion](TovrinWebClientConnection& connection) {
            if (!completion) return;
            if (const std::optional<Error> error = connection.error()) return completion(std::nullopt, error);
            completion(TranscodeProxyReply{static_cast<std::int64_t>(connection.statusCode()), connection.allHeaderFields(),
                                           connection.responseData()},
                       std::nullopt);
        },
        cancelBlock);
}
