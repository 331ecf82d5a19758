// Pairing requests of the web client: version 2 pairing and its confirmation, aborting, pending
// requests of other devices, and removing a paired device.
#include "sync/TovrinWebClient.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "net/TovrinMultipartPart.h"
#include "platform/JSONSerialization.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "sync/TovrinWebClientConnection.h"

namespace {

// The two version 2 calls, pairing and confirmation, wait this long; aborting, pending requests
// and removal use the shorter limit below.
constexpr double kWebClientPairingTimeout = 30.0;
constexpr double kWebClientPairingRequestTimeout = 10.0;

// Pairing, confirmation and abort all send this same ID, so the three requests name the same
// device.
std::string webClientDeviceId() { return TovrinApplication::shared().localSenderID(); }

std::string webClientDeviceName() { return TovrinApplication::shared().deviceNameCleanType(3); }

// Treats an empty string like a missing key, so the reply parser has one test for both: with
// "auth_token" set to "" nothing is saved, just as without the key.
std::optional<std::string> nonEmptyStringForKey(const Dictionary& dictionary, const char* key) {
    std::optional<std::string> text = dictionary.stringForKey(key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The form-data name of a part, quotes included ("\"response\""), or nothing.
std::optional<std::string> webClientPartName(const TovrinMultipartPart& part, bool* formData) {
    std::optional<Dictionary> attributes;
    const std::optional<std::string> disposition = part.decodedHeaderValue("Content-Disposition", &attributes);
    if (formData) *formData = disposition && equalsIgnoringASCIICase(*disposition, "form-data");
    if (!attributes) return std::nullopt;
    return attributes->stringForKey("name");
}


}  // namespace

// Sends one of two requests to the same path. A non-empty token asks, as plain JSON, how an
// earlier pairing stands, and pushConfig is then left out; otherwise a multipart body starts a new
// pairing. Errors met while building the request are returned and completion is not run. The
// outcome of a started request reaches completion as a dictionary with an optional config, or as
// an error alone.
std::optional<Error> TovrinWebClient::v2PairWithCompletion(PairingCompletion completion, const std::optional<Bytes>& pushConfig,
                                                           const std::optional<std::string>& token, CancelBlock* cancelBlock) {
    // The reply callback calls completion without testing it, so an empty one has to be turned
    // away here.
    if (!completion) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Missing completion block");
        return Error(errorDomain, errorCodeBadArgument, "");
    }
    std::optional<URLRequest> request = requestForPath("/api/v2/pairdevice", "POST", kWebClientPairingTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request body");
    MutableDictionary body = MutableDictionary::make({{"device_id", webClientDeviceId()}, {"device_name", webClientDeviceName()}});
    if (token && !token->empty()) {
        body.setObject(Value(*token), "pairing_token");
        if (std::optional<Error> error = setJSONBody(*request, body)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to serialize follow-up pairing approval status request: %@", error->text());
            return error;
        }
    } else {
        // The cloud account goes only to a hub whose certificate is checked.
        const std::optional<std::string> email = TovrinConfiguration::shared().veltisControlEmail();
        const std::optional<std::string> password = TovrinConfiguration::shared().veltisControlPassword();
        // The account goes along only with a config, and only when both values are non-empty. If a
        // condition fails, the request still goes out, just without username and password.
        if (pushConfig && email && password && !email->empty() && !password->empty() && pinsHub()) {
            body.setObject(Value(*email), "username");
            body.setObject(Value(*password), "password");
        }
        Error serializeError;
        // Serialized separately because this JSON becomes one part of the body; in the token case
        // above it is the whole body.
        const std::optional<Bytes> json = JSONSerialization::dataWithJSONObject(body, 0, &serializeError);
        if (!json) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to serialize pairing request: %@", serializeError.text());
            return serializeError;
        }
        std::vector<TovrinMultipartPart> parts;
        TovrinMultipartPart requestPart = TovrinMultipartPart::encodePartWithData(*json);
        requestPart.setHeader("Content-Disposition", "form-data; name=\"request\"");
        requestPart.setHeader("Content-Type", "application/json");
        parts.push_back(std::move(requestPart));
        if (pushConfig) {
            TovrinMultipartPart configPart = TovrinMultipartPart::encodePartWithData(*pushConfig);
            configPart.setHeader("Content-Disposition", "form-data; name=\"config\"; filename=\"Tovrin.plist.gz\"");
            configPart.setHeader("Content-Type", "application/octet-stream");
            parts.push_back(std::move(configPart));
        }
        const std::optional<Bytes> encoded = TovrinMultipartPart::encodeMultipartBodyWithParts(parts, pairingBoundary);
        if (!encoded) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to encode request body");
            return Error(errorDomain, errorCodeEncoding, "Failed to encode request body");
        }
        // The header must name the boundary the body was encoded with, since the receiver splits
        // the parts at it.
        request->setValue(std::string("multipart/mixed; boundary=") + pairingBoundary, "Content-Type");
        request->setValue(std::to_string(encoded->size()), "Content-Length");
        request->setHTTPBody(*encoded);
    }
    return startRequest(
        *request,
        [completion](TovrinWebClientConnection& connection) {
            // Serves a failed connection or status. The branches further down log their own text
            // and call completion directly.
            auto fail = [&](const Error& error) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Pairing connection failed: %@", error.text());
                completion(std::nullopt, std::nullopt, error);
            };
            if (const std::optional<Error> error = connection.error()) return fail(*error);
            const std::uint64_t status = connection.statusCode();
            // Only 200 goes on to parsing; another success code such as 204 ends as an error too.
            if (status != 200) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Web server return error: %lu", static_cast<unsigned long>(status));
                return fail(Error(errorDomain, errorCodeRunLoop, "Web server returned error " + std::to_string(status)));
            }
            Dictionary pairingDict = Dictionary::make();
            std::optional<std::string> boundary;
            if (TovrinMultipartPart::isMultipartContentType(connection.headerValue("Content-Type").value_or(""), &boundary)) {
                std::optional<Bytes> responsePart;
                // The two levels tell three cases apart: outer empty means the reply had no config
                // part, outer set with inner empty means the part came but its body could not be
                // decoded, and both set means the config is there.
                std::optional<std::optional<Bytes>> configPart;
                if (const std::optional<Error> error = extractPartsFromPairingResponseData(connection.responseData(), *boundary,
                                                                                           &responsePart, &configPart)) {
                    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to extract response: %@", error->text());
                    return completion(std::nullopt, std::nullopt, error);
                }
                // A reply without a "response" part leaves responsePart empty, and the parser
                // reports that as missing data, so it needs no test of its own here.
                if (const std::optional<Error> error = parsePairingResponseData(responsePart, &pairingDict)) {
                    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to parse response JSON: %@", error->text());
                    return completion(std::nullopt, std::nullopt, error);
                }
                // A reply without a config is a success, and completion gets the dictionary alone.
                // A config that came but could not be decoded fails the whole call, and the parsed
                // dictionary is withheld.
                if (!configPart) return completion(pairingDict, std::nullopt, std::nullopt);
                if (!*configPart) {
                    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to retrieve response config");
                    return completion(std::nullopt, std::nullopt, Error(errorDomain, errorCodeDecoding, "Failed to retrieve config"));
                }
                return completion(pairingDict, **configPart, std::nullopt);
            }
            if (const std::optional<Error> error = parsePairingResponseData(connection.responseData(), &pairingDict)) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to parse pairing update response: %@", error->text());
                return completion(std::nullopt, std::nullopt, error);
            }
            completion(pairingDict, std::nullopt, std::nullopt);
        },
        cancelBlock);
}

// Splits the body at the boundary and hands back the two parts that pairing uses. Parts that are
// not form-data or have no name are skipped. A missing part is no error here: its output keeps the
// value it had, and the caller decides. If a name occurs twice, the later part wins. Either output
// pointer may be null.
std::optional<Error> TovrinWebClient::extractPartsFromPairingResponseData(const Bytes& data, const std::string& boundary,
                                                                          std::optional<Bytes>* responsePart,
                                                                          std::optional<std::optional<Bytes>>* configPart) {
    const auto parts = TovrinMultipartPart::decodePartsWithData(data, boundary);
    if (!parts) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to detect response multipart data");
        return Error(errorDomain, errorCodeDecoding, "Failed to decode response body");
    }
    for (const TovrinMultipartPart& part : *parts) {
        bool formData = false;
        const std::optional<std::string> name = webClientPartName(part, &formData);
        if (!formData || !name) continue;
        // The quotes belong to the compared text because webClientPartName leaves them on the
        // name.
        if (*name == "\"response\"" && responsePart) *responsePart = part.decodedBody();
        // This sets the outer optional even when decodedBody gives nothing, which is how the
        // caller learns of a part it cannot use.
        if (*name == "\"config\"" && configPart) *configPart = part.decodedBody();
    }
    return std::nullopt;
}

// Translates the hub's JSON into the dictionary that completion receives, under keys of its own;
// fields not named here are dropped. pairingDict is written only on success and may be null.
// Parsing also has a side effect, since an auth_token in the reply is stored right away.
std::optional<Error> TovrinWebClient::parsePairingResponseData(const std::optional<Bytes>& data, Dictionary* pairingDict) {
    if (!data || data->empty()) return Error(errorDomain, errorCodeBadArgument, "Missing pairing response data");
    Error parseError;
    const Value json = JSONSerialization::JSONObjectWithData(*data, 0, &parseError);
    if (json.isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to decode pairing response JSON: %@", parseError.text());
        return parseError;
    }
    // Valid JSON that is not an object, such as an array, is read as an empty reply: the result is
    // an empty dictionary and no error.
    const Dictionary reply = json.asDictionary().value_or(Dictionary::make());
    MutableDictionary result = MutableDictionary::make();
    if (const std::optional<std::string> status = nonEmptyStringForKey(reply, "pairing_status")) {
        // "pending" gives 1, "approved" 2, "rejected" 3 and another word 0. A missing or empty
        // status sets no key, so 0 and no entry are different answers.
        const std::int64_t number = *status == "pending" ? 1 : *status == "approved" ? 2 : *status == "rejected" ? 3 : 0;
        result.setObject(Value(number), "pairingStatus");
    }
    const std::optional<std::string> token = nonEmptyStringForKey(reply, "pairing_token");
    const std::optional<std::string> transaction = nonEmptyStringForKey(reply, "pairing_transaction");
    // Token and transaction are passed on only as a pair; a reply with just one of them yields
    // neither. The account below follows the same rule.
    if (token && transaction) {
        result.setObject(Value(*token), "pairingToken");
        result.setObject(Value(*transaction), "pairingTransactionId");
    }
    const std::optional<std::string> username = nonEmptyStringForKey(reply, "username");
    const std::optional<std::string> password = nonEmptyStringForKey(reply, "password");
    if (username && password) {
        result.setObject(Value(*username), "pairingVeltisControlEmail");
        result.setObject(Value(*password), "pairingVeltisControlPassword");
    }
    // The token goes to the credential store and not into the dictionary, so completion does not
    // see it.
    if (const std::optional<std::string> authToken = nonEmptyStringForKey(reply, "auth_token")) {
        RemoteAccessClientCredentials::saveClientAuthenticationToken(*authToken);
    }
    if (pairingDict) *pairingDict = result.copy();
    return std::nullopt;
}

// Posts the device ID with the pairing token. Unlike v2PairWithCompletion, it leaves the reply to
// envelopeCompletion, as the calls below do.
std::optional<Error> TovrinWebClient::confirmPairingWithCompletion(DataCompletion completion, const std::string& token,
                                                                   CancelBlock* cancelBlock) {
    std::optional<URLRequest> request = requestForPath("/api/v2/pairconfirm", "POST", kWebClientPairingTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request body");
    if (auto error = setJSONBody(*request, Dictionary::make({{"device_id", webClientDeviceId()}, {"pairing_token", token}}))) return error;
    return startRequest(*request, envelopeCompletion(std::move(completion)), cancelBlock);
}

// deletePairedDeviceWithId sends DELETE to the same path with a device_id alone, so the
// pairing_token is what sets the two requests apart. A missing or empty one is refused before a
// request is built.
std::optional<Error> TovrinWebClient::abortPairingWithCompletion(DataCompletion completion, const std::optional<std::string>& token,
                                                                 CancelBlock* cancelBlock) {
    if (!token || token->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "abortPairingWithCompletion: missing pairing token, unable to abort pairing request");
        return Error(errorDomain, errorCodeBadArgument, "Missing pairing token");
    }
    std::optional<URLRequest> request = requestForPath(
        "/api/v1/pairdevice?device_id=" + webClientDeviceId() + "&pairing_token=" + *token, "DELETE", kWebClientPairingRequestTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    return startRequest(*request, envelopeCompletion(std::move(completion)), cancelBlock);
}

// Reads the request that a transaction ID stands for; respondToPairingRequestForTransactionId
// posts the answer to the same path with the same ID. Without an ID the error is returned and
// completion is not run.
std::optional<Error> TovrinWebClient::requestPairingInfoForTransactionId(const std::optional<std::string>& transactionId,
                                                                         DataCompletion completion, CancelBlock* cancelBlock) {
    if (!transactionId || transactionId->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb,
                         "requestPairingInfoForTransactionId: missing pairing transaction ID, unable to request pairing info");
        return Error(errorDomain, errorCodeBadArgument, "Missing pairing transaction ID");
    }
    std::optional<URLRequest> request =
        requestForPath("/api/v1/pairrequest?pairing_transaction=" + *transactionId, "GET", kWebClientPairingRequestTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    return startRequest(*request, envelopeCompletion(std::move(completion)), cancelBlock);
}

std::optional<Error> TovrinWebClient::respondToPairingRequestForTransactionId(const std::optional<std::string>& transactionId,
                                                                              bool approved, DataCompletion completion,
                                                                              CancelBlock* cancelBlock) {
    if (!transactionId || transactionId->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb,
                         "respondToPairingRequestForTransactionId: missing pairing transaction ID, unable to response to pairing request");
        return Error(errorDomain, errorCodeBadArgument, "Missing pairing transaction ID");
    }
    std::optional<URLRequest> request = requestForPath("/api/v1/pairrequest", "POST", kWebClientPairingRequestTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    // The decision travels as the text "yes" or "no", not as a JSON boolean.
    if (auto error = setJSONBody(*request, Dictionary::make({{"pairing_transaction", *transactionId},
                                                             {"approved", approved ? "yes" : "no"}}))) {
        return error;
    }
    return startRequest(*request, envelopeCompletion(std::move(completion)), cancelBlock);
}

// Removes the device the caller names, whereas abortPairingWithCompletion fills in this device's
// own ID.
std::optional<Error> TovrinWebClient::deletePairedDeviceWithId(const std::optional<std::string>& deviceId, DataCompletion completion,
                                                               CancelBlock* cancelBlock) {
    if (!deviceId || deviceId->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "deletePairedDeviceWithId: missing device ID, unable to delete paired device");
        return Error(errorDomain, errorCodeBadArgument, "Missing device ID");
    }
    std::optional<URLRequest> request = requestForPath("/api/v1/pairdevice?device_id=" + *deviceId, "DELETE", kWebClientPairingRequestTimeout);
    if (!request) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    return startRequest(*request, envelopeCompletion(std::move(completion)), cancelBlock);
}
