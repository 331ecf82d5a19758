// Handset pairing, pairing decisions, unpairing and login.
//
// A handset asks with POST /api/v2/pairdevice (multipart: a "request" JSON part and, for a hub
// without a home yet, a "config" part). The hub's first handset, or any handset while "autopair"
// is on, is approved at once when it asks from the home network; every other request waits for a
// paired handset's decision (POST /api/v1/pairrequest, from a listed paired device's login). An
// approved handset receives its authentication token and the configuration, confirms with POST
// /api/v2/pairconfirm (which makes it a paired device, also when it pushed the home; from outside
// the home network it logs in with its new token first, and that login opens the confirmation
// alone and only while the approved transaction lives) and logs in with POST /api/v1/login for the
// "ra" cookie. A request beyond the authenticator's limits on
// undecided requests is refused with 429 (TooManyRequests), a device name that is not short
// printable text or a reserved device identifier with 400.
//
// What a reply or a log line never holds: the cloud account's user name or password, a pairing
// token, an authentication token or a cookie value.

#include <openssl/crypto.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/TovrinLog.h"
#include "foundation/UnicodeText.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/Compression.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "platform/Utf16.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/WebServiceHosts.h"

namespace {

using ResponsePointer = TovrinWebServiceAPI::ResponsePointer;

constexpr const char* kBoundary = "----------------------------00ceab26bd79";
constexpr std::size_t kDeviceIdLength = 36;
// A pairing request is a few hundred bytes; a pushed home is a compressed property list. What
// lies beyond these is refused before it is parsed.
constexpr std::size_t kMaximumRequestPartLength = 64 * 1024;
constexpr std::size_t kMaximumConfigPartLength = 16 * 1024 * 1024;
constexpr std::size_t kMaximumPushedConfigLength = 64 * 1024 * 1024;

std::string firstDeviceIdCharacters(const std::string& deviceId) {
    return utf16Length(deviceId) > kDeviceIdLength ? utf16Substring(deviceId, 0, kDeviceIdLength) : deviceId;
}

std::string textForKey(const Dictionary& dictionary, std::string_view key) { return dictionary.stringForKey(key).value_or(""); }

bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ResponsePointer envelope(const Value& data, int statusCode, const std::optional<std::string>& message = std::nullopt) {
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(data, statusCode, message), statusCode);
}

ResponsePointer emptyReply(int statusCode) { return TovrinWebServiceResponse::responseWithData(Bytes{}, statusCode); }

bool isPlain(const TovrinWebServiceAPI::InstancePointer& instance) { return !instance || !instance->useSSL(); }

TovrinAgentAuthenticator::PairingPeer pairingPeerOf(const TovrinWebServiceRequest& request) {
    return {request.peerAddressString(), request.isFromLocalNetwork()};
}

struct PairingRequest {
    std::string deviceId;
    std::string deviceName;
    std::string pairingToken;
    std::string email;     // cloud account, stored only once the pairing is approved
    std::string password;  // never logged, never sent back
};

// The answer to a request that could not be opened.
ResponsePointer refusedPairingResponse(TovrinAgentAuthenticator::PairingRefusal refusal, const PairingRequest& request) {
    using Refusal = TovrinAgentAuthenticator::PairingRefusal;
    if (refusal == Refusal::TooManyFromPeer || refusal == Refusal::TooManyPending) {
        auto response = envelope(Value("TooManyRequests"), 429,
                                 std::string(refusal == Refusal::TooManyFromPeer
                                                 ? "Too many pairing requests from this address are waiting for a decision"
                                                 : "Too many pairing requests are waiting for a decision"));
        response->setValue("60", "Retry-After");  // a decision usually comes within a minute
        return response;
    }
    return TovrinWebServiceResponse::failureResponseWithMessage(
        stringWithFormat("Failed to handle pairing request for %@ %@", request.deviceName, request.deviceId));
}

// The "request" and "config" parts of a multipart pairing body (form-data, names compared with
// their double quotes; a later part of a name replaces an earlier one).
void extractPartsFromPairingRequest(TovrinWebServiceRequest& request, std::optional<Bytes>* requestPart,
                                    std::optional<Bytes>* configPart) {
    const auto parts = request.multipartArray();
    if (!parts) return;
    for (const TovrinMultipartPart& part : *parts) {
        std::optional<Dictionary> attributes;
        const auto disposition = part.decodedHeaderValue("Content-Disposition", &attributes);
        if (!disposition || lowercaseString(*disposition) != "form-data" || !attributes) continue;
        const auto name = attributes->stringForKey("name");
        if (name == "\"request\"") *requestPart = part.decodedBody();
        if (name == "\"config\"") *configPart = part.decodedBody();
    }
}

// The error reply, or nothing with `out` filled.
ResponsePointer parsePairingRequestData(const std::optional<Bytes>& data, PairingRequest* out) {
    if (!data || data->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Missing request data");
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Missing request data"));
    }
    const Value parsed = data->size() <= kMaximumRequestPartLength ? JSONSerialization::JSONObjectWithData(*data, 0) : Value();
    const auto json = parsed.asDictionary();
    if (!json) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to parse request JSON: %lu bytes", static_cast<std::uint64_t>(data->size()));
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Bad request JSON"));
    }
    out->deviceId = firstDeviceIdCharacters(textForKey(*json, "device_id"));
    out->deviceName = textForKey(*json, "device_name");
    out->pairingToken = textForKey(*json, "pairing_token");
    out->email = textForKey(*json, "username");
    out->password = textForKey(*json, "password");
    if (!out->deviceName.empty() && !TovrinAgentAuthenticator::isAcceptableDeviceName(out->deviceName)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Pairing request with an unacceptable device_name of %llu bytes",
                         static_cast<std::uint64_t>(out->deviceName.size()));
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            "device_name must be printable text of at most " + std::to_string(TovrinAgentAuthenticator::maximumDeviceNameLength) + " bytes");
    }
    if (out->deviceName.empty() || out->deviceId.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Pairing request requires valid device_name and device_id: %@, %@", out->deviceName,
                         out->deviceId);
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Pairing request must include device_name and device_id: %@, %@", out->deviceName, out->deviceId));
    }
    // A token for such an identifier would open what the hub keeps for it (the cloud's voice door).
    if (TovrinAgentAuthenticator::isReservedDeviceId(out->deviceId)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "Refusing a pairing request for the reserved device_id %@", out->deviceId);
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("device_id is reserved"));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Received pairing request for %@ (%@)", out->deviceName, out->deviceId);
    return nullptr;
}

// {"config", "channels", "codes"} of the given document as a gzip-compressed binary property list.
std::optional<Bytes> compressedConfigurationBundle(const Dictionary& document) {
    MutableDictionary bundle = MutableDictionary::make({{"config", document}});
    if (const Value channels = TovrinConfiguration::tovrinChannelsDataJSONEncoded(false)) bundle.setObject(channels, "channels");
    if (const Value codes = TovrinConfiguration::tovrinCodesDataJSONEncoded(false)) bundle.setObject(codes, "codes");
    Error error;
    const auto plist = PropertyListSerialization::dataWithPropertyList(bundle, PropertyListFormat::Binary, &error);
    if (!plist) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to convert full config dict to plist: %@", error);
        return std::nullopt;
    }
    return gzipCompress(*plist);
}

// The document the approved handset receives: the hub's, with the handset among its paired devices.
std::optional<Dictionary> documentWithPairedDevice(const std::string& deviceId, const std::string& deviceName) {
    const auto copy = TovrinConfiguration::copySharedTovrinConfiguration();
    if (!copy) return std::nullopt;
    MutableDictionary document = copy->tovrinData().mutableCopy();
    MutableDictionary remoteAccess =
        document.dictionaryForKey("remoteAccess").value_or(Dictionary::make()).mutableCopy();
    MutableArray paired = remoteAccess.arrayForKey("pairedDevices").value_or(Array::make()).mutableCopy();
    const Dictionary entry = Dictionary::make({{"deviceId", deviceId}, {"deviceName", deviceName}});
    if (!paired.containsObject(entry)) paired.addObject(entry);
    remoteAccess.setObject(paired, "pairedDevices");
    document.setObject(remoteAccess, "remoteAccess");
    return document.copy();
}

ResponsePointer approvedPairingResponse(const PairingRequest& request, const std::string& pairingToken,
                                        const std::string& transactionId) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Generating auth token for pairing transaction %@", transactionId);
    const auto authToken = TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(request.deviceName, request.deviceId);
    if (!authToken || authToken->empty()) {
        return TovrinWebServiceResponse::failureResponseWithMessage(
            stringWithFormat("Failed to handle pairing request for %@ %@", request.deviceName, request.deviceId));
    }
    const auto document = documentWithPairedDevice(request.deviceId, request.deviceName);
    if (!document) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Failed to copy active configuration");
        return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to copy config"));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Updating temporary config with new pairing");
    const auto configData = compressedConfigurationBundle(*document);
    if (!configData) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Failed to create config data for response");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Failed to create config response");
        return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to bundle config"));
    }
    TovrinMultipartPart configPart = TovrinMultipartPart::encodePartWithData(*configData);
    configPart.setHeader("Content-Disposition", "form-data; name=\"config\"; filename=\"Tovrin.plist.gz\"");
    configPart.setHeader("Content-Type", "application/octet-stream");

    // The cloud account's name and password stay on the hub: a handset signs in on its own.
    const Dictionary reply = Dictionary::make({{"pairing_token", pairingToken},
                                               {"pairing_transaction", transactionId},
                                               {"auth_token", *authToken},
                                               {"pairing_status", TovrinAgentAuthenticator::pairingStatusString(2)}});
    const auto json = JSONSerialization::dataWithJSONObject(reply, 0);
    if (!json) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Failed to serialize JSON response");
        return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to encode response"));
    }
    TovrinMultipartPart responsePart = TovrinMultipartPart::encodePartWithData(*json);
    responsePart.setHeader("Content-Disposition", "form-data; name=\"response\"");
    responsePart.setHeader("Content-Type", "application/json");

    const auto body = TovrinMultipartPart::encodeMultipartBodyWithParts({responsePart, configPart}, kBoundary);
    if (!body) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Failed to encode multipart body");
        return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to encode response"));
    }
    return TovrinWebServiceResponse::responseWithData(*body, stringWithFormat("multipart/mixed; boundary=%@", kBoundary), 200);
}

// No rooms, or one room without devices: what a hub holds before its first home arrives.
bool currentConfigurationIsEmpty() {
    const Array rooms = TovrinConfiguration::shared().roomsArray();
    return rooms.empty() || (rooms.count() == 1 && rooms.objectAtIndex(0).objectForKey("devices").count() == 0);
}

void recordPairedDevice(const std::string& deviceId, const std::string& deviceName) {
    TovrinConfiguration::shared().addRemoteAccessPairedDevice(Dictionary::make({{"deviceId", deviceId}, {"deviceName", deviceName}}));
    TovrinAgentAuthenticator::writeSSLCertificateToConfiguration();
    ConfigurationRemoteAccess::current().updateCurrentRemoteAccessAgent(TovrinApplication::shared().deviceNameCleanType(3),
                                                                       TovrinNetwork::getIPAddress());
}

// Takes the home a handset pushed to a hub without one, and the cloud account it names. The
// handset itself is paired at its confirmation, as every handset is. The error reply, or nothing.
ResponsePointer activatePushedPackage(const Value& pushedPackage, const PairingRequest& pairing) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, "restorecloud");
    defaults.synchronize();
    const auto package = gzipCompress(*PropertyListSerialization::dataWithPropertyList(pushedPackage, PropertyListFormat::Binary));
    // The handset has no login yet: its home comes in as one posted without the cookie does.
    std::string unsaved;
    const bool activated = package && WebServiceSyncHost::current().activateConfigurationData(*package, false, /*senderWithoutLogin=*/true, &unsaved);
    if (!unsaved.empty()) return TovrinWebServiceResponse::unsavedResponse("The pushed home", unsaved, activated);
    if (!activated) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Activating the pushed config failed");
        return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to activate pushed config"));
    }
    if (!pairing.email.empty() && !pairing.password.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Logging into cloud account \"%@\"", pairing.email);
        TovrinConfiguration::shared().setVeltisControlEmail(pairing.email, pairing.password);
    }
    return nullptr;
}

// A decision on a pairing is a paired device's: an ordinary login (not one made to confirm a
// pairing) of a device that is still listed, whatever its network.
bool isRequestFromPairedDevice(const std::shared_ptr<TovrinWebService>& service, const TovrinWebServiceRequest& request) {
    if (!service) return false;
    const std::optional<std::string> deviceId = service->authenticator().authenticatedDeviceId(request.cookies());
    return deviceId && !deviceId->empty() && TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(*deviceId);
}

}  // namespace

// --- Version 1 and version 2 pairing ------------------------------------------------------------

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::v1PostPairDeviceWithRequest(const RequestPointer& request,
                                                                                      const InstancePointer& instance) {
    if (isPlain(instance)) return sslRedirectResponseForRequest(request);
    return emptyReply(410);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::v2PostPairDeviceWithRequest(const RequestPointer& request,
                                                                                      const InstancePointer& instance) {
    if (isPlain(instance)) return sslRedirectResponseForRequest(request);
    const auto service = webService_.lock();
    if (!service) return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Pairing is not available"));
    TovrinAgentAuthenticator& authenticator = service->authenticator();

    std::optional<Bytes> jsonData;
    std::optional<Bytes> configPart;
    if (request->isMultipart()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Extracting multipart/mixed parts from pairing request");
        std::optional<Bytes> requestPart;
        extractPartsFromPairingRequest(*request, &requestPart, &configPart);
        if (requestPart) {
            jsonData = requestPart;
        } else if (const auto body = request->bodyData()) {
            jsonData = *body;
        }
    } else if (const auto body = request->bodyData()) {
        jsonData = *body;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Parsing request from pairing request");
    PairingRequest pairing;
    if (auto error = parsePairingRequestData(jsonData, &pairing)) return error;

    const std::size_t pairedCount = TovrinConfiguration::shared().allRemoteAccessPairedDevices().count();
    // Approval without a decision only for a handset in the home network: the hub's first one, or
    // any while "autopair" is on.
    const bool immediate = request->isFromLocalNetwork() &&
                           (pairedCount == 0 || UserDefaults::standardUserDefaults().boolForKey("autopair"));

    // A pushed home is taken only by a hub without home and handsets, and only from a handset
    // that is approved now: nothing of it is stored for a request that still waits.
    std::optional<Value> pushedPackage;
    if (configPart) {
        if (pairedCount > 0 || !currentConfigurationIsEmpty() || !immediate) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Rejecting pushed config, Agent is already configured");
            return emptyReply(409);
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Activating pushed config");
        Error error;
        std::optional<Bytes> plist;
        if (configPart->size() <= kMaximumConfigPartLength) plist = gzipDecompress(*configPart, &error, kMaximumPushedConfigLength);
        const Value package = plist ? PropertyListSerialization::propertyListWithData(*plist) : Value();
        if (!package.isDictionary() || !package.objectForKey("config").isDictionary()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Deserializing pushed config failed with error %@", error);
            return emptyReply(400);
        }
        pushedPackage = package;
    }

    std::string pairingToken = pairing.pairingToken;
    std::string transactionId;
    if (immediate) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Immediate pairing is allowed. Approving pairing request");
        TovrinAgentAuthenticator::PairingRefusal refusal{};
        if (!authenticator.requestPairingAuthorizationForDeviceWithName(pairing.deviceName, pairing.deviceId, false, &pairingToken,
                                                                       &transactionId, 1, pairingPeerOf(*request), &refusal)) {
            return refusedPairingResponse(refusal, pairing);
        }
    } else if (!pairing.pairingToken.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Client pairing status requested for device %@ %@", pairing.deviceName, pairing.deviceId);
        const std::int64_t status = authenticator.pairingStatusForDeviceId(pairing.deviceId, pairing.pairingToken);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Pairing status: %d", static_cast<int>(status));
        if (status == TovrinAgentAuthenticator::PairingStatusNone) return TovrinWebServiceResponse::notFoundResponseWithMessage(std::nullopt);
        if (status != TovrinAgentAuthenticator::PairingStatusApproved) {
            const std::string word = TovrinAgentAuthenticator::pairingStatusString(status);
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Returning pairing status for %@ %@: %@", pairing.deviceName, pairing.deviceId, word);
            return TovrinWebServiceResponse::responseWithJSONDictionary(Dictionary::make({{"pairing_status", word}}), 200);
        }
        transactionId = authenticator.pairingTransactionForPairingToken(pairing.pairingToken).value_or("");
        if (transactionId.empty()) return TovrinWebServiceResponse::notFoundResponseWithMessage(std::string("Missing pairing transaction"));
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Pairing request requires approval");
        TovrinAgentAuthenticator::PairingRefusal refusal{};
        if (!authenticator.requestPairingAuthorizationForDeviceWithName(pairing.deviceName, pairing.deviceId, true, &pairingToken,
                                                                       &transactionId, 1, pairingPeerOf(*request), &refusal)) {
            return refusedPairingResponse(refusal, pairing);
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Pairing transaction created: %@", transactionId);
        return TovrinWebServiceResponse::responseWithJSONDictionary(
            Dictionary::make({{"pairing_token", pairingToken},
                              {"pairing_transaction", transactionId},
                              {"pairing_status", TovrinAgentAuthenticator::pairingStatusString(1)}}),
            200);
    }

    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Pairing approved for device %@ %@", pairing.deviceName, pairing.deviceId);
    if (pushedPackage) {
        authenticator.pairingTakesTheHome(transactionId);
        if (auto failure = activatePushedPackage(*pushedPackage, pairing)) {
            authenticator.abortPairingForDeviceId(pairing.deviceId, pairingToken);
            return failure;
        }
    }
    return approvedPairingResponse(pairing, pairingToken, transactionId);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postPairConfirmWithRequest(const RequestPointer& request,
                                                                                     const InstancePointer& instance) {
    if (isPlain(instance)) return sslRedirectResponseForRequest(request);
    const auto service = webService_.lock();
    if (!service) return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Pairing is not available"));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Parsing request from pairing confirmation");
    const auto body = request->bodyData();
    if (!body || body->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Missing request data");
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Missing request data"));
    }
    const auto json = body->size() <= kMaximumRequestPartLength ? JSONSerialization::JSONObjectWithData(*body, 0).asDictionary()
                                                                : std::nullopt;
    if (!json) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to parse confirmation JSON: %lu bytes", static_cast<std::uint64_t>(body->size()));
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Bad request JSON"));
    }
    const std::string deviceId = firstDeviceIdCharacters(textForKey(*json, "device_id"));
    const std::string pairingToken = textForKey(*json, "pairing_token");
    if (deviceId.empty() || pairingToken.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Pairing confirmation requires valid device_id and pairing_token: %@, %@", deviceId,
                         pairingToken.empty() ? "(none)" : "(given)");
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Pairing request must include device_id and pairing_token: %@, %@", deviceId,
                             pairingToken.empty() ? "(none)" : "(given)"));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Received pairing confirmation for %@", deviceId);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Matching device name for request with pairing token");
    // Only the handset whose own request was approved may confirm it.
    const auto matched = service->authenticator().pendingPairingRequestMatchingWithBlock([&](const auto& pending) {
        return pending.status == TovrinAgentAuthenticator::PairingStatusApproved && pending.deviceId == deviceId &&
               sameSecret(pending.pairingToken, pairingToken);
    });
    if (!matched) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to find an approved pairing request of %@ for the given token", deviceId);
        return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to find matching pairing request"));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Updating config with new pairing");
    recordPairedDevice(deviceId, matched->deviceName);
    service->authenticator().pairingConfirmed(matched->transactionId);
    return emptyReply(200);
}

// --- Decisions, unpairing and login -------------------------------------------------------------

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getPairRequestWithRequest(const RequestPointer& request,
                                                                                    const InstancePointer& instance) {
    if (isPlain(instance)) return sslRedirectResponseForRequest(request);
    if (!isRequestAuthenticated(request)) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    const std::string transactionId = request->queryParameter("pairing_transaction").value_or("");
    if (transactionId.empty()) {
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Missing %@ query parameter", "pairing_transaction"));
    }
    const auto service = webService_.lock();
    const auto info = service ? service->authenticator().pairingInfoForTransactionId(transactionId) : std::nullopt;
    if (!info) return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Bad pairing request"));
    return envelope(*info, 200);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postPairRequestWithRequest(const RequestPointer& request,
                                                                                     const InstancePointer& instance) {
    if (!isRequestFromPairedDevice(webService_.lock(), *request)) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    if (isPlain(instance)) return sslRedirectResponseForRequest(request);
    const Dictionary json = request->jsonDictionary().value_or(Dictionary::make());
    const std::string transactionId = textForKey(json, "pairing_transaction");
    const std::string approved = textForKey(json, "approved");
    if (transactionId.empty() || (approved != "yes" && approved != "no")) {
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Pairing request decision must include values for \"%@\" and \"%@\" (\"%@\" or \"%@\")",
                             "pairing_transaction", "approved", "yes", "no"));
    }
    const auto service = webService_.lock();
    // The handset becomes a paired device when it confirms, not when it is approved.
    if (!service || !service->authenticator().decidePairingTransaction(transactionId, approved == "yes")) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to locate pairing transaction for: %@", transactionId);
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Failed to update pairing transaction: %@", transactionId));
    }
    return envelope(Dictionary::make(), 200);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::deletePairDeviceWithRequest(const RequestPointer& request,
                                                                                      const InstancePointer& instance) {
    if (isPlain(instance)) return sslRedirectResponseForRequest(request);
    const std::string deviceId = firstDeviceIdCharacters(request->queryParameter("device_id").value_or(""));
    if (deviceId.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Missing %@ parameter", "device_id");
        return envelope(Value("MissingParams"), 400, stringWithFormat("Missing %@ parameter", "device_id"));
    }
    const auto service = webService_.lock();
    if (!service) return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Pairing is not available"));
    if (const auto pairingToken = request->queryParameter("pairing_token"); pairingToken && !pairingToken->empty()) {
        service->authenticator().abortPairingForDeviceId(deviceId, *pairingToken);
        return envelope(Dictionary::make(), 200);
    }
    if (!isRequestAuthenticated(request)) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Removing paired device: %@", deviceId);
    // Its tokens first, so that it cannot log in again meanwhile; then what its logins opened,
    // streams included; the other handsets stay logged in.
    std::string unsavedRevocation;
    const bool revocationSaved = TovrinAgentAuthenticator::revokeAuthenticationTokensOfDeviceId(deviceId, &unsavedRevocation);
    service->authenticator().endLoginsOfDevice(deviceId, request->connection());
    TovrinConfiguration::shared().removeRemoteAccessPairedDeviceWithID(deviceId);
    // Answered once the home without the device, and the revocation, are on disk.
    if (std::string problem; !TovrinConfiguration::shared().saveConfig(&problem)) {
        return TovrinWebServiceResponse::unsavedResponse("The removal of the paired device", problem, true);
    }
    if (!revocationSaved) return TovrinWebServiceResponse::unsavedResponse("The removal of the paired device", unsavedRevocation, true);
    return envelope(Dictionary::make(), 200);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postLoginWithRequest(const RequestPointer& request,
                                                                               const InstancePointer& instance) {
    if (isPlain(instance)) return sslRedirectResponseForRequest(request);
    const Dictionary json = request->jsonDictionary().value_or(Dictionary::make());
    const std::string deviceId = firstDeviceIdCharacters(textForKey(json, "device_id"));
    const std::string authToken = textForKey(json, "auth_token");
    const auto service = webService_.lock();
    // A paired device, or one whose approved pairing waits for its confirmation (which from outside
    // the home network needs this login); that login ends with the transaction unless confirmed.
    std::optional<std::string> unconfirmed;
    bool verified = service && !deviceId.empty() && TovrinAgentAuthenticator::verifyAuthenticationToken(authToken, deviceId);
    if (verified && !TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(deviceId)) {
        unconfirmed = service->authenticator().approvedPairingAwaitingConfirmation(deviceId);
        verified = unconfirmed.has_value();
    }
    if (!verified) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Failed to verify authentication token of device %@", deviceId);
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Invalid authentication token"));
    }
    const auto cookie = service->authenticator().authenticationCookieForServerURL(instance->serverURL(), deviceId, unconfirmed.value_or(""));
    if (!cookie) return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to create authentication cookie"));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Sending authentication cookie");
    auto response = envelope(Dictionary::make(), 200);
    response->setValue(cookie->setCookieHeaderValue(), "Set-Cookie");
    return response;
}
