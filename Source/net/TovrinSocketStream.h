#pragma once
// TovrinSocketStream: a byte stream over one TCP connection, plain or TLS, driven by socket events
// on one run loop. No thread of its own, no blocking call.
//
// Client role
//   auto stream = TovrinSocketStream::initWithHostUseSSL("192.168.1.20", 8102, false, delegate);
//   stream->scheduleOnRunLoop(RunLoop::current());   // starts connecting; nullptr: the main loop
//   A host name is resolved off the loop first (ResolveHostnameOperation); IPv4 wins over IPv6.
//   TLS checks of the server:
//     - none (the default): any certificate is accepted. For devices on the home network, whose
//       certificates are self-signed.
//     - an expected certificate (PEM text, initWithHost(..., sslClientCertificate, ...)): the server
//       is accepted only when its certificate carries the same public key.
//     - full verification (TovrinSocketStreamPeerVerification::verifyChainAndHost): the chain must
//       lead to a trusted root and the certificate must name the host; the host name goes out as
//       SNI. For every host outside the home network. Combines with an expected certificate.
//   A rejected server surfaces as error 2 ("SSL connection error") and no data is exchanged.
//
// Server role
//   auto stream = TovrinSocketStream::initWithNative(acceptedFd, serverContext, delegate);
//   TLS exactly when a context is given (TovrinServerTLSContext: built once, shared by every
//   connection of a port). initWithNative(acceptedFd, certFile, keyFile, "", delegate) builds a
//   context of its own from the files, TLS exactly when a certificate file is given. The
//   descriptor stays the caller's when creation fails on the descriptor or its peer address; after
//   that the stream owns it and closes it, also when a later creation step fails.
//
// Creation gives nothing on bad input, with a level-1 log line and, when asked for, an Error of the
// domain "TovrinSocketStream" that says what was wrong: a missing delegate, an empty or unparsable
// host, a port outside 1...65535, a bad descriptor or peer, an unreadable or mismatched certificate
// or key file, an unparsable expected certificate.
//
// Using it
//   writeData(bytes)   appends to the write buffer (any thread); it goes out in chunks of at most
//                      8192 bytes while the socket takes them, the first at once when called on
//                      the run loop's thread (bytes the socket takes then, a TLS record or plain
//                      bytes, are written from the caller's and never enter the buffer). When the buffer has drained the
//                      delegate hears tovrinSocketStreamHasSpaceAvailable, which is also the first
//                      sign that a client connection (and its handshake) is ready; writeData(bytes,
//                      SpaceReport::afterWaiting) is not followed by it when the socket took the
//                      bytes at once.
//   readData()         takes everything received so far (any thread); call it when the delegate
//                      hears tovrinSocketStreamHasDataAvailable. readDataAppendingTo(buffer) does
//                      the same into the end of the caller's buffer, whose room is used again.
//   invalidate()       ends the stream (any thread): the delegate hears nothing more, pending
//                      reads, writes and a pending resolution are cancelled, a TLS stream sends its
//                      close notice when it can, and the socket is closed on the run loop.
//   Dropping the last reference has the same effect; callbacks only hold weak references.
//   closeAfterLingering()  ends the stream as invalidate() does, gently, for a server that answered
//                      a request it refused while the client may still be sending: once what was
//                      written has gone to the socket, the end of the stream goes out (a TLS close
//                      notice, then the TCP end), and what the peer still sends is dropped until it
//                      closes, lingerSilenceSeconds pass without a byte or lingerLimitSeconds in all;
//                      then the socket closes. Closing at once would answer the unread bytes with a
//                      reset, which may destroy the answer before the client has read it. With
//                      bytes still waiting to be written it is invalidate().
//   holdUntilClosed(token)  keeps `token` until the socket itself has closed, however late that is
//                      (a lingering close, a close notice on its way, a handshake on another loop):
//                      a count of open sockets gives its place back only then. Before scheduling.
//   Errors reach the delegate as Error{"TovrinSocketStream", status, status text}; the stream does
//   not close itself, the delegate decides (normally by invalidating), except where a limit below
//   was crossed: then the socket is already closed.
//
// Limits (TovrinSocketStreamLimits; setLimits() before scheduling)
//   connectTimeout      a client's name resolution, TCP connect and TLS handshake, or a server's
//                       TLS handshake, must end within it, else status 6 ("Connection timed out").
//   writeHighWaterMark  hasSpaceAvailable() is false while this much waits to be written: a writer
//                       then stops and waits for tovrinSocketStreamHasSpaceAvailable (sent when the
//                       buffer has drained), as with the platform's output streams.
//   maximumPendingWriteLength  writeData() refuses bytes that would take the buffer past it: they
//                       are dropped, the socket closes and the delegate hears status 7 ("Write
//                       buffer full"). For a peer that stops reading while its writer goes on.
//   readHighWaterMark   reading from the socket pauses while this much received data waits for
//                       readData(), and resumes when it is taken: a slow owner holds at most this
//                       plus one read. pauseReading()/resumeReading() let the owner pause for data
//                       it holds elsewhere (queued for its own consumer).
//
// Threads: delegate calls run on the run loop's thread. A stream must be invalidated (or dropped)
// before the thread of its run loop ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/Error.h"
#include "platform/Value.h"

class RunLoop;
class ResolveHostnameOperation;
class TovrinServerTLSContext;
class TovrinSocketStream;
template <class T>
class WeakWrapper;
struct x509_store_ctx_st;

enum TovrinSocketStreamStatus : int {
    TovrinSocketStreamStatusSuccess = 0,
    TovrinSocketStreamStatusConnectionFailed = 1,
    TovrinSocketStreamStatusSSLConnectionError = 2,
    TovrinSocketStreamStatusReadError = 3,
    TovrinSocketStreamStatusWriteError = 4,
    TovrinSocketStreamStatusConnectionClosedByRemoteHost = 5,
    TovrinSocketStreamStatusTimedOut = 6,
    TovrinSocketStreamStatusWriteBufferFull = 7,
};

struct TovrinSocketStreamLimits {
    double connectTimeout = 30;                            // seconds; 0 or less: none
    std::size_t writeHighWaterMark = 1024 * 1024;
    std::size_t maximumPendingWriteLength = 64 * 1024 * 1024;
    std::size_t readHighWaterMark = 1024 * 1024;
};

// Held weakly by the stream; every call runs on the stream's run loop thread.
class TovrinSocketStreamDelegate {
public:
    virtual ~TovrinSocketStreamDelegate() = default;
    // Bytes were added to the read buffer: take them with readData().
    virtual void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) = 0;
    // Optional: the bytes of one read, offered on the run loop's thread before they go to the read
    // buffer, when nothing older waits there. True: the delegate took them (valid during this call
    // only), and hears no tovrinSocketStreamHasDataAvailable for them. A delegate that reads on its
    // loop as it hears of bytes saves their copy into the buffer and the buffer's lock.
    virtual bool tovrinSocketStreamTakeReceivedData(TovrinSocketStream& stream, std::span<const std::uint8_t> data) {
        (void)stream;
        (void)data;
        return false;
    }
    // A failure; error.code is a TovrinSocketStreamStatus.
    virtual void tovrinSocketStream(TovrinSocketStream& stream, const Error& error) = 0;
    // The socket is writable and the write buffer is empty.
    virtual void tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) { (void)stream; }
};

struct TovrinSocketStreamPeerVerification {
    // Verify the server's chain and name (client role, TLS).
    bool verifyChainAndHost = false;
    // PEM file with the trusted roots; empty: the system's trust store.
    std::string trustedCertificatesFile;
};

class TovrinSocketStream : public std::enable_shared_from_this<TovrinSocketStream> {
    struct PrivateTag {};

public:
    using DelegatePointer = std::shared_ptr<TovrinSocketStreamDelegate>;

    static constexpr const char* errorDomain = "TovrinSocketStream";
    static constexpr std::size_t writeChunkSize = 8192;
    // A socket's read buffer starts at readStartSize and doubles while reads fill it, up to the
    // largest size of its kind; a small read (the burst is over) gives the memory back, so that an
    // idle connection holds little.
    static constexpr std::size_t readStartSize = 4096;
    static constexpr std::size_t sslReadSize = 32768;
    static constexpr std::size_t plainReadSize = 65536;
    // The lingering close (closeAfterLingering).
    static constexpr double lingerSilenceSeconds = 2.0;
    static constexpr double lingerLimitSeconds = 4.0;

    // --- Client role ---
    static std::shared_ptr<TovrinSocketStream> initWithHost(const std::string& host, std::int32_t port,
                                                            const std::string& sslClientCertificate, bool useSSL,
                                                            const DelegatePointer& delegate,
                                                            const TovrinSocketStreamPeerVerification& verification = {},
                                                            Error* error = nullptr);
    // TLS exactly when the expected certificate is non-empty.
    static std::shared_ptr<TovrinSocketStream> initWithHost(const std::string& host, std::int32_t port,
                                                            const std::string& sslClientCertificate,
                                                            const DelegatePointer& delegate, Error* error = nullptr);
    // Without an expected certificate.
    static std::shared_ptr<TovrinSocketStream> initWithHostUseSSL(const std::string& host, std::int32_t port, bool useSSL,
                                                                  const DelegatePointer& delegate,
                                                                  const TovrinSocketStreamPeerVerification& verification = {},
                                                                  Error* error = nullptr);

    // --- Server role ---
    static std::shared_ptr<TovrinSocketStream> initWithNative(int fileDescriptor, const std::string& sslClientCertificateFile,
                                                              const std::string& sslPrivateKeyFile,
                                                              const std::string& sslPrivateKeyPassphrase,
                                                              const DelegatePointer& delegate, Error* error = nullptr);
    // Plain without a context.
    static std::shared_ptr<TovrinSocketStream> initWithNative(int fileDescriptor,
                                                              std::shared_ptr<const TovrinServerTLSContext> serverContext,
                                                              const DelegatePointer& delegate, Error* error = nullptr);

    // "Success", "Connection failed", ... ; "<unknown>" for any other value.
    static std::string stringForTovrinSocketStreamStatus(int status);

    TovrinSocketStream(PrivateTag, const std::string& pemCertificateFile, const std::string& pemCertificate,
                       const std::string& privateKeyFile, const std::string& privateKeyPassphrase,
                       const DelegatePointer& delegate);
    ~TovrinSocketStream();
    TovrinSocketStream(const TovrinSocketStream&) = delete;
    TovrinSocketStream& operator=(const TovrinSocketStream&) = delete;

    // --- Use ---
    // Binds the stream to the loop (the main loop for nullptr) and starts it. Only the first call counts.
    void scheduleOnRunLoop(RunLoop* runLoop);
    // Server role with TLS: the handshake runs on `handshakeLoop`, the rest of the stream on
    // `runLoop`, which is spared the handshake's computation; limits and errors as with one loop.
    // Otherwise the same as scheduleOnRunLoop(runLoop).
    void scheduleOnRunLoop(RunLoop* runLoop, RunLoop* handshakeLoop);
    // When the delegate hears tovrinSocketStreamHasSpaceAvailable after a write.
    enum class SpaceReport {
        afterEveryWrite,  // on the loop's next turn, also when the socket took the bytes at once
        // Only once bytes had to wait in the buffer and it drained: for a writer that never waits
        // for space (an event to each of many streams), which spares the loop a turn per write.
        afterWaiting,
    };
    // False (nothing appended, the stream fails) past maximumPendingWriteLength; see Limits.
    bool writeData(std::span<const std::uint8_t> data, SpaceReport report = SpaceReport::afterEveryWrite);
    Bytes readData();
    // The same appended to `buffer`; the count of bytes taken.
    std::size_t readDataAppendingTo(Bytes& buffer);
    void invalidate();
    void closeAfterLingering();
    void holdUntilClosed(std::shared_ptr<const void> token);
    // Whether the write buffer is under its high-water mark.
    bool hasSpaceAvailable() const;
    // From any thread; reading resumes only when neither the owner nor the read limit holds it.
    void pauseReading();
    void resumeReading();

    const TovrinSocketStreamLimits& limits() const { return limits_; }
    void setLimits(const TovrinSocketStreamLimits& limits) { limits_ = limits; }

    // --- Configuration ---
    const std::string& pemCertificateFile() const { return pemCertificateFile_; }
    const std::string& pemCertificate() const { return pemCertificate_; }
    const std::string& privateKeyFile() const { return privateKeyFile_; }
    const std::string& connectHost() const { return connectHost_; }
    std::int32_t connectPort() const { return connectPort_; }
    bool useSSL() const { return useSSL_; }
    bool serverEnabled() const { return serverEnabled_; }
    const TovrinSocketStreamPeerVerification& peerVerification() const { return verification_; }
    DelegatePointer delegate() const;

    // --- State ---
    bool sslEnabled() const;
    // The socket's descriptor while it is open, else -1.
    int sockFD() const { return sockFD_.load(); }
    std::string connectIP() const;
    std::string connectIP6() const;
    std::optional<std::string> connectAddress() const;
    bool isConnected() const { return connected_.load(); }
    bool isCancelled() const { return connectionCancelled_.load(); }
    bool isConnectionFailed() const { return connectionFailed_.load(); }
    bool sslCompleted() const { return sslCompleted_.load(); }
    bool sslCertificateValidationDidFail() const { return sslCertificateValidationDidFail_.load(); }
    // Bytes waiting to be written.
    std::size_t pendingWriteLength() const;
    // "TovrinSocketStream(0x...)", the start of every log line of the stream.
    const std::string& description() const { return description_; }

private:
    struct Transport;  // the Boost.Asio and OpenSSL objects
    struct ByteBuffer;
    struct Handshake;          // a server's TLS handshake on another loop than the stream's
    struct HandshakenSession;  // its connection on the way to the stream's loop

    static std::shared_ptr<TovrinSocketStream> initWithAcceptedDescriptor(int fileDescriptor, const std::string& certificateFile,
                                                                          const std::string& privateKeyFile,
                                                                          const std::string& privateKeyPassphrase,
                                                                          std::shared_ptr<const TovrinServerTLSContext> serverContext,
                                                                          const DelegatePointer& delegate, Error* error);
    static std::shared_ptr<TovrinSocketStream> initWithSSLClientCertificateFile(
        const std::string& pemCertificateFile, const std::string& pemCertificate, const std::string& privateKeyFile,
        const std::string& privateKeyPassphrase, const DelegatePointer& delegate, Error* error);
    static int sslVerifyCallback(x509_store_ctx_st* storeContext, void* argument);

    bool fail(Error* error, int code, const std::string& message);
    void configureConnectIPs();
    bool validateClientEndpoint(Error* error);
    bool configureSocket(Error* error);
    bool configureSSL(Error* error);
    bool attachSocket();
    // On the loop, before its first socket work: false when the stream is not to start.
    bool beginOnLoop();
    void start();
    void connect();
    void resolveHostname();
    void didResolveHostname(const ResolveHostnameOperation* operation, const std::optional<std::string>& ipv4,
                            const std::optional<std::string>& ipv6);
    void didFailToResolveHostname(const ResolveHostnameOperation* operation);
    void connectComplete();
    void connectSSL();
    void handshakeOn(RunLoop& loop, int descriptor, std::shared_ptr<const void> heldUntilClosed);
    void openHandshaken(HandshakenSession& session);
    void handshakeCompleted(const char* version);
    void streamDidOpen();
    void readDataInternal();
    void resumeReadingOnLoop();
    void startConnectTimer();
    void stopConnectTimer();
    void connectTimedOut();
    void writeBufferOverflowed();
    void writeDataInternal();
    // On the loop: the count of `data` written within the call (see the .cpp), 0 when it goes the buffered way.
    std::size_t writeAtOnce(std::span<const std::uint8_t> data, SpaceReport report);
    void end(bool linger);
    void shutdown(bool linger);
    // The bytes of one read: offered to the delegate, else buffered and announced.
    void deliverReceivedData(std::span<const std::uint8_t> data);
    void notifyDelegateHasSpaceAvailable();
    void notifyDelegateError(int status);
    int verifyCertificateForX509StoreContext(x509_store_ctx_st* storeContext);
    std::shared_ptr<RunLoop> runLoop() const;

    // Configuration, fixed at creation.
    const std::string pemCertificateFile_;
    const std::string pemCertificate_;
    const std::string privateKeyFile_;
    const std::string privateKeyPassphrase_;
    const std::string description_;
    std::string connectHost_;
    std::int32_t connectPort_ = 0;
    bool useSSL_ = false;
    bool serverEnabled_ = false;
    TovrinSocketStreamPeerVerification verification_;
    TovrinSocketStreamLimits limits_;
    std::shared_ptr<const TovrinServerTLSContext> serverContext_;  // server role with TLS, once configured

    // Crosses threads.
    mutable std::mutex mutex_;  // guards delegate_, runLoop_, connectIP_, connectIP6_, resolveOperation_, handshake_
    std::weak_ptr<TovrinSocketStreamDelegate> delegate_;
    std::shared_ptr<RunLoop> runLoop_;
    std::string connectIP_;
    std::string connectIP6_;
    std::shared_ptr<ResolveHostnameOperation> resolveOperation_;
    std::weak_ptr<Handshake> handshake_;  // while it runs on handshakeLoop_
    std::weak_ptr<RunLoop> handshakeLoop_;
    std::atomic<int> sockFD_{-1};
    int fileDescriptor_ = -1;  // the descriptor before the run loop's socket takes it over
    std::atomic<bool> connected_{false};
    std::atomic<bool> connectionCancelled_{false};
    std::atomic<bool> connectionFailed_{false};
    std::atomic<bool> sslCompleted_{false};
    std::atomic<bool> sslCertificateValidationDidFail_{false};
    std::atomic<bool> writeKickPending_{false};
    std::atomic<bool> readPausedByOwner_{false};
    std::atomic<bool> readPausedByLimit_{false};
    std::atomic<bool> overflowed_{false};
    std::mutex shutdownMutex_;

    // Loop side, set by start() on the loop: a read's or a write's way looks at them without the lock.
    std::weak_ptr<TovrinSocketStreamDelegate> loopDelegate_;
    std::atomic<std::thread::id> loopThread_{};  // none before start() and after shutdown()

    std::unique_ptr<ByteBuffer> accumulatedReadData_;
    std::unique_ptr<ByteBuffer> accumulatedWriteData_;
    std::shared_ptr<WeakWrapper<TovrinSocketStream>> weakWrapper_;
    std::shared_ptr<Transport> transport_;
};
