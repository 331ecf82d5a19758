#pragma once
// The sync event stream, GET "/api/v1/syncstream": a WebSocket over which a paired handset (or
// another agent) exchanges sync events with the hub's sync service (WebServiceSyncHost).
//
// TovrinWebServiceSyncStreamGETHandler (TLS and cookie required) checks the upgrade, answers 101
// and registers the client; each text frame it receives is one JSON event handed to
// WebServiceSyncHost::receivedEventDict with a response block that writes back to this client only
// and a notification block that reaches every other client. Frames that are not a JSON object
// are logged and dropped; the connection stays open. Frames of one client are handled one at a
// time, in order; clients run in parallel. A client with more than maximumPendingFrames frames
// waiting is disconnected (it resyncs when it connects again).
//
// TovrinWebServiceSyncStreamHandler::shared() is the registry of connected clients, keyed by peer
// identifier ("address:port"), and the fan-out:
//
//   auto& streams = TovrinWebServiceSyncStreamHandler::shared();
//   streams.addWebSocketObserverForPeerIdentifier("10.0.0.7:50000", false, [](const Bytes& frame) { ... });
//   auto notify = streams.notificationBlockExcludingPeerIdentifier(std::nullopt);
//   notify(5, params, widgetParams, std::nullopt);   // every ordinary client gets {"type":5,"params":...}
//
// Delivery rules of a notification block called with (type, params, widget params, target):
//   - nothing without a type (0 or below) or with empty params;
//   - a target address: every client whose identifier's address (before the first ":") equals it,
//     widgets included, and no other;
//   - no target: ordinary clients get params; widgets get the widget params, or nothing without;
//   - the excluded peer gets nothing.
// Every registration or removal installs the global notification block of SyncStreamListeners,
// which reads the registry when called. A client stays registered until a delivery finds its
// connection's response gone; the entry is then removed. The registry is locked only to copy or
// change it: deliveries run outside the lock, on the sending thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "webservice/TovrinWebServiceHandler.h"
#include "webservice/WebServiceHosts.h"

class TovrinWebServiceSyncStreamGETHandler : public TovrinWebServiceHandler {
public:
    // Frames of one client received and not yet handled; one more and the client is disconnected.
    static constexpr std::size_t maximumPendingFrames = 256;

    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    static std::optional<std::string> endpoint() { return "/api/v1/syncstream"; }
    static std::optional<std::string> method() { return "GET"; }
    bool requireSSL() const override { return true; }
    bool requireAuth() const override { return true; }
    bool enableCORS() const override { return false; }
    ResponsePointer handle() override;
};

class TovrinWebServiceSyncStreamHandler {
public:
    // Writes one frame to the client; false once the client has gone (its entry is then removed).
    using DataAvailableCallbackBlock = std::function<bool(const Bytes& data)>;
    struct ObserverEntry {
        DataAvailableCallbackBlock dataAvailableCallbackBlock;
        bool widgetPeer = false;
        std::uint64_t registration = 0;  // tells a replaced entry from its successor
    };
    using ObserverCallbacks = std::map<std::string, ObserverEntry>;

    static TovrinWebServiceSyncStreamHandler& shared();

    // Stores or replaces the peer's entry and reinstalls the global notification block.
    void addWebSocketObserverForPeerIdentifier(const std::string& peerIdentifier, bool widgetPeer,
                                               DataAvailableCallbackBlock callback);
    void removeWebSocketObserverForPeerIdentifier(const std::string& peerIdentifier);
    ObserverCallbacks webSocketObserverCallbacks() const;
    ObserverCallbacks webSocketObserverCallbacksExcludingPeerIdentifier(const std::string& peerIdentifier) const;
    void updateGlobalNotificationBlock();
    WebServiceSyncHost::NotificationBlock notificationBlockExcludingPeerIdentifier(const std::optional<std::string>& peerIdentifier);
    // One event to the clients at `address` (the delivery rules of a target address); true when at
    // least one of them took the frame.
    bool notifyPeersAtAddress(std::int64_t type, const Dictionary& params, const std::string& address);

    TovrinWebServiceSyncStreamHandler(const TovrinWebServiceSyncStreamHandler&) = delete;
    TovrinWebServiceSyncStreamHandler& operator=(const TovrinWebServiceSyncStreamHandler&) = delete;

private:
    TovrinWebServiceSyncStreamHandler() = default;

    // Removes the entry only while it is still that registration.
    void removeWebSocketObserver(const std::string& peerIdentifier, std::uint64_t registration);
    // The number of clients that took the frame.
    std::size_t notify(const std::optional<std::string>& excludedPeer, std::int64_t type, const Dictionary& params,
                       const std::optional<Dictionary>& widgetParams, const std::optional<std::string>& targetAddress);

    mutable std::mutex mutex_;
    ObserverCallbacks observerCallbacks_;
    std::uint64_t lastRegistration_ = 0;
};
