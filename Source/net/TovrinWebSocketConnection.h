#pragma once
// TovrinWebSocketConnection: the hub's WebSocket client (RFC 6455, version 13) over a
// TovrinSocketStream. One connection per URL; it never reconnects. The cloud connection and the
// web client's event streams use it.
//
// Use
//   auto connection = TovrinWebSocketConnection::webSocketConnectionWithRequest(request,
//       [](const std::shared_ptr<TovrinWebSocketConnection>& c, int type, const std::optional<Bytes>& data,
//          const std::optional<Error>& error) { ... });
//   connection->scheduleOnRunLoop(sharedLoop->runLoop());          // connects, then handshakes
//   connection->writeFrame(encodedWebSocketPacketWithTextPayload(json, true), nullptr);  // after event 1
//   connection->close();
//   "ws" and "wss" URLs. A wss server is verified by certificate chain and host name (SNI sent),
//   against URLConnection::trustedCertificatesFile(): the cloud and every public service. A link to
//   a device on the home network, whose certificate is self-signed, overrides
//   configureSocketStream() and passes its own checks to socketStreamWithTrust() (a pinned
//   certificate, or none). A URL without a port uses 80 (ws) or 443 (wss).
//
// Limits (set before scheduleOnRunLoop)
//   handshakeTimeout (30 s): connect, TLS and the upgrade response must be done within it, else
//     event 4 (ErrorCodeHandshakeTimedOut) and the connection closes (event 3).
//   The upgrade response's head is capped as any HTTP/1 head the hub reads
//     (HTTPMessageReader::Options::maximumHeadLength); a longer one fails the handshake.
//   maximumPendingWriteLength (16 MiB): frames not yet written (pendingWriteLength(), which an
//     event stream reads to drop or coalesce for a slow peer) may not grow past it; the frame that
//     would is dropped, event 4 (ErrorCodeWriteBufferFull) and the connection closes.
//   maximumQueuedEventLength (16 MiB): while this much message data waits for the handler, the
//     socket is not read (the server is held back by TCP) until the handler catches up.
//
// Events (the handler's `type`), delivered in order on a private serial queue, never on the run
// loop, and dropped when the connection has gone by then:
//   1 open: the handshake response had status 101 and the right Sec-WebSocket-Accept (and an
//     offered sub-protocol when some were offered).
//   2 message: a whole text or binary message with a non-empty payload; fragments are joined into
//     one message.
//   3 closed: the server sent a Close frame (data: its payload; the connection stays open until the
//     user closes it), or close() ran.
//   4 error: a socket-stream error (the connection stays; the user decides), or a frame that breaks
//     the rules a client enforces (TovrinWebSocketFrameRulesClient and TovrinWebSocketMessageRules:
//     reserved bits, unknown opcodes, long or fragmented control frames, masked frames, bad Close
//     payloads, broken fragment sequences, text that is not UTF-8, oversized frames or messages;
//     error domain TovrinWebSocketFrame::errorDomain), or a limit above; the connection then
//     closes, so event 3 follows.
//   5 ping (data: its payload), 6 pong (data: its payload). Nothing is answered by itself: a user
//     answers a ping with sendPong(payload).
//   A failed handshake closes the connection: event 3 without event 4.
//
// Writing: writeFrame() takes one whole encoded frame (encodedWebSocketPacketWithPayload with
// isFromClient true) from any thread and hands it to the stream on the run loop; frames written
// before the handshake is validated wait for it. The completion means "handed to the stream".
// close() never sends a Close frame: it drops the TCP connection.
//
// Subclasses add handshake headers and checks (addHeadersToRequest, handshakeIsValid) and may make
// their own stream (configureSocketStream); they are created through create<Subclass>(...).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/HTTPMessageReader.h"
#include "net/TovrinSocketStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "net/URLRequest.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Value.h"

class DispatchQueue;
class HTTPMessage;
class RunLoop;
class Timer;

enum TovrinWebSocketEventType : int {
    TovrinWebSocketEventTypeOpen = 1,
    TovrinWebSocketEventTypeMessage = 2,
    TovrinWebSocketEventTypeClose = 3,
    TovrinWebSocketEventTypeError = 4,
    TovrinWebSocketEventTypePing = 5,
    TovrinWebSocketEventTypePong = 6,
};

class TovrinWebSocketConnection : public TovrinSocketStreamDelegate,
                                  public std::enable_shared_from_this<TovrinWebSocketConnection> {
protected:
    struct PrivateTag {};

public:
    using EventHandler = std::function<void(const std::shared_ptr<TovrinWebSocketConnection>& connection, int type,
                                            const std::optional<Bytes>& data, const std::optional<Error>& error)>;
    using Protocols = std::optional<std::vector<std::string>>;

    static constexpr const char* errorDomain = "TovrinWebSocketConnection";
    enum ErrorCode : int {
        ErrorCodeProtocol = 1,
        ErrorCodeMessageTooLarge = 2,
        ErrorCodeHandshakeTimedOut = 3,
        ErrorCodeWriteBufferFull = 4,
    };
    // What pingPongTimeDelta() says when there is no answered ping.
    static constexpr double noPingPongTimeDelta = 1.7976931348623157e308;

    // Nothing (logged) when the request has no ws/wss URL with a host or the stream cannot be made.
    static std::shared_ptr<TovrinWebSocketConnection> webSocketConnectionWithRequest(const URLRequest& request,
                                                                                     EventHandler eventHandler);
    static std::shared_ptr<TovrinWebSocketConnection> webSocketConnectionWithRequest(const URLRequest& request,
                                                                                     Protocols protocols,
                                                                                     EventHandler eventHandler);
    // Creation of a subclass (whose constructor takes the PrivateTag only).
    template <class Connection>
    static std::shared_ptr<Connection> create(const URLRequest& request, Protocols protocols, EventHandler eventHandler) {
        auto connection = std::make_shared<Connection>(PrivateTag{});
        if (!connection->initWithURLRequest(request, std::move(protocols), std::move(eventHandler))) return nullptr;
        return connection;
    }

    explicit TovrinWebSocketConnection(PrivateTag);
    ~TovrinWebSocketConnection() override;
    TovrinWebSocketConnection(const TovrinWebSocketConnection&) = delete;
    TovrinWebSocketConnection& operator=(const TovrinWebSocketConnection&) = delete;

    // Nothing when the loop is missing; starts the connection on it (only the first call counts).
    void scheduleOnRunLoop(RunLoop* runLoop);
    // Missing frame bytes (empty): nothing, and the completion does not run.
    void writeFrame(Bytes frame, std::function<void()> completion);
    void sendPing();
    void sendPong(const Bytes& payload = {});
    void close() { closeNotifyHandler(true); }
    void closeWithoutNotify() { closeNotifyHandler(false); }

    const URLRequest& request() const { return request_; }
    const Protocols& protocols() const { return protocols_; }
    bool useSSL() const { return useSSL_; }
    // Where the stream connects: the URL's host and port (80 for ws, 443 for wss when it names none).
    const std::string& host() const { return host_; }
    std::int32_t port() const { return port_; }
    // The handshake response, read by the one HTTP/1 reader: its status() and field(name) once
    // isHeadComplete(). A 101 ends at its head: what follows is read as frames.
    const HTTPMessageReader& serverResponse() const { return serverResponse_; }
    // Seconds from the last ping to the pong after it; noPingPongTimeDelta without such a pair.
    double pingPongTimeDelta() const;
    bool isClosing() const;
    const std::string& wsKey() const { return wsKey_; }
    // Bytes of frames handed to writeFrame() and not yet written to the socket (any thread).
    std::size_t pendingWriteLength() const;

    double handshakeTimeout() const { return handshakeTimeout_; }
    void setHandshakeTimeout(double seconds) { handshakeTimeout_ = seconds; }
    std::size_t maximumPendingWriteLength() const { return maximumPendingWriteLength_; }
    void setMaximumPendingWriteLength(std::size_t length) { maximumPendingWriteLength_ = length; }
    std::size_t maximumQueuedEventLength() const { return maximumQueuedEventLength_; }
    void setMaximumQueuedEventLength(std::size_t length) { maximumQueuedEventLength_ = length; }

protected:
    // Override points. Subclasses call the base first.
    virtual void addHeadersToRequest(HTTPMessage& message);
    virtual bool handshakeIsValid();
    // Makes the stream for the request's host and port; the base verifies a wss server's chain and
    // host name. Device links override it and call socketStreamWithTrust with their own checks.
    virtual std::shared_ptr<TovrinSocketStream> configureSocketStream();
    // The stream for the request's host and port: TLS for wss, the server's key pinned to
    // `expectedCertificatePEM` when given, its chain and name verified when asked.
    std::shared_ptr<TovrinSocketStream> socketStreamWithTrust(const std::string& expectedCertificatePEM, bool verifyChainAndHost);

    // Sets a handshake header field, replacing one of the same name in any case.
    static void setHeaderField(HTTPMessage& message, std::string_view name, std::string value);

private:
    bool initWithURLRequest(const URLRequest& request, Protocols protocols, EventHandler eventHandler);
    bool createClientRequest();
    void closeNotifyHandler(bool notify);
    std::shared_ptr<TovrinSocketStream> socketStream() const;

    // TovrinSocketStreamDelegate, on the run loop's thread.
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override;
    void tovrinSocketStream(TovrinSocketStream& stream, const Error& error) override;
    void tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) override;

    void dataAvailableForReading();
    void decodeFrames();
    // False when reading must stop (a Close frame, or a failure that closed the connection).
    bool handleCompleteFrame(TovrinWebSocketFrame& frame);
    void failConnection(const std::optional<Error>& error);
    void handshakeTimedOut();
    void eventHandled(std::size_t length);
    void updateReadingPause();
    void writeDataBlocksInternal(std::vector<Bytes> frames);
    void writePendingDataBlocks();
    void notifyHandlerOfEventType(int type, std::optional<Bytes> data = std::nullopt,
                                  std::optional<Error> error = std::nullopt);

    URLRequest request_;
    Protocols protocols_;
    EventHandler eventHandler_;
    std::unique_ptr<DispatchQueue> eventHandlerQueue_;
    std::string host_;
    std::int32_t port_ = 0;
    bool useSSL_ = false;
    std::string wsKey_;
    Bytes clientRequest_;  // the serialised handshake request
    double handshakeTimeout_ = 30;
    std::size_t maximumPendingWriteLength_ = 16 * 1024 * 1024;
    std::size_t maximumQueuedEventLength_ = 16 * 1024 * 1024;
    HTTPMessageReader serverResponse_;  // written on the run loop's thread, until the handshake is done

    mutable std::mutex mutex_;  // guards socketStream_, runLoop_, closing_, pendingWrites_, the dates
    std::shared_ptr<TovrinSocketStream> socketStream_;
    std::shared_ptr<RunLoop> runLoop_;
    bool closing_ = false;
    std::vector<Bytes> pendingWrites_;
    std::size_t pendingWriteBytes_ = 0;  // of pendingWrites_
    std::shared_ptr<Timer> handshakeTimer_;
    // Message bytes handed to the event queue and not yet through the handler; reading pauses above the limit.
    std::atomic<std::size_t> queuedEventBytes_{0};
    std::atomic<bool> readingPausedForEvents_{false};
    std::mutex readingPauseMutex_;  // orders the pause decisions
    std::optional<Date> sentPingDate_;
    std::optional<Date> receivedPongDate_;

    // The run loop's thread only.
    bool sentHandshakeRequest_ = false;
    bool receivedHandshakeResponse_ = false;
    Bytes frameReadBuffer_;
    std::size_t frameReadOffset_ = 0;  // bytes at the front already decoded
    std::unique_ptr<TovrinWebSocketFrame> currentFrame_;
    TovrinWebSocketMessageRules messageRules_;
    Bytes messageBuffer_;  // the fragments of the message in progress
};
