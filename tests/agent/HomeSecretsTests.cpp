// The secrets of a home through the running agent, in a network namespace of its own (it
// announces itself): an older home whose secrets sit in its file, fetched without a login and sent
// back, keeps every one; what a handset fetches holds none that the keychain keeps; a device moved
// by a home client without the cookie takes none of them to its new address; a keychain that is
// missing beside a home that needs it, cannot be written, or is damaged is heard on standard error
// (the journal). And who holds the hub's logins (PairedHandsets): unpairing ends what the handset
// had open, a home posted without the cookie leaves the paired handsets as they are, and an
// unpaired handset's token stays dead.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "activities/ActivityFixtures.h"
#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "net/TovrinMultipartPart.h"
#include "platform/Compression.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/AgentProcess.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Where each secret of the older home is after the round trip: the home's file, or the keychain
// under a service and an account.
struct PlantedSecret {
    const char* value;
    const char* service;  // nullptr: the home's file keeps it
    const char* account;
};

constexpr PlantedSecret kPlanted[] = {
    {"sec-user-a1", nullptr, nullptr},
    {"sec-pin-p2", nullptr, nullptr},
    {"sec-hue-h3", nullptr, nullptr},
    {"sec-cltk-c4", nullptr, nullptr},
    {"sec-pass-a6", DeviceSecrets::passwordService, "D-CAM"},
    {"sec-cookie-c7", DeviceSecrets::cookieService, "D-CAM"},
    {"sec-atoken-t8", DeviceSecrets::accessTokenService, "D-CAM"},
    {"sec-rtoken-t9", DeviceSecrets::refreshTokenService, "D-CAM"},
    {"sec-pms-pass-m10", DeviceSecrets::passwordService, "D-PLAYER"},
    {"sec-pms-token-m11", DeviceSecrets::mediaServerTokenService, "PMS-1"},
};


// A home as an older hub kept it: every kind of secret in the file, none in a keychain.
Value olderHome() {
    const Value camera(Dictionary::make({{"uuid", "D-CAM"}, {"name", "Camera"}, {"address", "127.0.0.1"}, {"auth1", "sec-user-a1"},
                                         {"auth2", "sec-pass-a6"}, {"cookie", "sec-cookie-c7"}, {"pin", "sec-pin-p2"}}));
    const Value player(Dictionary::make({{"uuid", "D-PLAYER"}, {"name", "Player"}, {"codesetuuid", kCodeSetPlexMediaPlayer}}));
    const Value movies(Dictionary::make({{"uuid", "A-MOVIES"}, {"name", "Movies"}, {"open", "D-PLAYER"}, {"pmsPass", "sec-pms-pass-m10"}}));
    const Value room(Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Value(Array::make({camera, player}))},
                                       {"sources", Value(Array::make({movies}))}}));
    const Value state(Dictionary::make(
        {{"token", Dictionary::make({{"D-CAM", Dictionary::make({{"atoken", "sec-atoken-t8"}, {"rtoken", "sec-rtoken-t9"}, {"lasttoken", 5}})}})},
         {"atv4", Dictionary::make({{"P-1", Dictionary::make({{"muid", "M-1"}, {"cltk", "sec-cltk-c4"}})}})},
         {"pms", Dictionary::make({{"PMS-1", Dictionary::make({{"u", "D-PLAYER"},
                                                               {"d", Dictionary::make({{"Address", "127.0.0.1"}, {"MachineIdentifier", "M"},
                                                                                       {"AccessToken", "sec-pms-token-m11"}})}})}})}}));
    return Value(Dictionary::make({{"version", 74}, {"home", "H-SECRETS"}, {"sync", 10}, {"rooms", Value(Array::make({room}))},
                                   {"state", state}, {"hueUsername", "sec-hue-h3"}}));
}


std::string plainURL(const std::string& path) { return "http://127.0.0.1:" + std::to_string(OwnNetworkPorts::web) + path; }
std::string tlsURL(const std::string& path) { return "https://127.0.0.1:" + std::to_string(OwnNetworkPorts::tls) + path; }

// The status of a curl run with "-w %{http_code}" last.
std::string curlStatus(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/curl", "-sS", "--max-time", "20", "-w", "%{http_code}"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = NetworkNamespace::run(command);
    return result.output.size() >= 3 ? result.output.substr(result.output.size() - 3) : result.output;
}

// The text the agent wrote to standard error once `needle` is in it, or all of it at the deadline.
std::string standardErrorWith(const AgentProcess& agent, const std::string& needle) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);  // a bound for a stuck agent only
    std::string text = agent.standardError();
    while (text.find(needle) == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = agent.standardError();
    }
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class HomeSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
        home = fs::path(std::getenv("TOVRIN_HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        settings = home / "data" / "Tovrin Agent";
        fs::create_directories(settings);
    }

    std::unique_ptr<AgentProcess> start() {
        auto agent = std::make_unique<AgentProcess>(home.string(), AgentProcess::Environment{{"TOVRIN_WEB_PORT", std::to_string(OwnNetworkPorts::web)},
                                                                                             {"TOVRIN_WEB_TLS_PORT", std::to_string(OwnNetworkPorts::tls)}});
        EXPECT_NE(agent->firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent->standardError();
        return agent;
    }

    // Started, once its TLS port is up too (it comes once the hub has made its certificate).
    std::unique_ptr<AgentProcess> startServingTLS() {
        auto agent = start();
        for (const auto deadline = Clock::now() + std::chrono::seconds(30);
             curlStatus({"-k", "-o", "/dev/null", tlsURL("/api/v1/config")}) == "000" && Clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return agent;
    }

    static void stop(AgentProcess& agent) {
        agent.signal(SIGTERM);
        const std::optional<int> status = agent.waitForExit(std::chrono::seconds(30));  // a bound for a stuck agent only
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    fs::path home;
    fs::path settings;
};

TEST_F(HomeSecrets, AnOlderHomeFetchedWithoutLoginAndPostedBackKeepsEverySecretAndShowsNone) {
    RUN_INSIDE_OWN_NETWORK();
    writePropertyList(settings / "Tovrin.plist", olderHome());
    const auto agent = start();

    const fs::path copy = home / "stripped.plist.gz";
    ASSERT_EQ(curlStatus({"-o", copy.string(), plainURL("/api/v1/config")}), "200");
    const auto inflated = gzipDecompress(readFile(copy));
    ASSERT_TRUE(inflated);
    const std::string shown = PropertyListSerialization::propertyListWithData(*inflated).description();
    ASSERT_NE(shown.find("D-CAM"), std::string::npos) << shown;
    for (const PlantedSecret& secret : kPlanted) EXPECT_EQ(shown.find(secret.value), std::string::npos) << secret.value;

    ASSERT_EQ(curlStatus({"-o", "/dev/null", "--data-binary", "@" + copy.string(), plainURL("/api/v1/config")}), "200");
    stop(*agent);

    // Each secret where it lives, and only there: the keychain's are no longer in the file.
    const std::string file = Value(readPropertyList(settings / "Tovrin.plist")).description();
    EXPECT_NE(file.find("D-PLAYER"), std::string::npos) << file;
    EXPECT_NE(file.find("lasttoken"), std::string::npos) << file;
    for (const PlantedSecret& secret : kPlanted) {
        if (!secret.service) {
            EXPECT_NE(file.find(secret.value), std::string::npos) << secret.value << " lost from " << file;
            continue;
        }
        EXPECT_EQ(file.find(secret.value), std::string::npos) << secret.value;
        EXPECT_EQ(keptSecret(settings, secret.service, secret.account), std::optional<std::string>(secret.value)) << secret.value;
    }
}

// --- What a paired handset fetches ---

// The head and body of a curl run, with the head's headers.
struct Fetched {
    std::string head;
    Bytes body;
};

Fetched curlFetch(const fs::path& folder, const std::string& name, std::vector<std::string> arguments) {
    const fs::path head = folder / (name + ".head");
    const fs::path body = folder / (name + ".body");
    std::vector<std::string> command = {"/usr/bin/curl", "-sSk", "--max-time", "20", "-D", head.string(), "-o", body.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    NetworkNamespace::run(command);
    return {readText(head), readFile(body)};
}

std::string headerValue(const std::string& head, const std::string& name) {
    std::string lowered = head;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lowered.rfind("\n" + name + ":");
    if (at == std::string::npos) return "";
    const std::size_t start = head.find_first_not_of(' ', at + name.size() + 2);
    return head.substr(start, head.find('\r', start) - start);
}

// The text of a gzip-compressed property list.
std::string packageText(const Bytes& compressed) {
    const auto inflated = gzipDecompress(compressed);
    return inflated ? PropertyListSerialization::propertyListWithData(*inflated).description() : std::string();
}

// One secret of each kind of record the keychain keeps, and where the test finds it kept.
const PlantedSecret kKeychainKinds[] = {
    {"sec-pass-a6", DeviceSecrets::passwordService, "D-CAM"},          // a device's password
    {"sec-cookie-c7", DeviceSecrets::cookieService, "D-CAM"},          // a paired device's cookie
    {"sec-atoken-t8", DeviceSecrets::accessTokenService, "D-CAM"},     // a token entry's access token
    {"sec-rtoken-t9", DeviceSecrets::refreshTokenService, "D-CAM"},    // and its refresh token
    {"sec-pms-pass-m10", DeviceSecrets::passwordService, "D-PLAYER"},  // a media server's password
    {"sec-pms-token-m11", DeviceSecrets::mediaServerTokenService, "PMS-1"},  // a server record's token
};

// A handset's login: the status of POST /api/v1/login and the cookie it set ("ra=...", empty
// without one).
struct Login {
    std::string status;
    std::string cookie;
};

Login logIn(const fs::path& folder, const std::string& deviceId, const std::string& authToken) {
    const std::string login = R"({"device_id":")" + deviceId + R"(","auth_token":")" + authToken + R"("})";
    const Fetched session = curlFetch(folder, "login-" + deviceId, {"-H", "Content-Type: application/json", "--data-binary", login, tlsURL("/api/v1/login")});
    const std::string setCookie = headerValue(session.head, "set-cookie");
    const std::size_t start = setCookie.find("ra=");
    return {session.head.size() >= 12 ? session.head.substr(9, 3) : "", start == std::string::npos ? "" : setCookie.substr(start, setCookie.find(';', start) - start)};
}

// A handset's pairing, as handsets send it (curl -F): the reply's JSON (the response part of an
// approved one), the home it came with as text, and, once approved, its confirmation and login.
struct Pairing {
    Dictionary reply = Dictionary::make();
    std::string config;
    Login login;
};

Pairing pairHandset(const fs::path& folder, const std::string& deviceId) {
    const Fetched paired = curlFetch(folder, "pair-" + deviceId, {"-F", R"(request={"device_id":")" + deviceId + R"(","device_name":"Handset"};type=application/json)",
                                                                  tlsURL("/api/v2/pairdevice")});
    Pairing pairing;
    std::optional<std::string> boundary;
    if (!TovrinMultipartPart::isMultipartContentType(headerValue(paired.head, "content-type"), &boundary)) {
        pairing.reply = JSONSerialization::JSONObjectWithData(paired.body).asDictionary().value_or(Dictionary::make());
        return pairing;
    }
    for (const TovrinMultipartPart& part : TovrinMultipartPart::decodePartsWithData(paired.body, *boundary).value_or(std::vector<TovrinMultipartPart>())) {
        std::optional<Dictionary> attributes;
        part.decodedHeaderValue("content-disposition", &attributes);
        const std::string name = attributes ? attributes->stringForKey("name").value_or("") : "";
        const Bytes body = part.decodedBody().value_or(Bytes());
        if (name.find("response") != std::string::npos) pairing.reply = JSONSerialization::JSONObjectWithData(body).asDictionary().value_or(Dictionary::make());
        if (name.find("config") != std::string::npos) pairing.config = packageText(body);
    }
    if (pairing.reply.stringForKey("pairing_status") != std::optional<std::string>("approved")) return pairing;
    const std::string confirm = R"({"device_id":")" + deviceId + R"(","pairing_token":")" + pairing.reply.stringForKey("pairing_token").value_or("") + R"("})";
    curlFetch(folder, "confirm-" + deviceId, {"-H", "Content-Type: application/json", "--data-binary", confirm, tlsURL("/api/v2/pairconfirm")});
    pairing.login = logIn(folder, deviceId, pairing.reply.stringForKey("auth_token").value_or(""));
    return pairing;
}

// A handset that pairs gets the home in the pairing reply, and fetches it with its login cookie:
// both are whole (a user name is there) but hold none of the passwords and tokens the keychain keeps.
TEST_F(HomeSecrets, APairedHandsetsHomeHoldsNoSecretTheKeychainKeeps) {
    RUN_INSIDE_OWN_NETWORK();
    writePropertyList(settings / "Tovrin.plist", olderHome());
    const auto agent = startServingTLS();

    const Pairing paired = pairHandset(home, "PHONE-1");
    ASSERT_EQ(paired.reply.stringForKey("pairing_status"), std::optional<std::string>("approved")) << Value(paired.reply).description();
    ASSERT_FALSE(paired.login.cookie.empty());
    const std::string fetched = packageText(curlFetch(home, "fetch", {"-H", "Cookie: " + paired.login.cookie, plainURL("/api/v1/config")}).body);
    stop(*agent);

    for (const auto& [name, text] : {std::pair{"the pairing reply's config", paired.config}, std::pair{"GET /api/v1/config with the cookie", fetched}}) {
        SCOPED_TRACE(name);
        ASSERT_NE(text.find("sec-user-a1"), std::string::npos) << "not the whole home: " << text;
        for (const PlantedSecret& secret : kKeychainKinds) EXPECT_EQ(text.find(secret.value), std::string::npos) << secret.value;
    }
    for (const PlantedSecret& secret : kKeychainKinds) {
        EXPECT_EQ(keptSecret(settings, secret.service, secret.account), std::optional<std::string>(secret.value)) << secret.value;
    }
}

// A home that needs its keychain (a paired handset, tokens that moved) finds none beside it.
TEST_F(HomeSecrets, AMissingKeychainBesideAHomeThatNeedsItIsHeard) {
    RUN_INSIDE_OWN_NETWORK();
    writePropertyList(settings / "Tovrin.plist",
                      Value(Dictionary::make({{"version", 74}, {"home", "H-MOVED"}, {"rooms", Array::make()},
                                              {"state", Dictionary::make({{"token", Dictionary::make({{"D-1", Dictionary::make({{"lasttoken", 5}})}})}})}})));
    const auto agent = start();
    const std::string path = (settings / Keychain::fileName).string();
    const std::string heard = "Keychain: " + path + " is missing: the secrets the home expects";
    const std::string errors = standardErrorWith(*agent, heard);
    EXPECT_EQ(occurrences(errors, heard), 1u) << errors;
    stop(*agent);
}

// A damaged keychain keeps its handling: set aside, reported, and an empty one made.
TEST_F(HomeSecrets, ADamagedKeychainIsSetAsideAndHeard) {
    RUN_INSIDE_OWN_NETWORK();
    writePropertyList(settings / "Tovrin.plist", olderHome());
    writeText(settings / Keychain::fileName, "no property list");
    const auto agent = start();
    const std::string errors = standardErrorWith(*agent, "the stored secrets are reset");
    EXPECT_NE(errors.find("Keychain: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("the stored secrets are reset"), std::string::npos) << errors;
    stop(*agent);
    bool setAside = false;
    for (const auto& entry : fs::directory_iterator(settings)) setAside = setAside || entry.path().filename().string().rfind("Keychain.plist.corrupt-", 0) == 0;
    EXPECT_TRUE(setAside);
    EXPECT_EQ(keptSecret(settings, DeviceSecrets::passwordService, "D-CAM"), std::optional<std::string>("sec-pass-a6"));  // moved into the new one
}

// A keychain that cannot be written: the secrets a posted home brings stay in it, and the journal
// hears of the keychain once, however many writes fail.
TEST_F(HomeSecrets, AKeychainThatCannotBeWrittenIsHeardOnceAndLosesNothing) {
    RUN_INSIDE_OWN_NETWORK();
    std::string whyNot;
    const auto disk = SmallDisk::mount(settings, 1024 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    const auto agent = start();

    ASSERT_TRUE(disk->setReadOnly(true));
    const auto package = PropertyListSerialization::dataWithPropertyList(Value(Dictionary::make({{"config", olderHome()}})), PropertyListFormat::Binary);
    ASSERT_TRUE(package);
    const fs::path posted = home / "posted.plist.gz";
    writeFile(posted, *gzipCompress(*package));
    for (int i = 0; i < 2; ++i) curlStatus({"-o", "/dev/null", "--data-binary", "@" + posted.string(), plainURL("/api/v1/config")});

    const std::string heard = "Keychain: cannot write " + (settings / Keychain::fileName).string();
    const std::string errors = standardErrorWith(*agent, heard);
    EXPECT_EQ(occurrences(errors, heard), 1u) << errors;
    ASSERT_TRUE(disk->setReadOnly(false));
    stop(*agent);
    // What could not move stayed in the home: the saved file has it (the save waited for the disk).
    const std::string file = Value(readPropertyList(settings / "Tovrin.plist")).description();
    for (const PlantedSecret& secret : kPlanted) {
        if (!secret.service) continue;
        EXPECT_TRUE(file.find(secret.value) != std::string::npos || keptSecret(settings, secret.service, secret.account) == secret.value)
            << secret.value << " is neither in " << file << " nor in the keychain";
    }
}

// --- A device moved by a home client without the cookie ---

constexpr const char* kReceiverUUID = "D-AVR";
// A code naming every credential a command can carry, and the device's answer to each line.
constexpr const char* kLeakCode = "LEAK $AUTH1$ $AUTH2$ $HUEID$ $WSSUSERTOKEN$";
constexpr const char* kReceiverUser = "sec-user-a1";
constexpr const char* kReceiverPassword = "sec-pass-a6";
constexpr const char* kHueUser = "sec-hue-h3";

// A home whose receiver logs in with a user and a password on each line it opens, as soon as it is
// open, beside a second, empty room; and the receiver's code set.
void installReceiverHome(const fs::path& settings, std::uint16_t receiverPort) {
    fs::create_directories(settings);
    const Value receiver(Dictionary::make({{"uuid", kReceiverUUID}, {"name", "Receiver"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "lineio-crlf"},
                                           {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(receiverPort)}, {"codesetuuid", "AVR-CS"},
                                           {"auth1", kReceiverUser}, {"auth2", kReceiverPassword}}));
    const Array rooms = Array::make({Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make({receiver})}}),
                                     Dictionary::make({{"uuid", "R-2"}, {"name", "Den"}, {"devices", Array::make()}})});
    writePropertyList(settings / "Tovrin.plist",
                      Value(Dictionary::make({{"version", 74}, {"home", "H-MOVED"}, {"sync", 10}, {"rooms", rooms}, {"hueUsername", kHueUser}})));
    const Value codeSet(Dictionary::make({{"uuid", "AVR-CS"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "ip"},
                                          {"codes", Dictionary::make({{"LEAK", kLeakCode}, {".AUTH FORMAT", "parse"}})}}));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({codeSet})));
}

// The receiver's "LEAK", pressed from the home network.
std::string pressLeak() {
    const std::string press = std::string(R"({"commands": [{"type": "command", "params": {"command": "LEAK", "device": ")") + kReceiverUUID + R"("}}]})";
    return curlStatus({"-o", "/dev/null", "-H", "Content-Type: application/json", "--data-binary", press, plainURL("/api/v1/sendcommands")});
}

// What a device received, once its "LEAK" line has come (or at the deadline), as one text.
std::string receivedOnceLeaked(const LineDevice& device) {
    const auto leaked = [&] {
        const auto lines = device.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("LEAK", 0) == 0; });
    };
    for (const auto deadline = Clock::now() + std::chrono::seconds(30); !leaked() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string text;
    for (const std::string& line : device.lines()) text += line + "\n";
    return text;
}

// A fetched home (gzip-compressed package) with its "config" changed by `edit`, compressed again.
Bytes editedHome(const Bytes& fetched, const std::function<void(MutableDictionary& config)>& edit) {
    const auto inflated = gzipDecompress(fetched);
    MutableDictionary package = inflated ? PropertyListSerialization::propertyListWithData(*inflated).deepMutableCopy().asMutableDictionary().value_or(MutableDictionary::make())
                                         : MutableDictionary::make();
    MutableDictionary config = package.objectForKey("config").asMutableDictionary().value_or(MutableDictionary::make());
    edit(config);
    package.setObject(config, "config");
    const auto plist = PropertyListSerialization::dataWithPropertyList(Value(package), PropertyListFormat::Binary);
    return plist ? gzipCompress(*plist).value_or(Bytes()) : Bytes();
}

// GET /api/v1/config, edited, posted back with the same credentials (a cookie header, or none).
std::string postEditedHome(const fs::path& folder, const std::string& cookie, const std::function<void(MutableDictionary& config)>& edit) {
    std::vector<std::string> credentials;
    if (!cookie.empty()) credentials = {"-H", "Cookie: " + cookie};
    std::vector<std::string> fetch = credentials;
    fetch.push_back(plainURL("/api/v1/config"));
    const fs::path posted = folder / "posted.plist.gz";
    writeFile(posted, editedHome(curlFetch(folder, "fetched", fetch).body, edit));
    std::vector<std::string> post = {"-o", "/dev/null", "--data-binary", "@" + posted.string()};
    post.insert(post.end(), credentials.begin(), credentials.end());
    post.push_back(plainURL("/api/v1/config"));
    return curlStatus(post);
}

// A home client without the cookie fetches the home (without its secrets), points the receiver at a
// listener of its own (changing its port in place, or putting a record of its uuid into another
// room) and posts the home back: on the next press the listener hears no credential, and the
// keychain no longer holds the receiver's password. The same move made with a paired owner's
// cookie keeps them: the owner moved the device on purpose. The home's Hue user goes to no device
// but a Hue bridge.
TEST_F(HomeSecrets, ADeviceMovedWithoutTheCookieTakesNoSecretToItsNewAddress) {
    RUN_INSIDE_OWN_NETWORK();
    const struct {
        const char* name;
        bool intoAnotherRoom;
        bool withCookie;
    } rows[] = {
        {"its port changed, without the cookie", false, false},
        {"its uuid moved into another room, without the cookie", true, false},
        {"its port changed by a paired owner, with the cookie", false, true},
    };
    const fs::path base = home;
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(row.name);
        home = base / std::to_string(index);
        settings = home / "data" / "Tovrin Agent";
        LineDevice receiver;
        LineDevice listener;
        receiver.reply = listener.reply = [](const std::string&) { return std::string("OK\r"); };
        // Through the devices' lock, which their threads take at every turn: they read the answer set.
        for (const LineDevice* device : {&receiver, &listener}) (void)device->connections();
        installReceiverHome(settings, receiver.port());
        const auto agent = startServingTLS();

        // Where the receiver is, its credentials go with the press.
        ASSERT_EQ(pressLeak(), "200");
        const std::string atReceiver = receivedOnceLeaked(receiver);
        for (const char* secret : {kReceiverUser, kReceiverPassword}) EXPECT_NE(atReceiver.find(secret), std::string::npos) << secret << " in " << atReceiver;

        const std::string cookie = row.withCookie ? pairHandset(home, "PHONE-OWNER").login.cookie : "";
        ASSERT_EQ(cookie.empty(), !row.withCookie);
        const std::string posted = postEditedHome(home, cookie, [&](MutableDictionary& config) {
            MutableArray rooms = config.objectForKey("rooms").asMutableArray().value_or(MutableArray::make());
            MutableArray living = rooms.objectAtIndex(0).objectForKey("devices").asMutableArray().value_or(MutableArray::make());
            MutableDictionary moved = living.objectAtIndex(0).mutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
            moved.setObject(static_cast<std::int64_t>(listener.port()), "port");
            if (!row.intoAnotherRoom) {
                living.replaceObjectAtIndex(0, moved);
                return;
            }
            living.removeObjectAtIndex(0);
            MutableArray den = rooms.objectAtIndex(1).objectForKey("devices").asMutableArray().value_or(MutableArray::make());
            den.addObject(moved);
        });
        ASSERT_EQ(posted, "200");
        ASSERT_EQ(pressLeak(), "200");
        const std::string atListener = receivedOnceLeaked(listener);
        stop(*agent);

        ASSERT_NE(atListener.find("LEAK"), std::string::npos) << "the press did not reach the listener";
        for (const char* secret : {kReceiverUser, kReceiverPassword}) {
            EXPECT_EQ(atListener.find(secret) != std::string::npos, row.withCookie) << secret << " in " << atListener;
        }
        EXPECT_EQ(atListener.find(kHueUser), std::string::npos) << atListener;
        EXPECT_EQ(keptSecret(settings, DeviceSecrets::passwordService, kReceiverUUID),
                  row.withCookie ? std::optional<std::string>(kReceiverPassword) : std::nullopt);
    }
}

// --- Who holds the hub's logins ---

class PairedHandsets : public HomeSecrets {
protected:
    void SetUp() override {
        HomeSecrets::SetUp();
        if (IsSkipped()) return;
        std::string whyNot;
        if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
        if (!fs::exists(LocalServers::testsDirectory() + "/node/node_modules/ws")) GTEST_SKIP() << "the ws package is not installed (tests/node/install installs it)";
        writePropertyList(settings / "Tovrin.plist",
                          Value(Dictionary::make({{"version", 74}, {"home", "H-PAIRED"}, {"sync", 10},
                                                  {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make()}})})}})));
    }

    // The node handset of the end-to-end tests in a mode of end_to_end_handset.js, against the
    // hub's TLS port; its JSON line.
    static Dictionary nodeHandset(const std::string& mode, const std::vector<std::string>& arguments, std::string* output) {
        std::vector<std::string> command = {"/usr/bin/env", "node", LocalServers::testsDirectory() + "/agent/end_to_end_handset.js", mode,
                                            std::to_string(OwnNetworkPorts::tls)};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto result = NetworkNamespace::run(command, {{"NODE_PATH", LocalServers::testsDirectory() + "/node/node_modules"}});
        *output = result.output;
        const std::size_t line = result.output.rfind("\n{");
        const std::string json = result.output.substr(line == std::string::npos ? 0 : line + 1);
        return JSONSerialization::JSONObjectWithData(Bytes(json.begin(), json.end())).asDictionary().value_or(Dictionary::make());
    }

    // PHONE-E, the hub's first handset, and TABLET-F, approved at once: PHONE-E lets every later
    // pairing be approved so.
    struct TwoHandsets {
        Pairing phone;
        Pairing tablet;
    };
    TwoHandsets pairTwoHandsets() {
        TwoHandsets handsets{paired("PHONE-E"), {}};
        EXPECT_EQ(curlStatus({"-o", "/dev/null", "-X", "POST", "-H", "X-Tovrin-Auto-Approve-Pairing-Requests: 1", "-H",
                              "Cookie: " + handsets.phone.login.cookie, plainURL("/api/v1/settings")}),
                  "200");
        handsets.tablet = paired("TABLET-F");
        return handsets;
    }

    static std::string unpair(const std::string& deviceId, const std::string& cookie) {
        return curlStatus({"-k", "-o", "/dev/null", "-X", "DELETE", "-H", "Cookie: " + cookie, tlsURL("/api/v1/pairdevice?device_id=" + deviceId)});
    }

    Pairing paired(const std::string& deviceId) {
        Pairing pairing = pairHandset(home, deviceId);
        EXPECT_EQ(pairing.reply.stringForKey("pairing_status"), std::optional<std::string>("approved")) << Value(pairing.reply).description();
        EXPECT_EQ(pairing.login.status, "200");
        return pairing;
    }
};

// A handset's event stream and sync stream are open when another handset unpairs it: the hub
// closes both at once, without waiting for the handset to send anything, and the handset's cookie
// opens nothing more. The other handset stays logged in: its sync stream still answers.
TEST_F(PairedHandsets, UnpairingClosesTheHandsetsStreamsAtOnceAndLeavesTheOthersLoggedIn) {
    RUN_INSIDE_OWN_NETWORK();
    const auto agent = startServingTLS();
    const auto [phone, tablet] = pairTwoHandsets();

    const fs::path ready = home / "streams-ready";
    const std::string cookieValue = phone.login.cookie.substr(3);
    Dictionary listened = Dictionary::make();
    std::string listenedOutput;
    std::thread listening([&] { listened = nodeHandset("streams", {cookieValue, ready.string()}, &listenedOutput); });
    for (const auto deadline = Clock::now() + std::chrono::seconds(20); !fs::exists(ready) && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool opened = fs::exists(ready);
    const std::string unpaired = unpair("PHONE-E", tablet.login.cookie);
    listening.join();
    ASSERT_TRUE(opened) << listenedOutput;
    EXPECT_EQ(unpaired, "200");

    EXPECT_EQ(listened.objectForKey("event").objectForKey("closed"), Value(true)) << listenedOutput;
    EXPECT_EQ(listened.objectForKey("sync").objectForKey("closed"), Value(true)) << listenedOutput;
    EXPECT_FALSE(listened.objectForKey("timeout")) << listenedOutput;
    EXPECT_EQ(curlStatus({"-k", "-o", "/dev/null", "-H", "Cookie: " + phone.login.cookie, tlsURL("/api/v1/pairrequest?pairing_transaction=x")}), "401");
    EXPECT_NE(logIn(home, "PHONE-E", phone.reply.stringForKey("auth_token").value_or("")).status, "200");

    std::string output;
    const Dictionary pong = nodeHandset("syncping", {tablet.login.cookie.substr(3)}, &output);
    EXPECT_EQ(pong.objectForKey("reply").objectForKey("type"), Value(8)) << output;
    stop(*agent);
}

// A home client without the cookie fetches the home, empties its paired handsets and posts it back
// (200): the hub keeps its handsets, so the next handset that asks is not the "first" one and waits
// for a decision, and the paired one still logs in.
TEST_F(PairedHandsets, AHomePostedWithoutTheCookieLeavesThePairedHandsetsAsTheyAre) {
    RUN_INSIDE_OWN_NETWORK();
    const auto agent = startServingTLS();
    const Pairing phone = paired("PHONE-E");

    EXPECT_EQ(postEditedHome(home, "", [](MutableDictionary& config) {
                  config.setObject(Dictionary::make({{"enabled", true}, {"pairedDevices", Array::make()}}), "remoteAccess");
              }),
              "200");
    const Pairing stranger = pairHandset(home, "PHONE-STRANGER");
    EXPECT_EQ(stranger.reply.stringForKey("pairing_status"), std::optional<std::string>("pending")) << Value(stranger.reply).description();
    EXPECT_EQ(logIn(home, "PHONE-E", phone.reply.stringForKey("auth_token").value_or("")).status, "200");
    stop(*agent);

    const Array pairedDevices = readPropertyList(settings / "Tovrin.plist").objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make());
    ASSERT_EQ(pairedDevices.count(), 1u);
    EXPECT_EQ(pairedDevices.objectAtIndex(0).objectForKey("deviceId"), Value("PHONE-E"));
}

// A paired handset's change over its sync stream that deletes the other handset's entry and sets
// a list of its own is taken for all but the list: the room is renamed, both handsets stay
// paired, and the other one still logs in.
TEST_F(PairedHandsets, AHandsetsSyncedChangeLeavesThePairedHandsetsAsPairingMadeThem) {
    RUN_INSIDE_OWN_NETWORK();
    const auto agent = startServingTLS();
    const auto [phone, tablet] = pairTwoHandsets();
    std::string output;
    const Dictionary synced = nodeHandset(
        "sync",
        {tablet.login.cookie.substr(3),
         R"({"item_granules":[{"path":"tovrin{rooms}[0]{name}","operation":1,"dataValue":"Den"},)"
         R"({"path":"tovrin{remoteAccess}{pairedDevices}[0]","operation":3},)"
         R"({"path":"tovrin{remoteAccess}{pairedDevices}","operation":1,"dataValue":[{"deviceId":"TABLET-F","deviceName":"Handset"}]}],)"
         R"("hash_set":[],"last_config_sync_id":1000000})"},
        &output);
    EXPECT_EQ(synced.objectForKey("reply").objectForKey("type"), Value(4)) << output;
    EXPECT_EQ(logIn(home, "PHONE-E", phone.reply.stringForKey("auth_token").value_or("")).status, "200");
    stop(*agent);

    const Dictionary onDisk = readPropertyList(settings / "Tovrin.plist");
    EXPECT_EQ(onDisk.objectForKey("rooms").objectAtIndex(0).objectForKey("name"), Value("Den"));
    std::vector<std::string> listed;
    for (const Value& device : onDisk.objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make()))
        listed.push_back(device.objectForKey("deviceId").asString().value_or(""));
    EXPECT_EQ(listed, (std::vector<std::string>{"PHONE-E", "TABLET-F"}));
}

// An unpaired handset's token opens nothing again: a paired owner's home whose paired list names
// only the unpaired handset leaves the list as pairing and unpairing made it (neither lists the one
// nor drops the other), and the old token does not log in. Paired again, it does, with its new token; the handsets never
// unpaired keep theirs. (That the token stays dead even where the list names it again is
// AuthenticatorRevocations'.)
TEST_F(PairedHandsets, AnUnpairedHandsetsTokenStaysDeadAndAPostedHomeDoesNotListItAgain) {
    RUN_INSIDE_OWN_NETWORK();
    const auto agent = startServingTLS();
    const auto [phone, tablet] = pairTwoHandsets();
    ASSERT_EQ(unpair("PHONE-E", tablet.login.cookie), "200");

    EXPECT_EQ(postEditedHome(home, tablet.login.cookie, [](MutableDictionary& config) {
                  MutableDictionary remoteAccess = config.objectForKey("remoteAccess").asMutableDictionary().value_or(MutableDictionary::make());
                  remoteAccess.setObject(Array::make({Dictionary::make({{"deviceId", "PHONE-E"}, {"deviceName", "Handset"}})}), "pairedDevices");
                  config.setObject(remoteAccess, "remoteAccess");
              }),
              "200");
    const auto pairedIn = [](const Value& config) {
        std::vector<std::string> listed;
        for (const Value& device : config.objectForKey("remoteAccess").objectForKey("pairedDevices").asArray().value_or(Array::make())) {
            listed.push_back(device.objectForKey("deviceId").asString().value_or(""));
        }
        return listed;
    };
    std::vector<std::string> listedAfterThePost;
    postEditedHome(home, tablet.login.cookie, [&](MutableDictionary& config) { listedAfterThePost = pairedIn(Value(config)); });
    EXPECT_EQ(listedAfterThePost, std::vector<std::string>{"TABLET-F"});
    EXPECT_EQ(logIn(home, "PHONE-E", phone.reply.stringForKey("auth_token").value_or("")).status, "400");
    EXPECT_EQ(logIn(home, "TABLET-F", tablet.reply.stringForKey("auth_token").value_or("")).status, "200");

    const Pairing again = paired("PHONE-E");
    EXPECT_NE(again.reply.stringForKey("auth_token"), phone.reply.stringForKey("auth_token"));
    stop(*agent);
    EXPECT_EQ(pairedIn(readPropertyList(settings / "Tovrin.plist")), (std::vector<std::string>{"TABLET-F", "PHONE-E"}));
}

}  // namespace
