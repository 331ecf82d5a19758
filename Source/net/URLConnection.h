#pragma once
// URLConnection: the hub's own HTTP/1.1 client. One instance carries one request (with its
// retries) over its own non-blocking TCP socket, plain or TLS, on one run loop.
//
// Sending
//   auto connection = URLConnection::initWithRequest(*request, 10.0, 2,
//       [](URLConnection&, const Bytes& body, const Dictionary& headers, std::uint64_t status,
//          std::uint64_t error, bool willRetry) { ... });
//   connection->sendRequest();
//   The connection registers with URLConnectionManager at creation, so it runs even when the
//   caller keeps no reference. With a completion callback it cancels itself after the last
//   report; a delegate-only connection stays registered until its owner calls cancel().
//   Creation gives nothing for a request without a URL or one that cannot be written
//   (serializeRequest() tells why).
//
// One attempt
//   resolve (unless the host is a dotted IPv4 address or was resolved before) -> connect -> TLS
//   handshake -> write the request -> read until the response is complete by its own framing:
//   Content-Length, the last chunk of a chunked body, the end of the head for HEAD, 1xx, 204 and
//   304, or the server's close for a body with neither. The response is read by the one HTTP/1
//   reader (net/HTTPMessageReader.h), with its head's lines ending in CRLF or a bare LF and its
//   status line perhaps ending at the code ("HTTP/1.1 200", as some devices write it); an interim
//   1xx before the real response is passed over. A response cut short (a close before
//   Content-Length is met or before the last chunk, a damaged gzip body) fails; it never completes
//   with a short body. A malformed head or length (a garbage or conflicting Content-Length, chunked
//   together with a Content-Length, a space before a colon) and a head longer than
//   maximumResponseHeadLength fail as parse errors; a malformed chunk, or a chunk-size line longer
//   than maximumChunkLineLength, as an encoding error.
//   One timer of `timeout` seconds covers the whole attempt. A failed attempt is retried at once,
//   `retries` times at most (retryMethod 1 waits retryTimeout first, doubling it each time).
//
// TLS and trust
//   Trust is the caller's explicit choice (sslPeerTrust), never inferred from the host name or
//   from the address a name resolved to (a spoofed DNS answer must not switch checks off):
//     Verified (the default): the certificate chain must lead to a trusted root and name the host.
//       Every caller that talks to anything but a device on the home network keeps it.
//     Unchecked: any certificate; for devices on the home network, whose certificates are
//       self-signed. The device link sets it itself.
//   With sslClientCertificate (the expected server certificate, PEM) the peer's public key must
//   also equal that certificate's key: a device link pins its device with Unchecked plus the
//   certificate; with Verified both checks apply. The server name (SNI) is sent for every host
//   given by name.
//
// Limits a server cannot push past
//   The response head is at most maximumResponseHeadLength; the body (as received, and again once
//   inflated) at most maximumBodyLength() (defaultMaximumBodyLength unless set). A Content-Length
//   over the limit fails as soon as the head is read, a body that grows past it as soon as it
//   does, with URLConnectionErrorTooLarge, and the connection closes. Memory grows with what has
//   arrived (at most sixteen times it is reserved), never from the announced length alone.

// Reports (all on the connection's run loop)
//   URLConnectionDelegate (every method optional) and/or the completion callback; see the
//   delegate below for the order. cancel() from any thread, also inside a callback, stops every
//   further report.
//
// Errors: the codes of URLConnectionError in the domain "TovrinURLConnection".
//
// Threads: sendRequest() and cancel() may be called from any thread; configure the connection
// before sendRequest(); everything else happens on its run loop.
//
// The class also carries the stateless helpers that device connections share with it: raw HTTP
// text (URLConnectionMessageText.cpp) and authentication and signing (URLConnectionAuthentication.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/WeakWrapper.h"
#include "net/URLRequest.h"
#include "platform/Error.h"
#include "platform/Value.h"

class RunLoop;
class Timer;
class URLConnection;
class ResolveHostnameOperation;
class AsynchronousOperation;
class HTTPMessageReader;
struct x509_store_ctx_st;

enum URLConnectionError : std::uint64_t {
    URLConnectionErrorSuccess = 0,
    URLConnectionErrorConnect = 1,
    URLConnectionErrorSSLConnect = 2,
    URLConnectionErrorResolve = 3,
    URLConnectionErrorWrite = 4,
    URLConnectionErrorRead = 5,
    URLConnectionErrorTimeout = 6,
    URLConnectionErrorParse = 7,
    URLConnectionErrorEncoding = 8,
    URLConnectionErrorInternal = 9,
    URLConnectionErrorTooLarge = 10,  // the response is longer than the connection accepts
};

// Every method is optional. Order of a successful attempt: sendingRequest, (didWriteBytes,
// didSendBytes)..., (didReadBytes, didReceiveBytes)..., didClose, didCompleteWithStatus,
// didCompleteWithHeaders, didCompleteWithBody. A failed attempt: ..., didClose (not for parse and
// encoding failures), didFailWithError.
class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;
    virtual void urlConnectionSendingRequest(URLConnection&, const URLRequest&) {}
    virtual void urlConnectionDidCompleteWithStatus(URLConnection&, std::uint64_t /*statusCode*/) {}
    virtual void urlConnectionDidCompleteWithHeaders(URLConnection&, const Dictionary& /*headers*/) {}
    virtual void urlConnectionDidCompleteWithBody(URLConnection&, const Bytes& /*body*/) {}
    virtual void urlConnectionDidFailWithError(URLConnection&, std::uint64_t /*error*/, bool /*willRetry*/) {}
    virtual void urlConnectionDidClose(URLConnection&) {}
    virtual void urlConnectionDidReadBytes(URLConnection&, std::uint64_t /*count*/) {}
    virtual void urlConnectionDidWriteBytes(URLConnection&, std::uint64_t /*count*/) {}
    // Body bytes so far and the Content-Length (-1 when there is none).
    virtual void urlConnectionDidReceiveBytes(URLConnection&, std::uint64_t /*bytes*/, std::int64_t /*totalBytes*/) {}
    // Request bytes written so far in this attempt and the request's length.
    virtual void urlConnectionDidSendBytes(URLConnection&, std::uint64_t /*bytes*/, std::uint64_t /*totalBytes*/) {}
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    using CompletionBlock = std::function<void(URLConnection& connection, const Bytes& body, const Dictionary& headers,
                                               std::uint64_t statusCode, std::uint64_t error, bool willRetry)>;

    // How the TLS peer is trusted (see above).
    enum class PeerTrust {
        Verified,   // certificate chain and host name: the default
        Unchecked,  // any certificate (a device on the home network; pin it with sslClientCertificate)
    };

    static constexpr const char* errorDomain = "TovrinURLConnection";
    // A response head (status line and header lines) may not be longer than this.
    static constexpr std::size_t maximumResponseHeadLength = 64 * 1024;
    // Nor a chunk-size line with its extensions, or a trailer line, than this.
    static constexpr std::size_t maximumChunkLineLength = 1024;
    // At most this many request bytes per write, and response bytes per TLS read.
    static constexpr std::size_t maximumWriteLength = 8192;
    static constexpr std::size_t maximumTLSReadLength = 32768;
    static constexpr double firstRetryTimeout = 1.0;  // the first wait of retry method 1 when none is set
    // The largest body a connection accepts unless told otherwise: more than any configuration,
    // code-set or listings download, far less than a hostile server would like to send.
    static constexpr std::uint64_t defaultMaximumBodyLength = 64ull * 1024 * 1024;

    // The certificates that verified TLS peers must chain to: a PEM file, or empty for the
    // system's store (the default). For every connection made afterwards.
    static void setTrustedCertificatesFile(std::string pemPath);
    // The file set above (empty: the system's store); other verified clients (wss) use it too.
    static std::string trustedCertificatesFile();

    // --- Creation (nothing when the request has no URL or cannot be written) ---
    static std::shared_ptr<URLConnection> initWithRequest(const URLRequest& request, bool ssl, double timeout,
                                                          std::uint64_t retries);
    static std::shared_ptr<URLConnection> initWithRequest(const URLRequest& request, bool ssl, double timeout,
                                                          std::uint64_t retries,
                                                          std::shared_ptr<URLConnectionDelegate> delegate);
    static std::shared_ptr<URLConnection> initWithRequest(const URLRequest& request, bool ssl, double timeout,
                                                          std::uint64_t retries, CompletionBlock completionBlock);
    // TLS when the URL's scheme is https or wss.
    static std::shared_ptr<URLConnection> initWithRequest(const URLRequest& request, double timeout, std::uint64_t retries,
                                                          std::shared_ptr<URLConnectionDelegate> delegate);
    static std::shared_ptr<URLConnection> initWithRequest(const URLRequest& request, double timeout, std::uint64_t retries,
                                                          CompletionBlock completionBlock);

    // The bytes a connection would send for the request: request line, the request's fields,
    // then Accept, Accept-Language, Accept-Encoding, Connection, Host, User-Agent, Content-Length
    // and Content-Type as needed, the blank line and the body. Nothing, with an error saying why,
    // for a request without a usable URL or with a line break in a field.
    static std::optional<Bytes> serializeRequest(const URLRequest& request, bool ssl, Error* error = nullptr);

    ~URLConnection();
    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    // --- Use ---
    // Before sendRequest() only; nullptr means the main run loop.
    void scheduleOnRunLoop(RunLoop* runLoop);
    void sendRequest();
    void cancel();

    // --- Configuration ---
    const URLRequest& request() const { return request_; }
    bool ssl() const { return ssl_; }
    double timeout() const { return timeout_; }
    std::uint64_t retries() const { return retries_; }
    std::shared_ptr<URLConnectionDelegate> delegate() const;
    void setDelegate(std::shared_ptr<URLConnectionDelegate> delegate);
    CompletionBlock completionBlock() const;
    void setCompletionBlock(CompletionBlock completionBlock);
    bool disableBodyDecompression() const { return disableBodyDecompression_; }
    void setDisableBodyDecompression(bool disable) { disableBodyDecompression_ = disable; }
    unsigned retryMethod() const { return retryMethod_; }
    void setRetryMethod(unsigned method) { retryMethod_ = method; }
    double retryTimeout() const { return retryTimeout_; }
    void setRetryTimeout(double seconds) { retryTimeout_ = seconds; }
    const std::string& sslClientCertificate() const { return sslClientCertificate_; }
    void setSslClientCertificate(std::string pem) { sslClientCertificate_ = std::move(pem); }
    PeerTrust sslPeerTrust() const { return sslPeerTrust_; }
    void setSslPeerTrust(PeerTrust trust) { sslPeerTrust_ = trust; }
    // The longest body accepted, as received and as inflated (before sendRequest()).
    std::uint64_t maximumBodyLength() const { return maximumBodyLength_; }
    void setMaximumBodyLength(std::uint64_t length) { maximumBodyLength_ = length; }
    RunLoop& runLoop() const { return *runLoop_; }

    // --- State ---
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::string address() const;  // "http[s]://host:port"
    bool connected() const;
    const Bytes& serializedRequest() const { return serializedRequest_; }
    std::size_t serializedLength() const { return serializedRequest_.size(); }
    std::uint64_t tries() const { return tries_; }
    bool isCancelled() const { return connectionCancelled_.load(); }
    std::uint64_t responseStatusCode() const { return responseStatusCode_; }
    // One value per field name: a repeated field keeps its last value, except Set-Cookie below.
    const Dictionary& responseHeaders() const { return responseHeaders_; }
    // Every "Set-Cookie" field of the response, in order (responseHeaders() holds the last only).
    const std::vector<std::string>& responseSetCookieFields() const { return responseSetCookieFields_; }
    const Bytes& responseBody() const { return responseBody_; }
    // "URLConnection(0x...)", with ": <cancelled>" once cancelled.
    const std::string& description() const;

    // --- Errors ---
    static std::string urlConnectionErrorString(std::uint64_t error);
    static std::optional<Error> errorWithError(std::uint64_t error);  // nothing for 0

    // --- Raw HTTP text (URLConnectionMessageText.cpp) ---
    static Dictionary headersFromHeadersArray(const std::vector<std::string>& lines);
    static std::optional<std::string> hasRedirectURL(const Dictionary& headers);
    static std::optional<std::string> hasFoundLocation(const Dictionary& headers);

    // --- Authentication and signing (URLConnectionAuthentication.cpp) ---
    static bool isBasicAuthRequested(const Dictionary& headers);
    static bool isDigestAuthRequested(const Dictionary& headers);
    // A digest token (a mutable dictionary) from a challenge; `headers` may be nil.
    static Value generateDigestAuthTokenFromChallengeHeaders(const Value& headers, std::string_view username,
                                                             std::string_view password);
    // The "Authorization" value for one request; raises the token's "nc" when it has "qop".
    static std::optional<std::string> generateDigestHeaderValueFromDigestAuthToken(const Value& token,
                                                                                   std::string_view httpMethod,
                                                                                   std::string_view uri);
    static std::string generateAmazonS3DataHashFromData(const Bytes& data);
    static std::optional<std::string> generateAmazonS3HeaderValueFromMethod(
        std::string_view method, std::string_view dataHash, std::string_view contentType, std::string_view rfc822Timestamp,
        std::string_view bucket, std::string_view path, std::string_view ak, std::string_view sk);
    static Dictionary generatePlexHomeAuthHeadersForAuthentication();
    static std::optional<Dictionary> generatePlexHomeAuthHeadersForAuthToken(std::string_view authToken);
    static std::optional<Dictionary> generatePlexTargetDeviceHeadersForDevice(const Dictionary& device);

private:
    struct Attempt;     // the socket, TLS stream and buffers of one attempt (URLConnection.cpp)
    struct TLSContext;  // the TLS client context of the trust in force, shared by every connection

    URLConnection(const URLRequest& request, bool ssl, double timeout, std::uint64_t retries, Bytes serializedRequest);
    static std::shared_ptr<URLConnection> make(const URLRequest& request, bool ssl, double timeout, std::uint64_t retries);

    // The steps of an attempt, all on the run loop.
    void sendRequestInternal();
    void resolveHost();
    void connect();
    void awaitTLSContext();
    void didConnect(const std::shared_ptr<Attempt>& attempt);
    void startTLSHandshake(const std::shared_ptr<Attempt>& attempt);
    bool prepareTLS(const std::shared_ptr<Attempt>& attempt);
    static int certificateVerifyCallback(x509_store_ctx_st* storeContext, void* argument);
    bool verifyPeerCertificate(x509_store_ctx_st* storeContext);
    void writeRequest(const std::shared_ptr<Attempt>& attempt);
    void logRequestHead() const;
    void readResponse(const std::shared_ptr<Attempt>& attempt);
    // A fresh reader for the response of a new attempt.
    void startResponse();
    void receivedBytes(const std::shared_ptr<Attempt>& attempt, std::span<const std::uint8_t> bytes, bool closed);
    // The error of a response the reader refused.
    std::uint64_t responseFailure() const;
    std::uint64_t parseHTTPResponse();
    void handleCompleteConnection();
    void handleError(std::uint64_t error, bool disconnect = true);
    void retryRequest();
    void disconnect();
    void cancelInternal();
    void stopTimer();
    bool isCurrentAttempt(const std::shared_ptr<Attempt>& attempt) const;
    bool isCurrentResolution(const AsynchronousOperation& operation) const;

    // Configuration
    const URLRequest request_;
    const bool ssl_;
    const double timeout_;
    const std::uint64_t retries_;
    const Bytes serializedRequest_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::shared_ptr<URLConnectionDelegate> delegate_;
    CompletionBlock completionBlock_;
    bool disableBodyDecompression_ = false;
    unsigned retryMethod_ = 0;
    double retryTimeout_ = 0;
    std::string sslClientCertificate_;
    PeerTrust sslPeerTrust_ = PeerTrust::Verified;
    std::uint64_t maximumBodyLength_ = defaultMaximumBodyLength;
    std::shared_ptr<RunLoop> runLoop_;

    // State of the connection (run loop only, except the two flags)
    std::atomic<bool> requestSent_{false};
    std::atomic<bool> connectionCancelled_{false};
    std::shared_ptr<TLSContext> sslContext_;
    std::shared_ptr<const int> tlsContextAwaited_;  // while the TLS context is built for this connection
    std::shared_ptr<Attempt> attempt_;
    std::shared_ptr<ResolveHostnameOperation> resolveHostnameOperation_;
    std::string resolvedHost_;
    bool ipv6Host_ = false;
    bool sslCertificateValidationDidFail_ = false;
    std::shared_ptr<Timer> connectionTimer_;
    std::shared_ptr<Timer> retryTimer_;
    std::uint64_t tries_ = 0;
    std::shared_ptr<WeakWrapper<URLConnection>> weakWrapper_;
    std::string descriptionText_;           // written once, before the connection is shared
    std::string cancelledDescriptionText_;

    // The response of the running attempt
    std::unique_ptr<HTTPMessageReader> responseReader_;

    std::uint64_t responseStatusCode_ = 0;
    Dictionary responseHeaders_ = Dictionary::make();
    std::vector<std::string> responseSetCookieFields_;
    Bytes responseBody_;
};
