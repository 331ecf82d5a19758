// Feedback polling against a device on loopback, with the controller's clock stepped by hand:
// the rotation of start entries, the oldest due type, connect commands, the receiver's power
// rules, replies that poll a device's other types at once, and a loop that costs nothing when off.
#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "platform/Timer.h"

namespace {

// Drives the polling loop of an installed activity by hand. Tests usually clear the entries from
// set-up, add their own, move the clock and call pass(), then look at the lines that reached the
// two loopback devices and at the "last" stamps in the type dictionaries.
class PollingTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        controller = ActivityController::initWithRoom(Value(), installedActivity(), Value(), true);
        controller->recalculateDevicesList();
        // The block reads the member at each call, so a test moves time simply by assigning to
        // clock. It captures the fixture, which must outlive its use by the controller.
        controller->setClock([this] { return clock; });
        tv = installedDevice("D-TV");
        avr = installedDevice("D-AVR");
    }
    void TearDown() override {
        controller->detach();
        ActivityTest::TearDown();
    }
    // Tests keep the returned dictionary and read "last" from it later, which works because the
    // entry holds the same dictionary and not a copy.
    static MutableDictionary type(std::int64_t fbt, double freq) { return MutableDictionary::make({{"fbt", fbt}, {"freq", freq}}); }
    // Appends straight to the controller's list and so goes round the checks of addFeedbackType().
    // That permits entries it would refuse.
    void addEntry(const Value& device, std::initializer_list<Value> types) {
        controller->feedbacks().addObject(Value(MutableDictionary::make({{"device", device}, {"types", Value(MutableArray::make(types))}})));
    }
    // One pass, then lets the command controllers write.
    void pass() {
        controller->feedbackTimerFired(nullptr);
        // The wait ends once no command controller is busy, or after 2 seconds. The short run that
        // follows lets the line arrive at the peer.
        runUntil([] { return !TovrinApplication::shared().controllersBusy(); }, 2.0);
        runFor(0.02);
    }
    // Succeeds as soon as the line was seen at least count times. To show that it was not sent
    // more often, a test needs an exact check afterwards.
    bool waitForLine(const LineDevice& peer, const std::string& line, std::size_t count = 1) {
        return runUntil([&] { return peer.count(line) >= count; }, 2.0);
    }

    std::shared_ptr<ActivityController> controller;
    Date clock = Date::dateWithTimeIntervalSinceReferenceDate(1000.0);
    Value tv, avr;
};

TEST_F(PollingTest, TheDeviceListGivesTheReceiverAndTheProgressDeviceTheirPolls) {
    const MutableArray entries = controller->feedbacks();
    ASSERT_EQ(entries.count(), 2u);
    EXPECT_EQ(entries.objectAtIndex(0).objectForKey("device").objectForKey("uuid").asString(), "D-TV");
    EXPECT_EQ(entries.objectAtIndex(0).objectForKey("types").objectAtIndex(0).objectForKey("fbt"), Value(0));
    const Value receiverTypes = entries.objectAtIndex(1).objectForKey("types");
    std::vector<std::int64_t> fbts;
    // The order matters as well as the content: type 5 comes first in the receiver's entry.
    for (const Value& t : *receiverTypes.asArray()) fbts.push_back(*t.objectForKey("fbt").asInteger());
    EXPECT_EQ(fbts, (std::vector<std::int64_t>{5, 1, 2, 3, 4}));
}

TEST_F(PollingTest, StartEntriesRotateAndTheFirstEntryStartsTwiceAfterTheLast) {
    controller->removeAllFeedbacks();
    for (std::int64_t fbt : {3, 4, 5}) addEntry(avr, {Value(type(fbt, 1000.0))});
    // Start index i leaves feedbacksStart at i + 1; a wrap leaves it at 0.
    std::vector<std::int64_t> after;
    for (int i = 0; i < 9; ++i) {
        controller->feedbackTimerFired(nullptr);
        after.push_back(controller->feedbacksStart());
    }
    // With three entries the fourth pass finds the start at 3, wraps to entry 0 and stores 0. The
    // fifth therefore starts at entry 0 again and stores 1.
    EXPECT_EQ(after, (std::vector<std::int64_t>{1, 2, 3, 0, 1, 2, 3, 0, 1}));  // starts 0 1 2 0 0 1 2 0 0
}

TEST_F(PollingTest, TheTypeThatNeverWentOutGoesFirstThenTheOldest) {
    controller->removeAllFeedbacks();
    MutableDictionary mute = type(3, 3.0);
    // Last sent 5 seconds ago with an interval of 3, so mute is due as well, yet it must give way
    // to volume, which has no "last" at all.
    mute.setObject(Value(clock.dateByAddingTimeInterval(-5)), "last");
    MutableDictionary volume = type(4, 3.0);
    addEntry(avr, {Value(mute), Value(volume)});

    pass();
    ASSERT_TRUE(waitForLine(receiverLine, "MV?"));
    EXPECT_EQ(receiverLine.count("MU?"), 0u);
    EXPECT_EQ(volume.objectForKey("last").asDate(), clock);

    // After another 0.33 seconds mute is 5.33 seconds old and due, while volume, stamped in the
    // pass before, is only 0.33 seconds old.
    clock = clock.dateByAddingTimeInterval(0.33);
    pass();
    ASSERT_TRUE(waitForLine(receiverLine, "MU?"));
    EXPECT_EQ(receiverLine.count("MV?"), 1u);  // volume waits its full interval
    EXPECT_EQ(mute.objectForKey("last").asDate(), clock);
}

TEST_F(PollingTest, AConnectCommandGoesOutOncePerConnection) {
    controller->removeAllFeedbacks();
    // An interval of -1 marks a command to send once on connecting, so the 10 seconds that pass
    // below do not make it due again.
    addEntry(tv, {Value(type(0, -1))});
    pass();
    clock = clock.dateByAddingTimeInterval(10);
    pass();
    ASSERT_TRUE(waitForLine(device, "ST?"));
    runFor(0.05);
    EXPECT_EQ(device.count("ST?"), 1u);
    const auto commands = TovrinApplication::shared().controllerForDevice(tv)->connectCommands();
    ASSERT_TRUE(commands);
    EXPECT_TRUE(commands->containsObject(Value(0)));

    // A new connection sends it again.
    TovrinApplication::shared().closeControllerForDevice(tv);
    pass();
    EXPECT_TRUE(waitForLine(device, "ST?", 2));
}

TEST_F(PollingTest, AColdReceiverIsNotPolledWhileOffAndAnUndeterminedOneCountsAsOff) {
    controller->removeAllFeedbacks();
    MutableDictionary power = type(5, 3.0);
    power.setObject(Value(clock.dateByAddingTimeInterval(-10)), "last");
    addEntry(avr, {Value(power)});
    ASSERT_EQ(controller->receiverOnStatus(), -1);

    pass();
    ASSERT_TRUE(waitForLine(receiverLine, "PW?"));
    // The status was -1 before the pass and is now 0: undetermined has been settled as off.
    EXPECT_EQ(controller->receiverOnStatus(), 0);

    // Off by itself did not stop the poll; off together with cold shutdown does, even though the
    // type is 10 seconds old.
    controller->setReceiverColdShutdown(true);
    clock = clock.dateByAddingTimeInterval(10);
    pass();
    runFor(0.05);
    EXPECT_EQ(receiverLine.count("PW?"), 1u);

    controller->setReceiverColdShutdown(false);
    // The clock has not moved since the suppressed pass. That pass left "last" alone, so the type
    // is still due.
    pass();
    EXPECT_TRUE(waitForLine(receiverLine, "PW?", 2));
}

TEST_F(PollingTest, AReplyStampsItsTypeAndPollsOnlyThatDevicesOtherDueTypesAtOnce) {
    controller->removeAllFeedbacks();
    MutableDictionary volume = type(4, 3.0);
    MutableDictionary mute = type(3, 3.0);
    addEntry(tv, {Value(type(0, 3.0))});
    addEntry(avr, {Value(volume), Value(mute)});

    // Called directly, without a timer pass, so a line that goes out now is caused by the reply.
    // Volume gets its stamp from the reply and is not asked again, and mute, never sent, is due.
    controller->responseReceived(avr, 4);
    runUntil([] { return !TovrinApplication::shared().controllersBusy(); }, 2.0);
    ASSERT_TRUE(waitForLine(receiverLine, "MU?"));
    runFor(0.05);
    EXPECT_EQ(volume.objectForKey("last").asDate(), clock);
    EXPECT_EQ(receiverLine.count("MV?"), 0u);
    EXPECT_EQ(device.count("ST?"), 0u);  // the other device waits for the timer
    EXPECT_TRUE(controller->refreshDevice().isNil());
}

TEST_F(PollingTest, AFrontEndWithoutAVoiceViewSuspendsPolling) {
    RecordingFrontEnd frontEnd;
    controller->setUivc(&frontEnd);
    controller->feedbackTimerFired(nullptr);
    // A start index still at 0 shows that the pass ended before it chose an entry.
    EXPECT_EQ(controller->feedbacksStart(), 0);
    frontEnd.vrView = true;
    controller->feedbackTimerFired(nullptr);
    EXPECT_EQ(controller->feedbacksStart(), 1);
    // The front end is a local object, so the controller has to let go of it before TearDown()
    // uses the controller.
    controller->setUivc(nullptr);
}

TEST_F(PollingTest, RemovingADevicesFeedbacksRemovesEveryEntryOfIt) {
    // Set-up already left one entry per device, so these make two each. Removing both of the
    // receiver's leaves the 2 of D-TV.
    addEntry(avr, {Value(type(25, 3.0))});
    addEntry(tv, {Value(type(4, 3.0))});
    controller->removeFeedbacksForDevice(avr);
    for (const Value& entry : controller->feedbacks()) EXPECT_NE(entry.objectForKey("device").objectForKey("uuid").asString(), "D-AVR");
    EXPECT_EQ(controller->feedbacks().count(), 2u);
}

TEST_F(PollingTest, TheLoopRunsOnlyWhileStartedAtThePassIntervalOfItsActivity) {
    EXPECT_FALSE(controller->feedbackTimer());
    controller->startFeedbackLoopImmediateUpdate(false);
    ASSERT_TRUE(controller->feedbackTimer());
    EXPECT_DOUBLE_EQ(controller->feedbackTimer()->interval(), 0.33);
    // Keeping a reference allows the check that stopping invalidates the timer itself, after the
    // controller has given it up.
    const auto timer = controller->feedbackTimer();
    controller->startFeedbackLoopImmediateUpdate(true);  // a running loop is never restarted
    EXPECT_EQ(controller->feedbackTimer(), timer);
    controller->stopFeedbackLoop();
    EXPECT_FALSE(timer->isValid());

    controller->setActivityBehavior(1);
    controller->startFeedbackLoopImmediateUpdate(false);
    EXPECT_DOUBLE_EQ(controller->feedbackTimer()->interval(), 1.33);
    controller->detach();
    EXPECT_FALSE(controller->feedbackTimer());
}

TEST_F(PollingTest, RefusedFeedbackTypesAndDevicesWithoutAMethodPollNothing) {
    controller->removeAllFeedbacks();
    // An interval of 0 is refused here, and a nil device in the next call.
    controller->addFeedbackType(4, 0, Value(), avr);
    controller->addFeedbackType(4, 3.0, Value(), Value());
    EXPECT_EQ(controller->feedbacks().count(), 0u);

    MutableDictionary noMethod = avr.asDictionary()->mutableCopy();
    noMethod.removeObjectForKey("method");
    // Added directly to the list, so the pass itself has to skip a device that has no method.
    addEntry(Value(noMethod), {Value(type(4, 3.0))});
    pass();
    runFor(0.05);
    EXPECT_TRUE(device.lines().empty());
    EXPECT_TRUE(receiverLine.lines().empty());
}

}  // namespace
