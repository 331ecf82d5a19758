// Runs the built tovrin-agent as a child process and checks how it starts, serves and stops. Each
// test runs again inside a network namespace of its own: the agent announces itself by multicast.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "activities/ActivityFixtures.h"
#include "agent/AgentCommandLine.h"
#include "platform/Compression.h"
#include "config/KnownCodeSets.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/AgentProcess.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/SmallDisk.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Only a bound for a stuck agent: sanitizers on a loaded machine slow the shut-down many times over.
constexpr std::chrono::seconds kExitBound{30};

using RunningAgent = AgentProcess;

class AgentTest : public ::testing::TestWithParam<int> {};

TEST_P(AgentTest, SaysWhereItsSettingsAreAndStopsCleanlyOnSignal) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / ("agent-" + std::to_string(GetParam()));
    fs::create_directories(home);
    RunningAgent agent(home.string());
    ASSERT_TRUE(agent.started());

    // A start under the sanitizers on a loaded machine: the same bound as the other starts here.
    const std::string line = agent.firstLine(std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << "no line on stdout: " << agent.standardError();
    const std::string settings = (home / "data" / "Tovrin Agent").string();
    EXPECT_NE(line.find("running"), std::string::npos) << line;
    EXPECT_NE(line.find(settings), std::string::npos) << line;
    // A first start makes the TLS identity beside the start: the port is named as open only once
    // it listens.
    EXPECT_TRUE(std::regex_search(line, std::regex("HTTP on TCP 47147, TLS on TCP 47148( once its identity is made)?, handset sync on UDP 47147")))
        << line;
    EXPECT_TRUE(fs::is_directory(settings));
    EXPECT_TRUE(fs::is_directory(home / "cache" / "com.tovrin.agent"));
    EXPECT_TRUE(fs::is_directory(home / "tmp"));

    agent.signal(GetParam());
    // How soon it ends is measured by BM_AgentSignalToExit; here it only has to end.
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status) << "still running after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A hang-up (the session that started it went away) ends the agent as cleanly as SIGTERM.
INSTANTIATE_TEST_SUITE_P(Signals, AgentTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM")
                                    : info.param == SIGINT ? std::string("SIGINT")
                                                           : std::string("SIGHUP");
                         });

std::size_t deviceCount(const Dictionary& document) {
    std::size_t devices = 0;
    if (const auto rooms = document.arrayForKey("rooms")) {
        for (const Value& room : *rooms) {
            if (const auto list = room.asDictionary() ? room.asDictionary()->arrayForKey("devices") : std::nullopt) devices += list->count();
        }
    }
    return devices;
}

struct ServingCase {
    const char* name;
    bool largeHome;  // 500 devices stored before the start, or nothing at all
    int signal;
};

void PrintTo(const ServingCase& serving, std::ostream* out) { *out << serving.name; }

class AgentServingTest : public ::testing::TestWithParam<ServingCase> {};

TEST_P(AgentServingTest, ServesTheLocalAPIAndSavesEverythingWhenStopped) {
    RUN_INSIDE_OWN_NETWORK();
    const ServingCase& serving = GetParam();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "served";
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    if (serving.largeHome) {
        const auto data = PropertyListSerialization::dataWithPropertyList(largeHomeDocument().copy(), PropertyListFormat::Binary);
        ASSERT_TRUE(data);
        writeFile(settings / "Tovrin.plist", *data);
    }
    const std::uint16_t port = OwnNetworkPorts::web;
    const std::uint16_t tlsPort = OwnNetworkPorts::tls;

    RunningAgent agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(port)}, {"TOVRIN_WEB_TLS_PORT", std::to_string(tlsPort)}});
    ASSERT_TRUE(agent.started());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);

    // The device description that SSDP replies point to, over plain HTTP on the chosen port.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upnp/Tovrin.xml";
    const auto description = NetworkNamespace::run({"/usr/bin/curl", "-sS", "--max-time", "10", "-w", "\\n%{http_code}", url});
    ASSERT_TRUE(description.succeeded()) << description.output;
    EXPECT_EQ(description.output.substr(description.output.rfind('\n') + 1), "200") << description.output;
    EXPECT_NE(description.output.find("<root"), std::string::npos) << description.output;
    // HEAD answers as GET does, without the body.
    const auto head = NetworkNamespace::run({"/usr/bin/curl", "-sS", "--max-time", "10", "--head", "-w", "%{http_code}", url});
    ASSERT_TRUE(head.succeeded()) << head.output;
    EXPECT_TRUE(head.output.ends_with("\r\n\r\n200")) << head.output;
    EXPECT_NE(head.output.find("Content-Length: " + std::to_string(description.output.rfind('\n'))), std::string::npos) << head.output;
    // And the TLS port answers once the hub's certificate exists (made at the first start, in the
    // background); the wait is only a bound.
    const std::string tlsURL = "https://127.0.0.1:" + std::to_string(tlsPort) + "/upnp/Tovrin.xml";
    NetworkNamespace::CommandResult secure;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
        secure = NetworkNamespace::run({"/usr/bin/curl", "-sS", "-k", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", tlsURL});
        if (secure.succeeded()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(secure.succeeded()) << secure.output;
    EXPECT_EQ(secure.output, "200");

    agent.signal(serving.signal);
    // How soon it ends is measured by BM_AgentSignalToExit; here it only has to end.
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status) << "still running after the signal";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // The home is on disk: the stored one unchanged, or the new home an empty one was reset to.
    const Dictionary document = readPropertyList(settings / "Tovrin.plist");
    if (serving.largeHome) {
        EXPECT_EQ(document.stringForKey("home"), std::optional<std::string>("H-bench"));
        EXPECT_EQ(deviceCount(document), 500u);
    } else {
        const auto identifier = document.stringForKey("home");
        ASSERT_TRUE(identifier) << "no home identifier saved";
        EXPECT_EQ(identifier->size(), 36u);
    }
    // The window state is saved (the headless window counts as shown, as it was at the first launch).
    const Dictionary defaults = readPropertyList(settings / "com.tovrin.agent.plist");
    EXPECT_EQ(defaults.objectForKey("showwindow").asBool(), std::optional<bool>(true));
    EXPECT_EQ(defaults.objectForKey("mastermode").asBool(), std::optional<bool>(true));
}

INSTANTIATE_TEST_SUITE_P(Homes, AgentServingTest,
                         ::testing::Values(ServingCase{"EmptyHomeSIGTERM", false, SIGTERM}, ServingCase{"EmptyHomeSIGINT", false, SIGINT},
                                           ServingCase{"LargeHomeSIGTERM", true, SIGTERM}, ServingCase{"LargeHomeSIGINT", true, SIGINT}),
                         [](const ::testing::TestParamInfo<ServingCase>& info) { return std::string(info.param.name); });

// The agent's ports in the test's own network.
AgentProcess::Environment ownNetworkPorts() {
    return {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)}, {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}};
}

// A Unix socket that takes every connection and never says a word: a system bus whose daemon is
// stopped or hung behind its socket.
class SilentUnixListener {
public:
    explicit SilentUnixListener(const fs::path& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) return;
        ::pipe2(stop_, O_CLOEXEC);
        accepter_ = std::thread([this] {
            for (;;) {
                pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (::poll(ready, 2, -1) < 0 || ready[1].revents) return;
                if (const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); connection >= 0) {
                    held_.push_back(connection);
                    accepted_ = accepted_ + 1;
                }
            }
        });
    }
    ~SilentUnixListener() {
        if (accepter_.joinable()) {
            ::write(stop_[1], "x", 1);
            accepter_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
        for (const int connection : held_) ::close(connection);
        ::close(listener_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    bool listening() const { return accepter_.joinable(); }
    int accepted() const { return accepted_; }

private:
    fs::path path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread accepter_;
    std::vector<int> held_;  // the accepter's own
    std::atomic<int> accepted_{0};
};

struct StartAndStop {
    double answered = 0;  // seconds from the start until the API answered
    double ended = 0;     // seconds from SIGTERM until the agent was gone
    std::optional<int> status;
};

// Starts the agent, asks its API once it says it runs, and stops it.
StartAndStop startAskAndStop(const fs::path& home, const AgentProcess::Environment& environment) {
    StartAndStop timing;
    const auto started = Clock::now();
    RunningAgent agent(home.string(), environment);
    if (agent.firstLine(std::chrono::seconds(120)).find("running") == std::string::npos) return timing;
    const auto asked = NetworkNamespace::run({"/usr/bin/curl", "-sS", "--max-time", "120", "--head", "-o", "/dev/null", "-w", "%{http_code}",
                                              "http://127.0.0.1:" + std::to_string(OwnNetworkPorts::web) + "/api/v1/config"});
    if (asked.output != "200") return timing;
    timing.answered = std::chrono::duration<double>(Clock::now() - started).count();
    const auto signalled = Clock::now();
    agent.signal(SIGTERM);
    timing.status = agent.waitForExit(std::chrono::seconds(120));
    timing.ended = std::chrono::duration<double>(Clock::now() - signalled).count();
    return timing;
}

// A system bus that takes the connection and never answers (a stopped or hung bus daemon behind
// its socket) holds neither the start nor the stop: the API answers as soon as without a bus, and
// SIGTERM ends the agent as soon. Compared with the same agent where no bus exists, so that a
// loaded machine slows both alike; unmended, the bus's authentication held both for 90 s.
TEST(AgentSystemBusTest, ABusThatNeverAnswersHoldsNeitherTheStartNorTheStop) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const fs::path root = fs::path(std::getenv("TOVRIN_HOME"));
    const fs::path socket = root / "system_bus_socket";
    SilentUnixListener silentBus(socket);
    ASSERT_TRUE(silentBus.listening());
    AgentProcess::Environment environment = ownNetworkPorts();

    environment.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-bus-here").string());
    const StartAndStop withoutBus = startAskAndStop(root / "without-bus", environment);
    ASSERT_TRUE(withoutBus.status) << "the agent without a bus did not start, answer and stop";
    environment.back().second = "unix:path=" + socket.string();
    const StartAndStop silent = startAskAndStop(root / "silent-bus", environment);
    ASSERT_TRUE(silent.status) << "the agent with a silent bus did not start, answer and stop";
    EXPECT_GE(silentBus.accepted(), 1);

    EXPECT_LT(silent.answered, 2 * withoutBus.answered + 1.0) << "without a bus: " << withoutBus.answered << " s";
    EXPECT_LT(silent.ended, 2 * withoutBus.ended + 2.0) << "without a bus: " << withoutBus.ended << " s";
    ASSERT_TRUE(WIFEXITED(*silent.status));
    EXPECT_EQ(WEXITSTATUS(*silent.status), 0);
}

// A process id that no process has any more.
pid_t endedProcessId() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A damaged home configuration is kept aside and a new home starts, but nothing undamaged is lost:
// the user codes, which exist nowhere else, the room images and the TLS identity stay as they
// were. What a save cut short left behind is swept. The journal hears of the lost home, whether
// the file was garbled or left empty (what a power cut leaves).
struct DamagedHome {
    const char* name;
    const char* contents;
};

class AgentDamagedHomeTest : public ::testing::TestWithParam<DamagedHome> {};

TEST_P(AgentDamagedHomeTest, ADamagedHomeIsReportedAndLosesNoOtherFile) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "damaged";
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings / "images");
    writeText(settings / "Tovrin.plist", GetParam().contents);
    const auto codes = PropertyListSerialization::dataWithPropertyList(
        Value(Array::make({Value(Dictionary::make({{"name", "My TV"}, {"code", "0000 0067 0000 0015"}}))})), PropertyListFormat::Binary);
    ASSERT_TRUE(codes);
    writeFile(settings / "TovrinCodes.plist", *codes);
    writeText(settings / "images" / "room.png", "png");
    const fs::path leftOver = settings / (".Tovrin.plist.saving-" + std::to_string(endedProcessId()) + "-Ab12Cd");
    writeText(leftOver, "partial");

    RunningAgent agent(home.string(), ownNetworkPorts());
    ASSERT_TRUE(agent.started());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);
    // The sweep runs beside the start; the wait is only a bound.
    for (const auto deadline = Clock::now() + std::chrono::seconds(30); fs::exists(leftOver) && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(fs::exists(leftOver));
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); !fs::exists(settings / "TovrinAgent.pem") && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string certificate = readText(settings / "TovrinAgent.pem");
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    const std::string said = agent.standardError();
    EXPECT_NE(said.find("<3>loadRooms: cannot load \"" + (settings / "Tovrin.plist").string() + "\""), std::string::npos) << said;
    const std::vector<std::string> kept = entriesStartingWith(settings, "Tovrin.plist.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(settings / kept[0]), GetParam().contents);
    EXPECT_EQ(readFile(settings / "TovrinCodes.plist"), *codes);
    EXPECT_EQ(readText(settings / "images" / "room.png"), "png");
    EXPECT_EQ(readPropertyList(settings / "Tovrin.plist").stringForKey("home").value_or("").size(), 36u);

    // The next start finds its home, and keeps its TLS identity.
    RunningAgent again(home.string(), ownNetworkPorts());
    ASSERT_NE(again.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);
    again.signal(SIGTERM);
    ASSERT_TRUE(again.waitForExit(kExitBound));
    EXPECT_EQ(entriesStartingWith(settings, "Tovrin.plist.corrupt-").size(), 1u);
    EXPECT_EQ(readText(settings / "TovrinAgent.pem"), certificate);
    EXPECT_EQ(readFile(settings / "TovrinCodes.plist"), *codes);
    EXPECT_EQ(again.standardError().find("loadRooms"), std::string::npos) << again.standardError();
}

INSTANTIATE_TEST_SUITE_P(Files, AgentDamagedHomeTest,
                         ::testing::Values(DamagedHome{"Garbled", "bplist00 this home was cut short"}, DamagedHome{"Empty", ""}),
                         [](const ::testing::TestParamInfo<DamagedHome>& info) { return std::string(info.param.name); });

// A home written by an older version: at its first start the agent upgrades it, and each activity
// gets the guide of its transition device (the media player's "Media Guide", the TV's line-up
// guide), which outlives the removal of the older keys.
TEST(AgentFilesTest, AnOlderHomeIsUpgradedWithTheGuidesOfItsActivities) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "older";
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    const Value tv(Dictionary::make({{"uuid", "D-TV"}, {"name", "TV"}, {"type", 23}, {"codesetuuid", "TV-CS"}, {"channelname", "Comcast"},
                                     {"countrycode", "US"}, {"languagecode", "en"}, {"postalcode", "94105"}, {"channelid", "12345"}}));
    const Value player(Dictionary::make({{"uuid", "D-SONOS"}, {"name", "Kitchen"}, {"type", 13}, {"codesetuuid", kCodeSetSonos}}));
    const auto activity = [](const char* uuid, std::int64_t transition) {
        return Value(Dictionary::make({{"uuid", uuid}, {"name", uuid}, {"transition", transition}}));
    };
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Value(Array::make({tv, player}))},
                                       {"sources", Value(Array::make({activity("A-TV", 0), activity("A-MUSIC", 1)}))}}));
    const auto data = PropertyListSerialization::dataWithPropertyList(
        Value(Dictionary::make({{"version", 60}, {"home", "H-OLD"}, {"sync", 3}, {"rooms", Value(Array::make({room}))}})), PropertyListFormat::Binary);
    ASSERT_TRUE(data);
    writeFile(settings / "Tovrin.plist", *data);

    RunningAgent agent(home.string(), ownNetworkPorts());
    ASSERT_TRUE(agent.started());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    std::map<std::string, std::string> guideNames;  // uuid -> name
    const Dictionary channels = readPropertyList(settings / "TovrinChannels.plist");
    for (const DictionaryEntry& guide : channels.objectForKey("tovrinChannels").objectForKey("guides").asDictionary().value_or(Dictionary::make()))
        guideNames[guide.key] = guide.value.objectForKey("name").asString().value_or("");
    const Dictionary document = readPropertyList(settings / "Tovrin.plist");
    EXPECT_EQ(document.objectForKey("version"), Value(74));
    std::map<std::string, std::string> activityGuides;  // activity -> its guide's name
    for (const Value& stored : document.objectForKey("rooms").objectAtIndex(0).objectForKey("sources").asArray().value_or(Array::make())) {
        EXPECT_FALSE(stored.objectForKey("transition")) << stored.objectForKey("uuid").description();
        activityGuides[stored.objectForKey("uuid").asString().value_or("?")] = guideNames[stored.objectForKey("guideUUID").asString().value_or("")];
    }
    EXPECT_EQ(activityGuides, (std::map<std::string, std::string>{{"A-MUSIC", "Media Guide"}, {"A-TV", "Comcast Guide"}}));
}

NetworkNamespace::CommandResult postSetting(std::uint16_t port, const std::string& header) {
    return NetworkNamespace::run({"/usr/bin/curl", "-sS", "--max-time", "10", "-X", "POST", "-H", header, "-w", "\n%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(port) + "/api/v1/settings"});
}

std::string statusOf(const NetworkNamespace::CommandResult& result) { return result.output.substr(result.output.rfind('\n') + 1); }

// A home posted to the running hub arms its device triggers at once: the watch asks the sensor a
// device trigger names for its status, as it would have after a restart.
TEST(AgentTriggersTest, AHomePostedToTheRunningHubArmsItsDeviceTriggers) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    LineDevice sensor;
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "posted-triggers";
    RunningAgent agent(home.string(), ownNetworkPorts());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();

    const Value device(Dictionary::make({{"uuid", "D-SENSOR"}, {"name", "Sensor"}, {"type", 12}, {"method", "lineio-crlf"},
                                         {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(sensor.port())},
                                         {"codesetuuid", "CS-SENSOR"}}));
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Hall"}, {"devices", Value(Array::make({device}))}}));
    const Value trigger(Dictionary::make({{"uuid", "F-1"}, {"type", "device"}, {"deviceuuid", "D-SENSOR"}, {"fb", 5},
                                          {"actions", Value(Array::make({Value(Dictionary::make({{"deviceuuid", "D-SENSOR"}, {"command", "ON"}}))}))}}));
    const Value codeSet(Dictionary::make({{"uuid", "CS-SENSOR"}, {"brand", "Test"}, {"cat", "Sensor"}, {"type", 12}, {"method", "ip"},
                                          {"codes", Value(Dictionary::make({{".STATUS", "ST?"}, {"ON", "ON"}}))}}));
    const Value package(Dictionary::make(
        {{"config", Value(Dictionary::make({{"version", 74}, {"home", "H-TRIGGERS"}, {"rooms", Value(Array::make({room}))},
                                            {"triggers", Value(Array::make({trigger}))}}))},
         {"codes", Value(Array::make({codeSet}))}}));
    const auto plist = PropertyListSerialization::dataWithPropertyList(package, PropertyListFormat::Binary);
    ASSERT_TRUE(plist);
    const auto packed = gzipCompress(*plist);
    ASSERT_TRUE(packed);
    const fs::path file = home / "home.plist.gz";
    writeFile(file, *packed);
    const auto posted = NetworkNamespace::run({"/usr/bin/curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                               "--data-binary", "@" + file.string(),
                                               "http://127.0.0.1:" + std::to_string(OwnNetworkPorts::web) + "/api/v1/config"});
    ASSERT_EQ(posted.output, "200") << agent.standardError();

    // The watch runs every 1.5 s; the bound is for a stuck agent only.
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); sensor.count("ST?") == 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(sensor.count("ST?"), 1u) << testing::PrintToString(sensor.lines());

    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A setting changed while the disk is read-only is answered with the failure, not 200; it is
// written by itself once the disk can take it.
TEST(AgentFilesTest, ASettingIsAnsweredOnlyOnceWrittenAndWrittenWhenTheDiskAllows) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "readonly";
    std::string whyNot;
    const auto disk = SmallDisk::mount(home / "data" / "Tovrin Agent", 1024 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    RunningAgent agent(home.string(), ownNetworkPorts());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);

    ASSERT_TRUE(disk->setReadOnly(true));
    const auto refused = postSetting(OwnNetworkPorts::web, "X-Tovrin-External-Control: 1");
    ASSERT_TRUE(refused.succeeded()) << refused.output;
    EXPECT_EQ(statusOf(refused), "500") << refused.output;
    EXPECT_NE(refused.output.find("The settings could not be saved"), std::string::npos) << refused.output;

    ASSERT_TRUE(disk->setReadOnly(false));
    const fs::path defaultsFile = disk->folder() / "com.tovrin.agent.plist";
    bool written = false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(30); !written && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        written = readPropertyList(defaultsFile).objectForKey("extcontrol").asBool() == std::optional<bool>(true);
    }
    EXPECT_TRUE(written);
    const auto answered = postSetting(OwnNetworkPorts::web, "X-Tovrin-External-Control: 0");
    EXPECT_EQ(statusOf(answered), "200") << answered.output;
    EXPECT_EQ(readPropertyList(defaultsFile).objectForKey("extcontrol").asBool(), std::optional<bool>(false));

    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Changes that cannot be written when the agent is told to stop: it says so and ends with a
// non-zero status, so that the service manager and whoever reads its journal know.
TEST(AgentFilesTest, StoppingWithChangesThatCannotBeWrittenEndsWithAFailure) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "full";
    std::string whyNot;
    const auto disk = SmallDisk::mount(home / "data" / "Tovrin Agent", 1024 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    RunningAgent agent(home.string(), ownNetworkPorts());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);

    disk->fill();
    EXPECT_EQ(statusOf(postSetting(OwnNetworkPorts::web, "X-Tovrin-External-Control: 1")), "500");
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string said = agent.standardError();
    EXPECT_NE(said.find("<3>changed settings could not be written and are lost: "), std::string::npos) << said;
    EXPECT_NE(said.find("com.tovrin.agent.plist"), std::string::npos) << said;
}

// A UDP socket on the sync port that hears the group on one interface only; -1 on failure.
int groupListener(const char* interfaceName) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName, static_cast<socklen_t>(std::strlen(interfaceName)));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(47147);  // the sync port, inside a namespace of the test's own
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    ip_mreqn membership{};
    inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
    membership.imr_ifindex = static_cast<int>(if_nametoindex(interfaceName));
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Datagrams waiting on a non-blocking socket, read and counted.
int drain(int fd) {
    int count = 0;
    char buffer[9000];
    while (::recv(fd, buffer, sizeof buffer, 0) >= 0) ++count;
    return count;
}

TEST(AgentMulticastTest, AnnouncesOnlyOnTheChosenInterface) {
    RUN_INSIDE_OWN_NETWORK();
    // This namespace holds the agent with two links, "chosen" and "other", to a second namespace
    // that listens on both ends. The default route goes through "other", so only the agent's own
    // choice of interface keeps its multicasts off it.
    std::string whyNot;
    auto peer = NetworkNamespace::create(&whyNot);
    ASSERT_TRUE(peer) << whyNot;
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/ip");
        const auto result = NetworkNamespace::run(args);
        EXPECT_TRUE(result.succeeded()) << result.output;
    };
    ip({"link", "add", "chosen", "type", "veth", "peer", "name", "chosenpeer", "netns", peer->name()});
    ip({"link", "add", "other", "type", "veth", "peer", "name", "otherpeer", "netns", peer->name()});
    ip({"addr", "add", "10.71.1.1/24", "dev", "chosen"});
    ip({"addr", "add", "10.71.2.1/24", "dev", "other"});
    ip({"link", "set", "chosen", "up"});
    ip({"link", "set", "other", "up"});
    ip({"route", "add", "default", "via", "10.71.2.2"});
    ASSERT_TRUE(peer->ip({"addr", "add", "10.71.1.2/24", "dev", "chosenpeer"}));
    ASSERT_TRUE(peer->ip({"addr", "add", "10.71.2.2/24", "dev", "otherpeer"}));
    ASSERT_TRUE(peer->ip({"link", "set", "chosenpeer", "up"}));
    ASSERT_TRUE(peer->ip({"link", "set", "otherpeer", "up"}));

    std::atomic<bool> listening{false};
    std::atomic<bool> agentStopped{false};
    int heardOnChosen = 0;
    int heardOnOther = 0;
    std::thread listener([&] {
        peer->runInside([&] {
            const int chosen = groupListener("chosenpeer");
            const int other = groupListener("otherpeer");
            listening = true;
            ASSERT_GE(chosen, 0);
            ASSERT_GE(other, 0);
            // The four announces of the first 0.6 s, three copies each; the wait is only a bound.
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (heardOnChosen < 12 && !agentStopped && Clock::now() < deadline) {
                pollfd ready{chosen, POLLIN, 0};
                if (poll(&ready, 1, 100) > 0) heardOnChosen += drain(chosen);
            }
            heardOnOther = drain(other);
            ::close(chosen);
            ::close(other);
        });
    });
    while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "multicast";
    fs::create_directories(home);
    RunningAgent agent(home.string(), {{"TOVRIN_INTERFACE", "chosen"},
                                       {"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                       {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
    ASSERT_TRUE(agent.started());
    listener.join();
    agent.signal(SIGTERM);
    agentStopped = true;
    EXPECT_TRUE(agent.waitForExit(kExitBound));

    EXPECT_GE(heardOnChosen, 12);
    EXPECT_EQ(heardOnOther, 0);
}


// --- The command line ------------------------------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* output;  // on standard output
    const char* error;   // on standard error
};

void PrintTo(const CommandLineCase& command, std::ostream* out) { *out << command.name; }

class AgentCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(AgentCommandLineTest, AnswersAndEndsWithoutStartingTheHub) {
    RUN_INSIDE_OWN_NETWORK();
    const CommandLineCase& command = GetParam();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "command-line";
    RunningAgent agent(home.string(), {}, command.arguments);
    ASSERT_TRUE(agent.started());
    const std::string output = agent.output(kExitBound);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status) << "still running: " << output;
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), command.status);
    EXPECT_NE(output.find(command.output), std::string::npos) << output;
    EXPECT_NE(agent.standardError().find(command.error), std::string::npos) << agent.standardError();
    if (command.status != 0) {
        EXPECT_EQ(output, "");
    }
    // No hub: not even its folders were made.
    EXPECT_FALSE(fs::exists(home)) << "the hub started";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, AgentCommandLineTest,
    ::testing::Values(CommandLineCase{"Help", {"--help"}, 0, "TOVRIN_WEB_TLS_PORT", ""},
                      CommandLineCase{"ShortHelp", {"-h"}, 0, "Exit status: 0 once stopped by a signal; 1 when a port cannot be bound", ""},
                      CommandLineCase{"Version", {"--version"}, 0, "tovrin-agent 0.1 (build 1)\n", ""},
                      CommandLineCase{"UnknownOption", {"--frobnicate"}, 2, "", "tovrin-agent: unknown option '--frobnicate'\nTry 'tovrin-agent --help'.\n"},
                      CommandLineCase{"UnknownAfterHelp", {"--help", "-x"}, 2, "", "unknown option '-x'"},
                      CommandLineCase{"Argument", {"start"}, 2, "", "unexpected argument 'start'"},
                      CommandLineCase{"PairWithoutAddress", {"--pair"}, 2, "", "option '--pair' needs the address of a hub"},
                      CommandLineCase{"PairWithAnOption", {"--pair", "--help"}, 2, "", "option '--pair' needs the address of a hub"},
                      CommandLineCase{"HelpNamesPair", {"--help"}, 0, "--pair ADDRESS", ""},
                      CommandLineCase{"HelpNamesTheFingerprint", {"--help"}, 0, "--hub-fingerprint SHA256", ""},
                      CommandLineCase{"FingerprintWithoutPair",
                                      {"--hub-fingerprint", std::string(64, 'a')}, 2, "", "option '--hub-fingerprint' goes with '--pair ADDRESS'"},
                      CommandLineCase{"FingerprintNotHex", {"--pair", "10.0.0.4", "--hub-fingerprint", "AB:CD"}, 2, "",
                                      "option '--hub-fingerprint' needs the SHA-256 fingerprint of the hub's certificate (64 hex digits)"},
                      CommandLineCase{"FingerprintMissing", {"--pair", "10.0.0.4", "--hub-fingerprint"}, 2, "",
                                      "option '--hub-fingerprint' needs the SHA-256 fingerprint"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// --- Failures are heard ------------------------------------------------------------------------------

// The lines of a text that start with the journal's error prefix.
std::vector<std::string> errorLines(const std::string& text) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (text.compare(start, 3, "<3>") == 0) found.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// A second hub on the ports of a first one: it says which port it cannot bind, on standard error,
// never that it runs, and ends with status 1 (so a service manager sees it); the first goes on.
TEST(AgentFailures, APortAnotherHubHoldsEndsTheAgentWithStatusOne) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path root = fs::path(std::getenv("TOVRIN_HOME"));
    const AgentProcess::Environment ports = {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                             {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}};
    RunningAgent first((root / "first").string(), ports);
    ASSERT_NE(first.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << first.standardError();

    RunningAgent second((root / "second").string(), ports);
    ASSERT_TRUE(second.started());
    const std::string output = second.output(kExitBound);
    const std::optional<int> status = second.waitForExit(kExitBound);
    ASSERT_TRUE(status) << "the second agent still runs: " << output;
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(output.find("running"), std::string::npos) << output;
    const std::vector<std::string> errors = errorLines(second.standardError());
    const std::string expected = "<3>Cannot listen on TCP port " + std::to_string(OwnNetworkPorts::web) + ": ";
    ASSERT_EQ(std::count_if(errors.begin(), errors.end(), [&](const std::string& line) { return line.rfind(expected, 0) == 0; }), 1)
        << second.standardError();

    EXPECT_FALSE(first.waitForExit(std::chrono::milliseconds(0)));
    first.signal(SIGTERM);
    const std::optional<int> firstStatus = first.waitForExit(kExitBound);
    ASSERT_TRUE(firstStatus);
    EXPECT_EQ(WEXITSTATUS(*firstStatus), 0);
}

// A port setting the hub cannot use: named on standard error as one journal record, and the hub
// does not start (status 78, as a service manager expects of a bad configuration).
struct BadPortCase {
    const char* name;
    AgentProcess::Environment environment;
    std::optional<Value> storedWebPort;  // the setting "webport"
    const char* said;
};

void PrintTo(const BadPortCase& bad, std::ostream* out) { *out << bad.name; }

class AgentRefusesBadPorts : public ::testing::TestWithParam<BadPortCase> {};

TEST_P(AgentRefusesBadPorts, NamesTheSettingAndEndsWithStatus78) {
    RUN_INSIDE_OWN_NETWORK();
    const BadPortCase& bad = GetParam();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "bad-port";
    if (bad.storedWebPort) {
        const fs::path settings = home / "data" / "Tovrin Agent";
        fs::create_directories(settings);
        const auto defaults = PropertyListSerialization::dataWithPropertyList(Value(Dictionary::make({{"webport", *bad.storedWebPort}})),
                                                                              PropertyListFormat::XML);
        ASSERT_TRUE(defaults);
        writeFile(settings / "com.tovrin.agent.plist", *defaults);
    }
    RunningAgent agent(home.string(), bad.environment);
    const std::string output = agent.output(kExitBound);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status) << "still running: " << output;
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), AgentCommandLine::configurationStatus);
    EXPECT_EQ(output.find("running"), std::string::npos) << output;
    const std::string errors = agent.standardError();
    EXPECT_EQ(errors, "<3>" + std::string(bad.said) + "; the hub does not start\n");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AgentRefusesBadPorts,
    ::testing::Values(
        BadPortCase{"OutOfRange", {{"TOVRIN_WEB_PORT", "99999"}}, std::nullopt, "TOVRIN_WEB_PORT=99999: not a port number from 1 to 65535"},
        BadPortCase{"Zero", {{"TOVRIN_WEB_TLS_PORT", "0"}}, std::nullopt, "TOVRIN_WEB_TLS_PORT=0: not a port number from 1 to 65535"},
        BadPortCase{"TrailingText", {{"TOVRIN_WEB_PORT", "8080x"}}, std::nullopt, "TOVRIN_WEB_PORT=8080x: not a port number from 1 to 65535"},
        BadPortCase{"Negative", {{"TOVRIN_WEB_PORT", "-1"}}, std::nullopt, "TOVRIN_WEB_PORT=-1: not a port number from 1 to 65535"},
        BadPortCase{"OneForBoth", {{"TOVRIN_WEB_PORT", "20080"}, {"TOVRIN_WEB_TLS_PORT", "20080"}}, std::nullopt,
                    "HTTP and TLS are both given TCP port 20080; they need two ports"},
        BadPortCase{"StoredOutOfRange", {}, Value(std::int64_t{70000}), "the setting \"webport\" (70000): not a port number from 1 to 65535"},
        BadPortCase{"StoredText", {}, Value("http"), "the setting \"webport\" (http): not a port number from 1 to 65535"}),
    [](const ::testing::TestParamInfo<BadPortCase>& info) { return std::string(info.param.name); });

// The environment wins over a stored setting it replaces, even a bad one.
TEST(AgentFailures, AGoodEnvironmentPortReplacesABadStoredOne) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "good-environment";
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    const auto defaults = PropertyListSerialization::dataWithPropertyList(Value(Dictionary::make({{"webport", "nonsense"}})),
                                                                          PropertyListFormat::XML);
    ASSERT_TRUE(defaults);
    writeFile(settings / "com.tovrin.agent.plist", *defaults);
    RunningAgent agent(home.string(), ownNetworkPorts());
    const std::string line = agent.firstLine(std::chrono::seconds(30));
    EXPECT_NE(line.find("HTTP on TCP " + std::to_string(OwnNetworkPorts::web) + ","), std::string::npos) << line << agent.standardError();
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(agent.standardError(), "");
}

// An interface that does not exist is named once on standard error; the hub runs on the interface
// of the default route until it appears.
TEST(AgentFailures, AMissingInterfaceIsNamedOnStandardError) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "bad-interface";
    AgentProcess::Environment environment = ownNetworkPorts();
    environment.emplace_back("TOVRIN_INTERFACE", "nosuch0");
    RunningAgent agent(home.string(), environment);
    const std::string line = agent.firstLine(std::chrono::seconds(30));
    EXPECT_NE(line.find("running"), std::string::npos) << line;
    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(kExitBound);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::vector<std::string> errors = errorLines(agent.standardError());
    ASSERT_EQ(errors.size(), 1u) << agent.standardError();
    EXPECT_EQ(errors[0].rfind("<3>TOVRIN_INTERFACE=nosuch0: no such network interface", 0), 0u) << errors[0];
}

// The operator's lines when the home is not usable, each failure one journal record that says
// what it is:
//   - settings on a full disk at the first start: the TLS identity cannot be written, so the
//     running line does not name the TLS port as open, and nothing listens there;
//   - a cache folder that is a file: the caches and the code-set database cannot have their
//     folders, said once however often the hub asks for them.
TEST(AgentFailures, AnUnusableHomeIsSaidOncePerFailure) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "unusable";
    std::string whyNot;
    const auto disk = SmallDisk::mount(home / "data" / "Tovrin Agent", 64 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    disk->fill();
    writeFile(home / "cache", bytesFromString("not a folder"));
    RunningAgent agent(home.string(), ownNetworkPorts());
    const std::string line = agent.firstLine(std::chrono::seconds(30));
    ASSERT_NE(line.find("running"), std::string::npos) << line << agent.standardError();
    const std::string tls = "TLS on TCP " + std::to_string(OwnNetworkPorts::tls);
    EXPECT_NE(line.find(tls + " once its identity is made,"), std::string::npos) << line;
    // The identity's failure comes from the start's background work: waited for, with a bound.
    const std::string identityFailure = "<3>startWebService: TLS port " + std::to_string(OwnNetworkPorts::tls) + " not opened: ";
    for (const auto deadline = Clock::now() + std::chrono::seconds(30);
         agent.standardError().find(identityFailure) == std::string::npos && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Long enough for the periodic work to ask for the database more than once.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const auto tlsAnswer = LocalServers::run({"curl", "-sk", "--max-time", "5", "https://127.0.0.1:" + std::to_string(OwnNetworkPorts::tls) + "/"});
    EXPECT_FALSE(tlsAnswer) << "the TLS port answers";
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.waitForExit(kExitBound));

    const std::vector<std::string> errors = errorLines(agent.standardError());
    const auto count = [&](const std::string& part) {
        return std::count_if(errors.begin(), errors.end(), [&](const std::string& error) { return error.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count(identityFailure), 1) << agent.standardError();
    // The folder at fault is named, not the database's folder below it that cannot be made.
    EXPECT_EQ(count("<3>\"" + (home / "cache").string() + "\" is not a folder"), 1) << agent.standardError();
    EXPECT_EQ(count((home / "cache" / "com.tovrin.agent").string()), 0) << agent.standardError();
    // Every line on standard error is a journal record.
    const std::string said = agent.standardError();
    std::size_t lines = 0;
    for (char c : said) lines += c == '\n';
    EXPECT_EQ(lines, errors.size()) << said;
}


// A home the hub cannot write at all: the journal's first line names the folder it cannot create
// folders in, with the system's reason; no line gives the reason of a later step (a folder that
// is missing) in its place.
struct UnwritableHome {
    const char* name;
    bool readOnlyDisk;  // otherwise a folder of another user, the agent run as "nobody"
    const char* reason;
};

void PrintTo(const UnwritableHome& home, std::ostream* out) { *out << home.name; }

class AgentUnwritableHomeTest : public ::testing::TestWithParam<UnwritableHome> {};

TEST_P(AgentUnwritableHomeTest, TheFirstLineNamesTheFolderAndTheSystemsReason) {
    RUN_INSIDE_OWN_NETWORK();
    const fs::path root = fs::path(std::getenv("TOVRIN_HOME"));
    const fs::path home = root / "unwritable";
    std::unique_ptr<SmallDisk> disk;
    std::optional<uid_t> user;
    if (GetParam().readOnlyDisk) {
        std::string whyNot;
        disk = SmallDisk::mount(home, 1024 * 1024, &whyNot);
        ASSERT_TRUE(disk) << whyNot;
        ASSERT_TRUE(disk->setReadOnly(true));
    } else {
        // The test's own folders are open to the other user only to be walked through.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(home);
        fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        user = 65534;
    }
    RunningAgent agent(home.string(), ownNetworkPorts(), {}, user);
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.waitForExit(kExitBound));

    const std::vector<std::string> errors = errorLines(agent.standardError());
    ASSERT_FALSE(errors.empty());
    const std::string cause = "cannot create folders in \"" + home.string() + "\": " + GetParam().reason;
    EXPECT_EQ(errors[0], "<3>" + cause) << agent.standardError();
    for (const std::string& error : errors) {
        EXPECT_EQ(error.find("No such file or directory"), std::string::npos) << error;
        // Every later line is a file that could not be written, for that same cause.
        if (&error != &errors[0] && error.find(": cannot ") != std::string::npos && error.find("lost") == std::string::npos) {
            EXPECT_NE(error.find(cause), std::string::npos) << error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Homes, AgentUnwritableHomeTest,
                         ::testing::Values(UnwritableHome{"ReadOnlyDisk", true, "Read-only file system"},
                                           UnwritableHome{"AnotherUsersFolder", false, "Permission denied"}),
                         [](const ::testing::TestParamInfo<UnwritableHome>& info) { return std::string(info.param.name); });

}  // namespace
