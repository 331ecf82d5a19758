// Commands relayed through the hub: a client hands a device's command to its sync event stream,
// the hub runs it on a device of its own home (a loopback fake device) and throttles feedback
// polls that come faster than their period.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "devices/CommandController.h"
#include "devices/FakeDevices.h"
#include "net/URLConnectionQueue.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "sync/RelayCommandTiming.h"
#include "sync/TovrinSyncService.h"

namespace {

// Drives the relay from both ends inside one process. In the hub role, events go straight into
// TovrinSyncService and the result is read from what a loopback fake device received; in the
// client role, a recording transport or relay takes the hub's place. The application,
// configuration, defaults and timing store are shared by the whole process, so the fixture
// installs a one-device home before a test and undoes roles, transport and home after it. Hub-side
// tests call becomeHub() before receive().
class HubRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake device is a member, so it already has its port when the record is built. The
        // client test passes this same record to the controller.
        record = Dictionary::make({{"uuid", "DEV-RELAY"}, {"name", "Box"}, {"method", "binary"}, {"address", "127.0.0.1"},
                                   {"port", static_cast<std::int64_t>(fake.port())}});
        installHubConfiguration(
            MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make({record})}})}));
        // The timing store outlives a test: leftover entries would throttle the first poll or
        // upset the exact counts.
        RelayCommandTiming::shared().removeAll();
    }
    void TearDown() override {
        // The transport lambda captures locals of a test body by reference, so it must not stay
        // installed.
        HubSyncConnection::setTransportForTesting(nullptr);
        // Closed here while the fake device still exists; members are destroyed after TearDown.
        TovrinApplication::shared().closeAllControllers();
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
        TovrinApplication::shared().setTovrinAgent(false);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        RelayCommandTiming::shared().removeAll();
    }
    static void becomeHub() {
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    }
    // The inner "params" carries what the throttle looks at ("param", "param2", "fbFreq"); the
    // outer one is the command itself.
    static Dictionary request(const std::string& device, const std::string& name, const std::string& code, const Value& params = Value::null()) {
        return Dictionary::make({{"type", TovrinSyncService::eventHubRelayCommandRequest},
                                 {"params", Dictionary::make({{"device_uuid", device},
                                                              {"command_name", name},
                                                              {"raw_command", code},
                                                              {"refresh_code", Value::null()},
                                                              {"end_code", Value::null()},
                                                              {"delay", 0},
                                                              {"repeat", 0},
                                                              {"toggle_power", false},
                                                              {"hub_relay", true},
                                                              {"params", params}})}});
    }
    static void receive(const Dictionary& event) { TovrinSyncService::shared().receivedEventDict(event, nullptr, nullptr); }

    FakeDevice fake;
    Dictionary record = Dictionary::make();
};

TEST_F(HubRelay, TheHubRunsARelayedCommandOnlyOnADeviceOfItsOwnHome) {
    becomeHub();
    LogCapture log;
    // The two bad requests go first: received() gathers everything sent, so "PWR1" alone shows
    // that no "NOPE" came before it.
    receive(request("DEV-ELSEWHERE", "POWER", "NOPE"));
    receive(request("DEV-RELAY", "", "NOPE"));
    receive(request("DEV-RELAY", "POWER", "PWR1"));
    EXPECT_TRUE(runUntil([&] { return fake.received() == "PWR1"; })) << fake.received();
    EXPECT_TRUE(log.logged("relay command for missing device DEV-ELSEWHERE, dropping"));
    EXPECT_TRUE(log.logged("relay command missing name"));
}

TEST_F(HubRelay, FeedbackPollsFasterThanTheirPeriodAreDropped) {
    becomeHub();
    // With a period of 10, the polls below all fall into one period.
    const Dictionary poll = Dictionary::make({{"param", "Q"}, {"fbFreq", 10}});
    receive(request("DEV-RELAY", "STATUS", "S1", poll));
    // The same poll again, with another priority: too early.
    receive(request("DEV-RELAY", "STATUS", "S2", Dictionary::make({{"param", "Q"}, {"fbFreq", 10}, {"priority", 1}})));
    // Another identifying param is another command; a command without a period is never held back.
    receive(request("DEV-RELAY", "STATUS", "S3", Dictionary::make({{"param", "Q"}, {"param2", "Z"}, {"fbFreq", 10}})));
    receive(request("DEV-RELAY", "POWER", "P1"));
    receive(request("DEV-RELAY", "POWER", "P2"));
    // S2 is missing because its name and "param" match S1; "priority" does not make it a different
    // command.
    EXPECT_TRUE(runUntil([&] { return fake.received() == "S1S3P1P2"; })) << fake.received();
    // One entry for Q and one for Q with Z. The POWER commands have no period and leave no entry.
    EXPECT_EQ(RelayCommandTiming::shared().count(), 2u);
}

TEST_F(HubRelay, TheTimingStoreStaysBounded) {
    RelayCommandTiming& timing = RelayCommandTiming::shared();
    // Ten names more than fit, so "POLL 0" to "POLL 9" must give way.
    for (std::size_t i = 0; i < RelayCommandTiming::maximumEntries + 10; ++i) {
        EXPECT_FALSE(timing.shouldThrottle("POLL " + std::to_string(i), std::nullopt, "DEV-RELAY", 10.0));
    }
    EXPECT_EQ(timing.count(), RelayCommandTiming::maximumEntries);
    // The last index stored is maximumEntries + 9; it is still remembered, so its repeat comes too
    // early.
    EXPECT_TRUE(timing.shouldThrottle("POLL " + std::to_string(RelayCommandTiming::maximumEntries + 9), std::nullopt, "DEV-RELAY", 10.0));
    EXPECT_FALSE(timing.command("POLL 0", std::nullopt, "DEV-RELAY"));  // the oldest went first
    // An empty name is neither throttled nor stored.
    EXPECT_FALSE(timing.shouldThrottle("", std::nullopt, "DEV-RELAY", 10.0));
    EXPECT_FALSE(timing.command("", std::nullopt, "DEV-RELAY"));
}

TEST_F(HubRelay, AClientHandsItsCommandsToTheHubOnceItsStreamIsOpen) {
    // The client role: without a stream to the hub the device is reached directly.
    const auto controller = TovrinApplication::shared().controllerForDevice(Value(record));
    ASSERT_TRUE(controller);
    controller->sendRawCommand(Value("DIRECT"), Value(), Value(), std::string("POWER"), record, {}, std::nullopt);
    // Waiting here settles the direct send before the transport is installed; the last check
    // compares against the same text.
    ASSERT_TRUE(runUntil([&] { return fake.received() == "DIRECT"; })) << fake.received();

    std::mutex mutex;
    std::vector<std::pair<std::int64_t, Dictionary>> sent;
    HubSyncConnection::setTransportForTesting([&](const Dictionary& params, std::int64_t type, const std::function<void()>& written) {
        {
            // The lock is released before written() runs, so whatever that callback triggers
            // cannot block on this mutex.
            std::lock_guard lock(mutex);
            sent.emplace_back(type, params);
        }
        written();
    });
    const CommandController::SendResult result = controller->sendRawCommand(
        Value("HELD"), Value("HELD#"), Value(), std::string("VOLUME UP"), record, {.postDelay = 0.5, .repeat = -1},
        Dictionary::make({{"param", "1"}}));
    EXPECT_FALSE(result.error);
    // Handing a command over leaves the controller free, as no device connection is in use.
    EXPECT_FALSE(controller->isBusy());
    std::lock_guard lock(mutex);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, TovrinSyncService::eventHubRelayCommandRequest);
    const Dictionary& relayed = sent[0].second;
    EXPECT_EQ(relayed.stringForKey("device_uuid"), "DEV-RELAY");
    EXPECT_EQ(relayed.stringForKey("command_name"), "VOLUME UP");
    EXPECT_EQ(relayed.stringForKey("raw_command"), "HELD");
    // The -1 given above for a held command must not travel to the hub.
    EXPECT_EQ(relayed.objectForKey("repeat"), Value(0));  // the hub sends it once
    EXPECT_EQ(relayed.objectForKey("hub_relay"), Value(true));
    EXPECT_EQ(relayed.objectForKey("delay"), Value(0.5));
    // Still just the first command: "HELD" was not also sent to the device directly.
    EXPECT_EQ(fake.received(), "DIRECT");
}

// A client that reaches its hub through remote access has the hub wake a device: the address and
// the MAC go to the hub as web-service event 13; nothing is broadcast here.
TEST_F(HubRelay, AClientsWakeOnLANGoesToItsHub) {
    struct HubRelayRecordingRelay : URLConnectionQueueRelay {
        bool haveRemoteConnection() override { return true; }
        void sendEvent(const Dictionary& params, std::int64_t type) override { events.emplace_back(type, params); }
        std::vector<std::pair<std::int64_t, Dictionary>> events;
    };
    const auto relay = std::make_shared<HubRelayRecordingRelay>();
    // The earlier relay is put back before the assertions, because a failing ASSERT leaves the
    // test at once and would keep the recorder installed.
    const auto installed = URLConnectionQueueManager::relay();
    URLConnectionQueueManager::setRelay(relay);
    CommandController::sendWOL("192.168.1.30", "00:11:22:33:44:55");
    URLConnectionQueueManager::setRelay(installed);
    ASSERT_EQ(relay->events.size(), 1u);
    EXPECT_EQ(relay->events[0].first, TovrinWebServiceEventTypes::webServiceEventWakeOnLAN);
    EXPECT_EQ(relay->events[0].second.stringForKey("ip_address"), "192.168.1.30");
    EXPECT_EQ(relay->events[0].second.stringForKey("mac_address"), "00:11:22:33:44:55");
}

}  // namespace
