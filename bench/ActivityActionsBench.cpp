// The action walk: one 20-step activity start (commands to four devices, zero delays) walked by an
// activity controller, thread CPU time of the walk alone (the queued bytes are written and drained
// on loopback between walks, outside the timing). The floor, timed in the same iteration, is the
// same 20 commands handed straight to the command controllers with sendCommand; "_ratio" is
// floor / ours.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "activities/ActivityController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {

// The command index runs modulo 5 and the device index modulo 4. Those share no factor, so 20
// steps pair each command with each device exactly once. Step 7, for example, is MENU for D-3.
constexpr int kSteps = 20;
constexpr int kDevices = 4;

// Reads and discards whatever arrives on 127.0.0.1.
class Sink {
public:
    // The port is left at zero, so the kernel picks a free one, which is read back with
    // getsockname. The thread starts last because it uses the listener at once.
    Sink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            // Slot 0 is the listener and the peers follow from 1. The vector belongs to the thread
            // alone, so it needs no lock; only the stop flag is shared.
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            char buffer[65536];
            while (!stop_) {
                // The 20 ms limit lets the loop look at the stop flag again when no traffic
                // arrives, which bounds the wait in the destructor.
                if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
                for (std::size_t i = 1; i < fds.size(); ++i)
                    if (fds[i].revents & POLLIN) (void)!::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (fds[0].revents & POLLIN)
                    if (const int peer = ::accept(listener_, nullptr, nullptr); peer >= 0) fds.push_back({peer, POLLIN, 0});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
        });
    }
    // The thread must have ended before the listener is closed, since it polls and accepts on that
    // descriptor.
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The sink is a member, so it is already listening when the constructor body writes its port into
// the device records.
struct Home {
    Sink sink;
    std::vector<Value> devices;
    Value steps;
    std::shared_ptr<ActivityController> controller;

    Home() {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        CommandControllerTimings timings;
        timings.idleTimeout = 1e6;
        // Set before the first command controller is requested, so that the long idle timeout is
        // the default they start from.
        CommandController::defaultTimings() = timings;
        TovrinApplication& application = TovrinApplication::shared();
        application.setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // These five names must stay the same as those in the steps and in the floor's own command
        // list.
        Dictionary codes = Dictionary::make({{"POWER ON", "PWON"}, {"INPUT HDMI1", "SIHDMI1"}, {"MENU", "MENU"}, {"GUIDE", "GUIDE"},
                                             {"CHANNEL UP", "CHUP"}});
        application.syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"}, {"codes", Value(codes)}}))})));

        MutableArray records = MutableArray::make();
        // The records differ only in uuid; address, port, method and code set are the same for all
        // four.
        for (int i = 0; i < kDevices; ++i) {
            records.addObject(Value(MutableDictionary::make({{"uuid", "D-" + std::to_string(i)}, {"name", "Box"}, {"brand", "Bench"},
                                                             {"cat", "Box"}, {"type", 23}, {"method", "lineio-crlf"},
                                                             {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(sink.port())},
                                                             {"codesetuuid", "BENCH-CS"}, {"interval", 0.0}})));
        }
        installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
            {{"uuid", "R-1"}, {"name", "Room"}, {"devices", Value(records)},
             {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-1"}, {"name", "Start"}, {"open", "D-0"}}))}))}}))}));
        // Read back by uuid in index order, so devices[i] is D-i. The floor relies on this when it
        // picks a device by i % kDevices.
        for (int i = 0; i < kDevices; ++i) devices.push_back(TovrinConfiguration::shared().deviceByUUID("D-" + std::to_string(i)));

        const char* commands[] = {"POWER ON", "INPUT HDMI1", "MENU", "GUIDE", "CHANNEL UP"};
        MutableArray items = MutableArray::make();
        for (int i = 0; i < kSteps; ++i)
            items.addObject(Value(Dictionary::make({{"command", commands[i % 5]}, {"deviceuuid", "D-" + std::to_string(i % kDevices)},
                                                    {"delay", 0}, {"param1", std::to_string(i)}})));
        steps = Value(items.copy());
        controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-1"), Value(), true);
        controller->recalculateDevicesList();
        // Stopped so that the feedback loop does not run during the timed walks.
        controller->stopFeedbackLoop();
    }

    // Lets the loop write what the last walk queued.
    void drain() {
        // Returns as soon as no controller is busy, or after 5 seconds at the latest.
        RunLoop::current()->runUntil([] { return !TovrinApplication::shared().controllersBusy(); }, 5.0);
    }
};

Home& home() {
    // Allocated on first use and not deleted, so the sink thread and the controller last until the
    // process exits.
    static Home* shared = new Home();
    return *shared;
}

// Counts only the calling thread, so neither the sink's work nor time spent blocked is included. 2
// s and 500000000 ns give 2.5.
double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of the walk (manual time) and, in the same iteration, of the floor.
void BM_ActivityStartWalk(benchmark::State& state) {
    Home& h = home();
    std::vector<std::shared_ptr<CommandController>> controllers;
    // Looked up before the loop, so the floor does not pay for finding a controller.
    for (const Value& device : h.devices) controllers.push_back(TovrinApplication::shared().controllerForDevice(device));
    const char* commands[] = {"POWER ON", "INPUT HDMI1", "MENU", "GUIDE", "CHANNEL UP"};
    const Value params(Dictionary::make({{"skipConfirmation", true}}));
    double walkTotal = 0, floorTotal = 0;
    for (auto _ : state) {
        double start = threadCPUSeconds();
        h.controller->actionExecuteCommands(h.steps, params, ActivityController::ActionTracking::off);
        const double walk = threadCPUSeconds() - start;
        // The clock has already been read, so the socket writes are not timed. Draining here also
        // lets the floor start without the walk's commands still queued.
        h.drain();

        start = threadCPUSeconds();
        for (int i = 0; i < kSteps; ++i) {
            // Built inside the timed part, so the floor includes the cost of making its
            // dictionaries.
            const Dictionary commandParams = Dictionary::make({{"param", std::to_string(i)}});
            benchmark::DoNotOptimize(controllers[i % kDevices]->sendCommand(commands[i % 5], *h.devices[i % kDevices].asDictionary(), {},
                                                                            commandParams, Dictionary::make({{"forceQueue", true}})));
        }
        const double floor = threadCPUSeconds() - start;
        h.drain();
        // Only the walk is reported as iteration time; the floor and both drains do not affect it.
        state.SetIterationTime(walk);
        walkTotal += walk;
        floorTotal += floor;
    }
    const double n = static_cast<double>(state.iterations());
    // Seconds are summed, averaged and scaled to microseconds: 0.002 s over 100 iterations is 20.
    state.counters["walk_us"] = walkTotal / n * 1e6;
    state.counters["floor_us"] = floorTotal / n * 1e6;
    // A floor of 10 us against a walk of 20 us gives 0.5, so a higher value means less overhead.
    // Zero stands in when no walk time was measured.
    state.counters["_ratio"] = walkTotal > 0 ? floorTotal / walkTotal : 0;
}
// Manual time is required for the value given to SetIterationTime to be used.
BENCHMARK(BM_ActivityStartWalk)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
