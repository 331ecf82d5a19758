// Voice requests through the built tovrin-agent, inside a network namespace of its own: a Denon
// receiver on a line to the agent (a socket of this process), the cloud's token issued with a
// master key the agent shares, POST /api/v1/alexa on a keep-alive connection, and a handset's
// presses on another. Each round: a voice request, a press right after it, and a press after that
// press, each timed from its request's write to the arrival of its command's line at the receiver
// (the kernel's stamp; the receiver's queries, lines ending in "?", are not the command):
//   BM_AgentVoiceRequest/request:0  "SetVolume" 30 in the living room (".VOLUME SET"), beside the
//                  press of ".VOLUME SET"
//   BM_AgentVoiceRequest/request:1  the smart-home "TurnOnRequest" of the receiver, beside the
//                  press of "POWER ON"
//   BM_AgentVoiceRequest/request:2  "StartActivity" "TV" (its first action, "POWER ON"), beside
//                  the press of "POWER ON"
// Counters: p50_us, p99_us of the voice request, press_p50_us, press_p99_us of the press after a
// press; p50_ratio, p99_ratio voice over press (goal: 1.5); held_p50_ratio, held_p99_ratio the
// press right after a voice request over the press after a press (goal: 1, a voice request holds
// no press).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentHarness.h"
#include "PressTiming.h"
#include "platform/Directories.h"
#include "platform/Keychain.h"
#include "support/AgentProcess.h"
#include "support/TLSFixtures.h"
#include "voice/AlexaService.h"
#include "webservice/TovrinAgentAuthenticator.h"

namespace fs = std::filesystem;

namespace {

using namespace press;
using namespace agentbench;

// The receiver's side of the line: each command line ("CR" ends it) with the kernel's stamp of
// its arrival. Runs until the socket is shut down.
class ReceiverLines {
public:
    explicit ReceiverLines(int fd)
        : thread_([this, fd] {
              const int on = 1;
              ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
              std::string pending;
              char buffer[4096];
              alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
              for (;;) {
                  iovec into{buffer, sizeof buffer};
                  msghdr message{};
                  message.msg_iov = &into;
                  message.msg_iovlen = 1;
                  message.msg_control = control;
                  message.msg_controllen = sizeof control;
                  const ssize_t n = ::recvmsg(fd, &message, 0);
                  if (n <= 0) break;
                  const Clock::time_point arrived = arrivalOf(message);
                  pending.append(buffer, static_cast<std::size_t>(n));
                  for (std::size_t end; (end = pending.find('\r')) != std::string::npos; pending.erase(0, end + 1)) {
                      std::lock_guard lock(mutex_);
                      lines_.push_back({pending.substr(0, end), arrived});
                      count_ = lines_.size();
                  }
              }
          }) {}
    ~ReceiverLines() { thread_.join(); }

    std::size_t count() const { return count_.load(); }
    // The arrival of the first command line from `from` on that begins with `prefix` (a query,
    // ending in "?", is none), once it has come.
    std::optional<Clock::time_point> commandArrival(std::size_t from, const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
            const std::string& text = lines_[i].text;
            if (text.rfind(prefix, 0) == 0 && !text.ends_with("?")) return lines_[i].arrived;
        }
        return std::nullopt;
    }

private:
    struct Line {
        std::string text;
        Clock::time_point arrived;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::atomic<std::size_t> count_{0};
    std::thread thread_;
};

// The HTTP answers on a keep-alive connection, counted on a thread of their own.
class Answers {
public:
    explicit Answers(int fd)
        : thread_([this, fd] {
              std::string pending;
              char buffer[16384];
              for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                  pending.append(buffer, static_cast<std::size_t>(n));
                  while (const std::optional<std::string> body = popMessage(pending)) {
                      std::lock_guard lock(mutex_);
                      last_ = *body;
                      count_.fetch_add(1);
                  }
              }
          }) {}
    ~Answers() { thread_.join(); }
    std::uint64_t count() const { return count_.load(); }
    std::string last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    mutable std::mutex mutex_;
    std::string last_;
    std::atomic<std::uint64_t> count_{0};
    std::thread thread_;
};

struct VoiceCase {
    const char* body;         // the request's JSON
    const char* pressParams;  // the press's "params" of the same command
    const char* line;         // how the command's line at the receiver begins
};

const VoiceCase kCases[] = {
    {R"({"session": {"new": true}, "request": {"type": "IntentRequest", "intent": {"name": "SetVolume", "slots": {"Volume": {"value": "30"}, "Room": {"value": "living room"}}}}})",
     R"({"command": ".VOLUME SET", "device": "D-AVR", "params": ["-50"]})", "MV"},
    {R"({"header": {"namespace": "Alexa.ConnectedHome.Control", "name": "TurnOnRequest", "payloadVersion": "2"}, "payload": {"appliance": {"applianceId": "D-AVR"}}})",
     R"({"command": "POWER ON", "device": "D-AVR"})", "PWON"},
    {R"({"session": {"new": true}, "request": {"type": "IntentRequest", "intent": {"name": "StartActivity", "slots": {"Activity": {"value": "TV"}, "Room": {"value": "living room"}}}}})",
     R"({"command": "POWER ON", "device": "D-AVR"})", "PWON"},
};

void BM_AgentVoiceRequest(benchmark::State& state) {
    const VoiceCase& voiceCase = kCases[state.range(0)];
    insideOwnNetwork(state, [&] {
        LoopbackListener deviceListener;
        const Ports ports;
        const fs::path home = makeReceiverHome("voice", deviceListener.port());
        // The cloud's token, issued with this process's master key, which the agent then shares.
        const std::optional<std::string> token = TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(
            TovrinAgentAuthenticator::cloudUserDeviceName, AlexaService::cloudDeviceId);
        fs::copy_file(fs::path(Directories::settingsDirectory()) / Keychain::fileName, home / "data" / "Tovrin Agent" / Keychain::fileName,
                      fs::copy_options::overwrite_existing);
        AgentProcess agent(home.string(), ports.environment());
        // A first start makes the TLS identity meanwhile: its key generation would share the rounds' time.
        if (!token || agent.firstLine(std::chrono::seconds(30)).find("running") == std::string::npos || !waitUntilListening(ports.tls, 60)) {
            state.SkipWithError("the agent did not start");
            return;
        }
        const int presses = connectToLoopback(ports.web);
        const int voice = connectToLoopback(ports.web);
        if (presses < 0 || voice < 0) {
            state.SkipWithError("no connection to the agent");
            return;
        }
        noDelay(presses);
        noDelay(voice);
        const std::string voiceRequest = "POST /api/v1/alexa HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                         std::string(AlexaService::authTokenHeader) + ": " + *token +
                                         "\r\nContent-Length: " + std::to_string(std::string(voiceCase.body).size()) + "\r\n\r\n" +
                                         voiceCase.body;
        // The first press opens the line and the session later presses name.
        sendAll(presses, post(std::string(R"({"commands": [{"type": "command", "params": )") + voiceCase.pressParams + "}]}"));
        const int device = deviceListener.accept(10);
        std::string pending, first;
        char buffer[4096];
        while (first.empty()) {
            const ssize_t n = ::recv(presses, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            first = popMessage(pending).value_or("");
        }
        const std::size_t at = first.find(R"("session":")");
        if (device < 0 || at == std::string::npos) {
            state.SkipWithError("the first press did not reach the receiver");
            for (const int fd : {presses, voice, device})
                if (fd >= 0) ::close(fd);
            return;
        }
        const std::string press = post(R"({"session": ")" + first.substr(at + 11, 36) + R"(", "commands": [{"type": "command", "params": )" +
                                       voiceCase.pressParams + "}]}");
        state.counters["settled_ms"] = waitUntilSettled(agent.pid());

        std::vector<double> voiceMicros, heldMicros, pressMicros;
        bool lost = false;
        {
            ReceiverLines lines(device);
            Answers voiceAnswers(voice), pressAnswers(presses);
            std::uint64_t voiceSent = 0, pressSent = 0;
            // From the write of `request` on `fd` to its command's line, once `answers` has its answer too.
            const auto timed = [&](int fd, const std::string& request, const Answers& answers, std::uint64_t& sent) -> std::optional<double> {
                const std::size_t from = lines.count();
                const Clock::time_point start = Clock::now();
                sendAll(fd, request);
                ++sent;
                const Clock::time_point deadline = start + std::chrono::seconds(5);
                std::optional<Clock::time_point> arrived;
                while (!(arrived = lines.commandArrival(from, voiceCase.line)) || answers.count() < sent) {
                    if (Clock::now() > deadline) return std::nullopt;
                    std::this_thread::yield();
                }
                return std::chrono::duration<double, std::micro>(*arrived - start).count();
            };
            for (auto _ : state) {
                const std::optional<double> spoken = timed(voice, voiceRequest, voiceAnswers, voiceSent);
                const std::optional<double> held = timed(presses, press, pressAnswers, pressSent);
                const std::optional<double> alone = timed(presses, press, pressAnswers, pressSent);
                if (!spoken || !held || !alone) {
                    lost = true;
                    state.SkipWithError(("a request did not reach the receiver; the last voice answer: " + voiceAnswers.last()).c_str());
                    break;
                }
                voiceMicros.push_back(*spoken);
                heldMicros.push_back(*held);
                pressMicros.push_back(*alone);
            }
            for (const int fd : {presses, voice, device}) ::shutdown(fd, SHUT_RDWR);
        }
        for (const int fd : {presses, voice, device}) ::close(fd);
        if (!lost) {
            const double voiceP50 = percentile(voiceMicros, 0.5), voiceP99 = percentile(voiceMicros, 0.99);
            const double pressP50 = std::max(percentile(pressMicros, 0.5), 1e-9), pressP99 = std::max(percentile(pressMicros, 0.99), 1e-9);
            state.counters["p50_us"] = voiceP50;
            state.counters["p99_us"] = voiceP99;
            state.counters["press_p50_us"] = pressP50;
            state.counters["press_p99_us"] = pressP99;
            state.counters["p50_ratio"] = voiceP50 / pressP50;
            state.counters["p99_ratio"] = voiceP99 / pressP99;
            state.counters["held_p50_us"] = percentile(heldMicros, 0.5);
            state.counters["held_p50_ratio"] = percentile(heldMicros, 0.5) / pressP50;
            state.counters["held_p99_ratio"] = percentile(heldMicros, 0.99) / pressP99;
        }
        stop(agent);
    });
}
BENCHMARK(BM_AgentVoiceRequest)->ArgName("request")->Arg(0)->Arg(1)->Arg(2)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
