// Starting an activity of 20 device commands with zero delays (CPU time of the run, which returns
// once every command is queued), beside the floor: the same 20 commands handed straight to their
// command controllers. Devices are UDP on 127.0.0.1 (a socket the bench binds and never reads), so
// nothing waits for a connection; the queues are drained between iterations, outside the timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"
#include "support/TLSFixtures.h"

namespace {

constexpr int kDevices = 4;
// Equals kDevices times the five command names. Step / kDevices indexes those names, so more steps
// would read past the array unless names are added in both places.
constexpr int kSteps = 20;


std::string deviceUUID(int index) { return "D-" + std::to_string(index); }

// The setup that both benchmarks share. The sink comes first because the device records need its
// port.
struct Home {
    LoopbackUDPSink sink;
    std::vector<Dictionary> devices;
    std::vector<std::shared_ptr<CommandController>> controllers;

    Home() {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        const Dictionary codes = Dictionary::make({{"A", "A"}, {"B", "B"}, {"C", "C"}, {"D", "D"}, {"E", "E"}});
        // The code set goes in before the configuration whose records refer to it, and the
        // controllers are asked for last, once both are in place.
        TovrinApplication::shared().syncUserCodes(Value(Array::make({Dictionary::make(
            {{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"}, {"codes", codes}})})));
        TovrinApplication::shared().setTovrinAgent(true);
        TovrinGranule::setPairStateForTesting(0);

        MutableArray records = MutableArray::make();
        MutableArray actions = MutableArray::make();
        for (int i = 0; i < kDevices; ++i) {
            records.addObject(MutableDictionary::make({{"uuid", deviceUUID(i)}, {"brand", "Bench"}, {"method", "udp"},
                                                       {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(sink.port())},
                                                       {"codesetuuid", "BENCH-CS"}}));
        }
        const char* names[] = {"A", "B", "C", "D", "E"};
        for (int step = 0; step < kSteps; ++step) {
            // Steps go round the devices and move to the next command after each round: step 7 is
            // command B on D-3.
            actions.addObject(Dictionary::make({{"deviceuuid", deviceUUID(step % kDevices)},
                                                {"command", names[step / kDevices]},
                                                {"delay", 0},
                                                {"param1", step}}));
        }
        installHubConfiguration(MutableArray::make({MutableDictionary::make(
            {{"uuid", "R-1"},
             {"devices", records},
             {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A-20"}, {"name", "Twenty"}, {"actions", actions}})})}})}));
        // The records are read back from the installed configuration, and the controllers come
        // from the application, so the floor benchmark and drain() work on those and not on
        // private copies.
        for (int i = 0; i < kDevices; ++i) {
            const Value device = TovrinConfiguration::shared().deviceByUUID(deviceUUID(i));
            devices.push_back(*device.asDictionary());
            controllers.push_back(TovrinApplication::shared().controllerForDevice(device));
        }
    }

    // Runs the loop until every controller's output queue is empty, or until the limit of 10 is
    // reached.
    void drain() {
        RunLoop::current()->runUntil(
            [this] {
                for (const auto& controller : controllers) {
                    if (controller->outputArray().count() > 0) return false;
                }
                return true;
            },
            10);
    }
};

Home& home() {
    // Built on first use, so whichever benchmark runs first pays for the setup, ahead of its
    // timing loop.
    static Home instance;
    return instance;
}

void BM_RunActivity20Steps(benchmark::State& state) {
    Home& bench = home();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    for (auto _ : state) {
        configuration.runActivityUUID("A-20", Value());
        // Each run queues five commands on each of the four controllers. Without draining, the
        // queues would grow from one iteration to the next and later runs would meet a different
        // state.
        state.PauseTiming();
        bench.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(BM_RunActivity20Steps);

// The floor: the 20 commands handed to their controllers directly.
void BM_SendCommand20Floor(benchmark::State& state) {
    Home& bench = home();
    const char* names[] = {"A", "B", "C", "D", "E"};
    for (auto _ : state) {
        for (int step = 0; step < kSteps; ++step) {
            const int device = step % kDevices;
            // Uses the same step arithmetic as the activity's actions, so both benchmarks give
            // each controller the same commands in the same order. What the activity run takes
            // beyond this is the cost of running it as an activity.
            bench.controllers[device]->sendCommand(names[step / kDevices], bench.devices[device], Dictionary::make({{"param", step}}));
        }
        state.PauseTiming();
        bench.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
}
BENCHMARK(BM_SendCommand20Floor);

}  // namespace
