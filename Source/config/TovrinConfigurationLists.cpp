// TovrinConfiguration: flat summary lists of activities, devices and thermostats for the local API.

#include <utility>
#include <vector>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationState.h"
#include "config/TovrinDevice.h"
#include "config/TovrinDeviceTypes.h"
#include "config/ManifestParser.h"
#include "platform/Format.h"

namespace {

// In allThermostats a device of this type stands for several items, which are read from its
// manifest.
constexpr std::int64_t kClimateControlType = 29;
// A device of this type is itself one thermostat and gives a single entry without a manifest
// lookup.
constexpr std::int64_t kThermostatType = 34;

std::string stringOrEmpty(const Value& value) { return value.asString().value_or(""); }

// A name, else the title of the icon, else "<fallback> <counter>" (the counter then counts on).
std::string displayName(const Value& record, const char* unnamedFormat, std::uint64_t& counter) {
    std::string name = stringOrEmpty(record.objectForKey("name"));
    if (name.empty()) name = TovrinConfiguration::approximateButtonTitleFromIconName(stringOrEmpty(record.objectForKey("icon")));
    // The counter moves only when this fallback is used, so it numbers the unnamed records and not
    // their positions. If only the fifth room lacks both a name and an icon title, it becomes
    // "Unnamed Room 1".
    if (name.empty()) name = stringWithFormat(unnamedFormat, counter++);
    return name;
}

}  // namespace

// Gives one entry per activity, or an on and an off entry for a toggle activity when
// separateToggles is set. With the room prefix, a toggle "TV" in "Den" becomes "Den: TV (On)"
// followed by "Den: TV (Off)".
MutableArray TovrinConfiguration::allActivitiesWithRoomPrefix(bool roomPrefix, bool separateToggles) {
    MutableArray summaries = MutableArray::make();
    std::uint64_t roomCounter = 1;
    for (const Value& room : roomsArray()) {
        // The name is made before rooms without activities are skipped, so such a room still uses
        // up its number. allDevicesWithRoomPrefix does the same, which keeps "Unnamed Room 2" the
        // same room in both lists.
        const std::string roomName = displayName(room, "Unnamed Room %lu", roomCounter);
        const std::string roomUUID = stringOrEmpty(room.objectForKey("uuid"));
        const std::optional<Array> activities = room.objectForKey("sources").asArray();
        if (!activities) continue;
        // Restarts for each room, so two rooms can each have an "Unnamed Activity 1". Only the
        // room prefix or roomuuid tells them apart.
        std::uint64_t activityCounter = 1;
        for (const Value& activity : *activities) {
            if (!activity.isDictionary()) continue;
            std::string name = stringOrEmpty(activity.objectForKey("name"));
            if (name.empty()) name = approximateButtonTitleFromIconName(stringOrEmpty(activity.objectForKey("icon")));
            if (name.empty()) name = stringWithFormat("Unnamed Activity %lu", activityCounter++);
            const bool split = separateToggles && activity.objectForKey("toggle");
            // The suffix becomes part of the format string, so it must not contain a percent sign.
            // The room and activity names are passed as arguments, so percent signs in them are
            // not read as format directives.
            const auto entryName = [&](const char* suffix) {
                return roomPrefix ? stringWithFormat("%1$@: %2$@" + std::string(suffix), roomName, name)
                                  : stringWithFormat("%1$@" + std::string(suffix), name);
            };
            const std::string uuid = stringOrEmpty(activity.objectForKey("uuid"));
            MutableDictionary entry = MutableDictionary::make({{"name", entryName(split ? " (On)" : "")},
                                                               {"icon", stringOrEmpty(activity.objectForKey("icon"))},
                                                               {"uuid", uuid},
                                                               {"roomuuid", roomUUID}});
            // Unlike the keys above, which fall back to empty strings, "type" is left out when the
            // activity has none.
            if (const Value type = activity.objectForKey("type")) entry.setObject(type, "type");
            if (!split) {
                summaries.addObject(entry);
                continue;
            }
            entry.setObject(true, "toggle");
            // The sign keeps the two halves distinct: an activity "abc" is listed as "abc+" and
            // "abc-". These are no longer the stored UUID, so the sign has to come off before the
            // activity is looked up by it.
            entry.setObject(uuid + "+", "uuid");
            // Copied only after the shared keys are set, so the off entry inherits icon, type and
            // roomuuid. Just the three keys that differ are then replaced, and the on entry stays
            // as it is.
            MutableDictionary off = entry.mutableCopy();
            off.setObject(false, "toggle");
            off.setObject(entryName(" (Off)"), "name");
            off.setObject(uuid + "-", "uuid");
            summaries.addObject(entry);
            summaries.addObject(off);
        }
    }
    return summaries;
}

// Lists the devices room by room in stored order. Each entry has the same eight keys, whatever the
// device record lacks, and "model" is added only when displayStringsForDevice supplies one.
MutableArray TovrinConfiguration::allDevicesWithRoomPrefix(bool roomPrefix) {
    MutableArray summaries = MutableArray::make();
    std::uint64_t roomCounter = 1;
    for (const Value& room : roomsArray()) {
        const std::string roomName = displayName(room, "Unnamed Room %lu", roomCounter);
        const std::string roomUUID = stringOrEmpty(room.objectForKey("uuid"));
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        std::uint64_t deviceCounter = 1;
        for (const Value& device : *devices) {
            if (!device.isDictionary()) continue;
            std::optional<std::string> name;
            std::optional<std::string> model;
            TovrinDevice::displayStringsForDevice(device, &name, &model);
            // The display name may be absent or empty, and both cases take the numbered fallback.
            // The counter restarts in each room.
            if (!name || name->empty()) name = stringWithFormat("Unnamed Device %lu", deviceCounter++);
            // Replaces a missing value with an empty string, so the key is still present in the
            // summary. A value that exists keeps its own type.
            const auto copied = [&device](const char* key) {
                const Value value = device.objectForKey(key);
                return value ? value : Value("");
            };
            MutableDictionary summary = MutableDictionary::make(
                {{"name", roomPrefix ? stringWithFormat("%1$@: %2$@", roomName, *name) : *name},
                 {"brand", copied("brand")},
                 {"type", TovrinDeviceTypes::deviceTypeShortString(device.objectForKey("type")).value_or("")},
                 {"uuid", copied("uuid")},
                 {"address", copied("address")},
                 {"port", copied("port")},
                 {"roomname", roomName},
                 {"roomuuid", roomUUID}});
            if (model) summary.setObject(*model, "model");
            summaries.addObject(summary);
        }
    }
    return summaries;
}

// The first pass picks the devices and the second builds the entries. A plain thermostat gives
// only "deviceuuid", while an expanded device gives one entry per complete manifest output, with
// group, name and address as well.
MutableArray TovrinConfiguration::allThermostats() {
    // Thermostats, and climate devices whose manifest lists their controllable items, in order.
    std::vector<std::pair<bool, Value>> candidates;  // (expand through the manifest, device)
    for (const Value& room : roomsArray()) {
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& device : *devices) {
            const std::optional<std::int64_t> type = device.objectForKey("type").asInteger();
            // This test comes first, so a device of this type is not expanded even if it has the
            // Nest code set. A device without a type can still qualify below through its code set.
            if (type == kThermostatType) {
                candidates.emplace_back(false, device);
            } else if (type == kClimateControlType || device.objectForKey("codesetuuid") == Value(kCodeSetNest)) {
                candidates.emplace_back(true, device);
            }
        }
    }
    MutableArray thermostats = MutableArray::make();
    for (const auto& [expand, device] : candidates) {
        // An entry without the device's identifier could not be acted on.
        const Value uuid = device.objectForKey("uuid");
        if (!uuid) continue;
        if (!expand) {
            thermostats.addObject(MutableDictionary::make({{"deviceuuid", uuid}}));
            continue;
        }
        // A device whose manifest does not yield an array of sections adds nothing to the list.
        const std::optional<Array> sections = ManifestParser::manifestFromDevice(device, 0).asArray();
        if (!sections) continue;
        for (const Value& section : *sections) {
            const std::optional<Array> outputs = section.objectForKey("Output").asArray();
            if (!outputs) continue;
            for (const Value& output : *outputs) {
                // The group is the section's name, so the outputs of one section share it. Two
                // sections with three complete outputs each give six entries, all with the same
                // deviceuuid.
                const Value group = section.objectForKey("name");
                const Value name = output.objectForKey("name");
                const Value address = output.objectForKey("address");
                if (!group || !name || !address) continue;  // an incomplete item cannot be addressed
                thermostats.addObject(
                    MutableDictionary::make({{"group", group}, {"name", name}, {"address", address}, {"deviceuuid", uuid}}));
            }
        }
    }
    return thermostats;
}
