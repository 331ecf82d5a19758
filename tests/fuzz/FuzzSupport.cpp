/*
 * Gives fuzz targets a prepared process, a cursor over the input, repeatable cuts of a payload and
 * a real TCP peer on loopback. Accepting and receiving poll non-blocking sockets from predicates
 * run by the calling thread's run loop, so a client on that same loop can make progress meanwhile.
 * The listener lives as long as its peer object, while accepted connections come and go one at a
 * time, with -1 standing for none.
 */
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/TovrinConfiguration.h"
#include "net/URLRequest.h"
#include "platform/RunLoop.h"
#include "support/TemporaryHome.h"

void prepareFuzzProcess() {
    // The static initializer makes the set-up run on the first call only, so a harness can call
    // this for every input.
    static const bool prepared = [] {
        if (useTemporaryHome().empty()) fuzzFailure("a temporary home can be made");
        // A controller made for a device whose code set is not installed asks the object store.
        URLRequest::setAmazonS3Host("127.0.0.1:1");
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)prepared;
}

void runQueuedWork() {
    RunLoop& loop = *RunLoop::current();
    // The marker sets this flag once its turn comes; the wait is capped at five seconds, so work
    // that keeps the loop busy cannot hang the run.
    bool reached = false;
    loop.perform([&reached] { reached = true; });  // behind everything queued before it
    loop.runUntil([&reached] { return reached; }, 5);
}

void fuzzFailure(std::string_view expectation) {
    // The precision argument is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "fuzz expectation broken: %.*s\n", static_cast<int>(expectation.size()), expectation.data());
    std::abort();
}

// --- FuzzInput -------------------------------------------------------------------------------------

std::uint8_t FuzzInput::takeByte() { return offset_ < bytes_.size() ? bytes_[offset_++] : 0; }

std::span<const std::uint8_t> FuzzInput::take(std::size_t count) {
    // The offset never passes the size, so this subtraction cannot wrap, and a request beyond the
    // end is cut to what is left.
    count = std::min(count, bytes_.size() - offset_);
    const auto taken = bytes_.subspan(offset_, count);
    offset_ += count;
    return taken;
}

std::string_view FuzzInput::takeLine(char delimiter) {
    const auto remaining = rest();
    const auto end = std::find(remaining.begin(), remaining.end(), static_cast<std::uint8_t>(delimiter));
    const std::size_t length = static_cast<std::size_t>(end - remaining.begin());
    const std::string_view line(reinterpret_cast<const char*>(remaining.data()), length);
    // Steps over the delimiter too, though not past the end: "ab\ncd" yields "ab" and advances 3,
    // while a last line "cd" without a delimiter advances 2. The returned view points into the
    // input, which must outlive it.
    offset_ += std::min(length + 1, remaining.size());
    return line;
}

// --- Reads -----------------------------------------------------------------------------------------

std::vector<std::span<const std::uint8_t>> splitIntoReads(std::span<const std::uint8_t> payload, std::uint8_t mode) {
    // The pieces are views into the payload, in order and without gaps; an empty payload gives no
    // reads at all.
    std::vector<std::span<const std::uint8_t>> reads;
    if (payload.empty()) return reads;
    if (mode == 0) {
        reads.push_back(payload);
        return reads;
    }
    static constexpr std::size_t longestPiece[] = {1, 8, 64, 1024};
    // Modes above 1 cycle through the three larger limits: 3 gives 8, 4 gives 64 and 5 gives 1024.
    const std::size_t longest = mode == 1 ? 1 : longestPiece[1 + mode % 3];
    // Xorshift would stay at zero forever; the mode changes only the low byte of the constant, so
    // the state starts nonzero.
    std::uint32_t state = 0x9E3779B9u ^ mode;  // xorshift32: the same mode gives the same cut
    for (std::size_t at = 0; at < payload.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The added 1 keeps every piece non-empty, so the loop always advances; the minimum trims
        // the last piece to what is left.
        const std::size_t length = std::min<std::size_t>(1 + state % longest, payload.size() - at);
        reads.push_back(payload.subspan(at, length));
        at += length;
    }
    return reads;
}

// --- LoopbackPeer ----------------------------------------------------------------------------------

LoopbackPeer::LoopbackPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, which lets the kernel choose a free one; getsockname then writes the
    // chosen port back into the same structure.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fuzzFailure("a loopback listener can be opened");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
    // This has to come before the listener is closed, since it still accepts from it to clear
    // waiting clients.
    closeConnection();
    ::close(listener_);
}

bool LoopbackPeer::acceptConnection(double timeoutSeconds) {
    // Only the current connection is dropped here; clients already waiting in the backlog stay and
    // may be the one accepted.
    endConnection();
    RunLoop::current()->runUntil(
        [this] {
            connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return connection_ >= 0;
        },
        timeoutSeconds);
    if (connection_ < 0) return false;
    const int on = 1;
    ::setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

Bytes LoopbackPeer::receive(double timeoutSeconds) {
    Bytes received;
    // Without a connection the predicate is satisfied at once, so the result is empty and no time
    // is spent waiting.
    bool closed = connection_ < 0;
    RunLoop::current()->runUntil(
        [&] {
            std::uint8_t buffer[4096];
            ssize_t count = 0;
            while (!closed && (count = ::recv(connection_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                received.insert(received.end(), buffer, buffer + count);
            }
            // A count of 0 means the client closed its side, which ends the wait; a negative
            // count, such as when nothing has arrived yet, keeps it going until the timeout.
            closed = closed || count == 0;
            return closed || !received.empty();
        },
        timeoutSeconds);
    return received;
}

bool LoopbackPeer::send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && connection_ >= 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the process. A partial send continues with the remaining bytes.
        const ssize_t sent = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) return false;  // gone, or a full buffer: a client that stopped reading
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return bytes.empty();
}

void LoopbackPeer::closeConnection() {
    endConnection();
    // Connections of earlier clients still waiting to be accepted go too: the next accept is the next client's.
    for (int waiting; (waiting = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(waiting);
}

void LoopbackPeer::endConnection() {
    if (connection_ < 0) return;
    // What the client sent is read first, so that the close is an orderly end rather than a reset.
    char sink[4096];
    while (::recv(connection_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(connection_);
    // Marks the connection as gone, which makes a repeated call harmless and keeps a reused
    // descriptor number from being closed by mistake.
    connection_ = -1;
}
