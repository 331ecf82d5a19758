/*
 * Builds the dictionaries that stand for one command on a remote: a type, an optional alignment, a
 * picture or text, and what to send. Layout entries that are plain strings go through the action
 * panel builder, while dictionary entries bring their own icon, name and commands. The builders
 * share the caller's list of commands still to be placed and take out what they place, so the
 * order of calls decides what is left for later ones.
 */
#include "remotes/TovrinRemotes.h"

namespace {

// A null list means the caller keeps no track of placed commands, so nothing is removed.
void itemsRemovePlaced(MutableArray* commands, const Value& command) {
    if (commands) commands->removeObject(command);
}

}  // namespace

MutableDictionary TovrinRemotes::dictForCommand(std::string_view command, std::int64_t type, std::int64_t align, MutableArray* commands) {
    itemsRemovePlaced(commands, Value(command));
    MutableDictionary item = MutableDictionary::make(
        {{"type", type}, {"actions", Value(Array::make({Value(Dictionary::make({{"command", command}}))}))}});
    // Zero stands for no alignment and leaves the key out.
    if (align != 0) item.setObject(align, "align");
    // The item gets a picture or a text, not both: "MUTE TOGGLE" has the image "vr-mute" and no
    // name, "GUIDE" has no image and gets the name "Guide".
    if (const std::optional<std::string> image = imageNameForCommand(command)) item.setObject(*image, "image");
    else item.setObject(userVisibleCommand(command), "name");
    return item;
}

MutableDictionary TovrinRemotes::actionPanelDictForCommand(std::string_view command, const Value& dUUID, std::uint64_t type,
                                                           std::int64_t align, MutableArray* commands, bool lock) {
    itemsRemovePlaced(commands, Value(command));
    MutableDictionary action = MutableDictionary::make({{"command", command}, {"deviceuuid", dUUID}});
    if (lock) action.setObject(true, "lock");
    MutableDictionary item = MutableDictionary::make({{"type", type}, {"actions", Value(Array::make({Value(action)}))}});
    if (align != 0) item.setObject(align, "align");
    if (const std::optional<std::string> image = apImageNameForCommand(command)) item.setObject(*image, "image");
    // Unlike dictForCommand, the text is added beside an image; an empty command has an empty
    // label and so no "name".
    if (std::string label = userVisibleCommand(command); !label.empty()) item.setObject(std::move(label), "name");
    return item;
}

Value TovrinRemotes::layoutDictForCommand(const Value& entry, std::int64_t type, const Value& dUUID, std::int64_t align,
                                          MutableArray* commands) {
    // A string entry becomes a locked panel item; an empty string, or an entry that is neither
    // string nor dictionary, gives a nil Value and leaves the list alone.
    if (const std::optional<std::string> command = entry.asString()) {
        if (command->empty()) return Value();
        return Value(actionPanelDictForCommand(*command, dUUID, static_cast<std::uint64_t>(type), align, commands, true));
    }
    const std::optional<Dictionary> layout = entry.asDictionary();
    if (!layout) return Value();
    MutableDictionary item = MutableDictionary::make({{"type", type}});
    if (align != 0) item.setObject(align, "align");
    item.setObject(layout->objectForKey("icon"), "image");
    item.setObject(layout->objectForKey("name"), "name");
    const Value cmd = layout->objectForKey("cmd");
    const auto actionFor = [&](const Value& command) { return Value(Dictionary::make({{"command", command}, {"deviceuuid", dUUID}})); };
    if (cmd.isString()) {
        item.setObject(Value(Array::make({actionFor(cmd)})), "actions");
    } else if (const std::optional<Array> names = cmd.asArray()) {
        MutableArray actions = MutableArray::make();
        // Each name becomes its own action, in the order of the list.
        for (const Value& name : *names) actions.addObject(actionFor(name));
        item.setObject(Value(actions.copy()), "actions");
    } else {
        item.setObject(layout->objectForKey("action"), "action");
    }
    // A list-valued "cmd" is removed as a whole, which leaves its names in the list.
    if (!cmd.isNil()) itemsRemovePlaced(commands, cmd);
    return Value(item);
}
