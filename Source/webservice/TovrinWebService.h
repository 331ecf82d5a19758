#pragma once
// TovrinWebService: the hub's own HTTP/1.1 and WebSocket server. One listening instance per port,
// the API object that answers requests, the handset authenticator and the handset event callback.
//
//   auto service = TovrinWebService::make();
//   service->registerMethod("GET", "/api/v1/ping", handler);     // before listening
//   service->registerEventHandler([](auto instance, auto connection, const Value& event) { ... });
//   service->startListeningOnPort(TovrinWebService::configuredPort(), false);
//   service->startListeningOnPort(TovrinWebService::configuredSSLPort(), true);
//   ...
//   service->unregisterEventHandler();
//   service->stopListening();
//
// Ports: the agent serves 47147 (plain) and 47148 (TLS). The environment variables
// TOVRIN_WEB_PORT / TOVRIN_WEB_TLS_PORT, or else the user defaults "webport" / "webtlsport",
// move them, so that a second hub on one machine (or a test) does not collide. Tests pass 0.
//
// Web-service events to handsets: sendEvent(params, type) pushes one to every open event stream
// (GET "/api/v1/stream"). The sync object, which starts and stops the hub's service, makes it the
// target of sendWebServiceEvent while it runs, so that device feedback and status reach the
// handsets (held weakly there).
//
// Events for the handler: {"type": 1} on connect, {"type": 2} on disconnect, or the JSON value a
// client sent on a WebSocket without read handler; always on the default global queue.
//
// Threads: every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/TovrinEventTypes.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "webservice/TovrinWebServiceRouter.h"

class TovrinAgentAuthenticator;
class TovrinWebServiceAPI;
class TovrinWebServiceConnection;
class TovrinWebServiceInstance;
class TovrinWebServiceRequest;
class TovrinWebServiceResponse;

class TovrinWebService : public std::enable_shared_from_this<TovrinWebService> {
public:
    static constexpr std::uint16_t defaultPort = 47147;
    static constexpr std::uint16_t defaultSSLPort = 47148;
    static constexpr const char* portEnvironmentVariable = "TOVRIN_WEB_PORT";
    static constexpr const char* sslPortEnvironmentVariable = "TOVRIN_WEB_TLS_PORT";
    static constexpr const char* portDefaultsKey = "webport";
    static constexpr const char* sslPortDefaultsKey = "webtlsport";

    using EventHandler = std::function<void(const std::shared_ptr<TovrinWebServiceInstance>& instance,
                                            const std::shared_ptr<TovrinWebServiceConnection>& connection, const Value& event)>;

    static std::shared_ptr<TovrinWebService> make();
    TovrinWebService();
    ~TovrinWebService();
    TovrinWebService(const TovrinWebService&) = delete;
    TovrinWebService& operator=(const TovrinWebService&) = delete;

    // The ports to serve, after the environment and the user defaults.
    static std::uint16_t configuredPort();
    static std::uint16_t configuredSSLPort();

    // The new instance, or nothing when one already listens on that port (port 0 always starts one).
    std::shared_ptr<TovrinWebServiceInstance> startListeningOnPort(std::uint16_t port, bool useSSL);
    void stopListening();
    std::vector<std::shared_ptr<TovrinWebServiceInstance>> instances() const;
    std::optional<std::uint16_t> sslPort() const;

    void setExternalSSLPort(std::optional<std::uint16_t> port) { setExternalPort(port); }
    void setExternalHost(std::optional<std::string> host);
    void setExternalIPAddress(std::optional<std::string> address);
    void setExternalPort(std::optional<std::uint16_t> port);
    std::optional<std::uint16_t> externalPort() const;
    // "https://<host>:<port>/" with the external host (or else the external address); nothing
    // without a non-empty host text or without a port.
    std::optional<std::string> externalURL() const;

    void sendEvent(const Dictionary& params, std::int64_t type);
    void sendEvents(std::span<const TovrinEvent> events);

    void registerEventHandler(EventHandler handler);
    void unregisterEventHandler();
    EventHandler eventHandler() const;

    // A GET route registered here serves a document: it answers HEAD too (without the body).
    void registerMethod(std::string_view method, std::string_view path, TovrinWebServiceRouteHandler handler);
    std::shared_ptr<TovrinWebServiceResponse> handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request,
                                                            const std::shared_ptr<TovrinWebServiceInstance>& instance);
    std::size_t countOfActiveClientConnections() const;

    TovrinWebServiceAPI& api();
    TovrinAgentAuthenticator& authenticator();

    // A change of the remote-access agent record: every handset logs in again, pairings are dropped.
    void tovrinConfigDidChangeNotification(const Notification& notification);

private:
    mutable std::mutex instancesMutex_;
    std::vector<std::shared_ptr<TovrinWebServiceInstance>> instances_;

    mutable std::mutex mutex_;  // guards the fields below
    EventHandler eventHandler_;
    std::optional<std::string> externalHost_;
    std::optional<std::string> externalIPAddress_;
    std::optional<std::uint16_t> externalPort_;

    std::once_flag apiOnce_;
    std::unique_ptr<TovrinWebServiceAPI> api_;
    std::once_flag authenticatorOnce_;
    std::unique_ptr<TovrinAgentAuthenticator> authenticator_;
    ObserverToken configObserver_;
};
