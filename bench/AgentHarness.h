#pragma once
// What the benchmarks of the built tovrin-agent share: a home for it, a network namespace of the
// benchmark's own (the agent announces itself by multicast), its ports, the wait for it to serve,
// its stop and its resident memory.
//
//   insideOwnNetwork(state, [&] {
//       LoopbackListener device;
//       const Ports ports;
//       AgentProcess agent(makeHome("press", device.port()).string(), ports.environment());
//       if (!waitUntilServing(state, agent, ports, Clock::now())) return;
//       ... press kPress at ports.web ...
//       residentKilobytes(agent.pid());
//       stop(agent);
//   });
#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <openssl/ssl.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PressTiming.h"
#include "support/AgentProcess.h"
#include "support/ConfigurationFixtures.h"
#include "support/HandsetStreams.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"

namespace agentbench {

// One press of the bench device's POWER, as a "commands" entry of sendcommands.
inline constexpr const char* kPress = R"({"type": "command", "params": {"command": "POWER", "device": "D-BENCH"}})";

// A fresh agent home under this process's temporary home: the large home of `rooms` rooms of 25
// devices (20: the 500-device home), or a home of one device "D-BENCH" on a line to `devicePort`
// ("POWER" is the byte "P"), and beside it "D-OTHER" of the same kind on a line to
// `otherDevicePort` when given.
std::filesystem::path makeHome(const std::string& name, std::optional<int> devicePort, int rooms = kLargeHomeRooms,
                               std::optional<int> otherDevicePort = std::nullopt);

// A home of one room with a device on a line to each of `devicePorts`, the device of line i named
// benchLineDevice(i) ("D-BENCH-1" for line 0): boxes of the bench's kind (as "D-BENCH", "POWER" is
// "P") or receivers of the brand Denon (as "D-AVR", "POWER ON" is "PWON" and CR).
enum class LineDevice { box, receiver };
std::filesystem::path makeHomeOfLines(const std::string& name, const std::vector<int>& devicePorts, LineDevice kind);
std::string benchLineDevice(std::size_t line);

// A home of one room, "Living Room": a receiver "D-AVR" of the brand Denon on a line to
// `devicePort` (commands end with CR, as its replies do; "POWER ON" is "PWON", ".VOLUME SET" is
// "MV##"), and the activity "A-TV" ("Watch TV") that powers it on and takes its volume.
std::filesystem::path makeReceiverHome(const std::string& name, int devicePort);

// One HTTP request on a new connection; its whole answer, or "" when nothing answers.
std::string httpExchange(int port, const std::string& request);
// A POST of `body` to `path` on the keep-alive connections of the API.
std::string postRequest(const std::string& path, const std::string& contentType, const std::string& body);

// A blocking TLS connection to the agent (its certificate is its own: not checked).
class TLSConnection {
public:
    // From the local address `source` when given (kHandsetAddress).
    TLSConnection(SSL_CTX* context, int port, const char* source = nullptr);
    ~TLSConnection();
    TLSConnection(const TLSConnection&) = delete;
    TLSConnection& operator=(const TLSConnection&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }
    bool write(const std::string& bytes);
    // Bytes read, 0 at the end of the stream.
    int read(char* buffer, int size);
    // One whole reply (head and Content-Length body), or "" when the connection ends first.
    std::string reply();

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// A handset's pairing and log-in (pairAndLogIn), its stream's upgrade (eventStreamUpgrade) and its
// subscription (subscribeFrame): support/HandsetStreams.h.

// Runs `body` inside a new network namespace; false (with the reason on the state) when none can be made.
// With `homeNetwork`, the namespace also has the home network 192.168.1.0/24, the machine's
// primary one (at 192.168.1.20), and kHandsetAddress on it, for clients that connect as a
// handset of the home would.
bool insideOwnNetwork(benchmark::State& state, const std::function<void()>& body, bool homeNetwork = false);
inline constexpr const char* kHandsetAddress = "192.168.1.77";

struct Ports {
    int web = LocalServers::freeLoopbackPort();
    int tls = LocalServers::freeLoopbackPort();
    AgentProcess::Environment environment() const {
        return {{"TOVRIN_WEB_PORT", std::to_string(web)}, {"TOVRIN_WEB_TLS_PORT", std::to_string(tls)}};
    }
};

// Waits until the agent answers on its plain port; false (with the reason on the state) when it
// ends first or does not answer within a minute of `start`.
bool waitUntilServing(benchmark::State& state, AgentProcess& agent, const Ports& ports, press::Clock::time_point start);

// Waits until the agent's start-up work is over: its threads together run less than 1 ms in a
// 200 ms stretch. Presses timed before that share their core with it. How long it waited, in ms
// (the cap, 10 s, when it never settles).
double waitUntilSettled(pid_t pid);

// Nanoseconds all threads of a process have run so far, from the scheduler's per-thread counters:
// the work of a process, whatever the waits around it.
std::uint64_t runNanoseconds(pid_t pid);

// SIGTERM, and up to 10 s for the end.
void stop(AgentProcess& agent);

// VmRSS of a process in kB, or 0.
double residentKilobytes(pid_t pid);
// VmHWM of a process in kB (its peak since the start or resetPeakResident), or 0.
double peakResidentKilobytes(pid_t pid);
void resetPeakResident(pid_t pid);
// RssAnon of a process in kB, or 0: what it holds itself, without the pages of the program and the
// libraries it maps (shared, and given back by the kernel when memory is short).
double anonymousKilobytes(pid_t pid);
// Nanoseconds the main thread of a process has run so far (its scheduler's counter).
std::uint64_t mainThreadRunNanoseconds(pid_t pid);
// The minor page faults of a process's main thread so far: each first touch of a fresh page.
std::uint64_t mainThreadMinorFaults(pid_t pid);
// The shared libraries a process maps (each once), from /proc/<pid>/maps.
int mappedLibraries(pid_t pid);

}  // namespace agentbench
