// Keyed managed controllers: time-outs re-armed by every use, pending commands that keep a
// controller, hub-relay entries, and destruction that never pulls a controller from under a
// callback still holding it. Time-outs run at 1/100 of their length.
#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "config/KnownCodeSets.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

constexpr double kKeyedScale = 0.01;  // 5 s -> 50 ms, 300 s -> 3 s

class KeyedTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        manager.setCleanupTimeScale(kKeyedScale);
    }
    ActivityControllerManager& manager = ActivityControllerManager::shared();
};

TEST_F(KeyedTest, ACommandSessionLivesWhileItIsUsedAndGoesAboutOneTimeOutAfterItsLastUse) {
    const auto controller = manager.addHeadlessManagedActivityControllerWithCommandArray(
        Value(Array::make({Value(Dictionary::make({{"deviceuuid", "D-TV"}}))})), "S-1");
    ASSERT_TRUE(controller);
    const auto info = manager.managedEntryInfo("S-1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, 1);
    EXPECT_EQ(info->timeout, 5.0);
    EXPECT_FALSE(controller->feedbackTimer());  // keyed controllers do not poll

    // Refreshed every 10 ms (a fifth of the 50 ms time-out, so a loaded machine keeps it too) for
    // three time-outs: it stays.
    for (int i = 0; i < 15; ++i) {
        runFor(0.01);
        EXPECT_EQ(manager.headlessManagedActivityControllerForKey("S-1"), controller);
    }
    EXPECT_TRUE(runUntil([&] { return !manager.managedEntryInfo("S-1"); }, 1.0));
    EXPECT_TRUE(controller->detached());
    EXPECT_FALSE(manager.headlessManagedActivityControllerForKey("S-1"));
}

// The last use sets the time-out, longer or shorter than the one before: a delayed run keeps the
// session past the time-out it replaced, and a plain use after it shortens it again.
TEST_F(KeyedTest, TheLastUseDecidesWhenTheSessionGoes) {
    const auto controller = manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), installedDevice("D-TV"), "S-3");
    manager.updateHeadlessManagedActivityController(controller.get(), 100.0);  // 105 s -> 1.05 s
    runFor(0.2);                                                               // four plain time-outs
    ASSERT_TRUE(manager.managedEntryInfo("S-3"));
    EXPECT_FALSE(manager.managedEntryInfo("S-3")->detached);
    EXPECT_TRUE(manager.managedEntryInfo("S-3")->timerArmed);

    manager.updateHeadlessManagedActivityController(controller.get(), 100000.0);  // far away ...
    EXPECT_EQ(manager.headlessManagedActivityControllerForKey("S-3"), controller);  // ... until this use
    EXPECT_TRUE(runUntil([&] { return !manager.managedEntryInfo("S-3"); }, 5.0));
    EXPECT_TRUE(controller->detached());
}

TEST_F(KeyedTest, PendingCommandsKeepTheControllerAndRemovingTheLastReArmsIt) {
    const auto controller = manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), installedDevice("D-TV"), "T-1");
    const Value tv = installedDevice("D-TV");
    manager.updateHeadlessManagedActivityControllerAddCommandID(controller.get(), 7, tv);
    manager.updateHeadlessManagedActivityControllerAddCommandID(controller.get(), 7, tv);
    runFor(0.15);  // three time-outs
    ASSERT_TRUE(manager.managedEntryInfo("T-1"));
    EXPECT_FALSE(manager.managedEntryInfo("T-1")->detached);

    manager.updateHeadlessManagedActivityControllerRemoveCommandID(controller.get(), 99, tv);  // unknown: nothing
    EXPECT_EQ(manager.managedEntryInfo("T-1")->pendingDevices, 1u);
    manager.updateHeadlessManagedActivityControllerRemoveCommandID(controller.get(), 7, tv);  // every equal one goes
    EXPECT_EQ(manager.managedEntryInfo("T-1")->pendingDevices, 0u);
    EXPECT_TRUE(runUntil([&] { return !manager.managedEntryInfo("T-1"); }, 1.0));
    EXPECT_TRUE(controller->detached());
}

// Press after press on one device: each awaited command holds the controller until it is reported,
// whichever device it went to, and a device whose commands were all reported holds nothing.
TEST_F(KeyedTest, EachPressHoldsTheControllerUntilItsCommandIsReported) {
    const auto controller = manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), installedDevice("D-TV"), "T-2");
    const Value tv = installedDevice("D-TV");
    const Value avr = installedDevice("D-AVR");
    for (std::uint64_t press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        manager.updateHeadlessManagedActivityControllerAddCommandID(controller.get(), press, tv);
        EXPECT_EQ(manager.managedEntryInfo("T-2")->pendingDevices, 1u);
        manager.updateHeadlessManagedActivityControllerRemoveCommandID(controller.get(), press, tv);
        EXPECT_EQ(manager.managedEntryInfo("T-2")->pendingDevices, 0u);
    }
    manager.updateHeadlessManagedActivityControllerAddCommandID(controller.get(), 4, tv);
    manager.updateHeadlessManagedActivityControllerAddCommandID(controller.get(), 5, avr);
    EXPECT_EQ(manager.managedEntryInfo("T-2")->pendingDevices, 2u);
    manager.updateHeadlessManagedActivityControllerRemoveCommandID(controller.get(), 4, tv);
    EXPECT_EQ(manager.managedEntryInfo("T-2")->pendingDevices, 1u);
    runFor(0.15);  // three time-outs: the command still awaited on the receiver keeps it
    ASSERT_TRUE(manager.managedEntryInfo("T-2"));
    EXPECT_FALSE(manager.managedEntryInfo("T-2")->detached);

    manager.updateHeadlessManagedActivityControllerRemoveCommandID(controller.get(), 5, avr);
    EXPECT_EQ(manager.managedEntryInfo("T-2")->pendingDevices, 0u);
    EXPECT_TRUE(runUntil([&] { return !manager.managedEntryInfo("T-2"); }, 1.0));
    EXPECT_TRUE(controller->detached());
}

TEST_F(KeyedTest, HubRelayEntriesAreTypeTwoAndANestEntryLivesAsLongAsItsDevice) {
    installHome({Value(MutableDictionary::make({{"uuid", "D-NEST"}, {"type", 29}, {"method", "http"}, {"address", "127.0.0.1"},
                                                {"port", static_cast<std::int64_t>(device.port())},
                                                {"codesetuuid", kCodeSetNest}}))});
    const auto relay = manager.addHeadlessManagedActivityControllerForHubRelayWithDevice(installedDevice("D-TV"));
    const auto nest = manager.addHeadlessManagedActivityControllerForHubRelayWithDevice(installedDevice("D-NEST"));
    const auto session = manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), installedDevice("D-AVR"), "S-2");
    EXPECT_TRUE(manager.isHeadlessManagedActivityController(relay.get(), 2));
    EXPECT_FALSE(manager.isHeadlessManagedActivityController(session.get(), 2));
    EXPECT_TRUE(manager.isHeadlessManagedActivityController(session.get(), 1));
    EXPECT_EQ(manager.managedEntryInfo("D-TV")->timeout, 300.0);
    EXPECT_FALSE(manager.addHeadlessManagedActivityControllerForHubRelayWithDevice(Value()));

    // 300 s at this scale is 3 s: the plain relay entry goes, the Nest one is re-armed.
    EXPECT_TRUE(runUntil([&] { return !manager.managedEntryInfo("D-TV"); }, 6.0));
    EXPECT_TRUE(manager.managedEntryInfo("D-NEST"));

    // The Nest device leaves the configuration: the next rooms change cleans it up at once, also
    // right after a use.
    EXPECT_EQ(manager.headlessManagedActivityControllerForKey("D-NEST"), nest);
    installHome();
    manager.updateHeadlessManagedActivityControllers();
    ASSERT_TRUE(manager.managedEntryInfo("D-NEST"));
    EXPECT_TRUE(manager.managedEntryInfo("D-NEST")->detached);
    EXPECT_TRUE(runUntil([&] { return !manager.managedEntryInfo("D-NEST"); }, 1.0));
    EXPECT_TRUE(nest->detached());
}

TEST_F(KeyedTest, AConflictingRequestGetsTheExistingControllerAndIsLogged) {
    LogCapture log;
    const auto first = manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), installedDevice("D-TV"), "K-1");
    const auto second = manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), installedDevice("D-AVR"), "K-1");
    EXPECT_EQ(first, second);
    EXPECT_TRUE(log.logged("addHeadlessManagedActivityControllerWithRoom: warning: conflicted controller found K-1 N/A N/A N/A N/A D-TV D-AVR"));
}

TEST_F(KeyedTest, CommandArraysMustHoldOneCommandNamingWhatExists) {
    LogCapture log;
    const Value two(Array::make({Value(Dictionary::make()), Value(Dictionary::make())}));
    EXPECT_FALSE(manager.addHeadlessManagedActivityControllerWithCommandArray(two, "S-3"));
    EXPECT_TRUE(log.text().find("addHeadlessManagedActivityControllerWithCommandArray: unsupported count for command array") != std::string::npos);
    EXPECT_FALSE(manager.addHeadlessManagedActivityControllerWithCommandArray(
        Value(Array::make({Value(Dictionary::make({{"runuuid", "A-NONE"}}))})), "S-4"));
    EXPECT_TRUE(log.logged("addHeadlessManagedActivityControllerWithCommandArray: missing activity A-NONE"));
    EXPECT_FALSE(manager.addHeadlessManagedActivityControllerWithCommandArray(
        Value(Array::make({Value(Dictionary::make({{"deviceuuid", "D-NONE"}}))})), "S-5"));
    EXPECT_TRUE(log.logged("addHeadlessManagedActivityControllerWithCommandArray: missing device D-NONE"));
    EXPECT_FALSE(manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), Value(), ""));
    EXPECT_TRUE(manager.activityControllers().empty());

    const auto run = manager.addHeadlessManagedActivityControllerWithCommandArray(
        Value(Array::make({Value(Dictionary::make({{"runuuid", "A-1"}}))})), "S-6");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->device().objectForKey("uuid").asString(), "D-TV");  // the activity's transition device
}

TEST_F(KeyedTest, DestructionWaitsForTheMainQueueAndSparesWhatACallbackStillHolds) {
    bool completed = false;
    const auto controller = manager.addHeadlessManagedActivityControllerWithRoom(Value(), Value(), installedDevice("D-TV"), "S-7");
    manager.updateHeadlessManagedActivityController(controller.get(), [&] { completed = true; });
    // A routing pass took its snapshot before the clean-up.
    std::vector<std::shared_ptr<ActivityController>> snapshot = manager.activityControllers();

    EXPECT_TRUE(runUntil([&] { return completed; }, 1.0));
    // Marked, still reachable until the queued destruction runs.
    EXPECT_TRUE(runUntil([&] { return !manager.managedEntryInfo("S-7"); }, 1.0));
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_TRUE(snapshot[0]->detached());
    snapshot[0]->incomingFeedback(4, Value(10), installedDevice("D-AVR"), Value());  // a late delivery does nothing
    EXPECT_TRUE(events(6).empty());
}

}  // namespace
