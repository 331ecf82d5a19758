// Raw commands that handsets relay to the hub: sent on the configured device's own controller,
// with wrong value types counting as absent.

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "devices/FakeDevices.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Feeds relayed command dictionaries to sendRawCommandWithDictionary and checks what reaches a
// device or waits in a controller's queue. SetUp installs a configuration whose single device is a
// FakeDevice, and relayed() builds a full message that a test alters key by key. Tests of delivery
// turn the loop and read the bytes the fake received. Tests of an entry's contents use a BlackHole
// device, whose connect never completes, so the entries stay in outputArray to be read.
// Application and configuration are shared objects, hence the cleanup in TearDown.
class RawCommandRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake is a member and is already listening when SetUp runs, so its port can go into
        // the record.
        record = Dictionary::make({{"uuid", "DEV-RAW"}, {"name", "Box"}, {"method", "binary"}, {"address", "127.0.0.1"},
                                   {"port", static_cast<std::int64_t>(fake.port())}});
        installHubConfiguration(
            MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make({record})}})}));
    }
    // The controllers belong to the shared application and would outlast the test, so they are
    // closed here, while the fake device member still exists.
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
    }

    // Starts from a complete message for DEV-RAW and applies the changes on top. A test with
    // another device must therefore override device_uuid.
    static Dictionary relayed(std::initializer_list<std::pair<std::string_view, Value>> changes) {
        MutableDictionary command = MutableDictionary::make({{"device_uuid", "DEV-RAW"},
                                                             {"command_name", "POWER"},
                                                             {"raw_command", "PWR1"},
                                                             {"refresh_code", Value::null()},
                                                             {"end_code", Value::null()},
                                                             {"delay", 0},
                                                             {"repeat", 0},
                                                             {"toggle_power", false},
                                                             {"hub_relay", false},
                                                             {"params", Value::null()}});
        for (const auto& [key, value] : changes) {
            // A value that tests false takes the key out, so {"device_uuid", Value()} yields a
            // message with no device uuid at all, which is a different case from a uuid of the
            // wrong type.
            if (value) command.setObject(value, key);
            else command.removeObjectForKey(key);
        }
        return command.copy();
    }

    FakeDevice fake;
    Dictionary record = Dictionary::make();
};

TEST_F(RawCommandRelay, ReachesTheConfiguredDevice) {
    CommandController::sendRawCommandWithDictionary(Value(relayed({})));
    // Equality rather than a search: the raw code must arrive as it stands, with no line ending or
    // other bytes added.
    EXPECT_TRUE(runUntil([&] { return fake.received() == "PWR1"; })) << fake.received();
}

TEST_F(RawCommandRelay, WhatIsNotSent) {
    struct Case {
        const char* name;
        Value command;
    };
    const std::vector<Case> cases = {
        {"nothing", Value()},
        {"not a dictionary", Value("PWR1")},
        {"a device the hub does not know", Value(relayed({{"device_uuid", "DEV-OTHER"}}))},
        {"a device uuid that is not text", Value(relayed({{"device_uuid", 7}}))},
        {"no device uuid", Value(relayed({{"device_uuid", Value()}}))},
        {"a code that is neither text nor bytes", Value(relayed({{"raw_command", Dictionary::make({{"x", 1}})}}))},
        {"a null code", Value(relayed({{"raw_command", Value::null()}}))},
    };
    // These calls give no result to check, so the loop only has to get through them; the proof
    // comes from what the device receives later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandController::sendRawCommandWithDictionary(c.command);
    }
    // A command that does go out afterwards is the only thing the device sees.
    CommandController::sendRawCommandWithDictionary(Value(relayed({{"raw_command", "LAST"}})));
    // This searches for LAST instead of comparing, so a command that wrongly went out first does
    // not stall the wait but shows up in the exact comparison below.
    ASSERT_TRUE(runUntil([&] { return fake.received().find("LAST") != std::string::npos; })) << fake.received();
    // The extra 0.2 s gives a wrongly sent command time to arrive after LAST as well.
    runFor(0.2);
    EXPECT_EQ(fake.received(), "LAST");
}

TEST_F(RawCommandRelay, ValuesOfTheWrongTypeCountAsAbsent) {
    BlackHole hole;  // keeps the entry in the queue to look at
    const Dictionary silent = Dictionary::make({{"uuid", "DEV-HOLE"}, {"method", "binary"}, {"address", "127.0.0.1"},
                                                {"port", static_cast<std::int64_t>(hole.port())}});
    installHubConfiguration(
        MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make({silent})}})}));
    // Text where numbers and a dictionary belong: no delay, repeat, power toggle or params.
    CommandController::sendRawCommandWithDictionary(Value(relayed({{"device_uuid", "DEV-HOLE"},
                                                                   {"delay", "9"},
                                                                   {"repeat", "5"},
                                                                   {"toggle_power", "yes"},
                                                                   {"refresh_code", 12},
                                                                   {"params", "param"}})));
    auto controller = TovrinApplication::shared().controllerForDevice(Value(silent), false);
    ASSERT_TRUE(controller);
    // The entry is queued during the send itself, as the loop has not been turned since. It stays
    // at index 0 because the connect to the hole never completes.
    ASSERT_EQ(controller->outputArray().count(), 1u);
    const Value entry = controller->outputArray().objectAtIndex(0);
    EXPECT_EQ(entry.objectForKey("command"), Value("PWR1"));
    EXPECT_EQ(entry.objectForKey("name"), Value("POWER"));
    // The entry uses its own key names: toggle_power becomes ptoggle and refresh_code becomes
    // refresh. The text "9" is not converted to a delay of 9; the key is simply missing, while the
    // command and name above are still taken.
    for (const char* absent : {"delay", "repeat", "ptoggle", "refresh", "param"}) EXPECT_FALSE(entry.objectForKey(absent)) << absent;

    // The same values with their proper types are taken.
    CommandController::sendRawCommandWithDictionary(Value(relayed(
        {{"device_uuid", "DEV-HOLE"}, {"raw_command", "TWO"}, {"delay", 0.5}, {"toggle_power", true}, {"refresh_code", "R"}})));
    // The first entry is still waiting, so the new one lands behind it at index 1.
    ASSERT_EQ(controller->outputArray().count(), 2u);
    const Value second = controller->outputArray().objectAtIndex(1);
    EXPECT_EQ(second.objectForKey("delay"), Value(0.5));
    EXPECT_EQ(second.objectForKey("ptoggle"), Value(true));
    EXPECT_EQ(second.objectForKey("refresh"), Value("R"));
}

TEST_F(RawCommandRelay, AHubRelayedCommandIsMarkedAndPriorityMinusOneWaitsForAnIdleDevice) {
    // A device that never answers keeps the controller busy with the first command.
    BlackHole hole;
    const Dictionary silent = Dictionary::make({{"uuid", "DEV-HOLE"}, {"method", "binary"}, {"address", "127.0.0.1"},
                                                {"port", static_cast<std::int64_t>(hole.port())}});
    installHubConfiguration(
        MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make({silent})}})}));
    // The contents of params are merged into the entry, so {"param": "1"} is read back below as
    // the entry's own "param" key, and hub_relay is read back as "relay".
    CommandController::sendRawCommandWithDictionary(
        Value(relayed({{"device_uuid", "DEV-HOLE"}, {"hub_relay", true}, {"params", Dictionary::make({{"param", "1"}})}})));
    auto controller = TovrinApplication::shared().controllerForDevice(Value(silent), false);
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->outputArray().count(), 1u);
    const Value first = controller->outputArray().objectAtIndex(0);
    EXPECT_EQ(first.objectForKey("relay"), Value(true));
    EXPECT_EQ(first.objectForKey("param"), Value("1"));
    // The priority check below means something only if the device is busy at this point; on an
    // idle one the low-priority command would not be turned away.
    ASSERT_TRUE(controller->isBusy());

    // The priority travels inside params, not at the top level of the message. The count is read
    // without turning the loop, so the command is turned away during the send and not removed from
    // the queue later.
    CommandController::sendRawCommandWithDictionary(Value(
        relayed({{"device_uuid", "DEV-HOLE"}, {"raw_command", "LOW"}, {"params", Dictionary::make({{"priority", -1}})}})));
    EXPECT_EQ(controller->outputArray().count(), 1u);  // dropped: the device is busy
    CommandController::sendRawCommandWithDictionary(Value(relayed({{"device_uuid", "DEV-HOLE"}, {"raw_command", "NORMAL"}})));
    ASSERT_EQ(controller->outputArray().count(), 2u);  // an ordinary command waits its turn
    // Finding NORMAL at index 1, directly behind the first command, also shows that LOW left
    // nothing in the queue.
    EXPECT_EQ(controller->outputArray().objectAtIndex(1).objectForKey("command"), Value("NORMAL"));
}

}  // namespace
