#pragma once
// TovrinWebServiceAPI: the local HTTP API: its routers, its gate, and the helpers endpoints use.
//
//   api.registerMethod("GET", "/api/v1/ping", handler);   // HEAD, GET, POST, DELETE (any case)
//   auto response = api.handleRequest(request, instance);  // never nothing
//
// The gate, in order:
//   1. A request from outside the home network (judged by the socket's peer) needs a valid
//      authentication cookie unless its path is in noAuthWhitelist: otherwise 401.
//   2. A state-changing request (any method but GET and HEAD) whose "Origin" is a web page outside
//      the home network is refused with 403: a web page must not drive the hub from a browser.
//   3. A request that passes only because it comes from the home network (no valid cookie) must
//      name the hub in "Host": an IP address, "localhost", the hub's host name or a ".local" name.
//      Anything else is a name that a foreign DNS points at the hub (DNS rebinding): 403.
//   Steps 1 to 3 read the head alone: for a peer outside the home network the connection asks
//   judgeHead before any body byte is read, so that a refused request's body is never buffered and
//   an open path's body is held to its own cap (413).
//   4. Dispatch by method (405 for other methods, with "Allow" naming the path's) and path (404
//      without a route). A handler that
//      raises TovrinWebServiceException gets its JSON envelope; any other exception, or no
//      response at all, gives 500.
//
// Threads: handleRequest runs on the global queue, several at once, except for the requests of
// servesOnMainThread, which run on the main thread, and those of servesOnConnectionLoop, which run
// on the loop that read them. Routes are registered before the service listens and only read
// afterwards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/TovrinEventTypes.h"
#include "platform/Value.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceRouter.h"

class TovrinWebService;
class TovrinWebServiceInstance;
class TovrinWebServiceResponse;

class TovrinWebServiceAPI {
public:
    using RequestPointer = std::shared_ptr<TovrinWebServiceRequest>;
    using ResponsePointer = std::shared_ptr<TovrinWebServiceResponse>;
    using InstancePointer = std::shared_ptr<TovrinWebServiceInstance>;

    static constexpr std::uint16_t defaultSSLPort = 47148;

    static std::unique_ptr<TovrinWebServiceAPI> apiWithWebService(std::weak_ptr<TovrinWebService> webService);
    explicit TovrinWebServiceAPI(std::weak_ptr<TovrinWebService> webService);

    void registerMethod(std::string_view method, std::string_view path, TovrinWebServiceRouteHandler handler);
    // A document's GET route (`handler`, registered for GET too) that answers HEAD as well, as RFC
    // 9110 asks: the same head, Content-Length included, without the body. A HEAD route of the
    // path's own wins, whenever it was registered.
    void registerHeadAsGet(std::string_view path, TovrinWebServiceRouteHandler handler);
    // Paths that need no cookie from outside the home network; from there a request's body may be
    // no longer than maximumBodyLength (413 before it is read).
    static constexpr std::uint64_t defaultOpenPathBodyLength = 65536;
    void addNoAuthPath(std::string path, std::uint64_t maximumBodyLength = defaultOpenPathBodyLength);
    const std::set<std::string, std::less<>>& noAuthWhitelist() const { return noAuthWhitelist_; }

    ResponsePointer handleRequest(const RequestPointer& request, const InstancePointer& instance);
    // What the gate decides from the head of a request from outside the home network, on the
    // connection's loop before any of its body is read: the refusal of steps 1 to 3, or the body's
    // cap (an open path's own; a home-network request keeps the general one).
    TovrinWebServiceRequest::HeadVerdict judgeHead(const TovrinWebServiceRequest& request);
    // The button presses (send, refresh and stop commands): their work is the main thread's (the
    // sessions and the devices' lines live there), so they are handled there from the start rather
    // than on a worker that would only wait for the main thread.
    static bool servesOnMainThread(const TovrinWebServiceRequest& request);
    // The voice assistant's requests that act at once (a command, an activity) and wait for no
    // device: their work is the main thread's as a press's is, so they are handled there too.
    static bool servesVoiceOnMainThread(const RequestPointer& request);
    // Small replies built from the published configuration and the settings alone, which never wait
    // for a lock another thread may hold long, a disk or a peer (HEAD /api/v1/config, GET
    // /api/v1/activities), and the event stream's upgrade (a cookie check and a hash): answered on
    // the connection's loop, as nginx would, without the hops to a worker and back.
    static bool servesOnConnectionLoop(const TovrinWebServiceRequest& request);
    ResponsePointer head(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer get(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer post(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer del(const RequestPointer& request, const InstancePointer& instance);

    // A valid cookie; its login keeps the request's connection, which closes when the login ends
    // (the device is unpaired).
    bool isRequestAuthenticated(const RequestPointer& request);
    bool isRequestAuthenticated(const TovrinWebServiceRequest& request);
    // The service whose authenticator this API asks (streams check their login again per frame).
    std::weak_ptr<TovrinWebService> webService() const { return webService_; }
    bool isRequestSelf(const RequestPointer& request);
    ResponsePointer sslRedirectResponseForRequest(const RequestPointer& request);
    void addStatusHeadersToResponse(TovrinWebServiceResponse& response);
    void addSettingsToResponse(TovrinWebServiceResponse& response);
    ResponsePointer responseWithEmptyJSONDictionaryAndStatusCode(int statusCode, const std::optional<std::string>& message);

    // Event-stream responses, held weakly.
    void addResponse(const ResponsePointer& response);
    std::vector<ResponsePointer> allResponses();

    // --- Endpoints of the route table (each runs on the request's worker thread) ---
    ResponsePointer headConfigWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer getConfigWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer getActivitiesWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer getDevicesWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postConfigWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postRunActivityWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postURLResponseWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postSendDiagnosticsWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postSettingsWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postAlexa(const RequestPointer& request, const InstancePointer& instance);

    // The event stream (TovrinWebServiceAPIStream.cpp): GET "/api/v1/stream" upgrades to a WebSocket
    // over TLS with the cookie; every pushed event goes to every open stream as one text frame
    // {"type": number, "params": Base64 of the keyed archive of the parameters}; nothing is sent
    // without parameters. Several events pushed together (one report's) reach each stream in one
    // write. Push from any thread.
    ResponsePointer getStreamWithRequest(const RequestPointer& request, const InstancePointer& instance);
    void pushEventToStreamListeners(const std::optional<Dictionary>& params, std::int64_t type);
    void pushEventsToStreamListeners(std::span<const TovrinEvent> events);

    // Handset pairing and login (TovrinWebServiceAPIPairing.cpp).
    ResponsePointer getPairRequestWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer v1PostPairDeviceWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer v2PostPairDeviceWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postPairConfirmWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postPairRequestWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer postLoginWithRequest(const RequestPointer& request, const InstancePointer& instance);
    ResponsePointer deletePairDeviceWithRequest(const RequestPointer& request, const InstancePointer& instance);

    // Reset in two calls (TovrinWebServiceAPIReset.cpp): the first issues a key good for one
    // attempt within 30 s, the second confirms with it.
    // From outside the home network the reset needs the cookie as well.
    ResponsePointer postResetWithRequest(const RequestPointer& request, const InstancePointer& instance);
    static constexpr double resetKeyLifetime = 30.0;  // seconds from issue
    static constexpr double resetDelay = 1.0;         // seconds from confirmation to the reset
    std::optional<std::string> resetKey() const;
    void setResetKey(std::optional<std::string> key);
    // 32 lower-case hexadecimal digits (MD5 of 16 random bytes); nothing without random bytes.
    static std::optional<std::string> generateResetKey();
    // Clears the pending key (logged).
    void resetKeyExpiration();
    // Arms the expiry of the pending key; cancelling disarms every armed expiry.
    void resetKeyExpirationHelper();
    void resetKeyExpirationCancelHelper();
    // Shorter lifetimes for tests (seconds); the reset itself is the real one.
    void setResetTimingForTesting(double keyLifetime, double delay);

    // POST /api/v1/config hands the package to this activation on the main queue and answers once
    // it has run. The default is the sync host's activateConfigurationData with empty packages refused;
    // an empty function restores it.
    using ConfigurationActivation = std::function<bool(const Bytes& package)>;
    static void setConfigurationActivationForTesting(ConfigurationActivation activation);
    // The document without device credentials, tokens, cookies and PINs, for callers that may not
    // see them.
    static Dictionary configurationWithoutSecrets(const Dictionary& document);

    // Whether the caller may see device secrets (passwords, tokens, cookies, PINs) in the
    // configuration it reads.
    bool isRequestAuthorizedForSecrets(const RequestPointer& request);

    // The browser checks of the gate.
    static bool hostNamesHub(std::string_view hostHeader);
    static bool originIsInHomeNetwork(std::string_view origin);

    TovrinWebServiceRouter& headRouter() { return headRouter_; }
    TovrinWebServiceRouter& getRouter() { return getRouter_; }
    TovrinWebServiceRouter& postRouter() { return postRouter_; }
    TovrinWebServiceRouter& deleteRouter() { return deleteRouter_; }

private:
    ResponsePointer route(const TovrinWebServiceRouter& router, const char* method, const RequestPointer& request,
                          const InstancePointer& instance);
    // Steps 1 to 3 of the gate: they read the head alone.
    ResponsePointer refusedByHead(const TovrinWebServiceRequest& request);
    ResponsePointer refusedByBrowserChecks(const TovrinWebServiceRequest& request, bool authenticated);
    void setupEndpoints();
    // A 405's "Allow": the methods with a route for the path ("GET, HEAD").
    std::string allowedMethods(const std::string& path) const;

    std::weak_ptr<TovrinWebService> webService_;
    TovrinWebServiceRouter headRouter_;
    TovrinWebServiceRouter headAsGetRouter_;  // asked when headRouter_ has no route
    TovrinWebServiceRouter getRouter_;
    TovrinWebServiceRouter postRouter_;
    TovrinWebServiceRouter deleteRouter_;
    std::set<std::string, std::less<>> noAuthWhitelist_;
    std::map<std::string, std::uint64_t, std::less<>> openPathBodyLengths_;

    std::mutex pushResponsesMutex_;
    std::vector<std::weak_ptr<TovrinWebServiceResponse>> pushResponses_;
    // Whether pushResponses_ holds any, set under its lock: an event without listeners (as after
    // each press without an event stream) is dropped without the lock.
    std::atomic<bool> hasPushResponses_{false};

    // Shared with the delayed expiry blocks, which hold it weakly.
    // One lock makes each reset call's read-decide-write of the key one step.
    struct ResetKeyState {
        std::mutex mutex;
        std::optional<std::string> key;
        std::uint64_t generation = 0;  // raised by every issue and cancel; an expiry of an older one does nothing
        double keyLifetime = resetKeyLifetime;
        double delay = resetDelay;
    };
    std::shared_ptr<ResetKeyState> resetKeyState_ = std::make_shared<ResetKeyState>();
    void armResetKeyExpiration(std::uint64_t generation);
    static void clearResetKeyLocked(ResetKeyState& state);
};
