// Device wiring (auto-input chains) and the removal of a device with every reference to it, through
// the real granule layer: what is removed, what a preflight reports without changing anything, the
// token revocation and the Apple TV pairing state.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/DeviceSecrets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranulePersisting.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/GranuleSyncFixtures.h"
#include "support/LogCapture.h"

namespace {

// The code-set database as far as removal asks it: which devices have input commands, and their
// "oauthdelete" metadata.
class FakeCodeSets final : public ConfigurationCodeSets {
public:
    bool hasInputCommands(const Dictionary& device) override {
        // The hook is taken out of the member before it is called. If the hook's own work leads
        // back here, the member is already empty and the hook cannot run a second time.
        if (whileAsked) std::exchange(whileAsked, nullptr)();
        // A record without a uuid is looked up as an empty string, which no test puts into the
        // set, so it has no input commands.
        return withInputs.count(device.stringForKey("uuid").value_or("")) > 0;
    }
    std::optional<std::string> metadataText(const Dictionary& device, std::string_view name) override {
        const auto found = oauthDelete.find(device.stringForKey("uuid").value_or(""));
        // Both must fit, the metadata name and a device the test has registered; otherwise there
        // is no text and so no URL to revoke with.
        if (name != "oauthdelete" || found == oauthDelete.end()) return std::nullopt;
        return found->second;
    }
    std::set<std::string> withInputs;
    std::map<std::string, std::string> oauthDelete;
    std::function<void()> whileAsked;  // runs once, while a removal works out what goes
};

// Keeps the revocation URLs in the order they arrive and sends nothing, so a test can compare the
// exact text that would have gone out.
class RecordingDiscovery final : public ConfigurationDiscovery {
public:
    void deleteAccessToken(std::string_view url) override { revoked.emplace_back(url); }
    std::vector<std::string> revoked;
};

// The uuid doubles as the name, which lets the tests speak of devices by one short string. The
// extras are set after these two, in the order given.
MutableDictionary device(std::string_view uuid, std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}});
    for (const auto& [key, value] : more) record.setObject(value, key);
    return record;
}

MutableDictionary action(std::string_view deviceUUID, std::string_view command) {
    return MutableDictionary::make({{"deviceuuid", deviceUUID}, {"command", command}});
}

// Must equal, key for key, what generateAutoInputCommandsForDevice produces, since the chain test
// compares whole records. The delay of 200 and the "autoinput" flag are part of that; the flag
// also tells these from the plain actions built above.
MutableDictionary autoInput(std::string_view deviceUUID, std::string_view command) {
    return MutableDictionary::make({{"deviceuuid", deviceUUID}, {"command", command}, {"delay", 200}, {"autoinput", true}});
}

// Takes the same shape as a device record. What matters to removal comes in through the extras:
// "open" for the transition device, "vuuid" for the volume device, "actions", "actionsstop",
// "power" and "iTunes".
MutableDictionary activity(std::string_view uuid, std::initializer_list<std::pair<std::string_view, Value>> more) {
    MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}});
    for (const auto& [key, value] : more) record.setObject(value, key);
    return record;
}

// Activities are stored under the key "sources", not "activities"; a test that replaces a room's
// activities has to use that key.
MutableDictionary room(std::string_view uuid, MutableArray devices, MutableArray activities) {
    return MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"devices", devices}, {"sources", activities}});
}

// Player PLY feeds receiver RCV ("INPUT BD"), which feeds TV ("INPUT HDMI 1"); the activity
// "Watch" opens the player.
MutableArray wiredLivingRoom() {
    // An "inputs" table maps an input command of the device that owns it to the uuid of the device
    // feeding it. The wiring is therefore stored on the upper device, and finding a device's
    // parent means searching the tables of the others.
    return MutableArray::make({room(
        "R-1",
        MutableArray::make({device("TV", {{"inputs", MutableDictionary::make({{"INPUT HDMI 1", "RCV"}})}}),
                            device("RCV", {{"inputs", MutableDictionary::make({{"INPUT BD", "PLY"}})}}), device("PLY")}),
        MutableArray::make({activity(
            "Watch",
            {{"open", "PLY"},
             {"actions", MutableArray::make({autoInput("RCV", "INPUT BD"), autoInput("TV", "INPUT HDMI 1"), action("PLY", "PLAY")})}})}))});
}

// A ring of `length` devices in one room: each device's "INPUT" is fed by the next one.
MutableArray wiringRing(int length) {
    MutableArray devices = MutableArray::make();
    for (int n = 0; n < length; ++n) {
        // The modulo closes the ring: with length 10, L-9 is fed by L-0, and with length 1, L-0
        // feeds itself.
        devices.addObject(
            device("L-" + std::to_string(n), {{"inputs", MutableDictionary::make({{"INPUT", "L-" + std::to_string((n + 1) % length)}})}}));
    }
    return MutableArray::make({room("R-1", devices, MutableArray::make())});
}

// Runs removals against the shared configuration with both hosts replaced by the fakes above. Two
// observers record what is announced: a count of removed devices and the user info of each
// configuration change. The tests install their own home after SetUp, so the observers start
// listening before any home of theirs exists.
class DeviceRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        previousCodeSets = ConfigurationCodeSets::install(&codeSets);
        previousDiscovery = ConfigurationDiscovery::install(&discovery);
        TovrinGranule::setPairStateForTesting(0);
        // The last test's changes are announced once durable, which may be after it ended: let
        // them land before listening.
        const auto settled = std::make_shared<std::atomic<bool>>(false);
        // The flag is held by a shared pointer because the callbacks may still be waiting when the
        // assertion below gives up and SetUp returns; a reference to a local would then dangle.
        // Going through the main run loop puts the flag behind work that was already queued there.
        TovrinGranulePersisting::sendWhenDurable([settled] { RunLoop::main().perform([settled] { *settled = true; }); });
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return settled->load(); }, 10));
        removedObserver = NotificationCenter::defaultCenter().addObserverForName(TovrinDeviceRemovedNotification, nullptr, nullptr,
                                                                                 [this](const Notification&) { ++removedNotes; });
        changeObserver = NotificationCenter::defaultCenter().addObserverForName(
            TovrinConfigDidChangeNotification, nullptr, nullptr, [this](const Notification& note) { changes.push_back(note.userInfo); });
    }
    // The observers capture this fixture and write to its members, so they must be gone before it
    // is destroyed. The same holds for the hosts: codeSets and discovery are members, and the
    // configuration may not keep pointing at them after the test.
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(removedObserver);
        NotificationCenter::defaultCenter().removeObserver(changeObserver);
        ConfigurationCodeSets::install(previousCodeSets);
        ConfigurationDiscovery::install(previousDiscovery);
        resetGranuleSyncTestRole();
    }

    Value roomNamed(std::string_view uuid) { return configuration.roomByUUID(uuid); }
    // The lookup is by uuid; it reads like a lookup by name because the builders give an activity
    // the same text for both.
    Value activityNamed(std::string_view uuid) { return configuration.activityByUUID(uuid); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    FakeCodeSets codeSets;
    RecordingDiscovery discovery;
    // What was installed before this test. These are only kept to be put back in TearDown and are
    // not owned here.
    ConfigurationCodeSets* previousCodeSets = nullptr;
    ConfigurationDiscovery* previousDiscovery = nullptr;
    ObserverToken removedObserver;
    int removedNotes = 0;
    ObserverToken changeObserver;
    std::vector<Dictionary> changes;  // TovrinConfigDidChangeNotification's user info, in order
};

TEST_F(DeviceRemoval, ParentInputAndChainFollowTheWiringUpwards) {
    installHubConfiguration(wiredLivingRoom());
    // Both start with text that must not survive. A lookup that left its outs alone when it found
    // nothing would otherwise look correct.
    std::optional<std::string> parent = "stale";
    std::optional<std::string> command = "stale";
    configuration.getParentInputForDevice("PLY", &parent, &command);
    EXPECT_EQ(parent, "RCV");
    EXPECT_EQ(command, "INPUT BD");
    configuration.getParentInputForDevice("TV", &parent, &command);  // wired to nothing: both reset
    EXPECT_FALSE(parent);
    EXPECT_FALSE(command);
    configuration.getParentInputForDevice("PLY", nullptr, nullptr);  // outs may be left out

    // The chain is followed upwards and listed nearest first: PLY feeds RCV on "INPUT BD", RCV
    // feeds TV on "INPUT HDMI 1", and TV feeds nothing, which ends it with two commands.
    const Value chain = configuration.generateAutoInputCommandsForDevice("PLY");
    ASSERT_EQ(chain.count(), 2u);
    EXPECT_EQ(chain.objectAtIndex(0), autoInput("RCV", "INPUT BD"));
    EXPECT_EQ(chain.objectAtIndex(1), autoInput("TV", "INPUT HDMI 1"));
    EXPECT_EQ(configuration.generateAutoInputCommandsForDevice("RCV"), Value(MutableArray::make({autoInput("TV", "INPUT HDMI 1")})));
    // A device that feeds nothing gets nil, not an empty list.
    EXPECT_TRUE(configuration.generateAutoInputCommandsForDevice("TV").isNil());
}

// Three devices' entries could answer for P, and the order decides. In A, "IN 2" holds a number
// and is passed over, then "IN 3" matches before "IN 1" because entries are taken in the order
// they were written, not sorted. A comes before B as its room is first, even though P itself is in
// R-2.
TEST_F(DeviceRemoval, FirstWiredInputWinsInRoomAndEntryOrder) {
    installHubConfiguration(MutableArray::make(
        {room("R-1", MutableArray::make({device("A", {{"inputs", MutableDictionary::make({{"IN 2", 5}, {"IN 3", "P"}, {"IN 1", "P"}})}})}),
              MutableArray::make()),
         room("R-2", MutableArray::make({device("B", {{"inputs", MutableDictionary::make({{"IN 1", "P"}})}}), device("P")}),
              MutableArray::make())}));
    std::optional<std::string> parent;
    std::optional<std::string> command;
    configuration.getParentInputForDevice("P", &parent, &command);
    EXPECT_EQ(parent, "A");
    EXPECT_EQ(command, "IN 3");
}

// A handset may send wiring that loops; the chain ends at the first device seen again.
TEST_F(DeviceRemoval, WiringLoopsEndWithALogLine) {
    // Length 1 is a device wired to itself, length 2 the shortest loop between two devices, and 10
    // a longer walk.
    for (const int length : {1, 2, 10}) {
        SCOPED_TRACE(length);
        installHubConfiguration(wiringRing(length));
        LogCapture log;
        const Value chain = configuration.generateAutoInputCommandsForDevice("L-0");
        // Each device but the starting one gives one command. For length 10 the walk goes L-9, L-8
        // and so on down to L-1, then meets L-0 again: nine commands. For length 1 it meets L-0 at
        // once and there are none.
        EXPECT_EQ(chain.count(), static_cast<std::size_t>(length - 1));
        if (length > 1) {
            EXPECT_EQ(chain.objectAtIndex(0).objectForKey("deviceuuid"), Value("L-" + std::to_string(length - 1)));
            // The last command is at length - 2, so index 8 for ten devices. For two devices this
            // is index 0 again, and both checks look at L-1.
            EXPECT_EQ(chain.objectAtIndex(static_cast<std::size_t>(length - 2)).objectForKey("deviceuuid"), Value("L-1"));
        }
        // In a plain ring the first device met twice is the one the walk began with, so L-0
        // appears in both places of the text.
        EXPECT_TRUE(log.logged("generateAutoInputCommandsForDevice L-0: wiring loop at L-0, chain ends"));
    }
}

TEST_F(DeviceRemoval, RemovingADeviceOfALoopEnds) {
    MutableArray rooms = wiringRing(10);
    (*rooms.objectAtIndex(0).asMutableDictionary())
        .setObject(MutableArray::make({activity(
                       "Loop", {{"open", "L-3"}, {"actions", MutableArray::make({autoInput("L-2", "INPUT"), action("L-3", "PLAY")})}})}),
                   "sources");
    installHubConfiguration(rooms);
    // The preflight has to walk the loop as well, so both calls are made; either would hang here
    // if the walk did not stop.
    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("L-3"), true));
    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("L-3"), false));
    EXPECT_FALSE(configuration.deviceByUUID("L-3"));
    EXPECT_FALSE(activityNamed("Loop"));  // its transition device gone, no actions left, no stop list
    // L-2 was fed by L-3, so only that entry goes; L-2 itself stays in the room.
    EXPECT_FALSE(configuration.deviceByUUID("L-2").objectForKey("inputs").asDictionary()->containsKey("INPUT"));
}

TEST_F(DeviceRemoval, AutoInputActionsGoFromTheRemovedDeviceUpTheChain) {
    installHubConfiguration(wiredLivingRoom());
    // The player is left out on purpose. Whether the transition device has input commands of its
    // own changes the answers further down, where it is added.
    codeSets.withInputs = {"TV", "RCV"};
    const Value watch = activityNamed("Watch");
    // Asks about one action at a time and removes nothing, so all the questions below are put to
    // the same home and the same activity.
    const auto goes = [&](std::string_view removed, const Value& autoInputAction) {
        return configuration.shouldRemoveAutoInputCommand(autoInputAction, configuration.deviceByUUID(removed), watch);
    };
    // The receiver has inputs: its own input command and the TV's go, not the ones below it.
    EXPECT_TRUE(goes("RCV", autoInput("RCV", "INPUT BD")));
    EXPECT_TRUE(goes("RCV", autoInput("TV", "INPUT HDMI 1")));
    // The receiver lies below the TV on the chain. Its input command is still needed when only the
    // TV goes.
    EXPECT_FALSE(goes("TV", autoInput("RCV", "INPUT BD")));
    EXPECT_TRUE(goes("TV", autoInput("TV", "INPUT HDMI 1")));
    // The command must match as well as the device: the TV is on the chain, but through "INPUT
    // HDMI 1".
    EXPECT_FALSE(goes("RCV", autoInput("TV", "INPUT HDMI 2")));  // not on the chain
    // The transition device without input commands of its own takes the whole chain.
    EXPECT_TRUE(goes("PLY", autoInput("RCV", "INPUT BD")));
    EXPECT_TRUE(goes("PLY", autoInput("TV", "INPUT HDMI 1")));
    codeSets.withInputs.insert("PLY");
    // The same question gave true before the player was added to the set. With inputs of its own
    // it no longer takes the receiver's command along.
    EXPECT_FALSE(goes("PLY", autoInput("RCV", "INPUT BD")));
    // No transition device: nothing goes.
    EXPECT_FALSE(
        configuration.shouldRemoveAutoInputCommand(autoInput("RCV", "INPUT BD"), configuration.deviceByUUID("RCV"), activity("Scene", {})));
}

// Each case: a home, the device removed, the answer (the same for preflight and removal) and what
// the removal leaves.
struct RemovalCase {
    const char* name;
    // A function and not a finished document, so that each run gets fresh mutable records and
    // nothing a removal did can leak into another one.
    std::function<MutableArray()> home;
    const char* removed;
    // The expected result of removeDevice, which tells whether anything referred to the device. It
    // does not tell whether the device was removed: with false the device still goes, as in
    // NothingRefersToIt.
    bool referenced;
    // Runs after the real removal, on the configuration as it then stands.
    std::function<void(TovrinConfiguration&)> check;
};

// The cases are independent of each other; the test below installs the home of each anew. To cover
// another kind of reference, add an entry with its own small home and state the answer and what
// must be left.
const RemovalCase kRemovalCases[] = {
    {"VolumeDeviceOnly",
     [] {
         return MutableArray::make(
             {room("R-1", MutableArray::make({device("TV"), device("AMP")}),
                   MutableArray::make(
                       {activity("A", {{"open", "TV"}, {"vuuid", "AMP"}, {"actions", MutableArray::make({action("TV", "POWER ON")})}})}))});
     },
     "AMP", true,
     [](TovrinConfiguration& c) {
         // Only the key that named the amplifier goes. The activity still has its transition
         // device and its action, so it is kept as it was otherwise.
         const Value a = c.activityByUUID("A");
         EXPECT_FALSE(a.objectForKey("vuuid"));
         EXPECT_EQ(a.objectForKey("open"), Value("TV"));
         EXPECT_EQ(a.objectForKey("actions").count(), 1u);
     }},
    {"TransitionDeviceWithAndWithoutStopList",
     [] {
         // The four activities differ in what is left once PLY is gone: an empty stop list,
         // nothing, one action of another device, and a stop list that had PLY in only one of its
         // two entries.
         return MutableArray::make({room(
             "R-1", MutableArray::make({device("TV"), device("PLY")}),
             MutableArray::make(
                 {activity(
                      "EmptyStop",
                      {{"open", "PLY"}, {"actions", MutableArray::make({action("PLY", "PLAY")})}, {"actionsstop", MutableArray::make()}}),
                  activity("NoStop", {{"open", "PLY"}, {"actions", MutableArray::make({action("PLY", "PLAY")})}}),
                  activity("NoStopMore",
                           {{"open", "PLY"}, {"actions", MutableArray::make({action("PLY", "PLAY"), action("TV", "POWER ON")})}}),
                  activity("StopOnly", {{"actionsstop", MutableArray::make({action("PLY", "STOP"), action("TV", "POWER OFF")})}})}))});
     },
     "PLY", true,
     [](TovrinConfiguration& c) {
         // The presence of a stop list keeps an activity alive, even when that list is empty and
         // no actions remain. NoStop, which differs only in lacking the key, is removed.
         const Value emptyStop = c.activityByUUID("EmptyStop");
         ASSERT_TRUE(emptyStop);
         EXPECT_FALSE(emptyStop.objectForKey("open"));
         EXPECT_EQ(emptyStop.objectForKey("actions").count(), 0u);
         EXPECT_FALSE(c.activityByUUID("NoStop"));
         const Value more = c.activityByUUID("NoStopMore");
         ASSERT_TRUE(more);
         EXPECT_FALSE(more.objectForKey("open"));
         EXPECT_EQ(more.objectForKey("actions"), Value(MutableArray::make({action("TV", "POWER ON")})));
         EXPECT_EQ(c.activityByUUID("StopOnly").objectForKey("actionsstop"), Value(MutableArray::make({action("TV", "POWER OFF")})));
     }},
    {"ITunesIndexFollowsTheDevicesOfItsRoom",
     [] {
         // "iTunes" in an activity is a position in its room's device list, so removing a device
         // shifts the positions behind it. The six devices D0 to D5 sit at 0 to 5, and D2 at
         // position 2 is the one removed.
         MutableArray devices = MutableArray::make();
         for (int n = 0; n < 6; ++n) devices.addObject(device("D" + std::to_string(n)));
         return MutableArray::make(
             {room("R-1", devices,
                   MutableArray::make({activity("Five", {{"iTunes", 5}}), activity("Two", {{"iTunes", 2}, {"itunesuuid", "LIB"}}),
                                       activity("One", {{"iTunes", 1}, {"itunesuuid", "LIB"}})})),
              room("R-2", MutableArray::make({device("E0")}), MutableArray::make({activity("Elsewhere", {{"iTunes", 5}})}))});
     },
     "D2", true,
     [](TovrinConfiguration& c) {
         // Position 5 lies behind the removed one and becomes 4. Position 2 was the device itself,
         // so the key goes and takes "itunesuuid" with it. Position 1 lies before it and keeps
         // both.
         EXPECT_EQ(c.activityByUUID("Five").objectForKey("iTunes"), Value(4));
         EXPECT_FALSE(c.activityByUUID("Two").objectForKey("iTunes"));
         EXPECT_FALSE(c.activityByUUID("Two").objectForKey("itunesuuid"));
         EXPECT_EQ(c.activityByUUID("One").objectForKey("iTunes"), Value(1));
         EXPECT_EQ(c.activityByUUID("One").objectForKey("itunesuuid"), Value("LIB"));
         // R-2 has a device list of its own, so its 5 is not shifted by a removal in R-1.
         EXPECT_EQ(c.activityByUUID("Elsewhere").objectForKey("iTunes"), Value(5));
     }},
    {"InputsInTheDevicesRoomOnly",
     [] {
         // RCV shares the room with D and holds one entry of each kind: the uuid of D, a number
         // and the uuid of another device. TV has the first two kinds as well, but in another
         // room.
         return MutableArray::make(
             {room("R-1",
                   MutableArray::make({device("D"),
                                       device("RCV", {{"inputs", MutableDictionary::make({{"IN 1", "D"}, {"IN 2", 7}, {"IN 3", "X"}})}}),
                                       device("X")}),
                   MutableArray::make()),
              room("R-2", MutableArray::make({device("TV", {{"inputs", MutableDictionary::make({{"IN 1", "D"}, {"IN 2", 9}})}})}),
                   MutableArray::make())});
     },
     "D", true,
     [](TovrinConfiguration& c) {
         // The entry naming D goes and so does the numeric one; only "IN 3", which names another
         // device, is left.
         EXPECT_EQ(c.deviceByUUID("RCV").objectForKey("inputs"), Value(MutableDictionary::make({{"IN 3", "X"}})));
         // In the other room both entries stay, even the one that names D.
         EXPECT_EQ(c.deviceByUUID("TV").objectForKey("inputs"), Value(MutableDictionary::make({{"IN 1", "D"}, {"IN 2", 9}})));
     }},
    {"NumericInputValueAloneCounts",
     [] {
         // No entry here names D. The number 7 in a table of the same room is enough for the
         // answer to be true, and the removal takes it out.
         return MutableArray::make(
             {room("R-1", MutableArray::make({device("D"), device("RCV", {{"inputs", MutableDictionary::make({{"IN 2", 7}})}})}),
                   MutableArray::make())});
     },
     "D", true, [](TovrinConfiguration& c) { EXPECT_EQ(c.deviceByUUID("RCV").objectForKey("inputs").count(), 0u); }},
    {"NothingRefersToIt",
     [] {
         // F does name D in its inputs, but from another room, which does not count: the answer is
         // false and the entry is still there afterwards.
         return MutableArray::make(
             {room("R-1", MutableArray::make({device("D"), device("E", {{"persistent", "P-1"}})}), MutableArray::make()),
              room("R-2", MutableArray::make({device("F", {{"inputs", MutableDictionary::make({{"IN", "D"}})}})}), MutableArray::make())});
     },
     "D", false, [](TovrinConfiguration& c) { EXPECT_EQ(c.deviceByUUID("F").objectForKey("inputs").count(), 1u); }},
    {"ActionsInEveryRoomAndPowerEverywhere",
     [] {
         // D is in R-1 while the actions that name it are in R-2, so actions are searched beyond
         // the device's own room. Activity A does not name D at all; it is there for its "power"
         // table.
         return MutableArray::make(
             {room("R-1", MutableArray::make({device("D"), device("TV")}),
                   MutableArray::make({activity("A", {{"power", MutableDictionary::make({{"TV", true}})},
                                                      {"actions", MutableArray::make({action("TV", "POWER ON")})}})})),
              room("R-2", MutableArray::make({device("AMP")}),
                   MutableArray::make(
                       {activity("B", {{"actions", MutableArray::make({action("D", "PLAY"), action("AMP", "ON"), action("D", "PAUSE")})},
                                       {"actionsstop", MutableArray::make({action("D", "STOP")})}})}))});
     },
     "D", true,
     [](TovrinConfiguration& c) {
         // The table listed only the TV, yet the whole key is dropped when D goes.
         EXPECT_FALSE(c.activityByUUID("A").objectForKey("power"));
         // D's two actions stood on both sides of the amplifier's. Both must go and the one
         // between them stay, which a loop that skips an entry after removing one would get wrong.
         EXPECT_EQ(c.activityByUUID("B").objectForKey("actions"), Value(MutableArray::make({action("AMP", "ON")})));
         EXPECT_EQ(c.activityByUUID("B").objectForKey("actionsstop").count(), 0u);
     }},
    {"ReceiverTakesItsChainAboveIt", wiredLivingRoom, "RCV", true,
     [](TovrinConfiguration& c) {
         // The receiver's own input command and the TV's above it both go, leaving the player's
         // action. The activity stays because its transition device is the player.
         EXPECT_EQ(c.activityByUUID("Watch").objectForKey("actions"), Value(MutableArray::make({action("PLY", "PLAY")})));
         EXPECT_EQ(c.deviceByUUID("TV").objectForKey("inputs").count(), 0u);
     }},
    {"PlayerTakesItsWholeActivity", wiredLivingRoom, "PLY", true,
     [](TovrinConfiguration& c) {
         // The player was the transition device, the whole chain went with it and so did its own
         // action. With no actions and no stop list, nothing keeps the activity.
         EXPECT_FALSE(c.activityByUUID("Watch"));
         EXPECT_EQ(c.deviceByUUID("RCV").objectForKey("inputs").count(), 0u);
     }},
    {"TVTakesOnlyItsOwnInput", wiredLivingRoom, "TV", true,
     [](TovrinConfiguration& c) {
         // The TV is the top of the chain, so only its own input command goes and the one on the
         // receiver below it stays.
         EXPECT_EQ(c.activityByUUID("Watch").objectForKey("actions"),
                   Value(MutableArray::make({autoInput("RCV", "INPUT BD"), action("PLY", "PLAY")})));
     }},
};

TEST_F(DeviceRemoval, PreflightAnswersAsTheRemovalAndChangesNothing) {
    for (const RemovalCase& c : kRemovalCases) {
        SCOPED_TRACE(c.name);
        // Set anew for every case; the player is missing from it, so it takes its whole chain
        // along.
        codeSets.withInputs = {"TV", "RCV"};
        installHubConfiguration(c.home());
        const Dictionary before = configuration.tovrinData();
        const std::uint64_t writesBefore = configuration.fileWrites();
        // The same record is used for both calls. It was looked up before either, so the removal
        // works from a record taken earlier, as a caller that asks first would hold it.
        const Value record = configuration.deviceByUUID(c.removed);
        ASSERT_TRUE(record);

        EXPECT_EQ(configuration.removeDevice(record, true), c.referenced);
        // Document, file writes and notifications are checked separately: a preflight that wrote
        // the same content again would leave equal data but raise the write count.
        EXPECT_TRUE(configuration.tovrinData().isIdenticalTo(before));
        EXPECT_EQ(configuration.fileWrites(), writesBefore);
        EXPECT_EQ(removedNotes, 0);

        EXPECT_EQ(configuration.removeDevice(record, false), c.referenced);
        EXPECT_FALSE(configuration.deviceByUUID(c.removed));
        EXPECT_EQ(configuration.tovrinData().objectForKey("sync"), Value(11));  // one change
        // The rooms in the file must equal the ones in memory, so the removal has reached both.
        EXPECT_EQ(readDocumentFile().objectForKey("rooms"), Value(configuration.roomsArray()));
        EXPECT_EQ(removedNotes, 1);
        c.check(configuration);
        // The fixture lives through the whole loop, so the count has to start from zero for the
        // next case.
        removedNotes = 0;
    }
}

TEST_F(DeviceRemoval, LogLineCountsEveryReference) {
    // The amplifier is referred to twice, as volume device of A and in an action of B, which gives
    // the 2 in both log lines.
    installHubConfiguration(
        MutableArray::make({room("R-1", MutableArray::make({device("TV"), device("AMP")}),
                                 MutableArray::make({activity("A", {{"open", "TV"}, {"vuuid", "AMP"}}),
                                                     activity("B", {{"actions", MutableArray::make({action("AMP", "ON")})}})}))}));
    LogCapture log;
    const Value amp = configuration.deviceByUUID("AMP");
    EXPECT_TRUE(configuration.removeDevice(amp, true));
    EXPECT_TRUE(log.logged("removeDevice AMP, changed = 2 (preflight)"));
    EXPECT_TRUE(configuration.removeDevice(amp, false));
    // The text is the same as the preflight's up to the count and then ends in a space where the
    // other has its note.
    EXPECT_TRUE(log.logged("removeDevice AMP, changed = 2 "));
}

TEST_F(DeviceRemoval, DeviceInNoRoomChangesNothing) {
    installHubConfiguration(wiredLivingRoom());
    const Dictionary before = configuration.tovrinData();
    LogCapture log;
    // GONE has a uuid that no room holds, and the next record has no uuid. Both end early: false,
    // the document untouched, no log line and no notification.
    EXPECT_FALSE(configuration.removeDevice(device("GONE"), false));
    EXPECT_FALSE(configuration.removeDevice(Dictionary::make({{"name", "no uuid"}}), false));
    EXPECT_TRUE(configuration.tovrinData().isIdenticalTo(before));
    EXPECT_FALSE(log.contains("removeDevice"));
    EXPECT_EQ(removedNotes, 0);
}

TEST_F(DeviceRemoval, CloudTokenIsRevokedOverHTTPSAndNeverLogged) {
    // Holds a slash, a question mark and an ampersand, each of which would change the meaning of a
    // URL if it were put in unencoded.
    const char* const token = "se/cr?et&x";
    // Each removal takes the device and its secrets, so the home and the keychain entries are set
    // up again before the next one.
    const auto home = [&] {
        installHubConfiguration(MutableArray::make({room("R-1", MutableArray::make({device("CLD")}), MutableArray::make())}));
        ASSERT_TRUE(DeviceSecrets::setTokens("CLD", Value(token), Value("refresh")));
        ASSERT_TRUE(DeviceSecrets::setPassword("CLD", "pw"));
    };
    // Opened before the first removal and kept to the end, so the two checks at the bottom cover
    // everything logged on the way.
    LogCapture log;
    // The "##" marks where the token is put in.
    codeSets.oauthDelete["CLD"] = "https://cloud.test/oauth/revoke?token=##";
    home();
    // False because nothing in the home refers to the device; having a token to revoke is not a
    // reference.
    EXPECT_FALSE(configuration.removeDevice(configuration.deviceByUUID("CLD"), true));
    EXPECT_TRUE(discovery.revoked.empty());  // a preflight revokes nothing
    EXPECT_EQ(DeviceSecrets::accessTokenForDeviceUUID("CLD"), Value(token));
    EXPECT_FALSE(configuration.removeDevice(configuration.deviceByUUID("CLD"), false));
    // The token appears percent-encoded: / as %2F, ? as %3F and & as %26. The rest of the URL is
    // unchanged.
    EXPECT_EQ(discovery.revoked, std::vector<std::string>{"https://cloud.test/oauth/revoke?token=se%2Fcr%3Fet%26x"});
    // The device's secrets leave the keychain with it.
    EXPECT_FALSE(DeviceSecrets::accessTokenForDeviceUUID("CLD"));
    EXPECT_FALSE(DeviceSecrets::refreshTokenForDeviceUUID("CLD"));
    EXPECT_FALSE(DeviceSecrets::passwordForDeviceUUID("CLD"));

    discovery.revoked.clear();
    // Same host, but plain http, and the mark is in the path this time. The revocation is refused
    // with a log line while the removal itself goes on.
    codeSets.oauthDelete["CLD"] = "http://cloud.test/oauth/revoke/##";
    home();
    configuration.removeDevice(configuration.deviceByUUID("CLD"), false);
    EXPECT_TRUE(discovery.revoked.empty());
    EXPECT_TRUE(log.logged("removeDevice CLD: token revocation needs an https URL, not sent"));
    EXPECT_FALSE(configuration.deviceByUUID("CLD"));  // removed all the same

    installHubConfiguration(MutableArray::make({room("R-1", MutableArray::make({device("CLD")}), MutableArray::make())}));  // no token
    codeSets.oauthDelete["CLD"] = "https://cloud.test/oauth/revoke?token=##";
    configuration.removeDevice(configuration.deviceByUUID("CLD"), false);
    // The URL would be fine now, but without a stored token there is nothing to revoke, so no
    // request is made.
    EXPECT_TRUE(discovery.revoked.empty());
    // The token is searched for in both forms, since a logged URL would hold the encoded one.
    EXPECT_FALSE(log.contains("se/cr"));
    EXPECT_FALSE(log.contains("se%2Fcr"));
}

TEST_F(DeviceRemoval, AppleTVPairingGoesWithTheLastRecordOfItsPersistentIdentifier) {
    struct Case {
        const char* name;
        const char* codeSet;
        // Adds another device with the same persistent identifier to the room, which then still
        // needs the pairing.
        bool secondRecord;
        bool callerClaimsAppleTV;  // the record handed in says Apple TV; the stored one decides
        bool pairingKept;
    };
    // All four homes start paired for P-1. The pairing goes only when the stored record has the
    // Apple TV code set and no other record shares P-1, which is true of OnlyRecord alone.
    for (const Case& c :
         {Case{"OnlyRecord", kCodeSetAppleTVMediaRemote, false, false, false}, Case{"SharedRecord", kCodeSetAppleTVMediaRemote, true, false, true},
          Case{"OtherCodeSet", "CS-OTHER", false, false, true}, Case{"CallersRecordIgnored", "CS-OTHER", false, true, true}}) {
        SCOPED_TRACE(c.name);
        MutableArray devices = MutableArray::make({device("ATV", {{"codesetuuid", c.codeSet}, {"persistent", "P-1"}})});
        if (c.secondRecord) devices.addObject(device("ATV-2", {{"codesetuuid", c.codeSet}, {"persistent", "P-1"}}));
        installHubConfiguration(
            MutableArray::make({room("R-1", devices, MutableArray::make())}),
            {{"state", MutableDictionary::make(
                           {{"atv4", MutableDictionary::make({{"P-1", MutableDictionary::make({{"sltk", Value(Bytes{1})}})}})}})}});
        // In the last case the record handed in has the right uuid but a code set that the stored
        // record does not. Removal looks the device up by uuid and goes by what is stored, so the
        // pairing stays.
        const Value handedIn = c.callerClaimsAppleTV ? Value(device("ATV", {{"codesetuuid", kCodeSetAppleTVMediaRemote}, {"persistent", "P-1"}}))
                                                     : configuration.deviceByUUID("ATV");
        // False even with a second record on the same persistent identifier: sharing one is not a
        // reference to the device.
        EXPECT_FALSE(configuration.removeDevice(handedIn, true));
        EXPECT_TRUE(configuration.atv4IsPairedForPersistentUUID("P-1"));
        EXPECT_FALSE(configuration.removeDevice(handedIn, false));
        EXPECT_FALSE(configuration.deviceByUUID("ATV"));
        EXPECT_EQ(configuration.atv4IsPairedForPersistentUUID("P-1"), c.pairingKept);
    }
}

// Unlike the other builders this one sets no name, so the expected triggers below compare equal
// without one.
MutableDictionary trigger(std::string_view uuid, std::initializer_list<std::pair<std::string_view, Value>> more) {
    MutableDictionary record = MutableDictionary::make({{"uuid", uuid}});
    for (const auto& [key, value] : more) record.setObject(value, key);
    return record;
}

// Triggers name devices too: a trigger that watches the device, or runs an activity that goes with
// it, goes; actions of other triggers that name either go, and a trigger left with nothing to run
// goes with them. One change on the hub, rooms and triggers together.
TEST_F(DeviceRemoval, TriggersThatNameTheDeviceGoWithIt) {
    // SetUp had set a pair state. It is lifted and the hub role taken before the home is
    // installed, because this test also checks what the hub announces.
    TovrinGranule::setPairStateForTesting(std::nullopt);
    becomeHubForTesting();
    installHubConfiguration(
        MutableArray::make({room("R-1", MutableArray::make({device("TV"), device("PLY")}),
                                 MutableArray::make({activity("Watch", {{"open", "PLY"}, {"actions", MutableArray::make({action("PLY", "PLAY")})}}),
                                                     activity("Telly", {{"open", "TV"}, {"actions", MutableArray::make({action("TV", "ON")})}})}))}),
        {{"triggers",
          MutableArray::make({trigger("F-PLY", {{"type", "device"}, {"deviceuuid", "PLY"}, {"fb", 51}}),
                              trigger("F-TV", {{"type", "device"}, {"deviceuuid", "TV"}, {"fb", 5}}),
                              trigger("T-PLAY", {{"type", "time"}, {"time", 3600}, {"actions", MutableArray::make({action("PLY", "PLAY")})}}),
                              trigger("T-BOTH", {{"type", "time"}, {"time", 3600},
                                                 {"actions", MutableArray::make({action("PLY", "STOP"), action("TV", "OFF")})}}),
                              trigger("T-WATCH", {{"type", "time"}, {"once", true}, {"runuuid", "Watch"}}),
                              trigger("T-TELLY", {{"type", "time"}, {"time", 60}, {"runuuid", "Telly"}}),
                              trigger("T-RUNS", {{"type", "time"}, {"time", 60}, {"runuuid", "Telly"},
                                                 {"actions", MutableArray::make({action("PLY", "PLAY")})}})})}});
    LogCapture log;
    const Dictionary before = configuration.tovrinData();
    // The answers of the two calls agree, while their logged counts need not: the preflight leaves
    // "Watch" in place, so a trigger that only runs that activity is not counted yet.
    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("PLY"), true));
    EXPECT_TRUE(configuration.tovrinData().isIdenticalTo(before));
    // Watch's transition and action, and the player in F-PLY, T-PLAY, T-BOTH and T-RUNS.
    EXPECT_TRUE(log.logged("removeDevice PLY, changed = 6 (preflight)"));

    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("PLY"), false));
    EXPECT_TRUE(log.logged("removeDevice PLY, changed = 7 "));  // and T-WATCH, whose activity went
    // F-PLY watched the player and T-PLAY had no other action, so both are gone. T-BOTH keeps the
    // TV's action. T-RUNS loses its only action but still has an activity to run, so it stays with
    // an empty list. The order of those left is unchanged.
    const Value expected(MutableArray::make(
        {trigger("F-TV", {{"type", "device"}, {"deviceuuid", "TV"}, {"fb", 5}}),
         trigger("T-BOTH", {{"type", "time"}, {"time", 3600}, {"actions", MutableArray::make({action("TV", "OFF")})}}),
         trigger("T-TELLY", {{"type", "time"}, {"time", 60}, {"runuuid", "Telly"}}),
         trigger("T-RUNS", {{"type", "time"}, {"time", 60}, {"runuuid", "Telly"}, {"actions", MutableArray::make()}})}));
    EXPECT_EQ(configuration.triggersArray(), expected);
    EXPECT_FALSE(activityNamed("Watch"));
    // The announcement arrives through the main run loop once the file is written, so the file is
    // read only after this wait.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !changes.empty(); }, 5));
    EXPECT_EQ(readDocumentFile().objectForKey("triggers"), expected);
    EXPECT_EQ(readDocumentFile().objectForKey("sync"), Value(11));  // one change
    const Value granules = changes[0].objectForKey("itemGranules");
    // Rooms and triggers travel in one notification, rooms first.
    ASSERT_EQ(granules.count(), 2u);
    EXPECT_EQ(granules.objectAtIndex(0).objectForKey("path"), Value("tovrin{rooms}"));
    EXPECT_EQ(granules.objectAtIndex(1).objectForKey("path"), Value("tovrin{triggers}"));

    // A device that only a trigger names is referred to.
    installHubConfiguration(MutableArray::make({room("R-1", MutableArray::make({device("TV")}), MutableArray::make())}),
                            {{"triggers", MutableArray::make({trigger("F-TV", {{"type", "device"}, {"deviceuuid", "TV"}, {"fb", 5}})})}});
    // No activity or input names the TV in this home, so the answer comes from the trigger alone.
    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("TV"), true));
    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("TV"), false));
    // The last trigger went, and the key is left holding an empty list.
    EXPECT_EQ(configuration.triggersArray(), Value(MutableArray::make()));
}

// An edit published while a removal is under way (made here from inside it, where another
// thread's could land) is not written over by the removal.
TEST_F(DeviceRemoval, AnEditMadeMeanwhileIsKept) {
    TovrinGranule::setPairStateForTesting(std::nullopt);
    becomeHubForTesting();
    installHubConfiguration(wiredLivingRoom());
    bool renamed = false;
    // The hook runs on this same thread from within hasInputCommands, at a point where the removal
    // has already begun but has not published. It renames a device that the removal does not take.
    codeSets.whileAsked = [&] {
        TovrinGranule::updateDeviceUUID("TV", Value("Kitchen TV"), "name");
        renamed = true;
    };
    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("RCV"), false));
    // Guards the test itself: had the hook never run, no edit would have fallen inside the removal
    // and the checks below would prove nothing.
    ASSERT_TRUE(renamed);
    EXPECT_FALSE(configuration.deviceByUUID("RCV"));
    EXPECT_EQ(configuration.deviceByUUID("TV").objectForKey("name"), Value("Kitchen TV"));
    // The rename and the removal are two changes and are announced one by one; waiting for both
    // makes sure the file holds them.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return changes.size() == 2; }, 5));
    const Value stored = readDocumentFile().objectForKey("rooms").objectAtIndex(0).objectForKey("devices");
    // TV and PLY are left of the three devices, with the TV first, so the new name is expected at
    // index 0.
    ASSERT_EQ(stored.count(), 2u);
    EXPECT_EQ(stored.objectAtIndex(0).objectForKey("name"), Value("Kitchen TV"));
}

// On the hub the change is announced to this process (and to handsets) once the file holds it.
TEST_F(DeviceRemoval, HubAnnouncesTheRoomsOnceDurable) {
    TovrinGranule::setPairStateForTesting(std::nullopt);
    becomeHubForTesting();
    installHubConfiguration(wiredLivingRoom());
    EXPECT_TRUE(configuration.removeDevice(configuration.deviceByUUID("RCV"), false));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !changes.empty(); }, 5));
    // Read only after the announcement has come in, so a change announced before it was written
    // would show the old three devices here.
    const Value rooms = readDocumentFile().objectForKey("rooms");
    EXPECT_EQ(rooms.objectAtIndex(0).objectForKey("devices").count(), 2u);
    const Value granules = changes[0].objectForKey("itemGranules");
    // This home has no triggers to change, so the rooms are the only item.
    ASSERT_EQ(granules.count(), 1u);
    EXPECT_EQ(granules.objectAtIndex(0).objectForKey("path"), Value("tovrin{rooms}"));
}

// A handler thread removes while the main thread reads: readers see the home before or after.
TEST_F(DeviceRemoval, RemovalOnAnotherThreadPublishesWhileReadersRead) {
    TovrinGranule::setPairStateForTesting(std::nullopt);
    becomeHubForTesting();
    installHubConfiguration(wiredLivingRoom());
    std::atomic<bool> done{false};
    std::thread remover([&] {
        // The record is fetched on the removing thread and held across both calls, while the main
        // thread keeps reading the same document.
        const Value receiver = configuration.deviceByUUID("RCV");
        EXPECT_TRUE(configuration.removeDevice(receiver, true));
        EXPECT_TRUE(configuration.removeDevice(receiver, false));
        done = true;
    });
    while (!done) {
        const Value watch = configuration.activityByUUID("Watch");
        const std::size_t actions = watch.objectForKey("actions").count();
        // Watch has three actions before the removal. Afterwards the input commands of the
        // receiver and the TV are gone and one is left. A count of 2 would mean a reader saw a
        // removal half done.
        EXPECT_TRUE(actions == 3 || actions == 1) << actions;
        // Lets the main run loop work between reads, so that anything the other thread queues on
        // it is handled while the removal is still going on.
        RunLoop::main().runForInterval(0.001);
    }
    remover.join();
    EXPECT_FALSE(configuration.deviceByUUID("RCV"));
    // Exactly one change is expected, since the preflight on the other thread announces nothing.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return changes.size() == 1; }, 5));  // announced on this thread, once saved
    EXPECT_EQ(changes[0].objectForKey("itemGranules").objectAtIndex(0).objectForKey("path"), Value("tovrin{rooms}"));
}

}  // namespace
