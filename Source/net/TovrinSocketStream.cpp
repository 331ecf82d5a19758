#include "net/TovrinSocketStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "foundation/StringDisplay.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/WeakWrapper.h"
#include "net/ResolveHostnameOperation.h"
#include "net/SocketHelper.h"
#include "net/TLSSocket.h"
#include "net/TovrinNetwork.h"
#include "net/TovrinServerTLSContext.h"
#include "platform/Format.h"
#include "platform/OpenSSLHandles.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kClassName = "TovrinSocketStream";
// How long an invalidated TLS stream waits for its close notice to go out before it just closes.
constexpr auto kCloseNoticeGrace = std::chrono::seconds(2);
constexpr auto kLingerSilence = std::chrono::milliseconds(static_cast<int>(TovrinSocketStream::lingerSilenceSeconds * 1000));
constexpr auto kLingerLimit = std::chrono::milliseconds(static_cast<int>(TovrinSocketStream::lingerLimitSeconds * 1000));

// A host is a dotted IPv4 address, an IPv6 address or a DNS name (letters, digits, "-" and "_" in
// labels of 1 to 63 characters). A name made of numbers only is a mistyped address, not a name.
bool isHostNameText(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    bool lastLabelNumeric = true;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        lastLabelNumeric = true;
        for (const char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-' && c != '_') return false;
            if (!digit) lastLabelNumeric = false;
        }
        start = end + 1;
    }
    return !lastLabelNumeric;
}

bool isIPv6AddressText(std::string_view host) { return TovrinNetwork::address6WithString(host).has_value(); }

std::string sslErrorText(const boost::system::error_code& error) {
    if (error.category() == asio::error::get_ssl_category()) return TovrinNetwork::stringForSSLError(error.value());
    return error.message();
}

int errnoValueOf(const boost::system::error_code& error) {
    return error.category() == boost::system::system_category() ? error.value() : 0;
}

// Whether a socket's own end is IPv6; `unknown` when the system cannot tell.
bool isIPv6Socket(int descriptor, bool unknown) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    return getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? local.ss_family == AF_INET6 : unknown;
}

std::chrono::steady_clock::duration durationOfSeconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

void logHandshakeFailure(const std::string& description, const boost::system::error_code& error, int errnoValue) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: ssl connect failed: %@, errno: %@", description, sslErrorText(error),
                     stringWithErrnoValue(errnoValue));
}

}  // namespace

// --- Buffers ------------------------------------------------------------------------------------------

// A byte buffer guarded by its own lock. Consumed bytes are dropped from the front lazily, so that
// removing a written chunk does not move the rest every time. Its length is also kept beside the
// lock: a size is only ever a snapshot, and the checks of every read and write take no lock for it.
struct TovrinSocketStream::ByteBuffer {
    mutable std::mutex mutex;
    Bytes bytes;
    std::size_t head = 0;
    std::atomic<std::size_t> available{0};  // bytes.size() - head, set under the lock

    void availableChangedLocked() { available.store(bytes.size() - head); }

    void append(std::span<const std::uint8_t> data) {
        std::lock_guard lock(mutex);
        bytes.insert(bytes.end(), data.begin(), data.end());
        availableChangedLocked();
    }
    Bytes takeAll() {
        std::lock_guard lock(mutex);
        Bytes taken(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end());
        bytes.clear();
        head = 0;
        available.store(0);
        return taken;
    }
    std::size_t takeAllAppendingTo(Bytes& buffer) {
        std::lock_guard lock(mutex);
        const std::size_t count = bytes.size() - head;
        buffer.insert(buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end());
        bytes.clear();
        head = 0;
        available.store(0);
        return count;
    }
    // Into `chunk`, whose room is used again: a reply a press waits for allocates nothing here.
    // A drained buffer, as after each written reply, is seen without the lock.
    void copyFront(std::size_t length, Bytes& chunk) const {
        if (available.load() == 0) {
            chunk.clear();
            return;
        }
        std::lock_guard lock(mutex);
        const std::size_t count = std::min(length, bytes.size() - head);
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(head);
        chunk.assign(first, first + static_cast<std::ptrdiff_t>(count));
    }
    void consume(std::size_t length) {
        std::lock_guard lock(mutex);
        head = std::min(head + length, bytes.size());
        if (head == bytes.size()) {
            bytes.clear();
            head = 0;
        } else if (head >= 65536 && head * 2 >= bytes.size()) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        availableChangedLocked();
    }
    std::size_t size() const { return available.load(); }
};

// --- Transport ----------------------------------------------------------------------------------------

// The objects that live on the run loop's io_context. Pending handlers hold the transport (the
// operations use its sockets and buffers) but only a weak reference to the stream, so a stream that
// is dropped goes at once and its transport follows when the last handler has returned. Touched on
// the run loop's thread only, except sslContext, expectedKey and heldUntilClosed, which are set up
// before the stream is scheduled.
struct TovrinSocketStream::Transport {
    std::shared_ptr<RunLoop> loop;  // declared first: outlives everything on its context
    std::shared_ptr<const void> heldUntilClosed;  // let go of after the sockets below
    std::unique_ptr<asio::ssl::context> sslContext;
    OpenSSLKey expectedKey;
    std::shared_ptr<WeakWrapper<TovrinSocketStream>> weakWrapper;  // the verification callback's argument
    std::unique_ptr<tcp::socket> plain;
    std::unique_ptr<TLSSocket> tls;
    std::unique_ptr<asio::steady_timer> closeTimer;
    std::unique_ptr<asio::steady_timer> connectTimer;
    std::vector<std::uint8_t> readBuffer;
    std::size_t readBufferLimit = 0;
    Bytes writeChunk;
    bool open = false;  // connected, and the handshake done
    bool reading = false;
    bool writing = false;
    bool handshaking = false;
    bool closed = false;

    tcp::socket* socket() { return tls ? &tls->next_layer() : plain.get(); }

    // Once the socket is there: reads start small.
    void prepareReadBuffer() {
        readBuffer.resize(readStartSize);
        readBufferLimit = tls ? sslReadSize : plainReadSize;
    }

    // After a read of `count` bytes: larger while reads fill the buffer, back to the start size
    // after a small one.
    void fitReadBuffer(std::size_t count) {
        if (count == readBuffer.size() && readBuffer.size() < readBufferLimit) {
            readBuffer.resize(std::min(readBuffer.size() * 2, readBufferLimit));
        } else if (count <= readStartSize && readBuffer.size() > readStartSize) {
            std::vector<std::uint8_t>(readStartSize).swap(readBuffer);
        }
    }

    void close() {
        if (closed) return;
        closed = true;
        open = false;
        if (closeTimer) closeTimer->cancel();
        if (lingerTimer) lingerTimer->cancel();
        if (connectTimer) connectTimer->cancel();
        if (tcp::socket* s = socket()) {
            boost::system::error_code ignored;
            s->close(ignored);  // pending operations end with operation_aborted
        }
        heldUntilClosed.reset();
        // What is left are handlers that hold this transport. Without the loop's reference they
        // run on a loop that goes on, or are destroyed with it when its thread ends (and this
        // transport with them); with it, a loop whose thread ended would never be freed.
        loop.reset();
    }

    // --- The lingering close (see closeAfterLingering) ---
    // The end of the stream goes out after the last byte written, and what the peer still sends is
    // dropped until it closes, falls silent or lingerLimit has passed: a close with its bytes unread
    // would answer them with a reset, which may destroy what was written before the peer read it.
    bool lingering = false;
    bool lingerCloseNotice = false;  // a TLS session's close notice goes before the TCP end
    std::unique_ptr<asio::steady_timer> lingerTimer;
    std::chrono::steady_clock::time_point lingerEnd;

    static void startLingering(const std::shared_ptr<Transport>& transport, bool closeNotice) {
        transport->lingering = true;
        transport->lingerCloseNotice = closeNotice;
        transport->lingerEnd = std::chrono::steady_clock::now() + kLingerLimit;
        transport->lingerTimer = std::make_unique<asio::steady_timer>(ioContextOf(*transport->loop));
        armLingerTimer(transport, transport->lingerEnd);
        if (transport->reading) {
            // The read under way ends with operation_aborted, and its handler goes on from there.
            boost::system::error_code ignored;
            transport->socket()->cancel(ignored);
            return;
        }
        lingerWithoutReads(transport);
    }

    // No read of the stream's is under way any more.
    static void lingerWithoutReads(const std::shared_ptr<Transport>& transport) {
        if (transport->closed) return;
        if (!transport->tls || !transport->lingerCloseNotice) {
            shutWritingAndDrain(transport);
            return;
        }
        // Our notice only: the peer's is not waited for (it is dropped with the rest).
        SSL_set_shutdown(transport->tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
        transport->tls->async_shutdown([transport](const boost::system::error_code&) {
            if (!transport->closed) shutWritingAndDrain(transport);
        });
    }

    static void shutWritingAndDrain(const std::shared_ptr<Transport>& transport) {
        boost::system::error_code ignored;
        transport->socket()->shutdown(tcp::socket::shutdown_send, ignored);
        drain(transport);
    }

    // Plain reads below TLS: the peer's records are dropped unread.
    static void drain(const std::shared_ptr<Transport>& transport) {
        armLingerTimer(transport, std::min(std::chrono::steady_clock::now() + kLingerSilence, transport->lingerEnd));
        transport->socket()->async_read_some(asio::buffer(transport->readBuffer),
                                             [transport](const boost::system::error_code& error, std::size_t count) {
                                                 if (transport->closed) return;
                                                 if (error || count == 0) {
                                                     transport->close();  // the peer has closed its end too
                                                     return;
                                                 }
                                                 drain(transport);
                                             });
    }

    // Setting the time ends the wait before with operation_aborted; close() ends the last one.
    static void armLingerTimer(const std::shared_ptr<Transport>& transport, std::chrono::steady_clock::time_point when) {
        transport->lingerTimer->expires_at(when);
        transport->lingerTimer->async_wait([transport](const boost::system::error_code& error) {
            if (error != asio::error::operation_aborted) transport->close();
        });
    }
};

// A server's TLS handshake on a loop other than the stream's: the socket lives on that loop's
// io_context until the session is up, then leaves it for the stream's. Touched on that loop's
// thread only.
struct TovrinSocketStream::Handshake {
    std::shared_ptr<const void> heldUntilClosed;  // the transport's, while the socket is here
    std::unique_ptr<TLSSocket> tls;
    std::unique_ptr<asio::steady_timer> timer;

    void abort() {
        if (timer) timer->cancel();
        if (tls) {
            boost::system::error_code ignored;
            tls->next_layer().close(ignored);  // the handshake ends with operation_aborted
        }
        heldUntilClosed.reset();
    }
};

struct TovrinSocketStream::HandshakenSession {
    std::shared_ptr<const void> heldUntilClosed;  // the transport's, while the connection is on its way
    TLSSocket::Detached connection;
    const char* version = "";  // the protocol's name, a static string of OpenSSL
};

// --- Creation -----------------------------------------------------------------------------------------

TovrinSocketStream::TovrinSocketStream(PrivateTag, const std::string& pemCertificateFile, const std::string& pemCertificate,
                                       const std::string& privateKeyFile, const std::string& privateKeyPassphrase,
                                       const DelegatePointer& delegate)
    : pemCertificateFile_(pemCertificateFile),
      pemCertificate_(pemCertificate),
      privateKeyFile_(privateKeyFile),
      privateKeyPassphrase_(privateKeyPassphrase),
      description_(stringWithFormat("%@(%p)", kClassName, static_cast<const void*>(this))),
      delegate_(delegate),
      accumulatedReadData_(std::make_unique<ByteBuffer>()),
      accumulatedWriteData_(std::make_unique<ByteBuffer>()),
      transport_(std::make_shared<Transport>()) {}

TovrinSocketStream::~TovrinSocketStream() {
    std::shared_ptr<ResolveHostnameOperation> resolving = std::move(resolveOperation_);
    if (resolving) ResolveHostnameOperationQueue::cancelResolveHostnameOperation(resolving);
    // A descriptor that never reached the run loop's socket is still ours.
    if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
    if (transport_ && transport_->loop) {
        transport_->loop->perform([transport = transport_] { transport->close(); });
    }
}

std::shared_ptr<TovrinSocketStream> TovrinSocketStream::initWithSSLClientCertificateFile(
    const std::string& pemCertificateFile, const std::string& pemCertificate, const std::string& privateKeyFile,
    const std::string& privateKeyPassphrase, const DelegatePointer& delegate, Error* error) {
    if (!delegate) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: missing delegate", kClassName);
        Error::set(error, errorDomain, TovrinSocketStreamStatusConnectionFailed, "missing delegate");
        return nullptr;
    }
    auto stream = std::make_shared<TovrinSocketStream>(PrivateTag{}, pemCertificateFile, pemCertificate, privateKeyFile,
                                                       privateKeyPassphrase, delegate);
    stream->weakWrapper_ = WeakWrapper<TovrinSocketStream>::weakWrapperForObject(stream);
    stream->transport_->weakWrapper = stream->weakWrapper_;
    return stream;
}

std::shared_ptr<TovrinSocketStream> TovrinSocketStream::initWithHost(const std::string& host, std::int32_t port,
                                                                     const std::string& sslClientCertificate, bool useSSL,
                                                                     const DelegatePointer& delegate,
                                                                     const TovrinSocketStreamPeerVerification& verification,
                                                                     Error* error) {
    if (host.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: missing host", kClassName);
        Error::set(error, errorDomain, TovrinSocketStreamStatusConnectionFailed, "missing host");
        return nullptr;
    }
    auto stream = initWithSSLClientCertificateFile("", sslClientCertificate, "", "", delegate, error);
    if (!stream) return nullptr;
    stream->connectHost_ = host;
    stream->connectPort_ = port;
    stream->useSSL_ = useSSL;
    stream->verification_ = verification;
    if (!stream->validateClientEndpoint(error)) return nullptr;
    stream->configureConnectIPs();
    if (!stream->configureSocket(error)) return nullptr;
    return stream;
}

std::shared_ptr<TovrinSocketStream> TovrinSocketStream::initWithHost(const std::string& host, std::int32_t port,
                                                                     const std::string& sslClientCertificate,
                                                                     const DelegatePointer& delegate, Error* error) {
    return initWithHost(host, port, sslClientCertificate, !sslClientCertificate.empty(), delegate, {}, error);
}

std::shared_ptr<TovrinSocketStream> TovrinSocketStream::initWithHostUseSSL(const std::string& host, std::int32_t port,
                                                                           bool useSSL, const DelegatePointer& delegate,
                                                                           const TovrinSocketStreamPeerVerification& verification,
                                                                           Error* error) {
    return initWithHost(host, port, "", useSSL, delegate, verification, error);
}

std::shared_ptr<TovrinSocketStream> TovrinSocketStream::initWithNative(int fileDescriptor,
                                                                       const std::string& sslClientCertificateFile,
                                                                       const std::string& sslPrivateKeyFile,
                                                                       const std::string& sslPrivateKeyPassphrase,
                                                                       const DelegatePointer& delegate, Error* error) {
    return initWithAcceptedDescriptor(fileDescriptor, sslClientCertificateFile, sslPrivateKeyFile, sslPrivateKeyPassphrase, nullptr,
                                      delegate, error);
}

std::shared_ptr<TovrinSocketStream> TovrinSocketStream::initWithNative(int fileDescriptor,
                                                                       std::shared_ptr<const TovrinServerTLSContext> serverContext,
                                                                       const DelegatePointer& delegate, Error* error) {
    const std::string certificateFile = serverContext ? serverContext->certificateFile() : std::string();
    const std::string privateKeyFile = serverContext ? serverContext->privateKeyFile() : std::string();
    return initWithAcceptedDescriptor(fileDescriptor, certificateFile, privateKeyFile, "", std::move(serverContext), delegate, error);
}

std::shared_ptr<TovrinSocketStream> TovrinSocketStream::initWithAcceptedDescriptor(
    int fileDescriptor, const std::string& certificateFile, const std::string& privateKeyFile, const std::string& privateKeyPassphrase,
    std::shared_ptr<const TovrinServerTLSContext> serverContext, const DelegatePointer& delegate, Error* error) {
    if (fileDescriptor < 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: bad file descriptor", kClassName);
        Error::set(error, errorDomain, TovrinSocketStreamStatusConnectionFailed, "bad file descriptor");
        return nullptr;
    }
    // "a.b.c.d:port"; anything else (no peer, an IPv6 peer, port 0) is refused.
    std::string host;
    std::int32_t port = 0;
    if (const auto peer = SocketHelper::peerAddressStringFromSocket(fileDescriptor)) {
        const std::size_t colon = peer->find(':');
        if (colon != std::string::npos && peer->find(':', colon + 1) == std::string::npos) {
            host = peer->substr(0, colon);
            TovrinNetwork::isValidPortString(std::string_view(*peer).substr(colon + 1), &port);
        }
    }
    if (host.empty() || port == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: invalid address", kClassName);
        Error::set(error, errorDomain, TovrinSocketStreamStatusConnectionFailed, "invalid address");
        return nullptr;
    }

    auto stream = initWithSSLClientCertificateFile(certificateFile, "", privateKeyFile, privateKeyPassphrase, delegate, error);
    if (!stream) return nullptr;
    stream->serverContext_ = std::move(serverContext);
    stream->fileDescriptor_ = fileDescriptor;  // from here on the stream closes it
    stream->serverEnabled_ = true;
    stream->connectHost_ = host;
    stream->connectPort_ = port;
    stream->configureConnectIPs();
    if (!stream->configureSocket(error)) return nullptr;
    return stream;
}

bool TovrinSocketStream::fail(Error* error, int code, const std::string& message) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: %@", description_, message);
    Error::set(error, errorDomain, code, message);
    return false;
}

bool TovrinSocketStream::validateClientEndpoint(Error* error) {
    const bool parsable = TovrinNetwork::isValidIPV4AddressString(connectHost_) || isIPv6AddressText(connectHost_) ||
                          isHostNameText(connectHost_);
    if (!parsable) {
        return fail(error, TovrinSocketStreamStatusConnectionFailed, stringWithFormat("invalid host \"%@\"", connectHost_));
    }
    if (connectPort_ < 1 || connectPort_ > 65535) {
        return fail(error, TovrinSocketStreamStatusConnectionFailed, stringWithFormat("invalid port %d", connectPort_));
    }
    return true;
}

void TovrinSocketStream::configureConnectIPs() {
    std::lock_guard lock(mutex_);
    connectIP_.clear();
    connectIP6_.clear();
    if (TovrinNetwork::isIPV6OnlyNetwork()) return;
    if (TovrinNetwork::isValidIPV4AddressString(connectHost_)) {
        connectIP_ = connectHost_;
    } else if (isIPv6AddressText(connectHost_)) {
        connectIP6_ = connectHost_;  // a literal needs no lookup
    }
}

bool TovrinSocketStream::configureSocket(Error* error) {
    if (transport_->socket()) return true;
    if (sslEnabled() && !transport_->sslContext && !configureSSL(error)) return false;

    if (!serverEnabled_) {
        if (fileDescriptor_ >= 0) return true;  // made at creation for a numeric host
        const auto address = connectAddress();
        if (!address) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: deferring socket configuration until after name resolution %@",
                             description_, connectHost_);
            return true;
        }
        const bool ipv4 = !connectIP().empty();
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: connect using IPv%@ socket", description_, ipv4 ? "4" : "6");
        const int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(error, TovrinSocketStreamStatusConnectionFailed, "error creating socket");
        fileDescriptor_ = fd;
    }

    const int flags = fcntl(fileDescriptor_, F_GETFL, 0);
    if (flags < 0) {
        return fail(error, TovrinSocketStreamStatusConnectionFailed,
                    stringWithFormat("connect: error %d reading socket flags", errno));
    }
    if (fcntl(fileDescriptor_, F_SETFL, flags | O_NONBLOCK) < 0) {
        return fail(error, TovrinSocketStreamStatusConnectionFailed,
                    stringWithFormat("connect: error %d setting socket non-blocking", errno));
    }
    // Writes to a closed connection give EPIPE instead of a signal: the socket layer sends with
    // MSG_NOSIGNAL (Linux has no SO_NOSIGPIPE).
    sockFD_ = fileDescriptor_;
    if (serverEnabled_) connectComplete();
    return true;
}

bool TovrinSocketStream::configureSSL(Error* error) {
    const int code = TovrinSocketStreamStatusSSLConnectionError;
    if (serverEnabled_) {
        if (!serverContext_) {
            Error built;
            serverContext_ = TovrinServerTLSContext::contextWithFiles(pemCertificateFile_, privateKeyFile_, privateKeyPassphrase_, &built);
            if (!serverContext_) return fail(error, code, built.description);
        }
        // The stream's own reference to the shared context, which the asio context releases.
        SSL_CTX_up_ref(serverContext_->nativeHandle());
        transport_->sslContext = std::make_unique<asio::ssl::context>(serverContext_->nativeHandle());
        return true;
    }

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return fail(error, code, "error creating ssl context");
    transport_->sslContext = std::make_unique<asio::ssl::context>(context);  // owns it from here
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    if (!(SSL_CTX_get_mode(context) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER)) {
        return fail(error, code, "error setting SSL option: SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER");
    }

    if (!pemCertificate_.empty()) {
        OpenSSLBIO bio(BIO_new(BIO_s_mem()));
        if (!bio) return fail(error, code, "unable to create memory BIO");
        if (BIO_write(bio.get(), pemCertificate_.data(), static_cast<int>(pemCertificate_.size())) !=
            static_cast<int>(pemCertificate_.size())) {
            return fail(error, code, "BIO write failed");
        }
        OpenSSLCertificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) return fail(error, code, "failed to import pem certificate");
        transport_->expectedKey.reset(X509_get_pubkey(certificate.get()));
        if (!transport_->expectedKey) return fail(error, code, "failed to get expected certificate public key");
    }
    if (verification_.verifyChainAndHost) {
        const std::string& roots = verification_.trustedCertificatesFile;
        ERR_clear_error();
        const int loaded = roots.empty() ? SSL_CTX_set_default_verify_paths(context)
                                         : SSL_CTX_load_verify_locations(context, roots.c_str(), nullptr);
        if (loaded != 1) {
            return fail(error, code,
                        stringWithFormat("error loading trusted certificates %@: %@", roots.empty() ? "(system)" : roots,
                                         openSSLErrorText()));
        }
    }
    if (transport_->expectedKey || verification_.verifyChainAndHost) {
        // Replaces the library's chain check by ours; a rejection ends the handshake with an alert.
        SSL_CTX_set_cert_verify_callback(context, sslVerifyCallback, transport_->weakWrapper.get());
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    return true;
}

// --- Scheduling and connecting -----------------------------------------------------------------------

void TovrinSocketStream::scheduleOnRunLoop(RunLoop* runLoop) {
    RunLoop& chosen = runLoop ? *runLoop : RunLoop::main();
    {
        std::lock_guard lock(mutex_);
        if (runLoop_ || connectionCancelled_) return;
        runLoop_ = chosen.shared_from_this();
        transport_->loop = runLoop_;
    }
    chosen.perform([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->start();
    });
}

void TovrinSocketStream::scheduleOnRunLoop(RunLoop* runLoop, RunLoop* handshakeLoop) {
    RunLoop& chosen = runLoop ? *runLoop : RunLoop::main();
    if (!handshakeLoop || handshakeLoop == &chosen || !serverEnabled_ || !sslEnabled()) {
        scheduleOnRunLoop(&chosen);
        return;
    }
    int descriptor = -1;
    std::shared_ptr<const void> heldUntilClosed;
    {
        std::lock_guard lock(mutex_);
        if (runLoop_ || connectionCancelled_) return;
        runLoop_ = chosen.shared_from_this();
        transport_->loop = runLoop_;
        handshakeLoop_ = handshakeLoop->shared_from_this();
        descriptor = std::exchange(fileDescriptor_, -1);  // the handshake's until the session is up
        heldUntilClosed = transport_->heldUntilClosed;
    }
    // Closed with the task when the loop ends without running it, and only then let go of.
    const std::shared_ptr<int> owned(new int(descriptor), [heldUntilClosed](int* fd) {
        if (*fd >= 0) ::close(*fd);
        delete fd;
    });
    handshakeLoop->perform([weak = weak_from_this(), owned, heldUntilClosed] {
        RunLoop* loop = RunLoop::current();
        if (auto self = weak.lock(); self && loop) self->handshakeOn(*loop, std::exchange(*owned, -1), heldUntilClosed);
    });
}

std::shared_ptr<RunLoop> TovrinSocketStream::runLoop() const {
    std::lock_guard lock(mutex_);
    return runLoop_;
}

bool TovrinSocketStream::beginOnLoop() {
    if (connectionCancelled_) return false;
    {
        std::lock_guard lock(mutex_);
        loopDelegate_ = delegate_;
    }
    loopThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (overflowed_) {
        writeBufferOverflowed();
        return false;
    }
    return true;
}

void TovrinSocketStream::start() {
    if (!beginOnLoop()) return;
    if (!serverEnabled_) {
        startConnectTimer();
        connect();
        return;
    }
    if (!attachSocket()) {
        connectionFailed_ = true;
        notifyDelegateError(TovrinSocketStreamStatusConnectionFailed);
        return;
    }
    if (sslEnabled()) {
        startConnectTimer();
        connectSSL();
    } else {
        streamDidOpen();
    }
}

void TovrinSocketStream::startConnectTimer() {
    Transport& t = *transport_;
    if (limits_.connectTimeout <= 0 || !t.loop || t.closed) return;
    t.connectTimer = std::make_unique<asio::steady_timer>(ioContextOf(*t.loop), durationOfSeconds(limits_.connectTimeout));
    t.connectTimer->async_wait([transport = transport_, weak = weak_from_this()](const boost::system::error_code& error) {
        if (error == asio::error::operation_aborted || transport->closed) return;
        if (auto self = weak.lock()) self->connectTimedOut();
    });
}

// A connection attempt that failed by itself is reported once: no time-out follows it.
void TovrinSocketStream::stopConnectTimer() {
    if (transport_ && transport_->connectTimer) transport_->connectTimer->cancel();
}

void TovrinSocketStream::connectTimedOut() {
    if (connectionCancelled_ || !transport_ || transport_->open || transport_->closed) return;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: %@ timed out after %g seconds", description_,
                     serverEnabled_ ? "ssl handshake" : "connect", limits_.connectTimeout);
    std::shared_ptr<ResolveHostnameOperation> resolving;
    {
        std::lock_guard lock(mutex_);
        resolving = std::move(resolveOperation_);
        resolveOperation_.reset();
    }
    if (resolving) ResolveHostnameOperationQueue::cancelResolveHostnameOperation(resolving);
    connectionFailed_ = true;
    sockFD_ = -1;
    transport_->close();
    notifyDelegateError(TovrinSocketStreamStatusTimedOut);
}

bool TovrinSocketStream::attachSocket() {
    Transport& t = *transport_;
    asio::io_context& io = ioContextOf(*t.loop);
    if (sslEnabled()) {
        t.tls = TLSSocket::make(io, t.sslContext->native_handle());
        if (!t.tls) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: error creating ssl handle: %@", description_, openSSLErrorText());
            return false;
        }
    } else {
        t.plain = std::make_unique<tcp::socket>(io);
    }

    boost::system::error_code error;
    t.socket()->assign(isIPv6Socket(fileDescriptor_, connectIP().empty()) ? tcp::v6() : tcp::v4(), fileDescriptor_, error);
    if (error) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: error creating socket from native %d", description_, fileDescriptor_);
        ::close(fileDescriptor_);
        fileDescriptor_ = -1;
        sockFD_ = -1;
        return false;
    }
    fileDescriptor_ = -1;  // the run loop's socket owns it now
    t.prepareReadBuffer();

    if (t.tls && !serverEnabled_) {
        SSL* ssl = t.tls->native_handle();
        const bool numericHost = !connectIP().empty() ? connectHost_ == connectIP() : isIPv6AddressText(connectHost_);
        bool configured = true;
        if (!numericHost) configured = SSL_set_tlsext_host_name(ssl, connectHost_.c_str()) == 1;
        if (configured && verification_.verifyChainAndHost) {
            configured = numericHost ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), connectHost_.c_str()) == 1
                                     : SSL_set1_host(ssl, connectHost_.c_str()) == 1;
        }
        if (!configured) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: error setting the server name %@", description_, connectHost_);
            t.close();
            sockFD_ = -1;
            return false;
        }
    }
    return true;
}

void TovrinSocketStream::connect() {
    if (connectionCancelled_ || connected_ || !transport_ || transport_->closed) return;
    if (connectionFailed_) {
        notifyDelegateError(TovrinSocketStreamStatusWriteError);
        return;
    }
    const auto address = connectAddress();
    if (!address) {
        resolveHostname();
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: opening connection to %@:%d", description_, *address, connectPort_);

    boost::system::error_code parseError;
    const asio::ip::address ip = asio::ip::make_address(*address, parseError);
    if (parseError) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: invalid ipv6 address %@", description_, *address);
    }
    // The delegate hears of a socket that cannot be set up now, rather than at a connect that never comes.
    if (parseError || !configureSocket(nullptr) || !attachSocket()) {
        connectionFailed_ = true;
        notifyDelegateError(TovrinSocketStreamStatusConnectionFailed);
        return;
    }

    connectComplete();
    auto transport = transport_;
    transport->socket()->async_connect(
        tcp::endpoint(ip, static_cast<unsigned short>(connectPort_)),
        [transport, weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || self->connectionCancelled_ || transport->closed || error == asio::error::operation_aborted) return;
            if (error) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: socket connect failed with error: %@", self->description_,
                                 TovrinNetwork::stringForSocketError(errnoValueOf(error)));
                self->stopConnectTimer();
                self->notifyDelegateError(TovrinSocketStreamStatusConnectionFailed);
                return;
            }
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: connected to %@:%d", self->description_,
                             self->connectAddress().value_or(""), self->connectPort_);
            if (self->sslEnabled()) {
                self->connectSSL();
            } else {
                self->streamDidOpen();
            }
        });
}

void TovrinSocketStream::connectComplete() { connected_ = true; }

void TovrinSocketStream::resolveHostname() {
    std::shared_ptr<RunLoop> loop = runLoop();
    if (!loop) return;
    {
        std::lock_guard lock(mutex_);
        if (resolveOperation_) return;  // one lookup at a time
    }
    auto weak = weak_from_this();
    auto operation = ResolveHostnameOperation::initWithHostname(
        connectHost_,
        [weak, loop](ResolveHostnameOperation& resolved, const std::optional<std::string>& ipv4,
                     const std::optional<std::string>& ipv6) {
            loop->perform([weak, which = &resolved, ipv4, ipv6] {
                if (auto self = weak.lock()) self->didResolveHostname(which, ipv4, ipv6);
            });
        },
        [weak, loop](ResolveHostnameOperation& failed) {
            loop->perform([weak, which = &failed] {
                if (auto self = weak.lock()) self->didFailToResolveHostname(which);
            });
        });
    {
        std::lock_guard lock(mutex_);
        resolveOperation_ = operation;
    }
    ResolveHostnameOperationQueue::resolveHostname(operation);
}

void TovrinSocketStream::didResolveHostname(const ResolveHostnameOperation* operation, const std::optional<std::string>& ipv4,
                                            const std::optional<std::string>& ipv6) {
    {
        std::lock_guard lock(mutex_);
        if (operation != resolveOperation_.get()) return;  // a stale answer
        resolveOperation_.reset();
        if (ipv4 && !ipv4->empty()) {
            connectIP_ = *ipv4;
        } else if (ipv6 && !ipv6->empty()) {
            connectIP6_ = *ipv6;
        }
    }
    connect();
}

void TovrinSocketStream::didFailToResolveHostname(const ResolveHostnameOperation* operation) {
    {
        std::lock_guard lock(mutex_);
        if (operation != resolveOperation_.get()) return;
        resolveOperation_.reset();  // a later connect resolves again
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: failed to resolve hostname %@", description_, connectHost_);
    stopConnectTimer();
    notifyDelegateError(TovrinSocketStreamStatusConnectionFailed);
}

// --- TLS handshake and the peer check -----------------------------------------------------------------

void TovrinSocketStream::connectSSL() {
    if (connectionCancelled_ || !sslEnabled() || sslCompleted_) return;
    auto transport = transport_;
    if (transport->handshaking || !transport->tls) return;
    transport->handshaking = true;
    const auto role = serverEnabled_ ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
    transport->tls->async_handshake(role, [transport, weak = weak_from_this()](const boost::system::error_code& error) {
        transport->handshaking = false;
        auto self = weak.lock();
        if (!self || self->connectionCancelled_ || transport->closed || error == asio::error::operation_aborted) return;
        if (!error && !self->sslCertificateValidationDidFail_) {
            self->handshakeCompleted(SSL_get_version(transport->tls->native_handle()));
            return;
        }
        int errnoValue = errnoValueOf(error);
        if (self->sslCertificateValidationDidFail_) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: overriding SSL error: %d, errno value: %@", self->description_,
                             error.value(), stringWithErrnoValue(ECANCELED));
            errnoValue = ECANCELED;
        }
        logHandshakeFailure(self->description_, error, errnoValue);
        self->stopConnectTimer();
        self->notifyDelegateError(TovrinSocketStreamStatusSSLConnectionError);
    });
}

void TovrinSocketStream::handshakeCompleted(const char* version) {
    sslCompleted_ = true;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: ssl handshake complete: %s", description_, version);
    streamDidOpen();
}

// On the handshake's loop; what follows the handshake goes to the stream's.
void TovrinSocketStream::handshakeOn(RunLoop& loop, int descriptor, std::shared_ptr<const void> heldUntilClosed) {
    const auto onStreamLoop = [weak = weak_from_this()](std::function<void(TovrinSocketStream&)> work) {
        auto self = weak.lock();
        if (std::shared_ptr<RunLoop> streamLoop = self ? self->runLoop() : nullptr) {
            streamLoop->perform([weak, work = std::move(work)] {
                if (auto self = weak.lock()) work(*self);
            });
        }
    };
    auto handshake = std::make_shared<Handshake>();
    handshake->heldUntilClosed = std::move(heldUntilClosed);
    handshake->tls = TLSSocket::make(ioContextOf(loop), serverContext_->nativeHandle());
    boost::system::error_code error;
    if (handshake->tls) {
        handshake->tls->next_layer().assign(isIPv6Socket(descriptor, false) ? tcp::v6() : tcp::v4(), descriptor, error);
    }
    if (!handshake->tls || error) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: error creating ssl handle: %@", description_, openSSLErrorText());
        ::close(descriptor);
        onStreamLoop([](TovrinSocketStream& stream) {
            stream.connectionFailed_ = true;
            stream.notifyDelegateError(TovrinSocketStreamStatusConnectionFailed);
        });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        handshake_ = handshake;
    }
    if (connectionCancelled_) {  // invalidated before it could reach this handshake
        handshake->abort();
        return;
    }
    if (limits_.connectTimeout > 0) {
        handshake->timer = std::make_unique<asio::steady_timer>(ioContextOf(loop), durationOfSeconds(limits_.connectTimeout));
        handshake->timer->async_wait([handshake, onStreamLoop](const boost::system::error_code& waited) {
            if (waited == asio::error::operation_aborted) return;
            handshake->abort();
            onStreamLoop([](TovrinSocketStream& stream) { stream.connectTimedOut(); });
        });
    }
    handshake->tls->async_handshake(asio::ssl::stream_base::server, [handshake, onStreamLoop, weak = weak_from_this()](
                                                                        const boost::system::error_code& outcome) {
        if (handshake->timer) handshake->timer->cancel();
        auto self = weak.lock();
        if (!self || self->connectionCancelled_ || outcome == asio::error::operation_aborted) return;
        if (outcome) {
            logHandshakeFailure(self->description_, outcome, errnoValueOf(outcome));
            onStreamLoop([](TovrinSocketStream& stream) { stream.notifyDelegateError(TovrinSocketStreamStatusSSLConnectionError); });
            return;
        }
        auto session = std::make_shared<HandshakenSession>();
        session->heldUntilClosed = handshake->heldUntilClosed;
        session->version = SSL_get_version(handshake->tls->native_handle());
        session->connection = handshake->tls->detach();
        onStreamLoop([session](TovrinSocketStream& stream) { stream.openHandshaken(*session); });
    });
}

void TovrinSocketStream::openHandshaken(HandshakenSession& session) {
    if (!transport_ || transport_->closed || !beginOnLoop()) return;  // the session closes with its holder
    Transport& t = *transport_;
    t.tls = TLSSocket::adopt(ioContextOf(*t.loop), std::move(session.connection));
    if (!t.tls) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: error moving the connection to its run loop", description_);
        connectionFailed_ = true;
        notifyDelegateError(TovrinSocketStreamStatusConnectionFailed);
        return;
    }
    t.prepareReadBuffer();
    handshakeCompleted(session.version);
}

int TovrinSocketStream::sslVerifyCallback(x509_store_ctx_st* storeContext, void* argument) {
    auto* wrapper = static_cast<WeakWrapper<TovrinSocketStream>*>(argument);
    const std::shared_ptr<TovrinSocketStream> stream = wrapper ? wrapper->obj() : nullptr;
    if (!stream) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: missing socket stream object for arg %p", kClassName, argument);
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    if (stream->isCancelled()) {
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    const int result = stream->verifyCertificateForX509StoreContext(storeContext);
    if (result != 1) {
        stream->sslCertificateValidationDidFail_ = true;
        if (X509_STORE_CTX_get_error(storeContext) == X509_V_OK) X509_STORE_CTX_set_error(storeContext, X509_V_ERR_CERT_REJECTED);
    }
    return result;
}

int TovrinSocketStream::verifyCertificateForX509StoreContext(x509_store_ctx_st* storeContext) {
    if (connectionCancelled_) return 0;
    EVP_PKEY* expected = transport_->expectedKey.get();
    if (!expected && !verification_.verifyChainAndHost) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: SSL peer certificate validation bypassed", description_);
        return 1;
    }
    X509* peer = X509_STORE_CTX_get0_cert(storeContext);
    if (!peer) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: missing peer certificate", description_);
        return 0;
    }
    if (verification_.verifyChainAndHost && X509_verify_cert(storeContext) != 1) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: SSL peer certificate verification failed: %s", description_,
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(storeContext)));
        return 0;
    }
    if (!expected) return 1;

    EVP_PKEY* peerKey = X509_get0_pubkey(peer);
    if (!peerKey) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: failed to get peer certificate public key", description_);
        return 0;
    }
    switch (EVP_PKEY_eq(peerKey, expected)) {
        case 1:
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: SSL peer certificate validated successfully", description_);
            return 1;
        case 0:
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: SSL peer certificate validation failed, key mismatch", description_);
            return 0;
        case -1:
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: SSL peer certificate validation failed, wrong key type", description_);
            return 0;
        case -2:
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: SSL peer certificate validation failed, operation not supported",
                             description_);
            return 0;
        default:
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: SSL peer certificate validation failed, unknown error", description_);
            return 0;
    }
}

// --- Reading and writing ------------------------------------------------------------------------------

void TovrinSocketStream::streamDidOpen() {
    if (connectionCancelled_) return;
    transport_->open = true;
    stopConnectTimer();
    readDataInternal();
    // A client's first report of space is its sign that the connection is ready; a TLS server
    // writes only what was queued during the handshake.
    if (!serverEnabled_ || !sslEnabled() || pendingWriteLength() > 0) writeDataInternal();
}

void TovrinSocketStream::readDataInternal() {
    auto transport = transport_;
    if (connectionCancelled_ || !transport || !transport->open || transport->reading) return;
    if (readPausedByOwner_ || readPausedByLimit_) return;
    transport->reading = true;
    auto handler = [transport, weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
        transport->reading = false;
        if (transport->lingering) {
            Transport::lingerWithoutReads(transport);  // what this read brought is dropped
            return;
        }
        auto self = weak.lock();
        if (!self || transport->closed || self->connectionCancelled_ || error == asio::error::operation_aborted) return;
        if (!error && count > 0) {
            // No read starts on this loop before the handler returns: the buffer holds still meanwhile.
            self->deliverReceivedData(std::span<const std::uint8_t>(transport->readBuffer.data(), count));
            transport->fitReadBuffer(count);
            const std::size_t mark = self->limits_.readHighWaterMark;
            if (self->accumulatedReadData_->size() >= mark) {
                // The owner has not taken what it has: no more until it does (readData resumes).
                self->readPausedByLimit_ = true;
                // It may have taken it in between, seeing no pause to lift.
                if (self->accumulatedReadData_->size() >= mark || !self->readPausedByLimit_.exchange(false)) return;
            }
            self->readDataInternal();
            return;
        }
        // Reading stops here: the connection is over, the delegate decides what follows.
        if (transport->tls) {
            // A close notice ends the stream cleanly; a connection cut without one is a read error,
            // but an ordinary one (many peers just close their socket): no error line for it.
            if (error == asio::error::eof) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: connection closed by remote host (ssl)", self->description_);
                self->notifyDelegateError(TovrinSocketStreamStatusConnectionClosedByRemoteHost);
                return;
            }
            if (error == asio::ssl::error::stream_truncated) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: connection closed by remote host without close notify (ssl)",
                                 self->description_);
                self->notifyDelegateError(TovrinSocketStreamStatusReadError);
                return;
            }
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: ssl read failed: %@, errno: %@", self->description_,
                             sslErrorText(error), stringWithErrnoValue(errnoValueOf(error)));
            self->notifyDelegateError(TovrinSocketStreamStatusReadError);
        } else {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: connection closed by remote host (%@)", self->description_,
                             error.message());
            self->notifyDelegateError(TovrinSocketStreamStatusConnectionClosedByRemoteHost);
        }
    };
    if (transport->tls) {
        transport->tls->async_read_some(asio::buffer(transport->readBuffer), std::move(handler));
    } else {
        transport->plain->async_read_some(asio::buffer(transport->readBuffer), std::move(handler));
    }
}

void TovrinSocketStream::writeDataInternal() {
    auto transport = transport_;
    if (connectionCancelled_ || !transport || !transport->open || transport->writing) return;
    accumulatedWriteData_->copyFront(writeChunkSize, transport->writeChunk);
    if (transport->writeChunk.empty()) {
        notifyDelegateHasSpaceAvailable();
        return;
    }
    transport->writing = true;
    auto handler = [transport, weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
        transport->writing = false;
        auto self = weak.lock();
        if (!self || transport->closed || self->connectionCancelled_ || error == asio::error::operation_aborted) return;
        if (!error && count > 0) {
            self->accumulatedWriteData_->consume(count);
            self->writeDataInternal();
            return;
        }
        const std::string& description = self->description_;
        if (transport->tls) {
            if (error == asio::error::eof) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: connection closed by remote host (ssl)", description);
                self->notifyDelegateError(TovrinSocketStreamStatusConnectionClosedByRemoteHost);
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: ssl write failed: %@, errno: %@", description,
                                 sslErrorText(error), stringWithErrnoValue(errnoValueOf(error)));
                self->notifyDelegateError(TovrinSocketStreamStatusWriteError);
            }
            return;
        }
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: write failed %@", description,
                         stringWithErrnoValue(errnoValueOf(error)));
        if (error == asio::error::connection_reset) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: connection closed by remote host", description);
            self->notifyDelegateError(TovrinSocketStreamStatusConnectionClosedByRemoteHost);
        } else {
            self->notifyDelegateError(TovrinSocketStreamStatusWriteError);
        }
    };
    if (transport->tls) {
        transport->tls->async_write_some(asio::buffer(transport->writeChunk), std::move(handler));
    } else {
        transport->plain->async_write_some(asio::buffer(transport->writeChunk), std::move(handler));
    }
}

bool TovrinSocketStream::writeData(std::span<const std::uint8_t> data, SpaceReport report) {
    if (data.empty()) return true;
    if (overflowed_) return false;
    if (data.size() > limits_.maximumPendingWriteLength ||
        accumulatedWriteData_->size() > limits_.maximumPendingWriteLength - data.size()) {
        if (overflowed_.exchange(true)) return false;
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "%@: write buffer full: %lu bytes pending, %lu more refused (limit %lu)",
                         description_, accumulatedWriteData_->size(), data.size(), limits_.maximumPendingWriteLength);
        // Before scheduling, start() reports it.
        if (std::shared_ptr<RunLoop> loop = runLoop()) {
            loop->perform([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->writeBufferOverflowed();
            });
        }
        return false;
    }
    // On the loop's own thread they go out now, without a turn of the loop (a button press's
    // command, then its reply, an event to each of its streams); from other threads, one wake-up
    // at a time.
    if (loopThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        const std::size_t written = writeAtOnce(data, report);
        if (written == data.size()) return true;
        accumulatedWriteData_->append(data.subspan(written));
        writeDataInternal();
        return true;
    }
    accumulatedWriteData_->append(data);
    std::shared_ptr<RunLoop> loop = runLoop();
    if (!loop) return true;  // before scheduling, the bytes simply wait for the connection
    if (loop->isCurrent()) {
        writeDataInternal();
        return true;
    }
    if (writeKickPending_.exchange(true)) return true;
    loop->perform([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->writeKickPending_ = false;
        self->writeDataInternal();
    });
    return true;
}

// Bytes the socket takes within the call (a TLS record, or plain bytes) go straight from the
// caller's, with no copy into the buffer and no turn of the loop for their completion: an event
// costs this once per stream, a press's answer once per press. The report of space follows on the
// loop's next turn, as after any write, unless the writer asked for it only after waiting: the turn
// would then be the one the loop takes per write. A failed send writes nothing here: the buffered
// way meets the fault and reports it as it reports any.
std::size_t TovrinSocketStream::writeAtOnce(std::span<const std::uint8_t> data, SpaceReport report) {
    Transport* const transport = transport_.get();
    if (connectionCancelled_ || !transport || !(transport->tls || transport->plain) || !transport->open || transport->writing ||
        transport->closed || accumulatedWriteData_->size() > 0)
        return 0;
    // At most a chunk, as the buffered way writes: a record that has to wait is then written again
    // from the buffer with the same bytes first and no fewer of them.
    const std::size_t chunk = std::min(data.size(), writeChunkSize);
    std::size_t written = 0;
    if (transport->tls) {
        written = transport->tls->write_some_now(asio::buffer(data.data(), chunk));
    } else if (transport->plain->is_open()) {
        const ssize_t sent = ::send(transport->plain->native_handle(), data.data(), chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
        written = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }
    if (written == data.size() && report == SpaceReport::afterEveryWrite) {
        asio::post(ioContextOf(*transport->loop), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->writeDataInternal();
        });
    }
    return written;
}

void TovrinSocketStream::writeBufferOverflowed() {
    if (connectionCancelled_ || !transport_) return;
    accumulatedWriteData_->takeAll();
    sockFD_ = -1;
    transport_->close();
    notifyDelegateError(TovrinSocketStreamStatusWriteBufferFull);
}

bool TovrinSocketStream::hasSpaceAvailable() const { return pendingWriteLength() < limits_.writeHighWaterMark; }

Bytes TovrinSocketStream::readData() {
    Bytes taken = accumulatedReadData_->takeAll();
    if (readPausedByLimit_.exchange(false)) resumeReadingOnLoop();
    return taken;
}

std::size_t TovrinSocketStream::readDataAppendingTo(Bytes& buffer) {
    const std::size_t count = accumulatedReadData_->takeAllAppendingTo(buffer);
    if (readPausedByLimit_.exchange(false)) resumeReadingOnLoop();
    return count;
}

void TovrinSocketStream::pauseReading() { readPausedByOwner_ = true; }

void TovrinSocketStream::resumeReading() {
    if (readPausedByOwner_.exchange(false)) resumeReadingOnLoop();
}

void TovrinSocketStream::resumeReadingOnLoop() {
    std::shared_ptr<RunLoop> loop = runLoop();
    if (!loop) return;
    loop->perform([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readDataInternal();
    });
}

std::size_t TovrinSocketStream::pendingWriteLength() const { return accumulatedWriteData_->size(); }

// --- Ending -------------------------------------------------------------------------------------------

void TovrinSocketStream::invalidate() { end(/*linger=*/false); }

void TovrinSocketStream::closeAfterLingering() { end(/*linger=*/true); }

void TovrinSocketStream::holdUntilClosed(std::shared_ptr<const void> token) {
    std::lock_guard lock(mutex_);
    if (transport_) transport_->heldUntilClosed = std::move(token);
}

void TovrinSocketStream::end(bool linger) {
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<Handshake> handshake;
    std::shared_ptr<RunLoop> handshakeLoop;
    {
        std::lock_guard lock(mutex_);
        if (connectionCancelled_) return;
        connectionCancelled_ = true;
        delegate_.reset();
        loop = runLoop_;
        handshake = handshake_.lock();
        handshakeLoop = handshakeLoop_.lock();
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "%@: invalidate", description_);
    if (handshake && handshakeLoop) handshakeLoop->perform([handshake] { handshake->abort(); });
    if (loop) {
        loop->perform([self = shared_from_this(), linger] { self->shutdown(linger); });
    } else {
        shutdown(/*linger=*/false);  // never scheduled: nothing of it lives on a run loop
    }
}

void TovrinSocketStream::shutdown(bool linger) {
    std::lock_guard shutdownLock(shutdownMutex_);
    std::shared_ptr<ResolveHostnameOperation> resolving;
    {
        std::lock_guard lock(mutex_);
        resolving = std::move(resolveOperation_);
        resolveOperation_.reset();
        runLoop_.reset();
    }
    loopThread_.store(std::thread::id(), std::memory_order_relaxed);
    if (resolving) ResolveHostnameOperationQueue::cancelResolveHostnameOperation(resolving);
    sockFD_ = -1;

    std::shared_ptr<Transport> transport;
    {
        // The stream lets go of its socket objects, which must not outlive their loop; pending
        // handlers keep them until they have run.
        std::lock_guard lock(mutex_);
        transport = std::move(transport_);
        transport_.reset();
    }
    if (!transport || transport->closed) return;
    if (!transport->socket()) {
        if (fileDescriptor_ >= 0) {
            ::close(fileDescriptor_);
            fileDescriptor_ = -1;
        }
        transport->close();  // its timers too: their handlers hold the transport, and it the loop
        return;
    }
    // Lingering needs an open connection whose written bytes have all gone to the socket.
    if (linger && transport->open && !transport->writing && accumulatedWriteData_->size() == 0) {
        Transport::startLingering(transport, /*closeNotice=*/transport->tls && sslCompleted_);
        return;
    }
    // A close notice goes out only between records: not while a write is under way.
    if (!transport->tls || !sslCompleted_ || transport->writing) {
        transport->close();
        return;
    }
    // Our notice only: the peer's is not waited for.
    SSL_set_shutdown(transport->tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
    transport->closeTimer = std::make_unique<asio::steady_timer>(ioContextOf(*transport->loop), kCloseNoticeGrace);
    transport->closeTimer->async_wait([transport](const boost::system::error_code& error) {
        if (error != asio::error::operation_aborted) transport->close();  // the peer takes nothing more
    });
    transport->tls->async_shutdown([transport, description = description_](const boost::system::error_code& error) {
        if (error && error != asio::error::operation_aborted) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSocket, "%@: shutdown: unexpected error shutting down SSL: %@, errno: %@",
                             description, sslErrorText(error), stringWithErrnoValue(errnoValueOf(error)));
        }
        transport->close();
    });
}

// --- Delegate -----------------------------------------------------------------------------------------

TovrinSocketStream::DelegatePointer TovrinSocketStream::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void TovrinSocketStream::deliverReceivedData(std::span<const std::uint8_t> data) {
    // Only the loop adds to the read buffer: empty now, it stays so while the delegate looks.
    const DelegatePointer delegate = connectionCancelled_ ? nullptr : loopDelegate_.lock();
    if (delegate && accumulatedReadData_->size() == 0 && delegate->tovrinSocketStreamTakeReceivedData(*this, data)) return;
    accumulatedReadData_->append(data);
    if (delegate && !connectionCancelled_) delegate->tovrinSocketStreamHasDataAvailable(*this);
}

void TovrinSocketStream::notifyDelegateHasSpaceAvailable() {
    if (connectionCancelled_) return;
    if (auto delegate = loopDelegate_.lock()) delegate->tovrinSocketStreamHasSpaceAvailable(*this);
}

void TovrinSocketStream::notifyDelegateError(int status) {
    if (connectionCancelled_) return;
    auto delegate = this->delegate();
    if (!delegate) return;
    delegate->tovrinSocketStream(*this, Error(errorDomain, status, stringForTovrinSocketStreamStatus(status)));
}

// --- Small accessors ------------------------------------------------------------------------------------

std::string TovrinSocketStream::stringForTovrinSocketStreamStatus(int status) {
    switch (status) {
        case TovrinSocketStreamStatusSuccess: return "Success";
        case TovrinSocketStreamStatusConnectionFailed: return "Connection failed";
        case TovrinSocketStreamStatusSSLConnectionError: return "SSL connection error";
        case TovrinSocketStreamStatusReadError: return "Read error";
        case TovrinSocketStreamStatusWriteError: return "Write error";
        case TovrinSocketStreamStatusConnectionClosedByRemoteHost: return "Connection closed by remote host";
        case TovrinSocketStreamStatusTimedOut: return "Connection timed out";
        case TovrinSocketStreamStatusWriteBufferFull: return "Write buffer full";
        default: return "<unknown>";
    }
}

bool TovrinSocketStream::sslEnabled() const { return !pemCertificateFile_.empty() || !pemCertificate_.empty() || useSSL_; }

std::string TovrinSocketStream::connectIP() const {
    std::lock_guard lock(mutex_);
    return connectIP_;
}

std::string TovrinSocketStream::connectIP6() const {
    std::lock_guard lock(mutex_);
    return connectIP6_;
}

std::optional<std::string> TovrinSocketStream::connectAddress() const {
    std::lock_guard lock(mutex_);
    if (!connectIP_.empty()) return connectIP_;
    if (!connectIP6_.empty()) return connectIP6_;
    return std::nullopt;
}
