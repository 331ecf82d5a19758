/*
 * Builds the separate pads of an action panel from a device's command list. The direction, play
 * and volume pads collect keys in a map from slot number to button, then write them out in a fixed
 * order; the slot number is also the button's type. Keys come from the code set's layout if it has
 * one, otherwise from known command names and then from the priority list. Commands that get a key
 * are generally removed from the shared list, so the order in which the pads are built affects the
 * result. A pad with nothing to offer is returned as nil.
 */
#include <algorithm>
#include <map>

#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "foundation/ObjectHelpers.h"
#include "remotes/RemoteLayoutBuild.h"
#include "remotes/TovrinRemotes.h"

namespace {

bool padsHasAny(const MutableArray& commands, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (remoteCommandsHold(commands, name)) return true;
    return false;
}

std::string padsText(const Value& device, std::string_view key) { return device.objectForKey(key).asString().value_or(""); }

// A list of the code set's "layout" metadata; another kind of value counts as none.
std::optional<Array> padsLayoutList(const std::shared_ptr<TovrinCodeSet>& codeSet, std::string_view key) {
    if (!codeSet) return std::nullopt;
    return codeSet->metadataWithName("layout", ValueFamily::Dictionary).objectForKey(key).asArray();
}

Value padsLayoutValue(const std::shared_ptr<TovrinCodeSet>& codeSet, std::string_view key) {
    if (!codeSet) return Value();
    return codeSet->metadataWithName("layout", ValueFamily::Dictionary).objectForKey(key);
}

// A key whose action carries the command (and the repeat when not 0) but no device.
MutableDictionary padsKey(std::int64_t type, std::string_view image, std::string_view command, std::int64_t repeat = 0) {
    MutableDictionary action = MutableDictionary::make({{"command", command}});
    if (repeat != 0) action.setObject(repeat, "repeat");
    MutableDictionary key = MutableDictionary::make({{"type", type}});
    if (!image.empty()) key.setObject(image, "image");
    key.setObject(Value(Array::make({Value(action)})), "actions");
    return key;
}

// Old occurrences are erased before the insert, so no name ends up listed twice. Moving GUIDE,
// RECORD to the front of INFO, GUIDE, EXIT gives GUIDE, RECORD, INFO, EXIT; names that were not
// listed before are added too.
void padsMoveToFront(MutableArray& prioritized, const Array& names) {
    std::vector<Value>& values = prioritized.mutableValues();
    for (const Value& name : names) std::erase(values, name);
    values.insert(values.begin(), names.begin(), names.end());
}

// Fills the empty slots, in the given order, with the device's next prioritised commands.
void padsFillFromPriority(std::map<std::int64_t, Value>& slots, std::initializer_list<std::int64_t> order, const Value& uuid,
                          MutableArray& commands, MutableArray& prioritized) {
    for (std::int64_t slot : order) {
        // A taken slot is passed over before popUntilFound is called, so no prioritised command is
        // used up for it.
        if (slots.count(slot)) continue;
        const Value command = TovrinRemotes::popUntilFound(Value(commands), prioritized);
        if (const std::string* name = command.stringPointer())
            slots[slot] = Value(TovrinRemotes::actionPanelDictForCommand(*name, uuid, static_cast<std::uint64_t>(slot), 0, &commands, false));
    }
}

// The map iterates by slot number, which is not the order wanted, hence the explicit list. Empty
// slots leave no gap in the result, so a button's place has to be read from its type, not its
// index.
MutableArray padsInOrder(const std::map<std::int64_t, Value>& slots, std::initializer_list<std::int64_t> order) {
    MutableArray buttons = MutableArray::make();
    for (std::int64_t slot : order)
        if (const auto found = slots.find(slot); found != slots.end()) buttons.addObject(found->second);
    return buttons;
}

Value padsPad(std::int64_t type, const MutableArray& buttons) {
    return Value(Dictionary::make({{"type", type}, {"buttons", Value(buttons.copy())}}));
}

}  // namespace

// Layout entries fill types 12001 to 12005. A number pad and then a keyboard button may follow if
// there is room. Without a layout button neither is added here, and the digits stay in commands
// for the tray.
Value TovrinRemotes::actionPanelMediaPadForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                                  MutableArray&) {
    const Value uuid = device.objectForKey("uuid");
    MutableArray buttons = MutableArray::make();
    if (const std::optional<Array> entries = padsLayoutList(codeSet, "mediaPad")) {
        for (std::size_t i = 0; i < std::min<std::size_t>(5, entries->count()); ++i) {
            // The null last argument keeps the command list out of this call, so a command on the
            // media pad stays available to later pads. The corner and play layouts pass the list
            // instead.
            const Value button = layoutDictForCommand(entries->objectAtIndex(i), 12001 + static_cast<std::int64_t>(i), uuid, 0, nullptr);
            if (!button.isNil()) buttons.addObject(button);
        }
    }
    // Counts afresh on each call. With buttons 12001 to 12003 the number pad becomes 12004 and the
    // keyboard 12005; with four buttons the number pad takes the last place and the keyboard is
    // left out.
    const auto few = [&] { return buttons.count() >= 1 && buttons.count() <= 4; };
    if (few()) {
        if (const Value numbers = actionPanelNumberPadForDevice(device, commands); !numbers.isNil()) {
            MutableDictionary pad = numbers.asDictionary()->mutableCopy();
            pad.setObject(12001 + static_cast<std::int64_t>(buttons.count()), "type");
            pad.setObject("np", "action");
            pad.setObject("ap-media-numpad", "image");
            buttons.addObject(Value(pad));
        }
    }
    if (few() && padsHasAny(commands, {".KEY DOWN", ".KEY STRING", ".ASCII KEY DOWN"}))
        buttons.addObject(Value(Dictionary::make(
            {{"type", 12001 + static_cast<std::int64_t>(buttons.count())}, {"image", "ap-media-keybd"}, {"action", "kb"}})));
    const Value capabilities = codeSet ? codeSet->metadataWithName("mediaCapabilities", ValueFamily::Dictionary) : Value();
    // Capabilities alone are enough for a pad, which then has an empty button list.
    if (capabilities.isNil() && buttons.empty()) return Value();
    MutableDictionary pad = MutableDictionary::make({{"type", 12000}});
    pad.setObject(capabilities, "mcaps");
    pad.setObject(Value(buttons.copy()), "buttons");
    return Value(pad);
}

// If the cursor commands are not matched, the result is nil and both lists stay untouched.
// Otherwise the arrows and enter are set first, then the corners from the layout, from
// device-specific rules and, without a layout list, from the priorities.
Value TovrinRemotes::actionPanelDPadForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                              MutableArray& prioritized) {
    const Value cursors = Value(Array::make({"CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER"}));
    const std::vector<std::size_t> found = findMatchingCommandSet(cursors, Value(commands));
    if (found.empty()) return Value();
    const Value uuid = device.objectForKey("uuid");
    const std::string codeSetUUID = padsText(device, "codesetuuid");
    // One value serves the four arrows: -1 if "CURSOR UP$" is present, otherwise -2, and 0 for
    // method "gc" unless the code set is the one excepted here. Enter carries no repeat.
    std::int64_t repeat = remoteCommandsHold(commands, "CURSOR UP$") ? -1 : -2;
    if (padsText(device, "method") == "gc" && codeSetUUID != kCodeSetAppleTVIR) repeat = 0;

    std::map<std::int64_t, Value> slots;
    const auto arrow = [&](std::int64_t type, const char* image, const char* command) {
        MutableDictionary key = MutableDictionary::make({{"type", type}, {"image", image}});
        key.setObject(Value(Array::make({Value(Dictionary::make({{"command", command}, {"deviceuuid", uuid}, {"repeat", repeat}}))})),
                      "actions");
        slots[type] = Value(key);
    };
    arrow(3001, "ap-dpad-up", "CURSOR UP");
    arrow(3002, "ap-dpad-down", "CURSOR DOWN");
    arrow(3003, "ap-dpad-left", "CURSOR LEFT");
    arrow(3004, "ap-dpad-right", "CURSOR RIGHT");
    MutableDictionary enter = MutableDictionary::make({{"type", 3005}, {"image", "ap-enter"}});
    enter.setObject(Value(Array::make({Value(Dictionary::make({{"command", "CURSOR ENTER"}, {"deviceuuid", uuid}}))})), "actions");
    slots[3005] = Value(enter);
    std::vector<Value>& values = commands.mutableValues();
    // Erasing from the back keeps the remaining positions valid: with 2 and 5, removing 2 first
    // would shift the entry at 5 to 4. This relies on found being in ascending order.
    for (auto position = found.rbegin(); position != found.rend(); ++position) values.erase(values.begin() + static_cast<std::ptrdiff_t>(*position));

    const std::optional<Array> corners = padsLayoutList(codeSet, "corners");
    if (corners) {
        // The second layout entry goes to 3008 and the third to 3007, matching the order in which
        // the finished pad lists its corners.
        const std::int64_t types[] = {3006, 3008, 3007, 3009};
        for (std::size_t i = 0; i < std::min<std::size_t>(4, corners->count()); ++i) {
            const Value button = layoutDictForCommand(corners->objectAtIndex(i), types[i], uuid, 0, &commands);
            if (!button.isNil()) slots[types[i]] = button;
        }
    }
    // Leaves a corner set by the layout alone and does nothing if the device lacks the command.
    // Removing the command afterwards keeps the priority fill and the tray from offering it again.
    const auto fillIn = [&](std::int64_t corner, const char* command, const char* image, const char* name, std::int64_t cornerRepeat) {
        if (slots.count(corner) || !remoteCommandsHold(commands, command)) return;
        MutableDictionary key = padsKey(corner, image ? image : "", command, cornerRepeat);
        if (name) key.setObject(name, "name");
        slots[corner] = Value(key);
        commands.removeObject(Value(command));
    };
    if (codeSetUUID == kCodeSetAppleTVIR) {
        fillIn(3008, "PLAY PAUSE TOGGLE", "ap-playpause", nullptr, -1);
        fillIn(3006, "MENU", nullptr, "Menu", -1);
    } else if (codeSetUUID == kCodeSetAppleTVDACP) {
        fillIn(3009, "STOP", "ap-stop", nullptr, 0);
    } else if (padsText(device, "brand") == "VideoLAN") {
        fillIn(3008, "NEXT", "ap-skip", nullptr, 0);
        fillIn(3006, "PREVIOUS", "ap-skip-back", nullptr, 0);
    }
    // A corners list, even an empty one, turns this fill off. Here the slots are filled as 3006,
    // 3007, 3008, 3009, so with the default names all present TOOLS, RETURN, INFO, EXIT go there
    // in turn. The new priority order stays in force for the caller's later pads.
    if (!corners) {
        padsMoveToFront(prioritized, actionPanelDPadButtonsForDevice(device));
        padsFillFromPriority(slots, {3006, 3007, 3008, 3009}, uuid, commands, prioritized);
    }
    return padsPad(3000, padsInOrder(slots, {3001, 3002, 3003, 3004, 3005, 3006, 3008, 3007, 3009}));
}

// The first matching rule wins, so the code set test outranks the brand tests, and a brand rule
// outranks the later category test. A missing type counts as 0. The names are wishes: those the
// device lacks are not placed.
Array TovrinRemotes::actionPanelDPadButtonsForDevice(const Value& device) {
    const std::string brand = padsText(device, "brand");
    const std::string cat = padsText(device, "cat");
    const std::int64_t type = device.objectForKey("type").asInteger().value_or(0);
    const Array defaults = Array::make({"TOOLS", "RETURN", "INFO", "EXIT"});
    if (padsText(device, "codesetuuid") == kCodeSetPlexHomeTheater) return Array::make({"INFO", "OSD", "HOME", "RETURN"});
    if (brand == "TiVo" || (type == 18 && cat.find("TiVo") != std::string::npos))
        return Array::make({"NOW PLAYING", "LIVE TV", "INFO", "GUIDE"});
    if (type == 13 && brand == "Western Digital") return Array::make({"BACK", "OPTIONS", "PAGE UP", "PAGE DOWN"});
    if (type == 13 && brand == "Boxee") return Array::make({"EXIT", "LOGOUT", "HOME", "MENU MAIN"});
    if (brand == "Sony") {
        if (type == 2) return Array::make({"MENU TOP", "RETURN", "MENU POP UP", "MENU MAIN"});
        if (type == 16) return Array::make({"DISPLAY", "RETURN", "ON SCREEN DISPLAY", "OPTIONS"});
        if (type == 23) return Array::make({"GUIDE", "RETURN", "DISPLAY", "MENU OPTIONS"});
        return defaults;
    }
    if (brand == "Samsung") return Array::make({"TOOLS", "RETURN", "EXIT", "INFO"});
    if (type == 2 && brand == "Panasonic") return Array::make({"STATUS", "MENU POPUP", "EXIT", "RETURN"});
    if (type == 18 && brand == "Motorola") return Array::make({"MENU DVR", "LIVE", "GUIDE", "MENU MAIN"});
    if (cat.find("PS3") != std::string::npos) return Array::make({"TRIANGLE", "SQUARE", "CIRCLE", "X"});
    return defaults;
}

// A number as the layout value means no play pad at all. A list with entries is used as it stands,
// without a fill from the priorities; an empty or absent list falls back to the known transport
// commands.
Value TovrinRemotes::actionPanelPlayPadForDevice(const Value& device, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands,
                                                 MutableArray& prioritized) {
    const Value layout = padsLayoutValue(codeSet, "playPad");
    if (layout.isNumber()) return Value();
    const Value uuid = device.objectForKey("uuid");
    std::map<std::int64_t, Value> slots;
    static constexpr std::int64_t order[] = {1001, 1004, 1009, 1002, 1006, 1010, 1003, 1005, 1011};
    if (const auto entries = layout.asArray(); entries && !entries->empty()) {
        for (std::size_t i = 0; i < std::min<std::size_t>(9, entries->count()); ++i) {
            const Value button = layoutDictForCommand(entries->objectAtIndex(i), order[i], uuid, 0, &commands);
            if (!button.isNil()) slots[order[i]] = button;
        }
    } else if (padsHasAny(commands, {"PLAY", "PAUSE", "STOP", "PLAY PAUSE TOGGLE"})) {
        // Returns true only if the key was placed, which lets callers chain alternatives for one
        // slot.
        const auto place = [&](std::int64_t slot, const char* command, const char* image) {
            if (slots.count(slot) || !remoteCommandsHold(commands, command)) return false;
            slots[slot] = Value(padsKey(slot, image, command));
            commands.removeObject(Value(command));
            return true;
        };
        // A toggle makes separate PLAY and PAUSE keys redundant, so both names are dropped. Slot
        // 1006 then stays free for the priority fill instead of showing PAUSE.
        if (place(1004, "PLAY PAUSE TOGGLE", "ap-playpause")) {
            commands.removeObject(Value("PLAY"));
            commands.removeObject(Value("PAUSE"));
        } else {
            place(1004, "PLAY", "ap-play");
        }
        // Slot 1001 takes the first of REVERSE, SLOW REVERSE and RECORD that exists. RECORD is
        // built by hand because it shows a text, not an image.
        if (!place(1001, "REVERSE", "ap-reverse") && !place(1001, "SLOW REVERSE", "ap-slow-reverse") && remoteCommandsHold(commands, "RECORD")) {
            MutableDictionary record = padsKey(1001, "", "RECORD");
            record.setObject("\u2022 Rec", "name");
            slots[1001] = Value(record);
            commands.removeObject(Value("RECORD"));
        }
        if (!place(1009, "FORWARD", "ap-forward")) place(1009, "SLOW FORWARD", "ap-slow-forward");
        place(1002, "PREVIOUS", "ap-back");
        place(1006, "PAUSE", "ap-pause");
        place(1010, "NEXT", "ap-next");
        place(1003, "REPLAY", "ap-replay");
        place(1005, "STOP", "ap-stop");
        place(1011, "SKIP", "ap-skip");
        // Slots still free go to GUIDE and RECORD first; a RECORD already placed in 1001 has left
        // commands by now.
        padsMoveToFront(prioritized, Array::make({"GUIDE", "RECORD"}));
        padsFillFromPriority(slots, {1001, 1004, 1009, 1002, 1006, 1010, 1003, 1005, 1011}, uuid, commands, prioritized);
    }
    // With dynamicPlay set, the pad is returned even when it has no buttons.
    const bool dynamicPlay =
        codeSet && codeSet->metadataWithName("dynamicPlay", ValueFamily::Number).asBool().value_or(false);
    if (slots.empty() && !dynamicPlay) return Value();
    return padsPad(1000, padsInOrder(slots, {1001, 1004, 1009, 1002, 1006, 1010, 1003, 1005, 1011}));
}

// Presence is tested partly on commands and partly on the code set itself, so a code can bring in
// a key whose name is not in the list.
Value TovrinRemotes::actionPanelVolumePadForDevice(const Value&, const std::shared_ptr<TovrinCodeSet>& codeSet, MutableArray& commands) {
    if (!padsHasAny(commands, {".VOLUME SET", "VOLUME UP", "VOLUME DOWN", "MUTE TOGGLE", "MUTE ON", "MUTE OFF"})) return Value();
    const bool discrete = codeSet && codeSet->codeWithName("VOLUME UP").asString().value_or("").find("##") != std::string::npos;
    const bool volumeSet = codeSet && !codeSet->codeWithName(".VOLUME SET").isNil();
    const bool muteCode = codeSet && (!codeSet->codeWithName("MUTE ON").isNil() || !codeSet->codeWithName("MUTE TOGGLE").isNil());
    std::map<std::int64_t, Value> slots;
    // The last condition adds a mute key for a code set that has ".VOLUME SET" but no mute code.
    // Whatever led here, the key sends MUTE TOGGLE, and the three mute names go together so that
    // none reappears in the tray.
    if (discrete || padsHasAny(commands, {"MUTE TOGGLE", "MUTE ON"}) || ((discrete || volumeSet) && !muteCode)) {
        slots[11003] = Value(padsKey(11003, "ap-vol-mute", "MUTE TOGGLE"));
        for (const char* command : {"MUTE TOGGLE", "MUTE ON", "MUTE OFF"}) commands.removeObject(Value(command));
    }
    // Minus and plus are added as a pair even if just one of the two names is listed, and ".VOLUME
    // SET" gets a key of its own only when the code set has a code for it.
    if (volumeSet || remoteCommandsHold(commands, "VOLUME UP")) {
        slots[11001] = Value(padsKey(11001, "ap-minus", "VOLUME DOWN", -1));
        slots[11002] = Value(padsKey(11002, "ap-plus", "VOLUME UP", -1));
        if (volumeSet) slots[11004] = Value(padsKey(11004, "", ".VOLUME SET"));
        for (const char* command : {".VOLUME SET", "VOLUME UP", "VOLUME DOWN"}) commands.removeObject(Value(command));
    }
    return padsPad(11000, padsInOrder(slots, {11001, 11002, 11003, 11004}));
}

// Digits are taken as a full set: if one of the ten is missing, no digit key is made and the
// others stay in commands. Since used names are removed, a second call on the same list finds
// nothing, so the media pad and the tray do not both show a number pad.
Value TovrinRemotes::actionPanelNumberPadForDevice(const Value& device, MutableArray& commands) {
    const Value uuid = device.objectForKey("uuid");
    MutableArray keys = MutableArray::make();
    bool allDigits = true;
    for (int digit = 0; digit < 10; ++digit) allDigits = allDigits && remoteCommandsHold(commands, "DIGIT " + std::to_string(digit));
    if (allDigits) {
        for (int slot = 0; slot < 10; ++slot) {
            // Slots 0 to 8 give digits 1 to 9, and slot 9 gives (9 + 1) % 10 = 0, so type 4010 is
            // the zero key.
            const std::string digit = std::to_string((slot + 1) % 10);
            MutableDictionary key = MutableDictionary::make({{"type", 4001 + slot}, {"name", digit}});
            key.setObject(Value(Array::make({Value(Dictionary::make({{"command", "DIGIT " + digit}, {"deviceuuid", uuid}}))})), "actions");
            keys.addObject(Value(key));
            commands.removeObject(Value("DIGIT " + digit));
        }
    }
    // Independent of the digits: a separator by itself still makes a pad with one key.
    if (remoteCommandsHold(commands, "DIGIT SEPARATOR")) {
        MutableDictionary key = MutableDictionary::make({{"type", 4011}, {"name", "."}});
        key.setObject(Value(Array::make({Value(Dictionary::make({{"command", "DIGIT SEPARATOR"}, {"deviceuuid", uuid}}))})), "actions");
        keys.addObject(Value(key));
        commands.removeObject(Value("DIGIT SEPARATOR"));
    }
    if (keys.empty()) return Value();
    return padsPad(4000, keys);
}
