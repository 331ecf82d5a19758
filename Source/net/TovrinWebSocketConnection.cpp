/*
 * Runs the client side of a WebSocket connection over a TovrinSocketStream. initWithURLRequest()
 * builds the upgrade request and the stream; scheduleOnRunLoop() starts the handshake timer and
 * the stream, and the first space-available callback sends the request. Bytes read go to
 * serverResponse_ until the handshake is accepted, then through decodeFrames() and
 * handleCompleteFrame() to the handler, which runs on eventHandlerQueue_. Frames to send are moved
 * to the run loop's thread and wait in pendingWrites_ until the handshake is done. Once set up,
 * mutex_ guards the stream pointer, pending writes, closing flag and ping dates.
 */
#include "net/TovrinWebSocketConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPMessage.h"
#include "net/HTTPText.h"
#include "net/TovrinWebSocketFrame.h"
#include "net/URLConnection.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// The read path's lines share a prefix; it is joined only when the line is written.
template <class... Args>
void logRead(int level, CheckedFormat<std::type_identity_t<Args>...> message, const Args&... args) {
    // std::type_identity_t keeps the format out of template deduction: Args come from the trailing
    // arguments alone, and a literal can then convert to the matching CheckedFormat.
    if (!TovrinLogGate::passes(level)) return;
    TovrinLogMessage(level, TovrinLogContextWeb, "TovrinWebSocketConnection: dataAvailableForReading: %@",
                     stringWithFormat(message.text(), args...));
}

// The separator is added only once the result has text: "a" and "b" with ", " give "a, b", while
// an empty first entry leaves no leading separator.
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string result;
    for (const auto& text : texts) {
        if (!result.empty()) result += separator;
        result += text;
    }
    return result;
}

}  // namespace

TovrinWebSocketConnection::TovrinWebSocketConnection(PrivateTag)
    : eventHandlerQueue_(std::make_unique<DispatchQueue>("TovrinWebSocketConnection.events")),
      serverResponse_(HTTPMessageReader::Direction::Response, {}) {}

// Covers a connection dropped without being closed; after closeNotifyHandler() the stream pointer
// is already null. The handler gets no event from here.
TovrinWebSocketConnection::~TovrinWebSocketConnection() {
    if (handshakeTimer_) handshakeTimer_->invalidate();
    if (socketStream_) socketStream_->invalidate();
}

std::shared_ptr<TovrinWebSocketConnection> TovrinWebSocketConnection::webSocketConnectionWithRequest(const URLRequest& request,
                                                                                                    EventHandler eventHandler) {
    return webSocketConnectionWithRequest(request, std::nullopt, std::move(eventHandler));
}

std::shared_ptr<TovrinWebSocketConnection> TovrinWebSocketConnection::webSocketConnectionWithRequest(const URLRequest& request,
                                                                                                    Protocols protocols,
                                                                                                    EventHandler eventHandler) {
    return create<TovrinWebSocketConnection>(request, std::move(protocols), std::move(eventHandler));
}

// Kept apart from the constructor for two reasons: configureSocketStream() needs
// shared_from_this(), which works only once a shared_ptr owns the object, and a virtual call made
// in the base constructor would not reach a subclass's override. The request is built before the
// stream, so a bad URL fails without creating one.
bool TovrinWebSocketConnection::initWithURLRequest(const URLRequest& request, Protocols protocols, EventHandler eventHandler) {
    request_ = request;
    protocols_ = std::move(protocols);
    eventHandler_ = std::move(eventHandler);
    // Without a URL host_ stays empty and createClientRequest() below refuses. A port in the URL
    // wins; otherwise "wss" gets 443 and every other scheme 80.
    if (const auto& url = request_.url()) {
        useSSL_ = url->scheme() == "wss";
        host_ = url->host();
        port_ = url->port() ? *url->port() : (useSSL_ ? 443 : 80);
    }
    if (!createClientRequest()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to create websocket connection");
        return false;
    }
    socketStream_ = configureSocketStream();
    return socketStream_ != nullptr;
}

void TovrinWebSocketConnection::setHeaderField(HTTPMessage& message, std::string_view name, std::string value) {
    // Removes each spelling of the name first, so that a caller's "host" and the "Host" set here
    // do not both end up in the request.
    for (const auto& existing : message.headers().allKeys()) {
        if (equalsIgnoringASCIICase(existing, name)) message.headers().removeObjectForKey(existing);
    }
    message.headers().setObject(Value(std::move(value)), name);
}

bool TovrinWebSocketConnection::createClientRequest() {
    // A request already built is kept: building it again would draw a new wsKey_ that no longer
    // matches the bytes to be sent.
    if (!clientRequest_.empty()) return true;
    if (!request_.url() || host_.empty()) return false;
    auto message = HTTPMessage::httpRequestWithMethod(request_.HTTPMethod().empty() ? "GET" : request_.HTTPMethod(),
                                                      *request_.url());
    if (!message) return false;
    addHeadersToRequest(*message);
    auto bytes = message->serialize();
    if (!bytes) return false;
    clientRequest_ = std::move(*bytes);
    return true;
}

void TovrinWebSocketConnection::addHeadersToRequest(HTTPMessage& message) {
    const auto key = randomDataWithLength(16);
    // With no key wsKey_ stays empty and the handshake fields are left out; handshakeIsValid()
    // refuses an empty key, so such a connection never opens.
    if (!key) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to create websocket key");
        return;
    }
    wsKey_ = base64String(*key);
    // The caller's fields come first so that the handshake fields below override them. A caller
    // can add headers, such as a cookie, but cannot replace the key or the upgrade fields.
    for (const auto& [name, value] : request_.headerFields()) setHeaderField(message, name, value);
    const auto& url = *request_.url();
    // An IPv6 literal needs brackets in this header: the host ::1 is sent as [::1].
    setHeaderField(message, "Host", url.hostIsIPv6Literal() ? "[" + url.host() + "]" : url.host());
    setHeaderField(message, "Upgrade", "websocket");
    setHeaderField(message, "Connection", "Upgrade");
    setHeaderField(message, "Sec-WebSocket-Key", wsKey_);
    setHeaderField(message, "Sec-WebSocket-Version", "13");
    if (protocols_ && !protocols_->empty()) setHeaderField(message, "Sec-WebSocket-Protocol", joined(*protocols_, ", "));
}

std::shared_ptr<TovrinSocketStream> TovrinWebSocketConnection::configureSocketStream() {
    return socketStreamWithTrust("", true);
}

std::shared_ptr<TovrinSocketStream> TovrinWebSocketConnection::socketStreamWithTrust(const std::string& expectedCertificatePEM,
                                                                                    bool verifyChainAndHost) {
    TovrinSocketStreamPeerVerification verification;
    // Chain and host checks apply to TLS alone, so a plain "ws" connection has them off whatever
    // the caller asks. The trusted certificates file is filled in only when those checks will be
    // made.
    verification.verifyChainAndHost = useSSL_ && verifyChainAndHost;
    if (verification.verifyChainAndHost) verification.trustedCertificatesFile = URLConnection::trustedCertificatesFile();
    return TovrinSocketStream::initWithHost(host_, port_, expectedCertificatePEM, useSSL_, shared_from_this(), verification);
}

// Checks in order the status, the accept value and, if protocols were offered, the server's
// choice. Subclasses call this first and add their own conditions, so true here means only that
// the WebSocket part is in order.
bool TovrinWebSocketConnection::handshakeIsValid() {
    if (!serverResponse_.isHeadComplete()) return false;
    if (serverResponse_.status() != 101) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Handshake answered with status %d, not 101", serverResponse_.status());
        return false;
    }
    const std::string expected = webSocketAcceptValueForKey(wsKey_);
    const std::optional<std::string> accept(serverResponse_.field("Sec-WebSocket-Accept"));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Received Sec-WebSocket-Accept value: %@ (expected: %@)", accept, expected);
    // An absent header is nullopt, which equals no string, so it fails here as a wrong value does.
    // The empty-key test refuses a request whose key could not be created, even if the server's
    // answer fits an empty key.
    if (wsKey_.empty() || accept != expected) return false;
    if (protocols_ && !protocols_->empty()) {
        const std::optional<std::string> protocol(serverResponse_.field("Sec-WebSocket-Protocol"));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Received Sec-WebSocket-Protocol value: %@ (valid: %@)", protocol,
                         joined(*protocols_, ", "));
        // Once protocols were offered the server must name exactly one of them, in the same case;
        // a missing header or a list such as "a, b" is refused. With none offered the header is
        // not looked at.
        if (!protocol || std::find(protocols_->begin(), protocols_->end(), *protocol) == protocols_->end()) return false;
    }
    return true;
}

void TovrinWebSocketConnection::scheduleOnRunLoop(RunLoop* runLoop) {
    if (!runLoop) return;
    std::shared_ptr<TovrinSocketStream> stream;
    {
        std::lock_guard lock(mutex_);
        // Only the first call with a run loop has an effect. A closed connection has no stream
        // left and cannot be scheduled either.
        if (!socketStream_ || runLoop_) return;
        runLoop_ = runLoop->shared_from_this();
        stream = socketStream_;
    }
    // Read, changed and written back so that the stream's other limits keep their values.
    TovrinSocketStreamLimits limits = stream->limits();
    limits.connectTimeout = handshakeTimeout_;  // the handshake timer below covers it too
    stream->setLimits(limits);
    if (handshakeTimeout_ > 0) {
        // The timer holds a weak pointer, so a pending timeout does not keep a dropped connection
        // alive. It is stored before the stream is scheduled, so the code that accepts the
        // handshake finds it there to invalidate.
        auto timer = Timer::scheduledTimer(*runLoop, handshakeTimeout_, false, [weak = weak_from_this()](Timer&) {
            if (auto self = weak.lock()) self->handshakeTimedOut();
        });
        std::lock_guard lock(mutex_);
        handshakeTimer_ = std::move(timer);
    }
    stream->scheduleOnRunLoop(runLoop);
}

void TovrinWebSocketConnection::handshakeTimedOut() {
    // Does nothing if the handshake was accepted or the connection closed before the timer fired.
    if (receivedHandshakeResponse_ || isClosing()) return;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebSocketConnection: no handshake response within %g seconds",
                     handshakeTimeout_);
    failConnection(Error(errorDomain, ErrorCodeHandshakeTimedOut, "handshake timed out"));
}

std::size_t TovrinWebSocketConnection::pendingWriteLength() const {
    std::lock_guard lock(mutex_);
    // Adds the frames still held here to the bytes the stream has accepted but not yet sent;
    // writeDataBlocksInternal() measures the same sum against its limit.
    return pendingWriteBytes_ + (socketStream_ ? socketStream_->pendingWriteLength() : 0);
}

std::shared_ptr<TovrinSocketStream> TovrinWebSocketConnection::socketStream() const {
    // Returns a shared copy, so a caller can go on using the stream after closeNotifyHandler() has
    // taken it out of the member.
    std::lock_guard lock(mutex_);
    return socketStream_;
}

bool TovrinWebSocketConnection::isClosing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

// --- Reading ----------------------------------------------------------------------------------

void TovrinWebSocketConnection::tovrinSocketStreamHasDataAvailable(TovrinSocketStream&) { dataAvailableForReading(); }

void TovrinWebSocketConnection::tovrinSocketStream(TovrinSocketStream&, const Error& error) {
    notifyHandlerOfEventType(TovrinWebSocketEventTypeError, std::nullopt, error);
}

void TovrinWebSocketConnection::dataAvailableForReading() {
    const auto stream = socketStream();
    if (!stream) return;
    Bytes data = stream->readData();
    if (data.empty()) return;
    logRead(TovrinLogLevelDebug, "received data of length %lu", data.size());

    if (!receivedHandshakeResponse_) {
        // The response head may be spread over several reads; the reader keeps the parts, and
        // nothing is treated as a frame until the head is complete and accepted.
        serverResponse_.append(data);
        if (!serverResponse_.isHeadComplete() && !serverResponse_.failed()) {
            logRead(TovrinLogLevelDebug, "HTTP header is incomplete, waiting for more data");
            return;
        }
        // A head the reader refused is not complete, and a valid one is a 101's.
        if (!handshakeIsValid()) {
            logRead(TovrinLogLevelDebug, "server handshake failed");
            close();
            return;
        }
        logRead(TovrinLogLevelDebug, "server handshake validated");
        // Must be set before writePendingDataBlocks() below, which returns at once while it is
        // false. Open is queued ahead of that and of any decoding, so it precedes the first
        // message event.
        receivedHandshakeResponse_ = true;
        {
            std::lock_guard lock(mutex_);
            if (handshakeTimer_) handshakeTimer_->invalidate();
        }
        notifyHandlerOfEventType(TovrinWebSocketEventTypeOpen);
        writePendingDataBlocks();
        // Frames the server sent right behind its response arrive in the same read.
        data = serverResponse_.takeRest();
        if (data.empty()) return;
    }
    // Appended rather than replaced, since decodeFrames() works from one buffer and an offset into
    // it.
    frameReadBuffer_.insert(frameReadBuffer_.end(), data.begin(), data.end());
    decodeFrames();
}

void TovrinWebSocketConnection::decodeFrames() {
    // currentFrame_ outlives a single read: a frame whose bytes arrive in two reads is continued,
    // not started again. In the other direction one read may hold several frames, and the loop
    // takes them one by one. The closing test stops it once the connection is closed, even with
    // bytes left.
    while (frameReadOffset_ < frameReadBuffer_.size() && !isClosing()) {
        if (!currentFrame_) {
            logRead(TovrinLogLevelDebug, "creating new frame");
            currentFrame_ = std::make_unique<TovrinWebSocketFrame>(TovrinWebSocketFrameRulesClient);
        }
        Error error;
        const auto unread = std::span<const std::uint8_t>(frameReadBuffer_).subspan(frameReadOffset_);
        const std::uint64_t used = currentFrame_->addData(unread, &error);
        logRead(TovrinLogLevelDebug, "appended %llu bytes to frame", used);
        // Using no bytes counts as a failure too: the offset would not move and the loop would
        // never end. Only a frame that reports failure has an error to pass on; the other case
        // reports none.
        if (currentFrame_->hasFailed() || used == 0) {
            logRead(TovrinLogLevelError, "failed to decode websocket frame: %@", error);
            failConnection(currentFrame_->hasFailed() ? std::optional<Error>(error) : std::nullopt);
            return;
        }
        // With 100 bytes in the buffer and a first frame of 60, the offset becomes 60 and the next
        // pass hands the new frame the remaining 40.
        frameReadOffset_ += static_cast<std::size_t>(used);
        if (!currentFrame_->isComplete()) {
            logRead(TovrinLogLevelDebug, "incomplete frame, waiting for more data");
            break;
        }
        logRead(TovrinLogLevelDebug, "received complete websocket frame");
        const bool goOn = handleCompleteFrame(*currentFrame_);
        logRead(TovrinLogLevelDebug, "clearing current frame");
        // Cleared only after handling, because the handler method takes the payload out of it; the
        // next pass then starts a new frame.
        currentFrame_.reset();
        if (!goOn) break;
    }
    // Decoded bytes leave the buffer once per read, not once per frame.
    frameReadBuffer_.erase(frameReadBuffer_.begin(), frameReadBuffer_.begin() + static_cast<std::ptrdiff_t>(frameReadOffset_));
    frameReadOffset_ = 0;
}

// Returns false to end the decoding of this read: after a breach of the message rules, which also
// fails the connection, or after a close frame. Control frames leave messageBuffer_ alone, so a
// ping may arrive between the parts of a message.
bool TovrinWebSocketConnection::handleCompleteFrame(TovrinWebSocketFrame& frame) {
    if (frame.hasTextPayload() || frame.hasBinaryPayload() || frame.isContinuation()) {
        Error error;
        if (!messageRules_.checkFrame(frame, &error)) {
            logRead(TovrinLogLevelError, "%@", error);
            failConnection(error);
            return false;
        }
        // A first frame replaces the buffer and continuations extend it: a text frame "Hel" that
        // is not final and a final continuation "lo" give one message event of 5 bytes. The event
        // does not tell text from binary.
        if (!frame.isContinuation()) {
            messageBuffer_ = frame.takePayloadData();
        } else {
            const Bytes& payload = frame.payloadData();
            messageBuffer_.insert(messageBuffer_.end(), payload.begin(), payload.end());
        }
        if (frame.isFinalFrame()) {
            // The member is given a fresh value because a moved-from buffer has no specified
            // content. A message without any bytes raises no event.
            Bytes message = std::move(messageBuffer_);
            messageBuffer_ = Bytes();
            if (!message.empty()) {
                logRead(TovrinLogLevelDebug, "payloadLength %llu", message.size());
                notifyHandlerOfEventType(TovrinWebSocketEventTypeMessage, std::move(message));
            }
        }
        return true;
    }
    if (frame.isPing()) {
        logRead(TovrinLogLevelDebug, "received ping frame");
        // No pong is written here; the payload goes to the handler, and sendPong() is the call
        // that returns it.
        notifyHandlerOfEventType(TovrinWebSocketEventTypePing, frame.takePayloadData());
    } else if (frame.isPong()) {
        {
            // The lock ends with this block, before pingPongTimeDelta() takes the same mutex for
            // the log line.
            std::lock_guard lock(mutex_);
            receivedPongDate_ = Date::now();
        }
        logRead(TovrinLogLevelDebug, "received pong from server %f seconds after ping", pingPongTimeDelta());
        notifyHandlerOfEventType(TovrinWebSocketEventTypePong, frame.takePayloadData());
    } else if (frame.isClose()) {
        logRead(TovrinLogLevelDebug, "received close frame from server");
        notifyHandlerOfEventType(TovrinWebSocketEventTypeClose, frame.takePayloadData());
        return false;
    }
    return true;
}

void TovrinWebSocketConnection::failConnection(const std::optional<Error>& error) {
    // Queued before close() so that the cause comes ahead of any event the closing itself raises.
    notifyHandlerOfEventType(TovrinWebSocketEventTypeError, std::nullopt, error);
    close();
}

// --- Writing ----------------------------------------------------------------------------------

void TovrinWebSocketConnection::tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) {
    // The first callback means the stream can take data, and it is used for the upgrade request.
    // The flag is set before writing, so a callback raised during the write cannot send the
    // request twice. Later callbacks flush waiting frames.
    if (!sentHandshakeRequest_) {
        sentHandshakeRequest_ = true;
        // Frames are messages: a frame's last segment must not wait for the peer's delayed ACK.
        if (const int fd = stream.sockFD(); fd >= 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        stream.writeData(clientRequest_);
        return;
    }
    writePendingDataBlocks();
}

void TovrinWebSocketConnection::writeFrame(Bytes frame, std::function<void()> completion) {
    if (frame.empty()) return;
    RunLoop* loop;
    {
        std::lock_guard lock(mutex_);
        loop = runLoop_.get();
    }
    // Without a run loop, that is before scheduleOnRunLoop(), the frame is dropped and the
    // completion is not called; an empty frame ends the same way.
    if (!loop) return;
    // The completion runs even if the connection is gone, closing or over its limit: it says that
    // the frame was dealt with, not that it was sent. The weak pointer lets the connection end
    // while a write is still queued.
    auto write = [weak = weak_from_this(), frame = std::move(frame), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) {
            std::vector<Bytes> frames;
            frames.push_back(std::move(frame));
            self->writeDataBlocksInternal(std::move(frames));
        }
        if (completion) completion();
    };
    // At once on the loop's own thread; otherwise queued there directly (a zero-delay timer would
    // add its own wake-up to every frame).
    if (loop->isCurrent()) {
        write();
    } else {
        loop->perform(std::move(write));
    }
}

void TovrinWebSocketConnection::writeDataBlocksInternal(std::vector<Bytes> frames) {
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        const std::size_t inStream = socketStream_ ? socketStream_->pendingWriteLength() : 0;
        for (auto& frame : frames) {
            // The limit covers frames held here plus bytes in the stream. With a limit of 100, 60
            // held and 30 in the stream, a frame of 10 still fits and one of 11 does not. Frames
            // are never cut; the first that does not fit ends the batch.
            if (pendingWriteBytes_ + inStream + frame.size() > maximumPendingWriteLength_) {
                full = true;
                break;
            }
            pendingWriteBytes_ += frame.size();
            pendingWrites_.push_back(std::move(frame));
        }
    }
    // Handled after the lock is released, since pendingWriteLength() takes it again.
    if (full) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebSocketConnection: %lu bytes wait to be written, limit %lu: closing",
                         pendingWriteLength(), maximumPendingWriteLength_);
        failConnection(Error(errorDomain, ErrorCodeWriteBufferFull, "too many bytes wait to be written"));
        return;
    }
    writePendingDataBlocks();
}

void TovrinWebSocketConnection::writePendingDataBlocks() {
    // The server reads frames only after its handshake response: until then they wait here.
    if (!receivedHandshakeResponse_) return;
    std::vector<Bytes> frames;
    std::shared_ptr<TovrinSocketStream> stream;
    {
        std::lock_guard lock(mutex_);
        if (!socketStream_) return;
        stream = socketStream_;
        // The swap empties the queue in one step under the lock, and the writing is done outside
        // it. The count returns to zero because the stream's own figure covers these bytes once
        // they are written to it.
        frames.swap(pendingWrites_);
        pendingWriteBytes_ = 0;
    }
    for (const auto& frame : frames) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "tovrinWebSocketConnection:writePendingDataBlocks: %u bytes", frame.size());
        stream->writeData(frame);
    }
}

void TovrinWebSocketConnection::sendPing() {
    {
        std::lock_guard lock(mutex_);
        // Taken before the frame is queued, so the measured time includes any wait before the ping
        // is written.
        sentPingDate_ = Date::now();
    }
    writeFrame(encodedWebSocketPacketWithPayload({}, TovrinWebSocketOpcodePing, true, true), nullptr);
}

void TovrinWebSocketConnection::sendPong(const Bytes& payload) {
    writeFrame(encodedWebSocketPacketWithPayload(payload, TovrinWebSocketOpcodePong, true, true), nullptr);
}

double TovrinWebSocketConnection::pingPongTimeDelta() const {
    std::lock_guard lock(mutex_);
    // The last pong counts only if it is not older than the last ping. Ping at 10.0 and pong at
    // 10.2 give 0.2 seconds; after another ping at 20.0 the result is noPingPongTimeDelta until
    // the next pong. Payloads are not compared.
    if (!sentPingDate_ || !receivedPongDate_ || *receivedPongDate_ < *sentPingDate_) return noPingPongTimeDelta;
    return receivedPongDate_->timeIntervalSinceReferenceDate() - sentPingDate_->timeIntervalSinceReferenceDate();
}

// --- Closing and events -----------------------------------------------------------------------

void TovrinWebSocketConnection::closeNotifyHandler(bool notify) {
    std::shared_ptr<TovrinSocketStream> stream;
    {
        std::lock_guard lock(mutex_);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "closeNotifyHandler: closing: %d, notify: %d", closing_, notify);
        // Closing happens once: a second call returns here, so it neither invalidates the stream
        // again nor repeats the event.
        if (closing_) return;
        closing_ = true;
        // Taken out under the lock and invalidated after it. From here on socketStream() returns
        // null, which stops reads, writes and reading pauses. Frames still waiting are discarded,
        // not sent.
        stream = std::move(socketStream_);
        pendingWrites_.clear();
        pendingWriteBytes_ = 0;
        if (handshakeTimer_) handshakeTimer_->invalidate();
    }
    if (stream) stream->invalidate();
    // This event carries no data, unlike the one for a server's close frame, which brings the
    // frame's payload.
    if (notify) notifyHandlerOfEventType(TovrinWebSocketEventTypeClose);
}

void TovrinWebSocketConnection::notifyHandlerOfEventType(int type, std::optional<Bytes> data, std::optional<Error> error) {
    if (!eventHandler_) return;
    // Events without data count as 0 and so never cause a pause by themselves.
    const std::size_t length = data ? data->size() : 0;
    // The handler lags: let TCP hold the server back instead of queueing without end.
    if ((queuedEventBytes_ += length) > maximumQueuedEventLength_) updateReadingPause();
    eventHandlerQueue_->async([weak = weak_from_this(), handler = eventHandler_, type, data = std::move(data),
                               error = std::move(error), length] {
        // An event still queued when the connection is destroyed is dropped. Otherwise self keeps
        // the connection alive for the length of the handler's call.
        auto self = weak.lock();
        if (!self) return;
        // Counted out even when the handler throws (its queue logs that and goes on).
        struct Done {
            TovrinWebSocketConnection& connection;
            std::size_t length;
            // The object is declared after self and therefore destroyed before it, so the
            // reference is still valid when this runs.
            ~Done() { connection.eventHandled(length); }
        } done{*self, length};
        handler(self, type, data, error);
    });
}

void TovrinWebSocketConnection::eventHandled(std::size_t length) {
    // Reading resumes at half the limit rather than just below it, so that it does not switch on
    // and off with each event. With a limit of 1000 it pauses at 1001 and resumes at 500.
    if ((queuedEventBytes_ -= length) <= maximumQueuedEventLength_ / 2 && readingPausedForEvents_) updateReadingPause();
}

void TovrinWebSocketConnection::updateReadingPause() {
    const auto stream = socketStream();
    if (!stream) return;
    // One decision at a time: a pause and a resume decided on two threads must not cross.
    std::lock_guard lock(readingPauseMutex_);
    // Read again under the lock, because other events may have been queued or handled since the
    // caller compared. Between half the limit and the limit neither branch applies and the current
    // state stays.
    const std::size_t queued = queuedEventBytes_.load();
    if (!readingPausedForEvents_ && queued > maximumQueuedEventLength_) {
        readingPausedForEvents_ = true;
        stream->pauseReading();
    } else if (readingPausedForEvents_ && queued <= maximumQueuedEventLength_ / 2) {
        readingPausedForEvents_ = false;
        stream->resumeReading();
    }
}
