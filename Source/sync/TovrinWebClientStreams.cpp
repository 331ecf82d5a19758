// The web client's sync event stream to its hub ("/api/v1/syncstream").
#include "sync/TovrinWebClient.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/TovrinSharedRunLoop.h"
#include "net/TovrinSyncWebSocketConnection.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/JSONSerialization.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"

namespace {

constexpr double kWebClientStreamTimeout = 10.0;

}  // namespace

// One stream at a time: while a connection or handler is stored, a second call returns
// errorCodeStreamRegistered. Both are stored only after the steps that return errors, so a failed
// registration leaves nothing to unregister.
std::optional<Error> TovrinWebClient::registerSyncEventStreamHandler(StreamHandler handler) {
    std::lock_guard lock(mutex_);
    if (syncStreamConnection_ || syncStreamHandler_) {
        return Error(errorDomain, errorCodeStreamRegistered,
                     "Sync event stream connection/handler already established. First unregister, then re-register");
    }
    // The stream carries the login cookie: it opens only to a hub whose certificate is stored, which
    // the connection pins.
    const std::optional<std::string> stored = TovrinConfiguration::shared().remoteAccessCertificate();
    // A missing host gives this same error, and an empty certificate counts as none.
    if (!host_ || !stored || stored->empty()) return Error(errorDomain, errorCodeUntrustedHub, "The hub's certificate is not known");
    std::optional<URL> url = URL::URLWithString("wss://" + host_->address() + ":" + std::to_string(host_->port()) + "/api/v1/syncstream");
    if (!url) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kWebClientStreamTimeout);
    const std::vector<HTTPCookie> cookies = RemoteAccessClientCredentials::clientAuthenticationCookies();
    if (!cookies.empty()) request.addNSHTTPCookies(cookies);
    if (TovrinApplication::shared().appClass() == 4) request.setValue("1", "X-Tovrin-SyncEventStream-Widget");

    auto connection = TovrinSyncWebSocketConnection::syncWebSocketConnectionWithRequest(
        request, std::vector<std::string>{TovrinSyncWebSocketConnection::subprotocol},
        [weak = weak_from_this()](const std::shared_ptr<TovrinWebSocketConnection>&, int type, const std::optional<Bytes>& data,
                                  const std::optional<Error>& error) {
            // The client holds the connection, so a strong pointer back to the client in this
            // callback would keep both alive. An event that comes after the client is gone is
            // dropped.
            if (auto client = weak.lock()) client->receivedSyncEvent(type, data, error);
        });
    if (!connection) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    const auto shared = TovrinSharedRunLoop::sharedRunLoopWithName(runLoopName);
    if (!shared || !shared->runLoop()) return Error(errorDomain, errorCodeRunLoop, "Failed to create runloop for sync web client connection");
    // Stored before the connection is scheduled, so the first event finds its handler;
    // receivedSyncEvent also has to wait for the mutex held here.
    syncStreamHandler_ = std::move(handler);
    syncStreamConnection_ = connection;
    connection->scheduleOnRunLoop(shared->runLoop());
    return std::nullopt;
}

void TovrinWebClient::sendSyncEventStreamData(const Bytes& data, std::function<void()> completion) {
    std::shared_ptr<TovrinSyncWebSocketConnection> connection;
    {
        // Only the pointer is copied under the lock. The copy keeps the connection alive for the
        // write even if another thread unregisters meanwhile.
        std::lock_guard lock(mutex_);
        connection = syncStreamConnection_;
    }
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "sendSyncEventStreamData: sync stream connection is missing!");
        return;
    }
    connection->writeFrame(encodedWebSocketPacketWithPayload(data, TovrinWebSocketOpcodeText, true, true), std::move(completion));
}

// Clears both fields under the lock but closes after releasing it, so a callback made while
// closing would not meet a locked mutex. A second call finds no connection and does nothing.
void TovrinWebClient::unregisterSyncEventStreamHandler() {
    std::shared_ptr<TovrinSyncWebSocketConnection> connection;
    {
        std::lock_guard lock(mutex_);
        syncStreamHandler_ = nullptr;
        connection = std::move(syncStreamConnection_);
        syncStreamConnection_ = nullptr;
    }
    if (connection) connection->closeWithoutNotify();
}

// Gives nothing while no stream is registered.
std::optional<std::string> TovrinWebClient::syncEventStreamVersion() const {
    std::lock_guard lock(mutex_);
    return syncStreamConnection_ ? syncStreamConnection_->serverEventStreamVersion() : std::nullopt;
}

// The handler is copied before the stream may be unregistered, so it still receives the event that
// ends the stream. It runs without the mutex and can therefore call back into the client, for
// example to register again after type 3 or 4.
void TovrinWebClient::receivedSyncEvent(std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error) {
    StreamHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = syncStreamHandler_;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "receivedSyncEvent: received event with type %ld (error=%@)", static_cast<long>(type),
                     error ? error->text() : std::string("(null)"));
    if (type == 3 || type == 4) unregisterSyncEventStreamHandler();
    if (type == 2 && data) {
        // The payload may carry secrets (pairing and configuration events): only its size is logged.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "receivedSyncEvent: data: %lu bytes", static_cast<unsigned long>(data->size()));
        Error parseError;
        // Parsed only to log bad JSON: the result is dropped, and the handler gets the raw bytes
        // either way.
        if (JSONSerialization::JSONObjectWithData(*data, 0, &parseError).isNil()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "receivedSyncEvent: failed to deserialize JSON data: %@", parseError.text());
        }
    }
    if (handler) handler(type, data, error);
}
