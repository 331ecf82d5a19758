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
#include "net/TovrinWebSocketHandshakeResponse.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

namespace {

// The read path's lines share a prefix; it is joined only when the line is written.
template <class... Args>
void logRead(int level, std::string_view message, const Args&... args) {
    if (!TovrinLogGate::isOpen()) return;
    TovrinLogMessage(level, TovrinLogContextWeb, "TovrinWebSocketConnection: dataAvailableForReading: " + std::string(message),
                     args...);
}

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
      serverResponse_(std::make_unique<TovrinWebSocketHandshakeResponse>()) {}

TovrinWebSocketConnection::~TovrinWebSocketConnection() {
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

bool TovrinWebSocketConnection::initWithURLRequest(const URLRequest& request, Protocols protocols, EventHandler eventHandler) {
    request_ = request;
    protocols_ = std::move(protocols);
    eventHandler_ = std::move(eventHandler);
    if (const auto& url = request_.url()) {
        useSSL_ = url->scheme() == "wss";
        host_ = url->host();
        port_ = url->port() ? *url->port() : (useSSL_ ? 443 : 80);
    }
    if (!createClientRequest()) {
        TovrinLogMessage(1, TovrinLogContextWeb, "Failed to create websocket connection");
        return false;
    }
    socketStream_ = configureSocketStream();
    return socketStream_ != nullptr;
}

void TovrinWebSocketConnection::setHeaderField(HTTPMessage& message, std::string_view name, std::string value) {
    for (const auto& existing : message.headers().allKeys()) {
        if (equalsIgnoringASCIICase(existing, name)) message.headers().removeObjectForKey(existing);
    }
    message.headers().setObject(Value(std::move(value)), name);
}

bool TovrinWebSocketConnection::createClientRequest() {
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
    if (!key) {
        TovrinLogMessage(1, TovrinLogContextWeb, "Failed to create websocket key");
        return;
    }
    wsKey_ = base64String(*key);
    for (const auto& [name, value] : request_.headerFields()) setHeaderField(message, name, value);
    const auto& url = *request_.url();
    setHeaderField(message, "Host", url.hostIsIPv6Literal() ? "[" + url.host() + "]" : url.host());
    setHeaderField(message, "Upgrade", "websocket");
    setHeaderField(message, "Connection", "Upgrade");
    setHeaderField(message, "Sec-WebSocket-Key", wsKey_);
    setHeaderField(message, "Sec-WebSocket-Version", "13");
    if (protocols_ && !protocols_->empty()) setHeaderField(message, "Sec-WebSocket-Protocol", joined(*protocols_, ", "));
}

std::shared_ptr<TovrinSocketStream> TovrinWebSocketConnection::configureSocketStream() {
    return TovrinSocketStream::initWithHostUseSSL(host_, port_, useSSL_, shared_from_this());
}

bool TovrinWebSocketConnection::handshakeIsValid() {
    if (!serverResponse_->isHeaderComplete()) return false;
    const std::string expected = base64SHA1String(bytesFromString(wsKey_ + acceptGUID));
    const auto accept = serverResponse_->headerField("Sec-WebSocket-Accept");
    TovrinLogMessage(5, TovrinLogContextWeb, "Received Sec-WebSocket-Accept value: %@ (expected: %@)", accept, expected);
    if (wsKey_.empty() || accept != expected) return false;
    if (protocols_ && !protocols_->empty()) {
        const auto protocol = serverResponse_->headerField("Sec-WebSocket-Protocol");
        TovrinLogMessage(5, TovrinLogContextWeb, "Received Sec-WebSocket-Protocol value: %@ (valid: %@)", protocol,
                         joined(*protocols_, ", "));
        if (!protocol || std::find(protocols_->begin(), protocols_->end(), *protocol) == protocols_->end()) return false;
    }
    return true;
}

void TovrinWebSocketConnection::scheduleOnRunLoop(RunLoop* runLoop) {
    if (!runLoop) return;
    std::shared_ptr<TovrinSocketStream> stream;
    {
        std::lock_guard lock(mutex_);
        if (!socketStream_ || runLoop_) return;
        runLoop_ = runLoop->shared_from_this();
        stream = socketStream_;
    }
    stream->scheduleOnRunLoop(runLoop);
}

std::shared_ptr<TovrinSocketStream> TovrinWebSocketConnection::socketStream() const {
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
    logRead(5, "received data of length %lu", data.size());

    if (!receivedHandshakeResponse_) {
        Bytes afterHead;
        const auto state = serverResponse_->appendBytes(data, &afterHead);
        if (state == TovrinWebSocketHandshakeResponse::State::Incomplete) {
            logRead(5, "HTTP header is incomplete, waiting for more data");
            return;
        }
        if (state == TovrinWebSocketHandshakeResponse::State::Malformed || !handshakeIsValid()) {
            logRead(5, "server handshake failed");
            close();
            return;
        }
        logRead(5, "server handshake validated");
        receivedHandshakeResponse_ = true;
        notifyHandlerOfEventType(TovrinWebSocketEventTypeOpen);
        writePendingDataBlocks();
        // Frames the server sent right behind its response arrive in the same read.
        data = std::move(afterHead);
        if (data.empty()) return;
    }
    frameReadBuffer_.insert(frameReadBuffer_.end(), data.begin(), data.end());
    decodeFrames();
}

void TovrinWebSocketConnection::decodeFrames() {
    while (frameReadOffset_ < frameReadBuffer_.size() && !isClosing()) {
        if (!currentFrame_) {
            logRead(5, "creating new frame");
            currentFrame_ = std::make_unique<TovrinWebSocketFrame>();
        }
        Error error;
        const auto unread = std::span<const std::uint8_t>(frameReadBuffer_).subspan(frameReadOffset_);
        const std::uint64_t used = currentFrame_->addData(unread, &error);
        logRead(5, "appended %llu bytes to frame", used);
        if (currentFrame_->hasFailed() || used == 0) {
            logRead(1, "failed to decode websocket frame: %@", error);
            failConnection(currentFrame_->hasFailed() ? std::optional<Error>(error) : std::nullopt);
            return;
        }
        frameReadOffset_ += static_cast<std::size_t>(used);
        if (!currentFrame_->isComplete()) {
            logRead(5, "incomplete frame, waiting for more data");
            break;
        }
        logRead(5, "received complete websocket frame");
        const bool goOn = handleCompleteFrame(*currentFrame_);
        logRead(5, "clearing current frame");
        currentFrame_.reset();
        if (!goOn) break;
    }
    // Decoded bytes leave the buffer once per read, not once per frame.
    frameReadBuffer_.erase(frameReadBuffer_.begin(), frameReadBuffer_.begin() + static_cast<std::ptrdiff_t>(frameReadOffset_));
    frameReadOffset_ = 0;
}

bool TovrinWebSocketConnection::handleCompleteFrame(TovrinWebSocketFrame& frame) {
    if (frame.hasTextPayload() || frame.hasBinaryPayload() || frame.isContinuation()) {
        if (frame.isContinuation() != messageOpcode_.has_value()) {
            const char* reason = frame.isContinuation() ? "a continuation frame without a message to continue"
                                                        : "a new message inside a fragmented one";
            logRead(1, "%s", reason);
            failConnection(Error(errorDomain, ErrorCodeProtocol, reason));
            return false;
        }
        if (!messageOpcode_) {
            messageOpcode_ = frame.opcode();
            messageBuffer_ = frame.takePayloadData();
        } else {
            const Bytes& payload = frame.payloadData();
            if (messageBuffer_.size() + payload.size() > TovrinWebSocketMaxPayloadLength) {
                logRead(1, "fragmented message exceeds %llu bytes", TovrinWebSocketMaxPayloadLength);
                failConnection(Error(errorDomain, ErrorCodeMessageTooLarge, "fragmented message too large"));
                return false;
            }
            messageBuffer_.insert(messageBuffer_.end(), payload.begin(), payload.end());
        }
        if (frame.isFinalFrame()) {
            const std::uint8_t opcode = *messageOpcode_;
            messageOpcode_.reset();
            Bytes message = std::move(messageBuffer_);
            messageBuffer_ = Bytes();
            if (!message.empty()) {
                logRead(5, "payloadLength %llu - hasTextPayload %d - hasBinaryPayload %d", message.size(),
                        opcode == TovrinWebSocketOpcodeText, opcode == TovrinWebSocketOpcodeBinary);
                notifyHandlerOfEventType(TovrinWebSocketEventTypeMessage, std::move(message));
            }
        }
        return true;
    }
    if (frame.isPing()) {
        logRead(5, "received ping frame");
        notifyHandlerOfEventType(TovrinWebSocketEventTypePing, frame.takePayloadData());
    } else if (frame.isPong()) {
        {
            std::lock_guard lock(mutex_);
            receivedPongDate_ = Date::now();
        }
        logRead(5, "received pong from server %f seconds after ping", pingPongTimeDelta());
        notifyHandlerOfEventType(TovrinWebSocketEventTypePong, frame.takePayloadData());
    } else if (frame.isClose()) {
        logRead(5, "received close frame from server");
        notifyHandlerOfEventType(TovrinWebSocketEventTypeClose, frame.takePayloadData());
        return false;
    }
    return true;
}

void TovrinWebSocketConnection::failConnection(const std::optional<Error>& error) {
    notifyHandlerOfEventType(TovrinWebSocketEventTypeError, std::nullopt, error);
    close();
}

// --- Writing ----------------------------------------------------------------------------------

void TovrinWebSocketConnection::tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) {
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
    if (!loop) return;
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
    {
        std::lock_guard lock(mutex_);
        for (auto& frame : frames) pendingWrites_.push_back(std::move(frame));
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
        frames.swap(pendingWrites_);
    }
    for (const auto& frame : frames) {
        TovrinLogMessage(5, TovrinLogContextWeb, "tovrinWebSocketConnection:writePendingDataBlocks: %u bytes", frame.size());
        stream->writeData(frame);
    }
}

void TovrinWebSocketConnection::sendPing() {
    {
        std::lock_guard lock(mutex_);
        sentPingDate_ = Date::now();
    }
    writeFrame(encodedWebSocketPacketWithPayload({}, TovrinWebSocketOpcodePing, true, true), nullptr);
}

void TovrinWebSocketConnection::sendPong(const Bytes& payload) {
    writeFrame(encodedWebSocketPacketWithPayload(payload, TovrinWebSocketOpcodePong, true, true), nullptr);
}

double TovrinWebSocketConnection::pingPongTimeDelta() const {
    std::lock_guard lock(mutex_);
    if (!sentPingDate_ || !receivedPongDate_ || *receivedPongDate_ < *sentPingDate_) return noPingPongTimeDelta;
    return receivedPongDate_->timeIntervalSinceReferenceDate() - sentPingDate_->timeIntervalSinceReferenceDate();
}

// --- Closing and events -----------------------------------------------------------------------

void TovrinWebSocketConnection::closeNotifyHandler(bool notify) {
    std::shared_ptr<TovrinSocketStream> stream;
    {
        std::lock_guard lock(mutex_);
        TovrinLogMessage(5, TovrinLogContextWeb, "closeNotifyHandler: closing: %d, notify: %d", closing_, notify);
        if (closing_) return;
        closing_ = true;
        stream = std::move(socketStream_);
        pendingWrites_.clear();
    }
    if (stream) stream->invalidate();
    if (notify) notifyHandlerOfEventType(TovrinWebSocketEventTypeClose);
}

void TovrinWebSocketConnection::notifyHandlerOfEventType(int type, std::optional<Bytes> data, std::optional<Error> error) {
    if (!eventHandler_) return;
    eventHandlerQueue_->async([weak = weak_from_this(), handler = eventHandler_, type, data = std::move(data),
                               error = std::move(error)] {
        if (auto self = weak.lock()) handler(self, type, data, error);
    });
}
