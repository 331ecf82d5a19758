// The generated remote as an activity controller keeps it: a held button is found again, on
// release, by its index in the controller's button array, which is the layout's "buttons" list.
#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "activities/ActivityController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"

namespace {

// Each test starts from a home with one receiver, reached through a local line device, and one
// activity that opens it; the controller is built from that activity. The tests generate the
// remote with setupRemoteStateWithName, find a button's index in buttonArray, press it through
// actionExecuteCommands and release it through actionButtonEndIndex with that same index. What box
// has received shows whether the held command is still repeating.
class RemoteLayoutButtonsTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        // The code set's id has to match the record's codesetuuid below. Buttons are looked up by
        // the names on the left, while box counts the codes on the right: CURSOR UP arrives as CU.
        installCodeSets({codeSet("REMOTE-AVR",
                                 Dictionary::make({{"CURSOR UP", "CU"}, {"CURSOR DOWN", "CD"}, {"VOLUME UP", "MVUP"}, {"VOLUME DOWN", "MVDOWN"},
                                                   {"INPUT CD", "SICD"}, {"INPUT DVD", "SIDVD"}, {"MENU MAIN", "MNMEN"}, {"SLEEP", "SLP"}}),
                                 Dictionary::make(), 16)});
        MutableDictionary record = MutableDictionary::make({{"uuid", "D-REMOTE"}, {"name", "Receiver"}, {"brand", "Test"}, {"cat", "AVR"},
                                                            {"type", 16}, {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                                            {"port", static_cast<std::int64_t>(box.port())}, {"codesetuuid", "REMOTE-AVR"}});
        installHome({Value(record)}, {Value(MutableDictionary::make({{"uuid", "A-REMOTE"}, {"name", "Listen"}, {"open", "D-REMOTE"}}))});
        controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-REMOTE"), Value(), true);
        controller->recalculateDevicesList();
        // Button timing is scaled down so that repeats come within the short waits used here.
        controller->setButtonTimeScale(0.01);
    }
    // The controller is detached and dropped before the base fixture is torn down; box, being a
    // member, outlives both steps.
    void TearDown() override {
        controller->detach();
        controller.reset();
        ActivityTest::TearDown();
    }

    // Gives the first match, or nullopt when nothing matches, so callers assert the result before
    // dereferencing it.
    static std::optional<std::size_t> indexOf(const Array& buttons, const std::function<bool(const Value&)>& wanted) {
        for (std::size_t i = 0; i < buttons.count(); ++i)
            if (wanted(buttons.objectAtIndex(i))) return i;
        return std::nullopt;
    }
    // Only a button's first action is compared; a command further down its list is not found.
    static bool sends(const Value& button, const char* command) {
        return button.objectForKey("actions").objectAtIndex(0).objectForKey("command").asString() == std::optional<std::string>(command);
    }

    LineDevice box;
    std::shared_ptr<ActivityController> controller;
};

TEST_F(RemoteLayoutButtonsTest, TheControllerKeepsTheGeneratedLayoutAndItsButtons) {
    controller->setupRemoteStateWithName(std::nullopt);
    const Dictionary remote = controller->remoteDict();
    EXPECT_EQ(remote.objectForKey("deviceuuid").asString(), "D-REMOTE");
    EXPECT_EQ(remote.objectForKey("dpad"), Value(true));
    const Array buttons = controller->buttonArray();
    // Both lists must be equal, order included, because a release names its button by position
    // alone.
    EXPECT_EQ(Value(buttons), remote.objectForKey("buttons"));
    // The toolbar comes first, then the direction pad.
    const std::optional<std::size_t> up = indexOf(buttons, [](const Value& b) { return sends(b, "CURSOR UP"); });
    const std::optional<std::size_t> volume = indexOf(buttons, [](const Value& b) { return sends(b, "VOLUME UP"); });
    ASSERT_TRUE(up && volume);
    EXPECT_LT(*volume, *up);
    EXPECT_EQ(buttons.objectAtIndex(*up).objectForKey("type"), Value(3001));
}

TEST_F(RemoteLayoutButtonsTest, AHeldButtonReleasedByItsIndexEndsItsCommand) {
    controller->setupRemoteStateWithName(std::nullopt);
    const Array buttons = controller->buttonArray();
    const std::optional<std::size_t> up = indexOf(buttons, [](const Value& b) { return sends(b, "CURSOR UP"); });
    const std::optional<std::size_t> inputs = indexOf(buttons, [](const Value& b) {
        return b.objectForKey("prefix").asString() == std::optional<std::string>("INPUT") && b.objectForKey("type") == Value(2001);
    });
    ASSERT_TRUE(up && inputs);

    const Value held = buttons.objectAtIndex(*up);
    EXPECT_EQ(held.objectForKey("actions").objectAtIndex(0).objectForKey("repeat"), Value(-2));
    EXPECT_TRUE(controller->actionExecuteCommands(held.objectForKey("actions"), ActivityController::ActionTracking::on, nullptr).empty());
    // One press without repetition could account for a single CU, so waiting for three shows that
    // the command repeats while held.
    ASSERT_TRUE(runUntil([&] { return box.count("CU") >= 3; }));
    EXPECT_EQ(controller->trackingDict().objectForKey("command").asString(), "CURSOR UP");

    // The index of the input group is a list button: releasing it leaves the held command tracked.
    controller->actionButtonEndIndex(static_cast<std::int64_t>(*inputs));
    EXPECT_FALSE(controller->trackingDevice().isNil());

    // The button is pressed again and its timer asserted first, so the check after the release
    // cannot pass merely because no timer was running.
    controller->actionExecuteCommands(held.objectForKey("actions"), ActivityController::ActionTracking::on, nullptr);
    ASSERT_TRUE(controller->hasButtonTimer());
    controller->actionButtonEndIndex(static_cast<std::int64_t>(*up));
    EXPECT_FALSE(controller->hasButtonTimer());
    EXPECT_TRUE(controller->trackingDevice().isNil());
    // This wait lets commands already on their way arrive before the baseline is taken. If sent is
    // 5 here, the count must still be 5 after the next wait.
    runFor(0.05);
    const std::size_t sent = box.count("CU");
    runFor(0.1);
    EXPECT_EQ(box.count("CU"), sent);
    // Neither the presses nor the releases may have sent the opposite direction's command.
    EXPECT_EQ(box.count("CD"), 0u);
}

}  // namespace
