/*
 * Opens loopback connections, plain and TLS, and times how long one frame takes to reach many of
 * them. A relay builds its connected pairs in its constructor and keeps both ends; a reader set
 * borrows the client ends and waits on them with epoll. FanOutRace joins the two: a round sends
 * through the caller's function and reads our sockets, then writes the same frame through the
 * relay and reads its sockets, keeping one time for each half. Constructors report failure through
 * ok() and not by throwing, so check it before using a relay or a TLS client.
 */
#include "support/BenchSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <tuple>

#include <openssl/ssl.h>

#include "support/TLSFixtures.h"

// The request is capped at the hard limit, so a false result can still have raised the soft one:
// wanted 4256 with soft 1024 and hard 4096 sets 4096 and returns false.
bool raiseDescriptorLimit(std::uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

int connectToLoopback(int port, bool noDelay) {
    const int fd = connectToLoopback(port);
    if (fd >= 0 && noDelay) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

namespace {

// A TCP socket bound to the loopback address `source` (any when none) and connected to 127.0.0.1:port; -1 on failure.
int connectedSocketFrom(int port, const char* source) {
    // Close-on-exec keeps these sockets out of child processes, where an inherited copy would hold
    // the connection open after our close.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without a source the bind is skipped and the kernel picks the address. With one, the local
    // port stays 0, so the kernel still picks the port; several source addresses allow more
    // connections to one port than a single address has ephemeral ports. Bind must come before
    // connect.
    if ((source && (inet_pton(AF_INET, source, &local.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int connectToLoopbackFrom(int port, const char* source) { return connectedSocketFrom(port, source); }

int upgradeLoopbackConnection(int port, const std::string& request) {
    const int fd = connectToLoopback(port, true);
    if (fd < 0) return -1;
    std::string reply;
    char buffer[2048];
    // A short or failed send skips the reading, which leaves the reply empty and so takes the
    // closing path below.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        while (reply.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (reply.starts_with("HTTP/1.1 101")) return fd;
    ::close(fd);
    return -1;
}

// After a failed connect ssl_ stays null and ok_ false, which the request methods and the
// destructor check for. The context remains the caller's: SSL_new takes its own reference.
LoopbackTLSClient::LoopbackTLSClient(int port, ssl_ctx_st* context, const char* source) {
    fd_ = connectedSocketFrom(port, source);
    if (fd_ < 0) return;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    // Has to be set before the handshake, since that is when the certificate's name is compared.
    SSL_set1_host(ssl_, "127.0.0.1");
    ok_ = SSL_connect(ssl_) == 1;
}

LoopbackTLSClient::~LoopbackTLSClient() {
    // SSL_set_fd does not hand over the descriptor, so freeing the SSL leaves it open and it is
    // closed separately, after its last user is gone.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

int LoopbackTLSClient::exchange(const std::string& request) {
    const std::string reply = replyTo(request);
    // In "HTTP/1.1 200 OK" the status begins at offset 9 and ends at 12, hence the minimum size.
    // An empty reply from a failed exchange gives 0.
    return reply.size() >= 12 ? std::atoi(reply.substr(9, 3).c_str()) : 0;
}

std::string LoopbackTLSClient::replyTo(const std::string& request) {
    if (!ok_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) return "";
    std::string reply;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        // Runs once, in the pass where the blank line first appears. The header counts only when
        // it lies before that point, so the same words in a body are ignored; without it the
        // length stays 0 and the head alone completes the reply.
        if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t at = reply.find("Content-Length: ");
            if (at != std::string::npos && at < headEnd) length = std::stoul(reply.substr(at + 16));
        }
        // With the blank line at offset 40 and a length of 5, the reply is complete at 40 + 4 + 5
        // = 49 bytes.
        if (headEnd != std::string::npos && reply.size() >= headEnd + 4 + length) break;
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) return "";
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

bool LoopbackTLSClient::upgrade(const std::string& request) {
    if (!ok_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) return false;
    std::string reply;
    char buffer[2048];
    while (reply.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) return false;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.starts_with("HTTP/1.1 101");
}

// Takes the samples by value because it sorts them; the caller's order is kept.
double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Four samples at 0.50 give index 2, the third smallest. At 1.0 the product is 4, one past the
    // end, so it is capped at 3.
    const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())));
    return samples[index];
}

FrameReaders::FrameReaders(const std::vector<int>& sockets) : sockets_(sockets), received_(sockets.size(), 0) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Non-blocking mode lets readFrames drain a socket until recv has nothing left. It stays
        // set after this object is gone, as the sockets belong to the caller.
        fcntl(sockets[i], F_SETFL, fcntl(sockets[i], F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        // The event carries the position in sockets_, not the descriptor, so that received_ can be
        // indexed directly.
        event.data.u64 = i;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, sockets[i], &event);
    }
}

FrameReaders::~FrameReaders() { ::close(epoll_); }

bool FrameReaders::readFrames(std::size_t frameLength) {
    // Counts start afresh on each call, so bytes drained beyond the frame in one call are not
    // credited to the next.
    std::fill(received_.begin(), received_.end(), 0);
    std::size_t complete = 0;
    epoll_event events[256];
    char buffer[4096];
    while (complete < sockets_.size()) {
        // The 5 s apply to each wait, not to the whole call: progress on one socket renews the
        // time for the others.
        const int ready = epoll_wait(epoll_, events, 256, 5000);
        if (ready <= 0) return false;
        for (int e = 0; e < ready; ++e) {
            const std::size_t index = events[e].data.u64;
            for (;;) {
                const ssize_t n = ::recv(sockets_[index], buffer, sizeof buffer, 0);
                if (n <= 0) break;
                // Counts a socket once, at the read that crosses the length. For a 5000-byte
                // frame, reads of 4096 and 904 bytes raise `complete` at the second; later bytes
                // leave it alone.
                const bool wasShort = received_[index] < frameLength;
                received_[index] += static_cast<std::size_t>(n);
                if (wasShort && received_[index] >= frameLength) ++complete;
            }
        }
    }
    return true;
}

TLSFrameReaders::TLSFrameReaders(const std::vector<const LoopbackTLSClient*>& clients) : clients_(clients), received_(clients.size(), 0) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const int fd = clients[i]->fd();
        // Done after the handshake, which needed a blocking socket. From here on replyTo() and
        // upgrade() on this client no longer wait for an answer: an SSL_read without data fails
        // them at once.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
}

TLSFrameReaders::~TLSFrameReaders() { ::close(epoll_); }

bool TLSFrameReaders::readFrames(std::size_t frameLength) {
    std::fill(received_.begin(), received_.end(), 0);
    std::size_t complete = 0;
    epoll_event events[256];
    char buffer[4096];
    while (complete < clients_.size()) {
        const int ready = epoll_wait(epoll_, events, 256, 5000);
        if (ready <= 0) return false;
        for (int e = 0; e < ready; ++e) {
            // The draining matters more than for plain sockets: epoll sees only the socket, so
            // decrypted bytes left inside the SSL object would raise no further event.
            const std::size_t index = events[e].data.u64;
            // SSL_read until it wants more bytes from the socket (edge of what arrived).
            for (int n; (n = SSL_read(clients_[index]->ssl(), buffer, sizeof buffer)) > 0;) {
                const bool wasShort = received_[index] < frameLength;
                received_[index] += static_cast<std::size_t>(n);
                if (wasShort && received_[index] >= frameLength) ++complete;
            }
        }
    }
    return true;
}

TLSBareRelay::TLSBareRelay(int count, const std::string& certificateFile, const std::string& keyFile, ssl_ctx_st* clientContext) {
    serverContext_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(serverContext_, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(serverContext_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // ok_ stays false and the destructor frees the context.
        return;
    }
    LoopbackListener listener(count);
    // The relay's side on a thread of its own: accept, handshake, read the upgrade, answer 101.
    std::atomic<bool> serverFailed{false};
    // Both ends of a handshake must act in turn, and the client's side blocks in this thread, so
    // the server's side needs another. Until the join only that thread touches servers_ and
    // serverSockets_.
    std::thread server([&] {
        // Fixed text will do, because LoopbackTLSClient::upgrade() looks only at the status line.
        static constexpr std::string_view switching =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            const int fd = listener.accept(10.0);
            if (fd < 0) {
                serverFailed = true;
                return;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Stored before the handshake, so the destructor also closes a connection that fails
            // halfway.
            serverSockets_.push_back(fd);
            SSL* ssl = SSL_new(serverContext_);
            SSL_set_fd(ssl, fd);
            servers_.push_back(ssl);
            std::string head;
            char buffer[2048];
            bool answered = SSL_accept(ssl) == 1;
            while (answered && head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) answered = false;
                else head.append(buffer, static_cast<std::size_t>(n));
            }
            if (!answered || SSL_write(ssl, switching.data(), static_cast<int>(switching.size())) != static_cast<int>(switching.size())) {
                serverFailed = true;
                return;
            }
        }
    });
    const std::string request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bool clientsOk = true;
    for (int i = 0; i < count && clientsOk && !serverFailed; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto client = std::make_unique<LoopbackTLSClient>(listener.port(), clientContext);
        clientsOk = client->upgrade(request);
        openSeconds_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        clients_.push_back(std::move(client));
    }
    // Otherwise the join could last until the accept's 10 s ran out.
    if (!clientsOk) ::shutdown(listener.fd(), SHUT_RDWR);  // the server's wait ends
    server.join();
    ok_ = clientsOk && !serverFailed && static_cast<int>(servers_.size()) == count;
}

TLSBareRelay::~TLSBareRelay() {
    clients_.clear();
    for (SSL* ssl : servers_) SSL_free(ssl);
    for (int fd : serverSockets_) ::close(fd);
    if (serverContext_) SSL_CTX_free(serverContext_);
}

// The pointers are borrowed and end with the relay.
std::vector<const LoopbackTLSClient*> TLSBareRelay::clients() const {
    std::vector<const LoopbackTLSClient*> clients;
    for (const auto& client : clients_) clients.push_back(client.get());
    return clients;
}

void TLSBareRelay::writeToAll(const Bytes& bytes) const {
    for (SSL* ssl : servers_) SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
}

BareRelay::BareRelay(int count) {
    LoopbackListener listener(count);
    for (int i = 0; i < count; ++i) {
        // Connecting before accepting works on one thread: the kernel completes the connection in
        // the listener's backlog.
        const int client = connectToLoopback(listener.port(), true);
        const int server = client >= 0 ? listener.accept(5.0) : -1;
        if (client >= 0) clients_.push_back(client);
        if (server < 0) return;
        const int one = 1;
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        servers_.push_back(server);
    }
    ok_ = true;
}

BareRelay::~BareRelay() {
    for (int fd : clients_) ::close(fd);
    for (int fd : servers_) ::close(fd);
}

// The server ends are blocking and the race reads only after this loop, so a frame must fit the
// socket buffers of a pair or the send waits for a reader that has not started.
void BareRelay::writeToAll(const Bytes& bytes) const {
    for (int fd : servers_) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

FanOutRace::FanOutRace(const std::vector<int>& ours, const BareRelay& relay, Bytes frame) : frame_(std::move(frame)) {
    // Reader sets cannot be copied, so the pair builds both in place.
    auto readers = std::make_shared<std::pair<FrameReaders, FrameReaders>>(std::piecewise_construct, std::forward_as_tuple(ours),
                                                                           std::forward_as_tuple(relay.clients()));
    readOurs_ = [readers = readers.get()](std::size_t length) { return readers->first.readFrames(length); };
    readReference_ = [readers = readers.get()](std::size_t length) { return readers->second.readFrames(length); };
    // Holds the relay by reference and this object by pointer: the relay must outlive the race,
    // and the race must not move.
    writeReference_ = [&relay, this] { relay.writeToAll(frame_); };
    // Only ownership moves, so the raw pointers in the lambdas stay valid. The shared_ptr<void>
    // hides which reader type is held and still destroys the right one.
    readers_ = std::move(readers);
}

FanOutRace::FanOutRace(const std::vector<const LoopbackTLSClient*>& ours, const TLSBareRelay& relay, Bytes frame)
    : frame_(std::move(frame)) {
    auto readers = std::make_shared<std::pair<TLSFrameReaders, TLSFrameReaders>>(
        std::piecewise_construct, std::forward_as_tuple(ours), std::forward_as_tuple(relay.clients()));
    readOurs_ = [readers = readers.get()](std::size_t length) { return readers->first.readFrames(length); };
    readReference_ = [readers = readers.get()](std::size_t length) { return readers->second.readFrames(length); };
    writeReference_ = [&relay, this] { relay.writeToAll(frame_); };
    readers_ = std::move(readers);
}

bool FanOutRace::round(const std::function<void()>& send, double* seconds, std::string* failure) {
    using Clock = std::chrono::steady_clock;
    // The clock starts before `send`, so its own running time counts as part of ours.
    const Clock::time_point start = Clock::now();
    send();
    if (!readOurs_(frame_.size())) {
        *failure = "a peer missed the event";
        return false;
    }
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    oursSeconds_.push_back(*seconds);

    const Clock::time_point relayStart = Clock::now();
    writeReference_();
    if (!readReference_(frame_.size())) {
        *failure = "a reference peer missed the frame";
        return false;
    }
    referenceSeconds_.push_back(std::chrono::duration<double>(Clock::now() - relayStart).count());
    return true;
}

// The ratios divide percentiles, not paired rounds: a p50 of 300 us against 200 us gives 1.5. With
// no reference samples they are 0.
std::vector<std::pair<std::string, double>> FanOutRace::counters(const std::string& referenceName) const {
    const double p50 = percentile(oursSeconds_, 0.50), p99 = percentile(oursSeconds_, 0.99);
    const double referenceP50 = percentile(referenceSeconds_, 0.50), referenceP99 = percentile(referenceSeconds_, 0.99);
    return {{"p50_us", p50 * 1e6},
            {"p99_us", p99 * 1e6},
            {referenceName + "_p50_us", referenceP50 * 1e6},
            {referenceName + "_p99_us", referenceP99 * 1e6},
            {"ratio_p50", referenceP50 > 0 ? p50 / referenceP50 : 0},
            {"ratio_p99", referenceP99 > 0 ? p99 / referenceP99 : 0},
            {"frame_bytes", static_cast<double>(frame_.size())}};
}
