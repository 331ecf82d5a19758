// Command controllers on loopback, all on the bench thread's run loop:
//   - sendCommand to the device's first byte (p50, p99 in microseconds) beside a plain Asio write
//     on an open socket in the same run (the floor); "_ratio" is floor / ours (1: as fast);
//   - idle cost of 500 connected controllers: resident memory per controller and the loop thread's
//     CPU per second over 3 s (the run itself wakes every 10 ms to check its end);
//   - one socket event's cost (a device sends one byte, its controller's delegate hears it) with
//     10, 100 and 1,000 connected controllers: flat, since each event goes to its own controller.
// The devices are plain sockets accepted by a helper thread; every peer is on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoopAsio.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;

void prepare() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        const Dictionary codeSet = Dictionary::make({{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                                     {"method", "ip"}, {"codes", Value(Dictionary::make({{"POWER", "P"}}))}});
        TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)})));
        CommandControllerTimings timings;
        timings.idleTimeout = 1e6;  // stay connected for the whole run
        CommandController::defaultTimings() = timings;
        return true;
    }();
    (void)ready;
}

// Accepts connections on a helper thread and keeps them; a reader per connection notes when its
// first byte after arm() arrives.
class DeviceFarm {
public:
    DeviceFarm() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4096);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                fds_.push_back(fd);
                accepted_.fetch_add(1);
            }
        });
    }
    ~DeviceFarm() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);  // wakes readers blocked on it
            ::close(fd);
        }
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int fd(std::size_t index) {
        std::lock_guard lock(mutex_);
        return fds_[index % fds_.size()];
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::atomic<int> accepted_{0};
};

// Reads one socket on its own thread and notes when each byte arrives, so that the time of the
// first byte does not include what the sender does after writing it.
class ArrivalClock {
public:
    explicit ArrivalClock(int fd) : thread_([this, fd] {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            arrived_.store(Clock::now().time_since_epoch().count());
            arrivals_.fetch_add(1);
        }
    }) {}
    ~ArrivalClock() { thread_.detach(); }  // ends when the farm closes the socket
    // Waits for the next arrival after `seen` arrivals; its time.
    Clock::time_point waitPast(std::uint64_t seen) const {
        while (arrivals_.load() <= seen) std::this_thread::yield();
        return Clock::time_point(Clock::duration(arrived_.load()));
    }
    std::uint64_t arrivals() const { return arrivals_.load(); }

private:
    std::atomic<Clock::rep> arrived_{0};
    std::atomic<std::uint64_t> arrivals_{0};
    std::thread thread_;
};

struct CountingDelegate : CommandControllerDelegate {
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override {}
    bool commandControllerReceived(CommandController&, const Value&, const Value&, const Value&, const Value&) override {
        ++received;
        return true;
    }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    std::uint64_t received = 0;
};

Dictionary deviceRecord(std::uint16_t port, std::size_t index) {
    return Dictionary::make({{"uuid", "BENCH-" + std::to_string(index)}, {"method", "lineio"}, {"address", "127.0.0.1"},
                             {"port", static_cast<std::int64_t>(port)}, {"zone", std::to_string(index)}, {"codesetuuid", "BENCH-CS"}});
}

// N controllers, each connected (one command sent and delivered) to the farm.
std::vector<std::shared_ptr<CommandController>> connectControllers(DeviceFarm& farm, std::size_t count, CountingDelegate& delegate) {
    std::vector<std::shared_ptr<CommandController>> controllers;
    for (std::size_t index = 0; index < count; ++index) {
        const Dictionary record = deviceRecord(farm.port(), index);
        controllers.push_back(CommandController::initWithDevice(record, &delegate));
        controllers.back()->sendCommand("POWER", record, std::nullopt);
    }
    RunLoop::current()->runUntil(
        [&] {
            return farm.accepted() >= static_cast<int>(count) &&
                   std::all_of(controllers.begin(), controllers.end(), [](const auto& c) { return !c->isBusy(); });
        },
        60);
    return controllers;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

void BM_SendCommandToFirstByte(benchmark::State& state) {
    prepare();
    DeviceFarm farm;
    CountingDelegate delegate;
    auto controllers = connectControllers(farm, 1, delegate);
    while (farm.accepted() < 1) std::this_thread::yield();
    const int deviceFd = farm.fd(0);
    char drain[64];
    (void)::recv(deviceFd, drain, sizeof drain, 0);  // the connecting command's byte
    const Dictionary record = deviceRecord(farm.port(), 0);

    // The floor: a plain Asio socket to the same farm.
    boost::asio::io_context& io = ioContextOf(*RunLoop::current());
    boost::asio::ip::tcp::socket plain(io);
    plain.connect({boost::asio::ip::make_address("127.0.0.1"), farm.port()});
    plain.set_option(boost::asio::ip::tcp::no_delay(true));
    while (farm.accepted() < 2) std::this_thread::yield();
    const int plainFd = farm.fd(1);

    ArrivalClock device(deviceFd);
    ArrivalClock floorDevice(plainFd);
    std::vector<double> ours;
    std::vector<double> floor;
    const char byte = 'P';
    for (auto _ : state) {
        std::uint64_t seen = device.arrivals();
        auto start = Clock::now();
        controllers[0]->sendCommand("POWER", record, std::nullopt);
        ours.push_back(std::chrono::duration<double, std::micro>(device.waitPast(seen) - start).count());
        RunLoop::current()->runUntil([&] { return !controllers[0]->isBusy(); }, 5);

        seen = floorDevice.arrivals();
        start = Clock::now();
        boost::asio::write(plain, boost::asio::buffer(&byte, 1));
        floor.push_back(std::chrono::duration<double, std::micro>(floorDevice.waitPast(seen) - start).count());
    }
    state.counters["p50_us"] = percentile(ours, 0.5);
    state.counters["p99_us"] = percentile(ours, 0.99);
    state.counters["floor_p50_us"] = percentile(floor, 0.5);
    state.counters["floor_p99_us"] = percentile(floor, 0.99);
    state.counters["p50_ratio"] = percentile(ours, 0.5) > 0 ? percentile(floor, 0.5) / percentile(ours, 0.5) : 0;
    controllers[0]->detach();
}
BENCHMARK(BM_SendCommandToFirstByte)->Iterations(2000)->Unit(benchmark::kMicrosecond);

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);  // the loop's thread: the farm's helpers are not ours
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleConnectedControllers(benchmark::State& state) {
    prepare();
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // The reference: the same run with no controllers at all.
        double cpuBefore = cpuSeconds();
        RunLoop::current()->runForInterval(3.0);
        state.counters["empty_loop_cpu_ms_per_s"] = (cpuSeconds() - cpuBefore) * 1000.0 / 3.0;

        DeviceFarm farm;
        CountingDelegate delegate;
        const long before = residentKiB();
        auto controllers = connectControllers(farm, count, delegate);
        const long after = residentKiB();
        RunLoop::current()->runForInterval(0.2);  // settle: the connect phase's last work and accounting
        cpuBefore = cpuSeconds();
        RunLoop::current()->runForInterval(3.0);
        state.counters["idle_cpu_ms_per_s"] = (cpuSeconds() - cpuBefore) * 1000.0 / 3.0;
        state.counters["rss_KiB_per_controller"] = static_cast<double>(after - before) / static_cast<double>(count);
        state.counters["connected"] = farm.accepted();
        for (auto& controller : controllers) controller->detach();
    }
}
BENCHMARK(BM_IdleConnectedControllers)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SocketEventWithControllers(benchmark::State& state) {
    prepare();
    const auto count = static_cast<std::size_t>(state.range(0));
    DeviceFarm farm;
    CountingDelegate delegate;
    auto controllers = connectControllers(farm, count, delegate);
    std::size_t next = 0;
    const char byte = 'R';
    for (auto _ : state) {
        const std::uint64_t seen = delegate.received;
        (void)::send(farm.fd(next++), &byte, 1, MSG_NOSIGNAL);
        RunLoop::current()->runUntil([&] { return delegate.received > seen; }, 5);
    }
    state.counters["controllers"] = static_cast<double>(count);
    for (auto& controller : controllers) controller->detach();
    RunLoop::current()->runForInterval(0.01);
}
BENCHMARK(BM_SocketEventWithControllers)->Arg(10)->Arg(100)->Arg(1000)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
