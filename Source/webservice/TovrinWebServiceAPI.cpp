/*
 * Answers the hub's web requests: the constructor fills one router per method, and handleRequest
 * passes each request through the gate before it looks up a route. The gate, refusedByHead, asks
 * requests from outside the home network for a cookie unless their path is open, then applies the
 * Origin and Host checks. No lock is taken around the routers or the open paths, so registration
 * has to be finished before requests are served. The service is held weakly, and each use copes
 * with it being gone. Responses kept for pushing events sit in a separate list with its own mutex.
 */
#include "webservice/TovrinWebServiceAPI.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include <openssl/crypto.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HomeNetwork.h"
#include "net/SocketHelper.h"
#include "net/TovrinNetwork.h"
#include "net/URL.h"
#include "platform/UserDefaults.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceCloudCredentialsHandlers.h"
#include "webservice/TovrinWebServiceCommandHandlers.h"
#include "webservice/TovrinWebServiceHandler.h"
#include "webservice/TovrinWebServicePairingPINHandler.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/TovrinWebServiceSyncGETHandler.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"
#include "webservice/TovrinWebServiceTranscodeHandler.h"
#include "webservice/WebServiceHosts.h"

namespace {

std::string upperCased(std::string_view text) {
    std::string result(text);
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

// The host of a "Host" value: "[::1]:47147" -> "::1", "hub.local:47147" -> "hub.local".
std::string_view hostOfAuthority(std::string_view authority) {
    // A bracket that is never closed, as in "[::1", gives an empty host, which hostNamesHub
    // refuses.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
    }
    // Without a colon, find gives npos and substr keeps the whole text. An IPv6 address without
    // brackets is cut at its first colon, so "::1" becomes empty.
    return authority.substr(0, authority.find(':'));
}

// The colon test comes first so that names and IPv4 texts skip the address parser.
bool isIPv6Text(std::string_view host) { return host.find(':') != std::string_view::npos && TovrinNetwork::address6WithString(host).has_value(); }

}  // namespace

std::unique_ptr<TovrinWebServiceAPI> TovrinWebServiceAPI::apiWithWebService(std::weak_ptr<TovrinWebService> webService) {
    return std::make_unique<TovrinWebServiceAPI>(std::move(webService));
}

TovrinWebServiceAPI::TovrinWebServiceAPI(std::weak_ptr<TovrinWebService> webService) : webService_(std::move(webService)) {
    // The routes capture this, so the object must stay at its address; make_unique puts it on the
    // heap, and passing the pointer on does not move it. The service builds this object inside a
    // call_once, so nothing called from here may ask the service for api() again.
    setupEndpoints();
}

namespace {

using Endpoint = TovrinWebServiceAPI::ResponsePointer (TovrinWebServiceAPI::*)(const TovrinWebServiceAPI::RequestPointer&,
                                                                               const TovrinWebServiceAPI::InstancePointer&);

// A member pointer needs no object, which lets the table be constexpr; setupEndpoints binds each
// row to this.
struct EndpointRoute {
    const char* method;
    const char* path;
    Endpoint endpoint;
};

// Rows served by the API's own operations, in registration order.
constexpr EndpointRoute hubEndpointRoutes[] = {
    {"HEAD", "/api/v1/config", &TovrinWebServiceAPI::headConfigWithRequest},
    {"GET", "/api/v1/config", &TovrinWebServiceAPI::getConfigWithRequest},
    {"GET", "/api/v1/activities", &TovrinWebServiceAPI::getActivitiesWithRequest},
    {"GET", "/api/v1/devices", &TovrinWebServiceAPI::getDevicesWithRequest},
    {"GET", "/api/v1/stream", &TovrinWebServiceAPI::getStreamWithRequest},
    {"GET", "/api/v1/pairrequest", &TovrinWebServiceAPI::getPairRequestWithRequest},
    {"POST", "/api/v1/config", &TovrinWebServiceAPI::postConfigWithRequest},
    {"POST", "/api/v1/pairdevice", &TovrinWebServiceAPI::v1PostPairDeviceWithRequest},
    {"POST", "/api/v2/pairdevice", &TovrinWebServiceAPI::v2PostPairDeviceWithRequest},
    {"POST", "/api/v2/pairconfirm", &TovrinWebServiceAPI::postPairConfirmWithRequest},
    {"POST", "/api/v1/pairrequest", &TovrinWebServiceAPI::postPairRequestWithRequest},
    {"POST", "/api/v1/login", &TovrinWebServiceAPI::postLoginWithRequest},
    {"POST", "/api/v1/runactivity", &TovrinWebServiceAPI::postRunActivityWithRequest},
    {"POST", "/api/v1/urlresponse", &TovrinWebServiceAPI::postURLResponseWithRequest},
    {"POST", "/api/v1/reset", &TovrinWebServiceAPI::postResetWithRequest},
    {"POST", "/api/v1/senddiagnostics", &TovrinWebServiceAPI::postSendDiagnosticsWithRequest},
    {"POST", "/api/v1/settings", &TovrinWebServiceAPI::postSettingsWithRequest},
    {"POST", "/api/v1/alexa", &TovrinWebServiceAPI::postAlexa},
    {"DELETE", "/api/v1/pairdevice", &TovrinWebServiceAPI::deletePairDeviceWithRequest},
};

// Reachable from outside the home network without a cookie: pairing, login, reset (which asks for
// the cookie itself from outside) and the voice assistant (which checks its own token). From there
// each takes a body no larger than what it carries: a pairing request (a pushed home is taken from
// the home network only), a token, a reset key, a voice request.
struct OpenPath {
    const char* path;
    // In bytes of the request body; judgeHead hands it out for requests from outside the home
    // network.
    std::uint64_t maximumBodyLength;
};
// A path left out needs a cookie from outside. "/api/v2/pairconfirm" is left out on purpose of the
// gate: isRequestAuthenticated has a cookie test of its own for it.
constexpr OpenPath hubNoAuthPaths[] = {{"/api/v1/pairdevice", 16384}, {"/api/v2/pairdevice", 16384}, {"/api/v1/login", 4096},
                                       {"/api/v1/reset", 4096}, {"/api/v1/alexa", 65536}};

// A program of this computer: over loopback, or from the computer's own address (the socket's
// peer, never a header).
bool webServiceAPIRequestIsFromThisComputer(TovrinWebServiceAPI& api, const TovrinWebServiceAPI::RequestPointer& request) {
    if (!request) return false;
    const std::string_view peer = request->peerAddressString();
    if (peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.")) return true;
    return api.isRequestSelf(request);
}

// A route of the handler class that answers only requests from this computer (403 otherwise).
template <class Handler>
void registerSelfOnlyHandlerClass(TovrinWebServiceAPI& api) {
    api.registerMethod(*Handler::method(), *Handler::endpoint(),
                       [&api](const TovrinWebServiceAPI::RequestPointer& request,
                              const TovrinWebServiceAPI::InstancePointer& instance) -> TovrinWebServiceAPI::ResponsePointer {
                           // Tested on each request, before the handler class sees it. The
                           // captured api reference stays valid because the router that stores
                           // this lambda belongs to that same object.
                           if (!webServiceAPIRequestIsFromThisComputer(api, request)) return TovrinWebServiceResponse::responseWithStatusCode(403);
                           return TovrinWebServiceHandler::handleWithRequest<Handler>(request, instance, &api);
                       });
}

template <class Handler>
void registerHandlerClass(TovrinWebServiceAPI& api, const char* className) {
    // A failure is logged and setup goes on, so one missing route does not take the others with
    // it.
    if (!TovrinWebServiceHandler::registerHandlerClass<Handler>(api)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: failed to register endpoint for class %@", "setupEndpoints", className);
    }
}

}  // namespace

// The route table is built once, here, and never changes afterwards. A process without the hub
// role serves the transcoder's route of its own, and the press routes to programs of its own
// computer only: its presses go to its hub, which must not become reachable through it.
void TovrinWebServiceAPI::setupEndpoints() {
    // Read once, so the routes and the open paths below are chosen for the same role.
    const bool hub = TovrinApplication::shared().tovrinWebBackend();
    if (hub) {
        for (const EndpointRoute& route : hubEndpointRoutes) {
            // The routers belong to this object, so a route never outlives it.
            registerMethod(route.method, route.path, [this, endpoint = route.endpoint](const RequestPointer& request,
                                                                                     const InstancePointer& instance) {
                return (this->*endpoint)(request, instance);
            });
        }
        registerHandlerClass<TovrinWebServiceSendCommandsHandler>(*this, "TovrinWebServiceSendCommandsHandler");
        registerHandlerClass<TovrinWebServiceRefreshCommandsHandler>(*this, "TovrinWebServiceRefreshCommandsHandler");
        registerHandlerClass<TovrinWebServiceStopCommandsHandler>(*this, "TovrinWebServiceStopCommandsHandler");
        registerHandlerClass<TovrinWebServiceCloudCredentialsGETHandler>(*this, "TovrinWebServiceCloudCredentialsGETHandler");
        registerHandlerClass<TovrinWebServiceCloudCredentialsPOSTHandler>(*this, "TovrinWebServiceCloudCredentialsPOSTHandler");
        registerHandlerClass<TovrinWebServicePairingPINHandler>(*this, "TovrinWebServicePairingPINHandler");
        registerHandlerClass<TovrinWebServiceSyncStreamGETHandler>(*this, "TovrinWebServiceSyncStreamGETHandler");
        registerHandlerClass<TovrinWebServiceSyncGETHandler>(*this, "TovrinWebServiceSyncGETHandler");
    } else {
        registerSelfOnlyHandlerClass<TovrinWebServiceSendCommandsHandler>(*this);
        registerSelfOnlyHandlerClass<TovrinWebServiceRefreshCommandsHandler>(*this);
        registerSelfOnlyHandlerClass<TovrinWebServiceStopCommandsHandler>(*this);
    }
    registerHandlerClass<TovrinWebServiceTranscodeHandler>(*this, "TovrinWebServiceTranscodeHandler");
    // Without the hub role the open list stays empty, and from outside the home network every path
    // needs a cookie.
    if (hub) {
        for (const OpenPath& open : hubNoAuthPaths) addNoAuthPath(open.path, open.maximumBodyLength);
    }
}

void TovrinWebServiceAPI::registerMethod(std::string_view method, std::string_view path, TovrinWebServiceRouteHandler handler) {
    // Registration accepts any case, so "get" works here, while handleRequest compares the
    // request's method exactly. A verb without a router, such as PUT, registers nothing.
    const std::string verb = upperCased(method);
    if (verb == "HEAD") {
        headRouter_.addPath(path, std::move(handler));
    } else if (verb == "GET") {
        getRouter_.addPath(path, std::move(handler));
    } else if (verb == "POST") {
        postRouter_.addPath(path, std::move(handler));
    } else if (verb == "DELETE") {
        deleteRouter_.addPath(path, std::move(handler));
    }
}

void TovrinWebServiceAPI::registerHeadAsGet(std::string_view path, TovrinWebServiceRouteHandler handler) {
    // The whole GET handler runs for such a HEAD, with its cost and side effects; only the body is
    // dropped at the end. A separate router lets head() prefer a route that was written for HEAD.
    headAsGetRouter_.addPath(path, [handler = std::move(handler)](const RequestPointer& request, const InstancePointer& instance) {
        ResponsePointer response = handler(request, instance);
        if (response) response->omitBody();
        return response;
    });
}

// Builds the Allow value for a 405. With the hub's rows, "/api/v1/config" gives "GET, HEAD, POST";
// a path without routes gives an empty text.
std::string TovrinWebServiceAPI::allowedMethods(const std::string& path) const {
    std::string allowed;
    const auto add = [&](std::string_view method, bool routed) {
        if (!routed) return;
        if (!allowed.empty()) allowed += ", ";
        allowed += method;
    };
    add("GET", getRouter_.handlerForPath(path) != nullptr);
    add("HEAD", headRouter_.handlerForPath(path) || headAsGetRouter_.handlerForPath(path));
    add("POST", postRouter_.handlerForPath(path) != nullptr);
    add("DELETE", deleteRouter_.handlerForPath(path) != nullptr);
    return allowed;
}

void TovrinWebServiceAPI::addNoAuthPath(std::string path, std::uint64_t maximumBodyLength) {
    // The length is stored before the path is moved into the set, since the move may leave the
    // text empty. Adding a path again replaces its length.
    openPathBodyLengths_[path] = maximumBodyLength;
    noAuthWhitelist_.insert(std::move(path));
}

// --- The gate ------------------------------------------------------------------------------------------

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::handleRequest(const RequestPointer& request,
                                                                        const InstancePointer& instance) {
    if (!request) return TovrinWebServiceResponse::responseWithStatusCode(500);
    // Views: a method is told from another by its length first, without a strlen and a compare.
    const std::string_view method = request->method();

    // The gate runs before the route lookup, so a refused caller gets the same answer whether the
    // path exists or not.
    if (auto refused = refusedByHead(*request)) return refused;

    ResponsePointer response;
    try {
        // A press's first.
        if (method == "POST") {
            response = post(request, instance);
        } else if (method == "HEAD") {
            response = head(request, instance);
        } else if (method == "GET") {
            response = get(request, instance);
        } else if (method == "DELETE") {
            response = del(request, instance);
        } else {
            // 405 is for a method that has no router at all. A known method on an unknown path
            // gets 404 from route().
            auto refused = TovrinWebServiceResponse::responseWithStatusCode(405);
            refused->setValue(allowedMethods(request->path()), "Allow");
            return refused;
        }
    } catch (const TovrinWebServiceException& exception) {
        // This type is caught first because it carries the answer to send. Other exceptions become
        // a plain 500, and their text goes to the log but not to the client.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Caught webservice exception while handling request: %@", exception.description());
        return TovrinWebServiceResponse::responseWithWebServiceException(exception);
    } catch (const std::exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Caught exception while handling request: %@", exception.what());
        return TovrinWebServiceResponse::responseWithStatusCode(500);
    } catch (...) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Caught exception while handling request: %@", "unknown exception");
        return TovrinWebServiceResponse::responseWithStatusCode(500);
    }
    // A handler may return null; the caller of handleRequest still gets a response.
    if (!response) return TovrinWebServiceResponse::responseWithStatusCode(500);
    return response;
}

// Returns null when the request may go on. The optional stays empty while no cookie was looked
// for, which is the case for the home network and for open paths.
TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::refusedByHead(const TovrinWebServiceRequest& request) {
    std::optional<bool> authenticated;
    if (!request.isFromLocalNetwork() && !noAuthWhitelist_.contains(request.path())) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "External request requires authentication. Checking for authentication cookie...");
        authenticated = isRequestAuthenticated(request);
        if (!*authenticated) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    }
    // Passing the result on saves a second cookie check. An open path arrives here as not
    // authenticated, yet it passes the Host test because it comes from outside.
    return refusedByBrowserChecks(request, authenticated.value_or(false));
}

// Gives a verdict from the head alone. For the home network it is the default one, and the browser
// checks wait for handleRequest, which runs the gate itself and does not depend on this verdict.
TovrinWebServiceRequest::HeadVerdict TovrinWebServiceAPI::judgeHead(const TovrinWebServiceRequest& request) {
    TovrinWebServiceRequest::HeadVerdict verdict;
    if (request.isFromLocalNetwork()) return verdict;
    verdict.refusal = refusedByHead(request);
    if (const auto open = openPathBodyLengths_.find(request.path()); open != openPathBodyLengths_.end()) {
        // Set even beside a refusal. A login from outside gets 4096 here; a path that is not open
        // keeps the verdict's default.
        verdict.maximumBodyLength = open->second;
    }
    return verdict;
}

bool TovrinWebServiceAPI::servesOnMainThread(const TovrinWebServiceRequest& request) {
    // The request has told the presses' paths from others with its head.
    return request.hasPressPath() && std::string_view(request.method()) == "POST";
}

bool TovrinWebServiceAPI::servesVoiceOnMainThread(const RequestPointer& request) {
    // The voice host is asked last, so it sees only POST requests for the voice path on a hub.
    return request && std::string_view(request->method()) == "POST" && request->path() == "/api/v1/alexa" &&
           TovrinApplication::shared().tovrinWebBackend() && WebServiceVoiceHost::current().answersAtOnce(request);
}

// An allow list: whatever is not named here answers false, GET of "/api/v1/config" included,
// although its HEAD is named. A new endpoint therefore stays off the connection loop until it is
// added.
bool TovrinWebServiceAPI::servesOnConnectionLoop(const TovrinWebServiceRequest& request) {
    const std::string_view method = request.method();
    if (method == "HEAD") return request.path() == "/api/v1/config";
    if (method != "GET") return false;
    const std::string& path = request.path();
    return path == "/api/v1/activities" || path == "/api/v1/stream";
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::refusedByBrowserChecks(const TovrinWebServiceRequest& request, bool authenticated) {
    const std::string& method = request.method();
    // GET and HEAD skip the Origin test. For the other methods it applies even with a valid
    // cookie, since a browser may attach the cookie to a request that a foreign page started. A
    // request without an Origin header goes on to the Host test.
    if (const std::string_view verb = method; verb != "GET" && verb != "HEAD") {
        if (const auto origin = request.headerValueView("Origin"); origin && !originIsInHomeNetwork(*origin)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Refusing %@ %@ from the web page %@", method, request.path(), std::string(*origin));
            return TovrinWebServiceResponse::responseWithJSONDictionary(
                TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value("Forbidden"), 403, "Origin not allowed"), 403);
        }
    }
    // Only trust in the home network is bound to the Host: a cookie or a whitelisted path is not.
    if (!request.isFromLocalNetwork() || authenticated || request.hostIsIPv4Address() ||
        hostNamesHub(request.headerValueView("Host").value_or(""))) {
        // Any one of the conditions is enough, and they are tried in order, so the host name is
        // examined only for a home network request without a known cookie or an IPv4 Host.
        return nullptr;
    }
    // The last way through for an unknown Host name is a valid cookie. A page whose foreign name
    // resolves to the hub's address sends that name as Host, so being in the home network does not
    // help it.
    if (isRequestAuthenticated(request)) return nullptr;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Refusing %@ %@ for the host %@", method, request.path(),
                     request.headerValue("Host").value_or(""));
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value("Forbidden"), 403, "Host not allowed"), 403);
}

bool TovrinWebServiceAPI::hostNamesHub(std::string_view hostHeader) {
    const std::string_view host = hostOfAuthority(hostHeader);
    // A missing Host header arrives as empty text and ends here, so such a request needs a cookie.
    if (host.empty()) return false;
    // A handset names the hub by its plain address: that needs no address parser.
    if (isDottedQuad(host)) return true;
    // Text with other characters than digits and dots skips the address parser and goes on to the
    // IPv6 and name tests.
    if (host.find_first_not_of("0123456789.") == std::string_view::npos && SocketHelper::isValidIPAddress(host)) return true;
    if (isIPv6Text(host)) return true;
    return HomeNetwork::isHomeName(host);
}

// "null" (a sandboxed or local page) is no URL and never counts.
bool TovrinWebServiceAPI::originIsInHomeNetwork(std::string_view origin) { return HomeNetwork::isHomeNetworkURL(origin); }

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::route(const TovrinWebServiceRouter& router, const char* method,
                                                                const RequestPointer& request, const InstancePointer& instance) {
    const std::string& path = request->path();
    const TovrinWebServiceRouteHandler* handler = router.handlerForPath(path);
    // The method argument serves the log line alone; the router passed in decides which routes
    // count. The result may be null, which handleRequest turns into 500.
    if (!handler) return TovrinWebServiceResponse::responseWithStatusCode(404);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Handling %@ request for %@", method, path);
    return (*handler)(request, instance);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::head(const RequestPointer& request, const InstancePointer& instance) {
    // A route registered for HEAD wins over one derived from GET. With neither, the lookup in
    // headRouter_ fails again and gives the 404.
    if (!headRouter_.handlerForPath(request->path()) && headAsGetRouter_.handlerForPath(request->path())) {
        return route(headAsGetRouter_, "HEAD", request, instance);
    }
    return route(headRouter_, "HEAD", request, instance);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::get(const RequestPointer& request, const InstancePointer& instance) {
    return route(getRouter_, "GET", request, instance);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::post(const RequestPointer& request, const InstancePointer& instance) {
    return route(postRouter_, "POST", request, instance);
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::del(const RequestPointer& request, const InstancePointer& instance) {
    return route(deleteRouter_, "DELETE", request, instance);
}

// --- Tests endpoints use -------------------------------------------------------------------------------

bool TovrinWebServiceAPI::isRequestAuthenticated(const RequestPointer& request) { return request && isRequestAuthenticated(*request); }

bool TovrinWebServiceAPI::isRequestAuthenticated(const TovrinWebServiceRequest& request) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Checking for a valid auth cookie");
    // The strong reference lasts to the end of the check, so the authenticator cannot be destroyed
    // in the middle of it.
    const auto service = webService_.lock();
    // A login made to confirm a pairing opens that confirmation and nothing else. The login keeps
    // the connection it opened, to close it when it ends.
    const bool confirmsPairing = request.method() == "POST" && request.path() == "/api/v2/pairconfirm";
    const auto connection = request.connection();
    // Exactly one of the two tests runs. On the confirmation path the ordinary login test is not
    // tried, and on other paths a confirmation login does not count. Without a service the answer
    // is false.
    const bool valid = service && (confirmsPairing ? service->authenticator().haveValidPairingConfirmationCookie(request.cookies(), connection)
                                                   : service->authenticator().haveValidAuthenticationCookie(request.cookies(), connection));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%s", valid ? "Found valid auth cookie" : "Request is missing a valid auth cookie");
    return valid;
}

// A logged-in handset (cookie), or one whose pairing was approved and that names its pairing token
// in the query ("pairing_token").
bool TovrinWebServiceAPI::isRequestAuthorizedForSecrets(const RequestPointer& request) {
    if (isRequestAuthenticated(request)) return true;
    const auto service = webService_.lock();
    const auto pairingToken = request ? request->queryParameter("pairing_token") : std::nullopt;
    // An empty token must stop here: compared with a pending entry whose token is empty, the sizes
    // would match at 0 and a comparison of 0 bytes reports equality.
    if (!service || !pairingToken || pairingToken->empty()) return false;
    return service->authenticator()
        .pendingPairingRequestMatchingWithBlock([&](const TovrinAgentAuthenticator::PendingPairing& pending) {
            // The sizes must agree first, because CRYPTO_memcmp reads the same number of bytes
            // from both sides. It is used in place of an ordinary compare because its running time
            // does not tell where the tokens differ.
            return pending.status == TovrinAgentAuthenticator::PairingStatusApproved &&
                   pending.pairingToken.size() == pairingToken->size() &&
                   CRYPTO_memcmp(pending.pairingToken.data(), pairingToken->data(), pairingToken->size()) == 0;
        })
        .has_value();
}

bool TovrinWebServiceAPI::isRequestSelf(const RequestPointer& request) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Checking for a request from self");
    const bool self = request && request->isFromSelf();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%s",
                     self ? "Connection originated from the current device" : "Request originated from an external device");
    return self;
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::sslRedirectResponseForRequest(const RequestPointer& request) {
    std::string location = request && request->url() ? request->url()->absoluteString() : std::string();
    if (const std::size_t http = location.find("http"); http != std::string::npos) location.replace(http, 4, "https");

    const auto service = webService_.lock();
    const auto sslPort = service ? service->sslPort() : std::nullopt;
    // The port of a running TLS listener goes before the default, so a hub moved to another port
    // redirects correctly.
    std::uint16_t port = sslPort.value_or(defaultSSLPort);
    if (request && !request->isFromLocalNetwork()) {
        // From outside, the hub may be reached through a different port than the one it listens
        // on, so a configured external port replaces the local one.
        if (const auto external = service ? service->externalPort() : std::nullopt) port = *external;
    }
    const std::string portText = std::to_string(port);
    if (request && request->url() && request->url()->port()) {
        const std::string requestPort = std::to_string(*request->url()->port());
        if (const std::size_t found = location.find(requestPort); found != std::string::npos) {
            location.replace(found, requestPort.size(), portText);
        }
    } else if (request && request->url()) {
        // No port to replace: name the chosen one after the host.
        const URL& url = *request->url();
        // An IPv6 literal needs its brackets back, or the prefix would not match the text of the
        // URL.
        const std::string host = url.hostIsIPv6Literal() ? "[" + url.host() + "]" : url.host();
        const std::string prefix = "https://" + host;
        if (location.starts_with(prefix)) location.insert(prefix.size(), ":" + portText);
    }
    // 307 makes the client repeat the same method and body, so a redirected POST stays a POST.
    auto response = TovrinWebServiceResponse::responseWithStatusCode(307);
    response->setValue(location, "Location");
    return response;
}

void TovrinWebServiceAPI::addStatusHeadersToResponse(TovrinWebServiceResponse& response) {
    // One published snapshot: both values belong together without the configuration's lock.
    const Dictionary document = TovrinConfiguration::shared().tovrinData();
    const Value home = document.objectForKey("home");
    const Value sync = document.objectForKey("sync");
    // A value that is missing or of another type leaves its header out; no empty header is sent.
    if (const auto text = home.asString()) response.setValue(*text, "X-Tovrin-Home-UUID");
    if (const auto number = sync.asInteger()) response.setValue(std::to_string(*number), "X-Tovrin-Home-Sync-Rev");
    const auto service = webService_.lock();
    if (const auto url = service ? service->externalURL() : std::nullopt) response.setValue(*url, "X-Tovrin-External-URL");
}

namespace {

// The zone's name is read from the system (a link's target) on each call, and a handset's HEAD of
// the configuration, which names it, comes many times a second: the name is read again once a
// second at most.
std::string apiCurrentTimeZone() {
    struct ReadZone {
        std::mutex mutex;
        std::string name;
        std::optional<std::chrono::steady_clock::time_point> read;
    };
    // Never deleted, so a thread that still answers a request while the process exits does not
    // meet a destroyed mutex.
    static ReadZone* const zone = new ReadZone();
    // Taken before the lock. A thread that waited while another one read the name may hold an
    // earlier time than the stored one; the difference is then negative and the fresh name is
    // used.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(zone->mutex);
    // After a read at 0 s, a call at 0.9 s gets the kept name and one at 1.0 s reads again. The
    // read happens under the lock, so callers arriving together cause one read.
    if (!zone->read || now - *zone->read >= std::chrono::seconds(1)) {
        zone->name = TovrinConfiguration::timeZone();
        zone->read = now;
    }
    // The copy for the caller is made before the lock is released.
    return zone->name;
}

}  // namespace

void TovrinWebServiceAPI::addSettingsToResponse(TovrinWebServiceResponse& response) {
    auto& defaults = UserDefaults::standardUserDefaults();
    // Both states are sent, as "1" or "0", so a client need not guess from a missing header.
    response.setValue(defaults.boolForKey("autopair") ? "1" : "0", "X-Tovrin-Auto-Approve-Pairing-Requests");
    response.setValue(defaults.boolForKey("extcontrol") ? "1" : "0", "X-Tovrin-External-Control");
    response.setValue(TovrinConfiguration::collectingDiagnostics() ? "1" : "0", "X-Tovrin-Diagnostics");
    response.setValue(apiCurrentTimeZone(), "X-Tovrin-Time-Zone");
}

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::responseWithEmptyJSONDictionaryAndStatusCode(
    int statusCode, const std::optional<std::string>& message) {
    // The status goes into the JSON document as well as into the HTTP status line, and the two
    // must agree.
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(Dictionary::make()), statusCode, message), statusCode);
}

void TovrinWebServiceAPI::addResponse(const ResponsePointer& response) {
    if (!response) return;
    std::lock_guard lock(pushResponsesMutex_);
    for (const auto& entry : pushResponses_) {
        // A response is listed once, so a caller that walks allResponses() does not meet it twice.
        // Expired entries lock to null and cannot match, as null was turned away above.
        if (entry.lock() == response) return;
    }
    // Stored weakly: the list does not keep a response alive after its other owners let go.
    pushResponses_.push_back(response);
    // Changed under the lock together with the list. It can stay true after the last response has
    // died, until allResponses() clears out the entries.
    hasPushResponses_ = true;
}

std::vector<TovrinWebServiceAPI::ResponsePointer> TovrinWebServiceAPI::allResponses() {
    std::vector<ResponsePointer> alive;
    std::lock_guard lock(pushResponsesMutex_);
    // One pass drops the expired entries and collects the others. Each lock() result is kept, so a
    // response that was found alive stays alive for the caller after the mutex is released.
    std::erase_if(pushResponses_, [&alive](const std::weak_ptr<TovrinWebServiceResponse>& entry) {
        auto response = entry.lock();
        if (!response) return true;
        alive.push_back(std::move(response));
        return false;
    });
    hasPushResponses_ = !pushResponses_.empty();
    return alive;
}
