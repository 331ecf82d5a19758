// TovrinConfiguration: the validation and migration pass that brings a document of an older
// version to the current layout when it is installed.
//
// What the pass cannot understand it keeps: a room, device, activity, action or trigger that is
// not a dictionary stays where it is, untouched, with a log line; a "rooms" that is not an array is
// left alone. Only the two retired device families the pass knows are removed.

#include <charconv>
#include <cstdio>
#include <vector>

#include "config/KnownCodeSets.h"
#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/PlexServerRecords.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "config/TovrinConfigurationState.h"
#include "config/TovrinDevice.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/UserDefaults.h"

namespace {

// Receiver zone code sets, zones 1 to 4.
constexpr const char* kOnkyoZoneCodeSets[] = {kCodeSetOnkyoZone1, kCodeSetOnkyoZone2,
                                              kCodeSetOnkyoZone3, kCodeSetOnkyoZone4};
// Both tables are indexed by zone minus one, so their order is part of the rule: zone 3 takes the
// entry at index 2.
constexpr const char* kIntegraZoneCodeSets[] = {kCodeSetIntegraZone1, kCodeSetIntegraZone2,
                                                kCodeSetIntegraZone3, kCodeSetIntegraZone4};

const char* itemsWord(std::int64_t count) { return count == 1 ? "item" : "items"; }

// The platform's integer value of a text: leading blanks, an optional sign, then digits; 0 when
// there are none.
std::int64_t integerValueOfString(const std::string& text) {
    std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return 0;
    // from_chars accepts a minus sign but neither leading blanks nor a plus sign, so both are
    // stepped over first.
    if (text[start] == '+') ++start;
    std::int64_t number = 0;
    // The result code is not needed: parsing stops at the first character that is no digit, and
    // number keeps its 0 when there are no digits or the value does not fit. " +80x" gives 80 and
    // "x80" gives 0.
    std::from_chars(text.data() + start, text.data() + text.size(), number);
    return number;
}

// The dictionary under key made mutable, created when missing or of another kind.
MutableDictionary mutableDictionaryFor(MutableDictionary& record, const char* key) {
    // Callers write into the returned dictionary without storing it back, so it has to be the one
    // held by the record, not a detached copy. That is also why a created one is put into the
    // record before it is returned.
    if (const auto existing = editableDictionaryForKey(record, key)) return *existing;
    MutableDictionary created = MutableDictionary::make();
    record.setObject(created, key);
    return created;
}

// What one pass has found so far.
struct Pass {
    // Total of the repairs that are reported and returned. Several silent clean-ups, such as
    // dropped obsolete keys, do not add to it.
    std::int64_t count = 0;
    std::int64_t version = 0;  // the stored version, 0 when absent
    // Devices and activities of all rooms share this list, so an activity may not reuse a device's
    // identifier either. Values are kept rather than strings because a stored identifier can be of
    // another kind.
    std::vector<Value> seenIdentifiers;
    bool removedOldNest = false;
    // Set while devices are repaired and read afterwards, to decide whether the activities need
    // the media-server step.
    bool hasMediaServer = false;

    bool seen(const Value& identifier) const {
        for (const Value& known : seenIdentifiers) {
            if (known == identifier) return true;
        }
        return false;
    }
};

// A fresh identifier when the record has none or one already used in this home.
void repairIdentifier(MutableDictionary& record, Pass& pass, const char* kind) {
    // The first record to use an identifier keeps it and later ones get a new one: for A, B, A the
    // third record is renamed. References stored elsewhere therefore still lead to the first
    // holder.
    Value identifier = record.objectForKey("uuid");
    if (!identifier) {
        identifier = Value(stringWithUUID());
        record.setObject(identifier, "uuid");
        ++pass.count;
    } else if (pass.seen(identifier)) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "validateRoomsDataInternal: %s UUID CONFLICT DETECTED: %@", kind, identifier);
        identifier = Value(stringWithUUID());
        record.setObject(identifier, "uuid");
        ++pass.count;
    }
    // The final identifier is recorded in every case, including a fresh one, so that later records
    // are checked against it.
    pass.seenIdentifiers.push_back(identifier);
}

// Text entries are kept as they are, positions become the identifier of the device at that place,
// and anything else is dropped. With {"HDMI 1": 2} and a third device whose uuid is "abc", the
// result is {"HDMI 1": "abc"}. The positions only hold while roomDevices still has its stored
// order and length.
void rebuildInputs(MutableDictionary& device, const MutableArray& roomDevices, Pass& pass) {
    const std::optional<Dictionary> inputs = device.dictionaryForKey("inputs");
    if (!inputs) return;
    MutableDictionary rebuilt = MutableDictionary::make();
    for (const DictionaryEntry& entry : *inputs) {
        if (entry.value.isString()) {
            rebuilt.setObject(entry.value, entry.key);
        } else if (const auto index = entry.value.isNumber() ? entry.value.asInteger() : std::nullopt;
                   index && *index >= 0 && static_cast<std::uint64_t>(*index) < roomDevices.count()) {
            // Older documents named the connected device by its position in the room.
            const Value connected = roomDevices.objectAtIndex(static_cast<std::size_t>(*index)).objectForKey("uuid");
            // A position whose device has no identifier yields no entry, since there is nothing to
            // refer to.
            if (connected) rebuilt.setObject(connected, entry.key);
        }
    }
    // An unchanged dictionary is neither written nor counted, which makes a second run over
    // current data a no-op here. An inputs dictionary that was empty from the start also ends here
    // and stays.
    if (Value(rebuilt) == Value(*inputs)) return;
    if (rebuilt.empty()) {
        device.removeObjectForKey("inputs");
    } else {
        device.setObject(rebuilt, "inputs");
    }
    ++pass.count;
}

// The prefix decides whether to act, and the rest of the category survives: "VSX Series Zone 2"
// becomes "All Models Zone 2". These changes are not added to the pass count.
void replaceInCategory(MutableDictionary& device, std::string_view prefix, std::string_view replacement) {
    const std::optional<std::string> category = device.stringForKey("cat");
    if (category && category->starts_with(prefix)) {
        device.setObject(stringByReplacingOccurrencesOfString(*category, prefix, replacement), "cat");
    }
}

// Devices whose code sets were split or replaced by maker.
void repairBrand(MutableDictionary& device, Pass& pass) {
    const std::optional<std::string> brand = device.stringForKey("brand");
    if (!brand) return;
    if (*brand == "Sonos") {
        // Shifts two values: "persistent" moves to "name", then "serial" takes its place. The
        // order matters, because the second write overwrites the value the first one reads.
        // Requiring "name" to be absent keeps a later run from shifting again.
        if (device.objectForKey("serial") && device.objectForKey("persistent") && !device.objectForKey("name")) {
            device.setObject(device.objectForKey("persistent"), "name");
            device.setObject(device.objectForKey("serial"), "persistent");
            ++pass.count;
        }
    } else if (*brand == "Pioneer") {
        replaceInCategory(device, "VSX Series", "All Models");
    } else if (*brand == "Sony") {
        replaceInCategory(device, "Binary Serial Protocol", "ES Models Zone 1");
    } else if (*brand == "DirecTV") {
        if (hasStringForKey(device, "cat", "C31 Client")) {
            device.setObject("Genie Client", "cat");
            device.setObject("Genie Client", "model");
            device.setObject(kCodeSetDirecTVGenieClient, "codesetuuid");
        }
    } else if (*brand == "Onkyo" || *brand == "Integra") {
        const std::optional<std::string> category = device.stringForKey("cat");
        const std::int64_t zone = TovrinDevice::receiverZoneForDevice(device);
        // The range check protects the table index below; a device with a zone outside 1 to 4
        // keeps its old category and code set. For Onkyo in zone 2, "All Models IP Zone 2" becomes
        // "All Models Zone 2" with kCodeSetOnkyoZone2.
        if (category && category->starts_with("All Models IP") && zone >= 1 && zone <= 4) {
            device.setObject(stringByReplacingOccurrencesOfString(*category, "All Models IP", "All Models"), "cat");
            const auto& codeSets = *brand == "Onkyo" ? kOnkyoZoneCodeSets : kIntegraZoneCodeSets;
            device.setObject(codeSets[zone - 1], "codesetuuid");
            device.setObject("onkyo", "method");
        }
    } else if (*brand == "Lutron") {
        // Only this exact text is cleared; any other persistent identifier of the device stays.
        if (hasStringForKey(device, "persistent", "Lutron Status")) device.removeObjectForKey("persistent");
    }
}

// Moves the device's tokens into "state"."token"."<uuid>".
void moveTokens(MutableDictionary& device, MutableDictionary& document, Pass& pass) {
    // Empty access and refresh tokens are not carried over, while "lasttoken" is taken whatever
    // its kind. If nothing is collected, the device is left as it is.
    MutableDictionary tokens = MutableDictionary::make();
    if (isNonEmptyString(device.objectForKey("atoken"))) tokens.setObject(device.objectForKey("atoken"), "atoken");
    if (device.objectForKey("lasttoken")) tokens.setObject(device.objectForKey("lasttoken"), "lasttoken");
    if (isNonEmptyString(device.objectForKey("rtoken"))) tokens.setObject(device.objectForKey("rtoken"), "rtoken");
    if (tokens.empty()) return;
    const std::optional<std::string> identifier = device.objectForKey("uuid").asString();
    if (!identifier) return;  // an identifier of another kind cannot key the state entry: keep them
    MutableDictionary state = mutableDictionaryFor(document, "state");
    // Replaces the device's whole entry, so values stored there earlier are not merged with the
    // collected ones.
    mutableDictionaryFor(state, "token").setObject(tokens, *identifier);
    // The device gives up its keys only after the state entry is written, so the early returns
    // above lose nothing.
    device.removeObjectsForKeys({"atoken", "lasttoken", "rtoken"});
    ++pass.count;
}

// The device rules; false when the device is to be removed from the room.
bool repairDevice(MutableDictionary& device, const MutableArray& roomDevices, MutableDictionary& document, Pass& pass) {
    // Retired families are tested before any repair, so a device about to go neither claims an
    // identifier nor moves tokens into the state. This one also raises the flag for the alert
    // shown later; the next family is removed without one.
    if (hasStringForKey(device, "codesetuuid", kCodeSetOldNest)) {
        pass.removedOldNest = true;
        return false;
    }
    if (hasStringForKey(device, "codesetuuid", kCodeSetSonosPandora)) return false;

    if (device.objectForKey("togglepower")) {
        device.setObject(true, "trackpower");
        device.removeObjectForKey("togglepower");
    }
    device.removeObjectForKey("sonosmaster");
    // Needs the room's full device list, since old inputs refer to positions in it.
    rebuildInputs(device, roomDevices, pass);
    repairBrand(device, pass);

    if (hasStringForKey(device, "codesetuuid", kCodeSetOppoBinary)) device.setObject("binary", "method");
    if (hasStringForKey(device, "codesetuuid", kCodeSetPlexMediaServer)) pass.hasMediaServer = true;
    if (hasStringForKey(device, "codesetuuid", kCodeSetMusicCast) || hasStringForKey(device, "codesetuuid", kCodeSetYamahaExtendedControl)) {
        device.setObject(kDeviceFamilyMusicCast, "family");
    }

    // Must come before moveTokens, which files the tokens under this identifier. Done the other
    // way round, a device with a duplicate identifier would store its tokens under the one that
    // belongs to the first holder.
    repairIdentifier(device, pass, "DEVICE");
    if (device.objectForKey("guidestate")) {
        device.removeObjectForKey("guidestate");
        ++pass.count;
    }
    // Text such as "8080" becomes the number 8080, and text without digits becomes 0.
    if (const std::optional<std::string> port = device.stringForKey("port")) {
        device.setObject(integerValueOfString(*port), "port");
        ++pass.count;
    }
    if (device.objectForKey("fb")) {
        device.removeObjectForKey("fb");
        ++pass.count;
    }
    device.removeObjectForKey("dishcmap");
    moveTokens(device, document, pass);
    return true;
}

// An action that also carried a global delay becomes the action and then the delay step.
Value splitActions(const Array& actions) {
    // For {"command": c, "gdelay": true, "delay": 2} the list receives {"command": c} followed by
    // {"gdelay": true, "delay": 2}. All other elements keep their form and relative order.
    MutableArray rebuilt = MutableArray::make();
    for (const Value& element : actions) {
        // Each dictionary is copied before it is changed, so the array passed in is not altered.
        std::optional<MutableDictionary> action = element.isDictionary() ? element.mutableCopy().asMutableDictionary() : std::nullopt;
        if (!action) {
            rebuilt.addObject(element);
            continue;
        }
        // A step with "gdelay" but neither "command" nor "hkchar" is already a pure delay and
        // stays whole. The steps produced below have that form, so splitting the result again
        // changes nothing.
        const bool carriesDelay =
            action->objectForKey("gdelay") && (action->objectForKey("command") || action->objectForKey("hkchar"));
        if (!carriesDelay) {
            rebuilt.addObject(*action);
            continue;
        }
        // Read before the removal below, which would otherwise lose the value.
        const Value delay = action->objectForKey("delay");
        action->removeObjectsForKeys({"gdelay", "delay"});
        rebuilt.addObject(*action);
        // Without a delay value no delay step is added; the action merely loses its "gdelay" mark.
        if (delay) rebuilt.addObject(MutableDictionary::make({{"gdelay", true}, {"delay", delay}}));
    }
    return rebuilt;
}

// Matches the whole icon name, so "logo-tovrin" does not catch "logo-tovrinagent"; that one has
// its own call.
void renameIcon(MutableDictionary& activity, std::string_view from, const char* to, Pass& pass) {
    if (!hasStringForKey(activity, "icon", from)) return;
    activity.setObject(to, "icon");
    ++pass.count;
}

// Works on a copy and returns it, so the caller has to store the result in place of the original.
// Identifiers go through the same pass-wide list as those of devices.
MutableDictionary repairedActivity(const Dictionary& original, Pass& pass) {
    MutableDictionary activity = original.mutableCopy();
    repairIdentifier(activity, pass, "ACTIVITY");
    activity.removeObjectsForKeys({"volume", "transition", "powerUUID", "action", "agent", "togglereset"});

    if (hasStringForKey(activity, "icon", "vr-power-on") || hasStringForKey(activity, "icon", "vr-power-blue")) {
        // Passing the activity's current icon as the old name makes the match certain, so one call
        // serves both variants.
        renameIcon(activity, *activity.stringForKey("icon"), "vr-power", pass);
    } else if (pass.version <= 39) {
        // Gated by the stored version: a document at 39 is renamed, one at 40 keeps the icon. A
        // document without a version counts as 0 and is therefore included.
        renameIcon(activity, "room-headphone", "category-d-headphones", pass);
    }
    if (hasStringForKey(activity, "type", "action")) activity.removeObjectForKey("type");
    // Here the limit is 26, so from 27 on "logo-tovrin" is kept as a valid choice, while the agent
    // icon on the next line is replaced at any version.
    if (pass.version <= 26) renameIcon(activity, "logo-tovrin", "logo-veltissync", pass);
    renameIcon(activity, "logo-tovrinagent", "logo-veltissync", pass);

    for (const char* key : {"actions", "actionsstop"}) {
        if (const std::optional<Array> actions = activity.arrayForKey(key)) activity.setObject(splitActions(*actions), key);
    }
    return activity;
}

// The room's own identifier is only filled in when missing; unlike those of devices and activities
// it is not compared with the identifiers seen so far. The document is passed along because some
// values move out of the room to the root or into the state.
void repairRoom(MutableDictionary& room, std::size_t roomIndex, MutableDictionary& document, Pass& pass) {
    room.removeObjectForKey("version");
    if (!room.objectForKey("uuid")) {
        room.setObject(stringWithUUID(), "uuid");
        ++pass.count;
    }
    if (const Value pairID = room.objectForKey("dacpPairID")) {
        // There is one such value for the whole document, so when several rooms carry it the last
        // room in order wins.
        document.setObject(pairID, "dacpPairID");
        room.removeObjectForKey("dacpPairID");
    }
    room.removeObjectForKey("icon");

    if (std::optional<MutableArray> devices = editableArrayForKey(room, "devices")) {
        // Removals are only collected during the loop. Erasing at once would shift the following
        // devices, making the loop skip one and breaking the positions that rebuildInputs
        // resolves.
        std::vector<Value> removed;
        for (std::size_t index = 0; index < devices->count(); ++index) {
            std::optional<MutableDictionary> device = editableDictionaryAtIndex(*devices, index);
            if (!device) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "validateRoomsDataInternal: keeping device %lu of room %lu of type %@ as it is",
                                 index, roomIndex, devices->objectAtIndex(index).typeName());
                continue;
            }
            if (!repairDevice(*device, *devices, document, pass)) removed.push_back(*device);
        }
        // Compares by identity, not by content, so a kept device that happens to equal a removed
        // one is not erased with it.
        std::erase_if(devices->mutableValues(), [&removed](const Value& device) {
            for (const Value& gone : removed) {
                if (device.isIdenticalTo(gone)) return true;
            }
            return false;
        });
    } else if (room.objectForKey("devices")) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "validateRoomsDataInternal: keeping devices of room %lu of type %@ as they are",
                         roomIndex, room.objectForKey("devices").typeName());
    }

    if (const std::optional<Array> sources = room.arrayForKey("sources")) {
        // The activities go into a new array in the same order, including elements that are no
        // dictionaries, so positions are unchanged.
        MutableArray repaired = MutableArray::make();
        for (std::size_t index = 0; index < sources->count(); ++index) {
            const Value activity = sources->objectAtIndex(index);
            if (const std::optional<Dictionary> record = activity.asDictionary()) {
                repaired.addObject(repairedActivity(*record, pass));
                continue;
            }
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "validateRoomsDataInternal: keeping activity %lu of room %lu of type %@ as it is",
                             index, roomIndex, activity.typeName());
            repaired.addObject(activity);
        }
        room.setObject(repaired, "sources");
    } else if (room.objectForKey("sources")) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "validateRoomsDataInternal: keeping activities of room %lu of type %@ as they are",
                         roomIndex, room.objectForKey("sources").typeName());
    }
}

// The media-server device of each room: its own first one, else the home's first one.
std::vector<Value> mediaServerDevicePerRoom(const MutableArray& rooms) {
    // Holds exactly one entry per room, nil included, because the caller indexes it by room
    // position. For rooms with no server, server A and server B, the first loop gives nil, A, B
    // and the result is A, A, B.
    std::vector<Value> perRoom;
    Value home;
    for (const Value& room : rooms) {
        Value own;
        if (const std::optional<Array> devices = room.objectForKey("devices").asArray()) {
            for (const Value& device : *devices) {
                if (!hasStringForKey(device, "codesetuuid", kCodeSetPlexMediaServer)) continue;
                own = device;
                break;
            }
        }
        if (own && !home) home = own;
        perRoom.push_back(own);
    }
    // A second loop is needed because the home's first server may sit in a later room than the one
    // lacking it. With no server anywhere, the entries stay nil.
    for (Value& own : perRoom) {
        if (!own) own = home;
    }
    return perRoom;
}

// Searches all rooms, since an activity may open a device of another room; the first match in room
// order wins, and nil means no match.
Value deviceInRooms(const MutableArray& rooms, std::string_view uuid) {
    for (const Value& room : rooms) {
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            if (hasStringForKey(device, "uuid", uuid)) return device;
        }
    }
    return Value();
}

void replaceDeviceInFirstRoom(const MutableArray& rooms, const Value& uuid, const MutableDictionary& replacement) {
    for (const Value& room : rooms) {
        std::optional<MutableArray> devices = room.objectForKey("devices").asMutableArray();
        if (!devices) continue;
        for (std::size_t index = 0; index < devices->count(); ++index) {
            // The test for a nil uuid matters: without it, a nil argument would equal the missing
            // "uuid" of a device and replace the wrong record.
            if (devices->objectAtIndex(index).objectForKey("uuid") != uuid || !uuid) continue;
            devices->replaceObjectAtIndex(index, replacement);
            return;
        }
    }
}

// Media-server clients opened by activities get their server record and the account's user name.
std::int64_t repairMediaServerActivities(const MutableArray& rooms) {
    std::int64_t count = 0;
    // Expects rooms whose arrays and records are mutable throughout, as the deep copy provides:
    // activities and device lists are edited in place and nothing is stored back.
    const std::vector<Value> mediaServers = mediaServerDevicePerRoom(rooms);
    for (std::size_t roomIndex = 0; roomIndex < rooms.count(); ++roomIndex) {
        const std::optional<Array> sources = rooms.objectAtIndex(roomIndex).objectForKey("sources").asArray();
        if (!sources) continue;
        for (const Value& element : *sources) {
            // Yields the record inside the room rather than a copy, so the changes below land in
            // the document.
            std::optional<MutableDictionary> activity = element.asMutableDictionary();
            const std::optional<std::string> open = element.objectForKey("open").asString();
            if (!activity || !open) continue;
            // The pass's own rooms: a device it already gave credentials to is read with them.
            const Value opened = deviceInRooms(rooms, *open);
            const bool plexPlayer = hasStringForKey(opened, "codesetuuid", kCodeSetPlexMediaPlayer);
            // Both client kinds get a server record, but only the media player goes on to receive
            // the user name further down.
            if (!plexPlayer && !hasStringForKey(opened, "codesetuuid", kCodeSetPlexHomeTheater)) continue;

            const Value mediaServer = mediaServers[roomIndex];
            // A server record the activity already has is kept. Otherwise the record and the
            // server device's identifier are set separately and each adds one to the count, so an
            // activity can add two here.
            if (!activity->objectForKey("pms")) {
                if (const Value server = PlexServerRecords::plexServerForPlexDevice(mediaServer)) {
                    activity->setObject(server, "pms");
                    ++count;
                }
                if (const Value serverUUID = mediaServer.objectForKey("uuid")) {
                    activity->setObject(serverUUID, "pmsDeviceUUID");
                    ++count;
                }
            }
            // The password ("pmsPass") went to the keychain before this pass (moveDeviceSecretsToStore).
            if (!plexPlayer || !activity->objectForKey("pmsUser")) continue;
            // The opened device is copied, changed and then swapped in, so the value found by the
            // lookup stays as it was.
            std::optional<MutableDictionary> device = opened.mutableCopy().asMutableDictionary();
            if (!device) continue;
            device->setObject(activity->objectForKey("pmsUser"), "auth1");
            activity->removeObjectForKey("pmsUser");
            // Two changes: the device gained the user name and the activity lost it.
            count += 2;
            replaceDeviceInFirstRoom(rooms, Value(*open), *device);
        }
    }
    return count;
}

// Activities' server records become shared entries of "state"."pms".
std::int64_t moveMediaServerRecordsToState(MutableDictionary document, const MutableArray& rooms) {
    // The document parameter is a handle to the caller's dictionary, not a separate copy: the
    // entries created through it are what the caller keeps. Two activities with the same server
    // end up with one shared entry and the same "pmsUUID".
    std::int64_t count = 0;
    for (const Value& room : rooms) {
        const std::optional<Array> sources = room.objectForKey("sources").asArray();
        if (!sources) continue;
        for (const Value& element : *sources) {
            std::optional<MutableDictionary> activity = element.asMutableDictionary();
            if (!activity) continue;
            const Value server = activity->objectForKey("pms");
            if (!server) continue;

            std::optional<std::string> entryKey;
            // Looked up anew for each activity, because an earlier one may have just created the
            // dictionary or added the entry that matches now.
            if (const std::optional<MutableDictionary> entries = document.objectForKey("state").objectForKey("pms").asMutableDictionary()) {
                for (const DictionaryEntry& entry : *entries) {
                    if (!PlexServerRecords::isPlexServer(entry.value.objectForKey("d"), server)) continue;
                    entryKey = entry.key;
                    // The stored record is replaced only when the comparison picks the activity's
                    // own one; otherwise the existing entry is reused unchanged.
                    if (PlexServerRecords::betterPlexServer(server, entry.value.objectForKey("d")).isIdenticalTo(server)) {
                        MutableDictionary updated = entry.value.isMutable() ? *entry.value.asMutableDictionary()
                                                                            : *entry.value.mutableCopy().asMutableDictionary();
                        updated.setObject(server, "d");
                        // Writes to the dictionary being iterated, which is acceptable only
                        // because the break below ends the iteration straight away. Keep the two
                        // together.
                        MutableDictionary(*entries).setObject(updated, entry.key);
                    }
                    break;
                }
            }
            if (!entryKey) {
                MutableDictionary state = mutableDictionaryFor(document, "state");
                MutableDictionary entries = mutableDictionaryFor(state, "pms");
                // The entry remembers the server device when the activity knew it; otherwise "u"
                // gets a fresh identifier so that it is never missing.
                const Value deviceUUID = activity->objectForKey("pmsDeviceUUID");
                entryKey = stringWithUUID();
                entries.setObject(MutableDictionary::make({{"d", server}, {"u", deviceUUID ? deviceUUID : Value(stringWithUUID())}}),
                                  *entryKey);
            }
            // From here on the activity refers to the shared entry by key, and the embedded record
            // goes. An activity without "pms" was skipped above, so a repeated run leaves it
            // alone.
            activity->setObject(*entryKey, "pmsUUID");
            activity->removeObjectsForKeys({"pms", "pmsDeviceUUID"});
            ++count;
        }
    }
    return count;
}

}  // namespace

// --- The pass -----------------------------------------------------------------------------------

std::int64_t TovrinConfiguration::validateRoomsDataInternal() {
    // Holding the snapshot keeps this document alive while the call below installs it again and
    // publishes another one.
    const std::shared_ptr<const TovrinConfigurationSnapshot> installed = state_->snapshot();
    if (!installed->document) return 0;
    // Installed again so that the triggers and the hub's agent entry follow the document.
    updateTovrinData(*installed->document);

    const Value version = installed->document->objectForKey("version");
    // A stored 73 still goes through the pass and 74 does not. A version that is missing or not a
    // number never ends the method here.
    if (version.isNumber() && version.asInteger().value_or(0) > 73) return 0;
    Pass pass;
    // The guides link each activity through its "transition" device, which the activity repair
    // below removes: they go first, on the rooms as they were stored.
    pass.count += validateGuidesDataInternal();
    {
        Edit edit(*this, "validateRoomsDataInternal");
        // The pass repairs records anywhere in the tree: it works on a deep private copy.
        MutableDictionary document = edit.root();
        // The root of an edit is a shallow copy that still shares its nested containers with the
        // published snapshot. The repairs change those in place, so without the deep copy readers
        // would see half-finished changes.
        document.setDictionary(*Value(document).deepMutableCopy().asDictionary());
        // Taken from the installed document, so the new version written next does not hide the old
        // one from the checks that depend on it.
        pass.version = version.isNumber() ? version.asInteger().value_or(0) : 0;
        document.setObject(currentVersion, "version");
        // Counted unconditionally, so a completed pass reports at least 1.
        ++pass.count;

        if (!document.objectForKey("home")) {
            const std::string home = stringWithUUID();
            document.setObject(home, "home");
            // The sync position belongs to the old identity, so a new home starts again from 0.
            state_->syncHighwater.store(0);
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "validateRoomsDataInternal: assigned new Home UUID %@", home);
        }

        if (const std::optional<Dictionary> remoteAccess = document.dictionaryForKey("remoteAccess");
            remoteAccess && remoteAccess->containsKey("certificate")) {
            MutableDictionary copy = remoteAccess->mutableCopy();
            copy.removeObjectForKey("certificate");
            document.setObject(copy, "remoteAccess");
        }

        // Built up from nothing: entries whose key names no room are left out, and a missing or
        // unusable dictionary ends up as an empty one.
        MutableDictionary lastActivities = MutableDictionary::make();
        if (const std::optional<Dictionary> stored = document.dictionaryForKey("lastActivities")) {
            for (const DictionaryEntry& entry : *stored) {
                if (roomByUUID(entry.key)) lastActivities.setObject(entry.value, entry.key);
            }
        }
        document.setObject(lastActivities, "lastActivities");

        if (const Value login = document.objectForKey("slogin")) {
            // Copied into the group setting first and removed from the document afterwards.
            setGroupSetting(login, TovrinSettingCloudCredentials);
            document.removeObjectForKey("slogin");
            ++pass.count;
        }

        if (std::optional<MutableArray> rooms = document.mutableArrayForKey("rooms")) {
            for (std::size_t index = 0; index < rooms->count(); ++index) {
                std::optional<MutableDictionary> room = editableDictionaryAtIndex(*rooms, index);
                if (!room) {
                    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "validateRoomsDataInternal: keeping room %lu of type %@ as it is",
                                     index, rooms->objectAtIndex(index).typeName());
                    continue;
                }
                repairRoom(*room, index, document, pass);
            }
        } else if (document.objectForKey("rooms")) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "validateRoomsDataInternal: keeping rooms of type %@ as they are",
                             document.objectForKey("rooms").typeName());
        }
    }

    // The stored format changed: changes queued offline in the old format must not be replayed.
    ConfigurationGranules::current().configVersionUpdated();

    // Shown after the edit has closed, and once only, however many such devices were removed.
    if (pass.removedOldNest) {
        TovrinApplication::shared().showAlertMessage(
            "Your configuration included an old-style Nest device that was removed. Please add Nest as a new device for "
            "additional functionality.",
            "Nest Upgrade");
    }
    {
        Edit edit(*this, "validateRoomsDataInternal");
        MutableDictionary document = edit.root();
        // A deep copy is needed again: the previous edit has ended, so this root shares its
        // containers with what that edit published.
        document.setDictionary(*Value(document).deepMutableCopy().asDictionary());
        if (const std::optional<MutableArray> rooms = document.mutableArrayForKey("rooms")) {
            // The order is fixed: this step may add "pms" records to activities, and the next one
            // moves them into the state. The next step runs without the flag too, since activities
            // can carry records from before.
            if (pass.hasMediaServer) pass.count += repairMediaServerActivities(*rooms);
            pass.count += moveMediaServerRecordsToState(document, *rooms);
        }
    }

    pass.count += validateTriggersDataInternal();
    pass.count += ConfigurationActivities::current().validateAnalytics(*this);

    const std::string migrationFile = TovrinApplication::shared().applicationDatabaseCachesDirectory() + "/TovrinCodeSetsMigration.plist";
    // The result is ignored because a file that does not exist is the expected case.
    std::remove(migrationFile.c_str());  // usually long gone
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.removeObjectForKey("srs");
    defaults.removeObjectForKey("srsm");
    defaults.synchronize();

    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Upgraded %ld %@ in Tovrin configuration.", pass.count, itemsWord(pass.count));

    // A paired handset hands what the migration changed to its hub for validation.
    TovrinApplication& application = TovrinApplication::shared();
    // All three conditions must hold; in any other case the changes stay local and no granules are
    // prepared.
    if (application.tovrinWebFrontend() && ConfigurationGranules::current().pairState() == 1 && application.appClass() != TovrinAppClass::widget) {
        // Taken only after the trigger and analytics steps, so their changes are part of what the
        // granules are built from.
        const Dictionary document = tovrinData().copy();
        const std::optional<Array> granules =
            ConfigurationGranules::current().itemGranulesFromConfig(document, application.settingsDirectory(), false);
        if (granules && !granules->empty()) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Upgraded %u granules for Tovrin configuration.",
                             static_cast<unsigned>(granules->count()));
            setValidatedItemGranules(*granules);
        }
    }
    return pass.count;
}

std::int64_t TovrinConfiguration::validateGuidesDataInternal() {
    // Reads the document as currently published, so the caller has to run this before its own edit
    // removes the links the guides depend on.
    const std::int64_t changes = ConfigurationGuides::current().migrateGuides(tovrinData(), TovrinApplication::shared().settingsDirectory());
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Upgraded %ld %@ in Tovrin Guide configuration.", changes, itemsWord(changes));
    return changes;
}

std::int64_t TovrinConfiguration::validateTriggersDataInternal() {
    std::int64_t changed = 0;
    {
        Edit edit(*this, "validateTriggersDataInternal");
        // Works on a copy of the stored list, or on an empty one when there is none, so nothing
        // reaches the document before the final write.
        std::optional<Array> stored = triggersArray().asArray();
        MutableArray triggers = stored ? stored->mutableCopy() : MutableArray::make();
        for (std::size_t index = 0; index < triggers.count(); ++index) {
            std::optional<MutableDictionary> trigger = editableDictionaryAtIndex(triggers, index);
            if (!trigger) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "validateTriggersDataInternal: keeping trigger %lu of type %@ as it is",
                                 index, triggers.objectAtIndex(index).typeName());
                continue;
            }
            bool repaired = false;
            if (!trigger->objectForKey("uuid")) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Generating UUID for existing trigger");
                trigger->setObject(stringWithUUID(), "uuid");
                repaired = true;
            }
            if (!trigger->objectForKey("type")) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Adding device trigger type to existing trigger");
                trigger->setObject("device", "type");
                repaired = true;
            }
            // Counts triggers, not repairs: one that lacked both "uuid" and "type" adds 1.
            if (repaired) ++changed;
        }
        // Written only after a repair, so an intact list is not replaced and a missing one is not
        // turned into a stored empty array.
        if (changed > 0) edit.root().setObject(triggers, "triggers");
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Upgraded %ld %@ in Tovrin Triggers configuration.", changed, itemsWord(changed));
    return changed;
}

bool TovrinConfiguration::roomsDataNeedsDeviceMigration() {
    for (const Value& room : roomsArray()) {
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& device : *devices) {
            // One such device is enough to answer true. Elements that are no dictionaries are
            // ignored, because the pass leaves them as they are and they would otherwise ask for a
            // migration forever.
            if (device.isDictionary() && !device.objectForKey("codesetuuid")) return true;
        }
    }
    return false;
}
