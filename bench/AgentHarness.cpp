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

#include "platform/ProcessStat.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/ConfigurationFixtures.h"
#include "support/NetworkNamespace.h"
#include "support/TemporaryHome.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace agentbench {

namespace {

void writePropertyList(const fs::path& path, const Value& root) {
    if (const auto data = PropertyListSerialization::dataWithPropertyList(root, PropertyListFormat::Binary)) writeFile(path, *data);
}

bool answersDescription(int port) {
    return httpExchange(port, "GET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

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
        if (length && answer.size() >= *length) break;
    }
    ::close(fd);
    return answer;
}

fs::path makeHome(const std::string& name, std::optional<int> devicePort, int rooms) {
    useTemporaryHome();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / name;
    fs::remove_all(home);
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    if (devicePort) {
        const Value device(Dictionary::make({{"uuid", "D-BENCH"}, {"name", "Bench"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23},
                                             {"method", "lineio"}, {"address", "127.0.0.1"},
                                             {"port", static_cast<std::int64_t>(*devicePort)}, {"codesetuuid", "BENCH-CS"}}));
        const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Bench"}, {"devices", Value(Array::make({device}))}}));
        writePropertyList(settings / "Tovrin.plist",
                          Value(Dictionary::make({{"version", 74}, {"home", "H-bench"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    } else {
        writePropertyList(settings / "Tovrin.plist", Value(largeHomeDocument(rooms).copy()));
    }
    const Value codeSet(Dictionary::make({{"uuid", "BENCH-CS"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                                          {"codes", Value(Dictionary::make({{"POWER", "P"}}))}}));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({codeSet})));
    return home;
}

bool insideOwnNetwork(benchmark::State& state, const std::function<void()>& body) {
    std::string whyNot;
    const auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) {
        state.SkipWithError(("no network namespace: " + whyNot).c_str());
        return false;
    }
    if (!ns->runInside(body, &whyNot)) {
        state.SkipWithError(("could not enter the namespace: " + whyNot).c_str());
        return false;
    }
    return true;
}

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

void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    agent.waitForExit(std::chrono::seconds(10));
}

namespace {

// Nanoseconds every thread of the process has run, from the scheduler's per-thread counters.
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
        if (now - before < 1'000'000) break;
        before = now;
    }
    return std::chrono::duration<double, std::milli>(press::Clock::now() - start).count();
}

double residentKilobytes(pid_t pid) { return statusKilobytes(pid, "VmRSS:"); }

double anonymousKilobytes(pid_t pid) { return statusKilobytes(pid, "RssAnon:"); }

std::uint64_t mainThreadMinorFaults(pid_t pid) { return processStatField(pid, 10, pid).value_or(0); }

int mappedLibraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find(".so", path) != std::string::npos) libraries.insert(line.substr(path));
    }
    return static_cast<int>(libraries.size());
}

}  // namespace agentbench
