// Activity controllers, all on the bench thread's run loop, devices on 127.0.0.1:
//   - one Denon volume line from a loopback device to the web-service event it becomes (p50, p99
//     in microseconds), through the real dispatcher and family parser, beside the same line reaching a bare command-controller delegate (the floor:
//     socket, controller and framing only); "_ratio" is floor / ours;
//   - one polling pass over 500 device entries: a pass that sends 500 polls, one with nothing due,
//     and the floor of 500 plain sendCommand calls;
//   - heap memory of 50 running (headless, polling) activities, per activity (their command
//     controllers and connections included), and the loop's CPU with none and with 50 running.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"
#include "sync/TovrinSync.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections on a helper thread, drains what they send, keeps their descriptors.
class Farm {
public:
    Farm() : listener_(1024) { thread_ = std::thread([this] { serve(); }); }
    // Joining first means nothing else touches the descriptor list, so it can be closed without
    // the lock.
    ~Farm() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(listener_.port()); }
    // Connections are appended in accept order and stay in the list after a peer closes, so this
    // is the number accepted so far and not the number still open.
    int accepted() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(fds_.size());
    }
    // An index keeps meaning the same connection, because entries are not removed or reordered. An
    // index not yet accepted makes at() throw, so wait on accepted() first.
    int fd(std::size_t index) {
        std::lock_guard lock(mutex_);
        return fds_.at(index);
    }

private:
    void serve() {
        while (!stop_) {
            std::vector<pollfd> polls{{listener_.fd(), POLLIN, 0}};
            {
                // The lock covers only the copying of descriptors. Holding it across the poll
                // could make the bench thread wait up to 10 ms in accepted() or fd().
                std::lock_guard lock(mutex_);
                for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
            }
            if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
            if (polls[0].revents & POLLIN) {
                const int fd = ::accept(listener_.fd(), nullptr, nullptr);
                if (fd >= 0) {
                    // The bench sends short lines on these sockets. Without this option the kernel
                    // could hold a line back until earlier data is acknowledged, and that delay
                    // would show up in the latency samples.
                    const int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    std::lock_guard lock(mutex_);
                    fds_.push_back(fd);
                }
            }
            char drain[4096];
            // A connection accepted in this pass is not in polls yet and is first read in the next
            // one. MSG_DONTWAIT keeps one socket from blocking the thread that serves them all.
            for (std::size_t i = 1; i < polls.size(); ++i)
                if (polls[i].revents & POLLIN) (void)!::recv(polls[i].fd, drain, sizeof drain, MSG_DONTWAIT);
        }
    }
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::thread thread_;
};

// The default type and the codesetuuid match the code set registered in prepare(), which must
// therefore run before a controller looks up commands for such a record.
Dictionary deviceRecord(const std::string& uuid, std::uint16_t port, std::int64_t type = 16) {
    return Dictionary::make({{"uuid", uuid}, {"name", uuid}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", type},
                             {"method", "lineio-crlf"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)},
                             {"codesetuuid", "BENCH-AVR"}});
}

void prepare() {
    // A function-local static is initialised once, so the setup runs on the first call and later
    // benchmarks in the same process share its result.
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Raises the soft limit to the hard one. Both ends of each connection live in this
        // process, so 500 devices take about 1000 descriptors before anything else is opened.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        const Dictionary codeSet = Dictionary::make(
            {{"uuid", "BENCH-AVR"}, {"brand", "Bench"}, {"cat", "Receiver"}, {"type", 16}, {"method", "ip"},
             {"codes", Value(Dictionary::make({{".POWER STATUS", "PW?"}, {".VOLUME STATUS", "MV?"}, {".MUTE STATUS", "MU?"},
                                               {".INPUT STATUS", "SI?"}, {".MODE STATUS", "MS?"}, {".VOLUME FORMAT", "1"}}))}});
        TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)})));
        CommandControllerTimings timings;
        timings.idleTimeout = 1e6;
        CommandController::defaultTimings() = timings;
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        return true;
    }();
    (void)ready;
}

// A home of `activities` activities, each opening its own receiver on the farm.
void installHome(std::size_t activities, std::uint16_t port) {
    MutableArray devices = MutableArray::make();
    MutableArray sources = MutableArray::make();
    // Activity A-i opens device D-i, so callers can find either one by its index.
    for (std::size_t i = 0; i < activities; ++i) {
        const std::string device = "D-" + std::to_string(i);
        devices.addObject(Value(deviceRecord(device, port).mutableCopy()));
        sources.addObject(Value(MutableDictionary::make({{"uuid", "A-" + std::to_string(i)}, {"name", "Activity"}, {"open", device}})));
    }
    installHubConfiguration(MutableArray::make(
        {Value(MutableDictionary::make({{"uuid", "R-1"}, {"name", "Room"}, {"devices", Value(devices)}, {"sources", Value(sources)}}))}));
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is the fraction times
// the count, rounded down: with 50 samples, 0.5 picks index 25, the 26th smallest. The clamp keeps
// a fraction of 1 on the last element.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

// The least a delegate can do: allow each command, count what is received and ignore the rest.
// What remains in the floor is then the cost below the delegate.
class CountingDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override {}
    bool commandControllerReceived(CommandController&, const Value&, const Value&, const Value&, const Value&) override {
        ++received;
        return true;
    }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    // A plain integer is enough because the delegate runs on the bench thread's loop, the same
    // thread that reads it.
    std::uint64_t received = 0;
};

void BM_FeedbackLineToEvent(benchmark::State& state) {
    prepare();
    Farm farm;
    installHome(1, farm.port());
    auto activity = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-0"),
                                                                                 Value());
    // Keeps the activity's periodic polling out of the samples.
    activity->stopFeedbackLoop();
    std::uint64_t events = 0;
    // The handler captures a local counter by reference, so it has to be removed before this
    // function returns. Only events of type 6 are counted, so other events do not end a wait
    // early.
    TovrinApplication::shared().tovrinSync().setWebServiceEventHandler([&](std::span<const TovrinEvent> sent) {
        for (const TovrinEvent& event : sent)
            if (event.type == 6) ++events;
    });
    const Dictionary record = *TovrinConfiguration::shared().deviceByUUID("D-0").asDictionary();
    TovrinApplication::shared().controllerForDevice(Value(record))->sendCommand(".VOLUME STATUS", record, std::nullopt);
    // This connection must be accepted before the floor's is opened, because the two are told
    // apart below only by accept order.
    RunLoop::current()->runUntil([&] { return farm.accepted() >= 1; }, 10);

    CountingDelegate bare;
    const Dictionary floorRecord = deviceRecord("D-FLOOR", farm.port());
    // Created directly and not through the application, so it has its own connection and reports
    // to the bare delegate alone.
    auto floorController = CommandController::initWithDevice(floorRecord, &bare);
    floorController->sendCommand(".VOLUME STATUS", floorRecord, std::nullopt);
    RunLoop::current()->runUntil([&] { return farm.accepted() >= 2; }, 10);
    // Gives the traffic from connecting and from the two status commands time to pass before the
    // first sample.
    RunLoop::current()->runForInterval(0.05);
    const int deviceFd = farm.fd(0);
    const int floorFd = farm.fd(1);

    std::vector<double> ours, floor;
    const std::string line = "MV505\r";  // the receiver's own volume line
    for (auto _ : state) {
        // Read before sending, so an event that comes in quickly still counts as new. The wait
        // ends on the first new event or after 5 seconds, and the elapsed time is recorded either
        // way.
        std::uint64_t seen = events;
        auto start = Clock::now();
        (void)!::send(deviceFd, line.data(), line.size(), MSG_NOSIGNAL);
        RunLoop::current()->runUntil([&] { return events > seen; }, 5);
        ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

        // The same line and the same kind of wait, so the two samples differ only in what handles
        // the line after it is received.
        seen = bare.received;
        start = Clock::now();
        (void)!::send(floorFd, line.data(), line.size(), MSG_NOSIGNAL);
        RunLoop::current()->runUntil([&] { return bare.received > seen; }, 5);
        floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = percentile(ours, 0.5);
    state.counters["p99_us"] = percentile(ours, 0.99);
    state.counters["floor_p50_us"] = percentile(floor, 0.5);
    state.counters["floor_p99_us"] = percentile(floor, 0.99);
    // Floor median over full-path median: 20 us against 50 us gives 0.4. Values nearer 1 mean the
    // activity layer adds less.
    state.counters["p50_ratio"] = percentile(ours, 0.5) > 0 ? percentile(floor, 0.5) / percentile(ours, 0.5) : 0;
    // Cleared first, since the code below still runs the loop and the handler refers to a local.
    TovrinApplication::shared().tovrinSync().setWebServiceEventHandler(nullptr);
    ActivityControllerManager::shared().removeHeadlessActivityController(activity);
    // The controller was given a raw pointer to the local delegate, so it is detached before the
    // loop runs again and before the delegate goes away.
    floorController->detach();
    TovrinApplication::shared().closeAllControllers();
    RunLoop::current()->runForInterval(0.05);
}
// With 2000 samples the p99 is index 1980, which leaves 19 larger samples above it.
BENCHMARK(BM_FeedbackLineToEvent)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_PollingPass500(benchmark::State& state) {
    prepare();
    Farm farm;
    constexpr std::size_t kDevices = 500;
    installHome(kDevices, farm.port());
    // One activity polling 500 devices (each its own connection: distinct ports are not needed,
    // distinct zones would be; the registry keys on address, port, method and zone).
    auto activity = ActivityController::initWithRoom(Value(), Value(), Value(), true);
    Date clock = Date::now();
    // The activity reads this variable as its time, so the benchmark can make polls due without
    // waiting. The lambda refers to a local, which is why the activity is detached before the
    // function ends.
    activity->setClock([&] { return clock; });
    std::vector<Dictionary> records;
    std::vector<std::shared_ptr<CommandController>> controllers;
    for (std::size_t i = 0; i < kDevices; ++i) {
        MutableDictionary record = deviceRecord("D-" + std::to_string(i), farm.port()).mutableCopy();
        record.setObject(Value("Z" + std::to_string(i)), "zone");
        records.push_back(record.copy());
        // The interval of 3.0 has to agree with the clock step in the loop. The same record is
        // kept in the list so that the floor addresses the same device.
        activity->addFeedbackType(4, 3.0, Value(), Value(records.back()));
    }
    const auto drain = [&] {
        RunLoop::current()->runUntil([] { return !TovrinApplication::shared().controllersBusy(); }, 30);
    };
    activity->feedbackTimerFired(nullptr);  // connects every device
    // Connecting must be finished before sampling, or its cost would fall into the first passes.
    RunLoop::current()->runUntil([&] { return farm.accepted() >= static_cast<int>(kDevices); }, 30);
    drain();

    std::vector<double> sending, idle, floor;
    for (auto _ : state) {
        clock = clock.dateByAddingTimeInterval(3.0);  // every entry due
        auto start = Clock::now();
        activity->feedbackTimerFired(nullptr);
        sending.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // The drain is kept out of the framework's time; the samples have already been taken with
        // their own clock. It also empties the queues so that the next section does not start
        // behind a backlog.
        state.PauseTiming();
        drain();
        state.ResumeTiming();

        // The clock has not moved since the last pass, so this measures looking through 500
        // entries without sending.
        start = Clock::now();
        activity->feedbackTimerFired(nullptr);  // nothing due
        idle.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

        // Each send looks its controller up through the application, so the floor includes 500
        // lookups as well as 500 sends.
        start = Clock::now();
        for (const Dictionary& record : records)
            TovrinApplication::shared().controllerForDevice(Value(record))->sendCommand(".VOLUME STATUS", record, std::nullopt);
        floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        state.PauseTiming();
        drain();
        state.ResumeTiming();
    }
    state.counters["sending_pass_p50_us"] = percentile(sending, 0.5);
    state.counters["idle_pass_p50_us"] = percentile(idle, 0.5);
    state.counters["floor_500_sends_p50_us"] = percentile(floor, 0.5);
    state.counters["sending_ratio"] = percentile(sending, 0.5) > 0 ? percentile(floor, 0.5) / percentile(sending, 0.5) : 0;
    // Should read 500; a lower number means that some devices had no connection of their own.
    state.counters["connected"] = farm.accepted();
    activity->detach();
    TovrinApplication::shared().closeAllControllers();
    RunLoop::current()->runForInterval(0.05);
}
BENCHMARK(BM_PollingPass500)->Iterations(50)->Unit(benchmark::kMicrosecond);

// Heap bytes in use: resident size moves in pages and keeps what earlier runs freed.
double heapKiB() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

// User plus system time of the calling thread only, so the farm's helper thread is left out. User
// 1.2 s and system 0.3 s give 1.5.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_FiftyRunningActivities(benchmark::State& state) {
    prepare();
    Farm farm;
    constexpr std::size_t kActivities = 50;
    installHome(kActivities, farm.port());
    for (auto _ : state) {
        // No activity running: no timer, so the loop costs what an empty one does.
        double cpuBefore = cpuSeconds();
        RunLoop::current()->runForInterval(2.0);
        // Scaled by the 2-second run above, so the two numbers must change together: 4 ms of CPU
        // over 2 s is reported as 2.
        state.counters["no_activity_cpu_ms_per_s"] = (cpuSeconds() - cpuBefore) * 1000.0 / 2.0;

        const double before = heapKiB();
        std::vector<std::shared_ptr<ActivityController>> running;
        for (std::size_t i = 0; i < kActivities; ++i)
            running.push_back(ActivityControllerManager::headlessActivityControllerWithRoom(
                Value(), TovrinConfiguration::shared().activityByUUID("A-" + std::to_string(i)), Value()));
        // Lets the activities connect and start polling, so the heap reading includes their
        // connections and the CPU reading leaves out the start-up work.
        RunLoop::current()->runForInterval(1.0);
        const double after = heapKiB();
        cpuBefore = cpuSeconds();
        RunLoop::current()->runForInterval(2.0);
        state.counters["running_cpu_ms_per_s"] = (cpuSeconds() - cpuBefore) * 1000.0 / 2.0;
        // The growth is measured over the whole process and split evenly: 10000 KiB more for 50
        // activities is 200 each.
        state.counters["heap_KiB_per_activity"] = (after - before) / static_cast<double>(kActivities);
        for (const auto& activity : running) ActivityControllerManager::shared().removeHeadlessActivityController(activity);
        TovrinApplication::shared().closeAllControllers();
        RunLoop::current()->runForInterval(0.1);
    }
}
// One iteration already spends about 5.1 seconds in the run loop, and each pass would overwrite
// the counters of the one before.
BENCHMARK(BM_FiftyRunningActivities)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
