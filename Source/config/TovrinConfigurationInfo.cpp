// TovrinConfiguration: info lookups that resolve a room, activity or device given by index and/or
// identifier (the granule layer builds change paths from them), and property-list file reads.

#include <sys/stat.h>

#include "config/TovrinConfiguration.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"

namespace {

// One row per kind of record. The name appears in log messages, while the other three are the keys
// that getConfigInfoOfType writes into its result and that callers of the lookups read back.
struct InfoKeys {
    const char* name;
    const char* index;
    const char* uuid;
    const char* item;
};

// The type is one-based, so type 2 picks row 1, the activity row. The row order therefore has to
// stay in step with the configInfoType constants. Types 0 and 4 or above give null, which
// getConfigInfoOfType tests before using the row.
const InfoKeys* infoKeysOf(std::uint64_t type) {
    static constexpr InfoKeys kKeys[] = {{"room", "roomIndex", "roomUUID", "room"},
                                         {"activity", "activityIndex", "activityUUID", "activity"},
                                         {"device", "deviceIndex", "deviceUUID", "device"}};
    return type >= 1 && type <= 3 ? &kKeys[type - 1] : nullptr;
}

// The room's info merged with the info of one of its items (activities or devices).
std::optional<Dictionary> itemInfoInRoom(std::uint64_t type, const char* listKey, const char* operation,
                                         std::optional<std::string> (*roomOfItem)(std::string_view), std::int64_t itemIndex,
                                         std::string_view itemUUID, std::int64_t roomIndex, std::string_view roomUUID) {
    // Declared outside the branch because roomUUID becomes a view into this string. It has to live
    // until the room lookup below has run.
    std::optional<std::string> foundRoomUUID;
    // An item index counts only within one room's list, so without a room the index says nothing.
    // The item's UUID can still lead to its room, and that is the one way on from here.
    if (roomIndex == TovrinConfiguration::notFoundIndex && roomUUID.empty()) {
        if (itemUUID.empty()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "%s: unable to locate %s based on %s index alone", operation,
                             infoKeysOf(type)->name, infoKeysOf(type)->name);
            DebugBreak::debugBreak();
            return std::nullopt;
        }
        foundRoomUUID = roomOfItem(itemUUID);
        if (!foundRoomUUID) return std::nullopt;
        roomUUID = *foundRoomUUID;
    }
    // The room goes through the same resolver as the item, so a given room index takes precedence
    // over the room UUID.
    const std::optional<Dictionary> room = TovrinConfiguration::getConfigInfoFromRoomIndex(roomIndex, roomUUID);
    if (!room) return std::nullopt;
    // The item is searched for in the list held by the room just found, so an item that belongs to
    // another room gives nullopt.
    const std::optional<Dictionary> item =
        TovrinConfiguration::getConfigInfoOfType(type, room->objectForKey("room").objectForKey(listKey), itemIndex, itemUUID);
    if (!item) return std::nullopt;
    // The two results use different keys, so merging overwrites nothing. Device 2 of room 0 ends
    // up with roomIndex 0 and deviceIndex 2, plus a UUID and a full record for each.
    MutableDictionary merged = room->mutableCopy();
    merged.addEntriesFromDictionary(*item);
    return merged;
}

}  // namespace

// Finds one record in a list and returns its index, UUID and content under the keys for its type.
// The index decides when it is given: the UUID is then not compared with the record found. The
// UUID is searched for only when the index is notFoundIndex.
std::optional<Dictionary> TovrinConfiguration::getConfigInfoOfType(std::uint64_t type, const Value& items, std::int64_t itemIndex,
                                                                   std::string_view itemUUID) {
    const InfoKeys* keys = infoKeysOf(type);
    if (!keys) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "getConfigInfoOfType: invalid type %lu", type);
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    const std::optional<Array> array = items.asArray();
    if (!array) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "getConfigInfoOfType: missing items for %@ search", keys->name);
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    if (itemIndex == notFoundIndex && itemUUID.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "getConfigInfoOfType: missing item identifiers for %@ search", keys->name);
        DebugBreak::debugBreak();
        return std::nullopt;
    }

    Value item;
    if (itemIndex == notFoundIndex) {
        // The loop ends as soon as item is set, so if two records share a UUID the first one wins.
        for (std::size_t index = 0; index < array->count() && !item; ++index) {
            if (!hasStringForKey(array->objectAtIndex(index), "uuid", itemUUID)) continue;
            item = array->objectAtIndex(index);
            // The position replaces notFoundIndex, so that the result below carries a real index
            // even when the caller knew only the UUID.
            itemIndex = static_cast<std::int64_t>(index);
        }
        if (!item) return std::nullopt;
    } else {
        // Valid positions run from 0 to count - 1: in a list of three, 2 is accepted and 3 gives
        // nullopt. The sign is tested apart from the cast to unsigned.
        if (itemIndex < 0 || static_cast<std::uint64_t>(itemIndex) >= array->count()) return std::nullopt;
        item = array->objectAtIndex(static_cast<std::size_t>(itemIndex));
    }
    // The UUID is taken from the record and not from the argument, so a lookup by index alone also
    // returns one.
    const Value uuid = item.objectForKey("uuid");
    if (!uuid.isString()) {
        // A path built from this info would name no item.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules, "getConfigInfoOfType: %@ at index %ld has no uuid", keys->name, itemIndex);
        return std::nullopt;
    }
    return Dictionary::make({{keys->index, itemIndex}, {keys->uuid, uuid}, {keys->item, item}});
}

std::optional<Dictionary> TovrinConfiguration::getConfigInfoFromRoomIndex(std::int64_t roomIndex, std::string_view roomUUID) {
    // Having no room at all is an ordinary outcome here. Returning early keeps it out of
    // getConfigInfoOfType, which would log an error and enter the debug break.
    if (roomIndex == notFoundIndex && roomUUID.empty()) return std::nullopt;
    return getConfigInfoOfType(configInfoTypeRoom, Value(shared().roomsArray()), roomIndex, roomUUID);
}

std::optional<Dictionary> TovrinConfiguration::getConfigInfoFromActivityIndex(std::int64_t activityIndex, std::string_view activityUUID,
                                                                              std::int64_t roomIndex, std::string_view roomUUID) {
    // Activities are stored under the room's "sources" key. The last function passed is used only
    // when the caller gives neither a room index nor a room UUID.
    return itemInfoInRoom(configInfoTypeActivity, "sources", "getConfigInfoFromActivityIndex", getRoomUUIDByActivityUUID,
                          activityIndex, activityUUID, roomIndex, roomUUID);
}

std::optional<Dictionary> TovrinConfiguration::getConfigInfoFromDeviceIndex(std::int64_t deviceIndex, std::string_view deviceUUID,
                                                                            std::int64_t roomIndex, std::string_view roomUUID) {
    return itemInfoInRoom(configInfoTypeDevice, "devices", "getConfigInfoFromDeviceIndex", getRoomUUIDByDeviceUUID, deviceIndex,
                          deviceUUID, roomIndex, roomUUID);
}

// This and the device variant below share one signature, because itemInfoInRoom receives them as
// plain function pointers.
std::optional<std::string> TovrinConfiguration::getRoomUUIDByActivityUUID(std::string_view activityUUID) {
    return shared().roomForActivityUUID(activityUUID).objectForKey("uuid").asString();
}

std::optional<std::string> TovrinConfiguration::getRoomUUIDByDeviceUUID(std::string_view deviceUUID) {
    return shared().roomForDeviceUUID(deviceUUID).objectForKey("uuid").asString();
}

// A path that stat cannot reach returns an empty Value without logging, so callers may probe for
// optional files. A directory, a failed or empty read and a failed parse are logged as errors and
// also return an empty Value.
Value TovrinConfiguration::propertyListForPathAndFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return Value();
    if (S_ISDIR(info.st_mode)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "propertyListForPathAndFile: unexpected directory at path \"%@\"", path);
        return Value();
    }
    Error error;
    const std::optional<Bytes> bytes = AtomicFile::read(path, &error);
    // A file of zero bytes is treated like a failed read, so the parser is given at least one
    // byte.
    if (!bytes || bytes->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "propertyListForPathAndFile: loading \"%@\" failed with error %@", path, error);
        return Value();
    }
    Value list = PropertyListSerialization::propertyListWithData(*bytes, PropertyListMutability::Immutable, nullptr, &error);
    if (!list) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules,
                         "propertyListForPathAndFile: property list de-serialization for \"%@\" failed with error %@", path, error);
    }
    return list;
}
