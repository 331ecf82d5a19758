// The built tovrin-agent against a peer that would exhaust its descriptors: connection after
// connection whose request is refused with "Connection: close", each then sent a byte every 1.5 s
// and never read, so that every one of them lingers in its close. The agent runs in the hub's
// namespace of a home network (192.168.77.0/24); the peer sends from the router's namespace, from
// its internet address over TLS or from its home-network address; a handset of the home presses
// buttons over loopback meanwhile. What the agent holds is read from /proc.
// And the request line as the agent reads it from a raw socket: the Host rules of HTTP/1.1 and the
// empty lines a client may send before a request.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "activities/ActivityFixtures.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/AgentProcess.h"
#include "support/HomeRouter.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"
#include "webservice/ExhaustingPeer.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace fs = std::filesystem;

namespace {

using LimitsClock = std::chrono::steady_clock;

// Two receivers, each on a line device of its own: the second is first pressed during an attack,
// so that its line is a descriptor the agent opens while a peer presses on its limits.
constexpr const char* kLimitsReceivers[] = {"D-AVR-1", "D-AVR-2"};
constexpr const char* kLimitsVolumeUp = "MVUP";
// What the agent may hold beyond its connections' caps and what it held before the attack: the
// second receiver's line, a refused socket between its accept and its close, a file it opens.
constexpr std::size_t kLimitsSlack = 4;

void installLimitsHome(const fs::path& settings, const std::vector<std::uint16_t>& receiverPorts) {
    fs::create_directories(settings);
    auto devices = MutableArray::make();
    for (std::size_t i = 0; i < receiverPorts.size(); ++i) {
        devices.addObject(Value(Dictionary::make({{"uuid", kLimitsReceivers[i]}, {"name", "Receiver"}, {"brand", "Denon"},
                                                  {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                                  {"port", static_cast<std::int64_t>(receiverPorts[i])}, {"codesetuuid", "AVR-CS"}})));
    }
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Value(devices.copy())}}));
    writePropertyList(settings / "Tovrin.plist",
                      Value(Dictionary::make({{"version", 74}, {"home", "H-LIMITS"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    const Value codeSet(Dictionary::make({{"uuid", "AVR-CS"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "ip"},
                                          {"codes", Value(Dictionary::make({{"VOLUME UP", kLimitsVolumeUp}}))}}));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({codeSet})));
}

// A handset of the home on one keep-alive connection over loopback, as handsets hold theirs.
class KeepAliveHandset {
public:
    explicit KeepAliveHandset(std::uint16_t port) : fd_(connectToLoopback(port)) {
        const timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~KeepAliveHandset() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeepAliveHandset(const KeepAliveHandset&) = delete;
    KeepAliveHandset& operator=(const KeepAliveHandset&) = delete;

    // A press of VOLUME UP on `device`: the status of its answer, 0 without one.
    int press(const std::string& device) {
        const std::string body =
            R"({"commands": [{"type": "command", "params": {"command": "VOLUME UP", "device": ")" + device + R"("}}]})";
        const std::string request = "POST /api/v1/sendcommands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
        std::size_t headEnd = std::string::npos;
        while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos && fill()) {
        }
        if (headEnd == std::string::npos) return 0;
        const std::size_t at = pending_.find("Content-Length: ");
        const std::size_t length = at != std::string::npos && at < headEnd ? std::stoul(pending_.substr(at + 16)) : 0;
        while (pending_.size() < headEnd + 4 + length && fill()) {
        }
        if (pending_.size() < headEnd + 4 + length) return 0;
        const int status = pending_.starts_with("HTTP/1.1 ") ? std::atoi(pending_.c_str() + 9) : 0;
        pending_.erase(0, headEnd + 4 + length);
        return status;
    }

private:
    bool fill() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string pending_;
};

// The process's descriptor limit, soft and hard, for the agents started while it lives.
class DescriptorLimitForChildren {
public:
    explicit DescriptorLimitForChildren(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &kept_);
        const rlimit lowered{limit, limit};
        set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimitForChildren() { setrlimit(RLIMIT_NOFILE, &kept_); }
    DescriptorLimitForChildren(const DescriptorLimitForChildren&) = delete;
    DescriptorLimitForChildren& operator=(const DescriptorLimitForChildren&) = delete;
    bool set() const { return set_; }

private:
    rlimit kept_{};
    bool set_ = false;
};

// Who attacks, from where, and to which port.
struct Attack {
    const char* source;
    bool tls;
    const char* path;
    int threads;
};

class AgentConnectionLimits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!LocalServers::havePrograms({"curl", "python3"}, &whyNot)) GTEST_SKIP() << whyNot;
        if (!router.build(/*defaultRoute=*/true, &whyNot)) GTEST_SKIP() << whyNot;
    }

    // The receivers and the agent in the hub's namespace (the agent under `limit` descriptors when
    // given), then `body` there.
    void withAgent(std::optional<rlim_t> limit, const std::function<void(AgentProcess&)>& body) {
        std::string error;
        const bool ran = router.hub().runInside(
            [&] {
                for (auto& receiver : receivers) receiver = std::make_unique<LineDevice>();
                installLimitsHome(home / "data" / "Tovrin Agent", {receivers[0]->port(), receivers[1]->port()});
                std::unique_ptr<AgentProcess> agent;
                {
                    std::optional<DescriptorLimitForChildren> lowered;
                    if (limit) {
                        lowered.emplace(*limit);
                        ASSERT_TRUE(lowered->set());
                    }
                    agent = std::make_unique<AgentProcess>(home.string(), AgentProcess::Environment{{"TOVRIN_WEB_PORT", std::to_string(port)},
                                                                                                   {"TOVRIN_WEB_TLS_PORT", std::to_string(tlsPort)}});
                }
                ASSERT_TRUE(agent->started());
                ASSERT_NE(agent->firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);
                // The TLS port opens once the first start has made the hub's identity.
                ASSERT_TRUE(waitUntilListening(tlsPort, 60));
                body(*agent);
                agent->signal(SIGTERM);
                const std::optional<int> status = agent->waitForExit(std::chrono::seconds(30));
                ASSERT_TRUE(status) << "still running after SIGTERM";
                EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent->standardError();
                for (auto& receiver : receivers) receiver.reset();
            },
            &error);
        ASSERT_TRUE(ran) << error;
    }

    // A press of the handset on receiver `which`: true when it was answered 200 and the receiver
    // heard it.
    bool press(KeepAliveHandset& handset, std::size_t which) {
        const std::size_t before = receivers[which]->count(kLimitsVolumeUp);
        if (const int status = handset.press(kLimitsReceivers[which]); status != 200) {
            pressFailures += "answered " + std::to_string(status) + "\n";
            return false;
        }
        for (const auto deadline = LimitsClock::now() + std::chrono::seconds(5); LimitsClock::now() < deadline;) {
            if (receivers[which]->count(kLimitsVolumeUp) > before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pressFailures += std::string("not heard by ") + kLimitsReceivers[which] + "\n";
        return false;
    }

    // The peer's clients from the router's namespace for `seconds`.
    std::vector<std::string> attackCommand(const Attack& attack, double seconds) const {
        std::vector<std::string> options = {"--host", HomeRouter::hubAddress, "--source", attack.source, "--path", attack.path,
                                            "--threads", std::to_string(attack.threads), "--seconds", std::to_string(seconds)};
        if (attack.tls) options.push_back("--tls");
        return ExhaustingPeer::command(attack.tls ? tlsPort : port, options);
    }

    // What came of the attacks, run at once for `seconds` while the handset presses each receiver
    // in turn (the second for the first time during them).
    struct Outcome {
        std::size_t before = 0;  // the agent's descriptors after a first press, before the attacks
        ExhaustingPeer::Peaks peaks;
        std::size_t after = 0;   // once the peers have gone and the agent has let their sockets go
        std::vector<ExhaustingPeer::Totals> totals;
        int presses = 0;
        int pressesThrough = 0;
    };
    Outcome underAttack(AgentProcess& agent, const std::vector<Attack>& attacks, double seconds = 8) {
        Outcome outcome;
        KeepAliveHandset handset(port);
        EXPECT_TRUE(press(handset, 0)) << pressFailures;
        outcome.before = ExhaustingPeer::openDescriptors(agent.pid());
        std::vector<std::string> outputs(attacks.size());
        outcome.peaks = ExhaustingPeer::peaksDuring(agent.pid(), [&] {
            std::vector<std::thread> peers;
            for (std::size_t i = 0; i < attacks.size(); ++i) {
                peers.emplace_back([&, i] { outputs[i] = router.router().exec(attackCommand(attacks[i], seconds)).output; });
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));  // the attacks in full swing
            for (const auto end = LimitsClock::now() + std::chrono::seconds(static_cast<int>(seconds) - 3); LimitsClock::now() < end;) {
                outcome.pressesThrough += press(handset, outcome.presses++ % 2 == 0 ? 1 : 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            for (auto& peer : peers) peer.join();
        });
        for (const std::string& output : outputs) {
            const auto totals = ExhaustingPeer::parse(output);
            EXPECT_TRUE(totals) << output;
            outcome.totals.push_back(totals.value_or(ExhaustingPeer::Totals{}));
        }
        for (const auto deadline = LimitsClock::now() + std::chrono::seconds(15); LimitsClock::now() < deadline;) {
            outcome.after = ExhaustingPeer::openDescriptors(agent.pid());
            if (outcome.after <= outcome.before + 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return outcome;
    }

    // Every press of the handset went through, and the agent let the peers' sockets go.
    void expectPressesThroughAndNothingLeft(const Outcome& outcome) {
        EXPECT_GE(outcome.presses, 5);
        EXPECT_EQ(outcome.pressesThrough, outcome.presses) << pressFailures;
        EXPECT_LE(outcome.after, outcome.before + 1);  // the second receiver's line
    }

    HomeRouter router;
    std::unique_ptr<LineDevice> receivers[2];  // made in the hub's namespace
    fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "limits";
    std::uint16_t port = OwnNetworkPorts::web;
    std::uint16_t tlsPort = OwnNetworkPorts::tls;
    std::string pressFailures;
};

constexpr Attack kFromTheInternet{HomeRouter::externalAddress, true, "/api/v1/devices", 12};  // 401: no cookie
constexpr Attack kFromTheHome{HomeRouter::gatewayAddress, false, "/missing", 1};                // 404

}  // namespace

// Twelve threads from one internet address: every request is refused (401) and would linger in its
// close, yet the address holds no more sockets than its share, lingering ones included, and only a
// few of them linger at once.
TEST_F(AgentConnectionLimits, AnInternetPeerHoldsNoMoreThanItsShareWhileItsRefusedConnectionsLinger) {
    withAgent(std::nullopt, [&](AgentProcess& agent) {
        const Outcome outcome = underAttack(agent, {kFromTheInternet});
        ASSERT_EQ(outcome.totals.size(), 1u);
        EXPECT_GE(outcome.totals[0].opened, 2 * TovrinWebServiceInstance::maximumConnectionsPerOutsidePeer);  // the attack ran
        EXPECT_LE(outcome.peaks.descriptors, outcome.before + TovrinWebServiceInstance::maximumConnectionsPerOutsidePeer + kLimitsSlack)
            << "before the attack " << outcome.before;
        EXPECT_LE(outcome.peaks.lingering, TovrinWebServiceInstance::maximumLingeringSocketsPerPeer);
        expectPressesThroughAndNothingLeft(outcome);
    });
}

// One thread from the home network, which no per-peer cap holds: only a few of its sockets linger
// at once, the rest close as soon as they are answered.
TEST_F(AgentConnectionLimits, AHomePeerHasOnlyAFewSocketsLingeringAtOnce) {
    withAgent(std::nullopt, [&](AgentProcess& agent) {
        const Outcome outcome = underAttack(agent, {kFromTheHome});
        ASSERT_EQ(outcome.totals.size(), 1u);
        EXPECT_GE(outcome.totals[0].opened, 100u);  // the attack ran
        EXPECT_LE(outcome.peaks.lingering, TovrinWebServiceInstance::maximumLingeringSocketsPerPeer);
        expectPressesThroughAndNothingLeft(outcome);
    });
}

// Under a limit of 512 descriptors both peers at once: their connections, lingering ones included,
// stay within the connections' total (256 under this limit), so the descriptors kept for the hub
// stay free: it never runs out, and the handset's presses go through, the second receiver's first
// (a new line) among them.
TEST_F(AgentConnectionLimits, UnderALowDescriptorLimitTheAgentKeepsItsReserve) {
    constexpr rlim_t kLimit = 512;
    constexpr std::size_t kConnectionsTotal = kLimit - TovrinWebServiceInstance::descriptorsKeptForTheHub;
    withAgent(kLimit, [&](AgentProcess& agent) {
        const Outcome outcome = underAttack(agent, {kFromTheInternet, kFromTheHome});
        EXPECT_LE(outcome.peaks.descriptors, outcome.before + kConnectionsTotal + kLimitsSlack) << "before the attack " << outcome.before;
        EXPECT_LE(outcome.peaks.lingering, 2 * TovrinWebServiceInstance::maximumLingeringSocketsPerPeer);
        EXPECT_EQ(agent.standardError().find("Too many open files"), std::string::npos) << agent.standardError();
        expectPressesThroughAndNothingLeft(outcome);
    });
}

namespace {

// One request on a raw loopback connection; the status of its answer, 0 without one.
int requestLineStatus(std::uint16_t port, const std::string& request) {
    const int fd = connectToLoopback(port);
    if (fd < 0) return 0;
    const timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

}  // namespace

// An HTTP/1.1 request names its host once: without a Host, or with two, it is refused as malformed.
// HTTP/1.0 needs none: it is read, and answered by the gate, which trusts a home client only with a
// Host that names the hub (403). Empty lines before the request line are passed over.
TEST(AgentRequestLine, HTTP11NeedsOneHostAndEmptyLinesBeforeTheRequestAreSkipped) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "request-line";
    fs::create_directories(home);
    const std::uint16_t port = OwnNetworkPorts::web;
    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(port)}, {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
    ASSERT_TRUE(agent.started());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);
    const struct {
        const char* request;
        int status;
    } cases[] = {
        {"GET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
        {"GET /upnp/Tovrin.xml HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"GET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400},
        {"GET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 10.0.0.1\r\nConnection: close\r\n\r\n", 400},
        {"GET /upnp/Tovrin.xml HTTP/1.0\r\n\r\n", 403},
        {"GET /upnp/Tovrin.xml HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"GET /upnp/Tovrin.xml HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"\r\nGET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
        {"\r\n\r\nGET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
        {"\rGET /upnp/Tovrin.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requestLineStatus(port, c.request), c.status) << c.request;
    }
    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.waitForExit(std::chrono::seconds(30)));
}
