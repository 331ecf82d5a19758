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

#include "support/TLSFixtures.h"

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

int upgradeLoopbackConnection(int port, const std::string& request) {
    const int fd = connectToLoopback(port, true);
    if (fd < 0) return -1;
    std::string reply;
    char buffer[2048];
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

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())));
    return samples[index];
}

FrameReaders::FrameReaders(const std::vector<int>& sockets) : sockets_(sockets), received_(sockets.size(), 0) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        fcntl(sockets[i], F_SETFL, fcntl(sockets[i], F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, sockets[i], &event);
    }
}

FrameReaders::~FrameReaders() { ::close(epoll_); }

bool FrameReaders::readFrames(std::size_t frameLength) {
    std::fill(received_.begin(), received_.end(), 0);
    std::size_t complete = 0;
    epoll_event events[256];
    char buffer[4096];
    while (complete < sockets_.size()) {
        const int ready = epoll_wait(epoll_, events, 256, 5000);
        if (ready <= 0) return false;
        for (int e = 0; e < ready; ++e) {
            const std::size_t index = events[e].data.u64;
            for (;;) {
                const ssize_t n = ::recv(sockets_[index], buffer, sizeof buffer, 0);
                if (n <= 0) break;
                const bool wasShort = received_[index] < frameLength;
                received_[index] += static_cast<std::size_t>(n);
                if (wasShort && received_[index] >= frameLength) ++complete;
            }
        }
    }
    return true;
}

BareRelay::BareRelay(int count) {
    LoopbackListener listener(count);
    for (int i = 0; i < count; ++i) {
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

void BareRelay::writeToAll(const Bytes& bytes) const {
    for (int fd : servers_) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}
