// Which rooms, activities and devices a spoken name means, over the published configuration.
#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "voice/VoiceHomeIndex.h"
#include "voice/VoiceService.h"

namespace {

// A missing field and one that isn't a string both read as an empty string, so callers need only
// one test.
std::string voiceMatchingText(const Value& record, const char* key) { return record.objectForKey(key).asString().value_or(""); }

// A found leading match hides the partial ones.
struct VoiceMatchingLists {
    MutableArray leading = MutableArray::make();
    MutableArray partial = MutableArray::make();
    // Each record goes into partial and the leading ones into both lists. When leading is empty,
    // partial is therefore the complete answer.
    void add(const Value& record, bool leads) {
        partial.addObject(record);
        if (leads) leading.addObject(record);
    }
};

// Activities are compared by uuid and not as whole records, so a candidate counts as running even
// if its record differs from the one in the current activities.
bool voiceMatchingIsRunning(const Value& activity, const MutableDictionary& current) {
    const std::string uuid = voiceMatchingText(activity, "uuid");
    for (const DictionaryEntry& entry : current)
        if (voiceMatchingText(entry.value, "uuid") == uuid) return true;
    return false;
}

// The running ones among the candidates when any run, else the candidates.
Array voiceMatchingPreferRunning(const Array& candidates) {
    // The running activities are fetched once, so all candidates are judged against the same
    // state. The order of the candidates is kept.
    const MutableDictionary current = TovrinConfiguration::shared().currentActivitiesByRoom();
    MutableArray running = MutableArray::make();
    for (const Value& candidate : candidates)
        if (voiceMatchingIsRunning(candidate, current)) running.addObject(candidate);
    return running.empty() ? candidates : running.copy();
}

// Builds one match. Room, activity and volume device are left out when nil, so a reader tells
// their absence by the missing key. The device is stored without a test; both callers check it
// first.
Value voiceMatchingRecord(const Value& room, const Value& activity, const Value& volumeDevice, const Value& device) {
    MutableDictionary record = MutableDictionary::make();
    if (room) record.setObject(room, "room");
    if (activity) record.setObject(activity, "activity");
    if (volumeDevice) record.setObject(volumeDevice, "volumeDevice");
    record.setObject(device, "device");
    return Value(record.copy());
}

// A room without a device list yields an empty array, which lets callers loop or test membership
// without a special case.
Array voiceMatchingRoomDevices(const Value& room) { return room.objectForKey("devices").asArray().value_or(Array::make()); }

}  // namespace

// Looks for part in text regardless of case, and reports through leads whether the first hit is at
// the very start. In "Living Room", "liv" is found and leads, while "room" is found at 7 and
// doesn't lead. The pointer may be null.
bool VoiceService::containsFolded(const std::string& text, const std::string& part, bool* leads) {
    // Cleared before the first return, so leads is false whenever the answer is false.
    if (leads) *leads = false;
    // An empty part would otherwise be found at the start of every text and count as a leading
    // match.
    if (part.empty()) return false;
    auto ascii = [](const std::string& s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test without
        // the cast.
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // Both texts must be ASCII for the byte comparison. If only one is, the other may still fold
    // to ASCII letters, as the Kelvin sign folds to "k", so mixed pairs take the Unicode path.
    if (ascii(text) && ascii(part)) {
        // ASCII folds to ASCII lower case alone; other texts go through Unicode case folding.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };  // no locale call per letter
        const auto equal = [lower](char a, char b) { return lower(a) == lower(b); };
        const auto found = std::search(text.begin(), text.end(), part.begin(), part.end(), equal);
        if (found == text.end()) return false;
        if (leads) *leads = found == text.begin();
        return true;
    }
    icu::UnicodeString haystack = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString needle = icu::UnicodeString::fromUTF8(part);
    // Both sides are folded before the search because folding can change the length: "Straße"
    // becomes "strasse" and is then found by "STRASSE". The position refers to the folded text and
    // is only compared with 0.
    haystack.foldCase(U_FOLD_CASE_DEFAULT);
    needle.foldCase(U_FOLD_CASE_DEFAULT);
    const int32_t at = haystack.indexOf(needle);
    if (at < 0) return false;
    if (leads) *leads = at == 0;
    return true;
}

// The alias is looked up with the transformed name, so the alias table must hold its keys in
// transformed form. The replacement is used as it is: it is neither transformed nor looked up
// again.
std::string VoiceService::spokenActivityKey(const std::optional<std::string>& name) const {
    std::string key = transformString(name.value_or(""), spokenActivity_).value_or("");
    if (const auto alias = activityAliases_.find(key); alias != activityAliases_.end()) key = alias->second;
    return key;
}

// Without a name the answer is empty, except that the only room of a home is taken when
// requireRoomName is false. With a name, rooms whose key starts with the spoken text hide those
// that merely contain it: "bed" finds "bedroom" but not "guest bedroom", while "room" finds both.
Array VoiceService::roomsMatchingName(const std::optional<std::string>& name, bool requireRoomName) const {
    // The shared pointer is held for the whole call because rooms is a reference into the index.
    const std::shared_ptr<const VoiceHomeIndex> index = VoiceHomeIndex::current();
    const Array& rooms = index->roomsArray;
    if (!name) {
        Array answer = Array::make();
        if (!requireRoomName && rooms.count() == 1) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "roomsMatchingName: room name not specified, defaulting to only room");
            answer = rooms;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "roomsMatchingName: found room matches: %@", Value(answer));
        return answer;
    }
    // A name that transforms to nothing matches no room, since containsFolded refuses an empty
    // part; it doesn't fall back to the only room.
    const std::string spoken = transformString(*name, spokenRoom_).value_or("");
    VoiceMatchingLists lists;
    for (const VoiceHomeIndex::Room& room : index->rooms) {
        bool leads = false;
        if (containsFolded(room.key, spoken, &leads)) lists.add(room.room, leads);
    }
    if (!lists.leading.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "roomsMatchingName: found exact room matches: %@", Value(lists.leading));
        return lists.leading.copy();
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "roomsMatchingName: found room matches: %@", Value(lists.partial));
    return lists.partial.copy();
}

// Searches the activities of one room by its uuid. As with rooms, keys that start with the spoken
// text hide those that only contain it, and the "exact" in the log means such a leading match.
Array VoiceService::activitiesMatchingName(const std::optional<std::string>& name, const std::string& roomUUID) const {
    const Value room = TovrinConfiguration::shared().roomByUUID(roomUUID);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "activitiesMatchingName: %@ in %@", Value(name.value_or("")), room.objectForKey("name"));
    const std::string spoken = spokenActivityKey(name);
    VoiceMatchingLists lists;
    const std::shared_ptr<const VoiceHomeIndex> index = VoiceHomeIndex::current();
    const auto activities = index->activitiesByRoomUUID.find(roomUUID);
    // An empty spoken key, an empty uuid or a room the index doesn't know skips the search, and
    // the answer is an empty array.
    if (!spoken.empty() && !roomUUID.empty() && activities != index->activitiesByRoomUUID.end()) {
        for (const VoiceHomeIndex::Activity& activity : activities->second) {
            bool leads = false;
            if (!activity.key.empty() && containsFolded(activity.key, spoken, &leads)) lists.add(activity.activity, leads);
        }
    }
    if (!lists.leading.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "activitiesMatchingName: found exact activity name matches: %@", Value(lists.leading));
        return lists.leading.copy();
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "activitiesMatchingName: found activity matches: %@", Value(lists.partial));
    return lists.partial.copy();
}

// The unnamed last argument tells a room name from a room uuid, since a plain string would bind to
// the uuid overload. This variant searches the entries of all rooms and takes leading matches
// only, without a partial fallback.
Array VoiceService::activitiesMatchingName(const std::optional<std::string>& name, const std::optional<std::string>& roomName,
                                           std::nullptr_t) const {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "activitiesMatchingName: %@ in %@", Value(name.value_or("")), Value(roomName.value_or("")));
    const std::string spoken = spokenActivityKey(name);
    const std::string spokenRoom = roomName ? transformString(*roomName, spokenRoom_).value_or("") : "";
    MutableArray nameMatches = MutableArray::make();
    MutableArray roomMatches = MutableArray::make();
    for (const VoiceHomeIndex::Entry& entry : VoiceHomeIndex::current()->entries) {
        bool leads = false;
        if (!containsFolded(entry.key, spoken, &leads) || !leads) continue;
        nameMatches.addObject(entry.entry);
        // The room has to equal the spoken room exactly, not just contain it. Without a room name
        // spokenRoom is empty, so this list stays empty.
        if (!spokenRoom.empty() && entry.roomKey == spokenRoom) roomMatches.addObject(entry.entry);
    }
    // The room narrows the result only if it matches something. With "watch tv" in both den and
    // kitchen, the room "den" gives one match, while an unknown room gives both.
    if (!roomMatches.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "activitiesMatchingName: found exact activity name/room matches: %@", Value(roomMatches));
        return roomMatches.copy();
    }
    if (nameMatches.empty())
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "activitiesMatchingName: found activity matches: %@", Value(nameMatches));
    else
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "activitiesMatchingName: found exact activity name matches: %@", Value(nameMatches));
    return nameMatches.copy();
}

// A record without a type reads as an empty string and is therefore not a power-off activity.
bool VoiceService::activityIsPowerOff(const Value& activity) { return voiceMatchingText(activity, "type") == "off"; }

// Reads the sources of the configured room directly and not through the home index, and keeps
// their order.
Array VoiceService::powerOffActivitiesInRoom(const std::string& roomUUID) const {
    const Value room = TovrinConfiguration::shared().roomByUUID(roomUUID);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "powerOffActivitiesInRoom: %@", room.objectForKey("name"));
    MutableArray answer = MutableArray::make();
    for (const Value& activity : room.objectForKey("sources").asArray().value_or(Array::make()))
        if (activityIsPowerOff(activity)) answer.addObject(activity);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "powerOffActivitiesInRoom: %@", Value(answer));
    return answer.copy();
}

// Without a room name this returns the power-off activities of the whole home. With one, rooms
// whose key starts with the spoken text hide all others.
Array VoiceService::powerOffActivitiesInRoomNamed(const std::optional<std::string>& roomName) const {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "powerOffActivitiesInRoomNamed: %@", Value(roomName.value_or("")));
    const std::string spokenRoom = roomName ? transformString(*roomName, spokenRoom_).value_or("") : "";
    VoiceMatchingLists lists;
    for (const VoiceHomeIndex::Entry& entry : VoiceHomeIndex::current()->entries) {
        if (!activityIsPowerOff(entry.entry)) continue;
        // An entry that can't be tied to a named room is kept, but never as a leading match. It is
        // thus returned beside partial room matches and dropped as soon as some room leads.
        if (!roomName || !entry.room || voiceMatchingText(entry.room, "name").empty()) {
            lists.add(entry.entry, false);
            continue;
        }
        bool leads = false;
        if (containsFolded(entry.roomKey, spokenRoom, &leads)) lists.add(entry.entry, leads);
    }
    if (!lists.leading.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "powerOffActivitiesInRoomNamed: exact room matches: %@", Value(lists.leading));
        return lists.leading.copy();
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "powerOffActivitiesInRoomNamed: matches: %@", Value(lists.partial));
    return lists.partial.copy();
}

// --- Volume devices ---

Value VoiceService::volumeDeviceForRoom(const Value& room) {
    // The first device flagged "autovolume" is the room's own volume device; a room without one
    // gives a nil value.
    for (const Value& device : voiceMatchingRoomDevices(room))
        if (device.objectForKey("autovolume").asBool().value_or(false)) return device;
    return Value();
}

// Adds the volume device of an activity or, when the activity is nil, that of the room. False
// means there was no uuid or that it was added before, and callers then retry with a nil activity
// to reach the room's device.
bool VoiceService::addVolumeDeviceForActivity(const Value& activity, const Value& room, MutableArray& matches,
                                              std::set<std::string>& addedDeviceUUIDs) {
    // An activity with an empty "vuuid" doesn't fall through to the room here; the empty uuid
    // makes the call return false and leaves the retry to the caller.
    const std::string uuid = activity ? voiceMatchingText(activity, "vuuid") : voiceMatchingText(volumeDeviceForRoom(room), "uuid");
    if (uuid.empty() || addedDeviceUUIDs.count(uuid)) return false;
    const Value device = TovrinConfiguration::shared().deviceByUUID(uuid, voiceMatchingRoomDevices(room));
    // A device the activity names but the room lacks counts as handled: the room's own is not added.
    if (device && voiceMatchingRoomDevices(room).containsObject(device)) {
        matches.addObject(voiceMatchingRecord(room, activity, Value(), device));
        addedDeviceUUIDs.insert(uuid);
    }
    return true;
}

// Finds volume devices in one room. A named activity goes by its matches, with running ones
// preferred; without a name the room's current activity is used, and if nothing runs, the room
// itself.
Array VoiceService::volumeDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::string& roomUUID) const {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "volumeDevicesMatchingActivity: %@ in roomUUID: %@", Value(activityName.value_or("")),
                     Value(roomUUID));
    const Value room = configuration.roomByUUID(roomUUID);
    MutableArray matches = MutableArray::make();
    std::set<std::string> added;
    const bool named = activityName && !activityName->empty();
    Array candidates = Array::make();
    if (named) {
        candidates = voiceMatchingPreferRunning(activitiesMatchingName(activityName, roomUUID));
    } else if (const Value current = currentActivityInRoom(roomUUID)) {
        candidates = Array::make({current});
    }
    // A named activity without matches enters this branch with no candidates and ends with an
    // empty answer, so an unknown name doesn't act on the room's default device.
    if (named || !candidates.empty()) {
        for (const Value& candidate : candidates) {
            // Only the uuid of the candidate is used; the activity itself is read again from the
            // configuration.
            const Value activity = configuration.activityByUUID(voiceMatchingText(candidate, "uuid"));
            if (!addVolumeDeviceForActivity(activity, room, matches, added)) addVolumeDeviceForActivity(Value(), room, matches, added);
        }
    } else {
        // The room's own device comes first, then that of the first source. The shared set keeps
        // the device from being listed twice when both name the same one.
        addVolumeDeviceForActivity(Value(), room, matches, added);
        addVolumeDeviceForActivity(room.objectForKey("sources").objectAtIndex(0), room, matches, added);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "volumeDevicesMatchingActivity: matches (%d) = %@", static_cast<int>(matches.count()),
                     matches.objectAtIndex(0).objectForKey("device"));
    return matches.copy();
}

namespace {

// The candidates and the rooms to search of a search by room name; rooms is nothing when the
// candidates decide.
void voiceMatchingCandidatesByRoomName(const VoiceService& voice, const std::optional<std::string>& activityName,
                                       const std::optional<std::string>& roomName, Array* candidates, std::optional<Array>* rooms) {
    *candidates = Array::make();
    // Cleared up front, because callers test rooms first and look at the candidates only when it
    // is nothing.
    rooms->reset();
    if (activityName && !activityName->empty()) {
        *candidates = voiceMatchingPreferRunning(voice.activitiesMatchingName(activityName, roomName, nullptr));
        // Rooms are searched only if no activity matched. With no room name either, this call
        // yields a room only in a home with a single one.
        if (candidates->empty()) *rooms = voice.roomsMatchingName(roomName, false);
    } else if (roomName && !roomName->empty()) {
        const Array matched = voice.roomsMatchingName(roomName, false);
        const MutableDictionary current = TovrinConfiguration::shared().currentActivitiesByRoom();
        MutableArray running = MutableArray::make();
        // One running activity among the matched rooms is enough to drop the idle ones. If "bed"
        // finds no leading room but two partial ones, and only the second is running, its activity
        // is the sole candidate.
        for (const Value& room : matched)
            if (const Value activity = current.objectForKey(voiceMatchingText(room, "uuid")); activity) running.addObject(activity);
        if (running.empty())
            *rooms = matched;
        else
            *candidates = running.copy();
    } else {
        *rooms = TovrinConfiguration::shared().roomsArray();
    }
}

}  // namespace

// Works like the uuid variant, but the shared helper decides between searching rooms and following
// an activity. With neither name given, all rooms are searched.
Array VoiceService::volumeDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::optional<std::string>& roomName,
                                                  std::nullptr_t) const {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "volumeDevicesMatchingActivity: %@ in room: %@", Value(activityName.value_or("")),
                     Value(roomName.value_or("")));
    MutableArray matches = MutableArray::make();
    std::set<std::string> added;
    Array candidates = Array::make();
    std::optional<Array> rooms;
    voiceMatchingCandidatesByRoomName(*this, activityName, roomName, &candidates, &rooms);
    if (rooms) {
        for (const Value& room : *rooms) {
            // Each room contributes its own device before those of its sources. The set spans all
            // rooms, so a uuid is added once and the first room to offer it appears in the record.
            addVolumeDeviceForActivity(Value(), room, matches, added);
            for (const Value& activity : room.objectForKey("sources").asArray().value_or(Array::make()))
                addVolumeDeviceForActivity(activity, room, matches, added);
        }
    } else if (!candidates.empty()) {
        // Only the first candidate is followed. Its room is looked up from the activity, because
        // the spoken room may be absent or may not have matched.
        const std::string uuid = voiceMatchingText(candidates.objectAtIndex(0), "uuid");
        const Value activity = configuration.activityByUUID(uuid);
        const Value room = configuration.roomForActivityUUID(uuid);
        if (!addVolumeDeviceForActivity(activity, room, matches, added)) addVolumeDeviceForActivity(Value(), room, matches, added);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "volumeDevicesMatchingActivity: matches (%d) = %@", static_cast<int>(matches.count()),
                     matches.objectAtIndex(0).objectForKey("device"));
    return matches.copy();
}

// --- Playback devices ---

std::optional<std::string> VoiceService::firstCommandSupportedByDevice(const Value& device, const std::vector<std::string>& commands) {
    // The order of commands is the order of preference: the first one the device's code set knows
    // is returned, even if later ones fit too. A value that isn't a dictionary, or a device
    // without a code set, supports nothing.
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return std::nullopt;
    const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(*record);
    if (!codeSet) return std::nullopt;
    for (const std::string& command : commands)
        if (codeSet->codeWithName(command)) return command;
    return std::nullopt;
}

std::vector<std::string> VoiceService::deviceUUIDsForDevicesSupportingAnyCommand(const std::vector<std::string>& commands,
                                                                                   const Value& room) {
    std::vector<std::string> uuids;
    for (const Value& device : voiceMatchingRoomDevices(room))
        if (firstCommandSupportedByDevice(device, commands)) uuids.push_back(voiceMatchingText(device, "uuid"));
    return uuids;
}

// Adds the activity's transition device or, if it names none, the devices of the room that support
// at least one of the commands. A nil activity leads to that search as well.
bool VoiceService::addPlaybackDevicesForActivity(const Value& activity, const std::vector<std::string>& commands, const Value& room,
                                                 MutableArray& matches, std::set<std::string>& addedDeviceUUIDs) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::string transition = voiceMatchingText(activity, "open");
    // The transition device stands alone and isn't tested for the commands; the test applies only
    // to the search of the room.
    const std::vector<std::string> uuids =
        transition.empty() ? deviceUUIDsForDevicesSupportingAnyCommand(commands, room) : std::vector<std::string>{transition};
    // Without an activity there is no volume device to resolve, and the record is built without
    // that key.
    const Value volumeDevice = activity ? configuration.deviceForVolume(activity, room) : Value();
    for (const std::string& uuid : uuids) {
        if (addedDeviceUUIDs.count(uuid)) continue;
        const Value device = configuration.deviceByUUID(uuid, voiceMatchingRoomDevices(room));
        // A device must be found and also belong to the room. Otherwise it is skipped and its uuid
        // isn't marked as added, so another room may still supply it.
        if (!device || !voiceMatchingRoomDevices(room).containsObject(device)) continue;
        matches.addObject(voiceMatchingRecord(room, activity, volumeDevice, device));
        addedDeviceUUIDs.insert(uuid);
    }
    // This tells whether matches holds anything, including entries from earlier calls. The callers
    // that act on the result start with an empty list, where it means that this call added
    // something.
    return !matches.empty();
}

// Follows the first candidate only, with running activities preferred. If the activity adds no
// device, the room is searched by commands alone.
Array VoiceService::playbackDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::vector<std::string>& commands,
                                                    const std::string& roomUUID) const {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "playbackDevicesMatchingActivity: %@ in roomUUID: %@", Value(activityName.value_or("")),
                     Value(roomUUID));
    const Value room = configuration.roomByUUID(roomUUID);
    MutableArray matches = MutableArray::make();
    std::set<std::string> added;
    Array candidates = Array::make();
    if (activityName && !activityName->empty())
        candidates = voiceMatchingPreferRunning(activitiesMatchingName(activityName, roomUUID));
    else if (const Value current = currentActivityInRoom(roomUUID))
        candidates = Array::make({current});
    // Unlike the volume lookup, nothing is added for a room with no matching or current activity.
    if (!candidates.empty()) {
        const Value activity = configuration.activityByUUID(voiceMatchingText(candidates.objectAtIndex(0), "uuid"));
        if (!addPlaybackDevicesForActivity(activity, commands, room, matches, added))
            addPlaybackDevicesForActivity(Value(), commands, room, matches, added);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "playbackDevicesMatchingActivity: matches (%d) = %@", static_cast<int>(matches.count()),
                     Value(matches));
    return matches.copy();
}

Array VoiceService::playbackDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::vector<std::string>& commands,
                                                    const std::optional<std::string>& roomName, std::nullptr_t) const {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "playbackDevicesMatchingActivity: %@ in room: %@", Value(activityName.value_or("")),
                     Value(roomName.value_or("")));
    MutableArray matches = MutableArray::make();
    std::set<std::string> added;
    Array candidates = Array::make();
    std::optional<Array> rooms;
    voiceMatchingCandidatesByRoomName(*this, activityName, roomName, &candidates, &rooms);
    if (rooms) {
        // No activity is passed, so each room is searched by commands and the records carry
        // neither activity nor volume device. The set keeps a device shared by rooms from
        // appearing twice.
        for (const Value& room : *rooms) addPlaybackDevicesForActivity(Value(), commands, room, matches, added);
    } else if (!candidates.empty()) {
        const std::string uuid = voiceMatchingText(candidates.objectAtIndex(0), "uuid");
        const Value activity = configuration.activityByUUID(uuid);
        const Value room = configuration.roomForActivityUUID(uuid);
        if (!addPlaybackDevicesForActivity(activity, commands, room, matches, added))
            addPlaybackDevicesForActivity(Value(), commands, room, matches, added);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "playbackDevicesMatchingActivity: matches (%d) = %@", static_cast<int>(matches.count()),
                     Value(matches));
    return matches.copy();
}

Value VoiceService::currentActivityInRoom(const std::string& roomUUID) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "currentActivityInRoom: %@", Value(roomUUID));
    const Value activity = TovrinConfiguration::shared().currentActivityForRoomUUID(roomUUID);
    // A power-off activity counts as nothing running, so the device lookups don't take it for the
    // activity that is meant.
    if (activityIsPowerOff(activity)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "currentActivityInRoom: skipping System Off activity");
        return Value();
    }
    return activity;
}
