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

void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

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
    for (const char* name : {"Content-Length: ", "content-length: "})
        if (const std::size_t at = buffer.find(name); at != std::string::npos && at < headEnd) length = std::stoul(buffer.substr(at + 16));
    return headEnd + 4 + length;
}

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
    state.counters["p50_ratio"] = floorP50 > 0 ? p50 / floorP50 : 0;
    state.counters["p99_ratio"] = floorP99 > 0 ? p99 / floorP99 : 0;
}

Clock::time_point arrivalOf(msghdr& message) {
    const Clock::time_point now = Clock::now();
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        const auto since = std::chrono::system_clock::now().time_since_epoch() -
                           (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec));
        return now - std::max(std::chrono::duration_cast<Clock::duration>(since), Clock::duration::zero());
    }
    return now;
}

Reader::Reader(int fd, bool countsResponses, std::function<void()> wake, Wait wait)
    : thread_([this, fd, countsResponses, wake = std::move(wake), wait] {
          const int on = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
          std::string pending;
          char buffer[8192];
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
          iovec into{buffer, sizeof buffer};
          for (;;) {
              msghdr message{};
              message.msg_iov = &into;
              message.msg_iovlen = 1;
              message.msg_control = control;
              message.msg_controllen = sizeof control;
              const ssize_t n = ::recvmsg(fd, &message, wait == Wait::spin ? MSG_DONTWAIT : 0);
              if (n < 0 && wait == Wait::spin && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                  std::this_thread::yield();
                  continue;
              }
              if (n <= 0) break;
              arrived_.store(arrivalOf(message).time_since_epoch().count());
              arrivals_.fetch_add(1);
              if (countsResponses) {
                  pending.append(buffer, static_cast<std::size_t>(n));
                  while (const auto body = popMessage(pending)) {
                      if (body->find("\"success\"") == std::string::npos) failures_.fetch_add(1);
                      responses_.fetch_add(1);
                  }
              }
              if (wake) wake();
          }
      }) {}

Reader::~Reader() { thread_.join(); }  // the socket is shut down first

namespace {

// Accepts the one client, then relays until it goes or `wake` is signalled. Plain system calls and
// a fixed buffer: in a forked child, nothing else of the benchmark's process is safe to use.
void relayLoop(int listener, int target, int wake) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    noDelay(client);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {client, wake}) {
        if (fd < 0) continue;
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.fd = fd;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
    }
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    char pending[16384];
    std::size_t held = 0;
    for (bool open = true; open;) {
        epoll_event ready[2];
        const int count = ::epoll_wait(poller, ready, 2, -1);
        for (int i = 0; i < count && open; ++i) {
            if (ready[i].data.fd != client) {
                open = false;
                break;
            }
            const ssize_t n = ::recv(client, pending + held, sizeof pending - held, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open = false;
            if (n <= 0) continue;
            held += static_cast<std::size_t>(n);
            for (;;) {
                const std::string_view buffer(pending, held);
                const std::size_t headEnd = buffer.find("\r\n\r\n");
                if (headEnd == std::string_view::npos) break;
                const std::size_t at = buffer.substr(0, headEnd).find("Content-Length: ");
                const std::size_t length = at == std::string_view::npos ? 0 : std::strtoul(pending + at + 16, nullptr, 10);
                const std::size_t end = headEnd + 4 + length;
                if (held < end) break;
                if (!sendAll(target, buffer.substr(headEnd + 4, length)) || !sendAll(client, kReply)) open = false;
                std::memmove(pending, pending + end, held - end);
                held -= end;
            }
            if (held == sizeof pending) open = false;  // a request this floor was not made for
        }
    }
    ::close(poller);
    ::close(client);
}

}  // namespace

Relay::Relay(int target, Host host) : target_(target) {
    if (host == Host::ownProcess) {
        child_ = ::fork();
        if (child_ == 0) {
            relayLoop(listener_.fd(), target_, -1);
            ::_exit(0);
        }
        return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { relayLoop(listener_.fd(), target_, wake_); });
}

Relay::~Relay() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
    ::close(wake_);
}

Floor::Floor(Host host, Wait wait) {
    target_ = connectToLoopback(deviceListener_.port());
    device_ = deviceListener_.accept(10);
    noDelay(target_);
    relay_.emplace(target_, host);
    client_ = connectToLoopback(relay_->port());
    noDelay(client_);
    deviceReader_.emplace(device_, false, std::function<void()>(), wait);
    responses_.emplace(client_, true, std::function<void()>(), wait);
}

Floor::~Floor() {
    for (const int fd : {client_, device_, target_})
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    deviceReader_.reset();
    responses_.reset();
    relay_.reset();
    for (const int fd : {client_, device_, target_})
        if (fd >= 0) ::close(fd);
}

double Floor::press(const std::string& request) { return pressTimes(request).wire; }

Floor::Times Floor::pressTimes(const std::string& request) {
    const std::uint64_t seen = deviceReader_->arrivals();
    const std::uint64_t answered = responses_->responses();
    const Clock::time_point start = Clock::now();
    sendAll(client_, request);
    while (deviceReader_->arrivals() <= seen || responses_->responses() <= answered) std::this_thread::yield();
    const Clock::time_point replied = responses_->lastArrival();
    return Times{std::chrono::duration<double, std::micro>(deviceReader_->lastArrival() - start).count(),
                 std::chrono::duration<double, std::micro>(replied - start).count()};
}

}  // namespace press
