#pragma once
// TLSSocket: TLS spoken straight on a non-blocking TCP socket of a run loop's io_context, with the
// interface of the asio stream it stands in for (async_handshake, async_read_some,
// async_write_some, async_shutdown, next_layer, native_handle).
//
// asio's ssl::stream passes every record through two 17 KiB buffers of its own and a BIO pair of
// two more, held for the connection's life: about 68 KiB per connection, which a hub with many
// handsets' event streams open pays for every idle one. Here OpenSSL reads and writes the socket
// itself, and an idle connection keeps no record buffer (SSL_MODE_RELEASE_BUFFERS).
//
//   auto tls = TLSSocket::make(ioContextOf(loop), context);     // nothing when OpenSSL fails
//   tls->next_layer().assign(tcp::v4(), fd);
//   tls->async_handshake(asio::ssl::stream_base::server, [](const error_code& error) { ... });
//   tls->async_read_some(asio::buffer(bytes), [](const error_code& error, std::size_t count) { ... });
//
// Between operations a connection can leave its io_context and go on in another's, its session
// intact (OpenSSL reads no further than the records it needs, so nothing waits in between):
//   TLSSocket::Detached connection = tls->detach();                    // on the first loop's thread
//   auto moved = TLSSocket::adopt(ioContextOf(other), std::move(connection));   // on the other's
//
// Handlers are never run inside the call that starts their operation. One handshake or shutdown,
// one read and one write may be under way at once. Errors are those of asio's stream: eof for the
// peer's close notice, ssl::error::stream_truncated for a connection cut without one, an error of
// the ssl category for a protocol failure, the system's for a socket failure; a socket closed under
// an operation ends it with operation_aborted. Only on the loop's thread.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
struct ssl_ctx_st;

class TLSSocket {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;
    using TransferHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    // A connection out of any io_context: its descriptor and session, closed and freed unless adopted.
    class Detached {
    public:
        Detached() = default;
        Detached(Detached&& other) noexcept;
        Detached& operator=(Detached&& other) noexcept;
        ~Detached();
        explicit operator bool() const { return ssl_ != nullptr; }

    private:
        friend class TLSSocket;
        int descriptor_ = -1;
        ssl_st* ssl_ = nullptr;
        bool ipv6_ = false;
    };

    static std::unique_ptr<TLSSocket> make(boost::asio::io_context& io, ssl_ctx_st* context);
    // The detached connection on a socket of `io`; nothing (and the connection closed) on failure.
    static std::unique_ptr<TLSSocket> adopt(boost::asio::io_context& io, Detached connection);
    ~TLSSocket();
    TLSSocket(const TLSSocket&) = delete;
    TLSSocket& operator=(const TLSSocket&) = delete;

    boost::asio::ip::tcp::socket& next_layer() { return socket_; }
    ssl_st* native_handle() { return ssl_; }

    void async_handshake(boost::asio::ssl::stream_base::handshake_type role, Handler handler);
    void async_read_some(boost::asio::mutable_buffer buffer, TransferHandler handler);
    void async_write_some(boost::asio::const_buffer buffer, TransferHandler handler);
    // The write done within the call when the socket takes it: the count written, or 0 when the
    // session must wait for the socket or the write failed. The caller then hands the same bytes,
    // or more behind them, to async_write_some, which waits or reports the failure. Only while no
    // other write is under way.
    std::size_t write_some_now(boost::asio::const_buffer buffer);
    // Sends our close notice (the peer's is not read).
    void async_shutdown(Handler handler);
    // Takes the connection out, with no operation under way; this socket is closed after it.
    Detached detach();

private:
    TLSSocket(boost::asio::io_context& io, ssl_st* ssl);

    // Runs `operation` (an SSL call) until it wants nothing more of the socket, then hands its
    // result to `handler`: on a later turn of the loop when `initiating` (the caller's own call).
    void perform(std::function<int()> operation, TransferHandler handler, bool initiating = true);
    void complete(TransferHandler handler, const boost::system::error_code& error, std::size_t count);
    // Runs one SSL call: false when it must wait (`wait` says for what); else its outcome.
    template <class Operation>
    bool attempt(const Operation& operation, boost::asio::socket_base::wait_type& wait, boost::system::error_code& error,
                 std::size_t& count);
    bool attachDescriptor();

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::socket socket_;
    ssl_st* ssl_;
    bool attached_ = false;
    // The buffers of the read and the write under way: their operations then capture this object
    // alone and fit in std::function's own room (no allocation per record).
    boost::asio::mutable_buffer readBuffer_;
    boost::asio::const_buffer writeBuffer_;
};
