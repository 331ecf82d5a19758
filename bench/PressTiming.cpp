/*
 * Measures how long a button press takes to cross a minimal HTTP relay, as a floor to set a real
 * hub's times against. A press goes from a client socket to the relay loop, which forwards the
 * request's body to a device line and then answers the client. Reader threads on the device and
 * client ends publish arrival stamps and counts through atomics, and the measuring thread takes
 * the counts before it sends and yields until they have moved. Setup and teardown follow a strict
 * order, because the threads, and possibly a forked child, share the descriptors.
 */
#include "PressTiming.h"

#include <cerrno>

#include "support/TLSFixtures.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace press {

// Without this, Nagle's algorithm may hold back a small write until earlier data is acknowledged,
// and that delay would show up in the measured times.
void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A send may take only part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL turns
// a vanished peer into a false return instead of a SIGPIPE that ends the process. Empty input
// succeeds without a system call.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::optional<std::size_t> messageLength(const std::string& buffer) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    // Both spellings are 16 characters long, hence the fixed offset to the number. A match past
    // the end of the head belongs to a body and is ignored; with no match the body length stays 0.
    for (const char* name : {"Content-Length: ", "content-length: "})
        if (const std::size_t at = buffer.find(name); at != std::string::npos && at < headEnd) length = std::stoul(buffer.substr(at + 16));
    // The 4 is the blank line's "\r\n\r\n": a head whose text ends at 34 with a 10-byte body gives
    // 48.
    return headEnd + 4 + length;
}

// Bytes after the first message stay in the buffer, so callers can loop until nothing is returned.
// A complete message with an empty body yields an empty string, which is still a value and keeps
// such a loop going.
std::optional<std::string> popMessage(std::string& buffer) {
    const std::optional<std::size_t> length = messageLength(buffer);
    if (!length || buffer.size() < *length) return std::nullopt;
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    std::string body = buffer.substr(headEnd + 4, *length - headEnd - 4);
    buffer.erase(0, *length);
    return body;
}

std::string post(const std::string& body) {
    return "POST /api/v1/sendcommands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes the list by value because it sorts it. The index is the fraction of the size, rounded
// down: 10 values at 0.5 give index 5, the sixth smallest. A fraction of 1 would give index 10 and
// is capped at 9.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& floor) {
    const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
    const double floorP50 = percentile(floor, 0.5), floorP99 = percentile(floor, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["floor_p50_us"] = floorP50;
    state.counters["floor_p99_us"] = floorP99;
    // A floor of zero, as from an empty sample list, reports a ratio of 0 rather than dividing by
    // it.
    state.counters["p50_ratio"] = floorP50 > 0 ? p50 / floorP50 : 0;
    state.counters["p99_ratio"] = floorP99 > 0 ? p99 / floorP99 : 0;
}

// The kernel stamps in wall-clock time while the benchmarks measure on the steady clock, so the
// stamp's age is worked out on the first and subtracted on the second. A stamp 30 µs old at steady
// time 1000 µs becomes 970 µs.
Clock::time_point arrivalOf(msghdr& message) {
    const Clock::time_point now = Clock::now();
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        const auto since = std::chrono::system_clock::now().time_since_epoch() -
                           (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
        // If the wall clock is set back in between, the age comes out negative; the clamp keeps
        // the arrival from lying in the future.
        return now - std::max(std::chrono::duration_cast<Clock::duration>(since), Clock::duration::zero());
    }
    return now;
}

// The thread starts in the initialiser list, which works because the class declares the atomics
// ahead of it. The descriptor is borrowed: it must stay open until the destructor has joined.
Reader::Reader(int fd, bool countsResponses, std::function<void()> wake, Wait wait)
    : thread_([this, fd, countsResponses, wake = std::move(wake), wait] {
          const int on = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
          std::string pending;
          char buffer[8192];
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
          iovec into{buffer, sizeof buffer};
          for (;;) {
              // recvmsg overwrites the header's control length with what it delivered, so the
              // header is rebuilt for each call.
              msghdr message{};
              message.msg_iov = &into;
              message.msg_iovlen = 1;
              message.msg_control = control;
              message.msg_controllen = sizeof control;
              const ssize_t n = ::recvmsg(fd, &message, wait == Wait::spin ? MSG_DONTWAIT : 0);
              // When spinning, an empty socket is the normal case and only gives up the time
              // slice; any other error ends the thread below.
              if (n < 0 && wait == Wait::spin && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                  std::this_thread::yield();
                  continue;
              }
              if (n <= 0) break;
              // The stamp is stored before the counters move, so whoever sees a count rise reads
              // the stamp of that arrival or a later one.
              arrived_.store(arrivalOf(message).time_since_epoch().count());
              bytes_.fetch_add(static_cast<std::uint64_t>(n));
              arrivals_.fetch_add(1);
              if (countsResponses) {
                  pending.append(buffer, static_cast<std::size_t>(n));
                  while (const auto body = popMessage(pending)) {
                      // The failure is counted ahead of its response, so a waiter that sees the
                      // response sees the failure too. The relay's own reply has an empty body and
                      // therefore counts as a failure here.
                      if (body->find("\"success\"") == std::string::npos) failures_.fetch_add(1);
                      responses_.fetch_add(1);
                  }
              }
              if (wake) wake();
          }
      }) {}

Reader::~Reader() { thread_.join(); }  // the socket is shut down first

namespace {

// Accepts its clients, then relays until they go or `wake` is signalled. Plain system calls and
// fixed buffers: in a forked child, nothing else of the benchmark's process is safe to use.
void relayLoop(int listener, const int* targets, std::size_t targetCount, std::size_t clientCount, int wake) {
    // Requests collect in a fixed buffer per client, with the first `held` bytes in use, because
    // one receive may bring half a request or several.
    struct Client {
        int fd = -1;
        int target = -1;
        char pending[16384];
        std::size_t held = 0;
    };
    Client clients[kMaxRelayClients];
    clientCount = std::min(clientCount, kMaxRelayClients);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < clientCount; ++i) {
        // Blocks until every expected client has connected. Accept order decides the line: with
        // two targets, the sixth client (i = 5) goes to target 1.
        clients[i].fd = ::accept(listener, nullptr, nullptr);
        if (clients[i].fd < 0) return;
        clients[i].target = targets[i % targetCount];
        noDelay(clients[i].fd);
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, clients[i].fd, &interest);
    }
    if (wake >= 0) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        // Client indices stay below kMaxRelayClients, so this tag cannot be mistaken for one of
        // them.
        interest.data.u64 = kMaxRelayClients;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, wake, &interest);
    }
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (bool open = true; open;) {
        epoll_event ready[kMaxRelayClients + 1];
        const int count = ::epoll_wait(poller, ready, static_cast<int>(kMaxRelayClients + 1), -1);
        for (int i = 0; i < count && open; ++i) {
            if (ready[i].data.u64 >= clientCount) {
                open = false;
                break;
            }
            Client& client = clients[ready[i].data.u64];
            const ssize_t n = ::recv(client.fd, client.pending + client.held, sizeof client.pending - client.held, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open = false;
            if (n <= 0) continue;
            client.held += static_cast<std::size_t>(n);
            for (;;) {
                const std::string_view buffer(client.pending, client.held);
                const std::size_t headEnd = buffer.find("\r\n\r\n");
                if (headEnd == std::string_view::npos) break;
                const std::size_t at = buffer.substr(0, headEnd).find("Content-Length: ");
                // The number is parsed in place: the buffer has no terminating zero, but strtoul
                // stops at the carriage return that ends the header line or the head.
                const std::size_t length = at == std::string_view::npos ? 0 : std::strtoul(client.pending + at + 16, nullptr, 10);
                const std::size_t end = headEnd + 4 + length;
                if (client.held < end) break;
                // The body goes out before the reply, so a client's answer never precedes the
                // forwarding of its press.
                if (!sendAll(client.target, buffer.substr(headEnd + 4, length)) || !sendAll(client.fd, kReply)) open = false;
                // The remaining bytes move to the front, possibly overlapping their old place,
                // which is why this is memmove. The view is built afresh on the next pass.
                std::memmove(client.pending, client.pending + end, client.held - end);
                client.held -= end;
            }
            if (client.held == sizeof client.pending) open = false;  // a request this floor was not made for
        }
    }
    ::close(poller);
    for (std::size_t i = 0; i < clientCount; ++i) ::close(clients[i].fd);
}

}  // namespace

Relay::Relay(const std::vector<int>& targets, std::size_t clients, Host host) : targets_(targets), clients_(clients) {
    if (host == Host::ownProcess) {
        // The child inherits the listener and the target sockets, so the targets must be connected
        // before the relay is made. It leaves through _exit, without running the parent's
        // destructors or exit handlers.
        child_ = ::fork();
        if (child_ == 0) {
            relayLoop(listener_.fd(), targets_.data(), targets_.size(), clients_, -1);
            ::_exit(0);
        }
        return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { relayLoop(listener_.fd(), targets_.data(), targets_.size(), clients_, wake_); });
}

// A child is killed and then reaped so that no zombie stays behind. A thread has to be persuaded
// to finish: the eventfd ends its epoll wait, and shutting down the listener releases it if it is
// still accepting.
Relay::~Relay() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        return;
    }
    // An eventfd takes writes of exactly eight bytes.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    ::close(wake_);
}

// Lines are connected first, then the relay is started with them, then its clients connect to its
// port. Connecting and accepting one line at a time pairs targets_[i] with devices_[i]. This
// floor's reader threads start last, after any fork.
Floor::Floor(Host host, Wait wait, FloorShape shape) {
    for (std::size_t i = 0; i < shape.lines; ++i) {
        targets_.push_back(connectToLoopback(deviceListener_.port()));
        devices_.push_back(deviceListener_.accept(10));
        noDelay(targets_.back());
    }
    relay_.emplace(targets_, shape.clients, host);
    for (std::size_t i = 0; i < shape.clients; ++i) {
        clients_.push_back(connectToLoopback(relay_->port()));
        noDelay(clients_.back());
    }
    for (const int device : devices_) deviceReaders_.push_back(std::make_unique<Reader>(device, false, std::function<void()>(), wait));
    for (const int client : clients_) responses_.push_back(std::make_unique<Reader>(client, true, std::function<void()>(), wait));
}

// Shutting the sockets down makes the blocked or spinning readers see the end, so clearing them
// can join. Descriptors are closed only once readers and relay are gone; earlier, a number could
// be reused while a thread still reads from it.
Floor::~Floor() {
    for (const std::vector<int>* fds : {&clients_, &devices_, &targets_})
        for (const int fd : *fds)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    deviceReaders_.clear();
    responses_.clear();
    relay_.reset();
    for (const std::vector<int>* fds : {&clients_, &devices_, &targets_})
        for (const int fd : *fds)
            if (fd >= 0) ::close(fd);
}

double Floor::press(const std::string& request) { return pressTimes(request).wire; }

// Uses the first client and the first line only. The counts are taken before the send, so a quick
// arrival cannot be missed, and the wait ends when both the device's bytes and the client's answer
// are in.
Floor::Times Floor::pressTimes(const std::string& request) {
    Reader& deviceReader = *deviceReaders_.front();
    Reader& responses = *responses_.front();
    const std::uint64_t seen = deviceReader.arrivals();
    const std::uint64_t answered = responses.responses();
    const Clock::time_point start = Clock::now();
    sendAll(clients_.front(), request);
    while (deviceReader.arrivals() <= seen || responses.responses() <= answered) std::this_thread::yield();
    const Clock::time_point replied = responses.lastArrival();
    return Times{std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count(),
                 std::chrono::duration<double, std::micro>(replied - start).count()};
}

double Floor::burst(const std::string& request) {
    // Only the body reaches a device, so the head is left out of the expected bytes.
    const std::size_t body = request.size() - (request.find("\r\n\r\n") + 4);
    std::uint64_t bytesBefore = 0;
    for (const auto& reader : deviceReaders_) bytesBefore += reader->bytes();
    std::vector<std::uint64_t> answered;
    for (const auto& reader : responses_) answered.push_back(reader->responses());
    const Clock::time_point start = Clock::now();
    for (const int client : clients_) sendAll(client, request);
    const auto done = [&] {
        std::uint64_t bytes = 0;
        for (const auto& reader : deviceReaders_) bytes += reader->bytes();
        // Presses that share a line can merge into one receive, so bytes are compared rather than
        // arrivals: eight clients with 40-byte bodies need 320 more bytes across all lines.
        if (bytes < bytesBefore + body * clients_.size()) return false;
        for (std::size_t i = 0; i < responses_.size(); ++i)
            if (responses_[i]->responses() <= answered[i]) return false;
        return true;
    };
    while (!done()) std::this_thread::yield();
    return std::chrono::duration<double, std::micro>(lastArrivalOf(deviceReaders_) - start).count();
}

// With no readers this returns the clock's epoch, the default time point.
Clock::time_point lastArrivalOf(const std::vector<std::unique_ptr<Reader>>& readers) {
    Clock::time_point last{};
    for (const auto& reader : readers) last = std::max(last, reader->lastArrival());
    return last;
}

}  // namespace press
