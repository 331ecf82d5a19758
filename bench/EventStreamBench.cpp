// One web-service event pushed to 1,000 open event streams: the time from the push until the last
// listener has the whole frame, p50 and p99, on real loopback sockets. Beside it, in the same run,
// the floor: the same 1,000 frames written by a bare loop of send() calls to 1,000 loopback TCP
// connections, read by the same reader. "ratio_p50"/"ratio_p99" are ours divided by the floor.
//
// The streams are opened through the real handshake (getStreamWithRequest, with the cookie and the
// subprotocol) on the plain port, handed the TLS instance so that the handshake accepts them:
// encryption is left out of both sides of the comparison.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/CollectionHelpers.h"
#include "net/TovrinEventStream.h"
#include "platform/JSONSerialization.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kListeners = 1000;

bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads from every socket until each has `frameLength` more bytes.
class Readers {
public:
    explicit Readers(const std::vector<int>& sockets) : sockets_(sockets), received_(sockets.size(), 0) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            fcntl(sockets[i], F_SETFL, fcntl(sockets[i], F_GETFL) | O_NONBLOCK);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, sockets[i], &event);
        }
    }
    ~Readers() { ::close(epoll_); }

    bool readFrames(std::size_t frameLength) {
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

private:
    std::vector<int> sockets_;
    std::vector<std::size_t> received_;
    int epoll_ = -1;
};

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())));
    return samples[index];
}

void BM_EventStreamPushToThousandListeners(benchmark::State& state) {
    useTemporaryHome();
    if (!raiseDescriptorLimit(4 * kListeners + 256)) {
        state.SkipWithError("the descriptor limit cannot be raised to 4,256");
        return;
    }
    const auto service = TovrinWebService::make();
    auto& api = service->api();
    const auto plain = service->startListeningOnPort(0, false);
    const auto tls = service->startListeningOnPort(0, true);
    if (!plain || !tls) {
        state.SkipWithError("the web service does not listen");
        return;
    }
    api.registerMethod("GET", "/bench/stream", [&api, tls](const auto& request, const auto&) { return api.getStreamWithRequest(request, tls); });
    const std::string cookie = service->authenticator().authenticationCookieForServerURL(std::nullopt)->value;
    const std::string handshake = std::string("GET /bench/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                                  TovrinEventStream::subprotocol + "\r\nCookie: ra=" + cookie + "\r\n\r\n";

    std::vector<int> streams;
    for (int i = 0; i < kListeners; ++i) {
        const int fd = connectTo(plain->listenPort());
        std::string reply;
        char buffer[2048];
        if (fd >= 0 && ::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(handshake.size())) {
            while (reply.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (fd >= 0) streams.push_back(fd);
        if (!reply.starts_with("HTTP/1.1 101")) {
            state.SkipWithError("a stream handshake failed");
            for (int open : streams) ::close(open);
            return;
        }
    }

    // The floor: 1,000 plain loopback connections and the bare writes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, kListeners);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> bareClients, bareServers;
    for (int i = 0; i < kListeners; ++i) {
        bareClients.push_back(connectTo(ntohs(address.sin_port)));
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bareServers.push_back(accepted);
    }
    ::close(listener);

    // A feedback event as the activity controllers send it.
    const Dictionary params = Dictionary::make({{"type", Value(std::uint64_t(3))},
                                                {"value", "-35.5"},
                                                {"device_uuid", "7F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"},
                                                {"params", Dictionary::make({{"zone", 1}})},
                                                {"activity_uuid", "0A1B2C3D-EEEE-4FFF-8000-0123456789AB"}});
    const Bytes payload =
        *JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(std::int64_t(6))}, {"params", Value(*archivedString(params))}}));
    const std::size_t frameLength = payload.size() + (payload.size() < 126 ? 2 : 4);
    Bytes frame = {0x81};
    if (payload.size() < 126) {
        frame.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        frame.insert(frame.end(), {126, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size() & 0xFF)});
    }
    frame.insert(frame.end(), payload.begin(), payload.end());

    Readers ours(streams);
    Readers bare(bareClients);
    std::vector<double> pushed, floor;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        api.pushEventToStreamListeners(params, 6);
        if (!ours.readFrames(frameLength)) {
            state.SkipWithError("a listener missed the event");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        pushed.push_back(seconds);

        const Clock::time_point bareStart = Clock::now();
        for (int fd : bareServers) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (!bare.readFrames(frameLength)) {
            state.SkipWithError("a bare reader missed the frame");
            break;
        }
        floor.push_back(std::chrono::duration<double>(Clock::now() - bareStart).count());
        state.SetIterationTime(seconds);
    }
    const double p50 = percentile(pushed, 0.50), p99 = percentile(pushed, 0.99);
    const double floorP50 = percentile(floor, 0.50), floorP99 = percentile(floor, 0.99);
    state.counters["p50_us"] = p50 * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["floor_p50_us"] = floorP50 * 1e6;
    state.counters["floor_p99_us"] = floorP99 * 1e6;
    state.counters["ratio_p50"] = floorP50 > 0 ? p50 / floorP50 : 0;
    state.counters["ratio_p99"] = floorP99 > 0 ? p99 / floorP99 : 0;
    state.counters["frame_bytes"] = static_cast<double>(frameLength);

    for (int fd : streams) ::close(fd);
    for (int fd : bareClients) ::close(fd);
    for (int fd : bareServers) ::close(fd);
    service->stopListening();
}
BENCHMARK(BM_EventStreamPushToThousandListeners)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
