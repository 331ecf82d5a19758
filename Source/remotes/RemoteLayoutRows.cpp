/*
 * Turns the commands left over by the pads into buttons: first rows in priority order, then a
 * general area that folds neighbouring commands with the same first word into one button. The rows
 * must come first, because they take their commands off the remaining list that the general area
 * walks. Receivers, or devices whose volume device is a receiver, also get lists for inputs and,
 * where available, modes.
 */
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "remotes/RemoteLayoutBuild.h"
#include "remotes/TovrinRemotes.h"

namespace {

// Internal commands, end codes and refresh codes never become buttons.
bool rowsSkipped(const std::string& command) {
    // The empty test has to stay first, as front() and back() are undefined on an empty string.
    return command.empty() || command.front() == '.' || command.back() == '$' || command.back() == '#';
}

// "INPUT HDMI1" gives "INPUT"; without a space find() returns npos and the whole command is the
// word.
std::string rowsFirstWord(const std::string& command) { return command.substr(0, command.find(' ')); }

Value rowsSingleButton(const std::string& command) {
    MutableDictionary button = MutableDictionary::make({{"type", RemoteItemButton}, {"name", TovrinRemotes::userVisibleCommand(command)}});
    button.setObject(Value(Array::make({Value(RemoteLayoutBuild::action(command))})), "actions");
    return Value(button);
}

struct RowsGroup {
    std::string firstWord;
    // Kept so that a group which never grows can still become an ordinary button for its one
    // command.
    std::string firstCommand;
    std::size_t members = 0;
};

void rowsEmit(RemoteLayoutBuild& build, const std::optional<RowsGroup>& group) {
    if (!group) return;
    // From two members on, the button carries a prefix in place of an action.
    if (group->members >= 2)
        build.general.addObject(Value(Dictionary::make(
            {{"type", RemoteItemButton}, {"name", TovrinRemotes::userVisibleCommand(group->firstWord)}, {"prefix", group->firstWord}})));
    else
        build.general.addObject(rowsSingleButton(group->firstCommand));
}

}  // namespace

void remoteLayoutRows(RemoteLayoutBuild& build) {
    const MutableArray placed = TovrinRemotes::findMatchingCommands(Value(build.priority), Value(build.remaining));
    for (const Value& command : placed) {
        // The null list leaves the remaining commands alone here; the loop below removes them.
        if (const std::string* name = command.stringPointer())
            build.rows.addObject(Value(TovrinRemotes::dictForCommand(*name, RemoteItemButton, 0, nullptr)));
    }
    for (const Value& command : placed) build.remaining.removeObject(command);
}

void remoteLayoutGeneralArea(RemoteLayoutBuild& build) {
    // A reference into the remaining list, so nothing in the loop may add or remove commands.
    const std::vector<Value>& commands = build.remaining.values();
    std::optional<RowsGroup> open;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string command = commands[i].asString().value_or("");
        const bool last = i + 1 == commands.size();
        if (rowsSkipped(command)) {
            // A skipped command neither joins nor closes a group, but as the last entry it must
            // still flush the open one.
            if (!last) continue;
            rowsEmit(build, open);
            return;
        }
        const std::string firstWord = rowsFirstWord(command);
        if (!open && !last) {
            open = RowsGroup{firstWord, command, 1};
            continue;
        }
        // Only neighbours are compared, so equal first words must already be adjacent in the list.
        // INPUT HDMI1, INPUT HDMI2, SLEEP gives one INPUT button and one for SLEEP.
        const bool same = open && open->firstWord == firstWord;
        if (same) {
            ++open->members;
            if (!last) continue;
        }
        rowsEmit(build, open);
        open.reset();
        if (!last) open = RowsGroup{firstWord, command, 1};
        else if (!same) build.general.addObject(rowsSingleButton(command));
    }
}

void remoteLayoutReceiverLists(RemoteLayoutBuild& build) {
    const bool volumeReceiver = !build.volumeDevice.isNil() && build.volumeType == RemoteDeviceReceiver;
    if (!volumeReceiver && build.layoutType != RemoteDeviceReceiver) return;
    build.general.addObject(Value(Dictionary::make({{"type", RemoteItemFollowing},
                                                    {"name", TovrinRemotes::userVisibleCommand("RECEIVER INPUT")},
                                                    {"prefix", "INPUT"},
                                                    {"feed", 1}})));
    bool modes = build.codeSet && build.codeSet->hasModeCommands();
    // The volume device's codes are consulted only if the device's own set has no mode commands.
    if (!modes && !build.volumeDevice.isNil()) {
        std::shared_ptr<TovrinCodeSet> volumeCodes = build.volumeCodeSet;
        if (!volumeCodes)
            if (const auto record = build.volumeDevice.asDictionary()) volumeCodes = TovrinApplication::shared().codeSetLookup(*record);
        modes = volumeCodes && volumeCodes->hasModeCommands();
    }
    if (modes)
        build.general.addObject(Value(Dictionary::make({{"type", RemoteItemFollowing},
                                                        {"name", TovrinRemotes::userVisibleCommand("RECEIVER MODE")},
                                                        {"prefix", "MODE"},
                                                        {"feed", 2}})));
}
