// Single-request operations of the web client: login, configuration query, URL fetch through the
// hub, setting changes, the hash-set sync and the echo.
#include "sync/TovrinWebClient.h"

#include <array>

#include "foundation/DataHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "net/TovrinMultipartPart.h"
#include "platform/JSONSerialization.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "sync/TovrinWebClientConnection.h"
#include "webservice/TovrinWebService.h"

namespace {

constexpr double kWebClientOperationTimeout = 10.0;
constexpr double kWebClientEchoTimeout = 600.0;


// Code 7 marks a reply whose form is wrong, code 2 one that lacks a usable config sync ID.
Error syncReplyError(std::int64_t code, const char* description) { return Error(TovrinWebClient::errorDomain, code, description); }

// The sync reply's parts in order; the first bad part ends the walk.
std::optional<Error> readSyncReplyParts(const std::vector<TovrinMultipartPart>& parts, std::optional<Value>* configSyncId,
                                        MutableArray& granules) {
    // Parts may come in any order. On an error, granules can already hold those read before the
    // bad part; syncWithHashSet() then discards them.
    for (const TovrinMultipartPart& part : parts) {
        std::optional<Dictionary> attributes;
        const std::optional<std::string> disposition = part.decodedHeaderValue("Content-Disposition", &attributes);
        if (!disposition || !equalsIgnoringASCIICase(*disposition, "attachment")) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: unknown content disposition %@", disposition.value_or(""));
            return syncReplyError(7, "Unknown content disposition");
        }
        const std::string name = attributes ? attributes->stringForKey("name").value_or("") : std::string();
        // The attribute is compared with its quotation marks included: name="granule" matches,
        // while a bare name=granule is refused with code 7.
        const bool response = name == "\"response\"";
        if (!response && name != "\"granule\"") {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: unknown part name %@", name);
            return syncReplyError(7, "Unknown part name");
        }
        // A part without a decodable body ends the walk; the two kinds of part differ only in what
        // is logged.
        const std::optional<Bytes>& body = part.decodedBody();
        if (!body) {
            if (response) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: missing response part data");
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: missing part data");
            }
            return syncReplyError(7, "Missing part data");
        }
        Error parseError;
        const Value json = JSONSerialization::JSONObjectWithData(*body, 0, &parseError);
        // The parser's own error is passed on here, so the caller sees its domain and code rather
        // than code 7.
        if (json.isNil()) {
            if (response) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: JSON deserialization of response failed with error %@", parseError.text());
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: JSON deserialization of granule failed with error %@", parseError.text());
            }
            return parseError;
        }
        // Valid JSON is not enough: a body such as [1, 2] parses but is no dictionary, and ends in
        // a type mismatch.
        const std::optional<Dictionary> object = json.asDictionary();
        if (!object) {
            if (response) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: JSON deserialized unexpected response object type %@", json.typeName());
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: JSON deserialized unexpected granule object type %@", json.typeName());
            }
            return syncReplyError(7, "JSON object type mismatch");
        }
        if (response) {
            const Value syncId = object->objectForKey("config_sync_id");
            // The ID has to be a JSON number. The string "12" is refused with code 2, the same
            // code as for a reply with no response part at all.
            if (!syncId.isNumber()) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: missing config sync id");
                return syncReplyError(2, "Missing config sync ID");
            }
            *configSyncId = syncId;
            // The response part is not a granule and must not reach the list below. If a reply
            // held several, the last ID would stand.
            continue;
        }
        // Undoes the JSON encoding of the granule's values, the counterpart of the encoding that
        // syncWithHashSet() applies to the hash set it sends.
        const std::optional<Dictionary> granule = copyWithDeepCopiedValuesJSONDecoded(*object).asDictionary();
        if (!granule) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "syncWithHashSet: JSON decode failed for granule (%lu bytes)",
                             static_cast<unsigned long>(body->size()));
            return syncReplyError(7, "JSON decode failed");
        }
        // Granules keep the order of their parts in the reply.
        granules.addObject(*granule);
    }
    return std::nullopt;
}

}  // namespace

// Trades the hub's authentication token for login cookies. An error from the checks ahead of
// startRequestInternal() means that nothing was sent and the completion will not run; the outcome
// of a request that did run comes through the completion.
std::optional<Error> TovrinWebClient::loginWithCompletion(DataCompletion completion, CancelBlock* cancelBlock) {
    const auto endpoint = host();
    if (!endpoint || !endpoint->authToken() || endpoint->authToken()->empty()) {
        return Error(errorDomain, errorCodeMissingArgument, "Missing authentication token");
    }
    // The token goes only to a hub whose certificate is checked.
    if (!pinsHub()) return Error(errorDomain, errorCodeUntrustedHub, "The hub's certificate is not known");
    // Built only after the token and the pin have been checked, so no request holding the token
    // exists for a hub that fails them.
    std::optional<URLRequest> request = requestForPath("/api/v1/login", "POST", kWebClientOperationTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    if (auto error = setJSONBody(*request, Dictionary::make({{"device_id", endpoint->identifier().value_or("")},
                                                             {"auth_token", *endpoint->authToken()}}))) {
        return error;
    }
    // Counts attempts, not successes: it is raised before the request starts and is not lowered on
    // failure.
    loginCount_.fetch_add(1);
    // Calls startRequestInternal() directly, unlike the other operations here, in order to pass
    // mayLogin as false. The identifier is copied into the block, so the result is credited to the
    // hub that was asked even if the client's endpoint changes meanwhile.
    return startRequestInternal(
        *request,
        [weak = weak_from_this(), completion, identifier = endpoint->identifier().value_or("")](TovrinWebClientConnection& connection) {
            if (!completion) return;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "loginWithCompletion: login connection completed: %@",
                             connection.request().loggingDescription());
            std::optional<Error> error;
            const Value data = JSONDataFromConnection(connection, &error);
            const std::uint64_t status = connection.statusCode();
            // The client may be gone by the time the reply arrives; the credentials below are
            // still updated, as they are not reached through it.
            if (auto client = weak.lock()) {
                std::lock_guard lock(client->mutex_);
                // Any status but 200 clears the flag, including the 0 that a connection keeps when
                // no reply came.
                client->completedLogin_ = status == 200;
            }
            // Only a 400 is reported against this hub's identifier. Other refusals, such as 401,
            // or a lost connection, leave that record alone.
            if (status == 400) {
                RemoteAccessClientCredentials::reportLoginBadRequestForHost(identifier);
                if (RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost(identifier)) {
                    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "loginWithCompletion: removing remote access credentials (disabled)");
                }
            } else if (status == 200) {
                // headerValue() yields at most one string, which is wrapped in a list because the
                // cookie parser takes several. The saved cookies are the ones
                // registerEventStreamHandler() later attaches to its request.
                const std::optional<std::string> setCookie = connection.headerValue("Set-Cookie");
                const auto cookies = RemoteAccessClientCredentials::cookiesFromSetCookieHeaders(
                    setCookie ? std::vector<std::string>{*setCookie} : std::vector<std::string>{});
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "loginWithCompletion: cookies: %lu received", static_cast<unsigned long>(cookies.size()));
                RemoteAccessClientCredentials::saveClientAuthenticationCookies(cookies);
            }
            // An error from the transport or the JSON step is more precise and is kept. Otherwise
            // a refusal is given one here: status 403 with a readable body becomes "Login refused
            // with status 403".
            if (status != 200 && !error) error = Error(errorDomain, errorCodeUnauthorized, "Login refused with status " + std::to_string(status));
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "loginWithCompletion: response: %d", static_cast<int>(status));
            completion(data, error);
        },
        cancelBlock, /*mayLogin=*/false);
}

// A HEAD reply has no body, so the whole configuration is read from the reply's header fields.
std::optional<Error> TovrinWebClient::configQueryWithCompletion(HeadersCompletion completion, CancelBlock* cancelBlock) {
    std::optional<URLRequest> request = requestForPath("/api/v1/config", "HEAD", kWebClientOperationTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    return startRequest(
        *request,
        [completion](TovrinWebClientConnection& connection) {
            if (!completion) return;
            MutableDictionary headers = MutableDictionary::make();
            const std::optional<Error> error = connection.error();
            // On an error the completion gets an empty dictionary along with it, not a partly
            // filled one.
            if (!error) {
                addStatusHeaderValuesFromConnection(connection, headers);
                addSettingsFromConnection(connection, headers);
            }
            completion(headers.copy(), error);
        },
        cancelBlock);
}

// The URL to fetch travels as a string in the JSON body, while the request itself goes to the hub.
// Only an empty string is refused here; whether the text is a valid URL is not checked.
std::optional<Error> TovrinWebClient::urlResponseForURLRequestString(const std::string& urlString, DataCompletion completion,
                                                                     CancelBlock* cancelBlock) {
    if (urlString.empty()) return Error(errorDomain, errorCodeMissingArgument, "URL requests must be specified as a string");
    std::optional<URLRequest> request = requestForPath("/api/v1/urlresponse", "POST", kWebClientOperationTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    if (auto error = setJSONBody(*request, Dictionary::make({{"url_string", urlString}}))) return error;
    return startRequest(*request, envelopeCompletion(std::move(completion)), cancelBlock);
}

std::optional<Error> TovrinWebClient::changeSetting(const std::string& setting, const std::string& value, HeadersCompletion completion,
                                                    CancelBlock* cancelBlock) {
    // Maps a setting's name to the request header that carries its value. A new setting needs a
    // row here and a larger array size.
    static constexpr std::array<std::pair<const char*, const char*>, 4> settingHeaders = {{
        {"autopair", "X-Tovrin-Auto-Approve-Pairing-Requests"},
        {"extcontrol", "X-Tovrin-External-Control"},
        {"diagnostics", "X-Tovrin-Diagnostics"},
        {"timeZone", "X-Tovrin-Time-Zone"},
    }};
    std::optional<URLRequest> request = requestForPath("/api/v1/settings", "POST", kWebClientOperationTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    // The comparison is exact, so "timeZone" matches and "timezone" does not. The value goes into
    // the header as given, and no body is set.
    for (const auto& [name, header] : settingHeaders) {
        if (setting == name) request->setValue(value, header);
    }
    return startRequest(
        *request,
        [completion](TovrinWebClientConnection& connection) {
            if (!completion) return;
            MutableDictionary headers = MutableDictionary::make();
            // Unlike configQueryWithCompletion(), this reads the reply's headers even when there
            // is an error, so the caller may get both.
            addStatusHeaderValuesFromConnection(connection, headers);
            addSettingsFromConnection(connection, headers);
            completion(headers.copy(), connection.error());
        },
        cancelBlock);
}

// Sends the hashes the caller holds and gets back a multipart reply: one response part with the
// config sync ID, and granule parts with the items. An empty set or a value that is not an array
// is refused before any request is built.
std::optional<Error> TovrinWebClient::syncWithHashSet(const Value& hashSet, SyncCompletion completion, CancelBlock* cancelBlock) {
    const std::optional<Array> set = hashSet.asArray();
    if (!set || set->count() == 0) return Error(errorDomain, errorCodeMissingArgument, "Hash set is required");
    std::optional<URLRequest> request = requestForPath("/api/v1/sync", "GET", kWebClientOperationTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    // The hash set goes in a JSON body although the method is GET. Its values are encoded first,
    // so that those JSON cannot hold directly can be sent.
    if (auto error = setJSONBody(*request, Dictionary::make({{"hash_set", copyWithDeepCopiedValuesJSONEncoded(hashSet)}}))) return error;
    return startRequest(
        *request,
        [completion](TovrinWebClientConnection& connection) {
            if (!completion) return;
            // A transport error is passed on before the reply is looked at, since headers and body
            // may then be missing or incomplete.
            if (const std::optional<Error> error = connection.error()) return completion(std::nullopt, error);
            std::optional<std::string> boundary;
            // The test also extracts the boundary, which the decoding below dereferences, so it
            // has to come first.
            if (!TovrinMultipartPart::isMultipartContentType(connection.headerValue("Content-Type").value_or(""), &boundary)) {
                return completion(std::nullopt, syncReplyError(7, "Multi-part response missing for sync request"));
            }
            const auto parts = TovrinMultipartPart::decodePartsWithData(connection.responseData(), *boundary);
            std::optional<Value> configSyncId;
            MutableArray granules = MutableArray::make();
            // Undecodable parts are not reported separately: the ID then stays unset and the check
            // below answers with code 2.
            if (parts) {
                if (std::optional<Error> error = readSyncReplyParts(*parts, &configSyncId, granules)) {
                    return completion(std::nullopt, error);
                }
            }
            // Granules without an ID are dropped as a whole. The reverse is fine: a reply with
            // only the response part succeeds with an empty item_granules list.
            if (!configSyncId) return completion(std::nullopt, syncReplyError(2, "Missing config sync ID"));
            completion(Dictionary::make({{"config_sync_id", *configSyncId}, {"item_granules", granules.copy()}}), std::nullopt);
        },
        cancelBlock);
}

// JSON has no type for raw bytes, so the data is sent as base64, which makes it about a third
// longer: 300 bytes become 400 characters. The time-out is 600 s here, against 10 s for the other
// operations.
std::optional<Error> TovrinWebClient::echoWithData(const Bytes& data, DataCompletion completion, CancelBlock* cancelBlock) {
    if (data.empty()) return Error(errorDomain, errorCodeMissingArgument, "Data is required");
    std::optional<URLRequest> request = requestForPath("/api/v1/echo", "POST", kWebClientEchoTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    if (auto error = setJSONBody(*request, Dictionary::make({{"data", base64String(data)}}))) return error;
    return startRequest(*request, envelopeCompletion(std::move(completion)), cancelBlock);
}

// Posts a reset to the hub at the given address, which need not be this client's own. The key is
// optional: without one the request has no body and the pin check is skipped.
std::optional<Error> TovrinWebClient::resetAgent(const std::string& agentAddress, const std::optional<std::string>& key,
                                                 DataCompletion completion, CancelBlock* cancelBlock) {
    if (agentAddress.empty()) return Error(errorDomain, errorCodeMissingArgument, "Hub address is required");
    // The key confirms wiping a home: it goes only to the hub whose certificate this node checks.
    if (key && !pinsHub()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "resetAgent: the hub's certificate is not known; not sending the reset key");
        return Error(errorDomain, errorCodeUntrustedHub, "The hub's certificate is not known");
    }
    // The request goes to the address named, on this client's TLS port; the client's own endpoint
    // stays as it is for the requests that run meanwhile.
    const auto endpoint = host();
    // The endpoint's port is usable only if it is a TLS port, because the URL below is always
    // https. For a client on a plain port, or one with no endpoint, the configured TLS port is
    // taken instead.
    const std::int64_t port = endpoint && endpoint->ssl() ? endpoint->port() : TovrinWebService::configuredSSLPort();
    std::optional<URL> url = URL::URLWithString("https://" + agentAddress + ":" + std::to_string(port) + "/api/v1/reset");
    if (!url) return Error(errorDomain, errorCodeBadArgument, "Invalid hub address");
    // A different address is logged but not refused.
    if (!endpoint || endpoint->address() != agentAddress) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "resetAgent: resetting the hub at %@", agentAddress);
    }
    // Built by hand because the target is agentAddress, not necessarily the client's endpoint.
    URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kWebClientOperationTimeout);
    request.setHTTPMethod("POST");
    if (key) {
        // If encoding the key fails, the reset is abandoned rather than sent without it.
        if (auto error = setJSONBody(request, Dictionary::make({{"key", *key}}))) return error;
    }
    return startRequest(std::move(request), envelopeCompletion(std::move(completion)), cancelBlock);
}
