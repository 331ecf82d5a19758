// The whole hub through the built tovrin-agent: a home with a receiver on an IP line (played by a
// line device on loopback), a handset (node and ws) that pairs, logs in, listens on the event
// stream and presses a button; then a restart, after which the home and the pairing are still
// there. Runs inside a network namespace of its own: the agent announces itself by multicast.
// Then two agents, each in a namespace of its own joined by a veth pair: one started with
// "--pair" becomes the hub's client, and presses on it reach the hub's receiver.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "activities/ActivityFixtures.h"
#include "config/DeviceSecrets.h"
#include "config/TovrinConfiguration.h"
#include "foundation/CollectionHelpers.h"
#include "net/TovrinNetwork.h"
#include "platform/Compression.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/AgentProcess.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/SmallDisk.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReceiver = "D-AVR";
constexpr const char* kHandset = "PHONE-E2E";
// The receiver answers a volume step with its new volume, as such receivers do.
constexpr const char* kVolumeUpCommand = "VOLUME UP";
constexpr const char* kVolumeUp = "MVUP";
constexpr const char* kVolumeReply = "MV505\r";  // -29.5 dB
constexpr std::int64_t kFeedbackEvent = 6;
constexpr std::int64_t kVolumeFeedback = 4;



// The home the agent finds at its start: one room with the receiver, and the receiver's code set.
void installHome(const fs::path& settings, std::uint16_t receiverPort) {
    fs::create_directories(settings);
    const Value receiver(Dictionary::make({{"uuid", kReceiver}, {"name", "Receiver"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"},
                                           {"type", 16}, {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                           {"port", static_cast<std::int64_t>(receiverPort)}, {"codesetuuid", "AVR-CS"}}));
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Value(Array::make({receiver}))}}));
    writePropertyList(settings / "Tovrin.plist",
                      Value(Dictionary::make({{"version", 74}, {"home", "H-E2E"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    const Value codeSet(Dictionary::make({{"uuid", "AVR-CS"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "ip"},
                                          {"codes", Value(Dictionary::make({{kVolumeUpCommand, kVolumeUp}, {".VOLUME STATUS", "MV?"}}))}}));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({codeSet})));
}

// Runs the node handset; its JSON line (an empty dictionary when there is none).
Dictionary handset(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> command = {"/usr/bin/env", "node", LocalServers::testsDirectory() + "/agent/end_to_end_handset.js"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = NetworkNamespace::run(command, {{"NODE_PATH", LocalServers::testsDirectory() + "/node/node_modules"}});
    *output = result.output;
    const std::size_t start = result.output.rfind("\n{");
    const std::string line = result.output.substr(start == std::string::npos ? 0 : start + 1);
    const Bytes bytes(line.begin(), line.end());
    return JSONSerialization::JSONObjectWithData(bytes).asDictionary().value_or(Dictionary::make());
}

std::string press() {
    return std::string(R"({"commands": [{"type": "command", "params": {"command": ")") + kVolumeUpCommand + R"(", "device": ")" + kReceiver +
           R"("}}]})";
}

bool pairedOnDisk(const Dictionary& document, const std::string& id) {
    for (const Value& device : document.objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make()))
        if (device.objectForKey("deviceId").asString() == id) return true;
    return false;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
        if (!fs::exists(LocalServers::testsDirectory() + "/node/node_modules/ws"))
            GTEST_SKIP() << "the ws package is not installed (tests/node/install installs it)";
    }

    std::unique_ptr<AgentProcess> start() {
        auto agent = std::make_unique<AgentProcess>(home.string(), AgentProcess::Environment{{"TOVRIN_WEB_PORT", std::to_string(port)},
                                                                                             {"TOVRIN_WEB_TLS_PORT", std::to_string(tlsPort)}});
        EXPECT_TRUE(agent->started());
        EXPECT_NE(agent->firstLine(std::chrono::seconds(30)).find("running"), std::string::npos);
        waitForTLSPort();
        return agent;
    }

    // The TLS port comes up once the hub has its certificate, which a first start makes.
    void waitForTLSPort() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const int fd = connectToLoopback(tlsPort);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static void stop(AgentProcess& agent) {
        agent.signal(SIGTERM);
        const std::optional<int> status = agent.waitForExit(std::chrono::seconds(30));  // a bound for a stuck agent only
        ASSERT_TRUE(status) << "still running after SIGTERM";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    // A press from the handset while its event stream is open: the reply says the session, and
    // the receiver's answer comes back as volume feedback about the receiver.
    void pressAndExpectFeedback(const std::string& cookie) {
        const std::size_t before = receiver.count(kVolumeUp);
        std::string output;
        const Dictionary result = handset({"press", std::to_string(tlsPort), cookie, std::to_string(port), press(),
                                           std::to_string(kFeedbackEvent), kReceiver},
                                          &output);
        const Value reply = result.objectForKey("press");
        EXPECT_EQ(reply.objectForKey("status"), Value(200)) << output;
        const std::string text = reply.objectForKey("body").asString().value_or("");
        const Dictionary body =
            JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end())).asDictionary().value_or(Dictionary::make());
        EXPECT_EQ(body.objectForKey("data").objectForKey("session").asString().value_or("").size(), 36u) << output;
        EXPECT_EQ(receiver.count(kVolumeUp), before + 1) << testing::PrintToString(receiver.lines());
        const std::optional<std::string> archived = result.objectForKey("event").objectForKey("params").asString();
        ASSERT_TRUE(archived) << output;
        const Dictionary params = dictionaryWithArchivedString(*archived).value_or(Dictionary::make());
        EXPECT_EQ(params.stringForKey("device_uuid"), std::optional<std::string>(kReceiver)) << output;
        EXPECT_EQ(params.objectForKey("type"), Value(kVolumeFeedback)) << output;
        EXPECT_EQ(params.objectForKey("value"), Value(-29.5)) << output;
    }

    // The handset's sync stream: the hub upgrades it and answers a ping with a pong.
    void expectSyncStreamPong(const std::string& cookie) {
        std::string output;
        const Dictionary result = handset({"syncping", std::to_string(tlsPort), cookie}, &output);
        EXPECT_EQ(result.stringForKey("protocol"), std::optional<std::string>("com.tovrin.synceventstream")) << output;
        EXPECT_EQ(result.stringForKey("version"), std::optional<std::string>("1.5")) << output;
        EXPECT_EQ(result.objectForKey("reply").objectForKey("type"), Value(8)) << output;
    }

    LineDevice receiver;
    fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "end-to-end";
    fs::path settings = home / "data" / "Tovrin Agent";
    std::uint16_t port = OwnNetworkPorts::web;
    std::uint16_t tlsPort = OwnNetworkPorts::tls;
};

TEST_F(EndToEnd, APressReachesTheReceiverItsAnswerReachesThePairedHandsetAndBothOutliveARestart) {
    RUN_INSIDE_OWN_NETWORK();
    receiver.reply = [](const std::string& line) { return line == kVolumeUp ? std::string(kVolumeReply) : std::string(); };
    installHome(settings, receiver.port());

    std::string authToken;
    {
        const auto agent = start();
        std::string output;
        const Dictionary paired = handset({"pair", std::to_string(tlsPort), kHandset}, &output);
        authToken = paired.stringForKey("authToken").value_or("");
        const std::string cookie = paired.stringForKey("cookie").value_or("");
        ASSERT_FALSE(authToken.empty()) << output;
        ASSERT_FALSE(cookie.empty()) << output;
        pressAndExpectFeedback(cookie);
        expectSyncStreamPong(cookie);
        stop(*agent);
    }

    // On disk between the two runs: the home as it was, and the handset among the paired devices.
    const Dictionary document = readPropertyList(settings / "Tovrin.plist");
    EXPECT_EQ(document.stringForKey("home"), std::optional<std::string>("H-E2E"));
    EXPECT_EQ(document.objectForKey("rooms").objectAtIndex(0).objectForKey("devices").objectAtIndex(0).objectForKey("uuid").asString(),
              std::optional<std::string>(kReceiver));
    EXPECT_TRUE(pairedOnDisk(document, kHandset));

    const auto agent = start();
    // The pairing holds: the token of the first run logs in; a handset that never paired cannot.
    std::string output;
    const Dictionary session = handset({"login", std::to_string(tlsPort), kHandset, authToken}, &output);
    EXPECT_EQ(session.objectForKey("status"), Value(200)) << output;
    const std::string cookie = session.stringForKey("cookie").value_or("");
    ASSERT_FALSE(cookie.empty()) << output;
    const Dictionary stranger = handset({"login", std::to_string(tlsPort), "PHONE-STRANGER", authToken}, &output);
    EXPECT_NE(stranger.objectForKey("status"), Value(200)) << output;
    EXPECT_TRUE(stranger.objectForKey("cookie").isNil() || stranger.objectForKey("cookie").asString() == std::nullopt) << output;
    // And the home: the receiver is still reached.
    pressAndExpectFeedback(cookie);
    stop(*agent);
}

// --- Secrets: in the keychain, never in the home's file, the log or the journal ---

// One value per field that holds a credential, each found only where it was put.
constexpr const char* kStoredSecrets[] = {"e2e-pass-a2", "e2e-pms-pass-m6", "e2e-dish-pass-d7", "e2e-atoken-t8", "e2e-rtoken-t9"};
constexpr const char* kLoggedOnlySecrets[] = {"e2e-user-a1", "e2e-cookie-c3", "e2e-password-p4", "e2e-pin-p5", "e2e-vtoken-v10", "e2e-hue-h11"};
constexpr const char* kPostedSecrets[] = {"e2e-sync-user-s1", "e2e-sync-pass-s2", "e2e-sync-pass-s3", "e2e-sync-token-s4",
                                          "e2e-refused-user-r13", "e2e-refused-pass-r14", "e2e-refused-hue-r15", "e2e-refused-token-r16"};
constexpr const char* kTyped = "e2e-typed-k12";

// The home of installHome, with a credential in every field of it that holds one, a press that
// types text, and diagnostics on from the start.
void installHomeWithSecrets(const fs::path& settings, std::uint16_t receiverPort) {
    fs::create_directories(settings);
    const Value receiver(Dictionary::make({{"uuid", kReceiver}, {"name", "Receiver"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16},
                                           {"method", "lineio-crlf"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(receiverPort)},
                                           {"codesetuuid", "AVR-CS"}, {"cookie", "e2e-cookie-c3"}, {"password", "e2e-password-p4"},
                                           {"pin", "e2e-pin-p5"}}));
    // A device with a login of its own (the receiver would log in with one before every press).
    const Value camera(Dictionary::make({{"uuid", "D-CAMERA"}, {"name", "Camera"}, {"auth1", "e2e-user-a1"}, {"auth2", "e2e-pass-a2"}}));
    const Value player(Dictionary::make({{"uuid", "D-PLAYER"}, {"name", "Player"}, {"codesetuuid", kCodeSetPlexMediaPlayer}}));
    const Value dish(Dictionary::make({{"uuid", "D-DISH"}, {"name", "DISH"}, {"brand", "DISH"}, {"auth1", "e2e-user-a1"}, {"auth2", "e2e-dish-pass-d7"}}));
    const Value movies(Dictionary::make({{"uuid", "A-MOVIES"}, {"name", "Movies"}, {"open", "D-PLAYER"}, {"pmsPass", "e2e-pms-pass-m6"}}));
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Value(Array::make({receiver, player, dish, camera}))},
                                       {"sources", Value(Array::make({movies}))}}));
    const Value tokens(Dictionary::make({{kReceiver, Dictionary::make({{"atoken", "e2e-atoken-t8"}, {"rtoken", "e2e-rtoken-t9"}, {"lasttoken", 5},
                                                                      {"vtoken", Dictionary::make({{"OTHER-NODE", "e2e-vtoken-v10"}})}})}}));
    writePropertyList(settings / "Tovrin.plist", Value(Dictionary::make({{"version", 74}, {"home", "H-E2E"}, {"sync", 10},
                                                                         {"rooms", Value(Array::make({room}))},
                                                                         {"state", Dictionary::make({{"token", tokens}})},
                                                                         {"hueUsername", "e2e-hue-h11"}})));
    const Value codeSet(Dictionary::make({{"uuid", "AVR-CS"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "ip"},
                                          {"codes", Value(Dictionary::make({{kVolumeUpCommand, kVolumeUp}, {".VOLUME STATUS", "MV?"},
                                                                            {".KEY STRING", "TYPE ##"}}))}}));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({codeSet})));
    writePropertyList(settings / "com.tovrin.agent.plist", Value(Dictionary::make({{"diagnostics", true}})));
}


// A handset posts a device with its password and a token entry, and types into a password field;
// the hub started from a home that held every kind of credential. With diagnostics on, neither
// the log nor what the agent wrote to its standard output and error shows any of them; neither the
// home a handset fetches nor the home's file holds any that the keychain now keeps, and the
// receiver still gets the typed text.
TEST_F(EndToEnd, NoCredentialOrTypedTextReachesTheLogTheJournalOrTheHomesFile) {
    RUN_INSIDE_OWN_NETWORK();
    // Typed text is answered with the volume, so that the handset hears when it arrived.
    receiver.reply = [](const std::string& line) { return line.rfind("TYPE ", 0) == 0 ? std::string(kVolumeReply) : std::string(); };
    installHomeWithSecrets(settings, receiver.port());

    const auto agent = start();
    std::string output;
    const Dictionary paired = handset({"pair", std::to_string(tlsPort), kHandset}, &output);
    const std::string cookie = paired.stringForKey("cookie").value_or("");
    ASSERT_FALSE(cookie.empty()) << output;

    const std::string granules =
        R"([{"path":"tovrin{rooms}[0]{devices}[4]","operation":2,"dataValue":{"uuid":"D-NEW","name":"Amp","auth1":"e2e-sync-user-s1","auth2":"e2e-sync-pass-s2"}},)"
        R"({"path":"tovrin{rooms}[0]{devices}[3]{auth2}","operation":1,"dataValue":"e2e-sync-pass-s3"},)"
        R"({"path":"state{state}{token}{D-NEW}","operation":2,"dataValue":{"atoken":"e2e-sync-token-s4"}}])";
    const Dictionary synced = handset({"sync", std::to_string(tlsPort), cookie,
                                       R"({"item_granules":)" + granules + R"(,"hash_set":[],"last_config_sync_id":1000000})"},
                                      &output);
    ASSERT_EQ(synced.objectForKey("reply").objectForKey("type"), Value(4)) << output;
    // A handset that is behind posts a device record the hub refuses (it names no level); the
    // refusal is an error line of the log file (a handset's mistake is not the journal's).
    const Dictionary refused = handset({"sync", std::to_string(tlsPort), cookie,
                                        R"({"item_granules":[{"path":"{rooms}[0]","operation":1,"dataValue":)"
                                        R"({"uuid":"D-BAD","auth1":"e2e-refused-user-r13","auth2":"e2e-refused-pass-r14",)"
                                        R"("hueUsername":"e2e-refused-hue-r15","access_token":"e2e-refused-token-r16"}}],)"
                                        R"("hash_set":[{"path":"tovrin","hash":"ffff"}],"last_config_sync_id":0})"},
                                       &output);
    ASSERT_EQ(refused.objectForKey("reply").objectForKey("type"), Value(4)) << output;
    // A handset that is behind fetches the whole home, as the cloud's copy is made from it: the
    // records and token entries come, their passwords and tokens do not.
    const Dictionary fetched =
        handset({"fetch", std::to_string(tlsPort), cookie, R"([{"path":"tovrin","hash":"ffff"},{"path":"state","hash":"ffff"}])"}, &output);
    ASSERT_EQ(fetched.objectForKey("status"), Value(200)) << output;
    const std::string pulled = fetched.stringForKey("body").value_or("");
    for (const char* present : {"D-CAMERA", "D-DISH", "D-NEW", "e2e-user-a1", "lasttoken"}) EXPECT_NE(pulled.find(present), std::string::npos) << present << " in " << pulled;
    for (const char* secret : kStoredSecrets) EXPECT_EQ(pulled.find(secret), std::string::npos) << secret;
    for (const char* secret : {"e2e-sync-pass-s2", "e2e-sync-pass-s3", "e2e-sync-token-s4"}) EXPECT_EQ(pulled.find(secret), std::string::npos) << secret;

    const std::string typing = std::string(R"({"commands": [{"type": "command", "params": {"command": ".KEY STRING", "device": ")") + kReceiver +
                               R"(", "params": [")" + kTyped + R"("]}}]})";
    const Dictionary pressed =
        handset({"press", std::to_string(tlsPort), cookie, std::to_string(port), typing, std::to_string(kFeedbackEvent), kReceiver}, &output);
    EXPECT_EQ(pressed.objectForKey("press").objectForKey("status"), Value(200)) << output;
    stop(*agent);

    const std::string log = readText(home / "tmp" / "TovrinLog.txt");
    EXPECT_EQ(receiver.count(std::string("TYPE ") + kTyped), 1u) << testing::PrintToString(receiver.lines()) << output;
    const std::string console = agent->output(std::chrono::seconds(10)) + agent->standardError();
    ASSERT_NE(log.find("logGranule: applied add tovrin{rooms}[0]{devices}[4]"), std::string::npos) << "diagnostics were off";
    ASSERT_NE(log.find("canMergeItemGranules: invalid item granule"), std::string::npos) << log;
    std::vector<std::string> planted(std::begin(kStoredSecrets), std::end(kStoredSecrets));
    planted.insert(planted.end(), std::begin(kPostedSecrets), std::end(kPostedSecrets));
    planted.insert(planted.end(), std::begin(kLoggedOnlySecrets), std::end(kLoggedOnlySecrets));
    planted.push_back(kTyped);
    for (const std::string& secret : planted) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(console.find(secret), std::string::npos) << secret;
    }

    // The home's file: the passwords and tokens moved to the keychain, keyed by the device.
    const std::string file = Value(readPropertyList(settings / "Tovrin.plist")).description();
    EXPECT_NE(file.find("D-NEW"), std::string::npos);
    for (const char* secret : kStoredSecrets) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    for (const char* secret : {"e2e-sync-pass-s2", "e2e-sync-pass-s3", "e2e-sync-token-s4"}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::passwordService, "D-CAMERA"), "e2e-sync-pass-s3");
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::passwordService, "D-NEW"), "e2e-sync-pass-s2");
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::passwordService, "D-DISH"), "e2e-dish-pass-d7");
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::passwordService, "D-PLAYER"), "e2e-pms-pass-m6");
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::accessTokenService, kReceiver), "e2e-atoken-t8");
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::refreshTokenService, kReceiver), "e2e-rtoken-t9");
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::accessTokenService, "D-NEW"), "e2e-sync-token-s4");
}

// --- Changes the disk cannot take ---

// The answer to a change the hub could not save, as every route gives it: 500, its message, and
// whether the change is in effect.
struct UnsavedAnswer {
    std::string status;
    Dictionary body;
};

UnsavedAnswer curlAnswer(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/curl", "-sSk", "--max-time", "30", "-w", "\n%{http_code}"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = NetworkNamespace::run(command);
    const std::size_t end = result.output.rfind('\n');
    const std::string body = result.output.substr(0, end == std::string::npos ? 0 : end);
    return {result.output.substr(end == std::string::npos ? 0 : end + 1),
            JSONSerialization::JSONObjectWithData(Bytes(body.begin(), body.end())).asDictionary().value_or(Dictionary::make())};
}

struct DiskFailure {
    const char* name;
    bool readOnly;  // otherwise full
};

void PrintTo(const DiskFailure& failure, std::ostream* out) { *out << failure.name; }

class EndToEndUnsaved : public EndToEnd, public ::testing::WithParamInterface<DiskFailure> {};

// The settings folder on a disk that turns read-only or full while the hub runs. Every route that
// changes something answers 500 with "applied" saying what became of the change: the settings, a
// handset's change over the sync stream, an unpairing and a new home stay in effect and are
// written once the disk allows; the cloud account, whose key the keychain could not keep, is not
// in effect. The journal names each file that could not be written once, and the agent, its
// changes written, ends with status 0.
TEST_P(EndToEndUnsaved, EveryRouteAnswersAChangeItCouldNotSaveWithWhatBecameOfIt) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    const auto disk = SmallDisk::mount(settings, 1024 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    installHome(settings, receiver.port());
    const auto agent = start();
    std::string output;
    const std::string cookie = handset({"pair", std::to_string(tlsPort), kHandset}, &output).stringForKey("cookie").value_or("");
    ASSERT_FALSE(cookie.empty()) << output;
    const Value codes = PropertyListSerialization::propertyListWithData(readFile(settings / "TovrinCodes.plist"));
    const std::string plain = "http://127.0.0.1:" + std::to_string(port), tls = "https://127.0.0.1:" + std::to_string(tlsPort);

    if (GetParam().readOnly) {
        ASSERT_TRUE(disk->setReadOnly(true));
    } else {
        disk->fill();
    }
    const auto expectUnsaved = [](const UnsavedAnswer& answer, const std::string& what, bool applied) {
        EXPECT_EQ(answer.status, "500") << what;
        EXPECT_EQ(answer.body.objectForKey("applied"), Value(applied)) << what << ": " << Value(answer.body).description();
        EXPECT_EQ(answer.body.stringForKey("message").value_or("").rfind(what + " could not be saved: ", 0), 0u) << Value(answer.body).description();
    };
    expectUnsaved(curlAnswer({"-X", "POST", "-H", "X-Tovrin-External-Control: 1", plain + "/api/v1/settings"}), "The settings", true);
    expectUnsaved(curlAnswer({"-H", "Cookie: ra=" + cookie, "-H", "Content-Type: application/json", "--data-binary",
                              R"({"username":"me@example.com","password":"unsaved-cloud-password"})", tls + "/api/v1/cloudcredentials"}),
                  "The cloud credentials", false);
    const Dictionary synced = handset({"sync", std::to_string(tlsPort), cookie,
                                       R"({"item_granules":[{"path":"tovrin{rooms}[0]{devices}[1]","operation":2,"dataValue":{"uuid":"D-NEW","name":"Amp"}}],)"
                                       R"("hash_set":[],"last_config_sync_id":1000000})"},
                                      &output);
    ASSERT_EQ(synced.objectForKey("reply").objectForKey("type"), Value(4)) << output;
    const Dictionary syncAnswer = synced.objectForKey("reply").objectForKey("params").asDictionary().value_or(Dictionary::make());
    expectUnsaved({"500", syncAnswer}, "The change", true);
    expectUnsaved(curlAnswer({"-X", "DELETE", "-H", "Cookie: ra=" + cookie, tls + "/api/v1/pairdevice?device_id=" + std::string(kHandset)}),
                  "The removal of the paired device", true);
    const Value room(Dictionary::make({{"uuid", "R-2"}, {"name", "Unsaved Den"}, {"devices", Value(Array::make())}}));
    // The codes the hub has: only the home changes.
    const Value package(Dictionary::make(
        {{"codes", codes}, {"config", Value(Dictionary::make({{"version", 74}, {"home", "H-E2E"}, {"rooms", Value(Array::make({room}))}}))}}));
    const auto packed = gzipCompress(*PropertyListSerialization::dataWithPropertyList(package, PropertyListFormat::Binary));
    ASSERT_TRUE(packed);
    const fs::path packageFile = home / "home.plist.gz";
    writeFile(packageFile, *packed);
    expectUnsaved(curlAnswer({"--data-binary", "@" + packageFile.string(), plain + "/api/v1/config"}), "The configuration", true);

    // Once the disk takes them, the changes in effect are written by themselves.
    if (GetParam().readOnly) {
        ASSERT_TRUE(disk->setReadOnly(false));
    } else {
        disk->makeRoom();
    }
    const auto written = [&] {
        const Dictionary document = readPropertyList(settings / "Tovrin.plist");
        return document.objectForKey("rooms").objectAtIndex(0).objectForKey("name") == Value("Unsaved Den") &&
               readPropertyList(settings / "com.tovrin.agent.plist").objectForKey("extcontrol").asBool() == std::optional<bool>(true);
    };
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90); !written() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(written()) << Value(readPropertyList(settings / "Tovrin.plist")).description();
    EXPECT_FALSE(readPropertyList(settings / "com.tovrin.agent.plist").objectForKey("sl")) << "the cloud account was not in effect";
    stop(*agent);

    // Each file that could not be written is named once.
    std::vector<std::string> errors;
    const std::string said = agent->standardError();
    for (std::size_t at = 0; (at = said.find("<3>", at)) != std::string::npos; ++at) errors.push_back(said.substr(at, said.find('\n', at) - at));
    for (const char* file : {"/Tovrin.plist", "/com.tovrin.agent.plist"}) {
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [&](const std::string& line) { return line.find(file) != std::string::npos; }), 1)
            << file << " in " << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, EndToEndUnsaved, ::testing::Values(DiskFailure{"ReadOnly", true}, DiskFailure{"Full", false}),
                         [](const ::testing::TestParamInfo<DiskFailure>& info) { return std::string(info.param.name); });

// --- Two agents: a client of the hub ---

constexpr const char* kHubAddress = "10.77.0.1";
constexpr const char* kClientAddress = "10.77.0.2";
constexpr const char* kHubInterface = "tvh0";
constexpr const char* kClientInterface = "tvc0";

std::optional<std::string> clientOfHub(const Dictionary& hubDocument) {
    for (const Value& device : hubDocument.objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make())) {
        const std::optional<std::string> id = device.objectForKey("deviceId").asString();
        if (id && *id != kHandset) return id;
    }
    return std::nullopt;
}

class TwoAgents : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped()) return;
        std::string whyNot;
        hubNetwork = NetworkNamespace::create(&whyNot);
        if (hubNetwork) clientNetwork = NetworkNamespace::create(&whyNot);
        if (!hubNetwork || !clientNetwork) GTEST_SKIP() << whyNot;
        if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
        link();
        if (HasFatalFailure() || IsSkipped()) return;
        hubNetwork->runInside([this] { device = std::make_unique<LineDevice>(); });
        device->reply = [](const std::string& line) { return line == kVolumeUp ? std::string(kVolumeReply) : std::string(); };
        installHome(settings, device->port());
        // Diagnostics on in both from the start: the logs show what each did with the other's events.
        for (const fs::path& folder : {settings, clientSettings}) {
            fs::create_directories(folder);
            writePropertyList(folder / "com.tovrin.agent.plist", Value(Dictionary::make({{"diagnostics", true}})));
        }
    }

    // One link between the two, each end the other's default route: one home network.
    virtual void link() {
        std::string output;
        ASSERT_TRUE(hubNetwork->ip({"link", "add", kHubInterface, "type", "veth", "peer", "name", kClientInterface, "netns", clientNetwork->name()},
                                   &output))
            << output;
        for (const auto& [network, interface, address, peer] :
             {std::tuple{hubNetwork.get(), kHubInterface, kHubAddress, kClientAddress},
              std::tuple{clientNetwork.get(), kClientInterface, kClientAddress, kHubAddress}}) {
            ASSERT_TRUE(network->ip({"addr", "add", std::string(address) + "/24", "brd", "+", "dev", interface}, &output)) << output;
            ASSERT_TRUE(network->ip({"link", "set", interface, "up"}, &output)) << output;
            ASSERT_TRUE(network->ip({"route", "add", "default", "via", peer, "dev", interface}, &output)) << output;
        }
    }

    // An agent started inside the namespace; once it runs (and, for the hub, serves TLS).
    std::unique_ptr<AgentProcess> startIn(const NetworkNamespace& network, const fs::path& root, const char* interface,
                                          const std::vector<std::string>& arguments, bool waitForTLS) {
        std::unique_ptr<AgentProcess> agent;
        network.runInside([&] {
            agent = std::make_unique<AgentProcess>(root.string(),
                                                   AgentProcess::Environment{{"TOVRIN_WEB_PORT", std::to_string(port)},
                                                                             {"TOVRIN_WEB_TLS_PORT", std::to_string(tlsPort)},
                                                                             {TovrinNetwork::interfaceEnvironmentVariable, interface}},
                                                   arguments);
            EXPECT_NE(agent->firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent->standardError();
            if (waitForTLS) waitForTLSPort();
        });
        return agent;
    }

    Dictionary handsetOnHub(const std::vector<std::string>& arguments, std::string* output) {
        Dictionary result = Dictionary::make();
        hubNetwork->runInside([&] { result = handset(arguments, output); });
        return result;
    }

    // Runs `ask` while the hub's paired handset (its cookie) listens for pairing requests and
    // approves the next one: the handset's result ({"transaction", "status"}), or nothing when its
    // sync stream did not open.
    std::optional<Dictionary> approveNextPairingWhile(const std::string& cookie, const std::function<void()>& ask, std::string* output) {
        const fs::path ready = fs::path(std::getenv("TOVRIN_HOME")) / "approver-ready";
        Dictionary approval = Dictionary::make();
        std::thread approver([&] { approval = handsetOnHub({"approve", std::to_string(tlsPort), cookie, ready.string()}, output); });
        if (!waitFor([&] { return fs::exists(ready); })) {
            approver.join();
            return std::nullopt;
        }
        ask();
        approver.join();
        return approval;
    }

    // Starts the client with "--pair" (naming the certificate its user read off the hub) while the
    // hub's paired handset (its cookie) approves the next pairing request.
    void startClientApprovedByHandset(const std::string& cookie, std::unique_ptr<AgentProcess>* client) {
        std::string approvalOutput;
        const std::optional<Dictionary> approval = approveNextPairingWhile(
            cookie,
            [&] {
                const std::string fingerprint = hubFingerprint();
                ASSERT_FALSE(fingerprint.empty());
                *client = startIn(*clientNetwork, clientHome, kClientInterface, {"--pair", kHubAddress, "--hub-fingerprint", fingerprint}, false);
            },
            &approvalOutput);
        ASSERT_TRUE(approval) << "the approving handset's sync stream did not open: " << approvalOutput;
        ASSERT_TRUE(*client);
        EXPECT_EQ(approval->objectForKey("status"), Value(200)) << approvalOutput << (*client)->standardError();
    }

    // A press on the client's own API, as its handsets send it.
    std::string pressOnClient() {
        return clientNetwork
            ->exec({"curl", "-sS", "-m", "10", "-H", "Content-Type: application/json", "-d", press(),
                    "http://127.0.0.1:" + std::to_string(port) + "/api/v1/sendcommands"})
            .output;
    }

    // Presses on the client until the receiver has one more press than before (the relay is
    // there once the client's sync stream is open); false at the deadline.
    bool pressOnClientUntilTheReceiverHearsIt(std::chrono::seconds within = std::chrono::seconds(20)) {
        const std::size_t before = device->count(kVolumeUp);
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            pressOnClient();
            const auto heard = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (std::chrono::steady_clock::now() < heard) {
                if (device->count(kVolumeUp) > before) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return false;
    }

    static bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::size_t clientLogCount(const std::string& line) const {
        const std::string log = fs::exists(clientLog) ? readText(clientLog) : std::string();
        std::size_t count = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }

    // What the client's log says of its connection to the hub, for a failure's message.
    std::string clientConnectionLog() const {
        const std::string log = fs::exists(clientLog) ? readText(clientLog) : std::string();
        std::string lines;
        std::size_t start = 0;
        while (start < log.size()) {
            const std::size_t end = std::min(log.find('\n', start), log.size());
            const std::string line = log.substr(start, end - start);
            for (const char* topic : {"client role", "login", "syncstream", "receivedSyncEvent", "handling client", "checkAgentAvailability"})
                if (line.find(topic) != std::string::npos) {
                    lines += line.substr(0, 300) + "\n";
                    break;
                }
            start = end + 1;
        }
        return lines;
    }

    // The SHA-256 fingerprint of the hub's certificate as openssl prints it off the hub's files.
    std::string hubFingerprint() const {
        std::string output;
        if (!LocalServers::run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", (settings / "TovrinAgent.pem").string()},
                               &output) ||
            output.find('=') == std::string::npos) {
            return {};
        }
        output = output.substr(output.find('=') + 1);
        while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) output.pop_back();
        return output;
    }

    std::unique_ptr<NetworkNamespace> hubNetwork;
    std::unique_ptr<NetworkNamespace> clientNetwork;
    std::unique_ptr<LineDevice> device;
    fs::path clientHome = fs::path(std::getenv("TOVRIN_HOME")) / "client";
    fs::path clientSettings = clientHome / "data" / "Tovrin Agent";
    fs::path clientLog = clientHome / "tmp" / "TovrinLog.txt";
};

TEST_F(TwoAgents, AClientAgentPairsWithTheHubsApprovalRelaysPressesThroughItAndLosesItsAccessWhenUnpaired) {
    auto hub = startIn(*hubNetwork, home, kHubInterface, {}, true);
    std::string output;
    const Dictionary phone = handsetOnHub({"pair", std::to_string(tlsPort), kHandset}, &output);
    std::string cookie = phone.stringForKey("cookie").value_or("");
    ASSERT_FALSE(cookie.empty()) << output;

    std::unique_ptr<AgentProcess> client;
    ASSERT_NO_FATAL_FAILURE(startClientApprovedByHandset(cookie, &client));

    // The client now holds the hub's home, the hub's certificate and a pairing.
    ASSERT_TRUE(waitFor([&] {
        return fs::exists(clientSettings / "Tovrin.plist") &&
               readPropertyList(clientSettings / "Tovrin.plist").stringForKey("home") == std::optional<std::string>("H-E2E");
    })) << client->standardError();
    const Dictionary clientDocument = readPropertyList(clientSettings / "Tovrin.plist");
    EXPECT_FALSE(clientDocument.objectForKey("remoteAccess").objectForKey("pemCertificate").asString().value_or("").empty());
    std::optional<std::string> clientId;
    ASSERT_TRUE(waitFor([&] { return (clientId = clientOfHub(readPropertyList(settings / "Tovrin.plist"))).has_value(); }));

    // A press on the client reaches the receiver through the hub; the receiver's answer comes
    // back to the client as relay feedback.
    ASSERT_TRUE(pressOnClientUntilTheReceiverHearsIt()) << client->standardError() << hub->standardError();
    // The client takes presses from its own computer only: it never opens the hub's devices to
    // its network.
    const auto foreign = hubNetwork->exec({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "-H",
                                           "Content-Type: application/json", "-d", press(),
                                           "http://" + std::string(kClientAddress) + ":" + std::to_string(port) + "/api/v1/sendcommands"});
    EXPECT_EQ(foreign.output, "403");
    EXPECT_TRUE(waitFor([&] { return clientLogCount("handling hub relay command response for device D-AVR (feedback 4)") > 0; })) << client->standardError();
    EXPECT_EQ(client->standardError().find("refusing"), std::string::npos) << client->standardError();

    // A later start in the client role connects to the hub by itself.
    stop(*client);
    client = startIn(*clientNetwork, clientHome, kClientInterface, {}, false);
    EXPECT_TRUE(waitFor([&] { return clientLogCount("client role: connected to the hub at 10.77.0.1") > 0; }))
        << client->standardError() << clientConnectionLog();
    EXPECT_TRUE(pressOnClientUntilTheReceiverHearsIt()) << client->standardError();

    // The hub restarts: the client sees its sync stream end and connects again by itself (its
    // connection timer tries until the hub answers); presses are relayed again.
    stop(*hub);
    hub = startIn(*hubNetwork, home, kHubInterface, {}, true);
    EXPECT_TRUE(pressOnClientUntilTheReceiverHearsIt(std::chrono::seconds(40))) << client->standardError() << clientConnectionLog();
    // The restarted hub forgot the handset's session: it logs in again.
    const Dictionary session = handsetOnHub({"login", std::to_string(tlsPort), kHandset, phone.stringForKey("authToken").value_or("")}, &output);
    cookie = session.stringForKey("cookie").value_or("");
    ASSERT_FALSE(cookie.empty()) << output;

    // Unpaired on the hub: the client's stream ends (at its next press, which is not run), closed
    // or failed as the hub's socket goes.
    const auto streamEnds = [&] {
        return clientLogCount("handleSyncEventType: kTovrinWebClientEvent_Closed") + clientLogCount("handleSyncEventType: kTovrinWebClientEvent_Error");
    };
    const std::size_t disconnectedBefore = streamEnds();
    const Dictionary unpaired = handsetOnHub({"unpair", std::to_string(tlsPort), cookie, *clientId}, &output);
    EXPECT_EQ(unpaired.objectForKey("status"), Value(200)) << output;
    const std::size_t heard = device->count(kVolumeUp);
    pressOnClient();
    EXPECT_TRUE(waitFor([&] { return streamEnds() > disconnectedBefore; })) << client->standardError();
    EXPECT_EQ(device->count(kVolumeUp), heard);
    // The next start is refused by the hub, or has already dropped the pairing (the hub's notice
    // that this client left its paired devices may come before the stream ends): either way it
    // does not connect.
    stop(*client);
    const std::size_t connectedBefore = clientLogCount("client role: connected to the hub");
    const std::size_t notPairedBefore = clientLogCount("client role: not paired with a hub");
    client = startIn(*clientNetwork, clientHome, kClientInterface, {}, false);
    EXPECT_TRUE(waitFor([&] {
        return client->standardError().find("client role: cannot connect to the hub at 10.77.0.1") != std::string::npos ||
               clientLogCount("client role: not paired with a hub") > notPairedBefore;
    })) << client->standardError() << clientConnectionLog();
    EXPECT_EQ(clientLogCount("client role: connected to the hub"), connectedBefore);
    stop(*client);
    stop(*hub);
}

// Without a terminal and without the hub's fingerprint, or with another one, "--pair" pairs with
// nothing: the agent names the fingerprint the hub presents and ends with status 3.
TEST_F(TwoAgents, AClientThatCannotConfirmTheHubsCertificatePairsWithNothing) {
    const auto hub = startIn(*hubNetwork, home, kHubInterface, {}, true);
    const std::string fingerprint = hubFingerprint();
    ASSERT_FALSE(fingerprint.empty());
    const std::string another(64, '0');
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--pair", kHubAddress}, std::vector<std::string>{"--pair", kHubAddress, "--hub-fingerprint", another}}) {
        auto client = startIn(*clientNetwork, clientHome, kClientInterface, arguments, false);
        const std::optional<int> status = client->waitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(status) << client->standardError();
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 3) << client->standardError();
        EXPECT_NE(client->standardError().find("presents the certificate with SHA-256 fingerprint " + fingerprint), std::string::npos)
            << client->standardError();
    }
    // The hub heard of no client.
    EXPECT_FALSE(clientOfHub(readPropertyList(settings / "Tovrin.plist")));
    stop(*hub);
}

// A hub given its own address by "--pair", with its own fingerprint or without one, is not made a
// client of itself: it names its own fingerprint (the one another agent's "--hub-fingerprint"
// takes), changes nothing and ends with status 3; started again, it is the hub it was.
TEST_F(TwoAgents, AHubAskedToPairWithItselfNamesItsOwnFingerprintAndStaysTheHub) {
    stop(*startIn(*hubNetwork, home, kHubInterface, {}, true));
    const std::string fingerprint = hubFingerprint();
    ASSERT_FALSE(fingerprint.empty());
    const std::string certificate = readText(settings / "TovrinAgent.pem");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--pair", kHubAddress}, std::vector<std::string>{"--pair", kHubAddress, "--hub-fingerprint", fingerprint}}) {
        auto itself = startIn(*hubNetwork, home, kHubInterface, arguments, false);
        const std::optional<int> status = itself->waitForExit(std::chrono::seconds(30));
        ASSERT_TRUE(status) << "still running: " << itself->standardError();
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 3) << itself->standardError();
        EXPECT_NE(itself->standardError().find("the hub at " + std::string(kHubAddress) + " is this agent itself, whose certificate has the "
                                                "SHA-256 fingerprint " + fingerprint),
                  std::string::npos)
            << itself->standardError();
    }
    EXPECT_EQ(readText(settings / "TovrinAgent.pem"), certificate);
    EXPECT_EQ(readPropertyList(settings / "com.tovrin.agent.plist").objectForKey("mastermode").asBool(), std::optional<bool>(true));
    const auto hub = startIn(*hubNetwork, home, kHubInterface, {}, true);
    EXPECT_EQ(hubFingerprint(), fingerprint);
    stop(*hub);
}

// --- A client on another subnet, routed to the hub ---

constexpr const char* kRoutedClientAddress = "10.78.0.2";

// The hub's home network 10.77.0.0/24 and the client's 10.78.0.0/24, joined by a router namespace
// that forwards between them: each side sees the other as outside its own network.
class RoutedAgents : public TwoAgents {
protected:
    void link() override {
        std::string whyNot;
        routerNetwork = NetworkNamespace::create(&whyNot);
        if (!routerNetwork) GTEST_SKIP() << whyNot;
        std::string output;
        for (const auto& [network, interface, routerInterface, address, gateway] :
             {std::tuple{hubNetwork.get(), kHubInterface, "tvr0", kHubAddress, "10.77.0.254"},
              std::tuple{clientNetwork.get(), kClientInterface, "tvr1", kRoutedClientAddress, "10.78.0.254"}}) {
            ASSERT_TRUE(routerNetwork->ip({"link", "add", routerInterface, "type", "veth", "peer", "name", interface, "netns", network->name()},
                                          &output))
                << output;
            ASSERT_TRUE(routerNetwork->ip({"addr", "add", std::string(gateway) + "/24", "brd", "+", "dev", routerInterface}, &output)) << output;
            ASSERT_TRUE(routerNetwork->ip({"link", "set", routerInterface, "up"}, &output)) << output;
            ASSERT_TRUE(network->ip({"addr", "add", std::string(address) + "/24", "brd", "+", "dev", interface}, &output)) << output;
            ASSERT_TRUE(network->ip({"link", "set", interface, "up"}, &output)) << output;
            ASSERT_TRUE(network->ip({"route", "add", "default", "via", gateway, "dev", interface}, &output)) << output;
        }
        const auto forwarding = routerNetwork->exec({"sysctl", "-w", "net.ipv4.ip_forward=1"});
        ASSERT_TRUE(forwarding.succeeded()) << forwarding.output;
    }

    std::size_t hubLogCount(const std::string& line) const {
        const fs::path log = home / "tmp" / "TovrinLog.txt";
        const std::string text = fs::exists(log) ? readText(log) : std::string();
        std::size_t count = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

    std::unique_ptr<NetworkNamespace> routerNetwork;
};

TEST_F(RoutedAgents, AClientFromOutsideTheHomeIsApprovedConfirmsAndKeepsItsEventStreamAndHeartbeat) {
    auto hub = startIn(*hubNetwork, home, kHubInterface, {}, true);
    std::string output;
    const Dictionary phone = handsetOnHub({"pair", std::to_string(tlsPort), kHandset}, &output);
    const std::string cookie = phone.stringForKey("cookie").value_or("");
    ASSERT_FALSE(cookie.empty()) << output;

    std::unique_ptr<AgentProcess> client;
    ASSERT_NO_FATAL_FAILURE(startClientApprovedByHandset(cookie, &client));

    // The client confirms from outside (logging in with the token its approval brought) and only
    // then is it one of the hub's paired devices.
    std::optional<std::string> clientId;
    ASSERT_TRUE(waitFor([&] { return (clientId = clientOfHub(readPropertyList(settings / "Tovrin.plist"))).has_value(); }))
        << client->standardError() << clientConnectionLog();
    EXPECT_EQ(hubLogCount("Failed to find an approved pairing request"), 0u);
    ASSERT_TRUE(waitFor([&] {
        return fs::exists(clientSettings / "Tovrin.plist") &&
               readPropertyList(clientSettings / "Tovrin.plist").stringForKey("home") == std::optional<std::string>("H-E2E");
    })) << client->standardError();

    // From outside the client opens the event stream too, and its heartbeats are answered on it.
    EXPECT_TRUE(waitFor([&] { return clientLogCount("handleEventType: kTovrinWebClientEvent_Opened") > 0; }))
        << client->standardError() << clientConnectionLog();
    EXPECT_TRUE(waitFor([&] { return clientLogCount("starting Remote Access Service heartbeat timer") > 0; })) << clientConnectionLog();
    EXPECT_TRUE(waitFor([&] { return clientLogCount("Handling webservice event with type: 15") > 0; })) << clientConnectionLog();

    // A press on the client reaches the receiver through the hub, and the hub's answers come back.
    ASSERT_TRUE(pressOnClientUntilTheReceiverHearsIt()) << client->standardError() << hub->standardError() << clientConnectionLog();
    EXPECT_EQ(client->standardError().find("Missing authentication token"), std::string::npos) << client->standardError();
    stop(*client);
    stop(*hub);
}

// The pin of the hub's key as a handset's user takes it off the hub (docs/API.md): what curl's
// --pinnedpubkey checks, whatever address the hub is reached at.
std::string hubKeyPin(const fs::path& certificate) {
    std::string output;
    if (!LocalServers::run({"sh", "-c",
                            "openssl x509 -in '" + certificate.string() +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"},
                           &output)) {
        return {};
    }
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) output.pop_back();
    return "sha256//" + output;
}

// A client outside the home asks to pair, a paired handset approves it, it fetches its token and
// logs in, but does not confirm: that login opens the confirmation and nothing else, so it cannot
// press, read the home, open the event stream or approve another device. Once it confirms it is
// listed, and the same login is an ordinary one.
TEST_F(RoutedAgents, AnApprovedClientFromOutsideThatHasNotConfirmedOpensOnlyTheConfirmation) {
    auto hub = startIn(*hubNetwork, home, kHubInterface, {}, true);
    std::string output;
    const Dictionary phone = handsetOnHub({"pair", std::to_string(tlsPort), kHandset}, &output);
    const std::string phoneCookie = phone.stringForKey("cookie").value_or("");
    ASSERT_FALSE(phoneCookie.empty()) << output;
    const std::string pin = hubKeyPin(settings / "TovrinAgent.pem");
    ASSERT_FALSE(pin.empty());

    const std::string base = "https://" + std::string(kHubAddress) + ":" + std::to_string(tlsPort);
    // curl from the outside client, pinning the hub's key; the reply's body, or its status alone.
    const auto curl = [&](std::vector<std::string> arguments, bool statusOnly) {
        std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-k", "--pinnedpubkey", pin};
        if (statusOnly) argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return clientNetwork->exec(argv).output;
    };
    const std::string outsider = "OUTSIDE-1";
    const std::string pairing = R"(request={"device_id": ")" + outsider + R"(", "device_name": "Outside"};type=application/json)";

    // Asked from outside: it waits, and the phone approves it.
    std::string waiting;
    std::string approvalOutput;
    const std::optional<Dictionary> approval =
        approveNextPairingWhile(phoneCookie, [&] { waiting = curl({"-F", pairing, base + "/api/v2/pairdevice"}, false); }, &approvalOutput);
    ASSERT_TRUE(approval) << "the approving handset's sync stream did not open: " << approvalOutput;
    ASSERT_EQ(approval->objectForKey("status"), Value(200)) << approvalOutput << waiting;
    const Dictionary pending =
        JSONSerialization::JSONObjectWithData(Bytes(waiting.begin(), waiting.end())).asDictionary().value_or(Dictionary::make());
    ASSERT_EQ(pending.stringForKey("pairing_status"), std::optional<std::string>("pending")) << waiting;
    const std::string pairingToken = pending.stringForKey("pairing_token").value_or("");

    // Approved: the token comes with the home; the client logs in with it.
    const std::string approved = curl(
        {"-F", R"(request={"device_id": ")" + outsider + R"(", "device_name": "Outside", "pairing_token": ")" + pairingToken + "\"};type=application/json",
         base + "/api/v2/pairdevice"},
        false);
    const std::size_t tokenKey = approved.find("\"auth_token\":\"");
    ASSERT_NE(tokenKey, std::string::npos) << approved.substr(0, 400);
    const std::size_t tokenStart = tokenKey + std::string("\"auth_token\":\"").size();
    const std::string authToken = approved.substr(tokenStart, approved.find('"', tokenStart) - tokenStart);
    const std::string login = clientNetwork
                                  ->exec({"curl", "-s", "-i", "-m", "20", "-k", "--pinnedpubkey", pin, "-H", "Content-Type: application/json", "-d",
                                          R"({"device_id": ")" + outsider + R"(", "auth_token": ")" + authToken + "\"}", base + "/api/v1/login"})
                                  .output;
    const std::size_t cookieStart = login.find("ra=");
    ASSERT_NE(cookieStart, std::string::npos) << login;
    const std::string cookie = "ra=" + login.substr(cookieStart + 3, 32);

    // Not confirmed: 401 everywhere but the confirmation.
    const std::size_t pressesBefore = device->count(kVolumeUp);
    const std::string secondPairing = curl({"-F", R"(request={"device_id": "OUTSIDE-2", "device_name": "Second"};type=application/json)",
                                            base + "/api/v2/pairdevice"},
                                           false);
    const std::string secondTransaction =
        JSONSerialization::JSONObjectWithData(Bytes(secondPairing.begin(), secondPairing.end())).objectForKey("pairing_transaction").asString().value_or("");
    ASSERT_FALSE(secondTransaction.empty()) << secondPairing;
    struct Route {
        std::string what;
        std::vector<std::string> arguments;
    };
    const std::vector<Route> refused = {
        {"a press", {"-H", "Content-Type: application/json", "-d", press(), base + "/api/v1/sendcommands"}},
        {"the home", {base + "/api/v1/config"}},
        {"the event stream",
         {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", base + "/api/v1/stream"}},
        {"a decision",
         {"-H", "Content-Type: application/json", "-d", R"({"pairing_transaction": ")" + secondTransaction + R"(", "approved": "yes"})",
          base + "/api/v1/pairrequest"}},
    };
    for (const Route& route : refused) {
        std::vector<std::string> arguments = {"-H", "Cookie: " + cookie};
        arguments.insert(arguments.end(), route.arguments.begin(), route.arguments.end());
        EXPECT_EQ(curl(arguments, true), "401") << route.what;
    }
    EXPECT_EQ(device->count(kVolumeUp), pressesBefore);
    EXPECT_FALSE(pairedOnDisk(readPropertyList(settings / "Tovrin.plist"), outsider));

    // The confirmation is what it opens; then the client is listed and its login is ordinary.
    const std::string confirmation = R"({"device_id": ")" + outsider + R"(", "pairing_token": ")" + pairingToken + "\"}";
    EXPECT_EQ(curl({"-H", "Cookie: " + cookie, "-H", "Content-Type: application/json", "-d", confirmation, base + "/api/v2/pairconfirm"}, true),
              "200");
    EXPECT_TRUE(waitFor([&] { return pairedOnDisk(readPropertyList(settings / "Tovrin.plist"), outsider); }));
    EXPECT_EQ(curl({"-H", "Cookie: " + cookie, base + "/api/v1/config"}, true), "200");
    EXPECT_FALSE(pairedOnDisk(readPropertyList(settings / "Tovrin.plist"), "OUTSIDE-2"));
    stop(*hub);
}

}  // namespace
