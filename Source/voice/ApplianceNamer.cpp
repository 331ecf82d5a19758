/*
 * Gives rooms, activities and devices the names and descriptions by which voice assistants know
 * them. The constructor walks the configured rooms, collects the possible names of each listed
 * record and counts how often each chosen name occurs in the home. The Alexa namer then uses a
 * name bare if it is unique, and otherwise adds the room, a number or another kind of name; the
 * Google namer keeps the chosen name as it is. Names given out are remembered, so the result
 * depends on the order in which records are named.
 */
#include "voice/ApplianceNamer.h"

#include <array>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"
#include "voice/VoiceService.h"

namespace {

std::string applianceNamerText(const Value& record, const char* key) { return record.objectForKey(key).asString().value_or(""); }

// emplace keeps the first record when two share a uuid. Records without a uuid all fall under the
// empty key.
std::map<std::string, Value> applianceNamerByUUID(const Array& records) {
    std::map<std::string, Value> byUUID;
    for (const Value& record : records) byUUID.emplace(applianceNamerText(record, "uuid"), record);
    return byUUID;
}

// Text without whitespace is returned whole, and empty text stays empty.
std::string applianceNamerFirstWord(const std::string& text) {
    const std::size_t end = text.find_first_of(" \t\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

ApplianceNamer::ApplianceNamer(const Array& activities, const Array& devices, bool namesDevices)
    : activitiesByUUID_(applianceNamerByUUID(activities)), devicesByUUID_(applianceNamerByUUID(devices)) {
    const Array rooms = TovrinConfiguration::shared().roomsArray();
    // A separate pass, because a device's nickname is compared with the names of all rooms,
    // including those that come after its own.
    for (const Value& room : rooms)
        if (const auto name = room.objectForKey("name").asString()) roomNames_.insert(*name);
    // The counts must cover the whole home before the first name is asked for; a name counted once
    // too early would pass as unique.
    for (const Value& room : rooms) {
        addActivityDataForRoom(room);
        if (namesDevices) addDeviceDataForRoom(room);
    }
}

// Counts and lookups of taken names go through this key, so "Kitchen TV" and "kitchen tv" collide.
std::string ApplianceNamer::lowercaseKey(const std::string& text) { return lowercaseString(text); }

void ApplianceNamer::addActivityDataForRoom(const Value& room) {
    const std::string roomUUID = applianceNamerText(room, "uuid");
    for (const Value& activity : room.objectForKey("sources").asArray().value_or(Array::make())) {
        const std::string uuid = applianceNamerText(activity, "uuid");
        // Recorded even for activities that were not passed to the constructor. The next line
        // leaves those out of the candidates and the counts.
        roomForActivity_[uuid] = roomUUID;
        if (!activitiesByUUID_.count(uuid)) continue;
        takenInRoom(roomUUID);
        const std::string name = VoiceService::shared().activityNameByStrippingLeadingVerb(applianceNamerText(activity, "name"));
        Candidates record;
        // An empty name leaves no text behind the chosen type, which later makes the Alexa and
        // Google namers fall back to "Unnamed Activity".
        if (!name.empty()) record.texts["activityName"] = name;
        record.chosenCandidate = "activityName";
        nameCandidatesByActivityUUID_[uuid] = record;
        // Two activities that both end up as "TV" bring this count to 2, and the Alexa namer then
        // no longer uses "TV" by itself.
        ++globalCandidateSets_["activityName"][lowercaseKey(name)];
    }
}

void ApplianceNamer::addDeviceDataForRoom(const Value& room) {
    const std::string roomUUID = applianceNamerText(room, "uuid");
    for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
        const std::string uuid = applianceNamerText(device, "uuid");
        roomForDevice_[uuid] = roomUUID;
        if (!devicesByUUID_.count(uuid)) continue;
        takenInRoom(roomUUID);
        Candidates record;
        // Stores non-empty texts alone, so the presence of a key is enough to tell that a kind of
        // name can be used.
        const auto keep = [&record](const char* type, const std::optional<std::string>& text) {
            if (text && !text->empty()) record.texts[type] = *text;
        };
        const std::string nickname = trimmedWhitespace(applianceNamerText(device, "name"));
        keep("nickname", nickname);
        keep("nameForDeviceType", VoiceService::nameForDeviceType(device.objectForKey("type").asInteger().value_or(-1)));
        keep("shortName", VoiceService::shortNameForDevice(device));
        keep("brand", device.objectForKey("brand").asString());
        // "Kitchen TV" in a home with a room "Kitchen" says less than its type's name.
        std::string chosenType = "brand";
        // The first kind with a text wins, in this order, and "brand" remains if none fits. This
        // order is not the one in nextCandidate, which puts the short name ahead of the type's
        // name.
        for (const char* type : {"nickname", "nameForDeviceType", "shortName"}) {
            if (!record.texts.count(type)) continue;
            // Just the first word is compared, so the nickname "Kitchen TV" is passed over when
            // there is a room "Kitchen". Its text stays stored under "nickname".
            if (std::string_view(type) == "nickname" && roomNames_.count(applianceNamerFirstWord(nickname))) continue;
            chosenType = type;
            break;
        }
        record.chosenCandidate = chosenType;
        // The "brand" fallback may have no text, and such a device is not counted under any name.
        if (const auto chosen = record.texts.find(chosenType); chosen != record.texts.end())
            ++globalCandidateSets_[chosenType][lowercaseKey(chosen->second)];
        nameCandidatesByDeviceUUID_[uuid] = record;
    }
}

// No value means the record has no name at all. A name made of blanks comes back as an empty
// string, which callers have to test for separately.
std::optional<std::string> ApplianceNamer::roomName(const Value& room) {
    const std::optional<std::string> name = room.objectForKey("name").asString();
    if (!name) return std::nullopt;
    return trimmedWhitespace(*name);
}

// Gives an empty value for a uuid that was not seen in any room, so reading a name from the result
// yields nothing.
Value ApplianceNamer::roomRecord(const std::map<std::string, std::string>& roomFor, const std::string& uuid) const {
    const auto found = roomFor.find(uuid);
    return found == roomFor.end() ? Value() : TovrinConfiguration::shared().roomByUUID(found->second);
}

// A room that has a name keeps it unchanged even if another room shares it; only the made-up
// "Unnamed Room" is passed through uniqueCandidate.
std::string ApplianceNamer::friendlyNameForRoom(const Value& room) {
    std::optional<std::string> name = roomName(room);
    if (!name) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "friendlyNameForRoom: failed for room, returning unnamed room: %@", room.objectForKey("uuid"));
        name = uniqueCandidate("Unnamed Room", std::nullopt, takenInRoom(applianceNamerText(room, "uuid")));
    }
    const std::string given = name.value_or("");
    take(given);
    return given;
}

// Moves to the next kind of name that has a text and updates both type and the record. From
// "nickname", with a short name and a brand stored, it gives the short name, then the brand, then
// nothing.
std::optional<std::string> ApplianceNamer::nextCandidate(Candidates& record, std::optional<std::string>& type) {
    static const std::array<const char*, 5> chain = {"nickname", "voiceControlName", "shortName", "nameForDeviceType", "brand"};
    // Doubles as "not found": the loop below then starts past the end. "activityName" is not in
    // the chain, so an activity has no second candidate.
    std::size_t index = chain.size();
    for (std::size_t i = 0; type && i < chain.size(); ++i)
        if (*type == chain[i]) index = i;
    for (std::size_t next = index + 1; next < chain.size(); ++next) {
        const auto text = record.texts.find(chain[next]);
        if (text == record.texts.end()) continue;
        record.chosenCandidate = type = chain[next];
        return text->second;
    }
    type.reset();
    return std::nullopt;
}

// --- Alexa ---

std::optional<std::string> AlexaSmartHomeApplianceNamer::candidate(const std::optional<std::string>& candidate,
                                                                    const std::optional<std::string>& roomName,
                                                                    const std::set<std::string>& takenInRoom,
                                                                    const std::set<std::string>& takenGlobally) {
    if (!candidate) return std::nullopt;
    // A form must be free both in the room and in the whole home, compared by its lowercase key.
    const auto isFree = [&](const std::string& form) {
        const std::string key = lowercaseKey(form);
        return !takenInRoom.count(key) && !takenGlobally.count(key);
    };
    const bool withRoom = roomName && !roomName->empty();
    // Tries the form without a number first: "TV" in "Kitchen" becomes "Kitchen TV". If the bare
    // candidate is already taken in the room, this is skipped and the numbers start at once.
    if (!takenInRoom.count(lowercaseKey(*candidate))) {
        const std::string form = withRoom ? stringWithFormat("%1$@ %2$@", *roomName, *candidate) : *candidate;
        if (isFree(form)) return form;
    }
    // If "Kitchen TV" is taken, "Kitchen TV 1" is tried next, and so on up to 100.
    for (int n = 1; n <= 100; ++n) {
        const std::string form = withRoom ? stringWithFormat("%1$@ %2$@ %3$d", *roomName, *candidate, n)
                                          : stringWithFormat("%1$@ %2$d", *candidate, n);
        if (isFree(form)) return form;
    }
    // With every number used up, the bare candidate is returned although it may be taken, so a
    // caller that needs a unique name has to test the result again.
    return candidate;
}

std::string AlexaSmartHomeApplianceNamer::friendlyNameForActivity(const Value& activity) { return friendlyName(activity, false); }
std::string AlexaSmartHomeApplianceNamer::friendlyNameForDevice(const Value& device) { return friendlyName(device, true); }

// Shared by activities and devices, which differ in the maps they use and in the last fallback. A
// unique chosen name is used bare; otherwise each kind of name is tried with room and number until
// one is free.
std::string AlexaSmartHomeApplianceNamer::friendlyName(const Value& record, bool isDevice) {
    const std::string uuid = applianceNamerText(record, "uuid");
    auto& candidates = isDevice ? nameCandidatesByDeviceUUID_ : nameCandidatesByActivityUUID_;
    const auto& roomFor = isDevice ? roomForDevice_ : roomForActivity_;
    const auto roomUUID = roomFor.find(uuid);
    std::set<std::string> withoutRoom;
    // Has to be a reference, so that the insert below lasts beyond this call. A record outside
    // every room works on the empty local set instead.
    std::set<std::string>& takenInRoom = roomUUID == roomFor.end() ? withoutRoom : this->takenInRoom(roomUUID->second);
    const std::optional<std::string> room = roomName(roomRecord(roomFor, uuid));

    std::optional<std::string> name;
    Candidates* candidateRecord = nullptr;
    if (const auto found = candidates.find(uuid); found != candidates.end()) candidateRecord = &found->second;
    if (candidateRecord) {
        // A copy, because nextCandidate changes the record's own chosen type while the loop runs.
        std::optional<std::string> type = candidateRecord->chosenCandidate;
        std::optional<std::string> candidate;
        if (type)
            if (const auto text = candidateRecord->texts.find(*type); text != candidateRecord->texts.end()) candidate = text->second;
        const std::size_t count = candidate && type ? globalCandidateSets_[*type][lowercaseKey(*candidate)] : 0;
        // A count of 1 means that no other record of the same kind of name chose this text, so the
        // room is not needed: a single "TV" stays "TV", while two become "Kitchen TV" and "Bedroom
        // TV".
        if (candidate && count == 1 && !isTaken(*candidate)) {
            name = candidate;
        } else {
            while (candidate) {
                const std::optional<std::string> unique = uniqueCandidate(candidate, room, takenInRoom);
                // Tested again because the search for a free form can hand back a taken candidate
                // when it runs out of numbers. The loop then goes on with the next kind of name.
                if (unique && !isTaken(*unique) && !takenInRoom.count(lowercaseKey(*unique))) {
                    takenInRoom.insert(lowercaseKey(*unique));
                    name = unique;
                    break;
                }
                candidate = nextCandidate(*candidateRecord, type);
            }
        }
    }
    if (!name && !isDevice) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "friendlyNameForActivity: failed for activity, returning unnamed activity: %@", Value(uuid));
        name = uniqueCandidate("Unnamed Activity", room, takenInRoom);
    } else if (!name) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "friendlyNameForDevice: failed for device, returning short name: %@", Value(uuid));
        std::optional<std::string> shortName;
        if (candidateRecord)
            if (const auto text = candidateRecord->texts.find("shortName"); text != candidateRecord->texts.end()) shortName = text->second;
        // Without a short name there is nothing to build on, and the device can end up with an
        // empty name, which is logged and returned below without being recorded as taken.
        name = uniqueCandidate(shortName, room, takenInRoom);
    }
    if (!name || name->empty()) {
        if (isDevice)
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: friendlyNameForDevice: still failed to create name for device: %@",
                             "friendlyNameForDevice", Value(uuid));
        else
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: friendlyNameForActivity: still failed to create name for activity: %@",
                             "friendlyNameForActivity", Value(uuid));
        return std::string();
    }
    // Recorded for bare and extended names alike, so that later records do not get the same one.
    take(*name);
    return *name;
}

std::string AlexaSmartHomeApplianceNamer::friendlyDescriptionForRoom(const Value& room) const {
    const std::optional<std::string> name = roomName(room);
    if (name && !name->empty()) return stringWithFormat("Scene provided by Veltis Control room \"%@\"", *name);
    return "Scene provided by Veltis Control";
}

std::string AlexaSmartHomeApplianceNamer::friendlyDescriptionForActivity(const Value& activity) const {
    const std::string name = applianceNamerText(activity, "name");
    // The activity's room is found through the map built by the constructor, so an activity
    // outside the configured rooms is described without a room.
    const std::string room = applianceNamerText(roomRecord(roomForActivity_, applianceNamerText(activity, "uuid")), "name");
    if (!name.empty() && !room.empty()) return stringWithFormat("Scene provided by Veltis Control activity \"%@\" in \"%@\"", name, room);
    if (!name.empty()) return stringWithFormat("Scene provided by Veltis Control activity \"%@\"", name);
    return "Scene provided by Veltis Control";
}

std::string AlexaSmartHomeApplianceNamer::friendlyDescriptionForDevice(const Value& device) const {
    // Missing parts are left out rather than shown as blanks.
    std::string what = applianceNamerText(device, "brand");
    const std::string category = applianceNamerText(device, "cat");
    // The blank is added only after a brand: "Acme" and "TV" give "Acme TV", while a category
    // alone gives "TV".
    if (!category.empty()) what += (what.empty() ? "" : " ") + category;
    if (what.empty()) what = "Device";
    const std::string room = applianceNamerText(roomRecord(roomForDevice_, applianceNamerText(device, "uuid")), "name");
    if (room.empty()) return stringWithFormat("%@ provided by Veltis Control", what);
    return stringWithFormat("%@ provided by Veltis Control in \"%@\"", what, room);
}

// --- Google ---

std::string GoogleSmartHomeApplianceNamer::friendlyNameForActivity(const Value& activity) {
    const std::string uuid = applianceNamerText(activity, "uuid");
    // No room or number is added here, so two activities that both chose "TV" are both called
    // "TV".
    std::optional<std::string> name;
    if (const auto found = nameCandidatesByActivityUUID_.find(uuid); found != nameCandidatesByActivityUUID_.end() && found->second.chosenCandidate)
        if (const auto text = found->second.texts.find(*found->second.chosenCandidate); text != found->second.texts.end()) name = text->second;
    if (!name) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "friendlyNameForActivity: failed for activity, returning unnamed activity: %@", Value(uuid));
        name = "Unnamed Activity";
    }
    take(*name);
    return *name;
}
