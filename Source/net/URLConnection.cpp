/*
 * Sends one HTTP request over TCP or TLS and reports the response, or a failure and possible
 * retries, to a delegate or completion block. Public calls set atomic flags and post the work to
 * the run loop, where an attempt resolves the host, obtains a TLS context, connects, shakes hands,
 * then writes and reads side by side. The socket and buffer live in an Attempt, and handlers stop
 * once theirs is no longer current. An attempt ends in handleCompleteConnection or handleError;
 * cancelInternal ends the connection itself. The trusted certificates and the TLS context built
 * from them are shared process-wide under one mutex.
 */
#include "net/URLConnection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPMessage.h"
#include "net/HTTPMessageReader.h"
#include "net/HTTPText.h"
#include "net/HTTPTraceMasking.h"
#include "net/ResolveHostnameOperation.h"
#include "net/TovrinNetwork.h"
#include "net/URLConnectionHost.h"
#include "net/URLConnectionManager.h"
#include "platform/Compression.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kPlainReadLength = 65536;

// --- Trust ----------------------------------------------------------------------------------------

struct TrustStore {
    // Guards the cached TLS context as well as the path, so that a change of file and the drop of
    // the context built from the old file happen as one step.
    std::mutex mutex;
    std::string certificatesFile;  // empty: the system's default store
};

TrustStore& trustStore() {
    // Left undestroyed on purpose: a worker that is still building a context while the process
    // exits finds the mutex and the path intact.
    static TrustStore* const store = new TrustStore();  // lives for the whole process
    return *store;
}

// The certificates that verified peers must chain to, with one reference for the caller.
X509_STORE* loadTrustStore(const std::string& certificatesFile) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // An empty path selects OpenSSL's default locations. A failed load is logged and the store is
    // still returned, without those certificates, so the context can be built and the chain check
    // of a Verified peer works with what the store holds.
    const bool loaded = certificatesFile.empty() ? X509_STORE_set_default_paths(store) == 1
                                                 : X509_STORE_load_file(store, certificatesFile.c_str()) == 1;
    if (!loaded) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextURL, "URLConnection: unable to load trusted certificates %@",
                         certificatesFile.empty() ? std::string("(system)") : certificatesFile);
    }
    return store;
}

// Where an SSL handle keeps the weak wrapper of its connection, for the verification callback.
int tlsConnectionIndex() {
    // One slot number is reserved for the whole process, on first use. prepareTLS writes the slot
    // and certificateVerifyCallback reads it; a fresh index per call would make the two look in
    // different slots.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool isIPAddressText(const std::string& text) {
    boost::system::error_code ec;
    // Accepts bare literals such as "::1". Brackets are no problem here, because host_ comes from
    // URL::host(), which leaves them out.
    asio::ip::make_address(text, ec);
    return !ec;
}

std::string errorTextWithCategory(const boost::system::error_code& ec) {
    return stringWithFormat("%@ (%@)", ec.message(), ec.category().name());
}

// The peer's public key against that of the expected certificate; the reason for a refusal.
bool publicKeyMatches(X509* peer, const std::string& expectedPEM, const char** reason) {
    // Borrowed from the peer certificate, so it is not freed here. Comparing keys instead of whole
    // certificates lets a renewed certificate pass as long as it keeps its key.
    EVP_PKEY* peerKey = X509_get0_pubkey(peer);
    if (!peerKey) {
        *reason = "failed to get peer certificate public key";
        return false;
    }
    // The PEM text is read through a memory BIO, which has to be freed on both the write failure
    // and the normal path. PEM_read_bio_X509 returns a certificate of its own, so the BIO can go
    // before the comparison.
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) {
        *reason = "unable to create memory BIO";
        return false;
    }
    if (BIO_write(bio, expectedPEM.data(), static_cast<int>(expectedPEM.size())) != static_cast<int>(expectedPEM.size())) {
        BIO_free(bio);
        *reason = "BIO write failed";
        return false;
    }
    X509* expected = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!expected) {
        *reason = "failed to import expected certificate";
        return false;
    }
    EVP_PKEY* expectedKey = X509_get0_pubkey(expected);
    // The value -3 extends the results of EVP_PKEY_eq (1, 0, -1, -2) for a certificate that yields
    // no key. expectedKey belongs to the certificate, so the comparison has to come before
    // X509_free.
    const int result = expectedKey ? EVP_PKEY_eq(peerKey, expectedKey) : -3;
    X509_free(expected);
    switch (result) {
        case 1: return true;
        case 0: *reason = "SSL peer certificate validation failed, key mismatch"; break;
        case -1: *reason = "SSL peer certificate validation failed, wrong key type"; break;
        case -2: *reason = "SSL peer certificate validation failed, operation not supported"; break;
        case -3: *reason = "failed to get expected certificate public key"; break;
        default: *reason = "SSL peer certificate validation failed, unknown error"; break;
    }
    return false;
}

Bytes prefix(const Bytes& bytes, std::size_t limit) {
    // The limit is clamped to the size, so a limit of 128 on a 40-byte body gives the 40 bytes.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(limit, bytes.size())));
}

std::string_view textOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool diagnosticsTrace() {
    const URLConnectionHost& host = URLConnectionHost::current();
    return host.collectingDiagnostics() || host.isDebugBuild();
}

// Trust stores being read on workers. OpenSSL frees its tables at exit, under a read still going
// on: the process's exit waits for the reads (briefly), and none starts once it has begun.
struct TrustReads {
    // Guards running and exiting together. A worker tests exiting and raises running in one locked
    // step, so the exit handler cannot count zero reads while another is just about to start.
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    bool exiting = false;
};

TrustReads& trustReads() {
    static TrustReads* const reads = [] {
        auto* made = new TrustReads();  // lives for the whole process
        // Registered after OpenSSL's own clean-up (set up by its first use), so run before it.
        OPENSSL_init_ssl(0, nullptr);
        std::atexit([] {
            TrustReads& reads = trustReads();
            std::unique_lock lock(reads.mutex);
            reads.exiting = true;
            // The condition is tested before waiting, so an exit with no read under way is not
            // delayed. The wait releases the lock, which lets workers lower the count, and it
            // gives up after 10 seconds so that a stuck read cannot hold the exit for good.
            reads.done.wait_for(lock, std::chrono::seconds(10), [&] { return reads.running == 0; });
        });
        return made;
    }();
    return *reads;
}

}  // namespace

// The TLS client context of every connection, one per trust setup: the library's context and the
// trusted certificates are costly to build; what belongs to one handshake (the host name to check,
// the connection to report to) goes on its own SSL handle.
struct URLConnection::TLSContext {
    TLSContext() : context(ssl::context::tls_client) {}
    ssl::context context;

    // The context of the trust in force, built on first use; null when none can be made. Building
    // reads and parses the trusted certificates: not on a run loop.
    static std::shared_ptr<TLSContext> current();
    // The context of the trust in force when it is built already, else null; never waits for a build.
    static std::shared_ptr<TLSContext> built();
    // With the trust store's lock held.
    static std::shared_ptr<TLSContext>& cachedLocked();
};

std::shared_ptr<URLConnection::TLSContext>& URLConnection::TLSContext::cachedLocked() {
    static auto* const cached = new std::shared_ptr<TLSContext>();  // lives for the whole process
    return *cached;
}

// Looks for a cached context, builds one without the lock if there is none, then locks again to
// publish it. Two workers may build at the same time: the first to publish wins, and the second
// returns that same context while its own is dropped.
std::shared_ptr<URLConnection::TLSContext> URLConnection::TLSContext::current() {
    TrustStore& trust = trustStore();
    std::string certificatesFile;
    {
        std::lock_guard lock(trust.mutex);
        if (const std::shared_ptr<TLSContext>& cached = cachedLocked()) return cached;
        certificatesFile = trust.certificatesFile;
    }
    // Built outside the lock, so that built() never waits for the certificates to be read.
    std::shared_ptr<TLSContext> made;
    try {
        made = std::make_shared<TLSContext>();
    } catch (const boost::system::system_error&) {
        return nullptr;
    }
    SSL_CTX* context = made->context.native_handle();
    // This replaces OpenSSL's own chain check; the callback runs X509_verify_cert itself where the
    // connection's trust asks for it. The context serves many connections, so the callback gets a
    // null argument and finds its connection through the SSL handle.
    SSL_CTX_set_cert_verify_callback(context, &URLConnection::certificateVerifyCallback, nullptr);
    if (X509_STORE* store = loadTrustStore(certificatesFile)) {
        // The context takes its own reference, so the one that loadTrustStore returned is released
        // right after. If no store could be allocated, the context keeps the one it was created
        // with.
        SSL_CTX_set1_cert_store(context, store);
        X509_STORE_free(store);
    }
    std::lock_guard lock(trust.mutex);
    // Made for a trust changed meanwhile: it serves the connection that asked, as a connection
    // under way keeps the context it has.
    if (trust.certificatesFile != certificatesFile) return made;
    std::shared_ptr<TLSContext>& cached = cachedLocked();
    if (!cached) cached = std::move(made);
    return cached;
}

std::shared_ptr<URLConnection::TLSContext> URLConnection::TLSContext::built() {
    TrustStore& trust = trustStore();
    std::lock_guard lock(trust.mutex);
    return cachedLocked();
}

std::string URLConnection::trustedCertificatesFile() {
    TrustStore& trust = trustStore();
    std::lock_guard lock(trust.mutex);
    return trust.certificatesFile;
}

void URLConnection::setTrustedCertificatesFile(std::string pemPath) {
    TrustStore& trust = trustStore();
    std::lock_guard lock(trust.mutex);
    trust.certificatesFile = std::move(pemPath);
    // Done under the same lock as the new path, so the next built() returns null and the next
    // connection without a context starts a build from the new file.
    TLSContext::cachedLocked().reset();  // connections under way keep the one they have
}

// --- Per-attempt objects ---------------------------------------------------------------------------

struct URLConnection::Attempt {
    // Pending handlers share ownership of their Attempt. Its socket and read buffer therefore
    // outlive disconnect() until the aborted operations have reported back.
    explicit Attempt(asio::io_context& io) : io(io), plain(io) {}

    // The TLS stream owns a second socket made from the same io_context, so the answer changes
    // once tls is set. On a TLS attempt plain stays unopened, and code that needs the live socket
    // has to come through here.
    tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

    asio::io_context& io;
    tcp::socket plain;                       // the socket until TLS wraps it
    // Declared before tls, like verifying below, so that both are destroyed after the stream whose
    // handle refers to them.
    std::shared_ptr<TLSContext> tlsContext;  // kept while the stream may use it
    std::shared_ptr<WeakWrapper<URLConnection>> verifying;  // what the stream's handle points to
    std::optional<ssl::stream<tcp::socket>> tls;
    std::unique_ptr<std::uint8_t[]> readBuffer;  // not zero-filled: every read overwrites what it reports
    std::size_t readBufferSize = 0;
    // Holds -1 until the first write has completed, which lets writeRequest tell a request not yet
    // begun from one with a count of bytes sent.
    std::int64_t bytesWritten = -1;
    bool connected = false;
    bool sslCompleted = false;
};

// --- Errors ---------------------------------------------------------------------------------------

std::string URLConnection::urlConnectionErrorString(std::uint64_t error) {
    switch (error) {
        case URLConnectionErrorSuccess: return "success";
        case URLConnectionErrorConnect: return "connect error";
        case URLConnectionErrorSSLConnect: return "ssl connect error";
        case URLConnectionErrorResolve: return "resolve error";
        case URLConnectionErrorWrite: return "write error";
        case URLConnectionErrorRead: return "read error";
        case URLConnectionErrorTimeout: return "timeout";
        case URLConnectionErrorParse: return "parse error";
        case URLConnectionErrorEncoding: return "encoding error";
        case URLConnectionErrorInternal: return "internal error";
        case URLConnectionErrorTooLarge: return "response too large";
        default: return "<unknown>";
    }
}

std::optional<Error> URLConnection::errorWithError(std::uint64_t error) {
    // Success maps to no Error, so a caller can test the optional alone without comparing codes.
    if (error == URLConnectionErrorSuccess) return std::nullopt;
    return Error(errorDomain, static_cast<std::int64_t>(error), urlConnectionErrorString(error));
}

// --- Creation -------------------------------------------------------------------------------------

namespace {

std::uint16_t effectivePort(const URL& url, bool ssl) {
    if (auto port = url.port(); port && *port != 0) return *port;
    return ssl ? 443 : 80;
}

}  // namespace

// Builds the request in layers: the caller's fields first, then the fields this class sets itself,
// then defaults for what the caller left out. Failures return nothing and fill the error, so
// make() can refuse a request before a connection exists.
std::optional<Bytes> URLConnection::serializeRequest(const URLRequest& request, bool ssl, Error* error) {
    const std::optional<URL>& url = request.url();
    if (!url) {
        Error::set(error, errorDomain, URLConnectionErrorInternal, "The request has no URL");
        return std::nullopt;
    }
    std::optional<HTTPMessage> message = HTTPMessage::httpRequestWithMethod(request.HTTPMethod(), *url);
    if (!message) {
        Error::set(error, errorDomain, URLConnectionErrorInternal, "The request's URL has no host to send it to");
        return std::nullopt;
    }

    bool haveUserAgent = false, haveContentLength = false, haveContentType = false, haveConnection = false,
         haveAcceptEncoding = false;
    MutableDictionary& headers = message->headers();
    for (const auto& [name, value] : request.headerFields()) {
        // A CR or LF ends a field in HTTP/1.1, so the rest of the text would be read as another
        // field or as the start of the body. The whole request is refused instead of being sent
        // altered.
        if (hasLineBreak(name) || hasLineBreak(value)) {
            Error::set(error, errorDomain, URLConnectionErrorInternal,
                       stringWithFormat("The header field \"%@\" holds a line break", name));
            return std::nullopt;
        }
        // The connection alone says which host it talks to: a second Host line would let the
        // request name another one.
        if (equalsIgnoringASCIICase(name, "Host")) continue;
        // Names are compared without regard to case, so a caller's "user-agent" suppresses the
        // default "User-Agent". The |= keeps a flag set once one field has matched.
        haveUserAgent |= equalsIgnoringASCIICase(name, "User-Agent");
        haveContentLength |= equalsIgnoringASCIICase(name, "Content-Length");
        haveContentType |= equalsIgnoringASCIICase(name, "Content-Type");
        haveConnection |= equalsIgnoringASCIICase(name, "Connection");
        haveAcceptEncoding |= equalsIgnoringASCIICase(name, "Accept-Encoding");
        headers.setObject(value, name);
    }
    headers.setObject("*/*", "Accept");
    headers.setObject("en-us", "Accept-Language");
    // The gzip default matches parseHTTPResponse, which inflates such a body. The "close" default
    // matches the life of the socket, which carries one request and is closed after its response.
    if (!haveAcceptEncoding) headers.setObject("gzip", "Accept-Encoding");
    if (!haveConnection) headers.setObject("close", "Connection");
    const std::uint16_t port = effectivePort(*url, ssl);
    // URL::host() gives an IPv6 literal without brackets, so they are put back to set the address
    // apart from the port: "::1" with port 8443 becomes "[::1]:8443". The port is written even
    // when it is the default one.
    headers.setObject(url->hostIsIPv6Literal() ? stringWithFormat("[%@]:%lu", url->host(), port)
                                               : stringWithFormat("%@:%lu", url->host(), port),
                      "Host");
    if (!haveUserAgent) headers.setObject(URLConnectionHost::current().userAgentFull(), "User-Agent");
    // The body's defaults apply only when there is a body. With 27 bytes and no Content-Length
    // from the caller, the field becomes "27"; a missing Content-Type is filled in as form data.
    if (!request.HTTPBody().empty()) {
        message->setBody(request.HTTPBody());
        if (!haveContentLength) headers.setObject(stringWithFormat("%lu", request.HTTPBody().size()), "Content-Length");
        if (!haveContentType) headers.setObject("application/x-www-form-urlencoded", "Content-Type");
    }
    std::optional<Bytes> bytes = message->serialize();
    if (!bytes) Error::set(error, errorDomain, URLConnectionErrorInternal, "The request cannot be written");
    return bytes;
}

// Dereferences request.url(), which holds because make() serializes first and that step refuses a
// request without a URL. Both descriptions are formatted once here, so description() can return a
// reference and pick between them by the cancelled flag. The main run loop is the default until
// scheduleOnRunLoop names another.
URLConnection::URLConnection(const URLRequest& request, bool ssl, double timeout, std::uint64_t retries,
                             Bytes serializedRequest)
    : request_(request),
      ssl_(ssl),
      timeout_(timeout),
      retries_(retries),
      serializedRequest_(std::move(serializedRequest)),
      host_(request.url()->host()),
      port_(effectivePort(*request.url(), ssl)),
      runLoop_(RunLoop::main().shared_from_this()),
      descriptionText_(stringWithFormat("URLConnection(%p)", static_cast<const void*>(this))),
      cancelledDescriptionText_(stringWithFormat("URLConnection(%p: <cancelled>)", static_cast<const void*>(this))) {}

std::shared_ptr<URLConnection> URLConnection::make(const URLRequest& request, bool ssl, double timeout,
                                                   std::uint64_t retries) {
    Error error;
    // Serialized before the object exists, so a request that cannot be written gives null rather
    // than a connection that fails later. The same bytes then serve the first attempt and its
    // retries.
    std::optional<Bytes> serialized = serializeRequest(request, ssl, &error);
    if (!serialized) {
        if (!request.url()) DebugBreak::debugBreak();
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: error: unable to serialize request (%@)", "URLConnection",
                         error.description);
        return nullptr;
    }
    std::shared_ptr<URLConnection> connection(new URLConnection(request, ssl, timeout, retries, std::move(*serialized)));
    // Needs an owning shared_ptr, so it cannot be done in the constructor. The registration that
    // follows is undone in cancelInternal, so a connection stays in the registry until it is
    // cancelled.
    connection->weakWrapper_ = WeakWrapper<URLConnection>::weakWrapperForObject(connection);
    URLConnectionManager::shared().addURLConnection(connection);
    // The description starts with the method.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: request %@", connection->description(), request.loggingDescription());
    return connection;
}

std::shared_ptr<URLConnection> URLConnection::initWithRequest(const URLRequest& request, bool ssl, double timeout,
                                                              std::uint64_t retries) {
    return make(request, ssl, timeout, retries);
}

std::shared_ptr<URLConnection> URLConnection::initWithRequest(const URLRequest& request, bool ssl, double timeout,
                                                              std::uint64_t retries,
                                                              std::shared_ptr<URLConnectionDelegate> delegate) {
    auto connection = make(request, ssl, timeout, retries);
    // The delegate is held strongly until setDelegate or cancelInternal drops it. A delegate that
    // also holds the connection therefore forms a cycle, which cancel() breaks. A null from make()
    // passes straight through to the caller.
    if (connection) connection->delegate_ = std::move(delegate);
    return connection;
}

std::shared_ptr<URLConnection> URLConnection::initWithRequest(const URLRequest& request, bool ssl, double timeout,
                                                              std::uint64_t retries, CompletionBlock completionBlock) {
    auto connection = make(request, ssl, timeout, retries);
    if (connection) connection->completionBlock_ = std::move(completionBlock);
    return connection;
}

std::shared_ptr<URLConnection> URLConnection::initWithRequest(const URLRequest& request, double timeout,
                                                              std::uint64_t retries,
                                                              std::shared_ptr<URLConnectionDelegate> delegate) {
    return initWithRequest(request, request.sslEnabled(), timeout, retries, std::move(delegate));
}

std::shared_ptr<URLConnection> URLConnection::initWithRequest(const URLRequest& request, double timeout,
                                                              std::uint64_t retries, CompletionBlock completionBlock) {
    return initWithRequest(request, request.sslEnabled(), timeout, retries, std::move(completionBlock));
}

URLConnection::~URLConnection() {
    // Timers and socket handlers hold weak references, so they find no connection after this.
    // Closing the socket makes its pending operations finish and release the Attempt they share.
    if (connectionTimer_) connectionTimer_->invalidate();
    if (retryTimer_) retryTimer_->invalidate();
    if (attempt_) {
        boost::system::error_code ignored;
        attempt_->socket().close(ignored);
    }
}

// --- Properties -----------------------------------------------------------------------------------

std::shared_ptr<URLConnectionDelegate> URLConnection::delegate() const { return delegate_; }
void URLConnection::setDelegate(std::shared_ptr<URLConnectionDelegate> delegate) { delegate_ = std::move(delegate); }
URLConnection::CompletionBlock URLConnection::completionBlock() const { return completionBlock_; }
void URLConnection::setCompletionBlock(CompletionBlock completionBlock) { completionBlock_ = std::move(completionBlock); }

std::string URLConnection::address() const { return stringWithFormat("http%@://%@:%lu", ssl_ ? "s" : "", host_, port_); }

// True from the start of connect() until the attempt is torn down, so it covers the TCP connect
// and the TLS handshake too. It is false while a host is being resolved and between retries.
bool URLConnection::connected() const { return attempt_ != nullptr; }

const std::string& URLConnection::description() const {
    return connectionCancelled_.load() ? cancelledDescriptionText_ : descriptionText_;
}

// --- Use ------------------------------------------------------------------------------------------

void URLConnection::scheduleOnRunLoop(RunLoop* runLoop) {
    // Once the request is sent, its timer, socket and queued work belong to the loop chosen at
    // that time, so a later change is refused rather than spreading one attempt over two loops.
    if (requestSent_.load()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextURL, "%@: unable to schedule on run loop, request has been sent", description());
        return;
    }
    RunLoop& loop = runLoop ? *runLoop : RunLoop::main();
    runLoop_ = loop.shared_from_this();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: schedule on run loop %p (thread: %@)", description(),
                     static_cast<const void*>(&loop), loop.isCurrent() ? "current" : "other");
}

void URLConnection::sendRequest() {
    // The exchange lets a single caller through, even when two threads call at once. A repeated
    // call is therefore no resend; further attempts come from retryRequest, which enters
    // sendRequestInternal directly. The strong reference keeps the connection alive until the loop
    // gets to it.
    if (connectionCancelled_.load() || requestSent_.exchange(true)) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: send request", description());
    runLoop_->perform([self = shared_from_this()] { self->sendRequestInternal(); });
}

void URLConnection::cancel() {
    // The flag goes up at once and the tear-down follows on the run loop. Handlers already queued
    // ahead of cancelInternal see the flag and stop, so they start no further work in between.
    if (connectionCancelled_.exchange(true)) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: cancel", description());
    runLoop_->perform([self = shared_from_this()] { self->cancelInternal(); });
}

// --- An attempt -----------------------------------------------------------------------------------

void URLConnection::sendRequestInternal() {
    if (connectionCancelled_) return;
    // Each attempt gets a fresh reader, so bytes left from a failed attempt cannot be taken for
    // the start of the next response.
    startResponse();

    stopTimer();
    // One timer covers the whole attempt: resolving, waiting for the certificates, connecting, the
    // handshake and the transfer. Progress does not restart it, so a response that is still
    // arriving when it fires fails with a timeout.
    connectionTimer_ = Timer::scheduledTimer(*runLoop_, timeout_, false, [weak = weak_from_this()](Timer&) {
        if (auto self = weak.lock()) self->handleError(URLConnectionErrorTimeout);
    });

    // The local copy keeps the delegate alive if the callback replaces it. The callback may also
    // call cancel(), so the flag is tested again before going on; the other notifications follow
    // the same pattern.
    if (auto delegate = delegate_) {
        delegate->urlConnectionSendingRequest(*this, request_);
        if (connectionCancelled_) return;
    }

    // The address stays in resolvedHost_ after an attempt, so a retry goes straight to connect()
    // without another lookup. If a lookup gave no address, the text is still empty and the retry
    // resolves again.
    if (resolvedHost_.empty()) {
        if (request_.url()->hostIsIPv6Literal()) {
            resolvedHost_ = host_;
            ipv6Host_ = true;
        } else if (TovrinNetwork::isValidIPV4AddressString(host_) && !TovrinNetwork::isIPV6OnlyNetwork()) {
            // Reached only where IPv4 can be used directly. On an IPv6-only network an IPv4
            // literal goes through the resolver instead, like a name.
            resolvedHost_ = host_;
            ipv6Host_ = false;
        }
    }
    if (!resolvedHost_.empty()) {
        connect();
    } else {
        resolveHost();
    }
}

// Starts a lookup whose two callbacks post their result to the run loop, so that the connection's
// state is changed there. They hold the connection weakly: one that is gone by the time the answer
// comes is simply not told.
void URLConnection::resolveHost() {
    auto weak = weak_from_this();
    auto operation = ResolveHostnameOperation::initWithHostname(
        host_,
        [weak](ResolveHostnameOperation& operation, const std::optional<std::string>& ipv4,
               const std::optional<std::string>& ipv6) {
            auto self = weak.lock();
            if (!self) return;
            // Holding the operation keeps its address from being reused by a newer one meanwhile.
            self->runLoop_->perform([weak, op = operation.shared_from_this(), ipv4, ipv6] {
                auto self = weak.lock();
                // A timeout may have ended the attempt and a retry may have begun another lookup
                // before this runs. Only the operation still stored is accepted, so an old answer
                // cannot feed a newer attempt.
                if (!self || self->connectionCancelled_ || !self->isCurrentResolution(*op)) return;
                self->resolveHostnameOperation_.reset();
                self->ipv6Host_ = ipv6.has_value();
                // IPv6 wins when both addresses are present. With neither, the text is empty and
                // connect() reports URLConnectionErrorConnect.
                self->resolvedHost_ = ipv6 ? *ipv6 : ipv4.value_or("");
                self->connect();
            });
        },
        [weak](ResolveHostnameOperation& operation) {
            auto self = weak.lock();
            if (!self) return;
            self->runLoop_->perform([weak, op = operation.shared_from_this()] {
                auto self = weak.lock();
                // The cancelled flag needs no test here, because handleError returns at once when
                // it is set.
                if (!self || !self->isCurrentResolution(*op)) return;
                self->resolveHostnameOperation_.reset();
                self->handleError(URLConnectionErrorResolve);
            });
        });
    // Stored before it is queued, so that the result, however soon it is posted, finds its
    // operation when isCurrentResolution compares the two.
    resolveHostnameOperation_ = operation;
    ResolveHostnameOperationQueue::resolveHostname(operation);
}

void URLConnection::connect() {
    // connect() is entered from the address steps and again from awaitTLSContext. These tests make
    // a call harmless while an attempt is already running or a context is still being built.
    if (connectionCancelled_ || attempt_ || tlsContextAwaited_) return;
    // built() only looks at the cache, so the run loop does not wait for certificates to be read.
    // A context that is found stays in sslContext_ for the retries, even if the trusted file
    // changes meanwhile.
    if (ssl_ && !sslContext_ && !(sslContext_ = TLSContext::built())) {
        awaitTLSContext();
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextURL, "%@: opening connection to %@:%d (%@)", description(), host_, port_,
                     resolvedHost_);
    if (resolvedHost_.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: connect: missing host", description());
        handleError(URLConnectionErrorConnect);
        return;
    }
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(resolvedHost_, ec);
    if (ec) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: socket connect failed with error %d", description(), ec.value());
        handleError(URLConnectionErrorConnect);
        return;
    }

    // Stored in attempt_ before anything can fail, so handleError can close it through
    // disconnect(). prepareTLS has to run before async_connect, because it changes which socket
    // attempt->socket() returns; connecting first would open plain and leave the TLS stream's
    // socket closed.
    auto attempt = std::make_shared<Attempt>(ioContextOf(*runLoop_));
    attempt_ = attempt;
    if (ssl_ && !prepareTLS(attempt)) {
        handleError(URLConnectionErrorSSLConnect);
        return;
    }
    // The handler shares the attempt but holds the connection weakly. The socket stays valid while
    // the operation is pending, and the operation does not keep a released connection alive.
    attempt->socket().async_connect(tcp::endpoint(address, port_), [weak = weak_from_this(), attempt](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || !self->isCurrentAttempt(attempt)) return;
        if (ec) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: socket connect failed with error %d (%@)", self->description(),
                             ec.value(), ec.message());
            self->handleError(URLConnectionErrorConnect);
            return;
        }
        self->didConnect(attempt);
    });
}

// The first TLS connection of a trust setup waits for the trusted certificates to be read on a
// worker: on the loop, that read would hold up the presses and device replies queued behind it.
void URLConnection::awaitTLSContext() {
    // The pointer is a ticket: its identity counts and the number inside is not read. The worker's
    // copy keeps the allocation in use, so a later wait cannot get the same address and be
    // mistaken for this one.
    auto awaited = std::make_shared<const int>(0);
    tlsContextAwaited_ = awaited;
    TrustReads& reads = trustReads();
    DispatchQueue::global().async([&reads, weak = weak_from_this(), loop = std::weak_ptr<RunLoop>(runLoop_), awaited] {
        {
            std::lock_guard lock(reads.mutex);
            // Ends without a report, because the process is exiting and no new read may start. The
            // count has not been raised yet, so there is nothing to undo.
            if (reads.exiting) return;
            ++reads.running;
        }
        std::shared_ptr<TLSContext> context = TLSContext::current();
        {
            // The count goes down as soon as the certificates are read, before the result is
            // posted, so an exit waits for the read itself and not for the run loop to handle its
            // outcome.
            std::lock_guard lock(reads.mutex);
            --reads.running;
        }
        reads.done.notify_all();
        // The loop was held weakly during the read, so a slow disk does not prolong its life. If
        // the loop is gone, there is nowhere left to report the result.
        const std::shared_ptr<RunLoop> running = loop.lock();
        if (!running) return;
        running->perform([weak, awaited, context = std::move(context)] {
            auto self = weak.lock();
            if (!self || self->tlsContextAwaited_ != awaited) return;  // failed, timed out or cancelled meanwhile
            self->tlsContextAwaited_.reset();
            if (!context) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: unable to create SSL context", self->description());
                self->handleError(URLConnectionErrorSSLConnect);
                return;
            }
            // The ticket was cleared above and the context is stored here, so the second connect()
            // gets past both of its early returns and opens the socket.
            self->sslContext_ = context;
            self->connect();
        });
    });
}

bool URLConnection::isCurrentResolution(const AsynchronousOperation& operation) const {
    // Compares addresses, not host names. The caller has to hold the operation while asking, since
    // a freed one could have its address reused by a newer lookup.
    return resolveHostnameOperation_ &&
           static_cast<const AsynchronousOperation*>(resolveHostnameOperation_.get()) == &operation;
}

bool URLConnection::isCurrentAttempt(const std::shared_ptr<Attempt>& attempt) const {
    // disconnect() empties attempt_, so a handler of a closed attempt fails this test whether or
    // not a new attempt has begun. The handler's own reference keeps the old address in use, so
    // old and new cannot compare equal.
    return attempt && attempt == attempt_ && !connectionCancelled_;
}

void URLConnection::didConnect(const std::shared_ptr<Attempt>& attempt) {
    attempt->connected = true;
    // A request written in several pieces must not wait for the peer's acknowledgements between them.
    if (serializedRequest_.size() > maximumWriteLength) {
        boost::system::error_code ignored;
        // An error here is ignored, because the option affects how fast the pieces go out and not
        // whether the request can be sent.
        attempt->socket().set_option(tcp::no_delay(true), ignored);
    }
    attempt->readBufferSize = ssl_ ? maximumTLSReadLength : kPlainReadLength;
    attempt->readBuffer.reset(new std::uint8_t[attempt->readBufferSize]);
    if (ssl_) {
        startTLSHandshake(attempt);
    } else {
        // Reading starts alongside writing, not after it, so an early answer, such as a refusal of
        // a large body, is seen while the request is still going out. TLS does the same once its
        // handshake is done.
        writeRequest(attempt);
        readResponse(attempt);
    }
}

// --- TLS ------------------------------------------------------------------------------------------

bool URLConnection::prepareTLS(const std::shared_ptr<Attempt>& attempt) {
    // The attempt takes references of its own, because the SSL handle stores a bare pointer to the
    // wrapper. The wrapper must live as long as the handle, which may outlast the connection while
    // an aborted operation is pending.
    attempt->tlsContext = sslContext_;
    attempt->verifying = weakWrapper_;
    try {
        // The stream makes its own TCP socket from the io_context; plain is not moved into it.
        // From here on attempt->socket() names that new socket.
        attempt->tls.emplace(attempt->io, sslContext_->context);
    } catch (const boost::system::system_error&) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: unable to create SSL handle", description());
        return false;
    }
    SSL* handle = attempt->tls->native_handle();
    SSL_set_ex_data(handle, tlsConnectionIndex(), attempt->verifying.get());
    // With SSL_VERIFY_PEER a zero from certificateVerifyCallback ends the handshake. Under
    // SSL_VERIFY_NONE a client would carry on regardless of the result.
    SSL_set_verify(handle, SSL_VERIFY_PEER, nullptr);
    if (!isIPAddressText(host_)) {
        // Server name indication is defined for DNS names and not for address literals, so a host
        // given as an address sends none.
        SSL_set_tlsext_host_name(handle, host_.c_str());
    }
    if (sslPeerTrust_ == PeerTrust::Verified) {
        // Records what X509_verify_cert must find in the certificate: an IP entry for an address,
        // a DNS name otherwise. Other trust settings do not run that check, so they set no name. A
        // failure here fails the attempt, since the chain check would otherwise run without
        // comparing the host.
        const bool named = isIPAddressText(host_) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host_.c_str()) == 1
                                                  : SSL_set1_host(handle, host_.c_str()) == 1;
        if (!named) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: unable to set the host name to verify", description());
            return false;
        }
    }
    return true;
}

int URLConnection::certificateVerifyCallback(x509_store_ctx_st* storeContext, void*) {
    // OpenSSL calls this in the middle of the handshake and passes just the store context, so the
    // path leads from there to the SSL handle, to the wrapper in its slot, and to the connection
    // if it is still alive. With no connection to ask, the answer is a refusal.
    auto* handle = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* wrapper = handle ? static_cast<WeakWrapper<URLConnection>*>(SSL_get_ex_data(handle, tlsConnectionIndex())) : nullptr;
    std::shared_ptr<URLConnection> connection = wrapper ? wrapper->obj() : nullptr;
    if (!connection) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: missing URL connection object for arg %p", "URLConnection",
                         static_cast<void*>(wrapper));
        return 0;
    }
    const bool accepted = connection->verifyPeerCertificate(storeContext);
    // Remembered for the handshake handler, which treats a set flag as a failure. disconnect()
    // clears it, so the next attempt starts without it.
    if (!accepted) connection->sslCertificateValidationDidFail_ = true;
    return accepted ? 1 : 0;
}

bool URLConnection::verifyPeerCertificate(x509_store_ctx_st* storeContext) {
    // Two tests run one after the other and depend on different settings: the chain and host check
    // under PeerTrust::Verified, and the key comparison when an expected certificate is set. With
    // both configured, the peer has to pass both. A cancelled connection refuses at once, which
    // ends the handshake early.
    if (connectionCancelled_) return false;
    if (sslPeerTrust_ == PeerTrust::Verified && X509_verify_cert(storeContext) != 1) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: SSL peer certificate verification failed: %s", description(),
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(storeContext)));
        return false;
    }
    if (sslClientCertificate_.empty()) return true;
    // Borrowed from the store context, as the issuer name is from the certificate, so neither is
    // freed here.
    X509* peer = X509_STORE_CTX_get0_cert(storeContext);
    if (!peer) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: missing peer certificate", description());
        return false;
    }
    X509_NAME* issuer = X509_get_issuer_name(peer);
    if (!issuer) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: failed to get peer certificate issuer", description());
        return false;
    }
    // With a null buffer OpenSSL allocates the text itself, so it has to be released with
    // OPENSSL_free once it has been logged.
    char* issuerLine = X509_NAME_oneline(issuer, nullptr, 0);
    if (!issuerLine) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: failed to get certificate issuer string", description());
        return false;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextURL, "%@: validating peer certificate \"%s\"", description(), issuerLine);
    OPENSSL_free(issuerLine);
    const char* reason = nullptr;
    if (publicKeyMatches(peer, sslClientCertificate_, &reason)) return true;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: %s", description(), reason);
    return false;
}

void URLConnection::startTLSHandshake(const std::shared_ptr<Attempt>& attempt) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: connect ssl", description());
    // OpenSSL keeps its errors in a queue per thread and consults it when judging a result. An
    // entry left by other work on this loop could otherwise be read as a failure of this
    // handshake.
    ERR_clear_error();
    attempt->tls->async_handshake(ssl::stream_base::client, [weak = weak_from_this(), attempt](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self || !self->isCurrentAttempt(attempt)) return;
        if (ec || self->sslCertificateValidationDidFail_) {
            if (self->sslCertificateValidationDidFail_) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: overriding SSL error: %d, errno value: %@", self->description(),
                                 SSL_ERROR_SSL, "89");
            }
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: ssl connect failed: %@, errno: %d", self->description(),
                             errorTextWithCategory(ec), ec.value());
            self->handleError(URLConnectionErrorSSLConnect);
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: ssl connected", self->description());
        // The request goes out only from here on a TLS attempt, so no byte of it is written before
        // the handshake has ended and the certificate callback has had its say.
        attempt->sslCompleted = true;
        self->writeRequest(attempt);
        self->readResponse(attempt);
    });
}

// --- Writing --------------------------------------------------------------------------------------

void URLConnection::logRequestHead() const {
    const std::string_view request = textOf(serializedRequest_);
    // Without a blank line the search gives npos and the whole text counts as the head. Otherwise
    // the body starts 4 bytes further on, after CR LF CR LF, and is logged only if it is not
    // empty; at most 128 bytes of its masked text are shown.
    const std::size_t headEnd = request.find("\r\n\r\n");
    const std::string head = maskedHTTPHeadText(request.substr(0, headEnd));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: url request: headers: %@", description(), head);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: urlRequest: headers: %@", description(), hexString(bytesFromString(head)));
    if (headEnd != std::string_view::npos && headEnd + 4 < request.size()) {
        const std::string_view body = request.substr(headEnd + 4);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: url request: length: %lu body: %@", description(), body.size(),
                         hexString(prefix(bytesFromString(maskedHTTPBodyText(body)), 128)));
    }
}

// Sends the request piece by piece: one write is in flight at a time, and its handler adds to the
// count and calls this again until the whole request is out. Completion does nothing more than
// log, since readResponse is already waiting for the answer.
void URLConnection::writeRequest(const std::shared_ptr<Attempt>& attempt) {
    if (!isCurrentAttempt(attempt) || !attempt->connected) return;
    // A write may take fewer bytes than offered, so the next piece starts at the count so far.
    // With 400 of 1000 bytes sent, it begins at offset 400 and offers at most the remaining 600.
    const std::size_t written = attempt->bytesWritten < 0 ? 0 : static_cast<std::size_t>(attempt->bytesWritten);
    if (attempt->bytesWritten >= 0 && written >= serializedRequest_.size()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: write request complete", description());
        return;
    }
    // A negative count means that nothing has been sent in this attempt, so the head is logged
    // once per attempt and not for each piece. The log gate is tested first, which spares the
    // masking and hex text when logging is off.
    if (attempt->bytesWritten < 0 && TovrinLogGate::isOpen() && diagnosticsTrace()) logRequestHead();

    const std::size_t length = std::min(maximumWriteLength, serializedRequest_.size() - written);
    auto buffer = asio::buffer(serializedRequest_.data() + written, length);
    auto onWritten = [weak = weak_from_this(), attempt](const boost::system::error_code& ec, std::size_t count) {
        auto self = weak.lock();
        if (!self || !self->isCurrentAttempt(attempt)) return;
        if (ec) {
            if (attempt->tls) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: ssl write failed: %@, errno: %d", self->description(), ec.message(), ec.value());
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: write failed: %@", self->description(), ec.message());
            }
            self->handleError(URLConnectionErrorWrite);
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: wrote %ld bytes%s", self->description(), count, attempt->tls ? " (ssl)" : "");
        // The first completed write turns the -1 into a real count: a first piece of 500 gives
        // 500, and a second of 300 gives 800.
        attempt->bytesWritten = (attempt->bytesWritten < 0 ? 0 : attempt->bytesWritten) + static_cast<std::int64_t>(count);
        if (auto delegate = self->delegate_) {
            // The two notifications carry different numbers: this one the bytes of the latest
            // write, the next one the total of this attempt beside the full request size. A retry
            // starts the total over.
            delegate->urlConnectionDidWriteBytes(*self, count);
            if (!self->isCurrentAttempt(attempt)) return;
            delegate->urlConnectionDidSendBytes(*self, static_cast<std::uint64_t>(attempt->bytesWritten),
                                                self->serializedRequest_.size());
            if (!self->isCurrentAttempt(attempt)) return;
        }
        self->writeRequest(attempt);
    };
    if (attempt->tls) {
        attempt->tls->async_write_some(buffer, std::move(onWritten));
    } else {
        attempt->plain.async_write_some(buffer, std::move(onWritten));
    }
}

// --- Reading --------------------------------------------------------------------------------------

void URLConnection::readResponse(const std::shared_ptr<Attempt>& attempt) {
    // One read is pending at a time, and receivedBytes asks for the next one after it has used the
    // bytes. That order lets all reads of an attempt share one buffer.
    auto onRead = [weak = weak_from_this(), attempt](const boost::system::error_code& ec, std::size_t count) {
        auto self = weak.lock();
        if (!self || !self->isCurrentAttempt(attempt)) return;
        const bool tls = attempt->tls.has_value();
        // A read that ends with the peer's close can bring no bytes, and the delegate is not told
        // about an empty one.
        if (count > 0) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: read %lu bytes%s", self->description(), count, tls ? " (ssl)" : "");
            if (auto delegate = self->delegate_) {
                delegate->urlConnectionDidReadBytes(*self, count);
                if (!self->isCurrentAttempt(attempt)) return;
            }
        }
        bool closed = false;
        if (ec == asio::error::eof) {
            // A close is not an error in itself, because a response without a length ends exactly
            // this way. It is passed on as a fact, and the reader judges whether the message was
            // whole.
            closed = true;
            if (tls) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: ssl connection closed by remote host", self->description());
            } else {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextURL, "%@: connection closed by remote host", self->description());
            }
        } else if (ec) {
            // A reset, or a TLS stream that ended without its close message: the response may be cut.
            if (tls) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: ssl read failed %d: %@, errno: %d", self->description(), ec.value(),
                                 errorTextWithCategory(ec), ec.value());
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: read failed %d: %@", self->description(), ec.value(), errorTextWithCategory(ec));
            }
            self->handleError(URLConnectionErrorRead);
            return;
        }
        // After a close with no bytes the span is empty, and receivedBytes is still called so that
        // the reader learns of the end.
        self->receivedBytes(attempt, std::span<const std::uint8_t>(attempt->readBuffer.get(), count), closed);
    };
    auto buffer = asio::buffer(attempt->readBuffer.get(), attempt->readBufferSize);
    if (attempt->tls) {
        attempt->tls->async_read_some(buffer, std::move(onRead));
    } else {
        attempt->plain.async_read_some(buffer, std::move(onRead));
    }
}

void URLConnection::startResponse() {
    HTTPMessageReader::Options options;
    options.maximumHeadLength = maximumResponseHeadLength;
    // Bounds the body as it arrives; parseHTTPResponse applies the same limit again to the
    // inflated size of a gzip body.
    options.maximumBodyLength = maximumBodyLength_;
    options.maximumChunkLineLength = maximumChunkLineLength;
    // The answer to a HEAD request may announce a Content-Length with no body behind it. Without
    // this option the reader would go on waiting for those bytes.
    options.answersHEAD = equalsIgnoringASCIICase(request_.HTTPMethod(), "HEAD");
    // As devices' embedded servers write their heads.
    options.bareLineFeeds = true;
    options.statusMayEndAtCode = true;
    responseReader_ = std::make_unique<HTTPMessageReader>(HTTPMessageReader::Direction::Response, options);
}

// Feeds the reader, then decides in a fixed order: skip interim responses, note a close, judge the
// status and errors, tell the delegate about progress, and finally complete or read again. Each
// failure returns at once, because handleError has already closed the attempt.
void URLConnection::receivedBytes(const std::shared_ptr<Attempt>& attempt, std::span<const std::uint8_t> bytes, bool closed) {
    responseReader_->append(bytes);
    // An interim response (100 Continue, 103 Early Hints) precedes the real one, read afresh after it.
    while (responseReader_->isComplete() && responseReader_->status() / 100 == 1 && responseReader_->status() != 101) {
        // Copied out first, because startResponse replaces the reader that holds these bytes. If
        // "100 Continue" and the start of a 200 arrive in one read, rest holds the 200's bytes.
        // The loop covers several interim responses in a row, while 101 is final because it leaves
        // HTTP.
        const Bytes rest = responseReader_->rest();
        startResponse();
        responseReader_->append(rest);
    }
    // Comes after the interim responses have been removed, so that the close applies to the real
    // response and not to a finished 100.
    if (closed) responseReader_->finishAtClose();
    const HTTPMessageReader& reader = *responseReader_;
    // The head is judged before what follows it, however much of that came in the same read.
    if (reader.isHeadComplete() && reader.status() < 100) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: unreadable status line", description());
        handleError(URLConnectionErrorParse);
        return;
    }
    if (reader.failed()) {
        handleError(responseFailure());
        return;
    }
    if (reader.isHeadComplete()) {
        if (auto delegate = delegate_) {
            // A chunked body has no length known in advance, so any announced one is ignored and
            // the delegate gets -1, as it does when no length was given. The first number is the
            // body collected so far, not the size of this read.
            const std::optional<std::uint64_t> length = reader.isChunked() ? std::nullopt : reader.contentLength();
            if (attempt->tls) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: notify delegate (didReceiveBytes)", description());
            delegate->urlConnectionDidReceiveBytes(*this, reader.body().size(), length ? static_cast<std::int64_t>(*length) : -1);
            if (!isCurrentAttempt(attempt)) return;
        }
    }
    if (responseReader_->isComplete()) {
        handleCompleteConnection();
    } else if (!closed) {
        // Asked for only while the peer may still send. After a close there is nothing left to
        // read, so no new read is started.
        readResponse(attempt);
    }
}

// Translates the reader's problem into this class's error codes. Those codes go to the delegate or
// completion block, and the retry decision does not depend on which one it is.
std::uint64_t URLConnection::responseFailure() const {
    const HTTPMessageReader& reader = *responseReader_;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: response refused: %@", description(), reader.problemText());
    switch (reader.problem()) {
        case HTTPMessageReader::Problem::BodyTooLong: return URLConnectionErrorTooLarge;
        case HTTPMessageReader::Problem::BadChunk: return URLConnectionErrorEncoding;
        // A response cut short: its body was on its way, or it never was one.
        case HTTPMessageReader::Problem::Truncated: return reader.isHeadComplete() ? URLConnectionErrorRead : URLConnectionErrorParse;
        case HTTPMessageReader::Problem::None:
        case HTTPMessageReader::Problem::HeadTooLong:
        case HTTPMessageReader::Problem::Malformed: break;
    }
    return URLConnectionErrorParse;
}

// --- Completion -----------------------------------------------------------------------------------

std::uint64_t URLConnection::parseHTTPResponse() {
    HTTPMessageReader& reader = *responseReader_;
    // Guards the calls below, which take the body and fields as those of a finished message.
    if (!reader.isComplete()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: no end of the response", description());
        return URLConnectionErrorParse;
    }
    // Moved out of the reader, so this method can run once per response; the reader is dropped or
    // replaced afterwards.
    Bytes body = reader.takeBody();
    // The body's own bytes decide, not the Content-Encoding field. The headers are passed on as
    // received, so after inflating, a Content-Length among them still gives the compressed size.
    if (dataIsGZIP(body)) {
        if (disableBodyDecompression_) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextURL, "%@: passthrough gzip body", description());
        } else {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextURL, "%@: auto-inflating gzip body", description());
            Error inflateError;
            // The limit applies to the inflated size, so that a small compressed body cannot grow
            // without bound. It is 64 bits wide and is cut to SIZE_MAX for platforms with a
            // smaller size_t.
            const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(maximumBodyLength_, SIZE_MAX));
            std::optional<Bytes> inflated = decompressGzipOrZlib(body, limit, &inflateError);
            if (!inflated) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: gzip body cannot be inflated: %@", description(), inflateError);
                return inflateError.code == CompressionErrorTooLarge ? URLConnectionErrorTooLarge : URLConnectionErrorParse;
            }
            body = std::move(*inflated);
        }
    }
    MutableDictionary headers = MutableDictionary::make();
    std::vector<std::string> setCookieFields;
    for (const HTTPMessageReader::Field& field : reader.fields()) {
        // Cookies cannot be joined into one field as other repeated fields can: each one is kept.
        if (equalsIgnoringASCIICase(field.name, "Set-Cookie")) setCookieFields.push_back(field.value);
        headers.setObject(field.value, field.name);
    }
    // The results are stored together at the end, after the last step that can fail. A body that
    // cannot be inflated leaves the earlier values untouched.
    responseStatusCode_ = static_cast<std::uint64_t>(reader.status());
    responseHeaders_ = headers.copy();
    responseSetCookieFields_ = std::move(setCookieFields);
    responseBody_ = std::move(body);
    return URLConnectionErrorSuccess;
}

void URLConnection::handleCompleteConnection() {
    // A callback below may drop the last outside reference, and this one keeps the object valid
    // until the method returns.
    auto self = shared_from_this();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: completing connection", description());
    // The timer stops and the socket closes before any callback, so a slow delegate cannot turn a
    // complete response into a timeout, and a request started from a callback does not find this
    // socket still open.
    stopTimer();
    disconnect();
    if (auto delegate = delegate_) {
        delegate->urlConnectionDidClose(*this);
        if (connectionCancelled_) return;
    }
    if (const std::uint64_t error = parseHTTPResponse()) {
        // The false skips the close and its notification, which have both happened above. A
        // response that cannot be parsed is otherwise treated like any failure and may be retried.
        handleError(error, false);
        return;
    }
    responseReader_.reset();

    if (TovrinLogGate::isOpen()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: status %lu", description(), responseStatusCode_);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: headers %@", description(), maskedHTTPHeaders(responseHeaders_));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: body length %lu", description(), responseBody_.size());
        if (!responseBody_.empty()) {
            if (URLConnectionHost::current().collectingDiagnostics()) {
                const Bytes shown = bytesFromString(maskedHTTPBodyText(textOf(prefix(responseBody_, 1024))));
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: body string\n%@", description(), utf8String(shown));
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: body hex %@", description(), hexString(shown));
            } else if (URLConnectionHost::current().isDebugBuild()) {
                const Bytes shown = bytesFromString(maskedHTTPBodyText(textOf(prefix(responseBody_, 1024))));
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: url request: body: %@", description(), hexString(prefix(shown, 128)));
            }
        }
    }

    if (auto delegate = delegate_) {
        // Status, headers and body are reported in this order, and cancel() from one callback
        // suppresses the later ones as well as the completion block.
        delegate->urlConnectionDidCompleteWithStatus(*this, responseStatusCode_);
        if (connectionCancelled_) return;
        delegate->urlConnectionDidCompleteWithHeaders(*this, responseHeaders_);
        if (connectionCancelled_) return;
        delegate->urlConnectionDidCompleteWithBody(*this, responseBody_);
        if (connectionCancelled_) return;
    }
    // The local copy keeps the block alive if the callback replaces it. The connection then
    // cancels itself, which takes it out of the registry; with only a delegate it stays registered
    // until someone calls cancel().
    if (CompletionBlock completion = completionBlock_) {
        completion(*this, responseBody_, responseHeaders_, responseStatusCode_, URLConnectionErrorSuccess, false);
        cancel();
    }
}

void URLConnection::handleError(std::uint64_t error, bool disconnectFirst) {
    // A cancelled connection reports no failure, so late errors from handlers or timers end here.
    if (connectionCancelled_) return;
    auto self = shared_from_this();
    if (resolveHostnameOperation_) {
        // Ends whatever the attempt was waiting for, so that a late answer cannot reach the next
        // attempt. The same holds for the certificate wait, whose ticket is cleared below.
        ResolveHostnameOperationQueue::cancelResolveHostnameOperation(resolveHostnameOperation_);
        resolveHostnameOperation_.reset();
    }
    tlsContextAwaited_.reset();
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: request failed: %@", description(), urlConnectionErrorString(error));
    if (disconnectFirst) {
        stopTimer();
        disconnect();
        if (auto delegate = delegate_) {
            delegate->urlConnectionDidClose(*this);
            if (connectionCancelled_) return;
        }
    }
    // Tells the callbacks what retryRequest will do, so both have to count alike. With retries_ at
    // 2 and tries_ at 0, 1 and 2 the answer is true, true and false: three attempts in all.
    const bool willRetry = retries_ >= tries_ + 1;
    if (auto delegate = delegate_) {
        delegate->urlConnectionDidFailWithError(*this, error, willRetry);
        if (connectionCancelled_) return;
    }
    if (CompletionBlock completion = completionBlock_) {
        // The block runs once for each failed attempt, and willRetry tells whether another
        // follows. The response values passed along belong to no success of this attempt; they are
        // whatever was stored before.
        completion(*this, responseBody_, responseHeaders_, responseStatusCode_, error, willRetry);
        if (connectionCancelled_) return;
        if (willRetry) {
            retryRequest();
        } else {
            cancel();
        }
    } else {
        // Without a completion block the retry count still applies, but exhausted retries do not
        // cancel the connection: it stays registered until its owner cancels it.
        retryRequest();
    }
}

void URLConnection::retryRequest() {
    // Counted before the comparison, so with retries_ at 0 the first failure already ends here.
    ++tries_;
    if (retries_ < tries_) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextURL, "%@: retries exhausted", description());
        return;
    }
    auto weak = weak_from_this();
    if (retryMethod_ == 1) {
        // The wait doubles from one retry to the next: a retryTimeout_ of 5 gives waits of 5, 10
        // and 20. With none set, the series begins at firstRetryTimeout.
        const double wait = retryTimeout_ > 0 ? retryTimeout_ : firstRetryTimeout;
        retryTimeout_ = wait * 2;
        retryTimer_ = Timer::scheduledTimer(*runLoop_, wait, false, [weak](Timer&) {
            if (auto self = weak.lock()) self->sendRequestInternal();
        });
        return;
    }
    // Posted rather than called directly, so the failed attempt's call stack unwinds first and
    // other work on the loop gets its turn. The weak reference lets a connection released
    // meanwhile go without another attempt.
    runLoop_->perform([weak] {
        if (auto self = weak.lock()) self->sendRequestInternal();
    });
}

// --- Tear-down ------------------------------------------------------------------------------------

void URLConnection::stopTimer() {
    if (connectionTimer_) connectionTimer_->invalidate();
    connectionTimer_.reset();
}

void URLConnection::disconnect() {
    if (!attempt_) return;
    // attempt_ is emptied before the socket closes, so the aborted operations find their attempt
    // no longer current and do not report an error of their own. A second call returns at once.
    std::shared_ptr<Attempt> attempt = std::move(attempt_);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextURL, "%@: closing connection", description());
    if (attempt->tls) {
        // The close message is not sent: the response is complete or the attempt has failed, and
        // waiting for the peer's answer would hold the socket open.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: disconnect: %s", description(),
                         sslCertificateValidationDidFail_ ? "connection closed by local host" : "closing without close notify");
    }
    boost::system::error_code ignored;
    attempt->socket().close(ignored);
    // Cleared after the log line above has used it, so that a refusal in this attempt does not
    // fail the handshake of a retry.
    sslCertificateValidationDidFail_ = false;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "%@: closed connection", description());
}

void URLConnection::cancelInternal() {
    auto self = shared_from_this();  // the registry may hold the last reference
    // The delegate and the block are dropped first, which stops further notifications and breaks
    // any cycle in which they hold this connection.
    delegate_.reset();
    completionBlock_ = nullptr;
    stopTimer();
    // A retry may be waiting with no attempt running, so its timer is stopped separately from the
    // connection timer.
    if (retryTimer_) retryTimer_->invalidate();
    retryTimer_.reset();
    disconnect();
    sslContext_.reset();
    tlsContextAwaited_.reset();
    if (resolveHostnameOperation_) {
        ResolveHostnameOperationQueue::cancelResolveHostnameOperation(resolveHostnameOperation_);
        resolveHostnameOperation_.reset();
    }
    // Comes last, after the timers, socket and lookup are gone, so nothing is still running for a
    // connection that has left the registry.
    URLConnectionManager::shared().removeURLConnection(*this);
}
