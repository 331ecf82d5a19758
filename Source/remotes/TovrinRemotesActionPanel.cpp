/*
 * Builds the dictionary that describes a device's action panel: a list of button groups and a
 * parallel list of the uuids that own them. A device's command names are sorted into one mutable
 * list, which passes through the pad builders; they take out names they place. The tray comes last
 * and turns the rest into buttons, up/down pairs and lists. A second mutable list, the priorities,
 * travels along and decides which commands fill free places first. Separate volume and activity
 * devices get lists of their own.
 */
#include <algorithm>

#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "foundation/ObjectHelpers.h"
#include "remotes/RemoteLayoutBuild.h"
#include "remotes/TovrinRemotes.h"

namespace {

// Devices without a uuid string do not match each other: a missing left value ends the test before
// the comparison.
bool panelSameDevice(const Value& a, const Value& b) {
    const std::optional<std::string> x = a.objectForKey("uuid").asString();
    return x && x == b.objectForKey("uuid").asString();
}

std::string panelFirstWord(const std::string& name) { return name.substr(0, name.find(' ')); }

// Keeps everything after the first blank, so "INPUT HDMI 1" gives "HDMI 1" and "MENU" gives an
// empty string.
std::string panelSecondWord(const std::string& name) {
    const std::size_t blank = name.find(' ');
    return blank == std::string::npos ? std::string() : name.substr(blank + 1);
}

Value panelAction(std::string_view command, const Value& uuid) {
    return Value(Array::make({Value(Dictionary::make({{"command", command}, {"deviceuuid", uuid}}))}));
}

Value panelPlainButton(const std::string& name, const Value& uuid) {
    return Value(Dictionary::make({{"type", 14002}, {"name", TovrinRemotes::userVisibleCommand(name)}, {"actions", panelAction(name, uuid)}}));
}

// The first name must hold exactly one blank, followed by UP or DOWN. "CHANNEL DOWN" passes; "MENU
// PAGE UP" has two blanks, so its group becomes a list instead.
bool panelIsPair(const std::vector<std::string>& names) {
    if (names.size() != 2) return false;
    const std::string& first = names[0];
    if (std::count(first.begin(), first.end(), ' ') != 1) return false;
    const std::string second = panelSecondWord(first);
    return second == "UP" || second == "DOWN";
}

// Puts the UP member in front. For "CHANNEL DOWN" and "CHANNEL UP", firstUp is false and secondUp
// true, so DOWN gets ap-minus, UP gets ap-plus, and the buttons are stored as second, first. With
// no UP at all, both images stay null and the second words serve as labels.
Value panelPairButton(const std::vector<std::string>& names, const std::string& firstWord, const Value& uuid) {
    const bool thumbs = firstWord == "THUMB";
    const auto member = [&](const std::string& name, const char* image) {
        MutableDictionary button = MutableDictionary::make({{"type", 14002}, {"actions", panelAction(name, uuid)}});
        if (image) button.setObject(image, "image");
        else button.setObject(panelSecondWord(name), "name");
        return Value(button);
    };
    const char* plus = thumbs ? "ap-thumbsup" : "ap-plus";
    const char* minus = thumbs ? "ap-thumbsdown" : "ap-minus";
    const bool firstUp = panelSecondWord(names[0]) == "UP";
    const bool secondUp = panelSecondWord(names[1]) == "UP";
    const char* firstImage = firstUp ? plus : secondUp ? minus : nullptr;
    const char* secondImage = firstUp ? minus : secondUp ? plus : nullptr;
    const Value first = member(names[0], firstImage);
    const Value second = member(names[1], secondImage);
    MutableDictionary pair = MutableDictionary::make({{"type", 14003}, {"feeduuid", uuid}});
    std::string name = TovrinRemotes::userVisibleCommand(firstWord);
    if (name == "Channel") name = "Ch";
    else if (name == "Volume") name = "Vol";
    if (!thumbs) pair.setObject(name, "name");
    pair.setObject(Value(firstUp ? Array::make({first, second}) : Array::make({second, first})), "buttons");
    return Value(pair);
}

// A run of commands with the same first word, kept in the order of the command list.
struct PanelGroup {
    std::string firstWord;
    std::vector<std::string> names;
};

// Tests run from special to general. The pair test has to come before the list test, because a
// pair also has two names and would otherwise end up as a list. An empty group adds nothing.
void panelClose(MutableArray& result, const PanelGroup& group, const Value& uuid, bool statusCommand) {
    if (group.names.size() == 4 && group.firstWord == "FUNCTION") {
        TovrinRemotes::insertFunctionButtons(result, uuid);
    } else if (panelIsPair(group.names)) {
        result.addObject(panelPairButton(group.names, group.firstWord, uuid));
    } else if (group.names.size() >= 2) {
        MutableArray listed = MutableArray::make();
        for (const std::string& name : group.names) listed.addObject(name);
        MutableDictionary list = MutableDictionary::make({{"type", 14004},
                                                          {"name", TovrinRemotes::userVisibleCommand(group.firstWord)},
                                                          {"prefix", group.firstWord},
                                                          {"listcommands", Value(listed.copy())},
                                                          {"feeduuid", uuid}});
        if (statusCommand && group.firstWord == "INPUT") list.setObject(25, "feed");
        if (statusCommand && group.firstWord == "MODE") list.setObject(26, "feed");
        result.addObject(Value(list));
    } else if (group.names.size() == 1) {
        result.addObject(panelPlainButton(group.names.front(), uuid));
    }
}

}  // namespace

// Returns nil if device is not a dictionary. Otherwise the panel carries at least its version and
// the device uuid, even when no pad could be built.
Value TovrinRemotes::generateActionPanelForDevice(const Value& device, std::shared_ptr<TovrinCodeSet> codeSet,
                                                  const std::shared_ptr<TovrinCodeSet>& shadowCodeSet, const Value& volumeDevice,
                                                  const std::shared_ptr<TovrinCodeSet>& volumeCodeSet, const Value& activityDevices) {
    if (!device.asDictionary()) return Value();
    MutableDictionary panel = MutableDictionary::make({{"ap-version", 1}, {"deviceuuid", device.objectForKey("uuid")}});
    MutableArray groups = MutableArray::make();
    MutableArray owners = MutableArray::make();
    // Adds a group and its owner together, so owners[i] belongs to groups[i]. Nil pads are
    // skipped, and if nothing remains neither list grows. The flags sit on the whole panel, so
    // trays in several groups share one "tray" flag.
    const auto addGroup = [&](std::initializer_list<std::pair<const char*, Value>> pads, const Value& owner) {
        MutableArray group = MutableArray::make();
        for (const auto& [flag, pad] : pads) {
            if (pad.isNil()) continue;
            group.addObject(pad);
            panel.setObject(true, flag);
        }
        if (group.empty()) return;
        groups.addObject(Value(group.copy()));
        owners.addObject(owner.objectForKey("uuid"));
    };

    if (!codeSet) codeSet = TovrinApplication::shared().codeSetLookup(*device.asDictionary());
    MutableArray commands = actionPanelSortedCommandsFromCodeSet(codeSet, device, shadowCodeSet).value_or(MutableArray::make());
    // Copied per device because the builders change it: the direction pad and the play pad move
    // their favourites to the front, and the tray later reads the list in that order.
    MutableArray prioritized = prioritizedCommands().mutableCopy();
    // The call order settles who gets a command. Media may take the digits for its number pad,
    // then direction and play take their keys. The tray has to follow, or it would show commands
    // that belong on a pad.
    const Value media = actionPanelMediaPadForDevice(device, codeSet, commands, prioritized);
    const Value direction = actionPanelDPadForDevice(device, codeSet, commands, prioritized);
    const Value play = actionPanelPlayPadForDevice(device, codeSet, commands, prioritized);
    // A volume device of its own gets its volume pad in a group of its own.
    const bool separateVolume = !volumeDevice.isNil() && !panelSameDevice(volumeDevice, device);
    // When the volume pad is skipped here, this device's own volume commands stay in the list and
    // are left for its tray.
    const Value volume = separateVolume ? Value() : actionPanelVolumePadForDevice(device, codeSet, commands);
    const Value tray = actionPanelTrayForDevice(device, codeSet, commands, prioritized);
    addGroup({{"apmpad", media}, {"ppad", play}, {"dpad", direction}, {"vpad", volume}, {"tray", tray}}, device);

    if (separateVolume) {
        MutableArray volumeCommands =
            actionPanelSortedCommandsFromCodeSet(volumeCodeSet, volumeDevice, nullptr).value_or(MutableArray::make());
        MutableArray volumePriority = prioritizedCommands().mutableCopy();
        const Value volumePad = actionPanelVolumePadForDevice(volumeDevice, volumeCodeSet, volumeCommands);
        const Value volumeTray = actionPanelTrayForDevice(volumeDevice, volumeCodeSet, volumeCommands, volumePriority);
        addGroup({{"vpad", volumePad}, {"tray", volumeTray}}, volumeDevice);
    }

    if (const auto others = activityDevices.asArray()) {
        for (const Value& other : *others) {
            if (panelSameDevice(other, device) || panelSameDevice(other, volumeDevice) || !other.asDictionary()) continue;
            const std::shared_ptr<TovrinCodeSet> otherCodes = TovrinApplication::shared().codeSetLookup(*other.asDictionary());
            MutableArray otherCommands = actionPanelSortedCommandsFromCodeSet(otherCodes, other, nullptr).value_or(MutableArray::make());
            MutableArray otherPriority = prioritizedCommands().mutableCopy();
            // These devices get just a tray, which nests its own direction and number pads, so
            // cursor and digit commands still find a place.
            addGroup({{"tray", actionPanelTrayForDevice(other, otherCodes, otherCommands, otherPriority)}}, other);
        }
    }
    if (!groups.empty()) {
        panel.setObject(Value(owners.copy()), "owners");
        panel.setObject(Value(groups.copy()), "groups");
    }
    return Value(panel);
}

std::optional<MutableArray> TovrinRemotes::actionPanelSortedCommandsFromCodeSet(std::shared_ptr<TovrinCodeSet> codeSet, const Value& device,
                                                                                const std::shared_ptr<TovrinCodeSet>& shadowCodeSet) {
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return std::nullopt;
    if (!codeSet) codeSet = TovrinApplication::shared().codeSetLookup(*record);
    MutableArray commands = MutableArray::make();
    if (codeSet)
        if (const std::optional<Array> names = codeSet->allCommandNames()) commands = names->mutableCopy();
    // Either key command of the shadow set is entered as ".KEY DOWN", which is enough for the
    // keyboard tests in the media pad and the tray. It is added before sorting so that it lands in
    // order.
    if (shadowCodeSet && (shadowCodeSet->hasCommandName(".KEY DOWN") || shadowCodeSet->hasCommandName(".KEY STRING")))
        commands.addObject(".KEY DOWN");
    sortCommands(commands);
    return commands;
}

// Pads nested in the tray are copies of the normal ones with another type: 14001 for directions,
// 14005 for numbers. A name placed here must be gone from commands before the final grouping, or
// it would show up twice.
Value TovrinRemotes::actionPanelTrayForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                              MutableArray& prioritized) {
    const Value uuid = device.objectForKey("uuid");
    MutableArray tray = MutableArray::make();
    // For the main device the cursor names were already taken by the panel's own direction pad, so
    // this matters mainly for volume and activity devices.
    if (const Value direction = actionPanelDPadForDevice(device, codeSet, commands, prioritized); !direction.isNil()) {
        MutableDictionary pad = direction.asDictionary()->mutableCopy();
        pad.setObject(14001, "type");
        tray.addObject(Value(pad));
    }
    const Value numbers = actionPanelNumberPadForDevice(device, commands);
    if (remoteCommandsHold(commands, ".KEY DOWN") || remoteCommandsHold(commands, ".KEY STRING") || remoteCommandsHold(commands, ".ASCII KEY DOWN"))
        tray.addObject(Value(Dictionary::make({{"type", 14002}, {"image", "ap-keyboard"}, {"action", "kb"}})));
    if (!numbers.isNil()) {
        MutableDictionary pad = numbers.asDictionary()->mutableCopy();
        pad.setObject(14005, "type");
        pad.setObject("ap-media-numpad", "image");
        tray.addObject(Value(pad));
    }
    for (Value command = popUntilFound(Value(commands), prioritized); const std::string* name = command.stringPointer();
         command = popUntilFound(Value(commands), prioritized))
        tray.addObject(Value(actionPanelDictForCommand(*name, uuid, 14002, 0, &commands, false)));

    static const char* const colours[] = {"FUNCTION RED", "FUNCTION GREEN", "FUNCTION YELLOW", "FUNCTION BLUE"};
    // One colour command is enough to bring in the set of four. The names are removed first so
    // that the grouping below does not build a second FUNCTION entry.
    if (std::any_of(std::begin(colours), std::end(colours), [&](const char* colour) { return remoteCommandsHold(commands, colour); })) {
        for (const char* colour : colours) commands.removeObject(Value(colour));
        insertFunctionButtons(tray, uuid);
    }
    const Value dynamicZone = codeSet ? codeSet->deviceConfigMetadataWithName("dynamicZone", ValueFamily::Number) : Value();
    const bool inputs = std::any_of(commands.begin(), commands.end(),
                                    [](const Value& name) { return name.asString().value_or("").rfind("INPUT ", 0) == 0; });
    // These two lists carry a feed but no commands. A remaining command that starts with "INPUT "
    // suppresses both, since the grouping below will show it.
    if (dynamicZone.isNumber() && dynamicZone.asBool().value_or(false) && !inputs) {
        tray.addObject(Value(Dictionary::make({{"type", 14004}, {"name", "Input"}, {"feeduuid", uuid}, {"feed", 25}})));
        tray.addObject(Value(Dictionary::make({{"type", 14004}, {"name", "Mode"}, {"feeduuid", uuid}, {"feed", 26}})));
    }
    tray.addObjectsFromArray(actionPanelTrayButtonsFromCommands(commands, uuid, codeSet));
    if (tray.empty()) return Value();
    return Value(Dictionary::make({{"type", 14000}, {"owneruuid", uuid}, {"buttons", Value(tray.copy())}}));
}

// Gathers neighbours with the same first word and closes the group when the word changes, so the
// names must arrive sorted or one word would yield several groups. For "INPUT 1", "INPUT 2",
// "MENU", the first two become a list and MENU, being last, a single button.
MutableArray TovrinRemotes::actionPanelTrayButtonsFromCommands(const MutableArray& commands, const Value& dUUID,
                                                               const std::shared_ptr<TovrinCodeSet>& codeSet) {
    const bool statusCommand =
        codeSet && (codeSet->hasCommandName(".STATUS") || codeSet->hasCommandName(".INPUT STATUS") || codeSet->hasCommandName(".MODE STATUS"));
    MutableArray result = MutableArray::make();
    std::optional<PanelGroup> open;
    const std::vector<Value>& names = commands.values();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = names[i].asString().value_or("");
        const bool last = i + 1 == names.size();
        // Such names get no button. If one of them comes last, the open group must be closed here,
        // because no later pass through the loop would do it.
        if (name.empty() || name.front() == '.' || name.back() == '#' || name.back() == '$') {
            if (last && open) panelClose(result, *open, dUUID, statusCommand);
            continue;
        }
        const std::string firstWord = panelFirstWord(name);
        const bool same = open && open->firstWord == firstWord;
        if (same) open->names.push_back(name);
        if (!last) {
            if (!same) {
                if (open) panelClose(result, *open, dUUID, statusCommand);
                open = PanelGroup{firstWord, {name}};
            }
            continue;
        }
        // The last name has no successor to trigger a close, so the open group is written out now,
        // with this name in it if the word matches.
        if (same) {
            panelClose(result, *open, dUUID, statusCommand);
        } else if (open) {
            panelClose(result, *open, dUUID, statusCommand);
            result.addObject(Value(actionPanelDictForCommand(name, dUUID, 14002, 0, nullptr, false)));
        } else {
            panelClose(result, PanelGroup{firstWord, {name}}, dUUID, statusCommand);
        }
    }
    return result;
}

// The index runs from 0 to 3, which puts the keys ahead of existing buttons in the order A, B, C,
// D.
void TovrinRemotes::insertFunctionButtons(MutableArray& buttons, const Value& dUUID) {
    const std::pair<const char*, const char*> keys[] = {
        {"A", "FUNCTION YELLOW"}, {"B", "FUNCTION BLUE"}, {"C", "FUNCTION RED"}, {"D", "FUNCTION GREEN"}};
    std::size_t at = 0;
    for (const auto& [name, command] : keys)
        buttons.insertObject(Value(Dictionary::make({{"type", 14002}, {"name", name}, {"actions", panelAction(command, dUUID)}})), at++);
}
