/*
 * Builds code sets and devices in memory for the layout tests, and turns generated items into
 * short text lines. A test can then compare a whole pad with a list of strings, and a difference
 * is readable at once. Keys the renderer does not know are still shown by name, so an unexpected
 * one breaks the comparison.
 */
#include "RemoteLayoutFixtures.h"

#include <algorithm>

// Each command's name also serves as its code. The entries of codes are added last, so they can
// replace such a placeholder.
std::shared_ptr<TovrinCodeSet> remoteCodeSet(const char* uuid, std::initializer_list<const char*> commands, Dictionary metadata,
                                             Dictionary codes) {
    MutableDictionary all = MutableDictionary::make();
    for (const char* command : commands) all.setObject(command, command);
    all.addEntriesFromDictionary(codes);
    return TovrinCodeSet::initWithBackingStore(
        nullptr, Dictionary::make({{"uuid", uuid}, {"codes", Value(all.copy())}, {"codeSetMetadata", Value(metadata)}}));
}

Dictionary remoteDevice(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Dictionary::make(entries); }

namespace {

// Text is used as it stands; numbers and other values go through their description.
std::string remoteText(const Value& value) {
    if (const std::optional<std::string> text = value.asString()) return *text;
    return value.description();
}

void renderActions(std::string& line, const Value& actions, const char* mark) {
    const auto list = actions.asArray();
    if (!list) return;
    for (const Value& action : *list) {
        line += std::string(" ") + mark + remoteText(action.objectForKey("command"));
        // A repeat follows the command in brackets, as in ">VOLUME DOWN(-1)".
        if (const Value repeat = action.objectForKey("repeat"); !repeat.isNil()) line += "(" + remoteText(repeat) + ")";
        for (const char* key : {"param1", "param2", "deviceuuid"})
            if (const Value param = action.objectForKey(key); !param.isNil()) line += std::string(" ") + key + "=" + remoteText(param);
    }
}

}  // namespace

std::string renderRemoteItem(const Value& item) {
    std::string line = remoteText(item.objectForKey("type"));
    if (const Value image = item.objectForKey("image"); !image.isNil()) line += " " + remoteText(image);
    if (const Value image1 = item.objectForKey("image1"); !image1.isNil()) line += "/" + remoteText(image1);
    if (const Value name = item.objectForKey("name"); !name.isNil()) line += " '" + remoteText(name) + "'";
    renderActions(line, item.objectForKey("actions"), ">");
    // The second set of actions is marked "|" where the first has ">", so the two cannot be
    // confused in one line.
    renderActions(line, item.objectForKey("actions1"), "|");
    for (const char* key : {"prefix", "feed", "feeduuid", "param", "action"})
        if (const Value value = item.objectForKey(key); !value.isNil()) line += std::string(" ") + key + "=" + remoteText(value);
    if (const auto record = item.asDictionary()) {
        for (const std::string& key : record->allKeys()) {
            static const std::vector<std::string> known{"type", "image", "image1", "name", "actions", "actions1",
                                                        "prefix", "feed", "feeduuid", "param", "action"};
            // Prints only the key, as in "?buttons"; its value must be checked separately.
            if (std::find(known.begin(), known.end(), key) == known.end()) line += " ?" + key;
        }
    }
    return line;
}

std::vector<std::string> renderRemoteButtons(const Dictionary& layout) {
    std::vector<std::string> lines;
    if (const auto buttons = layout.arrayForKey("buttons"))
        for (const Value& button : *buttons) lines.push_back(renderRemoteItem(button));
    return lines;
}

std::vector<std::string> remoteFlags(const Dictionary& layout) {
    std::vector<std::string> flags;
    // The output follows this fixed order, whatever the order in the layout.
    for (const char* flag : {"tbar", "dpad", "mpad", "ppad", "npad"}) {
        const Value value = layout.objectForKey(flag);
        if (value.isNil()) continue;
        // A flag that is true appears as its bare name; one holding the number 2 would read
        // "npad=2".
        flags.push_back(value == Value(true) ? flag : std::string(flag) + "=" + remoteText(value));
    }
    return flags;
}
