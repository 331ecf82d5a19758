// The cloud account beside the button press, with the hub in this process (press::HubPresses) and
// every peer on loopback:
//   BM_CloudPressWhileUnreachable  presses while the cloud does not answer: a listener that accepts
//                                  and never speaks TLS, and a fresh login to it started before
//                                  every press, so that dozens hang at once; against presses alone
//                                  in the same run (presses alternate). p50_ratio and p99_ratio
//                                  are with-cloud over alone (goal: near 1).
//   BM_CloudPressWhileUploading    the same while 5 MB bodies go to the fake cloud over TLS, one
//                                  after the other, for the whole run.
//   BM_CloudPressWhileLoggingIn    presses while logins to the fake cloud succeed one after the
//                                  other (each stores a new session: cookie and token in the
//                                  keychain): the presses made while a login is under way, its
//                                  answer and the session's storing included, against as many
//                                  presses with no login, in the same run. "answer_p50_us": the
//                                  presses during which the login's answer was handled (on the main
//                                  loop); "others_p99_us": the rest. /pinned:1 runs the cloud's side
//                                  (the fake cloud, the cloud's loop thread) on one core and the
//                                  presses on the others: what is left then is not CPU sharing.
//   BM_CloudConnectionMessages     frames the fake cloud sends over the persistent connection and
//                                  the hub answers (an echo channel): messages per second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorePinning.h"
#include "HubPresses.h"
#include "config/TovrinConfiguration.h"
#include "net/URLConnection.h"
#include "platform/RunLoop.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "support/FakeCloud.h"
#include "support/TLSFixtures.h"

namespace {

using namespace press;

void pointCloudAt(std::uint16_t port, const std::string& caFile) {
    TovrinConfiguration::setGroupSetting(Value("127.0.0.1"), TovrinSettingCloudHost);
    TovrinConfiguration::setGroupSetting(Value(static_cast<std::int64_t>(port)), TovrinSettingCloudPort);
    URLConnection::setTrustedCertificatesFile(caFile);
}

void forgetCloud() {
    TovrinConfiguration::removeSettingForKey(TovrinSettingCloudHost);
    TovrinConfiguration::removeSettingForKey(TovrinSettingCloudPort);
    URLConnection::setTrustedCertificatesFile("");
}

// The cloud's side onto the split's last core, everything else of this process onto the others.
bool pinCloudSide(const CoreSplit& cores) {
    bool pinned = pinProcess(getpid(), cores.others);
    const std::vector<pid_t> loop = threadsNamed("TovrinCloud");
    pinned = pinned && !loop.empty();
    for (const pid_t thread : loop) pinned = pinThread(thread, cores.last) && pinned;
    for (const pid_t child : childProcesses()) pinned = pinProcess(child, cores.last) && pinned;
    return pinned;
}

// The fake cloud with the benchmarks' account, the hub pointed at it with the account saved; nothing
// (and the benchmark skipped) when it cannot start.
std::unique_ptr<FakeCloud> cloudWithAccount(benchmark::State& state) {
    std::string whyNot;
    auto cloud = FakeCloud::start(&whyNot);
    if (!cloud || !cloud->addUser("bench@example.org", "pw", "t", "c-1")) {
        state.SkipWithError(whyNot.empty() ? "the fake cloud took no user" : whyNot.c_str());
        return nullptr;
    }
    pointCloudAt(cloud->port(), cloud->caFile());
    TovrinConfiguration::shared().setVeltisControlEmail(std::string("bench@example.org"), std::string("pw"));
    return cloud;
}

// Presses alternate: one alone, then `busy` runs (the cloud's work starts) and one more press.
void alternatePresses(benchmark::State& state, HubPresses& presses, const std::function<void()>& busy) {
    std::vector<double> withCloud, alone;
    for (auto _ : state) {
        alone.push_back(presses.press());
        busy();
        withCloud.push_back(presses.press());
    }
    if (presses.refused()) state.SkipWithError("a press was refused");
    report(state, withCloud, alone);
}

void BM_CloudPressWhileUnreachable(benchmark::State& state) {
    HubPresses presses(true);
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    // A cloud that takes the connection and never answers: each login waits out its time-out.
    auto silentCloud = std::make_unique<LoopbackListener>(1024);
    std::vector<int> held;
    std::atomic<bool> accepting{true};
    std::thread acceptor([&] {
        while (accepting) {
            const int fd = silentCloud->accept(0.1);
            if (fd >= 0) held.push_back(fd);
        }
    });
    pointCloudAt(static_cast<std::uint16_t>(silentCloud->port()), "");
    int logins = 0, answered = 0;
    alternatePresses(state, presses, [&] {
        TovrinCloud::shared().loginWithEmail(std::string("bench@example.org"), std::string("pw"),
                                             [&](const TovrinCloud::LoginAnswer&, const std::optional<Error>&) { ++answered; });
        ++logins;
    });
    state.counters["logins_started"] = logins;
    accepting = false;
    acceptor.join();
    // The cloud goes away: every login ends (its retries refused) before the next benchmark.
    for (int fd : held) ::close(fd);
    silentCloud.reset();
    RunLoop::main().runUntil([&] { return answered == logins; }, 60);
    forgetCloud();
}
BENCHMARK(BM_CloudPressWhileUnreachable)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CloudPressWhileUploading(benchmark::State& state) {
    std::string whyNot;
    auto cloud = FakeCloud::start(&whyNot);
    if (!cloud) {
        state.SkipWithError(whyNot.c_str());
        return;
    }
    HubPresses presses(true);
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    pointCloudAt(cloud->port(), cloud->caFile());
    const Bytes home(5 * 1024 * 1024, 'h');
    int uploads = 0;
    bool uploading = false;
    std::function<void()> upload = [&] {
        uploading = true;
        TovrinCloud::Request request;
        request.method = "POST";
        request.path = "/api/v1/config/upload";
        request.body = home;
        request.contentType = "application/octet-stream";
        request.timeout = 60;
        request.operation = "bench";
        TovrinCloud::shared().send(std::move(request), [&](const TovrinCloud::Report&) {
            ++uploads;
            uploading = false;
        });
    };
    alternatePresses(state, presses, [&] {
        if (!uploading) upload();
    });
    RunLoop::main().runUntil([&] { return !uploading; }, 30);
    state.counters["uploads_done"] = uploads;
    forgetCloud();
}
BENCHMARK(BM_CloudPressWhileUploading)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CloudPressWhileLoggingIn(benchmark::State& state) {
    auto cloud = cloudWithAccount(state);
    if (!cloud) return;
    HubPresses presses(true);
    if (!presses.ok()) {
        state.SkipWithError(presses.whyNot());
        return;
    }
    // Pinned: the cloud's side (the fake cloud, the cloud's loop thread) on one core, the presses on
    // the others.
    const CoreSplit cores = state.range(0) == 1 ? CoreSplit::ofThisProcess() : CoreSplit();
    std::vector<double> withLogins, alone, answerPresses, otherPresses;
    int logins = 0;
    for (auto _ : state) {
        bool done = false, success = false;
        if (TovrinAccountManager::shared().loginWithSavedCredentials([&](bool ok, const std::optional<Error>&) {
                done = true;
                success = ok;
            })) {
            state.SkipWithError("the login did not start");
            break;
        }
        // Each press runs the main loop, where the answer arrives and the session is stored.
        std::size_t pressed = 0;
        while (!done && pressed < 5000) {
            withLogins.push_back(presses.press());
            (done ? answerPresses : otherPresses).push_back(withLogins.back());
            ++pressed;
        }
        if (!done) RunLoop::main().runUntil([&] { return done; }, 30);
        if (!success) {
            state.SkipWithError("a login failed");
            break;
        }
        ++logins;
        // The cloud's loop thread exists from the first login on.
        if (cores.valid() && logins == 1 && !pinCloudSide(cores)) {
            state.SkipWithError("the cloud's side could not be pinned");
            break;
        }
        for (std::size_t i = 0; i < pressed; ++i) alone.push_back(presses.press());
    }
    if (presses.refused()) state.SkipWithError("a press was refused");
    report(state, withLogins, alone);
    state.counters["logins"] = logins;
    state.counters["answer_p50_us"] = percentile(answerPresses, 0.5);
    state.counters["others_p99_us"] = percentile(otherPresses, 0.99);
    state.counters["presses_per_login"] = logins > 0 ? static_cast<double>(withLogins.size()) / logins : 0;
    TovrinAccountManager::shared().logout();
    forgetCloud();
    if (cores.valid()) {
        std::vector<int> all = cores.others;
        all.insert(all.end(), cores.last.begin(), cores.last.end());
        pinProcess(getpid(), all);
    }
}
BENCHMARK(BM_CloudPressWhileLoggingIn)->Arg(0)->Arg(1)->ArgName("pinned")->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CloudConnectionMessages(benchmark::State& state) {
    auto cloud = cloudWithAccount(state);
    if (!cloud) return;
    bool loggedIn = false;
    TovrinAccountManager::shared().loginWithSavedCredentials([&](bool success, const std::optional<Error>&) { loggedIn = success; });
    RunLoop::main().runUntil([&] { return loggedIn; }, 10);
    auto manager = std::make_unique<TovrinCloudPersistentConnectionManager>();
    manager->setChannelHandler("alexa", [](const std::string& body) -> std::optional<std::string> { return body; });
    manager->createConnection();
    if (!loggedIn || !RunLoop::main().runUntil([&] { return cloud->output().find("SOCKET OPEN") != std::string::npos; }, 10)) {
        state.SkipWithError("no persistent connection to the fake cloud");
        return;
    }
    const int burst = 2000;
    const std::string command =
        R"({"burst": )" + std::to_string(burst) +
        R"(, "text": "54;{\"version\":1,\"type\":\"msg\",\"id\":\"r1\",\"channel\":\"alexa\"}{\"request\":{\"type\":\"IntentRequest\"}}"})";
    std::size_t done = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        cloud->command(command);  // returns once the fake took it; the frames are on their way
        ++done;
        const std::string marker = "BURST FINISHED";
        RunLoop::main().runUntil(
            [&] {
                const std::string output = cloud->output();
                std::size_t count = 0;
                for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) ++count;
                return count >= done;
            },
            60);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["messages_per_s"] = seconds > 0 ? static_cast<double>(burst) * done / seconds : 0;
    manager.reset();
    TovrinAccountManager::shared().logout();
    forgetCloud();
}
BENCHMARK(BM_CloudConnectionMessages)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
