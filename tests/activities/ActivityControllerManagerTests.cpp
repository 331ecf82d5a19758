// The manager's tables: handset connections sharing controllers, headless controllers, the command
// log, remote events, and the bad input it refuses.
#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

// Subscribes made-up connections to activities and checks which controllers the shared manager
// holds, when it detaches them, and what it logs or passes on to them. The manager is one object
// for the whole process, so tests reach its tables through the same reference and look controllers
// up with controllerOf. Several tests keep their own pointer to a controller, which lets them
// check that it was detached after the manager dropped it. The command log tests use the same
// manager without any subscription.
class ManagerTest : public ActivityTest {
protected:
    ActivityControllerManager& manager = ActivityControllerManager::shared();

    // Returns null when the manager holds no controller for the activity, so callers that go on to
    // use the result assert it first.
    std::shared_ptr<ActivityController> controllerOf(const std::string& activityUUID) {
        for (const auto& controller : manager.activityControllers())
            if (controller->activity().objectForKey("uuid").asString() == activityUUID) return controller;
        return nullptr;
    }
};

TEST_F(ManagerTest, ConnectionsViewingOneActivityShareOneControllerUntilTheLastLeaves) {
    manager.addActivityControllerForActivity("A-1", "conn-1");
    manager.addActivityControllerForActivity("A-1", "conn-2");
    // Holding this pointer keeps the first controller alive to the end of the test. The later
    // comparison with the new controller therefore can't be fooled by a new object placed at the
    // old address.
    const auto shared = controllerOf("A-1");
    ASSERT_TRUE(shared);
    EXPECT_EQ(manager.connectionCountForActivity("A-1"), 2u);
    EXPECT_EQ(manager.activityControllers().size(), 1u);

    manager.removeActivityControllerForConnection("conn-1");
    EXPECT_EQ(manager.connectionCountForActivity("A-1"), 1u);
    // One connection remains, so the controller must stay attached and be the same object, not a
    // replacement.
    EXPECT_FALSE(shared->detached());
    EXPECT_EQ(controllerOf("A-1"), shared);

    manager.removeActivityControllerForConnection("conn-2");
    EXPECT_TRUE(shared->detached());
    EXPECT_TRUE(manager.activityControllers().empty());

    manager.addActivityControllerForActivity("A-1", "conn-3");
    ASSERT_TRUE(controllerOf("A-1"));
    EXPECT_NE(controllerOf("A-1"), shared);  // a detached controller is never reused
}

// A connection is bound to at most one activity. Repeating the same pair leaves the count at 1,
// and moving conn-1 to A-2 takes it off A-1 first; as it was the only viewer there, the A-1
// controller is detached.
TEST_F(ManagerTest, RebindingTheSameActivityAddsNoCountAndAnotherActivityUnbindsTheOldFirst) {
    installHome({}, {Value(MutableDictionary::make({{"uuid", "A-2"}, {"name", "Music"}, {"open", "D-AVR"}}))});
    manager.addActivityControllerForActivity("A-1", "conn-1");
    manager.addActivityControllerForActivity("A-1", "conn-1");
    EXPECT_EQ(manager.connectionCountForActivity("A-1"), 1u);

    const auto first = controllerOf("A-1");
    manager.addActivityControllerForActivity("A-2", "conn-1");
    EXPECT_TRUE(first->detached());
    EXPECT_EQ(manager.connectionCountForActivity("A-1"), 0u);
    EXPECT_EQ(manager.connectionCountForActivity("A-2"), 1u);
}

// An empty activity, an empty connection and an unknown activity are each refused before a
// controller is kept. Removing an empty connection is accepted quietly and changes nothing.
TEST_F(ManagerTest, BadSubscriptionsChangeNothingAndLeakNoController) {
    LogCapture log;
    manager.addActivityControllerForActivity("", "conn-1");
    manager.addActivityControllerForActivity("A-1", "");
    manager.addActivityControllerForActivity("A-MISSING", "conn-1");
    manager.removeActivityControllerForConnection("");
    EXPECT_TRUE(manager.activityControllers().empty());
    EXPECT_TRUE(log.logged("addActivityControllerForActivity: no activity A-MISSING for connection conn-1"));

    // The connection can still subscribe to a real activity afterwards, and leaves cleanly.
    manager.addActivityControllerForActivity("A-1", "conn-1");
    manager.removeActivityControllerForConnection("conn-1");
    EXPECT_TRUE(manager.activityControllers().empty());
}

TEST_F(ManagerTest, AnActivityRemovedFromTheConfigurationUnbindsItsConnections) {
    manager.addActivityControllerForActivity("A-1", "conn-1");
    const auto controller = controllerOf("A-1");
    // The new configuration has one room without sources, so A-1 no longer exists. The bindings
    // are checked against it by the update call that follows, without conn-1 having left.
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"sources", Value(MutableArray::make())}}))}));
    manager.updateConnectionActivityControllers();
    EXPECT_TRUE(controller->detached());
    EXPECT_TRUE(manager.activityControllers().empty());
}

// A headless controller has no connection whose leaving could end it. Whoever asked for it must
// hand it back, which detaches it, stops its feedback timer and takes it out of the manager's
// list.
TEST_F(ManagerTest, HeadlessControllersStartPollingAndAreDetachedWhenHandedBack) {
    const auto controller = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value());
    ASSERT_TRUE(controller);
    // The timer runs as soon as the controller is returned, with no further call to start polling.
    EXPECT_TRUE(controller->feedbackTimer());
    EXPECT_EQ(manager.activityControllers().size(), 1u);
    manager.removeHeadlessActivityController(controller);
    EXPECT_TRUE(controller->detached());
    EXPECT_FALSE(controller->feedbackTimer());
    EXPECT_TRUE(manager.activityControllers().empty());
}

TEST_F(ManagerTest, TheCommandLogKeepsTheNewest25AndSkipsWhatIsNotACommand) {
    const Value tv(tvDevice(device.port()));
    // One more entry than the log holds: CMD 0 is pushed out, and since the newest comes first,
    // CMD 25 is at index 0 and CMD 1 at index 24.
    for (int i = 0; i < 26; ++i)
        EXPECT_TRUE(manager.commandLogAddCommand("CMD " + std::to_string(i), tv, Dictionary::make({{"param", "x"}, {"param2", 2}}), true));
    const Array log = manager.commandLog();
    ASSERT_EQ(log.count(), 25u);
    EXPECT_EQ(log.objectAtIndex(0).objectForKey("command").asString(), "CMD 25");
    EXPECT_EQ(log.objectAtIndex(24).objectForKey("command").asString(), "CMD 1");
    EXPECT_EQ(log.objectAtIndex(0).objectForKey("param1").asString(), "x");
    EXPECT_TRUE(log.objectAtIndex(0).objectForKey("param2").isNil());  // only texts are kept

    // Taken before the refused commands to show that they leave the update mark alone as well as
    // the entries.
    const auto updated = manager.commandLogUpdated();
    // Refused are a status query, an AUTH command, a command without a device and an empty name. A
    // leading dot alone is not the reason, since .KEY STRING is accepted in the next test.
    EXPECT_FALSE(manager.commandLogAddCommand(".POWER STATUS", tv, Dictionary::make(), true));
    EXPECT_FALSE(manager.commandLogAddCommand("AUTH 1", tv, Dictionary::make(), true));
    EXPECT_FALSE(manager.commandLogAddCommand("POWER ON", Value(), Dictionary::make(), true));
    EXPECT_FALSE(manager.commandLogAddCommand("", tv, Dictionary::make(), true));
    EXPECT_EQ(manager.commandLog().count(), 25u);
    EXPECT_EQ(manager.commandLogUpdated(), updated);
}

// Typed text is in no line and not in the command log either.
TEST_F(ManagerTest, TheCommandLogLineHidesTypedText) {
    const Value tv(tvDevice(device.port()));
    LogCapture log;
    EXPECT_TRUE(manager.commandLogAddCommand(".KEY STRING", tv, Dictionary::make({{"param", "typed-pw-7"}}), true));
    // An ordinary parameter is logged next to the typed one, to show that the hiding depends on
    // the command and does not blank out all parameters.
    EXPECT_TRUE(manager.commandLogAddCommand("INPUT HDMI", tv, Dictionary::make({{"param", "shown-9"}}), true));
    EXPECT_TRUE(log.contains(".KEY STRING (")) << log.text();
    EXPECT_TRUE(log.contains("- p1: <redacted>")) << log.text();
    EXPECT_FALSE(log.contains("typed-pw-7")) << log.text();
    EXPECT_TRUE(log.contains("- p1: shown-9")) << log.text();
    // The newest entry comes first, so the .KEY STRING added before INPUT HDMI is at index 1. Its
    // stored parameter is the replacement text too, so a reader of the log can't get the typed
    // text back.
    EXPECT_EQ(manager.commandLog().objectAtIndex(1).objectForKey("param1"), Value("<redacted>"));
}

// A name held as a value is logged as its text would be; a value that is not text names nothing.
TEST_F(ManagerTest, TheCommandLogTakesANameHeldAsAValueAsItsText) {
    const Value tv(tvDevice(device.port()));
    const Dictionary params = Dictionary::make({{"param", "x"}});
    struct Case {
        Value name;
        bool logged;
    };
    const Case cases[] = {
        {Value("POWER ON"), true}, {Value(".POWER STATUS"), false}, {Value("AUTH 1"), false},
        {Value(""), false},        {Value(), false},                {Value(5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.description());
        // Empties the log between cases, so the counts below belong to one name only.
        manager.reset();
        // Has no value for the nil and number cases, so those go through the named call alone. The
        // empty text does have one and must be refused by both calls.
        const std::optional<std::string> text = c.name.asString();
        EXPECT_EQ(manager.commandLogAddNamedCommand(c.name, tv, params, true), c.logged);
        if (text) { EXPECT_EQ(manager.commandLogAddCommand(*text, tv, params, false), c.logged); }
        const Array log = manager.commandLog();
        // A name that is logged is added once by each call, giving 2 records, and the loop then
        // requires the same command, device and parameter in both.
        ASSERT_EQ(log.count(), c.logged ? 2u : 0u);
        for (const Value& record : log) {
            EXPECT_EQ(record.objectForKey("command"), c.name);
            EXPECT_EQ(record.objectForKey("device"), tv);
            EXPECT_EQ(record.objectForKey("param1"), Value("x"));
        }
    }
}

// An event is passed on only when its activity matches the controller's. One for A-2 and one with
// no activity at all are both dropped, although the device is the same in all three.
TEST_F(ManagerTest, RemoteEventsReachTheControllersOfTheirActivityOnly) {
    manager.addActivityControllerForActivity("A-1", "conn-1");
    const auto controller = controllerOf("A-1");
    RecordingFrontEnd frontEnd;
    controller->setUivc(&frontEnd);

    manager.incomingFeedbackEvent(Value(Dictionary::make({{"type", 4}, {"value", 42}, {"device_uuid", "D-AVR"}, {"activity_uuid", "A-2"}})));
    manager.incomingFeedbackEvent(Value(Dictionary::make({{"type", 4}, {"value", 42}, {"device_uuid", "D-AVR"}})));
    EXPECT_TRUE(frontEnd.feedback.empty());
    manager.incomingFeedbackEvent(Value(Dictionary::make({{"type", 4}, {"value", 42}, {"device_uuid", "D-AVR"}, {"activity_uuid", "A-1"}})));
    ASSERT_EQ(frontEnd.feedback.size(), 1u);
    // The recording front end notes an event as type and value joined by a colon, so this checks
    // that both arrive unchanged.
    EXPECT_EQ(frontEnd.feedback[0], "4:42");

    // A status event needs a device the configuration holds.
    manager.updateStatusEvent(Value(Dictionary::make({{"type", 3}, {"value", Value::null()}, {"device_uuid", "D-GONE"}, {"activity_uuid", "A-1"}})));
    EXPECT_TRUE(frontEnd.statuses.empty());
    manager.updateStatusEvent(Value(Dictionary::make({{"type", 3}, {"value", Value::null()}, {"device_uuid", "D-TV"}, {"activity_uuid", "A-1"}})));
    ASSERT_EQ(frontEnd.statuses.size(), 1u);
    // The controller was given a plain pointer to a local object. It is cleared here because the
    // manager still holds the controller after frontEnd is destroyed.
    controller->setUivc(nullptr);
}

// With no activity controller in the manager there is nobody to object or to change the command,
// so the answer must be yes; otherwise commands sent outside an activity would be blocked.
TEST_F(ManagerTest, WillSendAnswersYesWhenNoControllerIsRelated) {
    const auto controller = CommandController::initWithDevice(tvDevice(device.port()));
    MutableDictionary command = MutableDictionary::make({{"name", "POWER ON"}});
    EXPECT_TRUE(manager.commandControllerWillSendCommand(*controller, command));
    controller->detach();
}

}  // namespace
