/*
 * Turns a hub's stored manifest into an array of sections, where a section is a dictionary with a
 * name and an "Output" list of items. The parsers read the device record, inflate and decode the
 * stored data where it is packed, then copy each record and add the address or name under the
 * common keys. Hue, Insteon and the stored lists can fall back to one section named "Default",
 * while Nest builds its sections from the data and SmartThings returns its decoded list unchanged.
 * No parser keeps state between calls or changes the device record; edits go to mutable copies.
 */
#include "integrations/JSONManifestParsers.h"

#include "integrations/XMLManifestParsers.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"

namespace {

namespace K = ManifestKey;

// The stored JSON inflated and read; nil when either fails.
Value inflatedJSON(const Value& stored) {
    const std::optional<Bytes> data = inflatedManifestData(stored);
    if (!data) return Value();
    return JSONSerialization::JSONObjectWithData(*data);
}

// Treats an empty dictionary like a failed decode, so callers have one case to handle for both.
std::optional<Dictionary> nonEmptyDictionary(const Value& value) {
    std::optional<Dictionary> dictionary = value.asDictionary();
    if (!dictionary || dictionary->empty()) return std::nullopt;
    return dictionary;
}

Value oneDefaultSection(const Value& items) {
    return Array::make({Value(Dictionary::make({{K::name, "Default"}, {K::output, items}}))});
}

// Every entry of an id → record dictionary as an item addressed by its id.
void addAddressedItems(MutableArray& items, const Value& records, const char* droppedKey) {
    // Example: {"3": {"name": "Desk", "state": {...}}} with droppedKey "state" adds {"name":
    // "Desk", "address": "3"}. Entries that are not dictionaries are passed over, and an "address"
    // already in the record is replaced by the key. A null droppedKey keeps all fields.
    const std::optional<Dictionary> dictionary = records.asDictionary();
    if (!dictionary) return;
    for (const DictionaryEntry& entry : dictionary->entries()) {
        const std::optional<Dictionary> record = entry.value.asDictionary();
        if (!record) continue;
        MutableDictionary item = record->mutableCopy();
        item.setObject(entry.key, K::address);
        if (droppedKey) item.removeObjectForKey(droppedKey);
        items.addObject(item);
    }
}

// An identifier's text: numbers in decimal, strings as they are.
Value identifierText(const Value& identifier) {
    if (identifier.isString()) return identifier;
    // A numeric 17 becomes "17", so addresses are text whichever way the hub wrote them. A value
    // that is neither a string nor readable as an integer gives nil.
    if (const std::optional<std::int64_t> number = identifier.asInteger()) return Value(std::to_string(*number));
    return Value();
}

}  // namespace

Value HueParser::parseManifest(const Value& device, std::int64_t format) {
    // Only format 522 reads the scenes; any other number reads "manifest", with 519 choosing its
    // groups and the rest its lights.
    const Value stored = device.objectForKey(format == 522 ? "mscene" : "manifest");
    if (stored.isNil()) return Value();
    MutableArray items = MutableArray::make();
    if (const std::optional<Dictionary> root = nonEmptyDictionary(inflatedJSON(stored))) {
        if (format == 522) {
            // Scenes are the top level of their JSON, with no enclosing key as lights and groups
            // have, and they keep all their fields.
            addAddressedItems(items, *root, nullptr);
        } else {
            addAddressedItems(items, root->objectForKey(format == 519 ? "groups" : "lights"), "state");
        }
    }
    // Reached after a failed decode too: the caller then gets a "Default" section with an empty
    // list, which differs from the nil returned for a missing key.
    return oneDefaultSection(items);
}

Value InsteonWebParser::parseManifest(const Value& device, std::int64_t format) {
    const bool scenes = format == 521;
    // This one section serves the scenes, and also the devices when "mrooms" has no readable room
    // list.
    MutableArray base = MutableArray::make({Value(Dictionary::make({{K::name, "Default"}}))});
    if (!scenes) {
        if (const std::optional<Dictionary> rooms = nonEmptyDictionary(inflatedJSON(device.objectForKey("mrooms")))) {
            if (const std::optional<Array> list = rooms->objectForKey("RoomList").asArray()) base = list->mutableCopy();
        }
    }
    const Value stored = device.objectForKey(scenes ? "mscene" : "manifest");
    if (stored.isNil()) return Value();
    const std::optional<Dictionary> root = nonEmptyDictionary(inflatedJSON(stored));
    const std::optional<Array> list = root ? root->objectForKey(scenes ? "SceneList" : "DeviceList").asArray() : std::nullopt;
    // Without a readable list the sections go back as they are: the rooms as stored, or the bare
    // "Default" one, with no output list added.
    if (!list) return base;

    if (scenes) {
        MutableArray items = MutableArray::make();
        for (const Value& scene : *list) {
            const std::optional<Dictionary> record = scene.asDictionary();
            if (!record) continue;
            MutableDictionary item = record->mutableCopy();
            item.setObject(record->objectForKey("SceneName"), K::name);
            item.setObject(identifierText(record->objectForKey("SceneID")), K::address);
            items.addObject(item);
        }
        // In scene mode the room list was never read, so base still holds exactly its initial
        // section and index 0 exists.
        MutableDictionary first = base.objectAtIndex(0).mutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
        first.setObject(items, K::output);
        base.replaceObjectAtIndex(0, first);
        return base;
    }

    MutableArray rooms = MutableArray::make();
    for (const Value& roomValue : base) {
        const std::optional<Dictionary> room = roomValue.asDictionary();
        if (!room) continue;
        MutableDictionary placed = room->mutableCopy();
        MutableArray items = MutableArray::make();
        // A room's own "DeviceList" only refers to devices by identifier; the full records come
        // from the manifest's list. Items therefore follow the room's order, and a reference that
        // matches no record is dropped.
        if (const std::optional<Array> members = room->objectForKey("DeviceList").asArray()) {
            for (const Value& member : *members) {
                const Value identifier = member.objectForKey("DeviceID");
                if (identifier.isNil()) continue;
                for (const Value& candidate : *list) {
                    const Value candidateIdentifier = candidate.objectForKey("DeviceID");
                    const Value name = candidate.objectForKey("DeviceName");
                    // A record needs a name and a numeric identifier equal to the room's
                    // reference. The break below makes the first match win, so a duplicate
                    // identifier in the manifest adds no second item for the same reference.
                    if (candidateIdentifier.isNil() || name.isNil() || !candidateIdentifier.isNumber() || candidateIdentifier != identifier) continue;
                    MutableDictionary item = candidate.mutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
                    item.setObject(name, K::name);
                    item.setObject(identifierText(candidateIdentifier), K::address);
                    items.addObject(item);
                    break;
                }
            }
        }
        // A room without "RoomName" keeps whatever name its record already has, which is how the
        // initial section stays "Default".
        if (const Value roomName = room->objectForKey("RoomName"); !roomName.isNil()) placed.setObject(roomName, K::name);
        placed.setObject(items, K::output);
        rooms.addObject(placed);
    }
    return rooms;
}

Value NestParser::parseManifest(const Value& device, std::int64_t format) {
    // Read directly as a dictionary: unlike the Hue and Insteon data, it is not inflated first.
    const std::optional<Dictionary> manifest = device.objectForKey("manifest").asDictionary();
    if (!manifest) return Value();
    // Any format other than 2104 and 2105 selects thermostats, including the 0 a caller may pass.
    const char* family = format == 2105 ? "smoke_co_alarms" : format == 2104 ? "cameras" : "thermostats";
    const std::optional<Dictionary> devices = manifest->objectForKey("devices").objectForKey(family).asDictionary();
    MutableArray sections = MutableArray::make();
    const std::optional<Dictionary> structures = manifest->objectForKey("structures").asDictionary();
    // A manifest without structures gives an empty array, not nil, so it still counts as a
    // manifest.
    if (!structures) return sections;
    for (const DictionaryEntry& structure : structures->entries()) {
        const std::optional<Dictionary> record = structure.value.asDictionary();
        if (!record) continue;
        MutableDictionary section = record->mutableCopy();
        section.setObject(structure.key, K::address);
        MutableArray items = MutableArray::make();
        if (devices) {
            for (const DictionaryEntry& entry : devices->entries()) {
                const std::optional<Dictionary> member = entry.value.asDictionary();
                // The structure's key is what joins the two tables. A device without
                // "structure_id" compares unequal to every key and so appears in no section.
                if (!member || member->stringForKey("structure_id") != structure.key) continue;
                MutableDictionary item = member->mutableCopy();
                item.setObject(entry.key, K::address);
                items.addObject(item);
            }
        }
        // Set even when nothing matched, so each section has an output list, possibly empty.
        section.setObject(items, K::output);
        sections.addObject(section);
    }
    return sections;
}

Value SmartthingsParser::parseManifest(const Value& device, std::int64_t) {
    const std::optional<Bytes> data = inflatedManifestData(device.objectForKey("manifest"));
    if (!data) return Value();
    // The decoded value is returned without a check of its shape, so callers must cope with
    // something other than a section list.
    return PropertyListSerialization::propertyListWithData(*data);
}

Value StoredListManifestParser::parseManifest(const Value& device, std::int64_t) {
    const Value stored = device.objectForKey(key_);
    if (stored.isNil()) return Value();
    // The stored value is wrapped as it is, neither inflated nor checked to be a list.
    return oneDefaultSection(stored);
}
