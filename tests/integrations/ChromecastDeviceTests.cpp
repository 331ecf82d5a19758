// The cast plug-in end to end: the application's controller for a cast device drives npm castv2's
// server (a cast device over TLS on loopback) through CONNECT, GET_STATUS, LAUNCH and the 5 s
// heartbeat, and starts every new connection with CONNECT again.

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "integrations/ChromecastPlugin.h"
#include "support/CastDevicePeer.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/URLConnectionTestSupport.h"

namespace {

const std::string kConnect = R"(urn:x-cast:com.google.cast.tp.connection sender-0 receiver-0 {"type":"CONNECT"})";
const std::string kPing = R"(urn:x-cast:com.google.cast.tp.heartbeat sender-0 receiver-0 {"type":"PING"})";

std::string getStatus(int requestId) {
    return R"(urn:x-cast:com.google.cast.receiver sender-0 receiver-0 {"type":"GET_STATUS","requestId":)" + std::to_string(requestId) + "}";
}

class ChromecastDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        device = CastDevicePeer::start(&whyNot);
        if (!device) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", kCodeSetChromecast}, {"brand", "Google"}, {"cat", "Chromecast"}, {"type", 23}, {"method", "gcast"},
             {"codes", Dictionary::make({{".PING INTERNAL", "ping"}, {".STATUS INTERNAL", "status"}, {"POWER ON", "on"}, {"CAST POWER ON", "on"},
                                         {"VOLUME UP", "up"}})},
             {"codeSetMetadata", Dictionary::make({{"ssl", true}})}}))}))));
        record = Dictionary::make({{"uuid", "CAST-1"}, {"name", "Living Room TV"}, {"brand", "Google"}, {"type", 23}, {"method", "gcast"},
                                   {"codesetuuid", kCodeSetChromecast}, {"address", "127.0.0.1"}, {"port", device->port()}});
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}));
        ChromecastPlugin::installIntoLowerLayers();
        controller = TovrinApplication::shared().controllerForDevice(Value(record));
        ASSERT_NE(controller, nullptr);
    }

    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        TovrinApplication::installChromecastPluginMaker(nullptr);
    }

    bool waitForMessages(std::size_t count, double seconds = 10) {
        return waitFor([&] { return device->messages().size() >= count; }, seconds);
    }
    // The messages after the first `from`.
    std::vector<std::string> messagesFrom(std::size_t from) {
        const std::vector<std::string> all = device->messages();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }

    std::unique_ptr<CastDevicePeer> device;
    Dictionary record = Dictionary::make();
    std::shared_ptr<CommandController> controller;
};

}  // namespace

TEST_F(ChromecastDeviceTest, ConnectsAsksForStatusLaunchesAndKeepsTheChannelAlive) {
    LogCapture log;
    controller->sendCommand(".STATUS INTERNAL", record, std::nullopt);
    controller->sendCommand("VOLUME UP", record, std::nullopt);  // no cast request: nothing is sent
    controller->sendCommand("POWER ON", record, std::nullopt);
    ASSERT_TRUE(waitForMessages(3)) << device->output();
    EXPECT_EQ(device->messages(), (std::vector<std::string>{
                                      kConnect, getStatus(42),
                                      R"(urn:x-cast:com.google.cast.receiver sender-0 receiver-0 {"type":"LAUNCH","requestId":43,"appId":"CC1AD845"})"}));
    ASSERT_TRUE(waitFor([&] { return log.text().find("43: receiver status") != std::string::npos; }));
    EXPECT_NE(log.text().find("42: receiver status"), std::string::npos);

    // The heartbeat: a PING 5 s after configuration, answered with a PONG.
    ASSERT_TRUE(waitForMessages(4, 8));
    EXPECT_EQ(device->messages()[3], kPing);
    EXPECT_TRUE(waitFor([&] { return log.text().find("| pong") != std::string::npos; }));
    EXPECT_EQ(device->connections(), 1u);
}

TEST_F(ChromecastDeviceTest, EveryNewConnectionStartsWithConnect) {
    controller->sendCommand(".STATUS INTERNAL", record, std::nullopt);
    ASSERT_TRUE(waitForMessages(2));
    std::size_t seen = 2;
    // Each way a connection can end: the device closes it, announces a frame beyond the limit, or
    // sends a reply the plug-in refuses (the connection engine then closes).
    const std::vector<std::string> endings = {"close", "raw 00100001", "send urn:x-cast:com.google.cast.receiver [1,2]"};
    int requestId = 43;
    for (const std::string& ending : endings) {
        const std::size_t closed = device->disconnections();
        ASSERT_TRUE(device->command(ending));
        ASSERT_TRUE(waitFor([&] { return device->disconnections() > closed; })) << ending;
        // The next command once the hub has seen the end (one sent into a closing socket is the
        // engine's matter, not the plug-in's).
        ASSERT_TRUE(waitFor([&] { return !controller->isOpen(); })) << ending;
        controller->sendCommand(".STATUS INTERNAL", record, std::nullopt);
        ASSERT_TRUE(waitForMessages(seen + 2)) << ending << device->output();
        EXPECT_EQ(messagesFrom(seen), (std::vector<std::string>{kConnect, getStatus(requestId)})) << ending;
        seen += 2;
        ++requestId;
    }
}
