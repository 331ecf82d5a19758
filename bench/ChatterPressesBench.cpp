// Presses to a quiet device while a receiver of the same home chatters on its line; the hub runs on
// this thread's (the main) run loop, as in the agent (HubPresses.h).
//   BM_PressesBesideChatter   presses to the quiet device ("D-BENCH", on a kept session), 5 ms
//                             apart, in three phases of one run:
//                               quiet      nothing else happens (the reference)
//                               new        the receiver sends a burst of five status lines every
//                                          2 ms and is pressed every 0.1 s without a kept session:
//                                          each press makes a session, about 50 live at once
//                               kept       the same chatter, the receiver pressed on one session
//                               flood      the receiver writes its chatter as fast as TCP takes it
//                                          and is pressed 20 times a second without a kept session
//                             Counters: each phase's p50/p99 (µs) and the main thread's CPU share;
//                             "<phase>_p50_ratio", "<phase>_p99_ratio" and "<phase>_cpu_ratio" are
//                             the phase over quiet (goal: p50 and p99 near 1; a chatty device must
//                             not slow presses to another).
//   BM_ParsesPerReply         the main thread's CPU per reply of the receiver with 1, 10 and 100
//                             live sessions on it, measured in one run: seven rounds, each making
//                             the sessions anew and sending 3,000 replies at each number of them in
//                             turn. "reply_cpu_us_<N>" is the median over the rounds,
//                             "cpu_ratio_<N>" the median of each round's figure with N over its
//                             figure with one (goal for 100: at most 1.5); "parses_per_reply" how
//                             many parses one reply costs at the most (goal: 1, whatever N).
//   BM_ParsesPerReplyAt/N     N live sessions, 1,000 replies: one number of sessions alone, for an
//                             instruction count (callgrind with --toggle-collect on
//                             ActivityControllerManager::commandControllerReceived*) per reply.
//   BM_SessionChurnAt/N/pressed  N live sessions of the receiver, then 300 rounds that each make
//                             a session and end the oldest, with a line of the receiver that no
//                             parser takes in between (a reply after a change of the line's
//                             sessions): pressed:0 the session alone, as the command sessions make
//                             it before its first press; pressed:1 a press without a session, which
//                             makes one and presses, its report reaching the line's sessions;
//                             pressed:2 the same, the receiver being the sessions' receiver (it
//                             answers ".POWER STATUS"), so that the sender's rules of each press
//                             reach every session: the one part that grows with them.
//                             "churn_cpu_us" is the main thread's CPU per round; for an instruction
//                             count per round, callgrind with --toggle-collect='*churnOnce*' (flat:
//                             the same at 10, 300 and 3,000).
// Every peer is on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HubPresses.h"
#include "activities/ActivityControllerManager.h"
#include "feedback/CommandParser.h"
#include "platform/RunLoop.h"
#include "webservice/TovrinWebServiceCommandManager.h"

namespace {

using namespace press;

constexpr const char* kReceiverUUID = "D-AVR";

// With `powerStatus` the receiver can be asked its power (".POWER STATUS"): it becomes the receiver
// of the sessions that show it, and the sender's rules of each press to it reach every session.
Value receiverCodeSet(bool powerStatus = false) {
    Dictionary codes = powerStatus ? Dictionary::make({{"POWER", "PWON"}, {".POWER STATUS", "PW?"}}) : Dictionary::make({{"POWER", "PWON"}});
    return Dictionary::make({{"uuid", "BENCH-AVR-CS"}, {"brand", "Denon"}, {"cat", "AVR"}, {"type", 16}, {"method", "ip"}, {"codes", Value(codes)}});
}

Value receiverRecord(int port) {
    return MutableDictionary::make({{"uuid", kReceiverUUID}, {"name", "Receiver"}, {"brand", "Denon"}, {"cat", "AVR"}, {"type", 16},
                                    {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)},
                                    {"codesetuuid", "BENCH-AVR-CS"}});
}

// A receiver's usual chatter: volume, mute, input, mode and zone lines.
const std::string kBurst = "MV505\rMUOFF\rSISAT/CBL\rMSDOLBY DIGITAL\rZ2ON\r";

double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The receiver's end of its line: takes the hub's connection (made at the first command to it),
// reads and counts the lines the hub writes, and while chattering writes a burst every 2 ms; while
// flooding, bursts as fast as the line takes them.
class ChattyReceiver {
public:
    ChattyReceiver()
        : thread_([this] {
              // The hub connects at its first command to the receiver.
              while (!stop_ && fd_ < 0) fd_ = listener_.accept(0.1);
              if (fd_ < 0) return;
              auto lastBurst = Clock::now();
              char buffer[4096];
              std::string flood;
              for (int i = 0; i < 64; ++i) flood += kBurst;
              std::size_t flooded = 0;  // of `flood`, written so far
              while (!stop_) {
                  pollfd ready{fd_, static_cast<short>(POLLIN | (flooding_ ? POLLOUT : 0)), 0};
                  if (::poll(&ready, 1, 2) > 0 && (ready.revents & POLLIN)) {
                      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                      if (n <= 0) break;
                      for (ssize_t i = 0; i < n; ++i) commands_ += buffer[i] == '\r' || buffer[i] == '\n';
                  }
                  if (flooding_ && (ready.revents & POLLOUT)) {
                      const ssize_t n = ::send(fd_, flood.data() + flooded, flood.size() - flooded, MSG_DONTWAIT | MSG_NOSIGNAL);
                      if (n > 0) flooded = (flooded + static_cast<std::size_t>(n)) % flood.size();
                  }
                  if (chattering_ && Clock::now() - lastBurst >= std::chrono::milliseconds(2)) {
                      sendAll(fd_, kBurst);
                      lastBurst = Clock::now();
                  }
              }
          }) {}
    ~ChattyReceiver() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return listener_.port(); }
    bool connected() const { return fd_.load() >= 0; }
    std::uint64_t commands() const { return commands_.load(); }
    void chatter(bool on) { chattering_ = on; }
    void flood(bool on) { flooding_ = on; }
    // One line now (the line is the caller's, not a burst).
    bool sendLine(const std::string& line) { return fd_ >= 0 && sendAll(fd_, line); }

private:
    LoopbackListener listener_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> stop_{false}, chattering_{false}, flooding_{false};
    std::atomic<std::uint64_t> commands_{0};
    std::thread thread_;
};

// A handset pressing the receiver every `interval` on a connection of its own, each press a new
// session or all on `session`.
class ReceiverPresser {
public:
    ReceiverPresser(std::uint16_t webPort, const std::string& session,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(100))
        : fd_(connectToLoopback(webPort)), thread_([this, session, interval] {
              const std::string press = std::string(R"({"type": "command", "params": {"command": "POWER", "device": ")") + kReceiverUUID + "\"}}";
              const std::string request =
                  post((session.empty() ? std::string("{") : R"({"session": ")" + session + "\", ") + R"("commands": [)" + press + "]}");
              std::string pending;
              char buffer[4096];
              while (!stop_ && fd_ >= 0) {
                  if (!sendAll(fd_, request)) break;
                  bool answered = false;
                  while (!answered) {
                      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                      if (n <= 0) return;
                      pending.append(buffer, static_cast<std::size_t>(n));
                      while (const auto body = popMessage(pending)) answered = true;
                  }
                  ++presses_;
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~ReceiverPresser() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint64_t presses() const { return presses_.load(); }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> presses_{0};
    std::thread thread_;
};

struct Phase {
    std::vector<double> latencies;
    double cpuShare = 0;
};

// Presses to the quiet device, each followed by 5 ms of the hub's loop (what the chatter gets),
// `count` of them or for `seconds`, whichever ends later.
Phase measure(HubPresses& presses, int count, double seconds = 0) {
    Phase phase;
    const double cpuStart = threadCPUSeconds();
    const Clock::time_point start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    for (int i = 0; i < count || elapsed() < seconds; ++i) {
        phase.latencies.push_back(presses.press());
        RunLoop::main().runForInterval(0.005);
    }
    phase.cpuShare = (threadCPUSeconds() - cpuStart) / elapsed();
    return phase;
}

// Pressing goes on meanwhile: the quiet device's session would end after 5 s without a press.
void pressFor(HubPresses& presses, double seconds) { measure(presses, 0, seconds); }

void reportPhase(benchmark::State& state, const std::string& name, const Phase& phase, const Phase& quiet) {
    const double p50 = percentile(phase.latencies, 0.5), p99 = percentile(phase.latencies, 0.99);
    state.counters[name + "_p50_us"] = p50;
    state.counters[name + "_p99_us"] = p99;
    state.counters[name + "_cpu"] = phase.cpuShare;
    if (&phase == &quiet) return;
    const double quietP50 = percentile(quiet.latencies, 0.5), quietP99 = percentile(quiet.latencies, 0.99);
    state.counters[name + "_p50_ratio"] = quietP50 > 0 ? p50 / quietP50 : 0;
    state.counters[name + "_p99_ratio"] = quietP99 > 0 ? p99 / quietP99 : 0;
    state.counters[name + "_cpu_ratio"] = quiet.cpuShare > 0 ? phase.cpuShare / quiet.cpuShare : 0;
}

// The commands of a press of the receiver's POWER.
Value receiverPress() { return Value(Array::make({Value(Dictionary::make({{"command", "POWER"}, {"deviceuuid", kReceiverUUID}}))})); }

std::optional<std::string> newReceiverSession() { return TovrinWebServiceCommandManager::shared().createNewSessionForCommands(receiverPress(), 0); }

void BM_PressesBesideChatter(benchmark::State& state) {
    constexpr int kPresses = 200;
    ChattyReceiver receiver;
    HubPresses presses(true, {receiverCodeSet()}, {receiverRecord(receiver.port())});
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    Phase quiet, fresh, kept, flooded;
    std::size_t liveControllers = 0;
    for (auto _ : state) {
        quiet = measure(presses, kPresses);

        receiver.chatter(true);
        {
            ReceiverPresser handset(presses.webPort(), "");
            // Sessions live 5 s after their last use: by then as many are live as ever will be.
            pressFor(presses, 5.5);
            if (!receiver.connected() || handset.presses() == 0) {
                state.SkipWithError("the receiver was never pressed");
                return;
            }
            liveControllers = ActivityControllerManager::shared().activityControllers().size();
            fresh = measure(presses, kPresses);
        }
        pressFor(presses, 5.5);  // the sessions of those presses end

        const std::optional<std::string> session = newReceiverSession();
        {
            ReceiverPresser handset(presses.webPort(), session.value_or(""));
            pressFor(presses, 0.5);
            kept = measure(presses, kPresses);
        }
        receiver.chatter(false);
        pressFor(presses, 5.5);

        receiver.flood(true);
        {
            ReceiverPresser handset(presses.webPort(), "", std::chrono::milliseconds(50));
            pressFor(presses, 5.5);
            flooded = measure(presses, kPresses);
        }
        receiver.flood(false);
    }
    if (presses.refused()) state.SkipWithError("a press was refused");
    reportPhase(state, "quiet", quiet, quiet);
    reportPhase(state, "new", fresh, quiet);
    reportPhase(state, "kept", kept, quiet);
    reportPhase(state, "flood", flooded, quiet);
    state.counters["new_live_controllers"] = static_cast<double>(liveControllers);
}
BENCHMARK(BM_PressesBesideChatter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens `count` more sessions on the receiver (their keys added to `keys`) and waits until their
// commands reached it.
bool openReceiverSessions(ChattyReceiver& receiver, std::size_t count, std::vector<std::string>& keys) {
    const std::uint64_t before = receiver.commands();
    for (std::size_t i = 0; i < count; ++i)
        if (const std::optional<std::string> session = newReceiverSession()) keys.push_back(*session);
    return RunLoop::main().runUntil([&] { return receiver.commands() >= before + count; }, 10);
}

struct ReplyCost {
    double cpuMicros = 0;  // the main thread's, per reply
    double parses = 0;     // per reply
};

// `replies` lines from the receiver, one at a time so that each is one reply: all its parses are
// done when the count moves.
std::optional<ReplyCost> replyCost(ChattyReceiver& receiver, int replies) {
    double cpu = 0, parses = 0;
    for (int i = 0; i < replies; ++i) {
        const std::uint64_t parsed = CommandParser::repliesParsed();
        const double cpuStart = threadCPUSeconds();
        receiver.sendLine(i % 2 ? "MV505\r" : "MV395\r");
        if (!RunLoop::main().runUntil([&] { return CommandParser::repliesParsed() > parsed; }, 10)) return std::nullopt;
        cpu += threadCPUSeconds() - cpuStart;
        parses += static_cast<double>(CommandParser::repliesParsed() - parsed);
    }
    return ReplyCost{cpu * 1e6 / replies, parses / replies};
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

void BM_ParsesPerReply(benchmark::State& state) {
    constexpr int kRounds = 7, kReplies = 3000;
    constexpr std::size_t kLevels[] = {1, 10, 100};
    ChattyReceiver receiver;
    HubPresses presses(true, {receiverCodeSet()}, {receiverRecord(receiver.port())});
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    std::vector<double> cpu[std::size(kLevels)], ratios[std::size(kLevels)];
    double parses = 0;
    std::size_t liveAtMost = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::string> keys;
            double one = 0;
            for (std::size_t level = 0; level < std::size(kLevels); ++level) {
                if (!openReceiverSessions(receiver, kLevels[level] - keys.size(), keys)) {
                    state.SkipWithError("the sessions' commands did not reach the receiver");
                    return;
                }
                const std::optional<ReplyCost> cost = replyCost(receiver, kReplies);
                if (!cost) {
                    state.SkipWithError("a reply was not parsed");
                    return;
                }
                if (level == 0) one = cost->cpuMicros;
                cpu[level].push_back(cost->cpuMicros);
                ratios[level].push_back(one > 0 ? cost->cpuMicros / one : 0);
                parses = std::max(parses, cost->parses);
                liveAtMost = std::max(liveAtMost, ActivityControllerManager::shared().activityControllers().size());
            }
            for (const std::string& key : keys) ActivityControllerManager::shared().destroyHeadlessManagedActivityControllerForKey(key);
        }
    }
    for (std::size_t level = 0; level < std::size(kLevels); ++level) {
        const std::string n = std::to_string(kLevels[level]);
        state.counters["reply_cpu_us_" + n] = median(cpu[level]);
        if (level > 0) state.counters["cpu_ratio_" + n] = median(ratios[level]);
    }
    state.counters["parses_per_reply"] = parses;
    state.counters["live_controllers_at_most"] = static_cast<double>(liveAtMost);
}
BENCHMARK(BM_ParsesPerReply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParsesPerReplyAt(benchmark::State& state) {
    constexpr int kReplies = 1000;
    ChattyReceiver receiver;
    HubPresses presses(true, {receiverCodeSet()}, {receiverRecord(receiver.port())});
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    std::optional<ReplyCost> cost;
    for (auto _ : state) {
        std::vector<std::string> keys;
        if (!openReceiverSessions(receiver, static_cast<std::size_t>(state.range(0)), keys)) {
            state.SkipWithError("the sessions' commands did not reach the receiver");
            return;
        }
        if (!(cost = replyCost(receiver, kReplies))) {
            state.SkipWithError("a reply was not parsed");
            return;
        }
    }
    state.counters["parses_per_reply"] = cost->parses;
    state.counters["reply_cpu_us"] = cost->cpuMicros;
    state.counters["live_controllers"] = static_cast<double>(ActivityControllerManager::shared().activityControllers().size());
}
BENCHMARK(BM_ParsesPerReplyAt)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One round of the churn: a session made (pressing, or alone), a line the receiver's parsers take
// nothing from, and the oldest session ended. Not inlined, so that callgrind can count it alone.
[[gnu::noinline]] bool churnOnce(ChattyReceiver& receiver, std::deque<std::string>& keys, bool pressed) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const std::uint64_t commands = receiver.commands();
    if (pressed) {
        const std::optional<std::string> session = newReceiverSession();
        if (!session || !RunLoop::main().runUntil([&] { return receiver.commands() > commands; }, 10)) return false;
        keys.push_back(*session);
    } else {
        static std::uint64_t made = 0;
        const std::string key = "CHURN-" + std::to_string(++made);
        if (!manager.addHeadlessManagedActivityControllerWithCommandArray(receiverPress(), key)) return false;
        keys.push_back(key);
    }
    const std::uint64_t parsed = CommandParser::repliesParsed();
    receiver.sendLine("XX\r");
    if (!RunLoop::main().runUntil([&] { return CommandParser::repliesParsed() > parsed; }, 10)) return false;
    manager.destroyHeadlessManagedActivityControllerForKey(keys.front());
    keys.pop_front();
    return true;
}

void BM_SessionChurnAt(benchmark::State& state) {
    constexpr int kRounds = 300;
    const bool pressed = state.range(1) != 0;
    ChattyReceiver receiver;
    HubPresses presses(true, {receiverCodeSet(state.range(1) == 2)}, {receiverRecord(receiver.port())});
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    // The sessions live as long as the bench keeps them: it ends each itself. A first press opens
    // the receiver's line.
    manager.setCleanupTimeScale(1e4);
    const std::optional<std::string> opener = newReceiverSession();
    if (!opener || !RunLoop::main().runUntil([&] { return receiver.commands() > 0; }, 10)) {
        state.SkipWithError("the receiver's line did not open");
        return;
    }
    manager.destroyHeadlessManagedActivityControllerForKey(*opener);
    double cpu = 0;
    std::size_t live = 0;
    for (auto _ : state) {
        // The live sessions as the command sessions make them; one round first, so that the
        // sessions' first report (which finds their receiver state unknown) is not counted.
        std::deque<std::string> keys;
        for (int i = 0; i < state.range(0); ++i) {
            keys.push_back("LIVE-" + std::to_string(i));
            manager.addHeadlessManagedActivityControllerWithCommandArray(receiverPress(), keys.back());
        }
        if (!churnOnce(receiver, keys, pressed)) {
            state.SkipWithError("a round of the churn did not go through");
            break;
        }
        const double cpuStart = threadCPUSeconds();
        for (int round = 0; round < kRounds; ++round)
            if (!churnOnce(receiver, keys, pressed)) {
                state.SkipWithError("a round of the churn did not go through");
                break;
            }
        cpu = (threadCPUSeconds() - cpuStart) * 1e6 / kRounds;
        live = manager.activityControllers().size();
        for (const std::string& key : keys) manager.destroyHeadlessManagedActivityControllerForKey(key);
    }
    manager.setCleanupTimeScale(1);
    state.counters["churn_cpu_us"] = cpu;
    state.counters["live_controllers"] = static_cast<double>(live);
}
BENCHMARK(BM_SessionChurnAt)
    ->ArgNames({"live", "pressed"})
    ->ArgsProduct({{10, 300, 3000}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
