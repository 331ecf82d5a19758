#pragma once
// TovrinWebServiceInstance: one listening port of the local web service, its connections and the
// WebSocket read handlers registered for upgrade requests.
//
//   auto instance = TovrinWebServiceInstance::instanceWithListenPort(service, 47147, false);  // listens at once
//   instance->listenPort();                    // the bound port (tests pass 0)
//   instance->countOfActiveClientConnections();
//   instance->stopListening();                 // closes every connection without disconnect events
//
// Who may connect: a peer on the home network (judged by the socket's peer address) on either
// port; any other peer only on the TLS port, and only while remote access is enabled.
// How many: the connections of all ports together are capped (ConnectionLimits). Peers outside
// the home network share a part of the total and each holds only a few, so that a flood of
// connections from outside leaves room for the home's handsets and for the hub's own files. A
// connection beyond a limit is closed at once, unread. A connection counts until its socket has
// closed, also while it lingers after its last answer; each peer may have only
// maximumLingeringSocketsPerPeer lingering at once, and its other connections close at once.
// Complete requests go to the service on the default global queue (button presses on the main
// queue, where their work runs; see setHomeConnectionsOnMainLoop); the response is written back
// through the connection in request order. Connect, disconnect and WebSocket JSON events reach
// the service's event handler on the global queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceListener.h"

class TovrinWebService;

// Posted (on the thread that started listening, object none) when an instance cannot listen on its
// port, with {"port": the port, "tls": whether it is the TLS instance}. The agent ends on it: a hub
// that cannot serve its port must not say it runs.
inline constexpr const char* TovrinWebServiceListenFailedNotification = "TovrinWebServiceListenFailedNotification";

class TovrinWebServiceInstance : public TovrinWebListenerDelegate,
                                 public TovrinWebConnectionDelegate,
                                 public std::enable_shared_from_this<TovrinWebServiceInstance> {
public:
    using ConnectionPointer = std::shared_ptr<TovrinWebServiceConnection>;
    using RequestPointer = std::shared_ptr<TovrinWebServiceRequest>;
    using ReadHandler = std::function<void(const Bytes& payload, const RequestPointer& request,
                                           const ConnectionPointer& connection,
                                           const std::shared_ptr<TovrinWebServiceInstance>& instance)>;

    struct ConnectionLimits {
        std::size_t total = 0;            // every peer, every port
        std::size_t fromOutside = 0;      // peers outside the home network, together
        std::size_t perOutsidePeer = 0;   // one address outside the home network
    };
    static constexpr std::size_t maximumConnectionsFromOutside = 256;
    static constexpr std::size_t maximumConnectionsPerOutsidePeer = 16;
    // Descriptors never given to connections: the hub's files, device links and outgoing requests.
    static constexpr std::size_t descriptorsKeptForTheHub = 256;
    // Sockets of one peer address in a lingering close at once; its others close at once.
    static constexpr std::size_t maximumLingeringSocketsPerPeer = 4;
    // The limits in force: the total is what the descriptor limit leaves after
    // descriptorsKeptForTheHub (half of it under a very low limit); peers outside the home network
    // hold at most maximumConnectionsFromOutside of it, and never more than three quarters.
    static ConnectionLimits connectionLimits();
    static void setConnectionLimitsForTesting(std::optional<ConnectionLimits> limits);

    // Made and started; the service is held weakly.
    static std::shared_ptr<TovrinWebServiceInstance> instanceWithListenPort(const std::shared_ptr<TovrinWebService>& webService,
                                                                            std::uint16_t port, bool useSSL);
    TovrinWebServiceInstance(std::weak_ptr<TovrinWebService> webService, std::uint16_t port, bool useSSL);
    ~TovrinWebServiceInstance() override;

    void startListening();
    void stopListening();
    bool isListening() const;

    // The port asked for until the listener has bound one, then the bound port.
    std::uint16_t listenPort() const;
    bool useSSL() const { return useSSL_; }
    std::size_t countOfActiveClientConnections() const;
    // "http://0.0.0.0:47147/" ("https" on the TLS port) once listening; "" before.
    std::string serverURL() const;
    // The PEM text of the hub's TLS certificate, read on first use; nothing without one.
    std::optional<std::string> certificate();
    std::shared_ptr<TovrinWebServiceListener> listener() const;

    // A later registration for the same request replaces the handler.
    void registerReadHandler(ReadHandler handler, const RequestPointer& request);
    void unregisterReadHandlerForRequest(const RequestPointer& request);

    // TovrinWebListenerDelegate
    bool listenerShouldAcceptConnectionFrom(const std::string& peerAddress, bool localNetwork, int socket) override;
    void listenerAcceptedConnectionFrom(const std::string& peerAddress, bool localNetwork, int socket) override;
    // TovrinWebConnectionDelegate
    void webConnectionDidClose(const ConnectionPointer& connection) override;
    bool webConnectionMayLinger(const ConnectionPointer& connection) override;
    void webConnectionDidReceiveRequest(const ConnectionPointer& connection, const RequestPointer& request) override;
    void webConnectionDidReceiveWebSocketData(const ConnectionPointer& connection, const Bytes& payload,
                                              const RequestPointer& request) override;
    // The service's gate.
    TovrinWebServiceRequest::HeadVerdict webConnectionJudgeHead(const ConnectionPointer& connection,
                                                                const TovrinWebServiceRequest& request) override;

    // Whether a peer outside the home network may use the TLS port: the configuration's
    // "remoteAccess"."enabled", true when absent. Replaceable for tests.
    static bool remoteAccessEnabled();
    static void setRemoteAccessEnabledForTesting(std::optional<bool> enabled);

    // Where the home network's connections are served: the listener's thread (the default), or
    // the main run loop, which must then be running. On the main loop a button press is read,
    // handled and sent to its device, and a device's reply written to the handsets' event
    // streams, without crossing a thread. A TLS connection's handshake still runs on the
    // listener's thread (it would hold up the main loop), and a peer from outside the home network
    // stays there throughout. Read as each connection is accepted.
    static void setHomeConnectionsOnMainLoop(bool onMainLoop);

private:
    struct ConnectionSlot;  // a connection's place in the process-wide counts, given back when dropped
    struct HeldConnection {
        ConnectionPointer connection;
        std::shared_ptr<ConnectionSlot> slot;
    };

    // To the event handler through the connection's event queue: its events arrive in order.
    void postEvent(const ConnectionPointer& connection, Value event);
    // Handles the request and writes its answer (500 without one); the instance or the service may
    // have gone meanwhile.
    static void answerRequest(const std::shared_ptr<TovrinWebServiceInstance>& instance, const std::shared_ptr<TovrinWebService>& webService,
                              const ConnectionPointer& connection, const RequestPointer& request);
    // The TLS identity was made again (its files were removed): the certificate read before is stale.
    void identityRemade();

    const std::weak_ptr<TovrinWebService> webService_;
    const std::uint16_t requestedPort_;
    const bool useSSL_;

    mutable std::mutex listenerMutex_;
    std::shared_ptr<TovrinWebServiceListener> listener_;

    mutable std::mutex connectionsMutex_;
    std::map<int, HeldConnection> clientSocketConnectionMap_;

    std::mutex readHandlersMutex_;
    std::map<const TovrinWebServiceRequest*, ReadHandler> readHandlerMap_;

    std::mutex certificateMutex_;
    std::optional<std::string> certificate_;
};
