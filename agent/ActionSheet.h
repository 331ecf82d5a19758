#pragma once
// ActionSheet: a modal question with one button per choice, raised by other subsystems through the
// application state object (TovrinApplication::showActionSheetButtons → the application delegate →
// here).
//
//   ActionSheet::showActionSheetButtons(ui, {{"Confirm", 2, [] { ... }}, {"Cancel", 3, nullptr}},
//                                       "Start the Movie activity?", "Confirmation");
//
// Always logged ("showActionSheetButtons: <title>: <message>: <buttons>", level 3). Shown only when
// the title and the message are non-empty and there is at least one button; a button whose title is
// empty is left out. The chosen button runs the action of the very button it shows (never that of
// the record at the same position among all records), and a dismissed sheet runs nothing. Blocks
// the caller while the question is up.
//
// Records that arrive as values ({"message", "type", "action"}) become buttons through
// buttonsFromRecords: a value cannot carry a callback, so their "action" is a description that the
// resolver turns into one (activityRunResolver: {"runuuid", "topLevel"} runs the activity again,
// its confirmation skipped).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Value.h"

class UserInterfacePort;

class ActionSheet {
public:
    struct Button {
        std::string message;
        std::int64_t type = 0;
        std::function<void()> action;  // may be empty
    };
    using ActionResolver = std::function<std::function<void()>(const Value& action)>;

    static void showActionSheetButtons(UserInterfacePort& ui, const std::vector<Button>& buttons,
                                       const std::string& message, const std::string& title);

    // Records that are not dictionaries are skipped; a "message" that is not text reads as empty.
    static std::vector<Button> buttonsFromRecords(const Array& records, const ActionResolver& resolver);
    static std::function<void()> activityRunResolver(const Value& action);
};
