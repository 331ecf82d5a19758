// A button press through the local API: POST /api/v1/sendcommands on a keep-alive connection to
// the first byte of the command at a device on loopback (p50, p99 in microseconds), beside the
// floor in the same run: a minimal single-threaded HTTP relay that writes each request's body to an
// already open socket. Presses alternate between the two, so that both see the same machine.
// "p50_ratio" and "p99_ratio" are ours divided by the floor (goal: 1.5 and 2 at most).
//   BM_SendCommandsOnSession   the handset's steady state: presses name their session
//   BM_SendCommandsNewSession  every press makes a session (the first press of a handset); the
//                              sessions pile up until their 5 s clean-up, and each costs the
//                              next press more, so this one runs fewer presses
// The hub's side runs on this thread's (the main) run loop, as in the agent; the device and the
// relay are plain sockets served by helper threads. Every peer is on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "PressTiming.h"
#include "support/ConfigurationFixtures.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceCommandHandlers.h"
#include "webservice/TovrinWebServiceCommandManager.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

using namespace press;

constexpr const char* kPress = R"({"type": "command", "params": {"command": "POWER", "device": "D-BENCH"}})";

struct Hub {
    std::shared_ptr<TovrinWebService> service;
    std::uint16_t port = 0;
};

// The hub and its web service, made once.
Hub& hub() {
    static Hub made = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinApplication& application = TovrinApplication::shared();
        application.setTovrinAgent(true);
        application.setAppClass(2);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        CommandControllerTimings timings;
        timings.idleTimeout = 1e6;  // one connection for the whole run
        CommandController::defaultTimings() = timings;
        const Dictionary codeSet = Dictionary::make({{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                                     {"method", "ip"}, {"codes", Value(Dictionary::make({{"POWER", "P"}}))}});
        application.syncUserCodes(Value(Array::make({Value(codeSet)})));
        Hub result;
        TovrinWebServiceInstance::setPlainConnectionsOnMainLoop(true);  // as the agent does
        result.service = TovrinWebService::make();
        TovrinWebServiceAPI& api = result.service->api();
        if (!api.postRouter().handlerForPath("/api/v1/sendcommands"))
            TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceSendCommandsHandler>(api);
        result.port = result.service->startListeningOnPort(0, false)->listenPort();
        return result;
    }();
    return made;
}

// A home of one device whose line ends at `devicePort`.
void installBenchHome(int devicePort) {
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
            {{"uuid", "R-1"},
             {"name", "Bench"},
             {"devices", Value(MutableArray::make({Value(MutableDictionary::make(
                             {{"uuid", "D-BENCH"}, {"name", "Bench"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                              {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(devicePort)},
                              {"codesetuuid", "BENCH-CS"}}))}))}}))}));
}

void runSendCommands(benchmark::State& state, bool onSession) {
    LoopbackListener deviceListener;
    Hub& h = hub();
    installBenchHome(deviceListener.port());

    // The hub's client connection and the device's line.
    const int client = connectToLoopback(static_cast<int>(h.port));
    if (client < 0) {
        state.SkipWithError("no connection to the web service");
        return;
    }
    noDelay(client);
    const auto wakeMain = [] { RunLoop::main().perform([] {}); };  // the bench's wait sees it at once
    Reader responses(client, true, wakeMain);
    std::string body = std::string(R"({"commands": [)") + kPress + "]}";
    std::size_t sent = 1;
    // The first press connects the device's line (the main loop runs the hub meanwhile).
    std::atomic<int> accepted{-2};
    std::thread acceptor([&] { accepted = deviceListener.accept(10); });
    sendAll(client, post(body));
    RunLoop::main().runUntil([&] { return responses.responses() == sent && accepted.load() != -2; }, 10);
    acceptor.join();
    const int device = accepted.load();
    if (device < 0 || responses.failures() > 0) {
        state.SkipWithError("the first press did not reach the device");
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        if (device >= 0) ::close(device);
        return;
    }
    Reader deviceReader(device, false, wakeMain);
    RunLoop::main().runUntil([&] { return deviceReader.arrivals() > 0; }, 10);
    if (onSession) {
        const std::optional<std::string> session = TovrinWebServiceCommandManager::shared().createNewSessionForCommands(
            Value(Array::make({Value(Dictionary::make({{"command", "POWER"}, {"deviceuuid", "D-BENCH"}}))})), 0);
        body = R"({"session": ")" + session.value_or("") + R"(", "commands": [)" + kPress + "]}";
        RunLoop::main().runUntil([&] { return deviceReader.arrivals() > 1; }, 10);
    }
    const std::string request = post(body);

    Floor floorPeers;

    std::vector<double> ours, floor;
    for (auto _ : state) {
        const std::uint64_t seen = deviceReader.arrivals();
        const Clock::time_point start = Clock::now();
        sendAll(client, request);
        ++sent;
        RunLoop::main().runUntil([&] { return deviceReader.arrivals() > seen && responses.responses() == sent; }, 10);
        ours.push_back(std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count());

        floor.push_back(floorPeers.press(request));
    }
    if (responses.failures() > 0) state.SkipWithError("a press was refused");
    report(state, ours, floor);

    for (const int fd : {client, device}) ::shutdown(fd, SHUT_RDWR);
    ActivityControllerManager::shared().detachAll();
    TovrinApplication::shared().closeAllControllers();
    RunLoop::main().runForInterval(0.05);
    for (const int fd : {client, device}) ::close(fd);
}

void BM_SendCommandsOnSession(benchmark::State& state) { runSendCommands(state, true); }
BENCHMARK(BM_SendCommandsOnSession)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SendCommandsNewSession(benchmark::State& state) { runSendCommands(state, false); }
BENCHMARK(BM_SendCommandsNewSession)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
