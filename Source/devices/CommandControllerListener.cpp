// The device push listener: devices that report their state by calling the hub over HTTP instead
// of answering on the hub's connection. One listening socket per controller, one device connection
// at a time, each read as one HTTP request whose body is delivered like a reply.
#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringParsing.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPMessageReader.h"
#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A pushed request is taken by its Content-Length alone, as devices send it; its head is bounded as
// a reply's is.
HTTPMessageReader::Options pushedRequestRules() {
    return {.maximumHeadLength = CommandController::maximumResponseHeadLength,
            .maximumBodyLength = static_cast<std::uint64_t>(CommandController::maximumPushedBodyLength),
            .lengthRequired = true};
}
}  // namespace

// Pending reads and writes hold the stream by shared_ptr, so its socket and buffer outlive an
// operation that is still in flight after closeListenStream() has let go of it.
struct CommandController::ListenStream {
    explicit ListenStream(tcp::socket accepted) : socket(std::move(accepted)) {}
    tcp::socket socket;
    std::array<std::uint8_t, 32768> readBuffer{};
    std::string peer;
    // One reader for the connection's whole life: a request split over several reads gathers here,
    // and it is not reset because the connection closes after one request.
    HTTPMessageReader request{HTTPMessageReader::Direction::Request, pushedRequestRules()};
};

// Handlers keep the listener they were started for and compare it with listener_, which tells them
// whether it was stopped or replaced meanwhile.
struct CommandController::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    // Null means the slot is free. The pointer is also an identity: a read or write handler whose
    // stream is no longer the one here leaves everything alone.
    std::shared_ptr<ListenStream> stream;  // the device connection being read
};

namespace {

constexpr double kAcceptRetryInterval = 0.5;  // after a failed accept (no descriptors left, ...)

// Turns each CR LF into a bare LF for the log, so "a\r\nb" shows as "a\nb". A lone CR stays, as
// does a CR that ends the read, even if its LF opens the next one.
std::string listenerTrace(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') continue;
        shown.push_back(text[index]);
    }
    return shown;
}

}  // namespace

bool CommandController::isListening() const { return listener_ && listener_->acceptor.is_open(); }

// The listener is built in a local and reaches listener_ only once it is bound and listening, so a
// failure at any step leaves the controller not listening and the half-made socket closes by
// itself. Calling this while already listening does nothing.
void CommandController::listen() {
    if (isListening() || isDetached_) return;
    // Checked before the cast to 16 bits below, where 65536 would become 0 and bind an arbitrary
    // port. Port 0 itself is allowed and lets the system choose.
    if (listenPort_ < 0 || listenPort_ > 65535) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: listen port %lld is outside 0 to 65535", description(), listenPort_);
        return;
    }
    auto listener = std::make_shared<Listener>(ioContextOf(*runLoop_));
    boost::system::error_code error;
    listener->acceptor.open(tcp::v4(), error);
    if (error) return;
    // A restarted hub takes its port back while old connections linger; a port another socket
    // listens on still fails the bind.
    listener->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    listener->acceptor.bind(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(listenPort_)), error);
    if (error) {
        logSocketErrorFile("listen bind", error.value(), true);
        return;
    }
    listener->acceptor.listen(5, error);
    if (error) {
        logSocketErrorFile("listen", error.value(), true);
        return;
    }
    // Asked back from the socket because a request for port 0 is bound to some other number;
    // listenPort_ then holds the real one.
    const tcp::endpoint bound = listener->acceptor.local_endpoint(error);
    if (error) return;
    listenPort_ = bound.port();
    listener_ = std::move(listener);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: listener %p opened on port %ld", description(),
                     static_cast<const void*>(listener_.get()), static_cast<long>(listenPort_));
    acceptNext();
}

// The retry timer goes first, even without a listener, so no accept is started later. Closing the
// acceptor ends the pending accept with operation_aborted.
void CommandController::stopListen() {
    cancelTimer(listenRetryTimer_);
    if (!listener_) return;
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
    listener_.reset();
}

// Keeps one accept outstanding, and its handler starts the next. The handler holds the controller
// weakly, so a waiting accept does not keep it alive. Needs listener_ to be set.
void CommandController::acceptNext() {
    std::weak_ptr<CommandController> weak = weak_from_this();
    std::shared_ptr<Listener> listener = listener_;
    listener->acceptor.async_accept([weak, listener](const boost::system::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        auto self = weak.lock();
        // An accept that had already succeeded when the listener was stopped still arrives here;
        // returning destroys its socket, which closes the connection.
        if (!self || self->isDetached_ || self->listener_ != listener) return;
        // A lack of descriptors would make an immediate new accept fail again at once and spin the
        // loop, so the next try waits half a second.
        if (error) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: listener accept failed: %@", self->description(), error.message());
            std::weak_ptr<CommandController> retry = self;
            self->listenRetryTimer_ = Timer::scheduledTimer(*self->runLoop_, kAcceptRetryInterval, false, [retry](Timer&) {
                auto again = retry.lock();
                if (again && again->isListening()) again->acceptNext();
            });
            return;
        }
        self->acceptConnection(std::make_shared<ListenStream>(std::move(socket)));
        // Accepting goes on while a device is being read, so a second connection is closed
        // promptly instead of waiting in the backlog.
        if (self->listener_ == listener) self->acceptNext();
    });
}

// Compares text only and looks up no names: a host name in address_ never matches, and such a
// device is recognised through dottedAddress_ alone.
bool CommandController::mayCallBack(const std::string& peerAddress) const {
    if (dottedAddress_ && *dottedAddress_ == peerAddress) return true;
    return isValidIPV4AddressString(address_) && address_ == peerAddress;
}

void CommandController::acceptConnection(const std::shared_ptr<ListenStream>& stream) {
    boost::system::error_code error;
    const tcp::endpoint remote = stream->socket.remote_endpoint(error);
    // The peer can be gone again between the accept and this call.
    if (error) {
        stream->socket.close(error);
        return;
    }
    stream->peer = remote.address().to_string();
    // Only the controlled device may report: anyone else on the network could feed it false state.
    if (!mayCallBack(stream->peer)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: listener closed a connection from %@, which is not the device's address",
                         description(), stream->peer);
        stream->socket.close(error);
        return;
    }
    if (listener_->stream) {
        stream->socket.close(error);  // one device connection at a time
        return;
    }
    listener_->stream = stream;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: connection received from %@ (%@)", description(), stream->peer,
                     std::string("listenInStream"));
    cancelTimer(listenTimer_);
    // Set once per connection and not re-armed by reads, so it bounds the whole exchange,
    // including writing the answer: a device that trickles bytes is cut off all the same.
    listenTimer_ = makeTimer(timings_.listenTimeout, false, &CommandController::listenTimeout);
    readListenStream(stream);
}

void CommandController::readListenStream(const std::shared_ptr<ListenStream>& stream) {
    std::weak_ptr<CommandController> weak = weak_from_this();
    stream->socket.async_read_some(asio::buffer(stream->readBuffer), [weak, stream](const boost::system::error_code& error, std::size_t length) {
        if (error == asio::error::operation_aborted) return;
        auto self = weak.lock();
        // Evaluated again after the request is handled, since the delegate or a refusal may have
        // emptied the slot by then.
        auto current = [&] { return self && self->listener_ && self->listener_->stream == stream; };
        if (!current()) return;
        if (error) {
            if (error == asio::error::eof) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: listenStream end encountered", self->description());
            } else if (TovrinConfiguration::collectingDiagnostics()) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: stream error: %@ - %@", self->description(), error.message(),
                                 std::string("inL"));
            }
            self->closeListenStream();
            return;
        }
        // Copied out because the next read overwrites the buffer.
        const Bytes bytes(stream->readBuffer.begin(), stream->readBuffer.begin() + static_cast<std::ptrdiff_t>(length));
        if (TovrinConfiguration::collectingDiagnostics()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: R-A (listener): %@", self->description(), listenerTrace(bytes));
        }
        if (self->handleHTTPIncoming(bytes)) {
            self->confirmHTTPOK();
            return;
        }
        // The delegate may have detached the controller, or the request was refused.
        if (current()) self->readListenStream(stream);
    });
}

// True once the whole request is in and its body delivered; false when more bytes are needed or
// the request was refused. With a Content-Length of 10 and 4 body bytes in the first read, that
// read gives false and the one bringing the other 6 gives true. Needs a current stream.
bool CommandController::handleHTTPIncoming(const Bytes& bytes) {
    HTTPMessageReader& request = listener_->stream->request;
    request.append(bytes);
    if (request.failed()) {
        refuseListenRequest(request.problemText().c_str());
        return false;
    }
    if (!request.isComplete()) return false;
    Bytes body = request.takeBody();
    // The delegate may drop the stream in this call, so the reader is not touched afterwards. An
    // empty body is not delivered, yet the request still counts as complete and is answered.
    if (!body.empty()) receivedData(Value(std::move(body)));
    return true;
}

// The device gets no HTTP answer, just a closed connection.
void CommandController::refuseListenRequest(const char* problem) {
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: listener dropped a request from the device: %@", description(), std::string(problem));
    closeListenStream();
}

void CommandController::confirmHTTPOK() {
    if (!listener_ || !listener_->stream) return;
    // Static because the write reads it after this function has returned. It gives no length:
    // closing the connection ends the response.
    static const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    std::shared_ptr<ListenStream> stream = listener_->stream;
    std::weak_ptr<CommandController> weak = weak_from_this();
    asio::async_write(stream->socket, asio::buffer(answer), [weak, stream](const boost::system::error_code& error, std::size_t written) {
        auto self = weak.lock();
        if (!self || !self->listener_ || self->listener_->stream != stream) return;
        if (!error && TovrinConfiguration::collectingDiagnostics()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: W-A (listener): %@ %lu", self->description(), answer,
                             static_cast<unsigned long>(written));
        }
        // Closes after a failed write too, which frees the slot for the next connection.
        self->closeListenStream();
    });
}

// May be called with no stream open. The slot is emptied before the socket closes, so handlers
// that finish later no longer find their stream current.
void CommandController::closeListenStream() {
    cancelTimer(listenTimer_);
    if (!listener_ || !listener_->stream) return;
    std::shared_ptr<ListenStream> stream = std::move(listener_->stream);
    listener_->stream.reset();
    boost::system::error_code ignored;
    stream->socket.shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket.close(ignored);
}

// Ends this connection alone; the listener stays open for the next one.
void CommandController::listenTimeout() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: listener connection timed out", description());
    closeListenStream();
}
