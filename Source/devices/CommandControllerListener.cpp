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
#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"

namespace asio = boost::asio;
using asio::ip::tcp;

struct CommandController::ListenStream {
    explicit ListenStream(tcp::socket accepted) : socket(std::move(accepted)) {}
    tcp::socket socket;
    std::array<std::uint8_t, 32768> readBuffer{};
    std::string peer;
};

struct CommandController::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    std::shared_ptr<ListenStream> stream;  // the device connection being read
};

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr double kAcceptRetryInterval = 0.5;  // after a failed accept (no descriptors left, ...)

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

void CommandController::listen() {
    if (isListening() || isDetached_) return;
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
    const tcp::endpoint bound = listener->acceptor.local_endpoint(error);
    if (error) return;
    listenPort_ = bound.port();
    listener_ = std::move(listener);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: listener %p opened on port %ld", description(),
                     static_cast<const void*>(listener_.get()), static_cast<long>(listenPort_));
    acceptNext();
}

void CommandController::stopListen() {
    cancelTimer(listenRetryTimer_);
    if (!listener_) return;
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
    listener_.reset();
}

void CommandController::acceptNext() {
    std::weak_ptr<CommandController> weak = weak_from_this();
    std::shared_ptr<Listener> listener = listener_;
    listener->acceptor.async_accept([weak, listener](const boost::system::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        auto self = weak.lock();
        if (!self || self->isDetached_ || self->listener_ != listener) return;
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
        if (self->listener_ == listener) self->acceptNext();
    });
}

bool CommandController::mayCallBack(const std::string& peerAddress) const {
    if (dottedAddress_ && *dottedAddress_ == peerAddress) return true;
    return isValidIPV4AddressString(address_) && address_ == peerAddress;
}

void CommandController::acceptConnection(const std::shared_ptr<ListenStream>& stream) {
    boost::system::error_code error;
    const tcp::endpoint remote = stream->socket.remote_endpoint(error);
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
    listenInputBuffer_.clear();
    listenInputTotal_ = -1;
    listener_->stream = stream;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: connection received from %@ (%@)", description(), stream->peer,
                     std::string("listenInStream"));
    cancelTimer(listenTimer_);
    listenTimer_ = makeTimer(timings_.listenTimeout, false, &CommandController::listenTimeout);
    readListenStream(stream);
}

void CommandController::readListenStream(const std::shared_ptr<ListenStream>& stream) {
    std::weak_ptr<CommandController> weak = weak_from_this();
    stream->socket.async_read_some(asio::buffer(stream->readBuffer), [weak, stream](const boost::system::error_code& error, std::size_t length) {
        if (error == asio::error::operation_aborted) return;
        auto self = weak.lock();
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

bool CommandController::handleHTTPIncoming(const Bytes& bytes) {
    listenInputBuffer_.insert(listenInputBuffer_.end(), bytes.begin(), bytes.end());
    if (listenInputTotal_ == -1) {
        const auto headEnd = std::search(listenInputBuffer_.begin(), listenInputBuffer_.end(), kHeadEnd.begin(), kHeadEnd.end());
        // Without a length the request is never taken; either way the head must fit the cap.
        const std::size_t headLength = static_cast<std::size_t>(headEnd - listenInputBuffer_.begin());
        if (headLength > maximumResponseHeadLength) {
            refuseListenRequest("its head is too long");
            return false;
        }
        if (headEnd == listenInputBuffer_.end()) return false;
        std::optional<std::int64_t> length;
        const std::string head(listenInputBuffer_.begin(), headEnd);
        for (std::string_view line : componentsSeparatedByString(head, "\r\n")) {
            if (asciiLowercased(line.substr(0, 15)) == "content-length:") length = integerValue(line.substr(15));
        }
        if (!length) {
            // Such a request is never taken; what follows its head is not kept beyond the head's cap.
            if (listenInputBuffer_.size() > maximumResponseHeadLength) refuseListenRequest("it has no content length");
            return false;
        }
        if (*length == 0) return true;
        if (*length < 0 || *length > maximumPushedBodyLength) {
            refuseListenRequest("its content length is out of bounds");
            return false;
        }
        listenInputTotal_ = *length;
        listenInputBuffer_.erase(listenInputBuffer_.begin(), headEnd + static_cast<std::ptrdiff_t>(kHeadEnd.size()));
    }
    if (listenInputBuffer_.size() < static_cast<std::size_t>(listenInputTotal_)) return false;
    Bytes body(listenInputBuffer_.begin(), listenInputBuffer_.begin() + listenInputTotal_);
    listenInputBuffer_.clear();
    receivedData(Value(std::move(body)));
    return true;
}

void CommandController::refuseListenRequest(const char* problem) {
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "%@: listener dropped a request from the device: %@", description(), std::string(problem));
    closeListenStream();
}

void CommandController::confirmHTTPOK() {
    if (!listener_ || !listener_->stream) return;
    listenInputBuffer_.clear();
    listenInputTotal_ = -1;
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
        self->closeListenStream();
    });
}

void CommandController::closeListenStream() {
    cancelTimer(listenTimer_);
    if (!listener_ || !listener_->stream) return;
    std::shared_ptr<ListenStream> stream = std::move(listener_->stream);
    listener_->stream.reset();
    boost::system::error_code ignored;
    stream->socket.shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket.close(ignored);
}

void CommandController::listenTimeout() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: listener connection timed out", description());
    closeListenStream();
}
