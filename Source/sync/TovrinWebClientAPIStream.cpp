// The web client's event stream to its hub ("/api/v1/stream"): web-service events, as a handset
// reached from outside the home exchanges them with its hub.
#include "sync/TovrinWebClient.h"

#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/TovrinSharedRunLoop.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketConnection.h"
#include "net/TovrinWebSocketFrame.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"

// The stream's WebSocket: it announces the event-stream version, pins the hub's certificate given
// at creation (the web client's, which is not always the configuration's) and takes a hub whose
// major version it speaks. Without a certificate no stream is made.
class TovrinWebClientEventStreamConnection : public TovrinWebSocketConnection {
public:
    // Copies the certificate that make() has put in certificateInCreation, so the object no longer
    // depends on the caller's string once it is constructed. If the pointer is not set, an empty
    // string is kept, and configureSocketStream() refuses that.
    explicit TovrinWebClientEventStreamConnection(PrivateTag tag)
        : TovrinWebSocketConnection(tag), pinnedCertificate_(certificateInCreation ? *certificateInCreation : std::string()) {}

    static std::shared_ptr<TovrinWebClientEventStreamConnection> make(const URLRequest& request, const std::string& pinnedCertificate,
                                                                      EventHandler handler) {
        // The base makes the socket stream while it is created: the certificate must be there by then.
        certificateInCreation = &pinnedCertificate;
        // The certificate travels beside create() rather than through it, as the constructor takes
        // the tag alone.
        auto connection = create<TovrinWebClientEventStreamConnection>(
            request, std::vector<std::string>{TovrinEventStream::subprotocol}, std::move(handler));
        // The pointer refers to the caller's string, so it must not outlive this call.
        certificateInCreation = nullptr;
        return connection;
    }

protected:
    void addHeadersToRequest(HTTPMessage& message) override {
        TovrinWebSocketConnection::addHeadersToRequest(message);
        setHeaderField(message, TovrinEventStream::versionHeader, TovrinEventStream::version);
    }
    std::shared_ptr<TovrinSocketStream> configureSocketStream() override {
        if (pinnedCertificate_.empty()) return nullptr;
        return socketStreamWithTrust(pinnedCertificate_, false);
    }
    // The base's own check comes first; the hub must then name a major version from 1 to
    // highestMajorVersion in its reply.
    bool handshakeIsValid() override {
        if (!TovrinWebSocketConnection::handshakeIsValid()) return false;
        const std::optional<std::string> version(serverResponse().field(TovrinEventStream::versionHeader));
        // The text before the first dot counts: "1.4" gives 1. Without a dot, find() returns npos
        // and the whole string is taken. A missing header becomes 0, which the range below
        // refuses.
        const std::uint64_t major = version ? unsignedLongLongValue(version->substr(0, version->find('.'))) : 0;
        if (major >= 1 && major <= TovrinEventStream::highestMajorVersion) return true;
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Server event stream version is not compatible: %@", version);
        close();
        return false;
    }

private:
    // Set only while make() runs. It is per thread, so two threads creating streams at once cannot
    // pick up each other's certificate.
    static thread_local const std::string* certificateInCreation;
    const std::string pinnedCertificate_;
};

thread_local const std::string* TovrinWebClientEventStreamConnection::certificateInCreation = nullptr;

namespace {

constexpr double kWebClientEventStreamTimeout = 10.0;

}  // namespace

// Returns nothing once the stream is set up and scheduled, which is before any handshake result is
// known. The members are assigned only after every check has passed, so a failed call leaves no
// registration behind and can be repeated.
std::optional<Error> TovrinWebClient::registerEventStreamHandler(StreamHandler handler) {
    // The stream carries the login cookie: it opens only to a TLS hub whose certificate is known.
    const std::optional<std::string> pinned = expectedCertificate();
    std::lock_guard lock(mutex_);
    if (eventStreamConnection_ || eventStreamHandler_) {
        return Error(errorDomain, errorCodeStreamRegistered,
                     "Event stream connection/handler already established. First unregister, then re-register");
    }
    if (!host_ || !host_->ssl() || !pinned) return Error(errorDomain, errorCodeUntrustedHub, "The hub's certificate is not known");
    std::optional<URL> url = URL::URLWithString("wss://" + host_->address() + ":" + std::to_string(host_->port()) + "/api/v1/stream");
    if (!url) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kWebClientEventStreamTimeout);
    // These are the cookies a successful loginWithCompletion() saved. With none stored, the
    // request goes out without them.
    const std::vector<HTTPCookie> cookies = RemoteAccessClientCredentials::clientAuthenticationCookies();
    if (!cookies.empty()) request.addNSHTTPCookies(cookies);

    // The client owns the connection and the connection keeps this block, so a strong capture
    // would keep both alive for good. Events that arrive after the client is gone are dropped.
    auto connection = TovrinWebClientEventStreamConnection::make(
        request, *pinned,
        [weak = weak_from_this()](const std::shared_ptr<TovrinWebSocketConnection>& from, int type, const std::optional<Bytes>& data,
                                  const std::optional<Error>& error) {
            if (auto client = weak.lock()) client->receivedStreamEvent(from, type, data, error);
        });
    if (!connection) return Error(errorDomain, errorCodeEncoding, "Failed to encode request");
    const auto shared = TovrinSharedRunLoop::sharedRunLoopWithName(runLoopName);
    if (!shared || !shared->runLoop()) return Error(errorDomain, errorCodeRunLoop, "Failed to create runloop for web client connection");
    // Both members are set before the connection is scheduled, because receivedStreamEvent() drops
    // events whose sender is not eventStreamConnection_. The lock is still held here, so an early
    // event waits until the registration is complete.
    eventStreamHandler_ = std::move(handler);
    eventStreamConnection_ = connection;
    connection->scheduleOnRunLoop(shared->runLoop());
    return std::nullopt;
}

// True means that the frame was handed to the connection, not that the hub received it. On false
// the completion is not called.
bool TovrinWebClient::sendEventStreamData(const Bytes& data, std::function<void()> completion) {
    std::shared_ptr<TovrinWebClientEventStreamConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the connection alive for the write below, even if another
        // thread unregisters the stream in between.
        connection = eventStreamConnection_;
    }
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "sendEventStreamData: event stream connection is missing!");
        return false;
    }
    connection->writeFrame(encodedWebSocketPacketWithPayload(data, TovrinWebSocketOpcodeText, true, true), std::move(completion));
    return true;
}

// Can be called repeatedly: a second call finds no connection and does nothing more. Both members
// are cleared before the close, so a late event from the old connection no longer matches in
// receivedStreamEvent().
void TovrinWebClient::unregisterEventStreamHandler() {
    std::shared_ptr<TovrinWebClientEventStreamConnection> connection;
    {
        std::lock_guard lock(mutex_);
        eventStreamHandler_ = nullptr;
        connection = std::move(eventStreamConnection_);
        eventStreamConnection_ = nullptr;
    }
    // Closed after the lock is released, since the connection's event path takes the same mutex.
    if (connection) connection->closeWithoutNotify();
}

// True from registration on, even while the handshake is still under way.
bool TovrinWebClient::haveEventStream() const {
    std::lock_guard lock(mutex_);
    return eventStreamConnection_ != nullptr;
}

void TovrinWebClient::receivedStreamEvent(const std::shared_ptr<TovrinWebSocketConnection>& from, std::int64_t type,
                                          const std::optional<Bytes>& data, const std::optional<Error>& error) {
    StreamHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Events of a stream that was replaced or closed meanwhile are not this stream's.
        if (from != eventStreamConnection_) return;
        // Copied so that it can be called without the lock; the handler may then call back into
        // this client, and the copy outlasts an unregister.
        handler = eventStreamHandler_;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "receivedEvent: received event with type %ld (error=%@)", static_cast<long>(type),
                     error ? error->text() : std::string("(null)"));
    // These two types end the registration. It is cleared before the handler hears of the event,
    // so the handler can register a new stream at once without meeting errorCodeStreamRegistered.
    if (type == 3 || type == 4) unregisterEventStreamHandler();
    if (handler) handler(type, data, error);
}
