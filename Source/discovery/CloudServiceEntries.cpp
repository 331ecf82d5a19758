/*
 * Builds ready-made records for cloud services and queues the HTTP requests that fetch manifests
 * and tokens or revoke a token. The request methods hand a URL, body, HTTP method, device and
 * request type to queue_ and return; the type marks what the answer will be, and no method here
 * waits for it. Results are taken by two static methods: updateManifests() writes a manifest into
 * the configured devices, and storeToken() puts a token into the keychain, where storedToken()
 * looks it up with the same query.
 */
#include "discovery/CloudServiceEntries.h"

#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "config/ManifestParser.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "discovery/DescriptionAcceptance.h"
#include "discovery/DescriptionFetchQueue.h"
#include "discovery/ServiceRecordKeys.h"
#include "foundation/KeychainHelper.h"
#include "foundation/StringHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace K = ServiceRecordKey;
using Type = DescriptionRequestType;

namespace {

// Both the plain and the escaped getter read this one constant, so the two forms cannot drift
// apart.
constexpr const char* oauthRedirect = "https://cloud.tovrin.com/api/v1/oauth/redirect";
constexpr const char* insteonTokenURL = "https://connect.insteon.com/api/v2/oauth2/token";
constexpr const char* ringTokenURL = "https://oauth.ring.com/oauth/token";

// Common shape of the cloud records. A null category leaves the key out altogether instead of
// storing an empty text, so readers must expect it to be absent.
MutableDictionary stub(const char* address, const char* brand, const char* category, std::int64_t deviceType, const char* codeSet) {
    auto service = MutableDictionary::make({{K::type, 6}, {K::port, 443}, {K::address, address}, {K::brand, brand}});
    if (category) service.setObject(category, K::category);
    service.setObject(deviceType, K::deviceType);
    service.setObject(codeSet, K::codeSetUUID);
    return service;
}

// An empty setting counts as not set, so callers need only one test before they give up on a
// request.
std::optional<std::string> keychainSetting(const char* service) {
    auto text = KeychainHelper::stringForQuery(
        Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}}));
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The account is the type's name, plus the device's uuid when it has one: a Ring token for uuid
// "A1" is kept under "ring.A1", without a uuid under "ring". Devices without a uuid therefore
// share one account per type, and types not named here share "oauth".
std::string tokenAccount(DescriptionRequestType requestType, const Value& device) {
    const char* name = requestType == Type::InsteonToken     ? "insteon"
                       : requestType == Type::HoneywellToken ? "honeywell"
                       : requestType == Type::RingToken      ? "ring"
                                                             : "oauth";
    const auto uuid = device.objectForKey("uuid").asString();
    return uuid ? std::string(name) + "." + *uuid : std::string(name);
}

// storeToken() and storedToken() both go through this query, which keeps them on the same item. A
// change to the service or account format makes tokens stored earlier unreachable.
Dictionary tokenQuery(DescriptionRequestType requestType, const Value& device) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, CloudServiceEntries::tokenKeychainService},
                             {Keychain::attrAccount, tokenAccount(requestType, device)}});
}

}  // namespace

MutableDictionary CloudServiceEntries::nest2Stub() {
    return stub("developer-api.nest.com", "Nest", nullptr, 12, kCodeSetNest);
}
MutableDictionary CloudServiceEntries::arloStub() {
    return stub("my.arlo.com", "Netgear", "Arlo", 30, kCodeSetArlo);
}
MutableDictionary CloudServiceEntries::ringStub() {
    return stub("api.ring.com", "Ring", "Video Doorbells", 30, kCodeSetRing);
}
MutableDictionary CloudServiceEntries::insteonStub() {
    return stub("connect.insteon.com", "Insteon", nullptr, 12, kCodeSetInsteonWeb);
}
MutableDictionary CloudServiceEntries::smartthingsStub() {
    return stub("graph.api.smartthings.com", "Smartthings", nullptr, 12, kCodeSetSmartThings);
}
MutableDictionary CloudServiceEntries::ecobeeStub() {
    return stub("api.ecobee.com", "Ecobee", nullptr, 29, kCodeSetEcobee);
}
MutableDictionary CloudServiceEntries::honeywellStub() {
    return stub("api.honeywell.com", "Honeywell", nullptr, 29, kCodeSetHoneywell);
}

Array CloudServiceEntries::webServicesArray() {
    return Array::make({ecobeeStub(), honeywellStub(), insteonStub(), nest2Stub(), arloStub(), ringStub(), smartthingsStub()});
}

std::string CloudServiceEntries::oauthRedirectURI() { return oauthRedirect; }

std::string CloudServiceEntries::oauthRedirectURIEscaped() { return percentEscaped(oauthRedirect); }

// Picks the request by the device's code set; a code set that matches no branch queues nothing.
// The answer arrives later under the request type given here, so a new branch also needs a type
// that the receiver of the answers knows.
void CloudServiceEntries::retrieveManifest(const Dictionary& device) {
    const std::string address = device.stringForKey(K::address).value_or("");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "retrieveManifest: %@", address);
    // Read from codeSetUUIDOfDevice, a different key constant from the codeSetUUID that stub()
    // fills.
    const std::string codeSet = device.stringForKey(K::codeSetUUIDOfDevice).value_or("");
    const Value port = device.objectForKey(K::port);
    const auto user = device.stringForKey(K::user);
    const auto password = DeviceSecrets::passwordForDevice(Value(device));
    // The queue turns the credential part into an Authorization header before anything is sent.
    // Everything but the unreserved characters is escaped: a "@" or "/" left in a password would
    // end the credential part early and send the request, and the rest of it, to another host.
    std::string prefix = "http://";
    // One half is enough: the missing one becomes empty, so user "admin" without a password gives
    // "admin:@" before the address. Of the branches below, just ISY and Indigo use this prefix.
    if (user || password) {
        prefix += stringWithFormat("%@:%@@", sonosURLEncode(user.value_or("")), sonosURLEncode(password.value_or("")));
    }
    if (codeSet == kCodeSetISY) {
        queue_.queueURL(stringWithFormat("%@%@:%@/rest/nodes", prefix, address, port), {}, {}, {}, Type::NodeListManifest);
    } else if (codeSet == kCodeSetLutron) {
        queue_.queueURL(stringWithFormat("http://%@/DbXmlInfo.xml", address), {}, {}, {}, Type::HubManifest);
    } else if (codeSet == kCodeSetHue) {
        // The Hue user name is one value for the whole configuration, not one per device. While it
        // is absent, this call only asks the hub to register one; the hub's state is fetched by a
        // later call, once the name is stored. A Hue hub grants the registration only shortly
        // after its button was pressed, hence the alert.
        const auto username = TovrinConfiguration::shared().tovrinData().stringForKey(hueUsernameKey);
        if (username) {
            queue_.queueURL(stringWithFormat("http://%@/api/%@", address, *username), {}, {}, {}, Type::HueState);
        } else {
            TovrinApplication::shared().showAlertMessage("Please press the button on top of the Hue Hub and then use Retrieve Manifest.",
                                                         "Press Hue Button");
            queue_.queueURL(stringWithFormat("http://%@/api", address), std::string("{\"devicetype\": \"Tovrin\"}"), std::string("POST"),
                            {}, Type::HueRegistration);
        }
    } else if (codeSet == kCodeSetVera) {
        queue_.queueURL(stringWithFormat("http://%@:3480/data_request?id=user_data&output_format=xml", address), {}, {}, {},
                        Type::UserDataManifest);
    } else if (codeSet == kCodeSetIndigo) {
        // The one branch that passes the device along with the request, which is sent as a Digest
        // type.
        queue_.queueURL(stringWithFormat("%@%@:%@/devices.xml/", prefix, address, port), {}, {}, device, Type::DigestDeviceList);
    }
}

void CloudServiceEntries::deleteOAuthCookies() {
    // The hub's HTTP client keeps no cookie store: no SmartThings login cookie outlives its request.
}

// Exchanges an authorization code for a token. Both client settings must be present; otherwise a
// warning is logged and nothing is queued.
void CloudServiceEntries::getInsteonAccessToken(std::string_view authorizationCode) {
    const auto clientID = keychainSetting(insteonClientIDService);
    const auto clientSecret = keychainSetting(insteonClientSecretService);
    if (!clientID || !clientSecret) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "getInsteonAccessToken: the client credentials are not set, no token request");
        return;
    }
    // OAuth demands the same redirect_uri here as in the authorization request that produced the
    // code, so both have to come from oauthRedirect.
    const std::string body = stringWithFormat("grant_type=authorization_code&code=%@&client_id=%@&client_secret=%@&redirect_uri=%@",
                                              authorizationCode, *clientID, *clientSecret, oauthRedirectURIEscaped());
    queue_.queueURL(insteonTokenURL, body, std::string("POST"), {}, Type::InsteonToken);
}

// Expects at least three lines: the first is the URL and the third the POST body, while the second
// is not read. With "U\nx\nB", B is posted to U. Shorter text is ignored without a log line.
void CloudServiceEntries::getHoneywellAccessToken(std::string_view text) {
    const auto lines = componentsSeparatedByString(text, "\n");
    if (lines.size() < 3) return;
    queue_.queueURL(lines[0], std::string(lines[2]), std::string("POST"), {}, Type::HoneywellToken);
}

// Needs both user and password; if either is missing, nothing is queued. Unlike the other token
// requests, this one carries the device, so its uuid is at hand when the answer is filed.
void CloudServiceEntries::getRingAccessToken(const Dictionary& device) {
    const auto user = device.stringForKey(K::user);
    const auto password = DeviceSecrets::passwordForDevice(Value(device));
    if (!user || !password) return;
    // User and password are escaped because they sit in a form body: a raw "&" in a password such
    // as "a&b" would end the field after "a".
    const std::string body = stringWithFormat("username=%@&scope=client&password=%@&client_id=%@&grant_type=password",
                                              percentEscaped(*user), percentEscaped(*password), ringClientID);
    queue_.queueURL(ringTokenURL, body, std::string("POST"), device, Type::RingToken);
}

// The POST has no body, so whatever the endpoint needs must already be in tokenURL.
void CloudServiceEntries::getAccessToken(std::string_view tokenURL) {
    deleteOAuthCookies();
    queue_.queueURL(tokenURL, {}, std::string("POST"), {}, Type::OAuthToken);
}

void CloudServiceEntries::deleteAccessToken(std::string_view url) {
    queue_.queueURL(url, {}, std::string("DELETE"), {}, Type::TokenRevocation);
}

void CloudServiceEntries::updateManifests(const std::string& address, const Value& manifest, const std::string& manifestKey,
                                          bool update, const std::optional<std::string>& error) {
    (void)error;  // the browser hands it to its delegate
    // An empty manifest never overwrites a stored one, and an empty address matches no device.
    if (address.empty() || !manifest || !update) return;
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        const auto devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& device : *devices) {
            // The search does not stop at the first hit: several configured devices may share one
            // hub's address, and each one that supports a manifest gets it. A device without an
            // address never matches.
            if (device.objectForKey(K::address).asString() != address || !ManifestParser::deviceSupportsManifest(device)) continue;
            const auto uuid = device.objectForKey("uuid").asString();
            // The write is addressed by uuid, so a device without one is passed over. Comparing
            // first avoids a configuration change when the same manifest is fetched again.
            if (!uuid || device.objectForKey(manifestKey) == manifest) continue;
            TovrinGranule::updateDeviceUUID(*uuid, manifest, manifestKey);
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "updateManifests: updated manifest: %@", address);
        }
    }
}

// Stores the answer's bytes as text without parsing them, so readers of storedToken() must do
// that. An empty answer leaves the stored token as it is.
void CloudServiceEntries::storeToken(DescriptionRequestType requestType, const Value& device, const Bytes& answer) {
    if (answer.empty()) return;
    KeychainHelper::setString(std::string(answer.begin(), answer.end()), tokenQuery(requestType, device));
}

std::optional<std::string> CloudServiceEntries::storedToken(DescriptionRequestType requestType, const Value& device) {
    return KeychainHelper::stringForQuery(tokenQuery(requestType, device));
}
