#pragma once
// TovrinWebServiceConnection: one accepted client connection of the local web service.
//
// It lives on the run loop of its port's listener: it reads HTTP requests from its socket stream
// (TLS on the TLS port), hands each complete one to its delegate (the listening instance), and
// writes the responses that come back from the work queue. After a WebSocket upgrade it decodes
// frames instead: text and binary messages go to the delegate (fragments joined), pings are
// answered with pongs and a close with a close. Frames are held to the protocol's rules for a
// client (masked, no reserved bits, short final control frames, valid close codes, UTF-8 text);
// a frame that breaks one closes the WebSocket with the matching status (1002, 1007, 1009).
//
//   auto connection = TovrinWebServiceConnection::webConnectionWithClientSocket(fd, instance, peerOnLocalNetwork);
//   connection->setDelegate(instance);
//   connection->scheduleOnRunLoop(*RunLoop::current());
//   ...on a worker: connection->writeResponse(response, request);
//
// Keeping the connection
//   A response with status 200 or lower to a keep-alive request (HTTP/1.1, or "Connection:
//   keep-alive") leaves it open and says so ("Connection: Keep-Alive", "Keep-Alive: timeout=6");
//   any other response closes it once sent, and says "Connection: close". Chunked and WebSocket
//   responses raise the idle time-out to 120 s for the rest of the connection and make the
//   connection their data writer.
//
// Order: requests sent back to back (pipelined) are handled in parallel, but their responses go
// out in request order; at most maximumPipelinedRequests wait at once, and bytes after those wait
// unread. A chunked stream holds later responses back until its last chunk has been written.
//
// A streaming response with a maximum queued length is closed, with a log line, when a slow client
// lets more than that wait: in the loop's queue or in the socket's buffer. The event stream's
// frames (batches, TovrinWebFrames) wait otherwise once its socket's buffer holds
// TovrinEventStream::coalescingHighWaterMark: in the connection, where a later frame of a state's
// kind replaces the waiting one (TovrinEventKind), so that a handset that reads slowly still ends
// at the latest of every kind; they follow as the socket drains. Such a stream is closed only when
// the handset takes nothing for TovrinEventStream::stalledReaderTimeout while frames wait, when
// the records among them (and the socket's buffer) pass the maximum queued length, or when all
// that waits passes TovrinEventStream::maximumWaitingLength.
//
// A refused request (400, 413, 401 from the gate ...) is answered and nothing more of it is read.
// Every HTTP answer that ends the connection ("Connection: close") ends it gently, once its bytes
// are out: the stream sends its end, drops what the client still sends until the client closes or
// falls silent for TovrinSocketStream::lingerSilenceSeconds (lingerLimitSeconds at most), then
// closes (TovrinSocketStream::closeAfterLingering). Closing at once would meet the unread bytes
// with a reset that may destroy the answer. The connection counts as closed from the answer on;
// its socket keeps its place in the instance's limits until it has closed (holdUntilSocketCloses),
// and the delegate may have it close at once instead (webConnectionMayLinger).
//
// Idle time-out (6 s, 120 s after a streaming response): closes a connection that does not
// deliver. A home-network client waiting between requests is given homeNetworkKeepAliveTimeout
// instead of the 6 s it is told: a handset that presses again just after the advertised time must
// not meet a connection closed under its request, which it cannot safely send again. Arriving bytes extend it only once idleProgressBytes have come since it was last set (or
// a whole WebSocket frame), so that a client sending one byte at a time cannot hold the
// connection. While requests are being handled no time-out runs.
//
// Threads: reading, parsing, frames and the idle timer run on the run loop; writeResponse,
// writeDataBlocks, close and isOpen may be called from any thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/TovrinSocketStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/DispatchQueue.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

class RunLoop;
class Timer;
class TovrinWebServiceConnection;
class TovrinWebServiceInstance;

// Implemented by the listening instance; called on the connection's run loop (webConnectionDidClose
// also on the thread that closes it).
class TovrinWebConnectionDelegate {
public:
    virtual ~TovrinWebConnectionDelegate() = default;
    virtual void webConnectionDidClose(const std::shared_ptr<TovrinWebServiceConnection>& connection) = 0;
    virtual void webConnectionDidReceiveRequest(const std::shared_ptr<TovrinWebServiceConnection>& connection,
                                                const std::shared_ptr<TovrinWebServiceRequest>& request) = 0;
    virtual void webConnectionDidReceiveWebSocketData(const std::shared_ptr<TovrinWebServiceConnection>& connection,
                                                      const Bytes& payload,
                                                      const std::shared_ptr<TovrinWebServiceRequest>& request) = 0;
    // Whether a connection that ends after its answer may linger before its socket closes (see
    // TovrinSocketStream::closeAfterLingering); false: it closes at once.
    virtual bool webConnectionMayLinger(const std::shared_ptr<TovrinWebServiceConnection>& connection) {
        (void)connection;
        return true;
    }
    // The head of a request from a peer outside the home network, before any of its body is read.
    virtual TovrinWebServiceRequest::HeadVerdict webConnectionJudgeHead(const std::shared_ptr<TovrinWebServiceConnection>& connection,
                                                                        const TovrinWebServiceRequest& request) {
        (void)connection;
        (void)request;
        return {};
    }
};

class TovrinWebServiceConnection : public TovrinSocketStreamDelegate,
                                   public TovrinWebResponseDataWriter,
                                   public std::enable_shared_from_this<TovrinWebServiceConnection> {
public:
    static constexpr double defaultIdleTimeout = 6.0;
    static constexpr double streamingIdleTimeout = 120.0;
    static constexpr double homeNetworkKeepAliveTimeout = 75.0;
    static constexpr std::size_t idleProgressBytes = 4096;
    static constexpr std::uint64_t maximumPipelinedRequests = 16;
    // Unread bytes kept while requests wait for their turn; a client that sends more is dropped.
    static constexpr std::size_t maximumBufferedInput = 1048576;

    // TLS with the hub's identity (its shared context: see TovrinWebServiceIdentity::serverContext)
    // when the instance is the TLS instance. `peerOnLocalNetwork` is the listener's judgement of the
    // peer. Nothing when no stream can be made; the socket is closed then.
    static std::shared_ptr<TovrinWebServiceConnection> webConnectionWithClientSocket(
        int socket, const std::shared_ptr<TovrinWebServiceInstance>& instance, bool peerOnLocalNetwork);
    // The same without an instance: plain, or TLS with the given files.
    static std::shared_ptr<TovrinWebServiceConnection> webConnectionWithClientSocket(int socket,
                                                                                      const std::string& certificateFile,
                                                                                      const std::string& privateKeyFile);

    TovrinWebServiceConnection();
    ~TovrinWebServiceConnection() override;

    void setDelegate(std::weak_ptr<TovrinWebConnectionDelegate> delegate);
    // Keeps `place` until the socket has closed, however it closes: what counts the socket against
    // a limit. Before scheduling.
    void holdUntilSocketCloses(std::shared_ptr<const void> place);
    // Served on `runLoop`; a TLS connection's handshake runs on `handshakeLoop` when one is given.
    void scheduleOnRunLoop(RunLoop& runLoop, RunLoop* handshakeLoop = nullptr);
    // Writes the response to `request` in its turn; without a request, after all others.
    void writeResponse(const TovrinWebServiceResponse::Pointer& response,
                       const std::shared_ptr<TovrinWebServiceRequest>& request = nullptr);
    void close();
    // Asks the delegate about a request's head (see TovrinWebServiceRequest), on the loop.
    TovrinWebServiceRequest::HeadVerdict judgeHead(const TovrinWebServiceRequest& request);

    // TovrinWebResponseDataWriter
    void writeDataBlocks(std::vector<Bytes> blocks) override;
    bool isOpen() const override;
    std::size_t queuedLength() const override;
    std::shared_ptr<RunLoop> writerLoop() const override;
    bool admitHandOver(std::size_t length) override;
    bool writeHandedOverBlockNow(const std::shared_ptr<const TovrinWebFrames>& frames) override;
    void writeHandedOverBlock(const std::shared_ptr<const TovrinWebFrames>& frames) override;

    double idleTimeout() const { return idleTimeout_.load(); }
    void setIdleTimeout(double seconds);

    const std::string& peerAddressString() const { return peer_->address; }
    const std::string& peerIdentifierString() const { return peer_->identifier; }
    bool peerIsConnectedToLocalNetwork() const { return peer_->localNetwork; }
    bool peerIsConnectedFromSelf() const { return peer_->isThisHub(); }
    const std::shared_ptr<const TovrinWebServiceRequest::Peer>& requestPeer() const { return peer_; }
    const std::shared_ptr<TovrinWebServiceRequest::RecycledMemory>& requestMemory() const { return requestMemory_; }
    int socketNumber() const { return socket_; }
    const std::string& uuid() const;
    std::weak_ptr<TovrinWebServiceInstance> instance() const { return instance_; }
    // The WebSocket upgrade request once the connection carries frames.
    std::shared_ptr<TovrinWebServiceRequest> request() const;
    TovrinWebServiceResponse::Pointer response() const;
    // The run loop that serves the connection once it is scheduled.
    std::shared_ptr<RunLoop> runLoop() const;
    // Where the instance hands this connection's events on (connected, each WebSocket message,
    // closed): one at a time, in the order they happened, off the connection's loop.
    DispatchQueue& eventQueue() { return eventQueue_; }

    // TovrinSocketStreamDelegate
    void tovrinSocketStreamHasDataAvailable(TovrinSocketStream& stream) override;
    bool tovrinSocketStreamTakeReceivedData(TovrinSocketStream& stream, std::span<const std::uint8_t> data) override;
    void tovrinSocketStream(TovrinSocketStream& stream, const Error& error) override;
    void tovrinSocketStreamHasSpaceAvailable(TovrinSocketStream& stream) override;

private:
    struct PendingResponse {
        TovrinWebServiceResponse::Pointer response;
        std::shared_ptr<TovrinWebServiceRequest> request;
    };
    // A frame waiting for a stream that fell behind: frame `index` of `frames`, or their whole
    // block (wholeBlock: a record).
    struct WaitingFrame {
        static constexpr std::size_t wholeBlock = SIZE_MAX;
        std::shared_ptr<const TovrinWebFrames> frames;
        std::size_t index;
        std::size_t offset() const { return index == wholeBlock ? 0 : frames->frames[index].offset; }
        std::size_t length() const { return index == wholeBlock ? frames->block.size() : frames->frames[index].length; }
        bool isState() const { return index != wholeBlock && frames->frames[index].kind.merge() == TovrinEventKind::Merge::state; }
        const TovrinEventKind* kind() const { return &frames->frames[index].kind; }
    };
    struct KindHash {
        std::size_t operator()(const TovrinEventKind* kind) const { return kind->hash(); }
    };
    struct KindEqual {
        bool operator()(const TovrinEventKind* a, const TovrinEventKind* b) const { return *a == *b; }
    };

    static std::shared_ptr<TovrinWebServiceConnection> connectionForClientSocket(int socket, bool secure, bool peerOnLocalNetwork);
    // close(), with the stream's lingering close when `linger`.
    void closeStream(bool linger);
    // False, with the socket closed, when there is no stream.
    bool attachStream(std::shared_ptr<TovrinSocketStream> stream, const Error& error);

    // Loop side.
    void makeInputRoom();
    void inputReceived(std::size_t count);  // count bytes were added to the input
    void processInput();
    void processHTTPInput();
    void processFrames();
    void handleFrame(TovrinWebSocketFrame& frame);
    void deliverMessage(const Bytes& payload);
    // True when the request was answered meanwhile, and so every request handed over.
    bool handOver(const std::shared_ptr<TovrinWebServiceRequest>& request);
    void refuseRequest(const std::shared_ptr<TovrinWebServiceRequest>& request);
    void sendFrame(std::uint8_t opcode, const Bytes& payload);
    void closeWebSocket(std::uint16_t statusCode);
    void responsesWritten();
    void writeDataBlocksInternal(std::vector<Bytes> blocks, std::size_t length);
    // `stalled`: the handset took nothing for TovrinEventStream::stalledReaderTimeout.
    void closeForBacklog(std::size_t waiting, bool stalled);
    // False, with the close for the backlog started, when `length` more would pass the stream's cap.
    bool withinQueuedLengthLocked(const TovrinSocketStream& stream, std::size_t length);
    void scheduleIdleTimer(double seconds);
    void idleTimerFired();
    void armIdleDeadline();
    // After every request handed over has its answer: a home-network client may wait longer.
    void armIdleDeadlineBetweenRequests();
    void disarmIdleDeadline();

    // Under mutex_.
    // The frames to the stream, or to wait behind it while it is behind; false when the stream
    // is closed for its backlog instead.
    bool writeOrWaitLocked(TovrinSocketStream& stream, const std::shared_ptr<const TovrinWebFrames>& frames);
    void waitLocked(const std::shared_ptr<const TovrinWebFrames>& frames);
    // The waiting frames, in order, while the stream's buffer is below the mark.
    void writeWaitingLocked(TovrinSocketStream& stream);
    // False, with the close for the backlog started, when the handset has stopped reading or what
    // waits passes its caps.
    bool waitingWithinLimitsLocked(const TovrinSocketStream& stream);
    void writePendingResponsesLocked();
    void writeOneLocked(const PendingResponse& pending);
    std::shared_ptr<TovrinSocketStream> streamLocked() const { return closed_ ? nullptr : stream_; }

    // Set once at creation, then only read (by every request of the connection too).
    std::shared_ptr<const TovrinWebServiceRequest::Peer> peer_ = std::make_shared<const TovrinWebServiceRequest::Peer>();
    // Its requests' memory (any thread gives a block back through it).
    const std::shared_ptr<TovrinWebServiceRequest::RecycledMemory> requestMemory_ = TovrinWebServiceRequest::makeRecycledMemory();
    int socket_ = -1;
    std::weak_ptr<TovrinWebServiceInstance> instance_;
    std::atomic<double> idleTimeout_{defaultIdleTimeout};
    DispatchQueue eventQueue_{"web connection events"};
    std::atomic<std::int64_t> idleDeadline_;  // steady-clock nanoseconds; INT64_MAX: none
    mutable std::once_flag uuidOnce_;
    mutable std::string uuid_;

    // Set once when scheduled; a leaf lock, taken under mutex_ and under a response's lock.
    mutable std::mutex loopMutex_;
    std::shared_ptr<RunLoop> runLoop_;

    // Run-loop side.
    std::shared_ptr<Timer> idleTimer_;
    Bytes input_;
    std::size_t inputOffset_ = 0;
    std::shared_ptr<TovrinWebServiceRequest> current_;
    bool continueSent_ = false;
    // The loop's thread while a request is with the delegate (any thread may compare, without a lock).
    std::atomic<std::thread::id> handOverThread_{};
    bool answeredInHandOver_ = false; // and its answer, the last one due, was written meanwhile
    bool webSocketMode_ = false;
    bool stopReading_ = false;
    std::size_t bytesSinceIdleRearm_ = 0;
    std::unique_ptr<TovrinWebSocketFrame> frame_;
    TovrinWebSocketMessageRules messageRules_;  // fragments in order, text as UTF-8, joined size capped
    bool inMessage_ = false;
    Bytes message_;

    // Shared, under mutex_.
    mutable std::mutex mutex_;
    std::shared_ptr<TovrinSocketStream> stream_;
    std::weak_ptr<TovrinWebConnectionDelegate> delegate_;
    bool closed_ = false;
    std::uint64_t nextSequenceToAssign_ = 0;
    std::uint64_t nextSequenceToWrite_ = 0;
    std::map<std::uint64_t, PendingResponse> pendingResponses_;
    bool waitingForUpgrade_ = false;  // an upgrade request is being handled: read nothing meanwhile
    bool upgraded_ = false;
    bool streamingOpen_ = false;   // a chunked stream has not sent its last chunk yet
    // The stream's cap (0: none), and what was handed to the loop and not yet to the socket.
    std::atomic<std::size_t> maximumQueuedLength_{0};
    std::atomic<std::size_t> handedOverLength_{0};
    std::atomic<bool> closingForBacklog_{false};
    // The event stream's frames that wait in the connection (see above): in the order they go
    // out, the waiting frame of each state's kind found by that kind; their bytes, and those of
    // the records among them.
    std::list<WaitingFrame> waiting_;
    std::unordered_map<const TovrinEventKind*, std::list<WaitingFrame>::iterator, KindHash, KindEqual> waitingStates_;
    std::atomic<std::size_t> waitingLength_{0};
    std::size_t waitingRecordLength_ = 0;
    // While frames wait: the socket buffer's length when last looked at, and when it last went down.
    std::size_t observedPendingLength_ = 0;
    std::int64_t readProgressAt_ = 0;  // steady-clock nanoseconds
    bool closeAfterWrite_ = false; // the last thing written ends the connection
    std::shared_ptr<TovrinWebServiceRequest> upgradeRequest_;
    TovrinWebServiceResponse::Pointer lastResponse_;
    Bytes outgoing_;  // a response's bytes on their way to the stream, its room kept between responses
};
