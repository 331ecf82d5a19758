// The built agent as a hub whose cloud account cannot log in: it has no account, its cloud refuses
// connections, or its cloud answers garbage. None of that may delete a home, tell the cloud about
// the home, make the hub ask the cloud again and again, or fill standard error. Each agent runs in
// a network namespace of its own (it announces itself), its cloud on loopback there; the agent's
// log (diagnostics on) says what it decided, and the tests wait for those lines.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/TovrinConfiguration.h"
#include "foundation/DataHelpers.h"
#include "platform/AtomicFile.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"
#include "support/AgentProcess.h"
#include "support/FakeCloud.h"
#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Bounds for a stuck agent only: the sanitizers on a loaded machine slow everything many times.
constexpr std::chrono::seconds kStartBound{60};
constexpr double kLogBoundSeconds = 120;

constexpr const char* kLoadedHome = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
constexpr const char* kLocalHome = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0A1";
constexpr const char* kCloudCopy = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0C1";
constexpr const char* kEmail = "ada@example.org";
constexpr const char* kPassword = "correct horse battery";

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The folders the agent reads and writes below its TOVRIN_HOME.
struct AgentHome {
    fs::path root;
    fs::path settings() const { return root / "data" / "Tovrin Agent"; }
    fs::path configs() const { return root / "data" / "Configs"; }
    fs::path log() const { return root / "tmp" / "TovrinLog.txt"; }

    // The settings the agent starts with: its cloud at 127.0.0.1:`cloudPort`, its log on, a stored
    // home with a device (an empty one would be reset at start, which logs out) and, with an
    // account, the e-mail and the enciphered password as the configuration keeps them.
    void prepare(std::uint16_t cloudPort, bool account, const Dictionary& extraSettings = Dictionary::make()) const {
        fs::remove_all(root);
        fs::create_directories(settings());
        MutableDictionary defaults = extraSettings.mutableCopy();
        defaults.setObject(Value("127.0.0.1"), TovrinSettingCloudHost);
        defaults.setObject(Value(static_cast<std::int64_t>(cloudPort)), TovrinSettingCloudPort);
        defaults.setObject(Value(true), TovrinSettingDiagnostics);
        if (account) {
            const std::string key = "5f0c1a2b3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";
            Keychain keychain((settings() / Keychain::fileName).string());
            ASSERT_EQ(keychain.add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                     {Keychain::attrService, TovrinConfiguration::credentialKeyService},
                                                     {Keychain::valueData, Value(Bytes(key.begin(), key.end()))}})),
                      errSecSuccess);
            const std::string password = kPassword;
            Bytes enciphered(password.begin(), password.end());
            ASSERT_TRUE(encryptWithKey(enciphered, key));
            defaults.setObject(Value(Dictionary::make({{"email", kEmail}, {"password", Value(std::move(enciphered))}})),
                               TovrinSettingCloudCredentials);
        }
        ASSERT_TRUE(AtomicFile::writePropertyList((settings() / UserDefaults::fileName).string(), defaults.copy(), 0600, nullptr));
        const Value device(Dictionary::make({{"uuid", "D-1"}, {"name", "TV"}, {"type", 16}}));
        const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Value(Array::make({device}))}}));
        ASSERT_TRUE(AtomicFile::writePropertyList(
            (settings() / "Tovrin.plist").string(),
            Dictionary::make({{"version", 74}, {"home", kLoadedHome}, {"homeName", "Ada's"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}}),
            0600, nullptr));
    }

    std::string logText() const { return readText(log()); }
    std::size_t logLines(const std::string& message) const {
        std::istringstream lines(logText());
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t end = line.find("] ");
            if (end != std::string::npos && line.compare(end + 2, std::string::npos, message) == 0) ++count;
        }
        return count;
    }
    // Waits until a line of the agent's log holds `fragment`.
    bool waitForLog(const std::string& fragment) const {
        for (const auto deadline = Clock::now() + std::chrono::duration<double>(kLogBoundSeconds); Clock::now() < deadline;) {
            if (logText().find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

AgentHome agentHome(const std::string& name) { return AgentHome{fs::path(std::getenv("TOVRIN_HOME")) / name}; }

std::unique_ptr<AgentProcess> startAgent(const AgentHome& home, const AgentProcess::Environment& extra = {}) {
    AgentProcess::Environment environment = {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                             {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}};
    environment.insert(environment.end(), extra.begin(), extra.end());
    auto agent = std::make_unique<AgentProcess>(home.root.string(), environment);
    if (!agent->started() || agent->firstLine(kStartBound).find("running") == std::string::npos) return nullptr;
    return agent;
}

void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kStartBound);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.standardError();
}

// Connections made to a listener that nobody served: each waits in its queue.
std::size_t connectionsMade(const LoopbackListener& listener) {
    std::size_t count = 0;
    for (int fd; (fd = listener.accept(0.2)) >= 0; ++count) close(fd);
    return count;
}

// --- The homes of a hub whose login fails ---------------------------------------------------------

// What "Configs" holds before the start: a local home, a copy of a cloud home, a stray file, and
// the manifest of the case.
struct StoreCase {
    const char* name;
    std::optional<std::string> manifest;  // nothing: no Local.json
};

enum class CloudCase { noAccount, refusesConnections };

struct HomesCase {
    StoreCase store;
    CloudCase cloud;
};

void PrintTo(const HomesCase& c, std::ostream* out) {
    *out << c.store.name << (c.cloud == CloudCase::noAccount ? ", no account" : ", the cloud refuses connections");
}

class CloudlessHubHomes : public ::testing::TestWithParam<HomesCase> {};

TEST_P(CloudlessHubHomes, EveryHomeStays) {
    RUN_INSIDE_OWN_NETWORK();
    const HomesCase& c = GetParam();
    const AgentHome home = agentHome("homes");
    LoopbackRefusingPort refusing;
    LoopbackListener unanswered;
    const bool account = c.cloud == CloudCase::refusesConnections;
    // The back-off set long: the connect timer's next login is held back whatever the machine's load.
    home.prepare(static_cast<std::uint16_t>(account ? refusing.port() : unanswered.port()), account,
                 Dictionary::make({{TovrinAccountManager::loginBackOffSetting, 600.0}}));
    fs::create_directories(home.configs() / kLocalHome);
    writeText(home.configs() / kLocalHome / "Tovrin.plist", "the local home");
    fs::create_directories(home.configs() / kCloudCopy);
    writeText(home.configs() / kCloudCopy / "Tovrin.plist", "a copy of a cloud home");
    writeText(home.configs() / "notes.txt", "a stray file");
    if (c.store.manifest) writeText(home.configs() / "Local.json", *c.store.manifest);

    auto agent = startAgent(home);
    ASSERT_TRUE(agent);
    if (account) {
        // The login at the start failed, and the connect timer's login three seconds on was held back.
        ASSERT_TRUE(home.waitForLog("Cloud login failed; logins with the saved credentials wait")) << home.logText();
        ASSERT_TRUE(home.waitForLog("loginWithSavedCredentials: the last login failed; the next one in")) << home.logText();
    } else {
        ASSERT_TRUE(home.waitForLog("] no cloud account")) << home.logText();
        ASSERT_TRUE(home.waitForLog("connectTimerFired | login required")) << home.logText();
    }
    stop(*agent);

    EXPECT_EQ(readText(home.configs() / kLocalHome / "Tovrin.plist"), "the local home");
    EXPECT_EQ(readText(home.configs() / kCloudCopy / "Tovrin.plist"), "a copy of a cloud home");
    EXPECT_EQ(readText(home.configs() / "notes.txt"), "a stray file");
    if (c.store.manifest) {
        EXPECT_EQ(readText(home.configs() / "Local.json"), *c.store.manifest);
    } else {
        EXPECT_FALSE(fs::exists(home.configs() / "Local.json"));
    }
    if (!account) {
        EXPECT_EQ(home.logLines("no cloud account"), 1u);
        EXPECT_EQ(connectionsMade(unanswered), 0u);
    }
}

const std::string kListed = std::string(R"({"configs": [")") + kLocalHome + R"("]})";
const StoreCase kStoreCases[] = {
    {"no manifest", std::nullopt},
    {"an empty manifest", std::string("{}")},
    {"configs that are not a list", std::string(R"({"configs": ")") + kLocalHome + R"("})"},
    {"the local home listed in lower case", std::string(R"({"configs": [")") + lowerCase(kLocalHome) + R"("]})"},
    {"the cloud copy marked as such", std::string(R"({"configs": [")") + kLocalHome + R"("], "cachedConfigs": [")" + kCloudCopy + R"("]})"},
};

std::vector<HomesCase> homesCases() {
    std::vector<HomesCase> cases;
    for (const StoreCase& store : kStoreCases) {
        cases.push_back({store, CloudCase::noAccount});
        cases.push_back({store, CloudCase::refusesConnections});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudlessHubHomes, ::testing::ValuesIn(homesCases()), [](const ::testing::TestParamInfo<HomesCase>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.store.name + (info.param.cloud == CloudCase::noAccount ? "_noAccount" : "_refused");
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// --- What the cloud hears ------------------------------------------------------------------------

// Without an account the cloud is never called, the configuration sync is skipped, and standard
// error says nothing of the cloud.
TEST(CloudlessHub, WithoutAnAccountTheCloudHearsNothingAndStandardErrorStaysQuiet) {
    RUN_INSIDE_OWN_NETWORK();
    const AgentHome home = agentHome("no-account");
    LoopbackListener unanswered;
    home.prepare(static_cast<std::uint16_t>(unanswered.port()), false);
    auto agent = startAgent(home);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(home.waitForLog("cloudConfigSync: attempting cloud config sync")) << home.logText();
    ASSERT_TRUE(home.waitForLog("Not logged in to the cloud. Skipping config sync")) << home.logText();
    stop(*agent);

    EXPECT_EQ(connectionsMade(unanswered), 0u);
    EXPECT_EQ(home.logLines("no cloud account"), 1u);
    std::istringstream lines(agent->standardError());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(lowerCase(line).find("cloud"), std::string::npos) << line;
        EXPECT_EQ(line.find("127.0.0.1:" + std::to_string(unanswered.port())), std::string::npos) << line;
    }
}

// A cloud that answers garbage: one login, then the periodic logins wait; the configuration
// sync, without a session, sends nothing.
TEST(CloudlessHub, ACloudThatAnswersGarbageIsAskedOnceThenWaitedFor) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    auto cloud = FakeCloud::start(&whyNot);
    if (!cloud) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(cloud->addUser(kEmail, kPassword, "token-1", "c-1"));
    ASSERT_TRUE(cloud->command(R"({"script": {"method": "POST", "path": "/api/v1/auth/login", "status": 200, "body": "garbage!", "times": 100}})"));
    const AgentHome home = agentHome("garbage");
    home.prepare(cloud->port(), true, Dictionary::make({{TovrinAccountManager::loginBackOffSetting, 600.0}}));
    auto agent = startAgent(home, {{"SSL_CERT_FILE", cloud->caFile()}});
    ASSERT_TRUE(agent);

    ASSERT_TRUE(home.waitForLog("loginWithSavedCredentials: the last login failed; the next one in")) << home.logText();
    EXPECT_EQ(cloud->requests("/api/v1/auth/login").size(), 1u);
    ASSERT_TRUE(home.waitForLog("Not logged in to the cloud. Skipping config sync")) << home.logText();
    stop(*agent);

    const auto requests = cloud->requests();
    ASSERT_FALSE(requests.empty());
    for (const FakeCloud::Request& request : requests) EXPECT_EQ(request.path, "/api/v1/auth/login") << request.line;
}

}  // namespace
