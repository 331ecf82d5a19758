// The notice and the action sheet that other subsystems raise through the shell.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/ActionSheet.h"
#include "agent/Alert.h"
#include "agent/HeadlessUserInterface.h"
#include "agent/RecordingUserInterface.h"
#include "support/LogCapture.h"

namespace {

struct AlertCase {
    std::string title;
    std::string message;
    bool shown;
};

// The cases cover each combination of empty and filled title and message; a notice needs both.
class AlertShowing : public ::testing::TestWithParam<AlertCase> {};

// The call takes the message before the title, while the log line and the notice put the title
// first, so swapped arguments would show up here. With an empty title the line still appears, as
// "showAlertMessage: : " followed by the message.
TEST_P(AlertShowing, IsAlwaysLoggedAndShownOnlyWithTitleAndMessage) {
    const AlertCase& c = GetParam();
    LogCapture log;
    RecordingUserInterface ui;
    Alert::showAlertMessage(ui, c.message, c.title);
    EXPECT_TRUE(log.logged("showAlertMessage: " + c.title + ": " + c.message)) << log.text();
    if (c.shown) {
        ASSERT_EQ(ui.calls.size(), 1u);
        EXPECT_EQ(ui.calls[0].operation, "showNotice");
        EXPECT_EQ(ui.calls[0].arguments, (std::vector<std::string>{c.title, c.message}));
    } else {
        EXPECT_TRUE(ui.calls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AlertShowing,
                         ::testing::Values(AlertCase{"Reset Complete", "Veltis Hub has been reset.", true},
                                           AlertCase{"", "Veltis Hub has been reset.", false},
                                           AlertCase{"Reset Complete", "", false}, AlertCase{"", "", false}));

// Which record's action ran for a click, given the records' titles.
struct SheetCase {
    std::string name;
    std::vector<std::string> recordTitles;
    // Runs parallel to the titles: the test reads both with the same index, so they need the same
    // length.
    std::vector<bool> recordHasAction;
    // An index into the buttons shown, not into the records; nullopt means that the alert ended
    // without a choice.
    UserInterfacePort::ButtonChoice click;
    std::vector<std::string> shownButtons;
    // An index into the records, so it differs from the click as soon as an untitled record comes
    // before the chosen one.
    std::optional<std::size_t> recordRun;
};

class ActionSheetChoices : public ::testing::TestWithParam<SheetCase> {};

// The clicked index must be mapped back to a record past those without a title. In
// SkipsUntitledRecord the buttons are One and Three, so click 1 has to run record 2 and not the
// untitled record 1.
TEST_P(ActionSheetChoices, RunTheActionOfTheButtonClicked) {
    const SheetCase& c = GetParam();
    RecordingUserInterface ui;
    // The alert is modal and returns its choice straight away, so the answer has to be waiting
    // before the sheet is shown.
    ui.alertAnswers.push_back(c.click);
    std::vector<std::size_t> ran;
    std::vector<ActionSheet::Button> buttons;
    for (std::size_t index = 0; index < c.recordTitles.size(); ++index) {
        ActionSheet::Button button{c.recordTitles[index], static_cast<std::int64_t>(index), nullptr};
        // The index is captured by value because the loop variable changes, and the results by
        // reference because they are read after the call. Without an action the function stays
        // empty, and calling an empty std::function throws, so a click on such a button must be
        // checked first.
        if (c.recordHasAction[index]) button.action = [&ran, index] { ran.push_back(index); };
        buttons.push_back(button);
    }

    ActionSheet::showActionSheetButtons(ui, buttons, "Start the Movie activity?", "Confirmation");

    const auto alerts = ui.callsNamed("runModalAlert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].arguments[0], "Confirmation");
    EXPECT_EQ(alerts[0].arguments[1], "Start the Movie activity?");
    // Joins the titles with "|", the form in which the recording interface keeps the buttons of an
    // alert.
    std::string shown;
    for (const std::string& title : c.shownButtons) shown += (shown.empty() ? "" : "|") + title;
    EXPECT_EQ(alerts[0].arguments[2], shown);
    if (c.recordRun) {
        EXPECT_EQ(ran, std::vector<std::size_t>{*c.recordRun});
    } else {
        EXPECT_TRUE(ran.empty());
    }
}

// ChoiceBeyondButtons answers 2 when only the buttons 0 and 1 exist. Three records were given, so
// a check against the number of records would let it through and run the wrong action.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionSheetChoices,
    ::testing::Values(
        SheetCase{"FirstOfTwo", {"Confirm", "Cancel"}, {true, true}, 0, {"Confirm", "Cancel"}, 0},
        SheetCase{"SecondOfTwo", {"Confirm", "Cancel"}, {true, true}, 1, {"Confirm", "Cancel"}, 1},
        // The untitled second record has no button: the second button is the third record's.
        SheetCase{"SkipsUntitledRecord", {"One", "", "Three"}, {true, true, true}, 1, {"One", "Three"}, 2},
        SheetCase{"SkipsUntitledFirstRecord", {"", "Two", "Three"}, {true, true, true}, 0, {"Two", "Three"}, 1},
        SheetCase{"FourthButtonWorks", {"A", "B", "C", "D"}, {true, true, true, true}, 3, {"A", "B", "C", "D"}, 3},
        SheetCase{"ButtonWithoutAction", {"Confirm", "Cancel"}, {true, false}, 1, {"Confirm", "Cancel"}, std::nullopt},
        SheetCase{"Dismissed", {"Confirm", "Cancel"}, {true, true}, std::nullopt, {"Confirm", "Cancel"}, std::nullopt},
        SheetCase{"ChoiceBeyondButtons", {"One", "", "Three"}, {true, true, true}, 2, {"One", "Three"}, std::nullopt}),
    [](const ::testing::TestParamInfo<SheetCase>& info) { return info.param.name; });

struct UnshownCase {
    std::string title;
    std::string message;
    std::vector<std::string> recordTitles;
};

// A sheet needs a title, a message and at least one titled button; each case lacks one of these.
// Two untitled records count as no buttons, just like an empty list.
class ActionSheetNotShown : public ::testing::TestWithParam<UnshownCase> {};

TEST_P(ActionSheetNotShown, IsOnlyLogged) {
    const UnshownCase& c = GetParam();
    LogCapture log;
    RecordingUserInterface ui;
    // Button 0 is queued as the answer so that a sheet shown by mistake would run the action and
    // be caught by the flag below.
    ui.alertAnswers.push_back(0);
    bool ran = false;
    std::vector<ActionSheet::Button> buttons;
    for (const std::string& title : c.recordTitles) buttons.push_back({title, 2, [&ran] { ran = true; }});
    ActionSheet::showActionSheetButtons(ui, buttons, c.message, c.title);
    EXPECT_TRUE(ui.calls.empty());
    EXPECT_FALSE(ran);
    // Only the start of the log line is compared; what follows the message is left open.
    EXPECT_NE(log.text().find("showActionSheetButtons: " + c.title + ": " + c.message + ": "), std::string::npos)
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionSheetNotShown,
                         ::testing::Values(UnshownCase{"", "Start?", {"Confirm"}},
                                           UnshownCase{"Confirmation", "", {"Confirm"}},
                                           UnshownCase{"Confirmation", "Start?", {}},
                                           UnshownCase{"Confirmation", "Start?", {"", ""}}));

// Four entries give three buttons. The plain text is dropped because it is not a dictionary, while
// the record with the number 7 as its title is kept, with an empty message.
TEST(ActionSheetRecords, BecomeButtonsWithResolvedActions) {
    const Array records = Array::make({Dictionary::make({{"message", "Confirm"}, {"type", 2},
                                                         {"action", Dictionary::make({{"runuuid", "A-1"}})}}),
                                       Value("not a record"), Dictionary::make({{"message", "Cancel"}, {"type", 3}}),
                                       Dictionary::make({{"message", 7}, {"type", 4}})});
    std::vector<std::string> resolved;
    // The resolver turns a record's action value into a function but runs nothing yet. The id is
    // captured by value because the local string is gone by the time the action is called.
    const auto buttons = ActionSheet::buttonsFromRecords(records, [&](const Value& action) -> std::function<void()> {
        const std::string uuid = action.objectForKey("runuuid").asString().value_or("");
        return [&resolved, uuid] { resolved.push_back(uuid); };
    });
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0].message, "Confirm");
    EXPECT_EQ(buttons[0].type, 2);
    // Has to be an ASSERT, since the next line calls the function and an empty one would throw.
    ASSERT_TRUE(buttons[0].action);
    buttons[0].action();
    EXPECT_EQ(resolved, std::vector<std::string>{"A-1"});
    EXPECT_EQ(buttons[1].message, "Cancel");
    // The resolver above returns a function for whatever it is given, so an empty action here
    // shows that its result is not used for a record without an "action" key.
    EXPECT_FALSE(buttons[1].action);
    EXPECT_EQ(buttons[2].message, "");  // a title that is not text shows no button

    // Without a "runuuid" there is nothing to run, so the resolver returns an empty function and
    // the button does nothing when clicked.
    EXPECT_FALSE(ActionSheet::activityRunResolver(Value(Dictionary::make({{"other", 1}}))));
    EXPECT_TRUE(ActionSheet::activityRunResolver(Value(Dictionary::make({{"runuuid", "A-1"}}))));
}

}  // namespace

namespace {

// Nobody answers the headless interface: its sheets wait, and a new one ends the one still up
// without a choice, so that no caller waits forever for an answer that cannot come.
TEST(HeadlessSheets, ANewSheetEndsTheOneStillUp) {
    HeadlessUserInterface ui;
    std::vector<std::string> ended;
    ui.beginSheet("first", "", {"OK"}, [&](UserInterfacePort::ButtonChoice choice) {
        // Tells a chosen index from no choice, so that a sheet ended with a made-up button 0 would
        // read "first:0" and fail.
        ended.push_back(choice ? "first:" + std::to_string(*choice) : "first:none");
    });
    EXPECT_TRUE(ended.empty());
    SheetTextField field;
    // Opening this sheet must call the first one's handler before returning, which the check right
    // after it relies on.
    ui.beginSheetWithTextField("second", "", {"Lock", "Cancel"}, field,
                               [&](UserInterfacePort::ButtonChoice choice, const std::string& text) {
                                   ended.push_back(std::string(choice ? "second:chosen" : "second:none") + ":" + text);
                               });
    EXPECT_EQ(ended, std::vector<std::string>{"first:none"});
    ui.endSheet();
    ui.endSheet();  // nothing open: nothing happens
    // The second handler runs once, with no choice and the empty text of its untouched field,
    // although endSheet was called twice.
    EXPECT_EQ(ended, (std::vector<std::string>{"first:none", "second:none:"}));
    // A modal alert cannot wait here either, so it returns at once without a choice, and callers
    // must handle that result.
    EXPECT_FALSE(ui.runModalAlert("question", "", {"Yes", "No"}));
    EXPECT_TRUE(ui.selectedHandsetRows().empty());
}

}  // namespace
