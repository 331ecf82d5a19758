/*
 * Opens a listening IPv4 socket and runs a thread whose run loop accepts connections and hands
 * each to a delegate or closes it. The work lies in State, which the outer object and the thread
 * both hold, so a detached thread can finish after the outer object is gone. startListening starts
 * the thread, which binds in setUp, publishes its loop and then cycles through acceptNext and
 * accepted. stopListening posts closeAcceptor to that loop, stops it and joins the thread.
 */
#include "webservice/TovrinWebServiceListener.h"

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <future>

#include <sys/socket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/SocketHelper.h"
#include "net/TovrinSocketStream.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/ThreadHelpers.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One line that names the port and the reason: it reaches standard error, so a hub that cannot
// serve says why. Always -1, the socket there is not.
int refuseListening(std::uint16_t port, const Error& error) {
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "Cannot listen on TCP port %d: %@ (%s)", static_cast<int>(port), error.description,
                     std::strerror(static_cast<int>(error.code)));
    return -1;
}

// A listening socket on every IPv4 address and `port`; -1 (logged) when there is none.
int listeningSocket(std::uint16_t port) {
    Error error;
    const int fd = SocketHelper::tcpSocketForListening(&error);
    if (fd < 0) return refuseListening(port, error);
    sockaddr_in address{};
    SocketHelper::configureSockAddr(address, INADDR_ANY, port);
    if (!SocketHelper::bindSocket(fd, address, TovrinWebServiceListener::listenBacklog, &error)) return refuseListening(port, error);
    return fd;
}

// How long a stopping listener thread lets its connections' streams finish closing (a lingering
// close among them).
constexpr double kDrainSeconds = TovrinSocketStream::lingerLimitSeconds + 1.0;
// After an accept failure (out of descriptors) the next accept waits this long.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
}  // namespace

struct TovrinWebServiceListener::State : std::enable_shared_from_this<State> {
    mutable std::mutex mutex;  // guards everything but the asio objects, which live on the loop
    // The port asked for until setUp binds, then the bound one. With 0 asked and, say, 51312
    // bound, listenPort returns 51312, and a start after a stop asks for 51312 again.
    std::uint16_t port = 0;
    bool listening = false;
    std::string hostAddress;
    std::weak_ptr<TovrinWebListenerDelegate> delegate;
    std::weak_ptr<RunLoop> loop;
    std::thread::id threadId;

    // Loop side.
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> retryTimer;

    // Returns a strong reference so that the delegate's methods run with the mutex released: it is
    // not recursive, and a delegate asking for listenPort in its callback would deadlock
    // otherwise. Null once the delegate has gone.
    std::shared_ptr<TovrinWebListenerDelegate> currentDelegate() const {
        std::lock_guard lock(mutex);
        return delegate.lock();
    }

    bool setUp(RunLoop& runLoop) {
        std::uint16_t wanted = 0;
        {
            std::lock_guard lock(mutex);
            wanted = port;
        }
        const int fd = listeningSocket(wanted);
        if (fd < 0) return false;
        boost::system::error_code assignError;
        acceptor = std::make_unique<tcp::acceptor>(ioContextOf(runLoop));
        acceptor->assign(tcp::v4(), fd, assignError);
        // Needed by the accept loop, which takes connections until accept4 reports EAGAIN; on a
        // blocking socket the call after the last pending connection would hold up the whole run
        // loop.
        if (!assignError) acceptor->non_blocking(true, assignError);
        if (assignError) {
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "Failed to create run loop source for socket: %@", assignError.message());
            acceptor.reset();
            ::close(fd);
            return false;
        }
        const std::string bound = SocketHelper::hostAddressStringFromSocket(fd).value_or("");
        std::lock_guard lock(mutex);
        hostAddress = bound;
        port = acceptor->local_endpoint(assignError).port();
        return true;
    }

    // Waits for the socket to be readable, then takes every pending connection at once.
    void acceptNext() {
        if (!acceptor || !acceptor->is_open()) return;
        // The wait reports readiness once, so it must be armed again through acceptNext or
        // retryLater. The weak capture keeps a pending wait from holding the State alive.
        acceptor->async_wait(tcp::acceptor::wait_read, [weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || error == asio::error::operation_aborted || !self->acceptor || !self->acceptor->is_open()) return;
            if (error) {
                TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "Failed to accept a connection: %@", error.message());
                self->retryLater();
                return;
            }
            // With three connections pending, accept4 returns three sockets and then EAGAIN, which
            // leaves the loop and arms the next wait.
            for (;;) {
                const int socket = ::accept4(self->acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (socket >= 0) {
                    self->accepted(socket);
                    if (!self->acceptor || !self->acceptor->is_open()) return;
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "Failed to accept a connection: %@", std::strerror(errno));
                self->retryLater();  // out of descriptors: wait instead of spinning
                return;
            }
            self->acceptNext();
        });
    }

    void retryLater() {
        if (!acceptor) return;
        // Replacing the timer cancels a wait still pending on the old one; its handler then gets
        // an error and starts no second accept cycle.
        retryTimer = std::make_unique<asio::steady_timer>(acceptor->get_executor(), kAcceptRetryDelay);
        retryTimer->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (auto self = weak.lock(); self && !error) self->acceptNext();
        });
    }

    void accepted(int socket) {
        // Replies go out as they are ready. Without this, the part of a reply written after an
        // unacknowledged segment (the rest of a response, a response after the TLS session
        // tickets) waits for the client's delayed acknowledgement: 40 ms on Linux.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::string peer = SocketHelper::peerIPAddressStringFromSocket(socket).value_or("");
        // One reference is held across both calls, so the delegate that agreed to the socket also
        // receives it, even if setDelegate runs in between. Without a delegate the peer is not
        // judged and the socket is closed.
        const auto delegate = currentDelegate();
        const bool local = delegate && SocketHelper::hostIPAddressIsOnLocalNetwork(peer);
        if (!delegate || !delegate->listenerShouldAcceptConnectionFrom(peer, local, socket)) {
            ::close(socket);
            return;
        }
        delegate->listenerAcceptedConnectionFrom(peer, local, socket);
    }

    // May run twice: in the block stopListening posts and again after run returns; closing again
    // does nothing. A retry handler already queued when the timer is cancelled finds the acceptor
    // closed in acceptNext and ends there.
    void closeAcceptor() {
        if (retryTimer) retryTimer->cancel();
        if (acceptor) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    }
};

bool TovrinWebServiceListener::portIsAvailable(std::uint16_t port) {
    const int fd = listeningSocket(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::shared_ptr<TovrinWebServiceListener> TovrinWebServiceListener::webListenerWithPort(std::uint16_t port) {
    return std::make_shared<TovrinWebServiceListener>(port);
}

TovrinWebServiceListener::TovrinWebServiceListener(std::uint16_t port) : state_(std::make_shared<State>()) {
    state_->port = port;
}

TovrinWebServiceListener::~TovrinWebServiceListener() { stopListening(); }

void TovrinWebServiceListener::setDelegate(std::weak_ptr<TovrinWebListenerDelegate> delegate) {
    std::lock_guard lock(state_->mutex);
    state_->delegate = std::move(delegate);
}

bool TovrinWebServiceListener::isListening() const {
    std::lock_guard lock(state_->mutex);
    return state_->listening;
}

std::uint16_t TovrinWebServiceListener::listenPort() const {
    std::lock_guard lock(state_->mutex);
    return state_->port;
}

std::string TovrinWebServiceListener::hostAddressString() const {
    std::lock_guard lock(state_->mutex);
    return state_->hostAddress;
}

std::shared_ptr<RunLoop> TovrinWebServiceListener::runLoop() const {
    std::lock_guard lock(state_->mutex);
    return state_->loop.lock();
}

void TovrinWebServiceListener::startListening() {
    std::lock_guard threadLock(threadMutex_);
    {
        std::lock_guard lock(state_->mutex);
        // A thread that ended by itself, as after a failed setUp, stays joinable until
        // stopListening joins it. Until then a start returns here, since assigning to a joinable
        // std::thread would terminate the process.
        if (state_->listening || thread_.joinable()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebListener is already listening on port %d", state_->port);
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebListener starting up: %d", state_->port);
        state_->listening = true;
    }
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    thread_ = std::thread([state = state_, ready = std::move(ready)]() mutable {
        setThreadName("web-listener");
        RunLoop& loop = *RunLoop::current();
        const bool ok = state->setUp(loop);
        {
            // Published before the promise is fulfilled: once startListening returns,
            // stopListening finds the loop to stop and can tell whether it is called on this
            // thread.
            std::lock_guard lock(state->mutex);
            state->loop = loop.weak_from_this();
            state->threadId = std::this_thread::get_id();
        }
        ready.set_value();
        if (ok) {
            const std::string address = state->hostAddress;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebListener listening on %@", address);
            state->acceptNext();
            loop.run();
            state->closeAcceptor();
            // Streams of connections closed just before still shut down on this loop; they hold it
            // until they are done, and it must not die under them.
            const std::weak_ptr<RunLoop> self = loop.weak_from_this();
            // A use_count above 1 means that something besides the last owner, such as a closing
            // stream, still holds the loop. It keeps running meanwhile so that those streams can
            // finish, for one second more than a stream may linger.
            if (!loop.runUntil([&self] { return self.use_count() <= 1; }, kDrainSeconds)) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebListener on %@: the loop is still held %ld s after stopping", address,
                                 static_cast<std::int64_t>(kDrainSeconds));
            }
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebListener stopped listening on %@", address);
        }
        // Both refer to the loop's io context, so they are destroyed here, on its own thread,
        // while the loop still exists.
        state->acceptor.reset();
        state->retryTimer.reset();
        std::lock_guard lock(state->mutex);
        state->loop.reset();
    });
    readyFuture.wait();
}

void TovrinWebServiceListener::stopListening() {
    std::lock_guard threadLock(threadMutex_);
    std::shared_ptr<RunLoop> loop;
    bool onListenerThread = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->listening) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "TovrinWebListener shutting down: %d", state_->port);
        state_->listening = false;
        loop = state_->loop.lock();
        onListenerThread = state_->threadId == std::this_thread::get_id();
    }
    if (loop) {
        // Posted rather than called directly, because the acceptor belongs to the loop's thread
        // and the caller may be on another.
        loop->perform([state = state_] { state->closeAcceptor(); });
        loop->stop();
    }
    // Must come before the join: this reference counts as an owner, and the draining thread would
    // wait for it for the full kDrainSeconds while this thread waits for the join.
    loop.reset();
    if (!thread_.joinable()) return;
    if (onListenerThread) {
        // A thread cannot join itself. This is the path when a callback on the loop stops the
        // listener or drops its last reference; the thread then finishes with its own share of
        // State.
        thread_.detach();
    } else {
        thread_.join();
    }
}
