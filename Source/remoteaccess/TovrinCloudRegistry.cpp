// TovrinCloud: where the cloud finds the hub (the agent address registry) and what a client is told
// to connect to. Identifiers are escaped into the path, so that none can name another resource.
#include "config/TovrinConfigManager.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/Format.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"

namespace {

// Turns the registry's JSON into an address for the register, query and fetch calls below. It
// copies the token too, so a caller that must not pass the token on has to clear it afterwards.
TovrinCloud::AgentAddress cloudRegistryAddressFromJSON(const Value& json) {
    TovrinCloud::AgentAddress address;
    address.hostname = json.objectForKey("external_hostname").asString();
    address.ipAddress = json.objectForKey("external_address_ipv4").asString();
    // The port is taken only when the JSON holds a number. A missing port, or one sent as text
    // such as "4430", leaves the field as AgentAddress initialises it.
    if (const Value port = json.objectForKey("external_tcp_port"); port.isNumber()) address.port = port.asInteger();
    address.authToken = json.objectForKey("auth_token").asString();
    return address;
}

}  // namespace

// Posts the hub's port and token to the registry entry of the home. With an address the entry is
// marked as an explicit mapping; without one the body holds just "external_tcp_port" and
// "auth_token". The returned error is whatever sendJSON reports directly, while the outcome of the
// request goes to the completion, which may be empty.
std::optional<Error> TovrinCloud::registerExternalIP(const std::optional<std::string>& address, std::int64_t port,
                                                     const std::optional<std::string>& cloudAuthToken, const std::string& homeUUID,
                                                     AgentAddressCompletion completion, bool reattemptOnAuthFailure) {
    // The token is the cloud's key to the hub: it goes in the body, never to the log.
    if (address) {
        // The cast matches %lld, because std::int64_t is plain long on some platforms.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | registering explicit port mapping %@:%lld with home UUID %@",
                         "registerExternalIP", *address, static_cast<long long>(port), homeUUID);
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | registering port mapping for %lld with home UUID %@",
                         "registerExternalIP", static_cast<long long>(port), homeUUID);
    }
    MutableDictionary body = MutableDictionary::make();
    if (address) {
        body.setObject(std::int64_t{1}, "explicit_mapping");
        // Exactly one of the two keys is written: text that passes as IPv4 goes under
        // "external_address_ipv4", and anything else, such as "myhub", under "external_hostname".
        // cloudRegistryAddressFromJSON reads the same key names back.
        body.setObject(*address, TovrinNetwork::isValidIPV4AddressString(*address) ? "external_address_ipv4" : "external_hostname");
    }
    body.setObject(port, "external_tcp_port");
    // The key is present even when the caller has no token; its value is then an empty string.
    body.setObject(cloudAuthToken.value_or(""), "auth_token");
    Request request;
    request.method = "POST";
    request.url = agentURLForHomeUUID(homeUUID);
    request.jsonBody = Value(body.copy());
    request.timeout = 10;
    request.operation = "registerExternalIP";
    return sendJSON(request, Judgement::StatusFirst, reattemptOnAuthFailure,
                    [completion](const std::optional<Error>& error, const Value& json) {
                        // The JSON is parsed even when there is an error, so the completion can
                        // get a partly filled address together with that error and has to check
                        // the error first.
                        AgentAddress answer = cloudRegistryAddressFromJSON(json);
                        // The token is dropped here, so the completion sees only the host name, IP
                        // address and port.
                        answer.authToken.reset();
                        if (completion) completion(answer, error);
                    });
}

// Reads back the entry that registerExternalIP writes, since both build the URL from the same home
// UUID. Request.method keeps its default, and the home UUID goes to agentURLForHomeUUID without a
// check for being empty.
std::optional<Error> TovrinCloud::queryExternalIPForHomeUUID(const std::string& homeUUID, AgentAddressCompletion completion,
                                                             bool reattemptOnAuthFailure) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Attempting to query external IP/port for home UUID %@",
                     "queryExternalIPForHomeUUID", homeUUID);
    Request request;
    request.url = agentURLForHomeUUID(homeUUID);
    request.timeout = 10;
    request.operation = "queryExternalIPForHomeUUID";
    return sendJSON(request, Judgement::StatusFirst, reattemptOnAuthFailure,
                    [completion](const std::optional<Error>& error, const Value& json) {
                        AgentAddress answer = cloudRegistryAddressFromJSON(json);
                        // As after registering, the token is cleared before the answer leaves.
                        // Code that needs the token has to use
                        // fetchConnectionDetailsForConfigUUID.
                        answer.authToken.reset();
                        if (completion) completion(answer, error);
                    });
}

// Gets what a client needs to connect, looked up by config UUID instead of home UUID. Both checks
// at the top return their error directly without calling the completion, so a caller that waits
// only for the completion would miss them. If the UUID and the cookie are both missing, the UUID
// error is the one returned.
std::optional<Error> TovrinCloud::fetchConnectionDetailsForConfigUUID(const std::string& configUUID,
                                                                      AgentAddressCompletion completion,
                                                                      bool reattemptOnAuthFailure) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Fetching connection details for config %@",
                     "fetchConnectionDetailsForConfigUUID", configUUID);
    // An empty UUID would leave the path ending in "/agent/", naming no config at all.
    if (configUUID.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Missing config UUID. Unable to fetch connection details",
                         "fetchConnectionDetailsForConfigUUID");
        return Error(errorDomain, errorMissingConfigUUID, "Missing config UUID");
    }
    if (!TovrinAccountManager::authCookie()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Missing auth cookie", "fetchConnectionDetailsForConfigUUID");
        return Error(errorDomain, errorNoSessionCookie, "");
    }
    Request request;
    request.path = stringWithFormat("/api/v1/remote/agent/%@", percentEscapedWithSlash(configUUID));
    request.timeout = 20;
    request.operation = "fetchConnectionDetailsForConfigUUID";
    return sendJSON(request, Judgement::BodyFirst, reattemptOnAuthFailure,
                    [completion](const std::optional<Error>& error, const Value& json) {
                        // Unlike the two calls above, this one keeps the token in the answer, so a
                        // completion must not log the address whole. On an error it gets a default
                        // AgentAddress, never a partly parsed one.
                        if (completion) completion(error ? AgentAddress{} : cloudRegistryAddressFromJSON(json), error);
                    });
}

// Sends the state as the last part of the path and reports only success or failure: the JSON
// answer is ignored, so no code reaches the caller through the completion.
std::optional<Error> TovrinCloud::requestOAuthCodeForState(const std::string& state,
                                                           std::function<void(const std::optional<Error>& error)> completion,
                                                           bool reattemptOnAuthFailure) {
    Request request;
    request.path = stringWithFormat("/api/v1/oauth/code/%@", percentEscapedWithSlash(state));
    // The request is marked as not authenticated, and there is no cookie check before it as there
    // is in fetchConnectionDetailsForConfigUUID.
    request.authenticated = false;
    request.timeout = 20;
    request.operation = "requestOAuthCodeForState";
    return sendJSON(request, Judgement::BodyFirst, reattemptOnAuthFailure,
                    [completion](const std::optional<Error>& error, const Value&) {
                        if (completion) completion(error);
                    });
}
