// TovrinConfiguration: read-only lookups of rooms, activities and devices in the live document.
// Each scan holds the configuration lock, so that no granule changes the document under it.

#include <limits>

#include "activities/ActivityController.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationState.h"
#include "configsync/TovrinGranule.h"
#include "foundation/StringComparison.h"
#include "integrations/PlexCloud.h"
#include "integrations/PlexMediaPlayer.h"

namespace {

bool hasString(const Value& record, const char* key, std::string_view wanted) {
    const std::string* text = record.objectForKey(key).stringPointer();
    return text && *text == wanted;
}

// Both records hold the key with equal values; two missing values never match.
bool sameValue(const Value& a, const Value& b, const char* key) {
    const Value value = a.objectForKey(key);
    return value && value == b.objectForKey(key);
}

template <class Visitor>
Value firstElement(const Value& array, Visitor matches) {
    const std::optional<Array> elements = array.asArray();
    if (!elements) return Value();
    for (const Value& element : *elements) {
        if (matches(element)) return element;
    }
    return Value();
}

template <class Predicate>
Value firstDevice(const std::optional<MutableArray>& rooms, Predicate matches) {
    if (!rooms) return Value();
    for (const Value& room : *rooms) {
        if (Value device = firstElement(room.objectForKey("devices"), matches)) return device;
    }
    return Value();
}

Value roomWithUUID(const std::optional<MutableArray>& rooms, std::string_view uuid, std::size_t* roomIndex) {
    if (!rooms) return Value();
    for (std::size_t index = 0; index < rooms->count(); ++index) {
        const Value room = rooms->objectAtIndex(index);
        if (!hasString(room, "uuid", uuid)) continue;
        if (roomIndex) *roomIndex = index;
        return room;
    }
    return Value();
}

bool hasCodeSet(const Value& device, const char* codeSetUUID) { return hasString(device, "codesetuuid", codeSetUUID); }

}  // namespace

// --- Rooms --------------------------------------------------------------------------------------

Value TovrinConfiguration::roomByUUID(std::string_view uuid, std::size_t* roomIndex) {
    if (uuid.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("roomByUUID:roomIndex:");
    return roomWithUUID(state_->roomsArray, uuid, roomIndex);
}

Value TovrinConfiguration::roomByName(std::string_view name) {
    if (name.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("roomByName:");
    if (!state_->roomsArray) return Value();
    return firstElement(*state_->roomsArray, [name](const Value& room) {
        const std::string* roomName = room.objectForKey("name").stringPointer();
        return roomName && hasPrefix(*roomName, name, CaseInsensitiveSearch) &&
               hasPrefix(name, *roomName, CaseInsensitiveSearch);
    });
}

Value TovrinConfiguration::roomForActivityUUID(std::string_view uuid) {
    if (uuid.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("roomForActivityUUID:");
    if (!state_->roomsArray) return Value();
    return firstElement(*state_->roomsArray, [uuid](const Value& room) {
        return static_cast<bool>(
            firstElement(room.objectForKey("sources"), [uuid](const Value& activity) { return hasString(activity, "uuid", uuid); }));
    });
}

Value TovrinConfiguration::roomForDeviceUUID(std::string_view uuid) {
    if (uuid.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("roomForDeviceUUID:");
    if (!state_->roomsArray) return Value();
    return firstElement(*state_->roomsArray, [uuid](const Value& room) {
        return static_cast<bool>(
            firstElement(room.objectForKey("devices"), [uuid](const Value& device) { return hasString(device, "uuid", uuid); }));
    });
}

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
    if (indexInRoom) *indexInRoom = std::numeric_limits<std::uint64_t>::max();
    if (uuid.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("activityByUUID:roomActivities:indexInRoom:foundInRoom:");
    if (roomActivities) {
        for (std::size_t index = 0; index < roomActivities->count(); ++index) {
            const Value activity = roomActivities->objectAtIndex(index);
            if (!hasString(activity, "uuid", uuid)) continue;
            if (indexInRoom) *indexInRoom = index;
            return activity;
        }
    }
    if (!state_->roomsArray) return Value();
    for (const Value& room : *state_->roomsArray) {
        const std::optional<Array> sources = room.objectForKey("sources").asArray();
        if (!sources) continue;
        for (std::size_t index = 0; index < sources->count(); ++index) {
            const Value activity = sources->objectAtIndex(index);
            if (!hasString(activity, "uuid", uuid)) continue;
            if (indexInRoom) *indexInRoom = index;
            if (foundInRoom) *foundInRoom = room;
            return activity;
        }
    }
    return Value();
}

MutableDictionary TovrinConfiguration::currentActivitiesByRoom() {
    MutableDictionary current = MutableDictionary::make();
    TovrinGranule::ScopedConfigLock lock("currentActivitiesByRoom");
    if (!state_->tovrinData) return current;
    const std::optional<Dictionary> lastActivities = state_->tovrinData->dictionaryForKey("lastActivities");
    if (!lastActivities) return current;
    for (const DictionaryEntry& entry : *lastActivities) {
        const Value room = roomWithUUID(state_->roomsArray, entry.key, nullptr);
        const std::optional<Array> sources = room.objectForKey("sources").asArray();
        const std::optional<std::int64_t> index = entry.value.asInteger();
        if (!sources || !index || *index < 0 || static_cast<std::uint64_t>(*index) >= sources->count()) continue;
        current.setObject(sources->objectAtIndex(static_cast<std::size_t>(*index)), entry.key);
    }
    return current;
}

Value TovrinConfiguration::currentActivityForRoomUUID(std::string_view roomUUID) {
    return currentActivitiesByRoom().objectForKey(roomUUID);
}

// --- Devices ------------------------------------------------------------------------------------

Value TovrinConfiguration::deviceByUUID(std::string_view uuid) {
    if (!uuid.empty()) {
        TovrinGranule::ScopedConfigLock lock("deviceByUUID:");
        if (Value device = firstDevice(state_->roomsArray, [uuid](const Value& d) { return hasString(d, "uuid", uuid); })) {
            return device;
        }
    }
    return deviceByPMSUUID(uuid);
}

Value TovrinConfiguration::deviceByPMSUUID(std::string_view uuid) {
    if (uuid.empty()) return Value();
    Value server;
    {
        TovrinGranule::ScopedConfigLock lock("deviceByPMSUUID:");
        if (!state_->tovrinData) return Value();
        const Value servers = state_->tovrinData->objectForKey("state").objectForKey("pms");
        const std::optional<Dictionary> entries = servers.asDictionary();
        if (!entries) return Value();
        for (const DictionaryEntry& entry : *entries) {
            if (!hasString(entry.value, "u", uuid)) continue;
            server = entry.value.objectForKey("d");
            break;
        }
    }
    return server ? PlexCloud::deviceForPlexServer(server, std::nullopt, std::nullopt) : Value();
}

Value TovrinConfiguration::deviceByUUID(std::string_view uuid, const Array& roomDevices) {
    if (!uuid.empty()) {
        TovrinGranule::ScopedConfigLock lock("deviceByUUID:roomDevices:");
        if (Value device = firstElement(roomDevices, [uuid](const Value& d) { return hasString(d, "uuid", uuid); })) {
            return device;
        }
    }
    return deviceByUUID(uuid);
}

Value TovrinConfiguration::deviceBySerialNumber(std::string_view serial) {
    if (serial.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("deviceBySerialNumber:");
    return firstDevice(state_->roomsArray, [serial](const Value& d) { return hasString(d, "serial", serial); });
}

Value TovrinConfiguration::firstDeviceByCodeSetUUID(std::string_view codeSetUUID) {
    if (codeSetUUID.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("firstDeviceByCodeSetUUID:");
    return firstDevice(state_->roomsArray, [codeSetUUID](const Value& d) { return hasString(d, "codesetuuid", codeSetUUID); });
}

Value TovrinConfiguration::firstPlexATVDevice() {
    TovrinGranule::ScopedConfigLock lock("firstPlexATVDevice");
    return firstDevice(state_->roomsArray, [](const Value& d) {
        return hasCodeSet(d, TovrinCodeSetPlexMediaPlayer) && PlexMediaPlayer::isPlexAppDevice(d);
    });
}

Value TovrinConfiguration::deviceBySonosSerial(std::string_view nativeSerial) {
    if (nativeSerial.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("deviceBySonosSerial:");
    return firstDevice(state_->roomsArray, [nativeSerial](const Value& d) {
        const std::optional<std::string> serial = d.objectForKey("serial").asString();
        return hasCodeSet(d, TovrinCodeSetSonos) && serial &&
               ActivityController::serialNumberToSonosNative(serial, false, false) == nativeSerial;
    });
}

Value TovrinConfiguration::deviceByPMPAddress(std::string_view address) {
    if (address.empty()) return Value();
    TovrinGranule::ScopedConfigLock lock("deviceByPMPAddress:");
    return firstDevice(state_->roomsArray, [address](const Value& d) {
        return hasCodeSet(d, TovrinCodeSetPlexMediaPlayer) && hasString(d, "address", address);
    });
}

Value TovrinConfiguration::deviceForSonosPandora(const Array* devices, bool requireAuth) {
    const auto qualifies = [requireAuth](const Value& d) {
        if (!hasCodeSet(d, TovrinCodeSetSonosPandora)) return false;
        // Presence only: the credentials themselves are the service's business.
        return !requireAuth || (d.objectForKey("auth1") && d.objectForKey("auth2"));
    };
    TovrinGranule::ScopedConfigLock lock("deviceForSonosPandora:requireAuth:");
    if (devices) {
        if (Value device = firstElement(*devices, qualifies)) return device;
    }
    return firstDevice(state_->roomsArray, qualifies);
}

bool TovrinConfiguration::isPlexATVDevice(std::string_view uuid) {
    TovrinGranule::ScopedConfigLock lock("isPlexATVDevice:");
    const Value device = deviceByUUID(uuid);
    if (!device.objectForKey("address")) return false;
    return static_cast<bool>(firstDevice(state_->roomsArray, [&device](const Value& d) {
        return hasCodeSet(d, TovrinCodeSetAppleTV) && sameValue(d, device, "address");
    }));
}

Value TovrinConfiguration::allOtherSonosDevicesForDevice(const Value& device, const Value& inRoom, bool includeSub) {
    TovrinGranule::ScopedConfigLock lock("allOtherSonosDevicesForDevice:inRoom:includeSub:");
    if (!state_->roomsArray) return Value();
    const Value givenRoomDevices = inRoom.objectForKey("devices");
    const auto samePlayer = [](const Value& a, const Value& b) {
        return sameValue(a, b, "address") || sameValue(a, b, "serial");
    };
    MutableArray collected = MutableArray::make();
    for (const Value& room : *state_->roomsArray) {
        const bool isGivenRoom = sameValue(room, inRoom, "uuid");
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& candidate : *devices) {
            if (!hasCodeSet(candidate, TovrinCodeSetSonos)) continue;
            if (!includeSub && hasString(candidate, "model", "SUB")) continue;
            const auto isCandidate = [&](const Value& other) { return samePlayer(other, candidate); };
            if (!isGivenRoom && firstElement(givenRoomDevices, isCandidate)) continue;
            if (firstElement(collected, isCandidate)) continue;
            if (device && sameValue(device, candidate, "uuid")) continue;
            collected.addObject(candidate);
        }
    }
    return collected.empty() ? Value() : Value(collected);
}

Value TovrinConfiguration::deviceInRoomThenHome(const Value& activity, std::string_view key, const Value& room) {
    const std::optional<std::string> uuid = activity.objectForKey(key).asString();
    if (!uuid || uuid->empty()) return Value();
    const auto matches = [&uuid](const Value& d) { return hasString(d, "uuid", *uuid); };
    TovrinGranule::ScopedConfigLock lock("deviceInRoomThenHome");
    if (Value device = firstElement(room.objectForKey("devices"), matches)) return device;
    return firstDevice(state_->roomsArray, matches);
}

Value TovrinConfiguration::deviceForXBMC(const Value& activity, const Value& room) {
    return deviceInRoomThenHome(activity, "xbmcUUID", room);
}

Value TovrinConfiguration::deviceForVolume(const Value& activity, const Value& room) {
    if (hasString(activity, "type", "off")) return Value();
    return deviceInRoomThenHome(activity, "vuuid", room);
}

Value TovrinConfiguration::deviceForTransition(const Value& activity, const Value& room) {
    return deviceInRoomThenHome(activity, "open", room);
}

std::optional<std::size_t> TovrinConfiguration::deviceIndexPath(std::string_view uuid, const Value& preferRoom,
                                                                std::int64_t startSection) {
    (void)startSection;  // the path has one level: the section is the caller's
    TovrinGranule::ScopedConfigLock lock("deviceIndexPath:preferRoom:startSection:");
    if (!state_->roomsArray) return std::nullopt;
    if (!uuid.empty()) {
        for (const Value& room : *state_->roomsArray) {
            const std::optional<Array> devices = room.objectForKey("devices").asArray();
            if (!devices) continue;
            for (std::size_t index = 0; index < devices->count(); ++index) {
                if (hasString(devices->objectAtIndex(index), "uuid", uuid)) return index;
            }
        }
    }
    if (preferRoom && state_->roomsArray->containsObject(preferRoom) && preferRoom.objectForKey("devices").count() > 0) {
        return 0;
    }
    return std::nullopt;
}
