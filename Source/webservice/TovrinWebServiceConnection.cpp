#include "webservice/TovrinWebServiceConnection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <utility>

#include <unistd.h>

#include "foundation/SecretRedaction.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/SocketHelper.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinServerTLSContext.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "webservice/TovrinWebServiceIdentity.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

constexpr std::int64_t kNoDeadline = INT64_MAX;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseNormal = 1000;
// How long an idle WebSocket client has to take the Close frame before the connection just goes.
constexpr double kCloseFrameGrace = 5.0;
// The input buffer's room kept between reads (a press's request fits many times); a larger
// buffer, after an upload, is let go once read so that an idle connection holds little.
constexpr std::size_t kKeptInputCapacity = 8192;
// The same for the room a response is put together in: a press's answer fits many times.
constexpr std::size_t kKeptOutgoingCapacity = 8192;

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isLastChunk(const Bytes& block) {
    static constexpr std::string_view last = "0\r\n\r\n";
    return block.size() == last.size() && std::equal(block.begin(), block.end(), last.begin());
}

// The creation steps of the socket stream that leave the descriptor to its caller.
bool streamLeftSocketToCaller(const Error& error) {
    return error.code == TovrinSocketStreamStatusConnectionFailed &&
           (error.description == "bad file descriptor" || error.description == "invalid address");
}

}  // namespace

// --- Creation ------------------------------------------------------------------------------------------

std::shared_ptr<TovrinWebServiceConnection> TovrinWebServiceConnection::webConnectionWithClientSocket(
    int socket, const std::shared_ptr<TovrinWebServiceInstance>& instance, bool peerOnLocalNetwork) {
    std::shared_ptr<const TovrinServerTLSContext> context;
    if (instance && instance->useSSL()) {
        context = TovrinWebServiceIdentity::serverContext();
        if (!context) {
            ::close(socket);
            return nullptr;
        }
    }
    auto connection = connectionForClientSocket(socket, context != nullptr, peerOnLocalNetwork);
    Error error;
    if (!connection->attachStream(TovrinSocketStream::initWithNative(socket, std::move(context), connection, &error), error)) return nullptr;
    connection->instance_ = instance;
    return connection;
}

std::shared_ptr<TovrinWebServiceConnection> TovrinWebServiceConnection::webConnectionWithClientSocket(
    int socket, const std::string& certificateFile, const std::string& privateKeyFile) {
    const bool local = SocketHelper::hostIPAddressIsOnLocalNetwork(SocketHelper::peerIPAddressStringFromSocket(socket).value_or(""));
    auto connection = connectionForClientSocket(socket, !certificateFile.empty(), local);
    Error error;
    if (!connection->attachStream(TovrinSocketStream::initWithNative(socket, certificateFile, privateKeyFile, "", connection, &error), error)) {
        return nullptr;
    }
    return connection;
}

std::shared_ptr<TovrinWebServiceConnection> TovrinWebServiceConnection::connectionForClientSocket(int socket, bool secure,
                                                                                                   bool peerOnLocalNetwork) {
    auto connection = std::make_shared<TovrinWebServiceConnection>();
    connection->socket_ = socket;
    TovrinWebServiceRequest::Peer peer;
    peer.address = SocketHelper::peerIPAddressStringFromSocket(socket).value_or("");
    peer.identifier = SocketHelper::peerAddressStringFromSocket(socket).value_or("");
    peer.localAddress = SocketHelper::hostAddressStringFromSocket(socket).value_or("");
    // Judged once, by the socket's real peer: the network does not change under one connection.
    peer.localNetwork = peerOnLocalNetwork;
    peer.secure = secure;
    connection->peer_ = std::make_shared<const TovrinWebServiceRequest::Peer>(std::move(peer));
    return connection;
}

bool TovrinWebServiceConnection::attachStream(std::shared_ptr<TovrinSocketStream> stream, const Error& error) {
    if (!stream) {
        if (streamLeftSocketToCaller(error)) ::close(socket_);
        return false;
    }
    stream_ = std::move(stream);
    return true;
}

TovrinWebServiceConnection::TovrinWebServiceConnection() : idleDeadline_(kNoDeadline) {}

TovrinWebServiceConnection::~TovrinWebServiceConnection() {
    if (idleTimer_) idleTimer_->invalidate();
    if (stream_) stream_->invalidate();
}

void TovrinWebServiceConnection::setDelegate(std::weak_ptr<TovrinWebConnectionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void TovrinWebServiceConnection::holdUntilSocketCloses(std::shared_ptr<const void> place) {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->holdUntilClosed(std::move(place));
}

std::shared_ptr<RunLoop> TovrinWebServiceConnection::runLoop() const {
    std::lock_guard lock(loopMutex_);
    return runLoop_;
}

const std::string& TovrinWebServiceConnection::uuid() const {
    std::call_once(uuidOnce_, [this] { uuid_ = stringWithUUID(); });
    return uuid_;
}

std::shared_ptr<TovrinWebServiceRequest> TovrinWebServiceConnection::request() const {
    std::lock_guard lock(mutex_);
    return upgradeRequest_;
}

TovrinWebServiceResponse::Pointer TovrinWebServiceConnection::response() const {
    std::lock_guard lock(mutex_);
    return lastResponse_;
}

bool TovrinWebServiceConnection::isOpen() const {
    std::lock_guard lock(mutex_);
    return !closed_ && stream_ != nullptr;
}

void TovrinWebServiceConnection::scheduleOnRunLoop(RunLoop& runLoop, RunLoop* handshakeLoop) {
    std::shared_ptr<TovrinSocketStream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = streamLocked();
    }
    if (!stream) return;
    {
        std::lock_guard lock(loopMutex_);
        runLoop_ = runLoop.shared_from_this();
    }
    stream->scheduleOnRunLoop(&runLoop, handshakeLoop);
    armIdleDeadline();
    scheduleIdleTimer(idleTimeout());
}

// --- Closing -------------------------------------------------------------------------------------------

void TovrinWebServiceConnection::close() { closeStream(/*linger=*/false); }

void TovrinWebServiceConnection::closeStream(bool linger) {
    const auto self = shared_from_this();  // the delegate may drop its reference while we finish
    std::shared_ptr<TovrinSocketStream> stream;
    std::shared_ptr<TovrinWebConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        stream = std::move(stream_);
        stream_.reset();
        delegate = delegate_.lock();
        pendingResponses_.clear();
    }
    idleDeadline_ = kNoDeadline;
    // A closed connection may be held a while longer (an event on its way to the main queue); the
    // listener's thread, which waits for the loop to be let go at shut-down, must not wait for it.
    {
        std::lock_guard lock(loopMutex_);
        runLoop_.reset();
    }
    if (stream && linger && (!delegate || delegate->webConnectionMayLinger(self))) {
        stream->closeAfterLingering();
    } else if (stream) {
        stream->invalidate();
    }
    if (delegate) delegate->webConnectionDidClose(self);
}

void TovrinWebServiceConnection::tovrinSocketStream(TovrinSocketStream&, const Error& error) {
    // A client that closes its end is done, not in trouble; one whose connection breaks (a handset
    // leaving the network) is its own matter, not an error of the hub.
    if (error.code == TovrinSocketStreamStatusConnectionClosedByRemoteHost) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Connection closed by the client");
    } else {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Socket error: %@", error);
    }
    close();
}

void TovrinWebServiceConnection::tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) {
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        closing = closeAfterWrite_ && !closed_;
        // The buffer has drained: what waited for the handset follows.
        if (!waiting_.empty() && !closed_ && !closingForBacklog_) writeWaitingLocked(stream);
    }
    // The queue may have drained just before the closing response was queued: look again.
    if (!closing || stream.pendingWriteLength() > 0) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Finished writing response. Closing connection...");
    // An HTTP client may still be sending (the body of a refused request, a pipelined request):
    // the stream ends after the answer and drops the rest for a while, so that no reset destroys
    // the answer. A WebSocket's Close frame has ended its conversation already.
    closeStream(/*linger=*/!webSocketMode_);
}

// --- Idle time-out -------------------------------------------------------------------------------------

void TovrinWebServiceConnection::setIdleTimeout(double seconds) {
    if (seconds == idleTimeout_.load()) return;
    idleTimeout_ = seconds;
    if (idleDeadline_.load() != kNoDeadline) armIdleDeadline();
}

void TovrinWebServiceConnection::armIdleDeadline() {
    const double timeout = idleTimeout();
    idleDeadline_ = timeout <= 0 ? kNoDeadline : steadyNow() + static_cast<std::int64_t>(timeout * 1e9);
}

void TovrinWebServiceConnection::armIdleDeadlineBetweenRequests() {
    const double timeout = idleTimeout();
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        closing = closeAfterWrite_;
    }
    // A connection whose last answer ends it waits for no next request.
    if (closing || !peer_->localNetwork || timeout <= 0 || timeout >= homeNetworkKeepAliveTimeout) {
        armIdleDeadline();
        return;
    }
    idleDeadline_ = steadyNow() + static_cast<std::int64_t>(homeNetworkKeepAliveTimeout * 1e9);
}

void TovrinWebServiceConnection::disarmIdleDeadline() { idleDeadline_ = kNoDeadline; }

// One one-shot timer at a time: it fires at the deadline it was made for (at most one time-out
// ahead), and looks at the current one; a deadline moved later just sets the next timer, so
// re-arming costs no timer work.
void TovrinWebServiceConnection::scheduleIdleTimer(double seconds) {
    const std::shared_ptr<RunLoop> loop = runLoop();
    if (!loop) return;
    if (idleTimer_) idleTimer_->invalidate();
    idleTimer_ = Timer::scheduledTimer(*loop, seconds, false, [weak = weak_from_this()](Timer&) {
        if (auto self = weak.lock()) self->idleTimerFired();
    });
}

void TovrinWebServiceConnection::idleTimerFired() {
    if (!isOpen()) return;
    const std::int64_t deadline = idleDeadline_.load();
    const std::int64_t now = steadyNow();
    if (deadline != kNoDeadline && now >= deadline) {
        bool closeFrameSent = false;
        {
            std::lock_guard lock(mutex_);
            closeFrameSent = closeAfterWrite_;
        }
        if (webSocketMode_ && !closeFrameSent) {
            // A WebSocket client is told with a Close frame (RFC 6455, 7.1.1), so that it ends
            // cleanly; the connection goes once the frame is out, or after a grace if it cannot be.
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Closing idle WebSocket: %@", peer_->identifier);
            closeWebSocket(kCloseNormal);
            idleDeadline_ = now + static_cast<std::int64_t>(kCloseFrameGrace * 1e9);
            scheduleIdleTimer(kCloseFrameGrace);
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Disconnecting idle connection: %@", peer_->identifier);
        close();
        return;
    }
    const double timeout = idleTimeout() > 0 ? idleTimeout() : defaultIdleTimeout;
    // Never later than one time-out from now: a client waiting between requests has a later
    // deadline, which the start of its next request brings back in.
    const double next = deadline == kNoDeadline ? timeout : std::min(timeout, static_cast<double>(deadline - now) / 1e9);
    scheduleIdleTimer(next);
}

// --- Reading -------------------------------------------------------------------------------------------

void TovrinWebServiceConnection::tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) {
    if (stopReading_) {
        stream.readData();  // dropped
        return;
    }
    makeInputRoom();
    inputReceived(stream.readDataAppendingTo(input_));
}

// Straight from the stream's read: its bytes are copied once, into the input.
bool TovrinWebServiceConnection::tovrinSocketStreamTakeReceivedData(TovrinSocketStream&, std::span<const std::uint8_t> data) {
    if (stopReading_) return true;  // dropped
    makeInputRoom();
    input_.insert(input_.end(), data.begin(), data.end());
    inputReceived(data.size());
    return true;
}

void TovrinWebServiceConnection::makeInputRoom() {
    // Into the room the last bytes left: a press's request allocates nothing to be read.
    if (inputOffset_ == input_.size()) {
        if (input_.capacity() > kKeptInputCapacity) input_ = Bytes();
        input_.clear();
        inputOffset_ = 0;
    } else if (inputOffset_ > 0 && inputOffset_ >= input_.size() / 2) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputOffset_));
        inputOffset_ = 0;
    }
}

void TovrinWebServiceConnection::inputReceived(std::size_t count) {
    if (count == 0) return;
    bytesSinceIdleRearm_ += count;
    if (!webSocketMode_ && bytesSinceIdleRearm_ >= idleProgressBytes && idleDeadline_.load() != kNoDeadline) {
        bytesSinceIdleRearm_ = 0;
        armIdleDeadline();
    }
    processInput();
}

void TovrinWebServiceConnection::processInput() {
    if (stopReading_) return;
    bool waiting = false;
    bool tooManyWaiting = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !stream_) return;  // isOpen(), under the one lock this look takes
        if (upgraded_ && !webSocketMode_) {
            webSocketMode_ = true;
            armIdleDeadline();
        }
        waiting = waitingForUpgrade_;
        tooManyWaiting = nextSequenceToAssign_ - nextSequenceToWrite_ >= maximumPipelinedRequests;
    }
    if (webSocketMode_) {
        processFrames();
        return;
    }
    if (waiting || tooManyWaiting) {
        if (input_.size() - inputOffset_ > maximumBufferedInput) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Too much unread data from %@, closing connection", peer_->identifier);
            close();
        }
        return;
    }
    processHTTPInput();
}

void TovrinWebServiceConnection::processHTTPInput() {
    while (inputOffset_ < input_.size() && !stopReading_) {
        if (!current_) {
            current_ = TovrinWebServiceRequest::emptyRequestWithConnection(*this);
            continueSent_ = false;
            // A request begun has the usual time to arrive, however long its client could wait.
            if (idleDeadline_.load() != kNoDeadline) armIdleDeadline();
        }
        const std::span<const std::uint8_t> available(input_.data() + inputOffset_, input_.size() - inputOffset_);
        inputOffset_ += current_->appendData(available);
        if (current_->isOK() && current_->isHeaderComplete()) current_->validateRequest();
        if (!current_->isOK()) {
            refuseRequest(std::exchange(current_, nullptr));
            return;
        }
        if (current_->expectsAdditionalData()) {
            if (current_->expectsContinue() && !continueSent_) {
                continueSent_ = true;
                std::lock_guard lock(mutex_);
                // Only between responses: an interim answer must not cut into an earlier response.
                if (auto stream = streamLocked(); stream && nextSequenceToAssign_ == nextSequenceToWrite_) {
                    stream->writeData(std::span(reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()));
                }
            }
            continue;  // everything available was taken
        }
        auto request = std::exchange(current_, nullptr);
        // Answered at once (a press): nothing waits, so nothing holds the reading back.
        if (handOver(request)) continue;
        bool pause = false;
        {
            std::lock_guard lock(mutex_);
            pause = waitingForUpgrade_ || nextSequenceToAssign_ - nextSequenceToWrite_ >= maximumPipelinedRequests;
        }
        if (pause) return;
    }
    if (inputOffset_ == input_.size()) {
        input_.clear();
        inputOffset_ = 0;
    }
}

bool TovrinWebServiceConnection::handOver(const std::shared_ptr<TovrinWebServiceRequest>& request) {
    std::shared_ptr<TovrinWebConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        request->setSequenceNumber(nextSequenceToAssign_++);
        if (request->isWebSocketRequest()) waitingForUpgrade_ = true;
        delegate = delegate_.lock();
    }
    disarmIdleDeadline();  // no time-out while the request is being handled
    handOverThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (delegate) delegate->webConnectionDidReceiveRequest(shared_from_this(), request);
    handOverThread_.store(std::thread::id(), std::memory_order_relaxed);
    // Answered on this loop (a press, a small reply): the reading goes on in this turn, without a
    // task posted to say that every answer is out.
    if (!std::exchange(answeredInHandOver_, false)) return false;
    bytesSinceIdleRearm_ = 0;
    armIdleDeadlineBetweenRequests();
    return true;
}

void TovrinWebServiceConnection::refuseRequest(const std::shared_ptr<TovrinWebServiceRequest>& request) {
    stopReading_ = true;
    {
        std::lock_guard lock(mutex_);
        request->setSequenceNumber(nextSequenceToAssign_++);
    }
    TovrinWebServiceResponse::Pointer answer = request->refusal();
    if (!answer) answer = TovrinWebServiceResponse::responseWithStatusCode(request->status());
    writeResponse(answer, request);
}

TovrinWebServiceRequest::HeadVerdict TovrinWebServiceConnection::judgeHead(const TovrinWebServiceRequest& request) {
    std::shared_ptr<TovrinWebConnectionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (!delegate) return {};
    return delegate->webConnectionJudgeHead(shared_from_this(), request);
}

// --- WebSocket frames ----------------------------------------------------------------------------------

void TovrinWebServiceConnection::processFrames() {
    while (inputOffset_ < input_.size() && !stopReading_) {
        if (!frame_) frame_ = std::make_unique<TovrinWebSocketFrame>(TovrinWebSocketFrameRulesServer);
        Error error;
        const std::span<const std::uint8_t> available(input_.data() + inputOffset_, input_.size() - inputOffset_);
        inputOffset_ += static_cast<std::size_t>(frame_->addData(available, &error));
        if (frame_->hasFailed()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "dataAvailableForReading: Failed to decode websocket frame: %@", error);
            frame_.reset();
            closeWebSocket(TovrinWebSocketFrame::closeCodeForError(error));
            return;
        }
        if (!frame_->isComplete()) break;
        const auto frame = std::move(frame_);
        if (!messageRules_.checkFrame(*frame, &error)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "dataAvailableForReading: Failed to decode websocket frame: %@", error);
            closeWebSocket(TovrinWebSocketFrame::closeCodeForError(error));
            return;
        }
        handleFrame(*frame);
    }
    if (inputOffset_ == input_.size()) {
        input_.clear();
        inputOffset_ = 0;
    }
}

void TovrinWebServiceConnection::handleFrame(TovrinWebSocketFrame& frame) {
    armIdleDeadline();
    switch (frame.opcode()) {
        // The message rules have already refused fragments out of order and oversized messages.
        case TovrinWebSocketOpcodeText:
        case TovrinWebSocketOpcodeBinary:
            if (frame.isFinalFrame()) {
                deliverMessage(frame.payloadData());
            } else {
                inMessage_ = true;
                message_ = frame.takePayloadData();
            }
            return;
        case TovrinWebSocketOpcodeContinuation:
            message_.insert(message_.end(), frame.payloadData().begin(), frame.payloadData().end());
            if (frame.isFinalFrame()) {
                inMessage_ = false;
                deliverMessage(std::exchange(message_, Bytes()));
            }
            return;
        case TovrinWebSocketOpcodePing:
            sendFrame(TovrinWebSocketOpcodePong, frame.payloadData());
            return;
        case TovrinWebSocketOpcodePong:
            return;
        case TovrinWebSocketOpcodeClose: {
            // Echo the peer's status code, then close once our close frame is out.
            const Bytes& payload = frame.payloadData();
            Bytes reply;
            if (payload.size() >= 2) reply.assign(payload.begin(), payload.begin() + 2);
            stopReading_ = true;
            {
                std::lock_guard lock(mutex_);
                closeAfterWrite_ = true;
            }
            sendFrame(TovrinWebSocketOpcodeClose, reply);
            return;
        }
        default:
            closeWebSocket(kCloseProtocolError);
            return;
    }
}

void TovrinWebServiceConnection::deliverMessage(const Bytes& payload) {
    if (payload.empty()) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "dataAvailableForReading: %@: %@", peer_->address, redactedPayloadForLog(payload));
    std::shared_ptr<TovrinWebConnectionDelegate> delegate;
    std::shared_ptr<TovrinWebServiceRequest> request;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
        request = upgradeRequest_;
    }
    if (delegate) delegate->webConnectionDidReceiveWebSocketData(shared_from_this(), payload, request);
}

void TovrinWebServiceConnection::sendFrame(std::uint8_t opcode, const Bytes& payload) {
    std::lock_guard lock(mutex_);
    if (auto stream = streamLocked()) stream->writeData(encodedWebSocketPacketWithPayload(payload, opcode, true, false));
}

void TovrinWebServiceConnection::closeWebSocket(std::uint16_t statusCode) {
    stopReading_ = true;
    {
        std::lock_guard lock(mutex_);
        closeAfterWrite_ = true;
    }
    sendFrame(TovrinWebSocketOpcodeClose, Bytes{static_cast<std::uint8_t>(statusCode >> 8), static_cast<std::uint8_t>(statusCode & 0xFF)});
}

// --- Writing -------------------------------------------------------------------------------------------

void TovrinWebServiceConnection::writeResponse(const TovrinWebServiceResponse::Pointer& response,
                                               const std::shared_ptr<TovrinWebServiceRequest>& request) {
    if (!response) return;
    bool allAnswered = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const std::uint64_t sequence = request ? request->sequenceNumber() : nextSequenceToAssign_++;
        if (sequence == nextSequenceToWrite_ && pendingResponses_.empty() && !closeAfterWrite_ && !streamingOpen_) {
            // Its turn, with nothing held: straight out, without a stop in the queue.
            ++nextSequenceToWrite_;
            writeOneLocked(PendingResponse{response, request});
        } else {
            pendingResponses_[sequence] = PendingResponse{response, request};
            writePendingResponsesLocked();
        }
        allAnswered = nextSequenceToWrite_ == nextSequenceToAssign_;
    }
    if (!allAnswered) return;
    // Inside the hand-over on the loop: the loop's own thread alone sees its id there. An upgrade's
    // answer changes how the rest is read: that is for responsesWritten.
    if (handOverThread_.load(std::memory_order_relaxed) == std::this_thread::get_id() && !(request && request->isWebSocketRequest())) {
        answeredInHandOver_ = true;
    } else if (const std::shared_ptr<RunLoop> loop = runLoop()) {
        loop->perform([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->responsesWritten();
        });
    }
}

void TovrinWebServiceConnection::writePendingResponsesLocked() {
    while (!closeAfterWrite_ && !streamingOpen_ && !pendingResponses_.empty() &&
           pendingResponses_.begin()->first == nextSequenceToWrite_) {
        const PendingResponse pending = std::move(pendingResponses_.begin()->second);
        pendingResponses_.erase(pendingResponses_.begin());
        ++nextSequenceToWrite_;
        writeOneLocked(pending);
    }
    if (closeAfterWrite_) pendingResponses_.clear();  // nothing goes out after a closing response
}

void TovrinWebServiceConnection::writeOneLocked(const PendingResponse& pending) {
    const auto& response = pending.response;
    const auto& request = pending.request;
    // The answer before it is let go of: freed once the bytes are out.
    const TovrinWebServiceResponse::Pointer previous = std::exchange(lastResponse_, response);
    const bool keepAlive = request && request->isOK() && request->shouldKeepConnectionAlive();
    const bool webSocket = response->isWebSocket();
    const bool streaming = response->usesChunkedEncoding() || webSocket;
    if (request && request->isWebSocketRequest()) waitingForUpgrade_ = false;

    if (response->statusCode() <= 200 && keepAlive) {
        if (streaming) setIdleTimeout(streamingIdleTimeout);
        char timeout[32] = "timeout=";
        const char* const timeoutEnd = std::to_chars(timeout + 8, timeout + sizeof timeout, static_cast<unsigned long>(idleTimeout())).ptr;
        const std::string_view keepAliveValue(timeout, static_cast<std::size_t>(timeoutEnd - timeout));
        // A WebSocket's head keeps its "Connection: Upgrade".
        if (webSocket) response->setValue(keepAliveValue, "Keep-Alive");
        else response->setValues({{"Connection", "Keep-Alive"}, {"Keep-Alive", keepAliveValue}});
    } else {
        closeAfterWrite_ = true;
        if (!webSocket) response->setValue("close", "Connection");
    }
    if (!closed_ && stream_) {  // held under the lock: no copy of the pointer
        outgoing_.clear();
        response->appendDataTo(outgoing_);
        // Only a closing connection listens for space: a kept one's answer that the socket takes
        // at once costs the loop no turn of its own.
        stream_->writeData(outgoing_, closeAfterWrite_ ? TovrinSocketStream::SpaceReport::afterEveryWrite
                                                       : TovrinSocketStream::SpaceReport::afterWaiting);
        if (outgoing_.capacity() > kKeptOutgoingCapacity) outgoing_ = Bytes();
    }

    if (response->statusCode() <= 200 && keepAlive && streaming) {
        if (response->usesChunkedEncoding()) streamingOpen_ = true;
        if (response->statusCode() == 101 && webSocket && request->completedWebSocketHandshake()) {
            upgraded_ = true;
            upgradeRequest_ = request;
        }
        // After the head: blocks the producer adds from now on follow it.
        maximumQueuedLength_ = response->maximumQueuedLength();
        response->setDataWriter(weak_from_this());
    }
}

// Runs on the loop once every request handed over has its response written.
void TovrinWebServiceConnection::responsesWritten() {
    if (!isOpen()) return;
    bytesSinceIdleRearm_ = 0;
    armIdleDeadlineBetweenRequests();
    processInput();
}

void TovrinWebServiceConnection::writeDataBlocks(std::vector<Bytes> blocks) {
    if (blocks.empty()) return;
    // Always queued, never run inline: blocks handed over from several threads keep their order.
    // Called under the response's lock: only the leaf lock of the run loop is taken here.
    const std::shared_ptr<RunLoop> loop = runLoop();
    if (!loop) return;
    std::size_t length = 0;
    for (const Bytes& block : blocks) length += block.size();
    if (!admitHandOver(length)) return;
    loop->perform([weak = weak_from_this(), blocks = std::move(blocks), length]() mutable {
        if (auto self = weak.lock()) self->writeDataBlocksInternal(std::move(blocks), length);
    });
}

std::size_t TovrinWebServiceConnection::queuedLength() const {
    std::lock_guard lock(mutex_);
    const auto stream = streamLocked();
    return handedOverLength_ + waitingLength_ + (stream ? stream->pendingWriteLength() : 0);
}

std::shared_ptr<RunLoop> TovrinWebServiceConnection::writerLoop() const { return runLoop(); }

bool TovrinWebServiceConnection::admitHandOver(std::size_t length) {
    if (closingForBacklog_) return false;
    const std::size_t waiting = handedOverLength_ += length;
    if (const std::size_t limit = maximumQueuedLength_; limit > 0 && waiting > limit) {
        handedOverLength_ -= length;
        closeForBacklog(waiting, /*stalled=*/false);
        return false;
    }
    return true;
}

// A batch's block: the deadline moves with the frame, as for any block, but the log line and the
// lookups of a vector of blocks are left out.
void TovrinWebServiceConnection::writeHandedOverBlock(const std::shared_ptr<const TovrinWebFrames>& frames) {
    handedOverLength_ -= frames->block.size();
    if (closingForBacklog_) return;
    {
        std::lock_guard lock(mutex_);
        auto stream = streamLocked();
        if (!stream) return;
        if (!writeOrWaitLocked(*stream, frames)) return;
    }
    armIdleDeadline();
}

bool TovrinWebServiceConnection::writeHandedOverBlockNow(const std::shared_ptr<const TovrinWebFrames>& frames) {
    if (handedOverLength_.load() != frames->block.size()) return false;  // blocks of other threads go first
    writeHandedOverBlock(frames);
    return true;
}

bool TovrinWebServiceConnection::writeOrWaitLocked(TovrinSocketStream& stream, const std::shared_ptr<const TovrinWebFrames>& frames) {
    if (waiting_.empty() && stream.pendingWriteLength() < TovrinEventStream::coalescingHighWaterMark) {
        if (!withinQueuedLengthLocked(stream, frames->block.size())) return false;
        // Only a closing connection, or one with frames waiting, listens for space; the report
        // comes once bytes had to wait and drained.
        stream.writeData(frames->block, TovrinSocketStream::SpaceReport::afterWaiting);
        return true;
    }
    if (waiting_.empty()) {
        observedPendingLength_ = stream.pendingWriteLength();
        readProgressAt_ = steadyNow();
    }
    waitLocked(frames);
    if (!waitingWithinLimitsLocked(stream)) return false;
    // Drained meanwhile (its report may have gone before these frames came): they follow now.
    if (stream.pendingWriteLength() < TovrinEventStream::coalescingHighWaterMark) writeWaitingLocked(stream);
    return true;
}

void TovrinWebServiceConnection::waitLocked(const std::shared_ptr<const TovrinWebFrames>& frames) {
    const auto add = [&](std::size_t index) {
        WaitingFrame frame{frames, index};
        if (frame.isState()) {
            // The latest of its kind is all the handset keeps: it replaces the one still waiting,
            // and waits where it came.
            if (const auto found = waitingStates_.find(frame.kind()); found != waitingStates_.end()) {
                waitingLength_ -= found->second->length();
                waiting_.erase(found->second);
                waitingStates_.erase(found);
            }
            waitingStates_.emplace(frame.kind(), waiting_.insert(waiting_.end(), frame));
        } else {
            waitingRecordLength_ += frame.length();
            waiting_.push_back(frame);
        }
        waitingLength_ += frame.length();
    };
    if (frames->frames.empty()) {
        add(WaitingFrame::wholeBlock);
        return;
    }
    for (std::size_t index = 0; index < frames->frames.size(); ++index) add(index);
}

void TovrinWebServiceConnection::writeWaitingLocked(TovrinSocketStream& stream) {
    while (!waiting_.empty() && stream.pendingWriteLength() < TovrinEventStream::coalescingHighWaterMark) {
        // The frames of one block that still lie one after another go in one write.
        const WaitingFrame first = waiting_.front();
        std::size_t length = 0;
        while (!waiting_.empty() && waiting_.front().frames == first.frames && waiting_.front().offset() == first.offset() + length) {
            const WaitingFrame& frame = waiting_.front();
            if (frame.isState()) waitingStates_.erase(frame.kind());
            else waitingRecordLength_ -= frame.length();
            waitingLength_ -= frame.length();
            length += frame.length();
            waiting_.pop_front();
        }
        stream.writeData(std::span<const std::uint8_t>(first.frames->block).subspan(first.offset(), length),
                         TovrinSocketStream::SpaceReport::afterWaiting);
    }
    observedPendingLength_ = stream.pendingWriteLength();
    readProgressAt_ = steadyNow();
}

bool TovrinWebServiceConnection::waitingWithinLimitsLocked(const TovrinSocketStream& stream) {
    const std::size_t pending = stream.pendingWriteLength();
    const std::int64_t now = steadyNow();
    if (pending < observedPendingLength_) readProgressAt_ = now;
    observedPendingLength_ = pending;
    if (pending > 0 && now - readProgressAt_ >= static_cast<std::int64_t>(TovrinEventStream::stalledReaderTimeout * 1e9)) {
        closeForBacklog(pending + waitingLength_, /*stalled=*/true);
        return false;
    }
    if (const std::size_t limit = maximumQueuedLength_; limit > 0 && pending + waitingRecordLength_ > limit) {
        closeForBacklog(pending + waitingRecordLength_, /*stalled=*/false);
        return false;
    }
    if (waitingLength_ > TovrinEventStream::maximumWaitingLength) {
        closeForBacklog(pending + waitingLength_, /*stalled=*/false);
        return false;
    }
    return true;
}

bool TovrinWebServiceConnection::withinQueuedLengthLocked(const TovrinSocketStream& stream, std::size_t length) {
    const std::size_t limit = maximumQueuedLength_;
    if (limit > 0 && stream.pendingWriteLength() + length > limit) {
        closeForBacklog(stream.pendingWriteLength() + length, /*stalled=*/false);
        return false;
    }
    return true;
}

// A client that does not read its stream is cut off rather than queued for without end: the
// client's matter, not the hub's. Any thread: the close itself runs on the loop, outside the locks
// of the caller.
void TovrinWebServiceConnection::closeForBacklog(std::size_t waiting, bool stalled) {
    if (closingForBacklog_.exchange(true)) return;
    if (stalled) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Stream to %@ has taken nothing for %g s (%lu bytes waiting); closing it",
                         peer_->address, TovrinEventStream::stalledReaderTimeout, static_cast<unsigned long>(waiting));
    } else {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Stream to %@ cannot keep up (%lu bytes waiting); closing it", peer_->address,
                         static_cast<unsigned long>(waiting));
    }
    if (const std::shared_ptr<RunLoop> loop = runLoop()) {
        loop->perform([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        });
    }
}

void TovrinWebServiceConnection::writeDataBlocksInternal(std::vector<Bytes> blocks, std::size_t length) {
    handedOverLength_ -= length;
    if (closingForBacklog_) return;
    bool allAnswered = false;
    {
        std::lock_guard lock(mutex_);
        auto stream = streamLocked();
        if (!stream) return;  // the connection has gone: the blocks are dropped
        if (!waiting_.empty()) {
            // Behind the event stream's waiting frames, as records, in order.
            for (Bytes& block : blocks) waitLocked(std::make_shared<const TovrinWebFrames>(TovrinWebFrames{std::move(block), {}}));
            blocks.clear();
            if (!waitingWithinLimitsLocked(*stream)) return;
        } else if (!withinQueuedLengthLocked(*stream, length)) {
            return;
        }
        for (const Bytes& block : blocks) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "tovrinWebServiceConnection:writePendingDataBlocks: %u bytes (%@)",
                             static_cast<unsigned>(block.size()), peer_->address);
            stream->writeData(block);
            if (streamingOpen_ && isLastChunk(block)) {
                streamingOpen_ = false;
                writePendingResponsesLocked();  // responses held behind the stream go now
                allAnswered = nextSequenceToWrite_ == nextSequenceToAssign_;
            }
        }
    }
    armIdleDeadline();
    if (allAnswered) processInput();
}
