// TovrinConfiguration: read-only lookups of rooms, activities and devices in the published
// document. Each takes the current snapshot once and reads it without a lock; identifier lookups
// probe the snapshot's index.

#include <limits>

#include "config/DeviceSecrets.h"
#include "config/SonosNativeIdentifier.h"
#include "config/PlexServerRecords.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationState.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringComparison.h"

namespace {

// Both records hold the key with equal values; two missing values never match.
bool sameValue(const Value& a, const Value& b, const char* key) {
    const Value value = a.objectForKey(key);
    return value && value == b.objectForKey(key);
}

// Returns the first match in list order. A Value that is not an array gives an empty Value, so
// callers can pass a room's "devices" without checking that the key exists.
template <class Visitor>
Value firstElement(const Value& array, Visitor matches) {
    const std::optional<Array> elements = array.asArray();
    if (!elements) return Value();
    for (const Value& element : *elements) {
        if (matches(element)) return element;
    }
    return Value();
}

// Searches in room order and then in device order within the room. When several devices match, the
// one in the earliest room is returned.
template <class Predicate>
Value firstDevice(const Array& rooms, Predicate matches) {
    for (const Value& room : rooms) {
        if (Value device = firstElement(room.objectForKey("devices"), matches)) return device;
    }
    return Value();
}

// The index is written only on a hit, so a caller that passes roomIndex has to set its own
// default. The entry pointer belongs to the snapshot, but the room is returned as a Value of its
// own.
Value roomWithUUID(const TovrinConfigurationSnapshot& snapshot, std::string_view uuid, std::size_t* roomIndex) {
    const TovrinConfigurationIndex::RoomEntry* found = snapshot.index().room(uuid);
    if (!found) return Value();
    if (roomIndex) *roomIndex = found->index;
    return found->room;
}

Value deviceWithUUID(const TovrinConfigurationSnapshot& snapshot, std::string_view uuid) {
    const TovrinConfigurationIndex::ItemEntry* found = snapshot.index().device(uuid);
    return found ? found->item : Value();
}

bool hasCodeSet(const Value& device, const char* codeSetUUID) { return hasStringForKey(device, "codesetuuid", codeSetUUID); }

}  // namespace

// --- Rooms --------------------------------------------------------------------------------------

Value TovrinConfiguration::roomByUUID(std::string_view uuid, std::size_t* roomIndex) {
    if (uuid.empty()) return Value();
    // The temporary snapshot pointer lasts until the end of this statement, which covers the whole
    // lookup.
    return roomWithUUID(*state_->snapshot(), uuid, roomIndex);
}

Value TovrinConfiguration::roomByName(std::string_view name) {
    if (name.empty()) return Value();
    return firstElement(roomsArray(), [name](const Value& room) {
        const std::string* roomName = room.objectForKey("name").stringPointer();
        // Each name must be a prefix of the other, which amounts to equality without regard to
        // case. "den" finds "Den" but not "Dental", because the longer name is no prefix of the
        // shorter one.
        return roomName && hasPrefix(*roomName, name, CaseInsensitiveSearch) &&
               hasPrefix(name, *roomName, CaseInsensitiveSearch);
    });
}

Value TovrinConfiguration::roomForActivityUUID(std::string_view uuid) {
    if (uuid.empty()) return Value();
    // Held in a local because found points into this snapshot's index. Without it, a newly
    // published snapshot could free the entry before it is read.
    const std::shared_ptr<const TovrinConfigurationSnapshot> snapshot = state_->snapshot();
    const TovrinConfigurationIndex::ItemEntry* found = snapshot->index().activity(uuid);
    return found ? found->room : Value();
}

Value TovrinConfiguration::roomForDeviceUUID(std::string_view uuid) {
    if (uuid.empty()) return Value();
    const std::shared_ptr<const TovrinConfigurationSnapshot> snapshot = state_->snapshot();
    const TovrinConfigurationIndex::ItemEntry* found = snapshot->index().device(uuid);
    return found ? found->room : Value();
}

// The delegate's answer takes precedence. The stored last room is used only when there is no
// delegate or it names no room, and it gives an empty Value if that room is no longer in the
// document.
Value TovrinConfiguration::currentRoom() {
    // The delegate runs without the lock held.
    if (TovrinConfigurationDelegate* owner = delegate()) {
        if (Value room = owner->currentRoom()) return room;
    }
    const std::optional<std::string> lastRoom = settingForKey(TovrinSettingLastRoom).asString();
    return lastRoom ? roomByUUID(*lastRoom) : Value();
}

// --- Activities ---------------------------------------------------------------------------------

Value TovrinConfiguration::activityByUUID(std::string_view uuid, const Array* roomActivities, std::uint64_t* indexInRoom,
                                          Value* foundInRoom) {
    // Set before any return, so the maximum value reliably means that the activity was not found.
    // foundInRoom has no such default: it is written only when the index supplies the answer, not
    // on a hit in roomActivities.
    if (indexInRoom) *indexInRoom = std::numeric_limits<std::uint64_t>::max();
    if (uuid.empty()) return Value();
    // The caller's list is tried first and a miss there falls through to the whole document. The
    // index returned then counts within the activity's own room, which need not be the room of
    // roomActivities.
    if (roomActivities) {
        for (std::size_t index = 0; index < roomActivities->count(); ++index) {
            const Value activity = roomActivities->objectAtIndex(index);
            if (!hasStringForKey(activity, "uuid", uuid)) continue;
            if (indexInRoom) *indexInRoom = index;
            return activity;
        }
    }
    const std::shared_ptr<const TovrinConfigurationSnapshot> snapshot = state_->snapshot();
    const TovrinConfigurationIndex::ItemEntry* found = snapshot->index().activity(uuid);
    if (!found) return Value();
    if (indexInRoom) *indexInRoom = found->index;
    if (foundInRoom) *foundInRoom = found->room;
    return found->item;
}

// Turns the stored "lastActivities", which maps a room UUID to a position in that room's
// "sources", into a map from room UUID to the activity itself. Rooms and positions are read from
// one snapshot, so they belong together.
MutableDictionary TovrinConfiguration::currentActivitiesByRoom() {
    MutableDictionary current = MutableDictionary::make();
    const std::shared_ptr<const TovrinConfigurationSnapshot> snapshot = state_->snapshot();
    if (!snapshot->document) return current;
    const std::optional<Dictionary> lastActivities = snapshot->document->dictionaryForKey("lastActivities");
    if (!lastActivities) return current;
    for (const DictionaryEntry& entry : *lastActivities) {
        const Value room = roomWithUUID(*snapshot, entry.key, nullptr);
        const std::optional<Array> sources = room.objectForKey("sources").asArray();
        const std::optional<std::int64_t> index = entry.value.asInteger();
        // A stored position can outlive the list it was made for. With three sources, 2 selects
        // the last one, while 3 or a negative number leaves the room out of the result. An entry
        // whose room is unknown is dropped here too.
        if (!sources || !index || *index < 0 || static_cast<std::uint64_t>(*index) >= sources->count()) continue;
        current.setObject(sources->objectAtIndex(static_cast<std::size_t>(*index)), entry.key);
    }
    return current;
}

Value TovrinConfiguration::currentActivityForRoomUUID(std::string_view roomUUID) {
    // Builds the map for all rooms and takes one entry from it, so code that needs several rooms
    // does better to call currentActivitiesByRoom once.
    return currentActivitiesByRoom().objectForKey(roomUUID);
}

// --- Devices ------------------------------------------------------------------------------------

Value TovrinConfiguration::deviceByUUID(std::string_view uuid) {
    // Configured devices take precedence over Plex servers. An empty UUID skips the index and gets
    // an empty Value from deviceByPMSUUID.
    if (!uuid.empty()) {
        if (Value device = deviceWithUUID(*state_->snapshot(), uuid)) return device;
    }
    return deviceByPMSUUID(uuid);
}

// Searches the servers kept in the state data instead of the rooms. The result is a device record
// produced by PlexServerRecords, so it need not appear in any room's device list.
Value TovrinConfiguration::deviceByPMSUUID(std::string_view uuid) {
    if (uuid.empty()) return Value();
    const Value servers = tovrinData().objectForKey("state").objectForKey("pms");
    const std::optional<Dictionary> entries = servers.asDictionary();
    if (!entries) return Value();
    for (const DictionaryEntry& entry : *entries) {
        if (!hasStringForKey(entry.value, "u", uuid)) continue;
        const Value server = entry.value.objectForKey("d");
        // The first entry with this UUID settles the result. If it has no "d" value, the answer is
        // empty and later entries are not tried.
        return server ? PlexServerRecords::deviceForPlexServer(server) : Value();
    }
    return Value();
}

// Widens the search step by step: the given room's devices, then the index of the whole document,
// then the Plex servers. A device present in the room is therefore returned from the caller's own
// list.
Value TovrinConfiguration::deviceByUUID(std::string_view uuid, const Array& roomDevices) {
    if (!uuid.empty()) {
        if (Value device = firstElement(roomDevices, [uuid](const Value& d) { return hasStringForKey(d, "uuid", uuid); })) {
            return device;
        }
    }
    return deviceByUUID(uuid);
}

// The index is probed by UUID only, so this and the other lookups by property walk through the
// rooms one by one. The empty check keeps a blank argument from matching a device whose stored
// serial is blank.
Value TovrinConfiguration::deviceBySerialNumber(std::string_view serial) {
    if (serial.empty()) return Value();
    return firstDevice(roomsArray(), [serial](const Value& d) { return hasStringForKey(d, "serial", serial); });
}

Value TovrinConfiguration::firstDeviceByCodeSetUUID(std::string_view codeSetUUID) {
    if (codeSetUUID.empty()) return Value();
    return firstDevice(roomsArray(), [codeSetUUID](const Value& d) { return hasStringForKey(d, "codesetuuid", codeSetUUID); });
}

Value TovrinConfiguration::firstPlexATVDevice() {
    return firstDevice(roomsArray(), [](const Value& d) {
        // The code set alone is not enough: isPlexAppDevice has to accept the record as well.
        return hasCodeSet(d, kCodeSetPlexMediaPlayer) && PlexServerRecords::isPlexAppDevice(d);
    });
}

Value TovrinConfiguration::deviceBySonosSerial(std::string_view nativeSerial) {
    if (nativeSerial.empty()) return Value();
    return firstDevice(roomsArray(), [nativeSerial](const Value& d) {
        const std::optional<std::string> serial = d.objectForKey("serial").asString();
        // The stored serial is converted to the native form for each candidate, so the argument
        // must already be in that form. The code set and the presence of a serial are tested
        // first, which limits the conversion to Sonos devices that have one.
        return hasCodeSet(d, kCodeSetSonos) && serial &&
               serialNumberToSonosNative(serial, false, false) == nativeSerial;
    });
}

// Matches on code set and address together, so another kind of device at the same address is
// passed over.
Value TovrinConfiguration::deviceByPMPAddress(std::string_view address) {
    if (address.empty()) return Value();
    return firstDevice(roomsArray(), [address](const Value& d) {
        return hasCodeSet(d, kCodeSetPlexMediaPlayer) && hasStringForKey(d, "address", address);
    });
}

// The given devices are only preferred. If none of them qualifies, for instance because
// requireAuth is set and the credentials are missing, the search goes on through all rooms and may
// return a device from elsewhere.
Value TovrinConfiguration::deviceForSonosPandora(const Array* devices, bool requireAuth) {
    const auto qualifies = [requireAuth](const Value& d) {
        if (!hasCodeSet(d, kCodeSetSonosPandora)) return false;
        // Presence only: the credentials themselves are the service's business.
        return !requireAuth || (d.objectForKey("auth1") && DeviceSecrets::passwordForDevice(d));
    };
    if (devices) {
        if (Value device = firstElement(*devices, qualifies)) return device;
    }
    return firstDevice(roomsArray(), qualifies);
}

// The answer comes from a comparison: the device counts when some device with the Apple TV remote
// code set has the same address. Both sides are read from one snapshot, so a publish in between
// cannot mix old and new addresses.
bool TovrinConfiguration::isPlexATVDevice(std::string_view uuid) {
    const std::shared_ptr<const TovrinConfigurationSnapshot> snapshot = state_->snapshot();
    const Value device = uuid.empty() ? Value() : deviceWithUUID(*snapshot, uuid);
    // Covers an empty or unknown UUID as well, since neither leaves a device with an address. The
    // scan of all rooms is then skipped.
    if (!device.objectForKey("address")) return false;
    return static_cast<bool>(firstDevice(snapshot->rooms, [&device](const Value& d) {
        return hasCodeSet(d, kCodeSetAppleTVMediaRemote) && sameValue(d, device, "address");
    }));
}

// Collects the Sonos devices of all rooms, listing a player once even if several rooms contain it.
// The given device is left out, and so are devices of model "SUB" unless includeSub is set.
Value TovrinConfiguration::allOtherSonosDevicesForDevice(const Value& device, const Value& inRoom, bool includeSub) {
    const Value givenRoomDevices = inRoom.objectForKey("devices");
    // Either property is enough to treat two records as the same player, so a record that lacks
    // one of them can still be matched through the other.
    const auto samePlayer = [](const Value& a, const Value& b) {
        return sameValue(a, b, "address") || sameValue(a, b, "serial");
    };
    MutableArray collected = MutableArray::make();
    for (const Value& room : roomsArray()) {
        // False for every room when inRoom has no UUID, because missing values do not match.
        const bool isGivenRoom = sameValue(room, inRoom, "uuid");
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& candidate : *devices) {
            if (!hasCodeSet(candidate, kCodeSetSonos)) continue;
            if (!includeSub && hasStringForKey(candidate, "model", "SUB")) continue;
            const auto isCandidate = [&](const Value& other) { return samePlayer(other, candidate); };
            // Gives the chosen room's record precedence over copies elsewhere. If a player is
            // stored in rooms A and B and B is given, the record in A is skipped here and the one
            // in B is added when its turn comes.
            if (!isGivenRoom && firstElement(givenRoomDevices, isCandidate)) continue;
            // For players outside the given room, the first record in room order is kept and later
            // copies are dropped.
            if (firstElement(collected, isCandidate)) continue;
            // The given device is recognised by UUID alone, unlike the comparisons above, which
            // use address or serial.
            if (device && sameValue(device, candidate, "uuid")) continue;
            collected.addObject(candidate);
        }
    }
    // Nothing found is reported as an empty Value and not as an empty array, so callers can test
    // the result directly.
    return collected.empty() ? Value() : Value(collected);
}

// The activity holds a device UUID under the given key. The given room is searched first and then
// the index of the whole document. Plex servers are not consulted, in contrast to deviceByUUID.
Value TovrinConfiguration::deviceInRoomThenHome(const Value& activity, std::string_view key, const Value& room) {
    const std::optional<std::string> uuid = activity.objectForKey(key).asString();
    if (!uuid || uuid->empty()) return Value();
    if (Value device = firstElement(room.objectForKey("devices"), [&uuid](const Value& d) { return hasStringForKey(d, "uuid", *uuid); })) {
        return device;
    }
    return deviceWithUUID(*state_->snapshot(), *uuid);
}

Value TovrinConfiguration::deviceForXBMC(const Value& activity, const Value& room) {
    return deviceInRoomThenHome(activity, "xbmcUUID", room);
}

Value TovrinConfiguration::deviceForVolume(const Value& activity, const Value& room) {
    // An activity of type "off" has no volume device, even if its record still carries a "vuuid".
    if (hasStringForKey(activity, "type", "off")) return Value();
    return deviceInRoomThenHome(activity, "vuuid", room);
}

Value TovrinConfiguration::deviceForTransition(const Value& activity, const Value& room) {
    return deviceInRoomThenHome(activity, "open", room);
}

// Returns the device's position within its own room, without saying which room that is. Position 0
// has two meanings: the device was found first in its room, or it was not found and the fallback
// below applied.
std::optional<std::size_t> TovrinConfiguration::deviceIndexPath(std::string_view uuid, const Value& preferRoom,
                                                                std::int64_t startSection) {
    (void)startSection;  // the path has one level: the section is the caller's
    const std::shared_ptr<const TovrinConfigurationSnapshot> snapshot = state_->snapshot();
    if (!uuid.empty()) {
        if (const TovrinConfigurationIndex::ItemEntry* found = snapshot->index().device(uuid)) return found->index;
    }
    // The fallback points at the first device of the preferred room, provided that room is still
    // in this snapshot and has at least one device. Otherwise there is no row to point at and the
    // result is nullopt.
    if (preferRoom && snapshot->rooms.containsObject(preferRoom) && preferRoom.objectForKey("devices").count() > 0) return 0;
    return std::nullopt;
}
