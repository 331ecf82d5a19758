// An Apple TV paired from a handset through the built tovrin-agent: the hub's home has an Apple TV
// (the fake of tests/node/fake-apple-tv.js, npm fast-srp-hap, tweetnacl, protobufjs), a handset
// (node and ws) pairs with the hub, listens on the event stream and presses a button on the Apple
// TV. The Apple TV asks for its PIN; the handset answers the request that feedback 45 names, first
// with a wrong PIN, then, asked again on the same connection, with the right one; the pressed
// button then reaches the Apple TV. Inside a network namespace of its own.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/TovrinConfiguration.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/AgentProcess.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppleTV = "D-ATV";
constexpr const char* kAppleTVPersistent = "AGENTATV-PERSISTENT-0001";
constexpr const char* kAppleTVPIN = "2468";

void writeAppleTVHomeList(const fs::path& path, const Value& root) {
    const auto data = PropertyListSerialization::dataWithPropertyList(root, PropertyListFormat::Binary);
    ASSERT_TRUE(data);
    writeFile(path, *data);
}

void installAppleTVHome(const fs::path& settings, int appleTVPort) {
    fs::create_directories(settings);
    const Value appleTV(Dictionary::make({{"uuid", kAppleTV}, {"name", "Den Apple TV"}, {"brand", "Apple"}, {"cat", "Apple TV"}, {"type", 23},
                                          {"method", "plugin"}, {"address", "127.0.0.1"}, {"port", appleTVPort},
                                          {"persistent", kAppleTVPersistent}, {"codesetuuid", kCodeSetAppleTVMediaRemote}}));
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Den"}, {"devices", Value(Array::make({appleTV}))}}));
    writeAppleTVHomeList(settings / "Tovrin.plist",
                         Value(Dictionary::make({{"version", 74}, {"home", "H-ATV"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    const Value codeSet(Dictionary::make({{"uuid", kCodeSetAppleTVMediaRemote}, {"brand", "Apple"}, {"cat", "Apple TV"}, {"type", 23}, {"method", "plugin"},
                                          {"codes", Value(Dictionary::make({{"CURSOR UP", "up"}, {"MENU", "menu"}}))}}));
    writeAppleTVHomeList(settings / "TovrinCodes.plist", Value(Array::make({codeSet})));
}

Dictionary runHandset(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> command = {"/usr/bin/env", "node", LocalServers::testsDirectory() + "/agent/end_to_end_handset.js"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = NetworkNamespace::run(command, {{"NODE_PATH", LocalServers::testsDirectory() + "/node/node_modules"}});
    *output = result.output;
    const std::size_t start = result.output.rfind("\n{");
    const std::string line = result.output.substr(start == std::string::npos ? 0 : start + 1);
    return JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end())).asDictionary().value_or(Dictionary::make());
}

bool tlsPortOpen(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const int fd = connectToLoopback(port); fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(AppleTVPairingEndToEnd, AHandsetAnswersThePINRequestAWrongPINIsAskedAgainAndThePressArrives) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string nodeDirectory = LocalServers::testsDirectory() + "/node";
    for (const char* package : {"ws", "fast-srp-hap", "tweetnacl", "protobufjs"}) {
        if (!fs::exists(nodeDirectory + "/node_modules/" + package)) GTEST_SKIP() << "npm " << package << " is not installed (tests/node/install)";
    }
    const std::string protoDirectory = LocalServers::testsDirectory() + "/../Source/appletv/messages";
    auto appleTV = ChildProcess::start({"node", nodeDirectory + "/fake-apple-tv.js", protoDirectory, kAppleTVPersistent, kAppleTVPIN}, &whyNot);
    ASSERT_TRUE(appleTV) << whyNot;
    ASSERT_TRUE(appleTV->waitForOutput("LISTENING ", 30)) << appleTV->output();
    const std::string listening = appleTV->output();
    const std::size_t at = listening.find("LISTENING ") + 10;
    const int appleTVPort = std::stoi(listening.substr(at, listening.find('\n', at) - at));

    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "apple-tv-pairing";
    installAppleTVHome(home / "data" / "Tovrin Agent", appleTVPort);
    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                       {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();
    ASSERT_TRUE(tlsPortOpen(OwnNetworkPorts::tls));

    // Diagnostics on: every line of the hub is written, so that the log shows what the PIN never is.
    const auto diagnostics = NetworkNamespace::run({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                                                    "X-Tovrin-Diagnostics: 1",
                                                    "http://127.0.0.1:" + std::to_string(OwnNetworkPorts::web) + "/api/v1/settings"});
    ASSERT_EQ(diagnostics.output, "200") << diagnostics.output;

    std::string output;
    const Dictionary paired = runHandset({"pair", std::to_string(OwnNetworkPorts::tls), "PHONE-ATV"}, &output);
    const std::string cookie = paired.stringForKey("cookie").value_or("");
    ASSERT_FALSE(cookie.empty()) << output;

    const std::string press =
        std::string(R"({"commands": [{"type": "command", "params": {"command": "CURSOR UP", "device": ")") + kAppleTV + R"("}}]})";
    const Dictionary answered = runHandset({"pin", std::to_string(OwnNetworkPorts::tls), cookie, std::to_string(OwnNetworkPorts::web), press,
                                            kAppleTV, "12345", "9999", kAppleTVPIN},
                                           &output);
    EXPECT_EQ(answered.objectForKey("press").objectForKey("status"), Value(200)) << output;
    const std::optional<Array> answers = answered.objectForKey("answers").asArray();
    ASSERT_TRUE(answers && answers->count() == 3) << output << appleTV->output();
    // A PIN of five digits, the wrong PIN and the right one answered the same request; the first
    // is refused at once (the Apple TV takes 4 digits), the other two went to the Apple TV.
    const std::optional<std::string> request = answers->objectAtIndex(0).objectForKey("request").asString();
    ASSERT_TRUE(request && request->size() == 36) << output;
    for (const Value& answer : *answers) EXPECT_EQ(answer.objectForKey("request").asString(), request) << output;
    EXPECT_EQ(answers->objectAtIndex(0).objectForKey("status"), Value(400)) << output;
    EXPECT_EQ(answers->objectAtIndex(1).objectForKey("status"), Value(200)) << output;
    EXPECT_EQ(answers->objectAtIndex(2).objectForKey("status"), Value(200)) << output;

    const auto said = [&](const std::string& line) { return appleTV->waitForOutput(line, 60); };
    ASSERT_TRUE(said("WRONG PIN")) << appleTV->output();
    ASSERT_TRUE(said("PAIRED ")) << appleTV->output();
    ASSERT_TRUE(said("VERIFIED")) << appleTV->output();
    // The press that waited for the pairing goes out, without a second press.
    ASSERT_TRUE(said("RECEIVED SendHIDEvent page=12 usage=0x42 down=0")) << appleTV->output();
    // One connection from the press to the button: the wrong PIN did not close it.
    const std::string events = appleTV->output();
    EXPECT_EQ(events.find("DISCONNECTED"), std::string::npos) << events;
    EXPECT_EQ(events.find("CONNECTED"), events.rfind("CONNECTED")) << events;

    // The request is gone once the Apple TV is paired.
    const std::string late = std::string(R"({"pin_request": ")") + *request + R"(", "pin": "2468"})";
    const auto refused = NetworkNamespace::run({"/usr/bin/curl", "-sSk", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Cookie: ra=" + cookie, "-H",
                                                "Content-Type: application/json", "-d", late,
                                                "https://127.0.0.1:" + std::to_string(OwnNetworkPorts::tls) + "/api/v1/devicepin"});
    EXPECT_EQ(refused.output, "404") << refused.output;

    agent.signal(SIGTERM);
    const std::optional<int> status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The PIN never reached the log (which holds every line of the pairing), the refused one took
    // none of the request's answers, and nothing here was a failure of the hub.
    const std::string log = readText(home / "tmp" / "TovrinLog.txt");
    EXPECT_NE(log.find("pairing request " + *request + " answered (2 of 5)"), std::string::npos) << log;
    EXPECT_EQ(log.find("pairing request " + *request + " answered (3 of 5)"), std::string::npos) << log;
    for (const char* pin : {kAppleTVPIN, "9999", "12345"}) {
        // As a word of its own (a process or thread number in a line's head aside): a hex dump may hold the digits.
        EXPECT_FALSE(std::regex_search(log, std::regex(std::string(R"((^|[^\w\[:]))") + pin + R"(([^\w\]:]|$))"))) << pin;
    }
    EXPECT_EQ(agent.standardError(), "");
}
