#pragma once
// TovrinSyncWebSocketConnection: the WebSocket client of the sync event stream between hubs. It
// announces its event-stream version and user agent in the handshake and accepts only a server
// whose event-stream version has the major number 1.
//
//   auto connection = TovrinSyncWebSocketConnection::syncWebSocketConnectionWithRequest(request, std::nullopt, handler);
//   A server with another major version (or none) fails the handshake: the handler hears event 3
//   and never event 1. serverEventStreamVersion() holds what the server sent.
//
// Trust: the hub's certificate is self-signed, so a wss hub is pinned to the certificate stored in
// the configuration's remote-access part (its public key must match); with none stored the server
// is verified by chain and host name like any other wss server, which a self-signed hub fails.

#include <optional>
#include <string>

#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketConnection.h"

class TovrinSyncWebSocketConnection : public TovrinWebSocketConnection {
public:
    static constexpr const char* subprotocol = TovrinSyncEventStream::subprotocol;
    static constexpr const char* versionHeader = TovrinSyncEventStream::versionHeader;
    static constexpr const char* userAgentHeader = TovrinSyncEventStream::userAgentHeader;
    static constexpr const char* eventStreamVersion = TovrinSyncEventStream::version;

    static std::shared_ptr<TovrinSyncWebSocketConnection> syncWebSocketConnectionWithRequest(const URLRequest& request,
                                                                                             Protocols protocols,
                                                                                             EventHandler eventHandler);

    explicit TovrinSyncWebSocketConnection(PrivateTag tag) : TovrinWebSocketConnection(tag) {}

    std::optional<std::string> serverEventStreamVersion() const;
    // Reads the server's version header into serverEventStreamVersion(); true for major version 1.
    bool serverSupportsSyncEventStreamVersion();

protected:
    void addHeadersToRequest(HTTPMessage& message) override;
    bool handshakeIsValid() override;
    std::shared_ptr<TovrinSocketStream> configureSocketStream() override;

private:
    mutable std::mutex versionMutex_;
    std::optional<std::string> serverEventStreamVersion_;
};
