/*
 * Adds a version check and certificate pinning to the WebSocket client by overriding three hooks
 * of the base class. The extra headers and the stream are set up during the base's
 * initWithURLRequest(), headers first; the version is judged when the server's response head has
 * arrived.
 */
#include "net/TovrinSyncWebSocketConnection.h"

#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnectionHost.h"

std::shared_ptr<TovrinSyncWebSocketConnection> TovrinSyncWebSocketConnection::syncWebSocketConnectionWithRequest(
    const URLRequest& request, Protocols protocols, EventHandler eventHandler) {
    return create<TovrinSyncWebSocketConnection>(request, std::move(protocols), std::move(eventHandler));
}

void TovrinSyncWebSocketConnection::addHeadersToRequest(HTTPMessage& message) {
    // The base goes first because it copies the caller's header fields; the two set here then
    // replace any of the same name.
    TovrinWebSocketConnection::addHeadersToRequest(message);
    setHeaderField(message, versionHeader, eventStreamVersion);
    setHeaderField(message, userAgentHeader, URLConnectionHost::current().userAgentSyncEventStream());
}

std::shared_ptr<TovrinSocketStream> TovrinSyncWebSocketConnection::configureSocketStream() {
    const auto pinned = URLConnectionHost::current().remoteAccessCertificate();
    if (pinned && !pinned->empty()) return socketStreamWithTrust(*pinned, false);
    return TovrinWebSocketConnection::configureSocketStream();
}

bool TovrinSyncWebSocketConnection::handshakeIsValid() {
    if (!TovrinWebSocketConnection::handshakeIsValid()) return false;
    if (serverSupportsSyncEventStreamVersion()) return true;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Server sync event stream version is not compatible");
    close();
    return false;
}

bool TovrinSyncWebSocketConnection::serverSupportsSyncEventStreamVersion() {
    if (!serverResponse().isHeadComplete()) return false;
    const std::optional<std::string> version(serverResponse().field(versionHeader));
    {
        // Stored even when the version is refused below, so a caller can still read what the
        // server sent.
        std::lock_guard lock(versionMutex_);
        serverEventStreamVersion_ = version;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Received sync event stream version value: %@", version);
    if (!version) return false;
    // "1.4" gives 1 and passes, "10.0" gives 10 and fails. Without a dot find() returns npos, so
    // substr() takes the whole text.
    const std::string major = version->substr(0, version->find('.'));
    return unsignedLongLongValue(major) == 1;
}

std::optional<std::string> TovrinSyncWebSocketConnection::serverEventStreamVersion() const {
    std::lock_guard lock(versionMutex_);
    return serverEventStreamVersion_;
}
