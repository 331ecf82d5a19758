#pragma once
// Loopback sockets for the benchmarks that push bytes to many peers: the descriptor limit, plain
// connections, readers that wait for a whole frame on every socket, and the bare relay floor.
//
//   if (!raiseDescriptorLimit(4 * 1000 + 256)) ...skip...
//   const int fd = connectToLoopback(port, true);        // TCP_NODELAY set; -1 on failure
//   const int stream = upgradeLoopbackConnection(port, "GET /api/v1/stream HTTP/1.1\r\n...");  // 101 or -1
//   BareRelay relay(1000);                               // 1,000 connected pairs, or none: relay.ok()
//   FrameReaders readers(clientSockets);
//   readers.readFrames(frameLength);                     // every socket got that many more bytes
//   relay.writeToAll(frame); FrameReaders(relay.clients()).readFrames(frame.size());
//   percentile(samples, 0.99)
//   LoopbackTLSClient client(port, clientContext);       // connected and handshaken: client.ok()
//   client.exchange("GET /x HTTP/1.1\r\n...")             // the reply's status, 0 on failure
//   client.replyTo("GET /x HTTP/1.1\r\n...")              // the whole reply, "" on failure
//   client.upgrade("GET /api/v1/stream HTTP/1.1\r\n...")  // true on "HTTP/1.1 101"
//   TLSBareRelay relay(1000, certificateFile, keyFile, clientContext);  // 1,000 TLS pairs that did
//                                                        // the same upgrade: relay.openSeconds()
//   TLSFrameReaders readers(tlsClients);                  // as FrameReaders, through each client's TLS
//
// A fan-out against the relay, round by round:
//   FanOutRace race(handsetSockets, relay, frame);
//   for (auto _ : state) {
//       double seconds; std::string failure;
//       if (!race.round([&] { send the event }, &seconds, &failure)) { state.SkipWithError(failure.c_str()); break; }
//       state.SetIterationTime(seconds);
//   }
//   for (const auto& [name, value] : race.counters("floor")) state.counters[name] = value;
// The same over TLS: FanOutRace race(ourClients, tlsRelay, frame).
//
// Blocking, single-threaded helpers for benchmark threads; the sockets stay open until closed by
// their owner (BareRelay closes its own).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Value.h"

struct ssl_ctx_st;
struct ssl_st;

// Raises the soft limit on open descriptors to at least `wanted`; false when the hard limit is lower.
bool raiseDescriptorLimit(std::uint64_t wanted);
// A blocking connection to 127.0.0.1:port, with TCP_NODELAY when asked; -1 on failure.
int connectToLoopback(int port, bool noDelay);
// The same from the loopback address `source` ("127.0.0.2"); -1 on failure.
int connectToLoopbackFrom(int port, const char* source);
// Connects (TCP_NODELAY), sends a WebSocket upgrade request and reads the reply's head: the
// socket when it is "HTTP/1.1 101", else -1 (the socket closed).
int upgradeLoopbackConnection(int port, const std::string& request);
// The value below which `fraction` of the samples lie (0 without samples).
double percentile(std::vector<double> samples, double fraction);

// A blocking TLS connection to 127.0.0.1:port, from the loopback address `source` when given. The
// client context decides what is verified and whether a session is offered again; the host name
// checked (when verification is on) is "127.0.0.1".
class LoopbackTLSClient {
public:
    LoopbackTLSClient(int port, ssl_ctx_st* context, const char* source = nullptr);
    ~LoopbackTLSClient();
    LoopbackTLSClient(const LoopbackTLSClient&) = delete;
    LoopbackTLSClient& operator=(const LoopbackTLSClient&) = delete;
    // Connected, and the handshake done.
    bool ok() const { return ok_; }
    // Sends one request and reads its reply (a Content-Length body): its status, 0 when the exchange failed.
    int exchange(const std::string& request);
    // The same: the whole reply, head and body, or "" when the exchange failed.
    std::string replyTo(const std::string& request);
    // Sends a WebSocket upgrade request and reads the reply's head: true when it is "HTTP/1.1 101".
    bool upgrade(const std::string& request);
    int fd() const { return fd_; }
    ssl_st* ssl() const { return ssl_; }

private:
    int fd_ = -1;
    ssl_st* ssl_ = nullptr;
    bool ok_ = false;
};

// Reads from every socket until each has received a given number of further bytes.
class FrameReaders {
public:
    explicit FrameReaders(const std::vector<int>& sockets);
    ~FrameReaders();
    FrameReaders(const FrameReaders&) = delete;
    FrameReaders& operator=(const FrameReaders&) = delete;
    // False when a socket went 5 s without the bytes.
    bool readFrames(std::size_t frameLength);

private:
    std::vector<int> sockets_;
    std::vector<std::size_t> received_;
    int epoll_ = -1;
};

// The floor of a fan-out: `count` loopback TCP pairs and a bare loop of send() calls.
class BareRelay {
public:
    explicit BareRelay(int count);
    ~BareRelay();
    BareRelay(const BareRelay&) = delete;
    BareRelay& operator=(const BareRelay&) = delete;
    bool ok() const { return ok_; }
    const std::vector<int>& clients() const { return clients_; }
    void writeToAll(const Bytes& bytes) const;

private:
    std::vector<int> clients_;
    std::vector<int> servers_;
    bool ok_ = false;
};

// Reads through the TLS of every client until each has received a given number of further bytes.
class TLSFrameReaders {
public:
    explicit TLSFrameReaders(const std::vector<const LoopbackTLSClient*>& clients);
    ~TLSFrameReaders();
    TLSFrameReaders(const TLSFrameReaders&) = delete;
    TLSFrameReaders& operator=(const TLSFrameReaders&) = delete;
    // False when a client went 5 s without the bytes.
    bool readFrames(std::size_t frameLength);

private:
    std::vector<const LoopbackTLSClient*> clients_;
    std::vector<std::size_t> received_;
    int epoll_ = -1;
};

// The floor of a TLS fan-out: `count` loopback TLS pairs (the server's context made from the given
// files, the clients' from `clientContext`), each opened as a stream is (handshake, then an upgrade
// request answered with a bare 101), and a bare loop of SSL_write calls.
class TLSBareRelay {
public:
    TLSBareRelay(int count, const std::string& certificateFile, const std::string& keyFile, ssl_ctx_st* clientContext);
    ~TLSBareRelay();
    TLSBareRelay(const TLSBareRelay&) = delete;
    TLSBareRelay& operator=(const TLSBareRelay&) = delete;
    bool ok() const { return ok_; }
    std::vector<const LoopbackTLSClient*> clients() const;
    // Per pair: from the connect to the upgrade's reply at the client.
    const std::vector<double>& openSeconds() const { return openSeconds_; }
    void writeToAll(const Bytes& bytes) const;

private:
    ssl_ctx_st* serverContext_ = nullptr;
    std::vector<std::unique_ptr<LoopbackTLSClient>> clients_;
    std::vector<ssl_st*> servers_;
    std::vector<int> serverSockets_;
    std::vector<double> openSeconds_;
    bool ok_ = false;
};

// Times a fan-out against the bare relay: each round runs `send` and waits until every one of our
// sockets has the frame, then writes the same frame through the relay and waits for its readers.
class FanOutRace {
public:
    FanOutRace(const std::vector<int>& ours, const BareRelay& relay, Bytes frame);
    FanOutRace(const std::vector<const LoopbackTLSClient*>& ours, const TLSBareRelay& relay, Bytes frame);
    FanOutRace(const FanOutRace&) = delete;
    FanOutRace& operator=(const FanOutRace&) = delete;
    // False, with the reason, when a reader missed the frame; `seconds` is our time.
    bool round(const std::function<void()>& send, double* seconds, std::string* failure);
    // "p50_us", "p99_us", "<reference>_p50_us", "<reference>_p99_us", "ratio_p50", "ratio_p99", "frame_bytes".
    std::vector<std::pair<std::string, double>> counters(const std::string& referenceName) const;

private:
    Bytes frame_;
    // Each reads until every one of its sockets has `frame_.size()` more bytes; false on a miss.
    std::function<bool(std::size_t)> readOurs_;
    std::function<bool(std::size_t)> readReference_;
    std::function<void()> writeReference_;
    std::shared_ptr<void> readers_;  // what the readers above read through
    std::vector<double> oursSeconds_;
    std::vector<double> referenceSeconds_;
};
