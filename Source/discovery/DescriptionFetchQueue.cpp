#include "discovery/DescriptionFetchQueue.h"

#include <algorithm>
#include <array>

#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "discovery/CloudServiceEntries.h"
#include "discovery/DescriptionAcceptance.h"
#include "discovery/DescriptionReader.h"
#include "discovery/ServiceRecordKeys.h"
#include "devices/CommandController.h"
#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringDecoding.h"
#include "foundation/StringHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/IPAddress.h"
#include "net/TovrinNetwork.h"
#include "net/URL.h"
#include "net/URLRequest.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Utf16.h"

namespace K = ServiceRecordKey;
using Type = DescriptionRequestType;

namespace {

constexpr const char* hueReassociateMessage =
    "The Hue bridge has been reset since it was last added. Please use Update Manifest to re-pair.";
constexpr const char* huePressLinkMessage = "Please press the Link button on your Hue Bridge and then tap Update Manifest.";

bool isFilteredType(Type type) {
    return type == Type::Description || type == Type::DIALDescription || type == Type::RokuDeviceInfo ||
           type == Type::SamsungAPIInfo;
}

bool isManifestType(Type type) { return type >= Type::HubManifest && type <= Type::DigestDeviceList; }

// Requests whose URL, headers or answers may hold a secret (a user name, a token, a password).
bool carriesSecrets(Type type) { return type >= Type::HubManifest && type != Type::DirecTVLocations && type != Type::DishLinkedReceiver; }

std::string describeURL(const std::string& url, Type type) {
    if (!carriesSecrets(type)) return url;
    // A light bridge's user name is a path segment of its API.
    constexpr std::string_view api = "/api/";
    const auto user = url.find(api);
    if (type == Type::HueState && user != std::string::npos) return url.substr(0, user + api.size()) + std::string(kRedactedText);
    return redactedURLForLog(url);
}

// The body the way the devices have always been sent it: ISO Latin-1, "?" for what it cannot hold.
Bytes latin1Bytes(std::string_view text) {
    Bytes bytes;
    for (char16_t unit : toUtf16(text)) bytes.push_back(unit <= 0xFF ? static_cast<std::uint8_t>(unit) : '?');
    return bytes;
}

std::optional<std::string> headerValue(const Dictionary& headers, std::string_view name) {
    for (const auto& [key, value] : headers.entries()) {
        if (asciiLowercased(key) == asciiLowercased(name)) return value.asString();
    }
    return std::nullopt;
}

// The text after `start` up to the next `end`, when both are there.
std::optional<std::string> textBetween(std::string_view text, std::string_view start, std::string_view end) {
    const auto from = text.find(start);
    if (from == std::string_view::npos) return std::nullopt;
    const auto begin = from + start.size();
    const auto to = text.find(end, begin);
    if (to == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(begin, to - begin));
}

// "http://user:pass@host/path" -> "http://host/path", with the user and password given back.
std::string withoutCredentials(const std::string& urlString, std::optional<std::string>* user,
                               std::optional<std::string>* password) {
    const auto url = URL::URLWithString(urlString);
    if (!url || (!url->user() && !url->password())) return urlString;
    *user = url->user();
    *password = url->password();
    const auto authority = urlString.find("//");
    const auto at = urlString.find('@', authority);
    if (authority == std::string::npos || at == std::string::npos) return urlString;
    return urlString.substr(0, authority + 2) + urlString.substr(at + 1);
}

// A bridge's answer with its user names (its API keys) redacted.
Value hueAnswerForLog(const Value& answer) {
    const auto entries = answer.asArray();
    if (!entries) return redactedForLog(answer);
    auto shown = MutableArray::make();
    for (const Value& entry : *entries) {
        auto copy = entry.deepMutableCopy();
        if (auto success = copy.objectForKey("success").asMutableDictionary(); success && success->objectForKey("username")) {
            success->setObject(std::string(kRedactedText), "username");
        }
        shown.addObject(redactedForLog(copy));
    }
    return shown;
}

// Forwards the connection's reports to the queue while it exists.
class QueueConnectionDelegate : public URLConnectionDelegate {
public:
    explicit QueueConnectionDelegate(std::weak_ptr<DescriptionFetchQueue> queue) : queue_(std::move(queue)) {}
    void urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t status) override {
        if (auto queue = queue_.lock()) queue->urlConnectionDidCompleteWithStatus(connection, status);
    }
    void urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers) override {
        if (auto queue = queue_.lock()) queue->urlConnectionDidCompleteWithHeaders(connection, headers);
    }
    void urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) override {
        if (auto queue = queue_.lock()) queue->urlConnectionDidCompleteWithBody(connection, body);
    }
    void urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) override {
        if (auto queue = queue_.lock()) queue->urlConnectionDidFailWithError(connection, error, willRetry);
    }

private:
    std::weak_ptr<DescriptionFetchQueue> queue_;
};

}  // namespace

std::shared_ptr<DescriptionFetchQueue> DescriptionFetchQueue::make(DescriptionFetchQueueDelegate& delegate) {
    return std::shared_ptr<DescriptionFetchQueue>(new DescriptionFetchQueue(delegate));
}

DescriptionFetchQueue::DescriptionFetchQueue(DescriptionFetchQueueDelegate& delegate)
    : delegate_(delegate),
      runLoop_(RunLoop::current() ? RunLoop::current() : &RunLoop::main()),
      checkedURLs_(MutableSet::make()),
      dialServices_(MutableDictionary::make()) {}

DescriptionFetchQueue::~DescriptionFetchQueue() {
    if (urlConnection_) urlConnection_->cancel();
}

void DescriptionFetchQueue::setTimeouts(double description, double manifest) {
    descriptionTimeout_ = description;
    manifestTimeout_ = manifest;
}

std::size_t DescriptionFetchQueue::checkedURLCount() const { return checkedURLs_.count(); }

bool DescriptionFetchQueue::isCheckedURL(const std::string& url) const { return checkedURLs_.containsObject(Value(url)); }

void DescriptionFetchQueue::checkURLReset() { checkedURLs_.removeAllObjects(); }

void DescriptionFetchQueue::cancelAll() {
    if (urlConnection_) urlConnection_->cancel();
    urlConnection_.reset();
    urlQueue_.clear();
    parsedService_ = Value();
}

bool DescriptionFetchQueue::queueURL(std::string_view url, std::optional<std::string> body, std::optional<std::string> method,
                                     Value device, DescriptionRequestType requestType,
                                     std::optional<std::string> senderAddress) {
    if (RunLoop::current() != runLoop_) {
        runLoop_->perform([weak = weak_from_this(), url = std::string(url), body = std::move(body), method = std::move(method),
                           device = std::move(device), requestType, senderAddress = std::move(senderAddress)]() mutable {
            if (auto queue = weak.lock()) {
                queue->queueURL(url, std::move(body), std::move(method), std::move(device), requestType, std::move(senderAddress));
            }
        });
        return true;
    }
    URLQueueItem item;
    std::optional<std::string> user, password;
    item.urlString = withoutCredentials(std::string(url), &user, &password);
    item.requestType = requestType;
    item.senderAddress = std::move(senderAddress);
    const Value authToken = device.objectForKey(K::authToken);
    const bool duplicate = std::any_of(urlQueue_.begin(), urlQueue_.end(), [&](const URLQueueItem& waiting) {
        return waiting.urlString == item.urlString && waiting.device.objectForKey(K::authToken) == authToken;
    });
    if (duplicate && requestType != Type::TargetedSearchDescription) return false;
    if (!duplicate && isFilteredType(requestType) && isCheckedURL(item.urlString)) return false;

    if (TovrinConfiguration::collectingDiagnostics()) {
        if (requestType == Type::SonySystemInformation || requestType == Type::SonyRemoteCommandList) {
            auto headers = MutableDictionary::make({{"User-Agent", "BD%20Remote/2.2.1 CFNetwork/485.13.9 Darwin/11.0.0"},
                                                    {"X-Cers-Device-Info", "iPhone OS4.3.3/MediaRemote2.2.1/iPhone3,1"}});
            if (requestType == Type::SonyRemoteCommandList) {
                const std::string mac = asciiLowercased(TovrinNetwork::getMACAddressWithDelimeter(1).value_or(""));
                headers.setObject(stringWithFormat("MediaRemote:%@", mac), "X-Cers-Device-Id");
            }
            headers.setObject("close", "Connection");
            item.replaceHeaders = headers.copy();
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "queueURL: %@ – %d", describeURL(item.urlString, requestType),
                         static_cast<int>(requestType));
    }
    if (requestType == Type::RingToken) {
        item.replaceHeaders = Dictionary::make({{"CONTENT-TYPE", "application/x-www-form-urlencoded; charset: UTF-8"},
                                                {"USER-AGENT", "Dalvik/1.6.0 (Linux; Android 4.4.4; Build/KTU84Q)"},
                                                {"ACCEPT-ENCODING", "gzip, deflate"}});
    } else if (requestType == Type::HoneywellToken) {
        // The client credential is a keychain setting: without it there is nothing to ask for.
        const auto credential = CommandController::honeywellBase64Token();
        if (!credential) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "queueURL: Honeywell client secret is not set, no token request");
            return false;
        }
        item.replaceHeaders = Dictionary::make({{"Authorization", stringWithFormat("Basic %@", *credential)}});
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "queueURL: Honeywell authorization added: %@", redactedForLog(*item.replaceHeaders));
    } else if (requestType == Type::DishLinkedReceiver) {
        item.replaceHeaders = Dictionary::make(
            {{"SOAPACTION", "\"urn:schemas-echostar-com:service:EchostarService:1#GetEchostarLinkedReceiverID\""},
             {"CONTENT-TYPE", "text/xml; charset=\"utf-8\""}});
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "queueURL: discovery Joey's Hopper: %@", item.urlString);
    }
    // Credentials leave the URL: Basic authorization, or the Digest exchange of a device list.
    if ((user || password) && requestType != Type::DigestDeviceList) {
        auto headers = item.replaceHeaders ? item.replaceHeaders->mutableCopy() : MutableDictionary::make();
        headers.setObject(stringWithFormat("Basic %@", base64String(user.value_or("") + ":" + password.value_or(""))), "Authorization");
        item.replaceHeaders = headers.copy();
    }
    item.replaceBody = std::move(body);
    item.replaceMethod = std::move(method);
    item.device = std::move(device);
    if (!enqueue(std::move(item))) return false;
    nextURL();
    return true;
}

bool DescriptionFetchQueue::enqueue(URLQueueItem item) {
    const auto url = URL::URLWithString(item.urlString);
    const bool rawRequest = !url && URLRequest::mutableURLRequestFromStringRequest(item.urlString).has_value();
    if (!rawRequest && (!url || url->host().empty())) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "queueURL: no host in %@, dropped", describeURL(item.urlString, item.requestType));
        return false;
    }
    // Before the sender check, which reads the interface list: a flood stops here cheaply.
    if (urlQueue_.size() >= maximumQueuedRequests) {
        if (!droppingWhileFull_) {  // once per flood, not once per datagram
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "queueURL: %d requests waiting, dropped %@ and what follows",
                             static_cast<int>(urlQueue_.size()), describeURL(item.urlString, item.requestType));
        }
        droppingWhileFull_ = true;
        return false;
    }
    droppingWhileFull_ = false;
    if (item.senderAddress && url && (url->host() != *item.senderAddress || isAddressOfThisHub(url->host()))) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "queueURL: %@ is not at its sender %@, dropped", item.urlString,
                         *item.senderAddress);
        return false;
    }
    urlQueue_.push_back(std::move(item));
    return true;
}

void DescriptionFetchQueue::popHead() {
    if (urlQueue_.empty()) return;
    const URLQueueItem head = std::move(urlQueue_.front());
    urlQueue_.pop_front();
    if (head.requestType == Type::TargetedSearchDescription) delegate_.targetedSearchFetchEnded(head.urlString);
}

void DescriptionFetchQueue::queueSCPDRequest(std::string_view location) {
    if (location.starts_with("http")) {
        queueURL(location, {}, {}, {}, Type::SCPD);
        return;
    }
    const std::string address = parsedService_.objectForKey(K::address).asString().value_or("");
    queueURL(stringWithFormat("http://%@:8888%@%@", address, location.starts_with("/") ? "" : "/", location), {}, {}, {}, Type::SCPD);
}

void DescriptionFetchQueue::queueSOAPActionWithName(std::string_view actionName) {
    static constexpr std::string_view envelope =
        "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "\t\t\t\t\t\t<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
        "\t\t\t\t\t\t\t<s:Body>\n"
        "\t\t\t\t\t\t\t\t<u:$$ xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
        "<InstanceID>0</InstanceID><Channel>Master</Channel></u:$$>\n"
        "\t\t\t\t\t\t\t</s:Body>\n"
        "\t\t\t\t\t\t</s:Envelope>";
    URLQueueItem item;
    item.urlString = stringWithFormat("http://%@:8888%@", parsedService_.objectForKey(K::address).asString().value_or(""),
                                      "/upnp_control_0");
    item.requestType = Type::SOAPAction;
    item.replaceMethod = "POST";
    item.replaceHeaders = Dictionary::make(
        {{"SOAPACTION", stringByReplacingOccurrencesOfString("\"urn:schemas-upnp-org:service:RenderingControl:1#$$\"", "$$", actionName)},
         {"CONTENT-TYPE", "text/xml; charset=\"utf-8\""}});
    item.replaceBody = stringByReplacingOccurrencesOfString(envelope, "$$", actionName);
    enqueue(std::move(item));
    nextURL();
}

void DescriptionFetchQueue::nextURL() {
    while (!urlConnection_) {
        httpStatus_ = 0;
        if (urlQueue_.empty()) {
            parsedService_ = Value();
            return;
        }
        if (sendFirst()) return;
        popHead();  // could not be sent: the requests behind it go on
    }
}

bool DescriptionFetchQueue::sendFirst() {
    const URLQueueItem& item = urlQueue_.front();
    auto request = URLRequest::mutableURLRequestFromStringRequest(item.urlString, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    if (!request || !request->url() || request->url()->host().empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "nextURL: cannot send %@", describeURL(item.urlString, item.requestType));
        return false;
    }
    const URL& url = *request->url();
    // Checked again: a raw request names its host only now, and the hub's addresses may have changed.
    if (item.senderAddress && (url.host() != *item.senderAddress || isAddressOfThisHub(url.host()))) return false;
    urlRequestType_ = item.requestType;
    if (item.replaceMethod) request->setHTTPMethod(*item.replaceMethod);
    if (item.replaceHeaders) {
        for (const auto& field : std::vector(request->headerFields())) request->removeValueForHTTPHeaderField(field.first);
        for (const auto& [name, value] : item.replaceHeaders->entries()) {
            if (auto text = value.asString()) request->setValue(*text, name);
        }
    }
    if (item.replaceBody) request->setHTTPBody(latin1Bytes(*item.replaceBody));
    if (item.requestType == Type::DigestDeviceList) {
        if (const Value token = item.device.objectForKey(K::authToken)) {
            // The digest names the request target, as servers check it (a whole URL is refused).
            std::string target = url.path().empty() ? "/" : url.path();
            if (url.query()) target += "?" + *url.query();
            const auto authorization = URLConnection::generateDigestHeaderValueFromDigestAuthToken(token, "GET", target);
            if (authorization && !authorization->empty()) request->setValue(*authorization, "Authorization");
        }
    }
    requestURL_ = url.absoluteString();
    requestHost_ = url.host();
    auto service = MutableDictionary::make({{K::address, requestHost_}});
    if (url.port()) service.setObject(static_cast<std::int64_t>(*url.port()), K::localPort);
    parsedService_ = service;

    const bool manifest = item.requestType == Type::HubManifest || item.requestType == Type::NodeListManifest;
    const std::uint64_t retries = item.requestType == Type::TokenRevocation ? 2 : 0;
    auto connection = URLConnection::initWithRequest(*request, manifest ? manifestTimeout_ : descriptionTimeout_, retries,
                                                     std::make_shared<QueueConnectionDelegate>(weak_from_this()));
    if (!connection) return false;
    connection->setMaximumBodyLength(isManifestType(item.requestType) ? maximumManifestLength : maximumDescriptionLength);
    connection->scheduleOnRunLoop(runLoop_);
    urlConnection_ = connection;
    connection->sendRequest();
    return true;
}

void DescriptionFetchQueue::finishRequest() {
    if (urlConnection_) urlConnection_->cancel();
    urlConnection_.reset();
    popHead();
    nextURL();
}

void DescriptionFetchQueue::urlConnectionDidCompleteWithStatus(URLConnection& connection, std::uint64_t statusCode) {
    if (&connection == urlConnection_.get()) httpStatus_ = statusCode;
}

void DescriptionFetchQueue::urlConnectionDidCompleteWithHeaders(URLConnection& connection, const Dictionary& headers) {
    if (&connection != urlConnection_.get()) return;
    if (urlRequestType_ == Type::Description || urlRequestType_ == Type::DIALDescription) {
        if (auto dialURL = headerValue(headers, "Application-URL")) {
            if (auto service = parsedService_.asMutableDictionary()) service->setObject(*dialURL, K::dialURL);
        }
        return;
    }
    if (urlRequestType_ != Type::DigestDeviceList || httpStatus_ != 401 || !URLConnection::isDigestAuthRequested(headers)) return;
    const URLQueueItem item = urlQueue_.front();
    const std::string user = item.device.objectForKey(K::user).asString().value_or("");
    const std::string password = DeviceSecrets::passwordForDevice(item.device).value_or("");
    if (!user.empty() && !password.empty() && item.digestAttempts < maximumDigestAttempts) {
        const Value token = URLConnection::generateDigestAuthTokenFromChallengeHeaders(headers, user, password);
        if (token) {
            URLQueueItem retry;
            retry.urlString = item.urlString;
            retry.requestType = Type::DigestDeviceList;
            auto device = item.device.mutableCopy();
            if (auto record = device.asMutableDictionary()) record->setObject(token, K::authToken);
            retry.device = device;
            retry.senderAddress = item.senderAddress;
            retry.digestAttempts = item.digestAttempts + 1;
            enqueue(std::move(retry));
        }
    } else if (item.digestAttempts >= maximumDigestAttempts) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "urlConnection: %@ refused %d Digest answers, giving up",
                         redactedURLForLog(item.urlString), static_cast<int>(item.digestAttempts));
    }
    finishRequest();
}

void DescriptionFetchQueue::urlConnectionDidFailWithError(URLConnection& connection, std::uint64_t error, bool willRetry) {
    if (&connection != urlConnection_.get() || willRetry) return;
    if (error != URLConnectionErrorTimeout && isManifestType(urlRequestType_)) reportManifest(requestHost_, Value(), std::nullopt);
    finishRequest();
}

void DescriptionFetchQueue::urlConnectionDidCompleteWithBody(URLConnection& connection, const Bytes& body) {
    if (&connection != urlConnection_.get()) return;
    if (TovrinConfiguration::collectingDiagnostics() && !carriesSecrets(urlRequestType_)) {
        const std::string text = stringWithData(body, StringEncoding::ISOLatin1).value_or("");
        static constexpr std::array<const char*, 5> emptyAnswers = {
            "error: could not fetch SCPD", "error: could not execute SOAP action", "error: could not fetch Sony action list",
            "error: could not fetch Sony system information",
            "error: could not fetch Sony remote command list, device not registered"};
        const int type = static_cast<int>(urlRequestType_);
        if (text.empty() && type >= 3 && type <= 7) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "%@", emptyAnswers[type - 3]);
        } else {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "urlConnection:didCompleteWithBody: UPnP %@: %@", requestURL_, text);
        }
    }
    dispatchBody(body);
    finishRequest();
}

void DescriptionFetchQueue::dispatchBody(const Bytes& body) {
    switch (urlRequestType_) {
        case Type::Description:
            checkedURLs_.addObject(Value(requestURL_));
            if (!parseUPnPXML(body)) dialMerge(body);
            break;
        case Type::DIALDescription:
            checkedURLs_.addObject(Value(requestURL_));
            dialMerge(body);
            break;
        case Type::TargetedSearchDescription: delegate_.targetedSearchAnswered(urlQueue_.front().urlString, body); break;
        case Type::RokuDeviceInfo: handleRoku(body); break;
        case Type::SamsungAPIInfo: handleSamsung(body); break;
        case Type::HubManifest:
        case Type::NodeListManifest:
        case Type::HueRegistration:
        case Type::HueState:
        case Type::UserDataManifest:
        case Type::DigestDeviceList: handleManifest(body); break;
        case Type::DirecTVLocations: handleDirecTV(body); break;
        case Type::DishLinkedReceiver: handleDish(body); break;
        case Type::InsteonToken:
        case Type::HoneywellToken:
        case Type::RingToken:
        case Type::OAuthToken: handleToken(body); break;
        default:
            if (!parseUPnPXML(body)) dialMerge(body);
            break;
    }
}

bool DescriptionFetchQueue::parseUPnPXML(const Bytes& body) {
    auto service = parsedService_.asMutableDictionary();
    if (!service) return false;
    DescriptionReader reader(*service, urlRequestType_);
    Error error;
    if (!reader.read(body, &error)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "parserError: %@", error.description);
        return false;
    }
    const std::optional<std::string> sender = urlQueue_.empty() ? std::nullopt : urlQueue_.front().senderAddress;
    for (const auto& [url, type] : reader.followUpRequests()) queueURL(url, {}, {}, {}, type, sender);
    if (reader.generation() && *reader.generation() >= 2012) {
        MutableArray services = delegate_.knownServices();
        for (std::size_t index = 0; index < services.count(); ++index) {
            const Value known = services.objectAtIndex(index);
            if (known.objectForKey(K::address) == service->objectForKey(K::address) && known.objectForKey(K::deviceType) == Value(2)) {
                auto changed = *known.mutableCopy().asMutableDictionary();
                changed.setObject(kCodeSetSonyBluRay2012, K::codeSetUUID);
                services.replaceObjectAtIndex(index, changed);
                delegate_.updateService(changed);
                break;
            }
        }
    }
    std::vector<FollowUpRequest> followUps;
    if (!DescriptionAcceptance::applyBrandRules(*service, requestURL_, &followUps)) return false;
    if (!service->objectForKey(K::dialURL)) {
        const Value dial = dialServices_.objectForKey(service->stringForKey(K::address).value_or("")).objectForKey(K::dialURL);
        if (dial) service->setObject(dial, K::dialURL);
    }
    for (auto& followUp : followUps) {
        queueURL(followUp.url, followUp.body, followUp.method, {}, followUp.requestType, sender);
    }
    delegate_.reconcileRecognizedService(*service);
    return true;
}

void DescriptionFetchQueue::dialMerge(const Bytes& body) {
    const Value dialURL = parsedService_.objectForKey(K::dialURL);
    if (!dialURL) return;
    const Value address = parsedService_.objectForKey(K::address);
    MutableArray services = delegate_.knownServices();
    for (std::size_t index = 0; index < services.count(); ++index) {
        const Value known = services.objectAtIndex(index);
        if (known.objectForKey(K::address) == address) {
            auto changed = *known.mutableCopy().asMutableDictionary();
            changed.setObject(dialURL, K::dialURL);
            services.replaceObjectAtIndex(index, changed);
            delegate_.updateService(changed);
            return;
        }
    }
    if (!dialServices_.objectForKey(requestHost_) && dialServices_.count() < maximumDialServices) {
        dialServices_.setObject(Dictionary::make({{"location", Value(body)}, {K::dialURL, dialURL}}), requestHost_);
    }
}

std::optional<MutableDictionary> DescriptionFetchQueue::firstServiceAtHost(const std::string& host) {
    for (const Value& known : delegate_.knownServices()) {
        if (known.objectForKey(K::address).asString() == host) return known.asMutableDictionary();
    }
    return std::nullopt;
}

std::optional<MutableDictionary> DescriptionFetchQueue::serviceFromURLConnection(const URLConnection& connection) {
    const auto& url = connection.request().url();
    if (!url) return std::nullopt;
    const std::int64_t port = url->port().value_or(0);
    for (const Value& known : delegate_.knownServices()) {
        if (known.objectForKey(K::address).asString() == url->host() && known.objectForKey(K::port) == Value(port) &&
            known.objectForKey(K::type) == Value(11)) {
            return known.asMutableDictionary();
        }
    }
    return std::nullopt;
}

namespace {

// What a player's device information says of it, written into a record: its model and, for a TV,
// the TV code set and the TV's maker.
void applyRokuDeviceInfo(const std::string& text, MutableDictionary& record, bool log) {
    if (auto model = textBetween(text, "<model-number>", "<")) {
        record.setObject(*model, K::model);
        if (log) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Roku Model retrieved: %@", *model);
    }
    if (text.find("<is-tv>true</is-tv>") != std::string::npos) {
        if (log) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Roku Model is TV");
        record.setObject(kCodeSetRokuTV, K::codeSetUUID);
        if (auto vendor = textBetween(text, "<vendor-name>", "<")) record.setObject(*vendor, K::brand);
    }
}

}  // namespace

void DescriptionFetchQueue::handleRoku(const Bytes& body) {
    const std::string text = stringWithUTF8Data(body).value_or("");
    if (auto service = firstServiceAtHost(requestHost_)) applyRokuDeviceInfo(text, *service, true);
    // The record of the datagram that asked for this page. The player's own page, fetched from the
    // address the datagram came from, vouches for the key that datagram claimed there when its
    // serial number is that key: then the claim may move the configured player.
    const std::optional<Dictionary> claim = urlQueue_.empty() ? std::nullopt : urlQueue_.front().device.asDictionary();
    const std::optional<std::string> claimedKey = claim ? claim->stringForKey(K::persistent) : std::nullopt;
    const std::optional<std::string> serial = textBetween(text, "<serial-number>", "<");
    if (!claimedKey || !serial || claimedKey->empty() || asciiLowercased(*serial) != asciiLowercased(*claimedKey) ||
        claim->stringForKey(K::address) != requestHost_) {
        return;
    }
    MutableDictionary confirmed = claim->mutableCopy();
    applyRokuDeviceInfo(text, confirmed, false);
    delegate_.reconcileRecognizedService(confirmed);
}

void DescriptionFetchQueue::handleSamsung(const Bytes& body) {
    auto service = firstServiceAtHost(requestHost_);
    if (!service) return;
    const auto answer = JSONSerialization::JSONObjectWithData(body).asDictionary();
    if (!answer) return;
    const Value device = answer->objectForKey("device");
    const Value tokenAuth = device.objectForKey("TokenAuthSupport");
    if (tokenAuth.asBool().value_or(false) || tokenAuth.asString() == "true") {
        service->setObject(kCodeSetSamsungTV2018, K::codeSetUUID);
        service->setObject(8002, K::port);
    }
    if (auto mac = device.objectForKey("wifiMac").asString(); mac && !mac->empty()) {
        std::string cleaned = stringByReplacingOccurrencesOfString(*mac, ":", "");
        std::transform(cleaned.begin(), cleaned.end(), cleaned.begin(), [](unsigned char c) { return std::toupper(c); });
        service->setObject(cleaned, K::macAddress);
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Samsung TV upgraded via API info: %@", *service);
}

void DescriptionFetchQueue::handleManifest(const Bytes& body) {
    if (body.empty()) {
        reportManifest(requestHost_, Value(), std::nullopt);
        return;
    }
    if (urlRequestType_ == Type::HueRegistration || urlRequestType_ == Type::HueState) {
        const Value answer = JSONSerialization::JSONObjectWithData(body);
        if (TovrinConfiguration::collectingDiagnostics()) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Hue Response: %@", hueAnswerForLog(answer));
        }
        const auto entries = answer.asArray();
        if (entries && entries->count() > 0) {
            const Value first = entries->objectAtIndex(0);
            const Value success = first.objectForKey("success");
            Value error = first.objectForKey("error");
            if (auto list = error.asArray()) error = list->count() ? list->objectAtIndex(0) : Value();
            const auto description = error.objectForKey("description").asString();
            const auto username = success.objectForKey("username").asString();
            if (urlRequestType_ == Type::HueRegistration && success.asDictionary() && username) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Hue Username: %@", kRedactedText);
                queueURL(stringWithFormat("http://%@/api/%@", requestHost_, *username), {}, {}, {}, Type::HueState);
                TovrinGranule::updateTovrinValue(Value(*username), CloudServiceEntries::hueUsernameKey);
            } else if (!first.objectForKey("lights")) {
                std::string message = huePressLinkMessage;
                if (description == "unauthorized user") {
                    TovrinGranule::updateTovrinValue(Value(), CloudServiceEntries::hueUsernameKey);
                    message = hueReassociateMessage;
                }
                reportManifest(requestHost_, Value(), message);
                return;
            }
        }
    }
    const auto compressed = compressGZip(body);
    if (!compressed) {
        reportManifest(requestHost_, Value(), std::nullopt);
        return;
    }
    if (auto service = firstServiceAtHost(requestHost_)) service->setObject(Value(*compressed), K::manifest);
    reportManifest(requestHost_, Value(*compressed), std::nullopt);
}

void DescriptionFetchQueue::reportManifest(const std::string& host, const Value& manifest, const std::optional<std::string>& error) {
    CloudServiceEntries::updateManifests(host, manifest, K::manifest, true, error);
    delegate_.receivedNewManifest(host, manifest, K::manifest, error);
}

void DescriptionFetchQueue::handleDirecTV(const Bytes& body) {
    const Value answer = JSONSerialization::JSONObjectWithData(body);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "DirecTV Locations: %@", answer);
    const auto locations = answer.objectForKey("locations").asArray();
    if (!locations) return;
    for (const Value& location : *locations) {
        const auto clientAddr = location.objectForKey("clientAddr").asString();
        const Value locationName = location.objectForKey("locationName");
        if (!clientAddr || utf16Length(*clientAddr) != 12 || !locationName) continue;
        auto service = MutableDictionary::make({{K::address, requestHost_}, {K::persistent, *clientAddr}, {K::name, locationName},
                                                {K::brand, "DirecTV"}, {K::model, "Genie Client"}, {K::deviceType, 18},
                                                {K::type, 6}, {K::port, 8080}});
        parsedService_ = service;
        delegate_.reconcileRecognizedService(service);
    }
}

void DescriptionFetchQueue::handleDish(const Bytes& body) {
    const std::string text = stringWithUTF8Data(body).value_or("");
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Dish Joey SOAP Reply: %@", text);
    const auto linked = textBetween(text, "<Linked_Receiver_ID>", "</Linked_Receiver_ID>");
    if (!linked) return;
    if (auto service = firstServiceAtHost(requestHost_)) {
        service->setObject(*linked, K::linkedReceiver);
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Dish Joey Updated Linked Hopper: %@", *linked);
    }
}

void DescriptionFetchQueue::handleToken(const Bytes& body) {
    const Value answer = JSONSerialization::JSONObjectWithData(body);
    // A refused request keeps the token it was meant to replace; its body is not logged, only the
    // cloud's error word.
    if (httpStatus_ < 200 || httpStatus_ > 299) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "Token Reply: refused with status %llu (%@); the kept token stays",
                         static_cast<unsigned long long>(httpStatus_), answer.objectForKey("error").asString().value_or("no error given"));
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Token Reply: %@", redactedForLog(answer));
    CloudServiceEntries::storeToken(urlRequestType_, urlQueue_.empty() ? Value() : urlQueue_.front().device, body);
    auto userInfo = answer.asDictionary();
    NotificationCenter::defaultCenter().postNotificationName(CloudServiceEntries::receivedTokenNotification, Value(),
                                                             userInfo ? *userInfo : Dictionary::make());
}

bool DescriptionFetchQueue::isAddressOfThisHub(const std::string& host) const {
    // A name is never equal to the sender's address anyway.
    const std::optional<IPAddress> address = IPAddress::numeric(host);
    return address && address->isThisMachine();
}
