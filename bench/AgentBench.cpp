// The built tovrin-agent as a user meets it, each benchmark inside a network namespace of its own
// (the agent announces itself by multicast):
//   BM_AgentButtonPress    POST /api/v1/sendcommands on a keep-alive connection (naming the session
//                          the first press made, as a handset does) to the first byte of the command
//                          at a device on loopback, p50 and p99 in µs, beside the minimal-relay
//                          floor measured in the same run (presses alternate between them): an
//                          epoll relay in a process of its own, as the agent is; p50_ratio and
//                          p99_ratio are ours divided by it (goal: 1.5 and 2). The same relay as a
//                          thread of the benchmark's process is beside it (in_process_floor_*):
//                          it saves the wake-up of another process that the agent cannot. A press
//                          of that relay comes before each of ours and each of the floor's, so
//                          that both servers find their core idle as long (in the order ours,
//                          floor, a core just woken by our press made the floor's tail shorter)
//                          pinned:1 puts the agent and the relay on one core of their own and
//                          the benchmark's threads on the others, so that both servers meet the
//                          same cores in every round (pinned:0 leaves placement to the system)
//   BM_FloorAgainstItself  the same comparison with a second own-process relay in the agent's
//                          place: its ratios are what the host's noise alone makes of one round
//                          (1 on a quiet host), the yardstick for a round the press misses
//   BM_AgentFirstPressOfSession  a press that opens a new session, alternating with one on an
//                          existing session (its reference), to the wire and to the reply (µs);
//                          wire_ratio_p50 and reply_ratio_p50 are new over existing (goal: 3);
//                          existing_reply_after_wire_p50_us: the reply's lag behind the wire (both
//                          arrivals stamped by their reader threads as the bytes come; the readers
//                          block, so the lag includes the device reader's wake-up: the goal is
//                          measured by BM_AgentReplyAfterWire), beside the own-process relay
//                          floor's in the same run (floor_reply_after_wire_p50_us, one floor press
//                          per round; reply_after_wire_ratio_p50 is ours over it);
//                          main_thread_faults_per_round: the first touches of fresh pages by the
//                          agent's main thread, which serves the presses, per new and existing
//                          press (each costs tens of µs on a virtual machine)
//   BM_AgentPressWithLiveSessions  presses with 1, 100, 1,000 and 3,000 live sessions in one agent
//                          (the others a press without a session leaves: of another device,
//                          sameline:0, or of the pressed one, sameline:1), each level beside the
//                          own-process relay floor: existing_ratio_<n> the existing session's
//                          press over the same with one (goal 1.2), new_over_existing_<n> a new
//                          session's press over an existing one's (goal 3)
//   BM_AgentPressBesideSessionChurn/sameline/pinned  the press on an existing session of a receiver,
//                          25 a second, while another handset makes and ends sessions at 2, 60, 100
//                          and 600 a second (about 10, 300, 500 and 3,000 live) on another receiver
//                          (sameline:0) or the pressed one (sameline:1), beside the same presses with
//                          one live session in the same run (press_ratio_<rate>, goal 1.5 at 600),
//                          and the agent's main-thread CPU per session made and ended at each rate
//                          (session_cpu_ratio_<rate> over 2 a second, goal: flat)
//   BM_AgentReplyAfterWire the same lag on an existing session, p50 and p99 in µs, beside the
//                          own-process relay floor's (presses alternate), with readers that spin
//                          instead of sleeping: a blocked reader on loopback makes the sender's
//                          write to the device pay its wake-up, which a device on another machine
//                          does not (goal: within 15 µs; reply_after_wire_ratio_* ours over it)
//   BM_AgentEightClientsPressing/receivers/pinned  eight handsets pressing at once, each on a
//                          keep-alive connection and a session of its own, and each a device on a
//                          line of its own (presses queued on one line go out at the device's
//                          command interval), the eight requests sent back to back: µs from the
//                          first send to the last press's bytes at a device, every answer in too,
//                          p50 and p99, beside eight clients of the own-process relay floor doing
//                          the same in the same run (p50_ratio, goal 2); receivers:0 boxes of the
//                          bench's kind, receivers:1 Denon receivers (their feedback parsers made
//                          with each session); single_p50_us one of them pressing alone in the
//                          same rounds, eight_over_single_p50; pinned as BM_AgentButtonPress
//   BM_AgentStartToServing from the spawn of the agent with a 500-device home to the first answer
//                          of its local API (ms)
//   BM_AgentSignalToExit   from SIGTERM to the end of the agent with a 500-device home that serves
//                          (ms; goal under 2000)
//   BM_AgentIdleRSS        the resident memory of the agent with a 500-device home, idle a few
//                          seconds after it serves (MB; goal under 20), its anonymous part, and
//                          the shared libraries it maps (FFmpeg's come only with a transcode)
//   BM_AgentRSSAfterConfigGets/rooms  the resident memory after rounds of four handsets fetching
//                          GET /api/v1/config at once, beside the idle memory of the same agent
//                          (its reference): 20 rooms (500 devices; goal after_mb under 20) and 200
//                          rooms (5,000 devices; goal growth_mb_per_round near 0); the "anon"
//                          counters are the memory the agent holds itself, without the mapped
//                          pages of its program and libraries
//   BM_AgentEndlessChunkFramingFromOutside  16 connections from an internet address (through a
//                          router namespace) to the open voice path over TLS, without a cookie,
//                          half with a chunk size line whose extension never ends ("1;" then up
//                          to 40 MiB), half with a trailer that never ends: the agent's resident
//                          memory before and at its peak (rise_mb, goal within the open path's
//                          cap for all of them, cap_mb), the answers (refused_413, ended_eof: the
//                          end of the stream after the answer) and the seconds from a connection's
//                          start to its answer (p50, max; goal under 1)
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentHarness.h"
#include "CorePinning.h"
#include "PressTiming.h"
#include "support/AgentProcess.h"
#include "support/HomeRouter.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"
#include "webservice/EndlessRequestPeer.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace fs = std::filesystem;

namespace {

using namespace press;
using namespace agentbench;

// The connection and the device line after the first press, which opens the line and makes the
// session later presses name.
struct FirstPress {
    int client = -1;
    int device = -1;
    std::string session;
};

// Waits for the agent to run, then presses once on a new keep-alive connection and waits for the
// agent to settle; nothing (with the reason on the state, sockets closed) when that fails.
std::optional<FirstPress> pressOnce(benchmark::State& state, AgentProcess& agent, const Ports& ports, const LoopbackListener& deviceListener) {
    // A first start makes the TLS identity on a worker meanwhile: its key generation would share the
    // presses' time. The TLS port opens once it is made.
    if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(ports.tls, 60)) {
        state.SkipWithError("the agent did not start");
        return std::nullopt;
    }
    FirstPress made;
    made.client = connectToLoopback(ports.web);
    if (made.client < 0) {
        state.SkipWithError("no connection to the agent");
        return std::nullopt;
    }
    noDelay(made.client);
    std::string pending;
    sendAll(made.client, post(std::string(R"({"commands": [)") + kPress + "]}"));
    made.device = deviceListener.accept(10);
    std::optional<std::string> first;
    char buffer[4096];
    while (!first) {
        const ssize_t n = ::recv(made.client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        first = popMessage(pending);
    }
    const std::size_t at = first ? first->find(R"("session":")") : std::string::npos;
    if (made.device < 0 || at == std::string::npos) {
        state.SkipWithError("the first press did not reach the device");
        ::close(made.client);
        if (made.device >= 0) ::close(made.device);
        return std::nullopt;
    }
    made.session = first->substr(at + 11, 36);
    // Timed presses begin once the agent's start-up work is over, or it would share their core.
    state.counters["settled_ms"] = waitUntilSettled(agent.pid());
    return made;
}

// One press on the agent's keep-alive connection: µs from the send to the bytes at the device, once
// the answer is in too (`sent` counts the requests of the connection). A refused press sends the
// device nothing: its answer ends the wait (0 µs), and the caller's check of refusals names it.
double pressToWire(int client, const std::string& request, const Reader& deviceReader, const Reader& responses, std::uint64_t& sent) {
    const std::uint64_t seen = deviceReader.arrivals(), refused = responses.failures();
    const Clock::time_point start = Clock::now();
    sendAll(client, request);
    ++sent;
    while (deviceReader.arrivals() <= seen || responses.responses() < sent) {
        if (responses.responses() >= sent && responses.failures() > refused) return 0;
        std::this_thread::yield();
    }
    return std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count();
}

// One round's samples: ours and the floors', µs to the wire.
struct BesideFloor {
    std::vector<double> ours, floor, inProcessFloor;
};

// Presses ours (`pressOurs`, µs to the wire) and the own-process relay floor in turn, each after a
// press of the in-process relay. pinned:1 puts `server` and the relay on the last core and this
// process on the others.
// With `pinned`, puts the server and the floor's relay on the last core of this process and this
// process on the others while it lives (a skip with the reason when it cannot).
class ServersPinned {
public:
    ServersPinned(benchmark::State& state, bool pinned, pid_t server, pid_t relay)
        : cores_(pinned ? CoreSplit::ofThisProcess() : CoreSplit()), pinned_(pinned) {
        if (pinned && (!cores_.valid() || !pinProcess(getpid(), cores_.others) || !pinProcess(server, cores_.last) ||
                       !pinProcess(relay, cores_.last))) {
            state.SkipWithError("the processes could not be pinned (3 cores or more are needed)");
        }
    }
    ~ServersPinned() {
        if (!pinned_) return;
        std::vector<int> all = cores_.others;
        all.insert(all.end(), cores_.last.begin(), cores_.last.end());
        pinProcess(getpid(), all);
    }
    ServersPinned(const ServersPinned&) = delete;
    ServersPinned& operator=(const ServersPinned&) = delete;

private:
    CoreSplit cores_;
    bool pinned_;
};

BesideFloor pressBesideFloor(benchmark::State& state, const std::string& request, pid_t server, const std::function<double()>& pressOurs) {
    BesideFloor samples;
    Floor floorPeers(Host::ownProcess), inProcessFloorPeers(Host::thisProcess);
    const ServersPinned pinning(state, state.range(0) == 1, server, floorPeers.relayProcess());
    for (auto _ : state) {
        samples.inProcessFloor.push_back(inProcessFloorPeers.press(request));
        samples.ours.push_back(pressOurs());
        samples.inProcessFloor.push_back(inProcessFloorPeers.press(request));
        samples.floor.push_back(floorPeers.press(request));
    }
    return samples;
}

void reportBesideFloor(benchmark::State& state, const BesideFloor& samples) {
    report(state, samples.ours, samples.floor);
    const std::vector<double>& inProcessFloor = samples.inProcessFloor;
    state.counters["in_process_floor_p50_us"] = percentile(inProcessFloor, 0.5);
    state.counters["in_process_floor_p99_us"] = percentile(inProcessFloor, 0.99);
    state.counters["in_process_floor_p50_ratio"] = percentile(samples.ours, 0.5) / std::max(percentile(inProcessFloor, 0.5), 1e-9);
    state.counters["in_process_floor_p99_ratio"] = percentile(samples.ours, 0.99) / std::max(percentile(inProcessFloor, 0.99), 1e-9);
}

void BM_AgentButtonPress(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        LoopbackListener deviceListener;
        const Ports ports;
        AgentProcess agent(makeHome("press", deviceListener.port()).string(), ports.environment());
        const std::optional<FirstPress> first = pressOnce(state, agent, ports, deviceListener);
        if (!first) return;
        const int client = first->client, device = first->device;
        const std::string& session = first->session;
        const std::string request = post(R"({"session": ")" + session + R"(", "commands": [)" + kPress + "]}");
        BesideFloor samples;
        {
            Reader deviceReader(device, false);
            Reader responses(client, true);
            while (deviceReader.arrivals() == 0) std::this_thread::yield();  // the first press's bytes
            std::uint64_t sent = 0;
            samples = pressBesideFloor(state, request, agent.pid(),
                                       [&] { return pressToWire(client, request, deviceReader, responses, sent); });
            if (responses.failures() > 0) state.SkipWithError("a press was refused");
            for (const int fd : {client, device}) ::shutdown(fd, SHUT_RDWR);
        }
        for (const int fd : {client, device}) ::close(fd);
        reportBesideFloor(state, samples);
        stop(agent);
    });
}
BENCHMARK(BM_AgentButtonPress)->ArgName("pinned")->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FloorAgainstItself(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        const std::string request = post(std::string(R"({"commands": [)") + kPress + "]}");
        Floor twin(Host::ownProcess);
        reportBesideFloor(state, pressBesideFloor(state, request, twin.relayProcess(), [&] { return twin.press(request); }));
    });
}
BENCHMARK(BM_FloorAgainstItself)->ArgName("pinned")->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Presses that open a new session (no "session" named) alternate with presses on the first press's
// session, on the same keep-alive connection: to the wire and to the reply, p50 and p99 of each.
void BM_AgentFirstPressOfSession(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        LoopbackListener deviceListener;
        const Ports ports;
        AgentProcess agent(makeHome("first-press", deviceListener.port()).string(), ports.environment());
        const std::optional<FirstPress> first = pressOnce(state, agent, ports, deviceListener);
        if (!first) return;
        const int client = first->client, device = first->device;
        const std::string& session = first->session;
        const std::string fresh = post(std::string(R"({"commands": [)") + kPress + "]}");
        const std::string existing = post(R"({"session": ")" + session + R"(", "commands": [)" + kPress + "]}");
        std::vector<double> newWire, newReply, existingWire, existingReply, floorReplyAfterWire;
        {
            Reader deviceReader(device, false);
            Reader responses(client, true);
            while (deviceReader.arrivals() == 0) std::this_thread::yield();
            Floor floorPeers(Host::ownProcess);
            std::uint64_t sent = 0;
            const std::uint64_t faultsBefore = mainThreadMinorFaults(agent.pid());
            const auto press = [&](const std::string& request, std::vector<double>& wire, std::vector<double>& reply) {
                const std::uint64_t seen = deviceReader.arrivals();
                const Clock::time_point start = Clock::now();
                sendAll(client, request);
                ++sent;
                while (deviceReader.arrivals() <= seen || responses.responses() < sent) std::this_thread::yield();
                const Clock::time_point answered = responses.lastArrival();  // stamped by its reader, as the device's bytes are
                wire.push_back(std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count());
                reply.push_back(std::chrono::duration<double, std::micro>(answered - start).count());
            };
            for (auto _ : state) {
                press(fresh, newWire, newReply);
                press(existing, existingWire, existingReply);
                const Floor::Times floorTimes = floorPeers.pressTimes(existing);
                floorReplyAfterWire.push_back(floorTimes.reply - floorTimes.wire);
            }
            state.counters["main_thread_faults_per_round"] =
                static_cast<double>(mainThreadMinorFaults(agent.pid()) - faultsBefore) / static_cast<double>(std::max<std::size_t>(newWire.size(), 1));
            if (responses.failures() > 0) state.SkipWithError("a press was refused");
            for (const int fd : {client, device}) ::shutdown(fd, SHUT_RDWR);
        }
        for (const int fd : {client, device}) ::close(fd);
        state.counters["new_wire_p50_us"] = percentile(newWire, 0.5);
        state.counters["new_reply_p50_us"] = percentile(newReply, 0.5);
        state.counters["new_wire_p99_us"] = percentile(newWire, 0.99);
        state.counters["existing_wire_p50_us"] = percentile(existingWire, 0.5);
        state.counters["existing_reply_p50_us"] = percentile(existingReply, 0.5);
        state.counters["existing_wire_p99_us"] = percentile(existingWire, 0.99);
        std::vector<double> replyAfterWire;
        for (std::size_t i = 0; i < existingWire.size(); ++i) replyAfterWire.push_back(existingReply[i] - existingWire[i]);
        state.counters["existing_reply_after_wire_p50_us"] = percentile(replyAfterWire, 0.5);
        state.counters["floor_reply_after_wire_p50_us"] = percentile(floorReplyAfterWire, 0.5);
        state.counters["reply_after_wire_ratio_p50"] =
            percentile(replyAfterWire, 0.5) / std::max(percentile(floorReplyAfterWire, 0.5), 1e-9);
        state.counters["wire_ratio_p50"] = percentile(newWire, 0.5) / std::max(percentile(existingWire, 0.5), 1e-9);
        state.counters["reply_ratio_p50"] = percentile(newReply, 0.5) / std::max(percentile(existingReply, 0.5), 1e-9);
        stop(agent);
    });
}
BENCHMARK(BM_AgentFirstPressOfSession)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One request on a keep-alive connection of the benchmark's own, and its answer: false when the
// connection ends first or the answer is not a success.
bool exchange(int fd, std::string& pending, const std::string& request) {
    if (!sendAll(fd, request)) return false;
    char buffer[4096];
    for (;;) {
        if (const std::optional<std::string> body = popMessage(pending)) return body->find("success") != std::string::npos;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Presses of D-BENCH with 1, 100, 1,000 and 3,000 live sessions, in one agent, each level beside
// the own-process relay floor measured in the same stretch. The other live sessions are those a
// press without a session leaves (each live 5 s after its press): of another device (D-OTHER,
// sameline:0), or of D-BENCH itself (sameline:1), whose sessions all show the pressed line. Per
// level, first presses on the existing session alternating with the floor's, then presses that
// open a new session alternating with presses on the existing one; before each level the agent's
// sessions of the level before run out (the existing one is kept by a press a second).
//   existing_p50_us_<n>, floor_p50_us_<n>   the existing session's press and the floor's
//   existing_ratio_<n>                       existing_p50_us_<n> over existing_p50_us_1 (goal 1.2)
//   existing_floor_ratio_<n>                 the same, each over its own floor first
//   new_over_existing_<n>                    a new session's press over an existing one's (goal 3)
//   existing_cpu_us_<n>, existing_cpu_ratio_<n>  the agent's CPU per press on the existing session
//                                            (its threads' run time over the presses, settled
//                                            before and after), and that over the same with one
void BM_AgentPressWithLiveSessions(benchmark::State& state) {
    const bool sameLine = state.range(0) == 1;
    insideOwnNetwork(state, [&] {
        LoopbackListener deviceListener, otherListener;
        const Ports ports;
        AgentProcess agent(makeHome("live-sessions", deviceListener.port(), kLargeHomeRooms, otherListener.port()).string(),
                           ports.environment());
        const std::optional<FirstPress> first = pressOnce(state, agent, ports, deviceListener);
        if (!first) return;
        const int client = first->client, device = first->device;
        const std::string fresh = post(std::string(R"({"commands": [)") + kPress + "]}");
        const std::string existing = post(R"({"session": ")" + first->session + R"(", "commands": [)" + kPress + "]}");
        const std::string otherPress = post(R"({"commands": [{"type": "command", "params": {"command": "POWER", "device": "D-OTHER"}}]})");
        const std::string& sessionMaker = sameLine ? fresh : otherPress;
        const int otherClient = connectToLoopback(ports.web);
        std::string otherPending;
        if (otherClient < 0 || !exchange(otherClient, otherPending, otherPress)) {
            state.SkipWithError("no press of the other device");
            return;
        }
        noDelay(otherClient);
        const int otherDevice = otherListener.accept(10);
        constexpr int kLevels[] = {1, 100, 1000, 3000};
        constexpr int kPresses = 300;
        std::map<int, std::vector<double>> existingOnly, floorOnly, newWire, existingWire;
        std::map<int, double> existingCPU;
        {
            Reader otherReader(otherDevice, false);
            Reader deviceReader(device, false);
            Reader responses(client, true);
            while (deviceReader.arrivals() == 0) std::this_thread::yield();
            Floor floorPeers(Host::ownProcess);
            std::uint64_t sent = 0;
            const auto press = [&](const std::string& request) { return pressToWire(client, request, deviceReader, responses, sent); };
            for (auto _ : state) {
                for (const int level : kLevels) {
                    for (int second = 0; second < 6; ++second) {
                        press(existing);
                        std::this_thread::sleep_for(std::chrono::seconds(1));
                    }
                    // The existing session lives 5 s past its last press: a level's thousands of
                    // new sessions take longer than that to make on a slow machine.
                    for (int made = 1; made < level; ++made) {
                        if (!exchange(otherClient, otherPending, sessionMaker)) state.SkipWithError("a press without a session failed");
                        if (made % 500 == 0) press(existing);
                    }
                    // The agent's CPU to the end of each press's work (the report of a written
                    // command runs after the write): measured over the presses, and the settling after.
                    // Settled, every byte of the presses that made sessions has reached D-BENCH's reader.
                    waitUntilSettled(agent.pid());
                    const std::uint64_t cpuBefore = runNanoseconds(agent.pid());
                    for (int i = 0; i < kPresses; ++i) {
                        existingOnly[level].push_back(press(existing));
                        floorOnly[level].push_back(floorPeers.press(existing));
                    }
                    waitUntilSettled(agent.pid());
                    existingCPU[level] = static_cast<double>(runNanoseconds(agent.pid()) - cpuBefore) / 1e3 / kPresses;
                    for (int i = 0; i < kPresses / 2; ++i) {
                        newWire[level].push_back(press(fresh));
                        existingWire[level].push_back(press(existing));
                    }
                }
            }
            if (responses.failures() > 0) state.SkipWithError("a press was refused");
            for (const int fd : {client, device, otherClient, otherDevice}) ::shutdown(fd, SHUT_RDWR);
        }
        for (const int fd : {client, device, otherClient, otherDevice}) ::close(fd);
        const double base = percentile(existingOnly[1], 0.5), baseFloor = std::max(percentile(floorOnly[1], 0.5), 1e-9);
        for (const int level : kLevels) {
            const std::string n = std::to_string(level);
            const double ours = percentile(existingOnly[level], 0.5), floor = std::max(percentile(floorOnly[level], 0.5), 1e-9);
            state.counters["existing_p50_us_" + n] = ours;
            state.counters["floor_p50_us_" + n] = floor;
            state.counters["existing_ratio_" + n] = ours / std::max(base, 1e-9);
            state.counters["existing_floor_ratio_" + n] = (ours / floor) / std::max(base / baseFloor, 1e-9);
            state.counters["existing_cpu_us_" + n] = existingCPU[level];
            state.counters["existing_cpu_ratio_" + n] = existingCPU[level] / std::max(existingCPU[1], 1e-9);
            state.counters["new_over_existing_" + n] = percentile(newWire[level], 0.5) / std::max(percentile(existingWire[level], 0.5), 1e-9);
        }
        stop(agent);
    });
}
BENCHMARK(BM_AgentPressWithLiveSessions)->ArgName("sameline")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A handset that presses a receiver without a session `rate` times a second on a keep-alive
// connection of its own: each press makes a session that ends 5 s after it (the agent's clean-up),
// so that about 5 x rate are live and as many are made and end each second. Presses keep to their
// schedule; one that comes late goes at once.
class SessionChurn {
public:
    SessionChurn(int webPort, const std::string& request, double rate)
        : fd_(connectToLoopback(webPort)), thread_([this, request, rate] {
              if (fd_ < 0) return;
              noDelay(fd_);
              std::string pending;
              const Clock::time_point start = Clock::now();
              for (std::uint64_t n = 0; !stop_; ++n) {
                  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate)));
                  if (stop_ || !exchange(fd_, pending, request)) break;
                  made_.fetch_add(1);
              }
          }) {}
    ~SessionChurn() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint64_t made() const { return made_.load(); }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> made_{0};
    std::thread thread_;
};

// The press of an existing session on receiver M, 25 a second, while another handset makes and
// ends sessions (SessionChurn) on receiver K (sameline:0) or on M itself (sameline:1), beside the
// same presses with the pressed session the only one live, in one agent. Each churn rate runs 5.5 s
// before it is measured, so that the sessions it keeps live are all there: 2 a second (about 10
// live), 60 (300), 100 (500) and 600 (3,000). Per rate:
//   press_p50_us_<r>, press_p99_us_<r>   the press to the wire, and press_ratio_<r> its p50 over
//                                        the one-session p50 (goal: within 2 at 600, 1.5)
//   live_<r>                             the sessions live meanwhile (made in the last 5 s, and the
//                                        pressed one); made_per_s_<r> the churn the agent kept up with
//   session_cpu_us_<r>                   the agent's main-thread CPU per session made and ended, over
//                                        3 s of churn without presses, less what it runs idle
//                                        (idle_cpu_us_per_s); session_cpu_ratio_<r> that over the same
//                                        at 2 a second (goal: flat, near 1)
// pinned:1 puts the agent on one core of its own and the benchmark's threads on the others.
void BM_AgentPressBesideSessionChurn(benchmark::State& state) {
    const bool sameLine = state.range(0) == 1;
    insideOwnNetwork(state, [&] {
        LoopbackListener churned, pressed;
        const Ports ports;
        AgentProcess agent(makeHomeOfLines("session-churn", {churned.port(), pressed.port()}, LineDevice::receiver).string(), ports.environment());
        if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(ports.tls, 60)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        const auto pressOf = [](std::size_t line) {
            return std::string(R"({"type": "command", "params": {"command": "POWER ON", "device": ")") + benchLineDevice(line) + R"("}})";
        };
        const std::string fresh = post(R"({"commands": [)" + pressOf(sameLine ? 1 : 0) + "]}");
        // The pressed session and both lines, opened by a first press each.
        const int client = connectToLoopback(ports.web), opener = connectToLoopback(ports.web);
        std::string pending, openerPending;
        if (client < 0 || opener < 0 || !sendAll(client, post(R"({"commands": [)" + pressOf(1) + "]}"))) {
            state.SkipWithError("no connection to the agent");
            return;
        }
        noDelay(client);
        const int device = pressed.accept(10);
        std::optional<std::string> first;
        for (char buffer[4096]; !first;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            first = popMessage(pending);
        }
        const std::size_t at = first ? first->find(R"("session":")") : std::string::npos;
        const bool opened = exchange(opener, openerPending, post(R"({"commands": [)" + pressOf(0) + "]}"));
        const int otherDevice = churned.accept(10);
        ::close(opener);
        if (device < 0 || otherDevice < 0 || at == std::string::npos || !opened) {
            state.SkipWithError("the first presses did not reach the receivers");
            for (const int fd : {client, device, otherDevice})
                if (fd >= 0) ::close(fd);
            return;
        }
        const std::string existing = post(R"({"session": ")" + first->substr(at + 11, 36) + R"(", "commands": [)" + pressOf(1) + "]}");
        state.counters["settled_ms"] = waitUntilSettled(agent.pid());
        constexpr double kRates[] = {2, 60, 100, 600};
        constexpr int kPresses = 150;
        std::vector<double> reference;
        std::map<double, std::vector<double>> presses;
        std::map<double, double> live, madePerSecond, sessionCPU;
        {
            Reader otherReader(otherDevice, false);
            Reader deviceReader(device, false);
            Reader responses(client, true);
            while (deviceReader.arrivals() == 0) std::this_thread::yield();
            const ServersPinned pinning(state, state.range(1) == 1, agent.pid(), agent.pid());
            std::uint64_t sent = 0;
            // 25 presses a second, each to the wire.
            const auto pressFor = [&](std::vector<double>& samples) {
                const Clock::time_point start = Clock::now();
                for (int i = 0; i < kPresses; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
                    samples.push_back(pressToWire(client, existing, deviceReader, responses, sent));
                }
            };
            for (auto _ : state) {
                pressFor(reference);
                // What the main thread runs with nothing to do (its timers), left out of each session's share.
                const std::uint64_t idleBefore = mainThreadRunNanoseconds(agent.pid());
                const Clock::time_point idleStart = Clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(3));
                const double idlePerSecond = static_cast<double>(mainThreadRunNanoseconds(agent.pid()) - idleBefore) /
                                             std::chrono::duration<double>(Clock::now() - idleStart).count();
                state.counters["idle_cpu_us_per_s"] = idlePerSecond / 1e3;
                for (const double rate : kRates) {
                    SessionChurn churn(ports.web, fresh, rate);
                    // The pressed session lives 5 s past its last press: it is pressed meanwhile.
                    for (int i = 0; i < 11; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        pressToWire(client, existing, deviceReader, responses, sent);
                    }
                    const std::uint64_t madeBefore = churn.made(), cpuBefore = mainThreadRunNanoseconds(agent.pid());
                    const Clock::time_point churnStart = Clock::now();
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                    const double seconds = std::chrono::duration<double>(Clock::now() - churnStart).count();
                    const std::uint64_t madeIn = churn.made() - madeBefore;
                    const double ran = static_cast<double>(mainThreadRunNanoseconds(agent.pid()) - cpuBefore) - idlePerSecond * seconds;
                    sessionCPU[rate] = ran / 1e3 / std::max<double>(static_cast<double>(madeIn), 1);
                    madePerSecond[rate] = static_cast<double>(madeIn) / seconds;
                    live[rate] = std::min(rate, madePerSecond[rate]) * 5 + 1;
                    pressFor(presses[rate]);
                }
            }
            if (responses.failures() > 0) state.SkipWithError("a press was refused");
            for (const int fd : {client, device, otherDevice}) ::shutdown(fd, SHUT_RDWR);
        }
        for (const int fd : {client, device, otherDevice}) ::close(fd);
        const double base = std::max(percentile(reference, 0.5), 1e-9);
        state.counters["press_p50_us_1"] = base;
        state.counters["press_p99_us_1"] = percentile(reference, 0.99);
        for (const double rate : kRates) {
            const std::string r = std::to_string(static_cast<int>(rate));
            state.counters["press_p50_us_" + r] = percentile(presses[rate], 0.5);
            state.counters["press_p99_us_" + r] = percentile(presses[rate], 0.99);
            state.counters["press_ratio_" + r] = percentile(presses[rate], 0.5) / base;
            state.counters["live_" + r] = live[rate];
            state.counters["made_per_s_" + r] = madePerSecond[rate];
            state.counters["session_cpu_us_" + r] = sessionCPU[rate];
            state.counters["session_cpu_ratio_" + r] = sessionCPU[rate] / std::max(sessionCPU[kRates[0]], 1e-9);
        }
        stop(agent);
    });
}
BENCHMARK(BM_AgentPressBesideSessionChurn)
    ->ArgNames({"sameline", "pinned"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AgentReplyAfterWire(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        LoopbackListener deviceListener;
        const Ports ports;
        AgentProcess agent(makeHome("reply-after-wire", deviceListener.port()).string(), ports.environment());
        const std::optional<FirstPress> first = pressOnce(state, agent, ports, deviceListener);
        if (!first) return;
        const int client = first->client, device = first->device;
        const std::string request = post(R"({"session": ")" + first->session + R"(", "commands": [)" + kPress + "]}");
        std::vector<double> ours, floor;
        {
            Reader deviceReader(device, false, {}, Wait::spin);
            Reader responses(client, true, {}, Wait::spin);
            while (deviceReader.arrivals() == 0) std::this_thread::yield();
            Floor floorPeers(Host::ownProcess, Wait::spin);
            std::uint64_t sent = 0;
            for (auto _ : state) {
                const std::uint64_t seen = deviceReader.arrivals();
                sendAll(client, request);
                ++sent;
                while (deviceReader.arrivals() <= seen || responses.responses() < sent) std::this_thread::yield();
                ours.push_back(std::chrono::duration<double, std::micro>(responses.lastArrival() - deviceReader.lastArrival()).count());
                const Floor::Times floorTimes = floorPeers.pressTimes(request);
                floor.push_back(floorTimes.reply - floorTimes.wire);
            }
            if (responses.failures() > 0) state.SkipWithError("a press was refused");
            for (const int fd : {client, device}) ::shutdown(fd, SHUT_RDWR);
        }
        for (const int fd : {client, device}) ::close(fd);
        state.counters["reply_after_wire_p50_us"] = percentile(ours, 0.5);
        state.counters["reply_after_wire_p99_us"] = percentile(ours, 0.99);
        state.counters["floor_reply_after_wire_p50_us"] = percentile(floor, 0.5);
        state.counters["floor_reply_after_wire_p99_us"] = percentile(floor, 0.99);
        state.counters["reply_after_wire_ratio_p50"] = percentile(ours, 0.5) / std::max(percentile(floor, 0.5), 1e-9);
        state.counters["reply_after_wire_ratio_p99"] = percentile(ours, 0.99) / std::max(percentile(floor, 0.99), 1e-9);
        stop(agent);
    });
}
BENCHMARK(BM_AgentReplyAfterWire)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight handsets press at once, each on a keep-alive connection and a session of its own and each
// its own device on a line of its own: µs from the first send to the last press's bytes at a
// device, once every answer is in, beside eight clients of the own-process relay floor doing the
// same (rounds alternate).
void BM_AgentEightClientsPressing(benchmark::State& state) {
    constexpr std::size_t kClients = kMaxRelayClients;
    const LineDevice kind = state.range(0) == 1 ? LineDevice::receiver : LineDevice::box;
    insideOwnNetwork(state, [&] {
        std::vector<std::unique_ptr<LoopbackListener>> listeners;
        std::vector<int> ports;
        for (std::size_t i = 0; i < kClients; ++i) {
            listeners.push_back(std::make_unique<LoopbackListener>());
            ports.push_back(listeners.back()->port());
        }
        const Ports agentPorts;
        AgentProcess agent(makeHomeOfLines("eight-clients", ports, kind).string(), agentPorts.environment());
        if (agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(agentPorts.tls, 60)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        // Each client's first press opens its session and its device's line.
        std::vector<int> clients, devices;
        std::vector<std::string> requests;
        for (std::size_t i = 0; i < kClients; ++i) {
            const int client = connectToLoopback(agentPorts.web);
            if (client < 0) break;
            noDelay(client);
            clients.push_back(client);
            const std::string press = R"({"type": "command", "params": {"command": ")" +
                                      std::string(kind == LineDevice::box ? "POWER" : "POWER ON") + R"(", "device": ")" +
                                      benchLineDevice(i) + R"("}})";
            if (!sendAll(client, post(R"({"commands": [)" + press + "]}"))) break;
            devices.push_back(listeners[i]->accept(10));
            std::string pending;
            std::optional<std::string> first;
            char buffer[4096];
            while (!first) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                first = popMessage(pending);
            }
            const std::size_t at = first ? first->find(R"("session":")") : std::string::npos;
            if (at == std::string::npos || devices.back() < 0) break;
            requests.push_back(post(R"({"session": ")" + first->substr(at + 11, 36) + R"(", "commands": [)" + press + "]}"));
        }
        const auto closeAll = [&] {
            for (const std::vector<int>* fds : {&clients, &devices})
                for (const int fd : *fds)
                    if (fd >= 0) ::close(fd);
        };
        if (requests.size() < kClients) {
            state.SkipWithError("the first presses did not reach the devices");
            closeAll();
            return;
        }
        state.counters["settled_ms"] = waitUntilSettled(agent.pid());
        std::vector<double> ours, floor, single;
        {
            std::vector<std::unique_ptr<Reader>> deviceReaders, responses;
            for (const int device : devices) deviceReaders.push_back(std::make_unique<Reader>(device, false));
            for (const int client : clients) responses.push_back(std::make_unique<Reader>(client, true));
            for (const auto& reader : deviceReaders)  // the first presses' bytes
                while (reader->arrivals() == 0) std::this_thread::yield();
            Floor floorPeers(Host::ownProcess, Wait::block, {.clients = kClients, .lines = kClients});
            const ServersPinned pinning(state, state.range(1) == 1, agent.pid(), floorPeers.relayProcess());
            std::vector<std::uint64_t> sent(kClients, 0);  // the answers the readers will count
            // The first `count` clients press at once: µs to the last of their presses at its device.
            const auto pressAll = [&](std::size_t count) {
                std::vector<std::uint64_t> seen;
                for (std::size_t i = 0; i < count; ++i) seen.push_back(deviceReaders[i]->arrivals());
                const Clock::time_point start = Clock::now();
                for (std::size_t i = 0; i < count; ++i) {
                    sendAll(clients[i], requests[i]);
                    ++sent[i];
                }
                for (std::size_t i = 0; i < count; ++i)
                    while (deviceReaders[i]->arrivals() <= seen[i] || responses[i]->responses() < sent[i]) std::this_thread::yield();
                return std::chrono::duration<double, std::micro>(lastArrivalOf(deviceReaders) - start).count();
            };
            for (auto _ : state) {
                ours.push_back(pressAll(kClients));
                floor.push_back(floorPeers.burst(requests.front()));
                single.push_back(pressAll(1));
            }
            for (const auto& reader : responses)
                if (reader->failures() > 0) state.SkipWithError("a press was refused");
            for (const std::vector<int>* fds : {&clients, &devices})
                for (const int fd : *fds) ::shutdown(fd, SHUT_RDWR);
        }
        closeAll();
        report(state, ours, floor);
        state.counters["single_p50_us"] = percentile(single, 0.5);
        state.counters["eight_over_single_p50"] = percentile(ours, 0.5) / std::max(percentile(single, 0.5), 1e-9);
        stop(agent);
    });
}
BENCHMARK(BM_AgentEightClientsPressing)
    ->ArgNames({"receivers", "pinned"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_AgentStartToServing(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        const fs::path home = makeHome("large", std::nullopt);
        std::vector<double> times;
        for (auto _ : state) {
            const Ports ports;
            const Clock::time_point start = Clock::now();
            AgentProcess agent(home.string(), ports.environment());
            if (!waitUntilServing(state, agent, ports, start)) return;
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            state.PauseTiming();
            stop(agent);
            state.ResumeTiming();
        }
        state.counters["p50_ms"] = percentile(times, 0.5);
        state.counters["max_ms"] = percentile(times, 1.0);
    });
}
BENCHMARK(BM_AgentStartToServing)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentSignalToExit(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        const fs::path home = makeHome("large", std::nullopt);
        std::vector<double> times;
        for (auto _ : state) {
            state.PauseTiming();
            const Ports ports;
            AgentProcess agent(home.string(), ports.environment());
            if (!waitUntilServing(state, agent, ports, Clock::now())) return;
            state.ResumeTiming();
            const Clock::time_point signalled = Clock::now();
            agent.signal(SIGTERM);
            if (!agent.waitForExit(std::chrono::seconds(60))) {
                state.SkipWithError("the agent did not end");
                return;
            }
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - signalled).count());
        }
        state.counters["p50_ms"] = percentile(times, 0.5);
        state.counters["max_ms"] = percentile(times, 1.0);
    });
}
BENCHMARK(BM_AgentSignalToExit)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentIdleRSS(benchmark::State& state) {
    insideOwnNetwork(state, [&] {
        const fs::path home = makeHome("idle", std::nullopt);
        double megabytes = 0, anonymous = 0;
        int libraries = 0;
        for (auto _ : state) {
            const Ports ports;
            AgentProcess agent(home.string(), ports.environment());
            if (!waitUntilServing(state, agent, ports, Clock::now())) return;
            std::this_thread::sleep_for(std::chrono::seconds(3));  // idle: start-up work done
            megabytes = residentKilobytes(agent.pid()) / 1024.0;
            anonymous = anonymousKilobytes(agent.pid()) / 1024.0;
            libraries = mappedLibraries(agent.pid());
            stop(agent);
        }
        state.counters["rss_mb"] = megabytes;
        state.counters["anon_mb"] = anonymous;
        state.counters["libraries"] = libraries;
    });
}
BENCHMARK(BM_AgentIdleRSS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentRSSAfterConfigGets(benchmark::State& state) {
    constexpr int kRounds = 10;
    constexpr int kHandsets = 4;
    insideOwnNetwork(state, [&] {
        const int rooms = static_cast<int>(state.range(0));
        const fs::path home = makeHome("gets-" + std::to_string(rooms), std::nullopt, rooms);
        const std::string request = "GET /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        std::vector<double> afterRound, anonymousAfterRound;
        double idle = 0, anonymousIdle = 0;
        for (auto _ : state) {
            const Ports ports;
            AgentProcess agent(home.string(), ports.environment());
            if (!waitUntilServing(state, agent, ports, Clock::now())) return;
            std::this_thread::sleep_for(std::chrono::seconds(3));  // idle: start-up work done
            idle = residentKilobytes(agent.pid()) / 1024.0;
            anonymousIdle = anonymousKilobytes(agent.pid()) / 1024.0;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::thread> handsets;
                std::atomic<int> fetched{0};
                for (int h = 0; h < kHandsets; ++h) {
                    handsets.emplace_back([&] {
                        if (httpExchange(ports.web, request).rfind("HTTP/1.1 200", 0) == 0) ++fetched;
                    });
                }
                for (auto& handset : handsets) handset.join();
                if (fetched != kHandsets) {
                    state.SkipWithError("a configuration fetch failed");
                    stop(agent);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the replies' buffers freed
                afterRound.push_back(residentKilobytes(agent.pid()) / 1024.0);
                anonymousAfterRound.push_back(anonymousKilobytes(agent.pid()) / 1024.0);
            }
            stop(agent);
        }
        state.counters["idle_mb"] = idle;
        state.counters["after_first_mb"] = afterRound.front();
        state.counters["after_mb"] = afterRound.back();
        state.counters["ratio_to_idle"] = idle > 0 ? afterRound.back() / idle : 0;
        state.counters["growth_mb_per_round"] = (afterRound.back() - afterRound.front()) / (kRounds - 1);
        state.counters["idle_anon_mb"] = anonymousIdle;
        state.counters["after_anon_mb"] = anonymousAfterRound.back();
    });
}
BENCHMARK(BM_AgentRSSAfterConfigGets)->Arg(20)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waits (a minute at most) until the TLS port answers: its identity is made at the first start.
bool waitUntilServingTLS(int tlsPort) {
    const std::string url = "https://127.0.0.1:" + std::to_string(tlsPort) + "/upnp/Tovrin.xml";
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
        std::string output;
        if (LocalServers::run({"curl", "-sk", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", url}, &output) && output == "200") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void BM_AgentEndlessChunkFramingFromOutside(benchmark::State& state) {
    constexpr double kVoicePathCapFromOutside = 65536;  // the open voice path's body cap
    constexpr int kConnections = TovrinWebServiceInstance::maximumConnectionsPerOutsidePeer;
    HomeRouter router;
    std::string whyNot;
    if (!router.build(/*defaultRoute=*/true, &whyNot)) {
        state.SkipWithError(("no router: " + whyNot).c_str());
        return;
    }
    std::string failure;
    const bool ran = router.hub().runInside(
        [&] {
            const fs::path home = makeHome("framing", std::nullopt, 1);
            std::vector<EndlessRequestPeer::Answer> answers;
            double before = 0, peak = 0;
            for (auto _ : state) {
                const Ports ports;
                AgentProcess agent(home.string(), ports.environment());
                if (!waitUntilServing(state, agent, ports, Clock::now())) return;
                if (!waitUntilServingTLS(ports.tls)) {
                    state.SkipWithError("the agent did not serve TLS");
                    stop(agent);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::seconds(3));  // idle: start-up work done
                before = residentKilobytes(agent.pid());
                resetPeakResident(agent.pid());
                const auto clients = [&](const char* kind) {
                    return EndlessRequestPeer::command(ports.tls, kind,
                                                       {"--tls", "--host", HomeRouter::hubAddress, "--source", HomeRouter::externalAddress,
                                                        "--path", "/api/v1/alexa", "--connections", std::to_string(kConnections / 2),
                                                        "--limit", std::to_string(40 << 20)});
                };
                std::string trailerOutput;
                std::thread trailers([&] { trailerOutput = router.router().exec(clients("trailer")).output; });
                const std::string extensionOutput = router.router().exec(clients("extension")).output;
                trailers.join();
                peak = peakResidentKilobytes(agent.pid());
                answers = EndlessRequestPeer::parse(extensionOutput + trailerOutput);
                stop(agent);
            }
            std::vector<double> seconds;
            int refused = 0, ended = 0;
            for (const auto& answer : answers) {
                refused += answer.status == 413;
                ended += answer.end == "eof";
                seconds.push_back(answer.secondsToAnswer >= 0 ? answer.secondsToAnswer : 30);
            }
            if (static_cast<int>(answers.size()) != kConnections) state.SkipWithError("a client did not report");
            std::sort(seconds.begin(), seconds.end());
            state.counters["rss_before_mb"] = before / 1024.0;
            state.counters["rss_peak_mb"] = peak / 1024.0;
            state.counters["rise_mb"] = (peak - before) / 1024.0;
            state.counters["cap_mb"] = kConnections * kVoicePathCapFromOutside / (1 << 20);
            state.counters["refused_413"] = refused;
            state.counters["ended_eof"] = ended;
            state.counters["answer_p50_s"] = seconds.empty() ? 0 : seconds[seconds.size() / 2];
            state.counters["answer_max_s"] = seconds.empty() ? 0 : seconds.back();
        },
        &failure);
    if (!ran) state.SkipWithError(("could not enter the namespace: " + failure).c_str());
}
BENCHMARK(BM_AgentEndlessChunkFramingFromOutside)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
