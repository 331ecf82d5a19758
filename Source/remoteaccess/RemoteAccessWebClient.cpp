/*
 * Keeps the installed hooks for the whole process and supplies the default answers of the optional
 * client operations. Installing replaces the full set of hooks, and readers get a copy, so a
 * caller keeps working with the set it read. The defaults ignore their arguments and refuse at
 * once, with a shared error or, for stream data, with false; a client that supports an operation
 * overrides it.
 */
#include "remoteaccess/RemoteAccessWebClient.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<RemoteAccessClientHooks> remoteAccessClientHooks;

}  // namespace

// An endpoint with address "hub" and defaults otherwise gives "hub:47148:SSL, identifier=(null),
// authToken=(null)". The identifier is written out in full, the token is not.
std::string RemoteAccessHubEndpoint::description() const {
    return address + ":" + std::to_string(port) + (ssl ? ":SSL" : "") + ", identifier=" + identifier.value_or("(null)") +
           ", authToken=" + (authToken ? "<set>" : "(null)");
}

void RemoteAccessClientHooks::install(RemoteAccessClientHooks hooks) {
    remoteAccessClientHooks.install(std::make_shared<RemoteAccessClientHooks>(std::move(hooks)));
}

// Before any install this returns hooks whose functions are all empty, so callers test a function
// before calling it, as resetAgent does with makeWebClient.
RemoteAccessClientHooks RemoteAccessClientHooks::installed() {
    const std::shared_ptr<RemoteAccessClientHooks> hooks = remoteAccessClientHooks.current();
    return hooks ? *hooks : RemoteAccessClientHooks{};
}

namespace {

Error remoteAccessWebClientNotOffered() { return Error("RemoteAccessWebClient", 1, "Not offered by this web client"); }

}  // namespace

std::optional<Error> RemoteAccessWebClient::registerEventStreamHandler(StreamHandler) { return remoteAccessWebClientNotOffered(); }

bool RemoteAccessWebClient::sendEventStreamData(const Bytes&, std::function<void()>) { return false; }

std::optional<Error> RemoteAccessWebClient::changeSetting(const std::string&, const std::string&, HeadersCompletion, CancelBlock*) {
    return remoteAccessWebClientNotOffered();
}

std::optional<Error> RemoteAccessWebClient::requestPairingInfoForTransactionId(const std::optional<std::string>&, DataCompletion,
                                                                               CancelBlock*) {
    return remoteAccessWebClientNotOffered();
}

std::optional<Error> RemoteAccessWebClient::respondToPairingRequestForTransactionId(const std::optional<std::string>&, bool,
                                                                                    DataCompletion, CancelBlock*) {
    return remoteAccessWebClientNotOffered();
}

std::optional<Error> RemoteAccessWebClient::urlResponseForURLRequestString(const std::string&, DataCompletion, CancelBlock*) {
    return remoteAccessWebClientNotOffered();
}

std::optional<Error> RemoteAccessWebClient::echoWithData(const Bytes&, DataCompletion, CancelBlock*) {
    return remoteAccessWebClientNotOffered();
}

std::optional<Error> RemoteAccessWebClient::resetAgent(const std::string&, const std::optional<std::string>&, DataCompletion,
                                                       CancelBlock*) {
    return remoteAccessWebClientNotOffered();
}
