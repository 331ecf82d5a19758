/*
 * Shows a modal question and runs the callback of the button chosen. Records that arrive as values
 * first pass through buttonsFromRecords, where a resolver such as activityRunResolver turns each
 * action description into a callback; showActionSheetButtons then logs, filters and asks, and
 * calls the action on the caller's thread.
 */
#include "agent/ActionSheet.h"

#include <cstddef>
#include <utility>

#include "agent/UserInterfacePort.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// The buttons as the log shows them: the records without their callbacks.
Array describedButtons(const std::vector<ActionSheet::Button>& buttons) {
    MutableArray described = MutableArray::make();
    for (const ActionSheet::Button& button : buttons) {
        described.addObject(Dictionary::make({{"message", button.message}, {"type", button.type}}));
    }
    return described.copy();
}

}  // namespace

void ActionSheet::showActionSheetButtons(UserInterfacePort& ui, const std::vector<Button>& buttons,
                                         const std::string& message, const std::string& title) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "showActionSheetButtons: %@: %@: %@", title, message,
                     describedButtons(buttons));
    // The check follows the log line, so a question that cannot be shown still leaves a trace.
    if (title.empty() || message.empty() || buttons.empty()) return;

    // Each shown button remembers the record it stands for, so that leaving out an untitled record
    // does not shift the choices onto their neighbours.
    std::vector<std::string> titles;
    std::vector<std::size_t> recordOfButton;
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        if (buttons[index].message.empty()) continue;
        titles.push_back(buttons[index].message);
        recordOfButton.push_back(index);
    }
    if (titles.empty()) return;

    const UserInterfacePort::ButtonChoice choice = ui.runModalAlert(title, message, titles);
    // An empty choice is a dismissed sheet; the range check keeps an index outside the shown
    // titles from reading past the vector.
    if (!choice || *choice >= recordOfButton.size()) return;
    // With records "A", "" and "B" the titles are "A" and "B" and recordOfButton is {0, 2}, so
    // choice 1 runs the action of record 2.
    const Button& chosen = buttons[recordOfButton[*choice]];
    if (chosen.action) chosen.action();
}

std::vector<ActionSheet::Button> ActionSheet::buttonsFromRecords(const Array& records, const ActionResolver& resolver) {
    std::vector<Button> buttons;
    for (const Value& record : records) {
        const auto dictionary = record.asDictionary();
        if (!dictionary) continue;
        Button button;
        button.message = dictionary->stringForKey("message").value_or("");
        button.type = dictionary->objectForKey("type").asInteger().value_or(0);
        const Value action = dictionary->objectForKey("action");
        // Without an action or a resolver the button is still kept and shown; choosing it just
        // closes the sheet.
        if (action && resolver) button.action = resolver(action);
        buttons.push_back(std::move(button));
    }
    return buttons;
}

std::function<void()> ActionSheet::activityRunResolver(const Value& action) {
    const std::optional<std::string> uuid = action.objectForKey("runuuid").asString();
    // Without a text "runuuid" there is nothing to run, and the empty function returned makes a
    // button without effect.
    if (!uuid) return nullptr;
    const bool topLevel = action.objectForKey("topLevel").asBool().value_or(true);
    // The values are captured by copy because the callback runs later, when the record may be
    // gone. Skipping the confirmation keeps the chosen button from raising the same question
    // again.
    return [uuid = *uuid, topLevel] {
        TovrinConfiguration::shared().runActivityUUID(uuid, Value(Dictionary::make({{"skipConfirmation", true}})),
                                                      topLevel);
    };
}
