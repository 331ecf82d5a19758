// The Apple TV plug-in behind a real command controller, against a fake Apple TV on loopback
// (tests/fixtures/atv4/fake-apple-tv.py, which speaks varint-framed envelopes): the device-info
// probe on every new connection, and what each kind of reply leads to.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "appletv/ATV4Plugin.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/Format.h"
#include "devices/CommandController.h"
#include "support/ConfigurationFixtures.h"
#include "support/HostControlPeers.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Ties together the device record, the saved pairing state and the stored secret key; the first
// test also hands it to the fake as an argument.
constexpr const char* kDevicePersistent = "D3A0B1C2-0000-4000-8000-0000FA4EA7V4";

// A last line without a line break is returned as well, so text the fake has just begun to write
// can already show up.
std::vector<std::string> pluginDeviceLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// A test calls start, waits for log lines or for events written by the fake, and then inspects
// both. It wraps start in ASSERT_NO_FATAL_FAILURE because a failed ASSERT inside a helper returns
// from the helper alone, and the test would run on without a controller.
class ATV4PluginDeviceTest : public ::testing::Test {
protected:
    // Starts the fake in `mode` and makes the application's controller for it, with this saved
    // pairing state (and secret key).
    void start(std::vector<std::string> mode, const Dictionary& state, const Bytes& secretKey, bool queueCommand = true) {
        std::string whyNot;
        ASSERT_TRUE(LocalServers::havePrograms({"python3"}, &whyNot)) << whyNot;
        events = tempPath("fake-apple-tv-events.txt");
        // Lines left by an earlier run would otherwise be counted as connections and requests of
        // this one.
        std::filesystem::remove(events);
        std::vector<std::string> argv = {"python3", (fixturesDirectory() / "atv4" / "fake-apple-tv.py").string()};
        argv.insert(argv.end(), mode.begin(), mode.end());
        argv.push_back(events.string());
        std::string line;
        // The first line the fake prints is its port number, so once this returns the port for the
        // device record is known.
        fake = PeerProcess::startReportingLine(argv, &line, &whyNot);
        ASSERT_NE(fake, nullptr) << whyNot;
        port = std::stoi(line);
        // A queued command drives the stages on every new connection until the plug-in is ready.
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", kCodeSetAppleTVMediaRemote}, {"brand", "Apple"}, {"cat", "Apple TV"}, {"type", 23}, {"method", "plugin"},
             {"codes", Dictionary::make({{"MENU", "menu"}})}}))}))));
        record = Dictionary::make({{"uuid", "ATV-1"}, {"name", "Den Apple TV"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}, {"method", "plugin"},
                                   {"address", "127.0.0.1"}, {"port", port}, {"persistent", kDevicePersistent}});
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}),
                                {{"state", MutableDictionary::make({{"atv4", MutableDictionary::make({{kDevicePersistent, state}})}})}});
        ATV4Plugin::storeClientLTSK(kDevicePersistent, secretKey);
        ATV4Plugin::installIntoLowerLayers();
        // The configuration, the secret key and the plug-in maker must be in place before this
        // call, since the controller is built from them.
        controller = TovrinApplication::shared().controllerForDevice(Value(record));
        ASSERT_NE(controller, nullptr);
        if (queueCommand) controller->sendCommand("MENU", record, std::nullopt);
    }

    // Runs after failed assertions too. The controllers are closed first, while the fake still
    // exists, and then the maker and the stored key are cleared so that the next test starts
    // without them.
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        TovrinApplication::installATV4PluginMaker(nullptr);
        ATV4Plugin::storeClientLTSK(kDevicePersistent, {});
    }

    std::vector<std::string> deviceEvents() const { return pluginDeviceLines(readText(events)); }
    std::size_t countEvents(const std::string& prefix) const {
        std::size_t count = 0;
        // The comparison adds 1 for a line that starts with the prefix and 0 otherwise. "request"
        // therefore counts requests of every type, "request type=15" the device-info probes alone.
        for (const std::string& line : deviceEvents()) count += line.rfind(prefix, 0) == 0;
        return count;
    }
    bool logShows(const std::string& text, double seconds = 10) {
        return waitFor([&] { return log.text().find(text) != std::string::npos; }, seconds);
    }

    // Members are destroyed in reverse order, so the log outlives the controller and the fake
    // declared after it.
    LogCapture log;
    std::unique_ptr<PeerProcess> fake;
    std::filesystem::path events;
    int port = 0;
    Dictionary record = Dictionary::make();
    std::shared_ptr<CommandController> controller;
};

// The "spid" and "sltk" values are what sets this state apart from the unpaired one below; the
// "muid" and "cpid" are the same in both.
Dictionary pluginDeviceSavedPairing() {
    return Dictionary::make({{"muid", "MESH-UUID-E2E"}, {"cpid", "client-pairing-e2e"}, {"spid", "SERVER-PAIRING-E2E"}, {"sltk", Value(Bytes(32, 0x22))}});
}

Dictionary pluginDeviceNoPairing() { return Dictionary::make({{"muid", "MESH-UUID-E2E"}, {"cpid", "client-pairing-e2e"}}); }

}  // namespace

TEST_F(ATV4PluginDeviceTest, APairedAppleTVSkipsPairingAndGoesOnToLogin) {
    ASSERT_NO_FATAL_FAILURE(start({"same", kDevicePersistent}, pluginDeviceSavedPairing(), Bytes(32, 0x11)));
    ASSERT_TRUE(logShows("pairing state present, assuming paired for now")) << log.text();
    // The reply arrived in two writes; pair-verify follows at once, and this fake answers it with
    // another device-info reply, which the login stage refuses.
    ASSERT_TRUE(logShows("plugin login error")) << log.text();
    // "V M2" belongs to the login stage and "P M2" to pairing, so finding the first without the
    // second shows that pairing was skipped.
    EXPECT_NE(log.text().find("V M2, unexpected sub-message type: 15"), std::string::npos);
    EXPECT_EQ(log.text().find("P M2"), std::string::npos);
    const std::vector<std::string> seen = deviceEvents();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "connect");
    // The identifier after "id=" is not known in advance, so the line is checked in two pieces,
    // before and after it.
    EXPECT_EQ(seen[1].rfind("request type=15 id=", 0), 0u) << seen[1];
    EXPECT_NE(seen[1].find(" muid=MESH-UUID-E2E protocol=1 last=70"), std::string::npos) << seen[1];
    EXPECT_EQ(countEvents("request type=15"), 1u);
    EXPECT_EQ(countEvents("request type=34"), 1u);
}

TEST_F(ATV4PluginDeviceTest, AnotherAppleTVAtTheAddressNeedsPairing) {
    // The saved pairing and key are the same as in the test before; the fake's mode is the
    // difference. The plug-in notices the other identity and goes to pairing, which fails because
    // the fake answers with another device-info reply.
    ASSERT_NO_FATAL_FAILURE(start({"other"}, pluginDeviceSavedPairing(), Bytes(32, 0x11)));
    ASSERT_TRUE(logShows("needs re-pairing")) << log.text();
    ASSERT_TRUE(logShows("plugin pair error")) << log.text();
    EXPECT_NE(log.text().find("P M2, unexpected sub-message type: 15"), std::string::npos);
    EXPECT_NE(log.text().find("server UUID mismatch"), std::string::npos);
}

TEST_F(ATV4PluginDeviceTest, AReplyToAnotherRequestIsAProbeFailure) {
    ASSERT_NO_FATAL_FAILURE(start({"mismatch"}, pluginDeviceNoPairing(), {}));
    ASSERT_TRUE(logShows("plugin probe error")) << log.text();
    // The text stops before the identifier the plug-in really sent, which the test does not know.
    EXPECT_NE(log.text().find("request UUID mismatch (WRONG-IDENTIFIER != "), std::string::npos);
    EXPECT_NE(log.text().find("Code=100"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("P M2"), std::string::npos);
}

TEST_F(ATV4PluginDeviceTest, ASilentAppleTVIsReopenedAndProbedAgain) {
    ASSERT_NO_FATAL_FAILURE(start({"silent"}, pluginDeviceSavedPairing(), Bytes(32, 0x11)));
    ASSERT_TRUE(logShows(stringWithFormat("open: yes, timeouts: 1, reopen: yes, port: %d", port), 15)) << log.text();
    // At least 2, because further timeouts may already have caused more connections by the time
    // the events are read.
    ASSERT_TRUE(waitFor([&] { return countEvents("request") >= 2; }, 10)) << readText(events) << log.text();
    EXPECT_GE(countEvents("connect"), 2u);
    // Each connection's request has its own identifier.
    std::vector<std::string> requests;
    for (const std::string& line : deviceEvents()) {
        // Cutting at " muid=" keeps the type and the identifier, so for two probes a difference
        // can come from the identifier alone.
        if (line.rfind("request", 0) == 0) requests.push_back(line.substr(0, line.find(" muid=")));
    }
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[0], requests[1]);
}

TEST_F(ATV4PluginDeviceTest, ANewConnectionIsProbedWithoutACommandWaiting) {
    // The last argument keeps the MENU command from being queued, so no waiting command can be the
    // reason for the second probe.
    ASSERT_NO_FATAL_FAILURE(start({"silent"}, pluginDeviceSavedPairing(), Bytes(32, 0x11), false));
    ASSERT_TRUE(logShows(stringWithFormat("open: yes, timeouts: 1, reopen: yes, port: %d", port), 15)) << log.text();
    // Nothing is queued: the reopened connection is probed because it opened.
    ASSERT_TRUE(waitFor([&] { return countEvents("request type=15") >= 2; }, 10)) << readText(events) << log.text();
    EXPECT_GE(countEvents("connect"), 2u);
}
