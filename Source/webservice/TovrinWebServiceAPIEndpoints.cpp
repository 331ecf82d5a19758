// The endpoints of the route table that need nothing of their own beyond the configuration and the
// settings: configuration, activity and device lists, running an activity, cached URL responses,
// hub settings, the diagnostics trigger and the voice assistant.

#include <atomic>
#include <mutex>

#include "activities/TriggerController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/FileCache.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/WebServiceHosts.h"

namespace {

using ResponsePointer = TovrinWebServiceAPI::ResponsePointer;

// A function-local static is built on first use, so it is ready whatever order the program's
// globals are initialised in. It guards the function held by activationForTesting, which request
// threads read and setConfigurationActivationForTesting replaces.
std::mutex& activationMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the one shared slot, so callers must hold activationMutex for as long
// as they read or assign it. An empty function, the initial state, means that the sync host does
// the activation.
TovrinWebServiceAPI::ConfigurationActivation& activationForTesting() {
    static TovrinWebServiceAPI::ConfigurationActivation activation;
    return activation;
}

// Copies the override under the lock and calls it after the lock is released, so a long activation
// does not hold up the setter and an activation may itself replace the override. An override sees
// only the package: senderWithoutLogin is dropped and unsaved keeps the caller's value, which the
// caller therefore has to initialise.
bool activateConfiguration(const Bytes& package, bool senderWithoutLogin, std::string* unsaved) {
    TovrinWebServiceAPI::ConfigurationActivation activation;
    {
        std::lock_guard lock(activationMutex());
        activation = activationForTesting();
    }
    return activation ? activation(package) : WebServiceSyncHost::current().activateConfigurationData(package, true, senderWithoutLogin, unsaved);
}

// JSON values of the wrong type count as absent.
std::optional<std::string> stringParameter(const Dictionary& body, std::string_view key) { return body.objectForKey(key).asString(); }

// A number sent as text, such as "5", counts as absent here, not as 5. For an optional parameter
// that means the request goes on as if it had never been given.
std::optional<double> numberParameter(const Dictionary& body, std::string_view key) {
    const Value value = body.objectForKey(key);
    if (!value.isInteger() && !value.isReal()) return std::nullopt;
    return value.asDouble();
}

// A missing or unreadable body becomes an empty dictionary, so endpoints need one check only: the
// parameter they look up is absent.
Dictionary jsonBodyOf(const TovrinWebServiceAPI::RequestPointer& request) {
    return request->jsonDictionary().value_or(Dictionary::make());
}

// Lets scripts of web pages from other origins read the reply. It is applied per endpoint, so an
// early return needs its own call or a browser hides that error from the page. A null response
// passes through unchanged.
ResponsePointer withCORS(ResponsePointer response) {
    if (response) response->setValue("*", "Access-Control-Allow-Origin");
    return response;
}

// The status stands twice, in the JSON envelope and in the HTTP head; the two 200s must be changed
// together.
ResponsePointer envelopeWithData(const Value& data) {
    return TovrinWebServiceResponse::responseWithJSONDictionary(TovrinWebServiceResponse::JSONResponseDictionaryWithData(data, 200, std::nullopt),
                                                                200);
}

// Call this after the new value is stored, so that an observer that reads the setting on being
// told finds the new one.
void postSettingChanged(const char* settingName) {
    NotificationCenter::defaultCenter().postNotificationName("settingChanged", Value(), Dictionary::make({{"settingName", settingName}}));
}

}  // namespace

// Affects activations that start afterwards. One already running works on its own copy of the
// earlier function and finishes with it.
void TovrinWebServiceAPI::setConfigurationActivationForTesting(ConfigurationActivation activation) {
    std::lock_guard lock(activationMutex());
    activationForTesting() = std::move(activation);
}

// If the filtering yields something other than a dictionary, the result is an empty document, not
// the unfiltered one, so a failure here cannot leak secrets. getConfigWithRequest passes this
// function on as the filter for callers without authorization.
Dictionary TovrinWebServiceAPI::configurationWithoutSecrets(const Dictionary& document) {
    return withoutSecrets(Value(document)).asDictionary().value_or(Dictionary::make());
}

// Carries everything in headers, made by the same two helpers as the reply of
// postSettingsWithRequest. This request is answered on the connection's loop, so whatever is added
// here or in those helpers must not wait for a disk, a peer or a long-held lock.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::headConfigWithRequest(const RequestPointer&, const InstancePointer&) {
    auto response = TovrinWebServiceResponse::responseWithStatusCode(200);
    addStatusHeadersToResponse(*response);
    addSettingsToResponse(*response);
    return response;
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getConfigWithRequest(const RequestPointer& request, const InstancePointer&) {
    // Authorization picks the source: an authorized caller gets the full document, while for
    // others the sync host is given configurationWithoutSecrets to apply. Both leave images out
    // and both may come back without data, which ends in the same 404.
    std::optional<Bytes> data =
        isRequestAuthorizedForSecrets(request)
            ? TovrinConfiguration::configurationDataShouldIncludeImages(false)
            : WebServiceSyncHost::current().configurationData(false, &TovrinWebServiceAPI::configurationWithoutSecrets);
    if (!data) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Missing config");
        return TovrinWebServiceResponse::responseWithStatusCode(404);
    }
    auto response = TovrinWebServiceResponse::responseWithData(std::move(*data), "application/x-plist", 200);
    // The content type names the property list that a client holds once it has undone this gzip
    // encoding.
    response->setContentEncoding("gzip");
    response->setValue("inline; filename=config.plist", "Content-Disposition");
    return response;
}

// The activity list is made from the published rooms alone, and handsets ask for it on every wake:
// its reply body is made once per published rooms array and shared until the next one. The cache
// holds the rooms array it was made from, so a replaced one lives on until the next request.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getActivitiesWithRequest(const RequestPointer&, const InstancePointer&) {
    // The two fields belong together: body was made for exactly the array in rooms, and both are
    // written under one lock. The optional tells a cache that was never filled from one made for a
    // home without rooms.
    struct ActivityListCache {
        std::mutex mutex;
        std::optional<Array> rooms;
        std::shared_ptr<const Bytes> body;
    };
    // Created once and deliberately never deleted, so that no static destructor takes it away from
    // a request still being served while the process exits.
    static ActivityListCache* const cache = new ActivityListCache();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Read before the list: a list made from rooms published meanwhile is newer than its key, and
    // the next request, seeing those rooms, makes it again.
    const Array rooms = configuration.roomsArray();
    std::shared_ptr<const Bytes> body;
    {
        std::lock_guard lock(cache->mutex);
        // Compares identity, not contents, which keeps the time under the lock short. A newly
        // published array with equal contents simply causes one more rebuild.
        if (cache->rooms && cache->rooms->isIdenticalTo(rooms)) body = cache->body;
    }
    // The list is built outside the lock, so a slow build does not block requests that could be
    // served from the cache. Two requests that miss together may both build it, and each answers
    // with its own result.
    if (!body) {
        const Dictionary envelope =
            TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(configuration.allActivities().copy()), 200, std::nullopt);
        std::optional<Bytes> made;
        try {
            made = JSONSerialization::dataWithJSONObject(Value(envelope));
        } catch (const std::exception&) {
        }
        // A failed serialization leaves the cache as it was, so the next request tries again.
        if (!made) return withCORS(TovrinWebServiceResponse::responseWithJSONDictionary(envelope, 200));  // says why
        body = std::make_shared<const Bytes>(std::move(*made));
        std::lock_guard lock(cache->mutex);
        // The last writer wins, even with older rooms. If request A read array 1 and B read array
        // 2, and A stores last, the next request sees array 2, finds array 1 in the cache and
        // builds the list again.
        cache->rooms = rooms;
        cache->body = body;
    }
    // The local pointer keeps these bytes alive even if another thread replaces the cached body
    // meanwhile.
    return withCORS(TovrinWebServiceResponse::responseWithData(*body, 200));
}

// Unlike the activity list, this one is built anew for each request.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getDevicesWithRequest(const RequestPointer&, const InstancePointer&) {
    return withCORS(envelopeWithData(Value(TovrinConfiguration::shared().allDevicesWithRoomPrefix(false).copy())));
}

// Answers once the activation has run and its files are written, with its outcome: a handset
// must know whether its configuration became the hub's, and whether it is on disk.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postConfigWithRequest(const RequestPointer& request, const InstancePointer&) {
    // Holding the shared pointer keeps the package alive while the main queue reads it below.
    const std::shared_ptr<const Bytes> body = request->bodyData();
    if (!body || body->empty()) {
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Missing gzipped configuration data"));
    }
    // A sender not authorized for the secrets was shown the home without them (getConfigWithRequest):
    // the keys it never saw are not deleted by their absence.
    const bool senderWithoutLogin = !isRequestAuthorizedForSecrets(request);
    bool activated = false;
    std::string unsaved;
    // The block captures locals by reference, which holds only because this call waits until the
    // block has run. The asynchronous mainQueueBlock would leave it with dangling references.
    BlockHelper::mainQueueBlockSync([&] { activated = activateConfiguration(*body, senderWithoutLogin, &unsaved); });
    // Checked before the activation result because the two are independent: a package can be in
    // effect and still not be on disk. The reply carries both facts, and testing activated first
    // would hide the reason for a failed write.
    if (!unsaved.empty()) return TovrinWebServiceResponse::unsavedResponse("The configuration", unsaved, activated);
    if (!activated) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "postConfigWithRequest: the configuration data of %lu bytes was not activated",
                         static_cast<unsigned long>(body->size()));
        return TovrinWebServiceResponse::failureResponseWithMessage(std::string("Failed to activate the configuration data"));
    }
    return TovrinWebServiceResponse::responseWithStatusCode(200);
}

// Checks the parameters, finds the activity, then takes one of two ways: with a delay it hands the
// run to the trigger controller on the main queue, without one it runs the activity through the
// configuration. With a delay, the 200 means only that the request was queued.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postRunActivityWithRequest(const RequestPointer& request,
                                                                                     const InstancePointer&) {
    TriggerController& triggerController = TovrinApplication::shared().triggerController();
    const Dictionary body = jsonBodyOf(request);
    std::optional<std::string> uuid = stringParameter(body, "activity_uuid");
    const std::optional<std::string> toggleState = stringParameter(body, "toggle_state");
    const std::optional<double> delay = numberParameter(body, "delay");

    // Only an absent or non-text value is caught here. An empty string goes on and is judged by
    // the lookup.
    if (!uuid) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "postRunActivityWithRequest: missing activity UUID parameter");
        return withCORS(TovrinWebServiceResponse::responseWithJSONDictionary(
            TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value("MissingParams"), 400,
                                                                     stringWithFormat("Missing %@ parameter", "activity_uuid")),
            400));
    }
    // The match is exact, so "On" or "true" is refused. Leaving the parameter out is allowed.
    if (toggleState && *toggleState != "on" && *toggleState != "off") {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "postRunActivityWithRequest: bad toggle state value");
        return withCORS(TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Bad value %@ for parameter: %@", *toggleState, "toggle_state")));
    }
    // Written as a negated comparison so that a NaN, for which every ordering comparison is false,
    // is refused too. 0.5 and 0 are refused and 1 is accepted; to run at once, a sender leaves the
    // delay out.
    if (delay && !(*delay >= 1.0)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "postRunActivityWithRequest: delay value too small: %@", Value(*delay));
        return withCORS(TovrinWebServiceResponse::badParamsResponseWithMessage(stringWithFormat("Delay value %@ must be >= 1", Value(*delay))));
    }
    // A handset names the two halves of a toggle activity "<uuid>+" and "<uuid>-".
    if (toggleState && !uuid->empty() && (uuid->back() == '+' || uuid->back() == '-')) uuid->pop_back();

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const Value activity = configuration.activityByUUID(*uuid, nullptr, nullptr, nullptr);
    if (!activity) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "postRunActivityWithRequest: failed to locate requested activity: %@", *uuid);
        return withCORS(TovrinWebServiceResponse::badParamsResponseWithMessage(stringWithFormat("Activity does not exist: %@", *uuid)));
    }
    // An absent toggle_state compares unequal to "on", so mode is then false, just as for "off".
    const bool mode = toggleState == "on";
    const Value name = activity.objectForKey("name");

    if (delay) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "postRunActivityWithRequest: delaying activity %@ (%@) by %@ seconds", *uuid, name,
                         Value(*delay));
        // The block may run after this method has returned, so it owns copies of the identifier,
        // the seconds and the mode. The controller is captured by reference and must therefore
        // outlive the queued block.
        BlockHelper::mainQueueBlock([&triggerController, uuid = *uuid, seconds = *delay, mode] {
            triggerController.runActivityWithUUID(uuid, seconds, mode);
        });
    } else {
        // An activity is a toggle if it has a "toggle" entry, whatever its value. If it is on and
        // "on" is requested, nothing runs and the reply is still 200; if "off" is requested, it
        // runs. The run itself is given no target mode, so this comparison alone keeps a repeated
        // request from running the activity again.
        const bool toggles = !activity.objectForKey("toggle").isNil();
        if (toggles && configuration.activityToggleState(activity) == mode) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb,
                             "postRunActivityWithRequest: ignoring request to run activity %@ (%@) because the requested toggle mode is "
                             "already set",
                             *uuid, name);
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "postRunActivityWithRequest: running %@ (%@). %@", *uuid, name,
                             toggles ? stringWithFormat("setting mode to %d", mode ? 1 : 0) : std::string());
            configuration.runHeadlessActivityUUID(*uuid, Value());
        }
    }
    return withCORS(responseWithEmptyJSONDictionaryAndStatusCode(200, std::nullopt));
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postURLResponseWithRequest(const RequestPointer& request,
                                                                                     const InstancePointer& instance) {
    // A missing instance is treated like a plain connection. The redirect comes before the cookie
    // check, so cached content is returned over TLS only.
    if (!instance || !instance->useSSL()) return sslRedirectResponseForRequest(request);
    if (!isRequestAuthenticated(request)) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    const std::optional<std::string> url = stringParameter(jsonBodyOf(request), "url_string");
    const std::shared_ptr<FileCache> cache = FileCache::shared();
    // No URL, an empty one, no cache and no entry all end as an empty item, so the sender gets the
    // same 404 for each.
    const std::optional<Dictionary> item = url && !url->empty() && cache ? cache->cacheItemForURLRequest(*url) : std::nullopt;
    const std::shared_ptr<const Bytes> body = item ? item->objectForKey("response").asData() : nullptr;
    const auto headers = item ? item->objectForKey("headers").asDictionary() : std::nullopt;
    // An entry with a body but without headers counts as not cached, since the reply promises
    // both.
    if (!body || !headers || headers->empty()) return TovrinWebServiceResponse::responseWithStatusCode(404);
    const std::optional<std::string> archivedHeaders = archivedString(*headers);
    if (!archivedHeaders) return TovrinWebServiceResponse::responseWithStatusCode(404);
    // JSON cannot carry raw bytes, so the body travels as Base64 and the headers as an archived
    // string that the receiver has to unpack.
    return envelopeWithData(Value(Dictionary::make({{"http_body_data", base64EncodedString(*body)}, {"http_headers", *archivedHeaders}})));
}

// Settings arrive as request headers, not in the body. Each header is optional, and an absent one
// leaves its setting alone.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postSettingsWithRequest(const RequestPointer& request, const InstancePointer&) {
    const std::optional<std::string> autoApprove = request->headerValue("X-Tovrin-Auto-Approve-Pairing-Requests");
    // Approving pairings by itself opens the hub to every handset: only the hub itself or a logged-in
    // handset may switch it, and then nothing else of the request is applied either.
    if (autoApprove && !isRequestSelf(request) && !isRequestAuthenticated(request)) {
        return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    }
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (autoApprove) {
        // The value is stored before the notification goes out. The result of the synchronize
        // below is not looked at here; the one before the reply reports a failed write to the
        // sender.
        defaults.setBool(boolFromText(*autoApprove), "autopair");
        defaults.synchronize();
        postSettingChanged("autopair");
    }
    if (const auto external = request->headerValue("X-Tovrin-External-Control")) {
        defaults.setBool(boolFromText(*external), "extcontrol");
        defaults.synchronize();
        postSettingChanged("extcontrol");
    }
    if (const auto diagnostics = request->headerValue("X-Tovrin-Diagnostics")) {
        // Diagnostics and the time zone are set through TovrinConfiguration, not written to the
        // defaults here as the two settings above are.
        TovrinConfiguration::setCollectDiagnostics(boolFromText(*diagnostics));
        postSettingChanged("diagnostics");
    }
    if (const auto timeZone = request->headerValue("X-Tovrin-Time-Zone")) {
        TovrinConfiguration::setTimeZone(*timeZone);
        postSettingChanged("timeZone");
    }
    // Answered only once the change is on disk: a full or read-only folder is the sender's to know.
    // The change stays in effect and is written by the store's own retry once the disk allows.
    if (std::string problem; !defaults.synchronize(&problem)) return TovrinWebServiceResponse::unsavedResponse("The settings", problem, true);
    // Built after the changes, so the settings in the reply's headers are those now in effect.
    auto response = TovrinWebServiceResponse::responseWithStatusCode(200);
    addStatusHeadersToResponse(*response);
    addSettingsToResponse(*response);
    return response;
}

// Only posts the request to whoever observes "performAction"; the 200 does not say that
// diagnostics were sent.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postSendDiagnosticsWithRequest(const RequestPointer&, const InstancePointer&) {
    NotificationCenter::defaultCenter().postNotificationName("performAction", Value(), Dictionary::make({{"action", "sendDiagnostics"}}));
    return TovrinWebServiceResponse::responseWithStatusCode(200);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::postAlexa(const RequestPointer& request, const InstancePointer&) {
    // Without a backend there is no response, which the dispatcher turns into a 500.
    if (!TovrinApplication::shared().tovrinWebBackend()) return nullptr;
    return WebServiceVoiceHost::current().handleRequest(request);
}
