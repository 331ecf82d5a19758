/*
 * Drives an agent process from the outside for benchmarks: it writes the property lists of a home
 * directory, exchanges messages over loopback HTTP or TLS, and samples CPU time, memory and
 * mappings from /proc. The home builders share the directory named by TOVRIN_HOME and erase an
 * earlier home of the same name, so a name must not be reused while an agent still works in it.
 * Readiness is found by polling over HTTP, and quiet by comparing successive CPU totals. Setup
 * failures mark the benchmark state as skipped, while an unreadable /proc entry reads as zero.
 */
#include "AgentHarness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ProcessStat.h"
#include "platform/Value.h"
#include "support/BenchSockets.h"
#include "support/ConfigurationFixtures.h"
#include "support/NetworkNamespace.h"
#include "support/TemporaryHome.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace agentbench {

namespace {

// A refused connection gives an empty answer, which fails the prefix test just as another status
// does, so this can be polled before the port is open.
bool answersDescription(int port) {
    return httpExchange(port, "GET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

// Returns an empty string when the connection fails. If the peer closes or recv fails before the
// measured length is reached, the caller gets what had arrived, so a non-empty answer is not proof
// of a whole one.
std::string httpExchange(int port, const std::string& request) {
    const int fd = connectToLoopback(port);
    if (fd < 0) return "";
    press::sendAll(fd, request);
    std::string answer;
    char buffer[65536];
    // Configurations are megabytes: the head is measured once, then only the length is compared.
    std::optional<std::size_t> length;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
        if (!length) length = press::messageLength(answer);
        // Stopping at the length matters when the server keeps the connection open; without it the
        // next recv would wait for bytes that do not come.
        if (length && answer.size() >= *length) break;
    }
    ::close(fd);
    return answer;
}

// Content-Length counts bytes, so a body of "{}" is announced as 2. The request does not ask for
// the connection to be closed, so the reader has to find the end of the reply by its length.
std::string postRequest(const std::string& path, const std::string& contentType, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A null source takes the plain loopback connection; otherwise the socket is opened from that
// source address. On a failed connect no TLS object is made, and ok_ is set true only by a
// completed handshake, so callers check it before writing or reading.
TLSConnection::TLSConnection(SSL_CTX* context, int port, const char* source) {
    fd_ = source ? connectToLoopbackFrom(port, source) : connectToLoopback(port, true);
    if (fd_ < 0) return;
    if (source) press::noDelay(fd_);
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
}

TLSConnection::~TLSConnection() {
    // SSL_free leaves the descriptor open, because SSL_set_fd attaches it without handing over
    // ownership. The socket is therefore closed separately, after the TLS object that refers to it
    // is gone.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

bool TLSConnection::write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

int TLSConnection::read(char* buffer, int size) { return SSL_read(ssl_, buffer, size); }

// Each round tries to take one message off a copy, and the shrinkage of the copy is the message's
// length: with 300 bytes received and 80 left in the copy, the first 220 are returned. Bytes after
// that message are not kept for the next call, so this suits one outstanding request at a time. A
// close or error before a whole message gives an empty string.
std::string TLSConnection::reply() {
    std::string received;
    char buffer[16384];
    for (;;) {
        std::string copy = received;
        if (press::popMessage(copy)) return received.substr(0, received.size() - copy.size());
        const int n = read(buffer, sizeof buffer);
        if (n <= 0) return "";
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

fs::path makeReceiverHome(const std::string& name, int devicePort) {
    useTemporaryHome();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / name;
    // Files from an earlier run under the same name would otherwise be picked up as this run's
    // state.
    fs::remove_all(home);
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    // The uuid D-AVR ties the records together: the action and the activity below refer to the
    // receiver by it, so a change here has to be made there too.
    const Value receiver(Dictionary::make({{"uuid", "D-AVR"}, {"name", "Receiver"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16},
                                           {"method", "lineio"}, {"address", "127.0.0.1"},
                                           {"port", static_cast<std::int64_t>(devicePort)}, {"codesetuuid", "AVR-CS"}, {"autovolume", true}}));
    const Value action(Dictionary::make({{"deviceuuid", "D-AVR"}, {"command", "POWER ON"}}));
    const Value watchTV(Dictionary::make({{"uuid", "A-TV"}, {"name", "Watch TV"}, {"open", "D-AVR"}, {"vuuid", "D-AVR"},
                                          {"actions", Value(Array::make({action}))}}));
    const Value room(Dictionary::make({{"uuid", "R-LIV"}, {"name", "Living Room"}, {"devices", Value(Array::make({receiver}))},
                                       {"sources", Value(Array::make({watchTV}))}}));
    writePropertyList(settings / "Tovrin.plist",
                      Value(Dictionary::make({{"version", 74}, {"home", "H-bench"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({denonReceiverCodeSet()})));
    return home;
}

namespace {

// An empty agent home under this process's temporary home, its settings folder made.
fs::path freshHome(const std::string& name) {
    useTemporaryHome();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / name;
    fs::remove_all(home);
    fs::create_directories(home / "data" / "Tovrin Agent");
    return home;
}

// The bench's code set and, when `devices` names any, a home of one room with those devices (uuid
// and the port of its line) of the bench's kind.
void writeBenchHome(const fs::path& settings, const std::vector<std::pair<std::string, int>>& devices) {
    // With no devices Tovrin.plist is left untouched, which lets makeHome supply its own large
    // document and still get the code set from here.
    if (!devices.empty()) {
        std::vector<Value> records;
        for (const auto& [uuid, port] : devices)
            records.push_back(Value(Dictionary::make({{"uuid", uuid}, {"name", "Bench"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                                      {"method", "lineio"}, {"address", "127.0.0.1"},
                                                      {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", "BENCH-CS"}})));
        const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Bench"}, {"devices", Value(Array::make(std::move(records)))}}));
        writePropertyList(settings / "Tovrin.plist",
                          Value(Dictionary::make({{"version", 74}, {"home", "H-bench"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    }
    const Value codeSet(Dictionary::make({{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                                          {"codes", Value(Dictionary::make({{"POWER", "P"}}))}}));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({codeSet})));
}

}  // namespace

// The rooms count matters only when devicePort is absent, and otherDevicePort only when it is
// present. The two forms are exclusive: one or two bench devices in a single room, or a generated
// large home.
fs::path makeHome(const std::string& name, std::optional<int> devicePort, int rooms, std::optional<int> otherDevicePort) {
    const fs::path home = freshHome(name);
    const fs::path settings = home / "data" / "Tovrin Agent";
    if (devicePort) {
        std::vector<std::pair<std::string, int>> devices = {{"D-BENCH", *devicePort}};
        if (otherDevicePort) devices.emplace_back("D-OTHER", *otherDevicePort);
        writeBenchHome(settings, devices);
    } else {
        writePropertyList(settings / "Tovrin.plist", Value(largeHomeDocument(rooms).copy()));
        writeBenchHome(settings, {});
    }
    return home;
}

// The order of devicePorts decides the identities: the port at index 0 belongs to D-BENCH-1, the
// next to D-BENCH-2, for both kinds of device.
fs::path makeHomeOfLines(const std::string& name, const std::vector<int>& devicePorts, LineDevice kind) {
    const fs::path home = freshHome(name);
    const fs::path settings = home / "data" / "Tovrin Agent";
    if (kind == LineDevice::box) {
        std::vector<std::pair<std::string, int>> devices;
        for (std::size_t i = 0; i < devicePorts.size(); ++i) devices.emplace_back(benchLineDevice(i), devicePorts[i]);
        writeBenchHome(settings, devices);
        return home;
    }
    std::vector<Value> receivers;
    for (std::size_t i = 0; i < devicePorts.size(); ++i)
        receivers.push_back(Value(Dictionary::make({{"uuid", benchLineDevice(i)}, {"name", "Receiver " + std::to_string(i + 1)},
                                                    {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "lineio"},
                                                    {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(devicePorts[i])},
                                                    {"codesetuuid", "AVR-CS"}, {"autovolume", true}})));
    const Value room(Dictionary::make({{"uuid", "R-LIV"}, {"name", "Living Room"}, {"devices", Value(Array::make(std::move(receivers)))}}));
    writePropertyList(settings / "Tovrin.plist",
                      Value(Dictionary::make({{"version", 74}, {"home", "H-bench"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({denonReceiverCodeSet()})));
    return home;
}

std::string benchLineDevice(std::size_t line) { return "D-BENCH-" + std::to_string(line + 1); }

// On false the state already carries the skip message, so the caller only has to return.
bool insideOwnNetwork(benchmark::State& state, const std::function<void()>& body, bool homeNetwork) {
    std::string whyNot;
    const auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) {
        state.SkipWithError(("no network namespace: " + whyNot).c_str());
        return false;
    }
    // The handset address is added only once the home network stands, since the short circuit
    // skips it after a failure; whyNot then holds the reason from the step that failed.
    if (homeNetwork && !(ns->buildHomeNetwork(&whyNot) && ns->ip({"addr", "add", std::string(kHandsetAddress) + "/24", "dev", "v0"}, &whyNot))) {
        state.SkipWithError(("no home network: " + whyNot).c_str());
        return false;
    }
    if (!ns->runInside(body, &whyNot)) {
        state.SkipWithError(("could not enter the namespace: " + whyNot).c_str());
        return false;
    }
    return true;
}

// The 60 seconds run from the caller's start, not from this call. The zero wait merely asks
// whether the agent has exited, so a crash at launch ends the polling at once. The one-millisecond
// sleep limits how finely a start-up time can be measured.
bool waitUntilServing(benchmark::State& state, AgentProcess& agent, const Ports& ports, press::Clock::time_point start) {
    while (!answersDescription(ports.web)) {
        if (agent.waitForExit(std::chrono::milliseconds(0)) || press::Clock::now() - start > std::chrono::seconds(60)) {
            state.SkipWithError("the agent did not serve");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits at most ten seconds after SIGTERM and returns either way.
void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    agent.waitForExit(std::chrono::seconds(10));
}

// The first number in schedstat is the time a thread has spent on a CPU, in nanoseconds. Only
// threads alive now are summed, so the total can fall when one exits; one that vanishes before its
// file is read is skipped.
std::uint64_t runNanoseconds(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code error;
    for (const fs::directory_entry& thread : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(thread.path() / "schedstat");
        std::uint64_t ran = 0;
        if (schedstat >> ran) total += ran;
    }
    return total;
}

// On Linux the main thread's id equals the process id, hence the pid twice in the path.
std::uint64_t mainThreadRunNanoseconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    std::uint64_t ran = 0;
    schedstat >> ran;
    return ran;
}

namespace {

// The field is passed with its colon, and strtod skips the padding after it and stops at the unit:
// "VmRSS:    5120 kB" gives 5120. A missing line or process gives 0.
double statusKilobytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + field.size(), nullptr);
    return 0;
}

}  // namespace

double waitUntilSettled(pid_t pid) {
    using namespace std::chrono_literals;
    const press::Clock::time_point start = press::Clock::now();
    std::uint64_t before = runNanoseconds(pid);
    while (press::Clock::now() - start < 10s) {
        std::this_thread::sleep_for(200ms);
        const std::uint64_t now = runNanoseconds(pid);
        // Settled means under 1 ms of CPU time in a 200 ms window, about half a percent of one
        // core: going from 40,000,000 to 40,300,000 ends the wait. If an exiting thread lowers the
        // total, the unsigned difference wraps to a huge value and the wait goes on.
        if (now - before < 1'000'000) break;
        before = now;
    }
    // The elapsed milliseconds include the final quiet window, so a process idle from the start
    // still yields about 200.
    return std::chrono::duration<double, std::milli>(press::Clock::now() - start).count();
}

double residentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmRSS:"); }

// The high-water mark covers the time since the process began or since resetPeakResident was last
// called on it.
double peakResidentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmHWM:"); }

// Writing 5 sets the peak to what is resident now.
void resetPeakResident(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Counts only anonymous pages such as heap and stacks, leaving out file-backed ones such as
// library code, which VmRSS includes.
double anonymousKilobytes(pid_t pid) { return statusKilobytes(pid, "RssAnon:"); }

// Field 10 of the stat line, counting from 1, is the minor fault count. A value that cannot be
// read becomes 0.
std::uint64_t mainThreadMinorFaults(pid_t pid) { return processStatField(pid, 10, pid).value_or(0); }

int mappedLibraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t path = line.find('/');
        // A library is usually mapped in several segments, one line each, so the set keeps each
        // path once. Searching for ".so" anywhere after the first slash also accepts versioned
        // names such as libc.so.6.
        if (path != std::string::npos && line.find(".so", path) != std::string::npos) libraries.insert(line.substr(path));
    }
    return static_cast<int>(libraries.size());
}

}  // namespace agentbench
