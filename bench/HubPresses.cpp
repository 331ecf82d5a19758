/*
 * Runs a web service and a one-device home in the process and times a command from its HTTP
 * request to its arrival on the device's socket. The constructor installs the home around its own
 * listener's port, connects as a client and sends a first press, so that the hub opens the
 * device's line. Two Readers count the answers and the arrivals, and press() turns the main run
 * loop until both have moved. The web service is made once and shared by later objects, while the
 * sockets and readers belong to one object. Callers check ok() before press(), because a failed
 * constructor leaves no device reader.
 */
#include "HubPresses.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceCommandHandlers.h"
#include "webservice/TovrinWebServiceCommandManager.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace press {

namespace {

// One element of the request's "commands" array. Its device value is the uuid that
// installBenchHome gives the device, so the two must change together.
constexpr const char* kHubPress = R"({"type": "command", "params": {"command": "POWER", "device": "D-BENCH"}})";

struct Hub {
    std::shared_ptr<TovrinWebService> service;
    std::uint16_t port = 0;
};

// The hub and its web service, made once.
Hub& hub() {
    // A function-local static, so the set-up runs on the first call and later calls get the same
    // service and port. The temporary home comes first, before the application and its defaults
    // are touched.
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
        Hub result;
        result.service = TovrinWebService::make();
        TovrinWebServiceAPI& api = result.service->api();
        if (!api.postRouter().handlerForPath("/api/v1/sendcommands"))
            TovrinWebServiceHandler::registerHandlerClass<TovrinWebServiceSendCommandsHandler>(api);
        // Port 0 leaves the choice to the system, so the real port is read back from the listener.
        result.port = result.service->startListeningOnPort(0, false)->listenPort();
        return result;
    }();
    return made;
}

// A home of one device whose line ends at `devicePort`, and the other devices given.
void installBenchHome(int devicePort, const std::vector<Value>& moreCodeSets, const std::vector<Value>& moreDevices) {
    // The uuid BENCH-CS joins this code set to the device record below, and its codes map POWER to
    // P.
    const Dictionary benchCodeSet = Dictionary::make({{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                                      {"method", "ip"}, {"codes", Value(Dictionary::make({{"POWER", "P"}}))}});
    std::vector<Value> codeSets = {Value(benchCodeSet)};
    codeSets.insert(codeSets.end(), moreCodeSets.begin(), moreCodeSets.end());
    TovrinApplication::shared().syncUserCodes(Value(Array::make(std::move(codeSets))));
    MutableArray devices = MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "D-BENCH"}, {"name", "Bench"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "lineio"},
         {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(devicePort)}, {"codesetuuid", "BENCH-CS"}}))});
    for (const Value& device : moreDevices) devices.addObject(device);
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"name", "Bench"}, {"devices", Value(devices)}}))}));
}

}  // namespace

HubPresses::HubPresses(bool onSession, const std::vector<Value>& moreCodeSets, const std::vector<Value>& moreDevices) {
    // The hub has to exist before the home is installed, since making it sets the temporary home
    // and the application's flags. The listener is a member, so its port is already known here.
    Hub& h = hub();
    installBenchHome(deviceListener_.port(), moreCodeSets, moreDevices);

    // The hub's client connection and the device's line. The home's connections are served on the main
    // loop, as the agent does, until this object goes; the setting is read as each one is accepted.
    TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(true);
    client_ = connectToLoopback(static_cast<int>(h.port));
    if (client_ < 0) {
        whyNot_ = "no connection to the web service";
        return;
    }
    noDelay(client_);
    const auto wakeMain = [] { RunLoop::main().perform([] {}); };  // the bench's wait sees it at once
    responses_ = std::make_unique<Reader>(client_, true, wakeMain);
    std::string body = std::string(R"({"commands": [)") + kHubPress + "]}";
    sent_ = 1;
    // The first press connects the device's line (the main loop runs the hub meanwhile).
    std::atomic<int> accepted{-2};
    // accept() blocks, so it waits on its own thread while this one runs the loop in which the hub
    // connects. The starting value -2 means "not returned yet", which lets a negative result from
    // a failed accept end the wait too. The join must come before the local it writes to goes
    // away.
    std::thread acceptor([&] { accepted = deviceListener_.accept(10); });
    sendAll(client_, post(body));
    RunLoop::main().runUntil([&] { return responses_->responses() == sent_ && accepted.load() != -2; }, 10);
    acceptor.join();
    device_ = accepted.load();
    if (device_ < 0 || responses_->failures() > 0) {
        whyNot_ = "the first press did not reach the device";
        return;
    }
    deviceReader_ = std::make_unique<Reader>(device_, false, wakeMain);
    // Waits for the first press's bytes, so that they are not taken for the arrival of a later
    // press.
    RunLoop::main().runUntil([&] { return deviceReader_->arrivals() > 0; }, 10);
    if (onSession) {
        // The session is made for the same command and device that the later presses name. A
        // second arrival is awaited, so that what this sends to the device is over before the
        // first timed press.
        const std::optional<std::string> session = TovrinWebServiceCommandManager::shared().createNewSessionForCommands(
            Value(Array::make({Value(Dictionary::make({{"command", "POWER"}, {"deviceuuid", "D-BENCH"}}))})), 0);
        body = R"({"session": ")" + session.value_or("") + R"(", "commands": [)" + kHubPress + "]}";
        RunLoop::main().runUntil([&] { return deviceReader_->arrivals() > 1; }, 10);
    }
    request_ = post(body);
}

// Sends one request and returns the microseconds until the device reader's last arrival. The
// arrival count is read before sending, because an arrival that came in before the reading would
// not count as new.
double HubPresses::press() {
    const std::uint64_t seen = deviceReader_->arrivals();
    const Clock::time_point start = Clock::now();
    sendAll(client_, request_);
    ++sent_;
    // Waiting for the answer as well leaves none outstanding when the next press starts. That wait
    // is not in the result, which uses the reader's own arrival time.
    RunLoop::main().runUntil([&] { return deviceReader_->arrivals() > seen && responses_->responses() == sent_; }, 10);
    return std::chrono::duration<double, std::micro>(deviceReader_->lastArrival() - start).count();
}

std::uint16_t HubPresses::webPort() const { return hub().port; }

bool HubPresses::refused() const { return responses_ && responses_->failures() > 0; }

// The sockets are shut down first, which ends pending reads, and the loop then runs briefly so
// that the closing work can finish. The descriptors are closed only after both readers are gone,
// so no reader is left holding a number the system may hand out again. A descriptor still at -1 is
// skipped.
HubPresses::~HubPresses() {
    for (const int fd : {client_, device_}) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    ActivityControllerManager::shared().detachAll();
    TovrinApplication::shared().closeAllControllers();
    RunLoop::main().runForInterval(0.05);
    // Later benchmarks of this process serve their connections on the listener's loop.
    TovrinWebServiceInstance::setHomeConnectionsOnMainLoop(false);
    responses_.reset();
    deviceReader_.reset();
    for (const int fd : {client_, device_}) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace press
