#include "net/TLSSocket.h"

#include <cerrno>
#include <utility>

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// What asio's stream would report for the outcome of an SSL call; `queued` is the oldest entry of
// the error queue the call left, `systemError` the errno after it.
error_code errorOfOutcome(int sslError, int result, unsigned long queued, int systemError) {
    switch (sslError) {
        case SSL_ERROR_NONE: return {};
        case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
        case SSL_ERROR_SSL:
            if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return asio::ssl::error::stream_truncated;
            return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
        case SSL_ERROR_SYSCALL:
            if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            if (result == 0 || systemError == 0) return asio::ssl::error::stream_truncated;
            return error_code(systemError, boost::system::system_category());
        default: return asio::ssl::error::unexpected_result;
    }
}

}  // namespace

std::unique_ptr<TLSSocket> TLSSocket::make(asio::io_context& io, SSL_CTX* context) {
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (!ssl) return nullptr;
    // Records written whole or in part, as a socket takes them; the buffers given back when idle.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    return std::unique_ptr<TLSSocket>(new TLSSocket(io, ssl));
}

TLSSocket::TLSSocket(asio::io_context& io, SSL* ssl) : io_(io), socket_(io), ssl_(ssl) {}

TLSSocket::~TLSSocket() { SSL_free(ssl_); }  // the socket BIO leaves the descriptor to socket_

TLSSocket::Detached::Detached(Detached&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), ssl_(std::exchange(other.ssl_, nullptr)), ipv6_(other.ipv6_) {}

TLSSocket::Detached& TLSSocket::Detached::operator=(Detached&& other) noexcept {
    if (this != &other) {
        this->~Detached();
        descriptor_ = std::exchange(other.descriptor_, -1);
        ssl_ = std::exchange(other.ssl_, nullptr);
        ipv6_ = other.ipv6_;
    }
    return *this;
}

TLSSocket::Detached::~Detached() {
    SSL_free(ssl_);
    if (descriptor_ >= 0) ::close(descriptor_);
}

TLSSocket::Detached TLSSocket::detach() {
    Detached detached;
    error_code error;
    const asio::ip::tcp::endpoint local = socket_.local_endpoint(error);
    if (error) return detached;
    const int descriptor = socket_.release(error);
    if (error) return detached;
    detached.descriptor_ = descriptor;
    detached.ipv6_ = local.address().is_v6();
    detached.ssl_ = std::exchange(ssl_, nullptr);
    return detached;
}

std::unique_ptr<TLSSocket> TLSSocket::adopt(asio::io_context& io, Detached connection) {
    if (!connection) return nullptr;
    std::unique_ptr<TLSSocket> adopted(new TLSSocket(io, std::exchange(connection.ssl_, nullptr)));
    error_code error;
    adopted->socket_.assign(connection.ipv6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), connection.descriptor_, error);
    if (error) return nullptr;  // the descriptor is still the connection's, which closes it
    connection.descriptor_ = -1;
    return adopted;  // the session's socket BIO is set again on the first operation, for the same descriptor
}

bool TLSSocket::attachDescriptor() {
    if (attached_) return true;
    error_code ignored;
    socket_.non_blocking(true, ignored);
    if (ignored || SSL_set_fd(ssl_, socket_.native_handle()) != 1) return false;
    attached_ = true;
    return true;
}

template <class Operation>
bool TLSSocket::attempt(const Operation& operation, asio::socket_base::wait_type& wait, error_code& error, std::size_t& count) {
    // SSL_get_error reads the queue: it must start empty. Clearing an empty queue costs more than
    // the record's encryption, and every record of every stream passes here.
    if (ERR_peek_error() != 0) ERR_clear_error();
    errno = 0;
    const int result = operation();
    const int sslError = SSL_get_error(ssl_, result);
    const int systemError = errno;
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        wait = sslError == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
        return false;
    }
    const unsigned long queued = ERR_peek_error();
    if (queued != 0) ERR_clear_error();
    error = errorOfOutcome(sslError, result, queued, systemError);
    count = !error && result > 0 ? static_cast<std::size_t>(result) : 0;
    return true;
}

void TLSSocket::async_handshake(asio::ssl::stream_base::handshake_type role, Handler handler) {
    if (role == asio::ssl::stream_base::server) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
    perform([ssl = ssl_] { return SSL_do_handshake(ssl); },
            [handler = std::move(handler)](const error_code& error, std::size_t) { handler(error); });
}

void TLSSocket::async_read_some(asio::mutable_buffer buffer, TransferHandler handler) {
    if (buffer.size() == 0) {
        complete(std::move(handler), {}, 0);
        return;
    }
    readBuffer_ = buffer;
    perform([this] { return SSL_read(ssl_, readBuffer_.data(), static_cast<int>(readBuffer_.size())); }, std::move(handler));
}

void TLSSocket::async_write_some(asio::const_buffer buffer, TransferHandler handler) {
    if (buffer.size() == 0) {
        complete(std::move(handler), {}, 0);
        return;
    }
    writeBuffer_ = buffer;
    perform([this] { return SSL_write(ssl_, writeBuffer_.data(), static_cast<int>(writeBuffer_.size())); }, std::move(handler));
}

std::size_t TLSSocket::write_some_now(asio::const_buffer buffer) {
    if (buffer.size() == 0 || !socket_.is_open() || !attachDescriptor()) return 0;
    asio::socket_base::wait_type wait{};
    error_code error;
    std::size_t count = 0;
    const auto write = [this, buffer] { return SSL_write(ssl_, buffer.data(), static_cast<int>(buffer.size())); };
    return attempt(write, wait, error, count) && !error ? count : 0;
}

void TLSSocket::async_shutdown(Handler handler) {
    perform(
        [ssl = ssl_] {
            // 0: our notice is out and the peer's not read, which is all that is asked.
            const int result = SSL_shutdown(ssl);
            return result == 0 ? 1 : result;
        },
        [handler = std::move(handler)](const error_code& error, std::size_t) { handler(error); });
}

void TLSSocket::perform(std::function<int()> operation, TransferHandler handler, bool initiating) {
    // A closed descriptor's number may already belong to another connection: never touched again.
    if (!socket_.is_open() || !attachDescriptor()) {
        complete(std::move(handler), asio::error::operation_aborted, 0);
        return;
    }
    asio::socket_base::wait_type wait{};
    error_code error;
    std::size_t count = 0;
    if (!attempt(operation, wait, error, count)) {
        // The handler holds the owner of this socket (and so this object) while it waits.
        socket_.async_wait(wait, [this, operation = std::move(operation), handler = std::move(handler)](const error_code& error) mutable {
            if (error) {
                handler(error, 0);
                return;
            }
            perform(std::move(operation), std::move(handler), false);
        });
        return;
    }
    if (initiating) complete(std::move(handler), error, count);
    else handler(error, count);  // already on a later turn of the loop
}

void TLSSocket::complete(TransferHandler handler, const error_code& error, std::size_t count) {
    // Straight to the context: the socket's type-erased executor costs more than the post itself.
    asio::post(io_, [handler = std::move(handler), error, count] { handler(error, count); });
}
