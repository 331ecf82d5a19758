/*
 * Turns edits of single configuration records (activities, rooms, devices, remote access,
 * top-level values, images) into granules and sends these down the persisting road. An edit finds
 * its record, builds a path from the record's array indexes and has TovrinGranule build the
 * granule for that path. From there two roads lead on, and they must not be mixed. The
 * update...CreateGranuleForValue builders apply their granule at once, so their callers finish
 * with persistAndAnnounceItemGranules; granules that are merely built go through
 * applyAndPersistItemGranules, which applies them too. Using the wrong one would apply a change
 * twice or announce one that never took effect.
 */
#include "configsync/TovrinGranuleRecordEdits.h"

#include <vector>

#include <sys/stat.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleBatchLock.h"
#include "configsync/TovrinGranuleLog.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/StringValidation.h"
#include "platform/Format.h"

namespace {

// Fills the index parameters of the configuration lookups here, which identify the record by its
// UUID instead.
constexpr std::int64_t kNotFound = TovrinConfiguration::notFoundIndex;

// The first atom is always a key, its type being passed separately; after it the atoms come in
// pairs of type and value. The device at index 0 of the room at index 2 is {"rooms", Index, 2,
// Key, "devices", Index, 0}. Without a path the result is empty, so callers test it before
// building a granule.
std::optional<std::string> tovrinPath(std::initializer_list<Value> atoms) {
    return TovrinGranule::pathForTovrinGranuleLevel(TovrinGranuleLevelTovrin, TovrinGranuleAtomTypeKey, atoms);
}

// Since "remoteAccess" is put in front as the first atom, the tail has to start with an atom type:
// {Key, "agent", Key, "internalHost"} addresses remoteAccess.agent.internalHost.
std::optional<std::string> remoteAccessPath(std::initializer_list<Value> tail) {
    std::vector<Value> atoms{Value("remoteAccess")};
    for (const Value& atom : tail) atoms.push_back(atom);
    return TovrinGranule::pathForTovrinGranuleLevel(TovrinGranuleLevelTovrin, TovrinGranuleAtomTypeKey, atoms);
}

// Changes the live configuration but persists and announces nothing. Whoever calls this still owes
// the granule a persistAndAnnounceItemGranules, or the change stays in memory and the peers do not
// hear of it.
void applyOne(const MutableDictionary& granule) { TovrinGranule::internalApplyGranules(Array::make({granule})); }

// For granules that have not been applied yet. An empty batch ends here, so callers can collect
// granules conditionally and pass on whatever came out.
void applyAndPersist(const MutableArray& granules) {
    if (!granules.empty()) TovrinGranule::applyAndPersistItemGranules(granules);
}

// The granule of one key of a record at a path, built under the configuration lock.
std::optional<MutableDictionary> keyGranule(const Value& record, const std::optional<std::string>& path, const Value& value,
                                            std::string_view key) {
    if (!path) return std::nullopt;
    // Held while the granule is built and released on return; applying it is a separate step of
    // the caller.
    TovrinGranule::ScopedConfigLock lock("recordEdits");
    return TovrinGranule::createGranuleForDictionary(record, *path, value, std::string(key));
}

// The key is needed twice: as the last atom of the path, and as the name of the entry in the
// device record that the granule is built from.
std::optional<MutableDictionary> deviceKeyGranule(const Value& device, std::int64_t roomIndex, std::int64_t deviceIndex,
                                                  const Value& value, std::string_view key) {
    return keyGranule(device,
                      tovrinPath({"rooms", TovrinGranuleAtomTypeIndex, roomIndex, TovrinGranuleAtomTypeKey, "devices",
                                  TovrinGranuleAtomTypeIndex, deviceIndex, TovrinGranuleAtomTypeKey, Value(key)}),
                      value, key);
}

std::string textOf(std::string_view text) { return std::string(text); }

}  // namespace

// --- Single-granule builders --------------------------------------------------------------------

std::optional<MutableDictionary> TovrinGranuleRecordEdits::updateActivityUUIDCreateGranuleForValue(std::string_view activityUUID,
                                                                                                   const Value& value,
                                                                                                   std::string_view key) {
    // An empty key would give a path whose last atom names nothing, so it is refused before any
    // lookup. An empty result means that nothing was applied, and callers must then leave the
    // granule out of their batch.
    if (key.empty()) {
        logFailureAndBreak("updateActivityUUID: missing key");
        return std::nullopt;
    }
    // An empty UUID skips the lookup and ends in the same branch as an unknown one, so both are
    // logged as a missing activity.
    const std::optional<Dictionary> info = activityUUID.empty()
                                               ? std::nullopt
                                               : TovrinConfiguration::getConfigInfoFromActivityIndex(kNotFound, activityUUID, kNotFound, "");
    if (!info) {
        logFailureAndBreak("updateActivityUUID: missing activity %@", textOf(activityUUID));
        return std::nullopt;
    }
    // A room keeps its activities in the array "sources", so the path goes through that name
    // although the lookup speaks of "activity" and "activityIndex".
    auto granule = keyGranule(info->objectForKey("activity"),
                              tovrinPath({"rooms", TovrinGranuleAtomTypeIndex, info->objectForKey("roomIndex"),
                                          TovrinGranuleAtomTypeKey, "sources", TovrinGranuleAtomTypeIndex,
                                          info->objectForKey("activityIndex"), TovrinGranuleAtomTypeKey, Value(key)}),
                              value, key);
    // The granule is already in effect when the caller gets it. The caller's part is to persist
    // it, alone or gathered with others into one batch.
    if (granule) applyOne(*granule);
    return granule;
}

// Works like the activity builder, with the path running through the room's "devices". Callers
// that change several keys or devices call it once for each and persist the collected granules
// together.
std::optional<MutableDictionary> TovrinGranuleRecordEdits::updateDeviceUUIDCreateGranuleForValue(std::string_view deviceUUID,
                                                                                                 const Value& value,
                                                                                                 std::string_view key) {
    if (key.empty()) {
        logFailureAndBreak("updateDeviceUUID: missing key");
        return std::nullopt;
    }
    const std::optional<Dictionary> info =
        deviceUUID.empty() ? std::nullopt : TovrinConfiguration::getConfigInfoFromDeviceIndex(kNotFound, deviceUUID, kNotFound, "");
    if (!info) {
        logFailureAndBreak("updateDeviceUUID: missing device %@", textOf(deviceUUID));
        return std::nullopt;
    }
    auto granule = deviceKeyGranule(info->objectForKey("device"), info->integerForKey("roomIndex").value_or(-1),
                                    info->integerForKey("deviceIndex").value_or(-1), value, key);
    // Applied before returning, so the next call for the same device looks it up after this
    // change.
    if (granule) applyOne(*granule);
    return granule;
}

// Replaces the room as a whole: the path stops at the room's index and has no key atom, so the
// value must be the complete room record and not just the changed entries.
std::optional<MutableDictionary> TovrinGranuleRecordEdits::updateRoomUUIDCreateGranuleForValue(std::string_view roomUUID,
                                                                                               const Value& room) {
    const std::optional<Dictionary> info =
        roomUUID.empty() ? std::nullopt : TovrinConfiguration::getConfigInfoFromRoomIndex(kNotFound, roomUUID);
    if (!info) {
        logFailureAndBreak("updateRoomUUID: missing room %@", textOf(roomUUID));
        return std::nullopt;
    }
    const std::optional<std::string> path = tovrinPath({"rooms", TovrinGranuleAtomTypeIndex, info->objectForKey("roomIndex")});
    if (!path) return std::nullopt;
    auto granule = TovrinGranule::granuleForItem(room, TovrinGranuleOperationModify, *path);
    if (granule) applyOne(*granule);
    return granule;
}

// The record names its own target through its "uuid", and the granule modifies the whole device at
// that place. Unlike the builders above, this one does not apply the granule, so it belongs on the
// applyAndPersistItemGranules road.
std::optional<MutableDictionary> TovrinGranuleRecordEdits::itemGranuleFromUpdatedDevice(const Value& device) {
    const std::string uuid = device.objectForKey("uuid").asString().value_or("");
    if (uuid.empty()) {
        // The record may hold credentials: its kind and size say enough.
        logFailureAndBreak("itemGranuleForUpdatedDevice: invalid device %@",
                           stringWithFormat("<%@ of %lu entries>", device.typeName(), static_cast<unsigned long>(device.count())));
        return std::nullopt;
    }
    const std::optional<Dictionary> info = TovrinConfiguration::getConfigInfoFromDeviceIndex(kNotFound, uuid, kNotFound, "");
    if (!info) {
        logFailureAndBreak("itemGranuleForUpdatedDevice: missing device %@", uuid);
        return std::nullopt;
    }
    const std::optional<std::string> path =
        tovrinPath({"rooms", TovrinGranuleAtomTypeIndex, info->objectForKey("roomIndex"), TovrinGranuleAtomTypeKey, "devices",
                    TovrinGranuleAtomTypeIndex, info->objectForKey("deviceIndex")});
    if (!path) return std::nullopt;
    return TovrinGranule::granuleForItem(device, TovrinGranuleOperationModify, *path);
}

// Gives one or two unapplied granules whose order matters. When "remoteAccess" is not yet a
// dictionary, setting "agent" yields first a granule that makes remoteAccess an empty dictionary,
// then one for remoteAccess.agent. The second path leads through the dictionary that the first one
// creates, so the batch must be applied in this order.
std::optional<Array> TovrinGranuleRecordEdits::itemGranulesFromRemoteAccessValue(const Value& value, std::string_view key) {
    if (key.empty()) {
        logFailureAndBreak("itemGranulesFromRemoteAccessValue: missing key");
        return std::nullopt;
    }
    Value remoteAccess = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess");
    // No value to set and no dictionary to take the key from: without this return, clearing a key
    // would create an empty "remoteAccess".
    if (!value && !remoteAccess) return std::nullopt;
    MutableArray granules = MutableArray::make();
    if (!remoteAccess.isDictionary()) {
        if (auto granule = TovrinGranule::itemGranuleForTovrinDataValue(Dictionary::make(), "remoteAccess", false)) {
            granules.addObject(*granule);
        }
        // The container granule is not applied yet, so the key's granule is built against the
        // empty dictionary that will be there once it is.
        remoteAccess = Dictionary::make();
    }
    if (auto granule = keyGranule(remoteAccess, remoteAccessPath({TovrinGranuleAtomTypeKey, Value(key)}), value, key)) {
        granules.addObject(*granule);
    }
    if (granules.empty()) return std::nullopt;
    return Array(granules);
}

// --- Activities and rooms -----------------------------------------------------------------------

void TovrinGranuleRecordEdits::updateActivityUUID(std::string_view activityUUID, const Value& value, std::string_view key) {
    // The builder has applied the granule already, hence persistAndAnnounceItemGranules and not
    // applyAndPersist.
    if (auto granule = updateActivityUUIDCreateGranuleForValue(activityUUID, value, key)) {
        TovrinGranule::persistAndAnnounceItemGranules(Array::make({*granule}));
    }
}

void TovrinGranuleRecordEdits::deleteActivityUUID(std::string_view activityUUID) {
    if (activityUUID.empty()) return logFailureAndBreak("deleteActivityUUID: missing activity UUID");
    const std::optional<Dictionary> info = TovrinConfiguration::getConfigInfoFromActivityIndex(kNotFound, activityUUID, kNotFound, "");
    if (!info) return logFailureAndBreak("deleteActivityUUID: missing activity %@", textOf(activityUUID));
    const std::optional<std::string> path =
        tovrinPath({"rooms", TovrinGranuleAtomTypeIndex, info->objectForKey("roomIndex"), TovrinGranuleAtomTypeKey, "sources",
                    TovrinGranuleAtomTypeIndex, info->objectForKey("activityIndex")});
    if (!path) return;
    // A delete is described by its path alone, so the value stays nil. Nothing has been applied up
    // to here, which is why applyAndPersist follows.
    if (auto granule = TovrinGranule::granuleForItem(Value(), TovrinGranuleOperationDelete, *path)) {
        applyAndPersist(MutableArray::make({*granule}));
    }
}

void TovrinGranuleRecordEdits::updateRoomUUID(std::string_view roomUUID, const Value& room) {
    if (auto granule = updateRoomUUIDCreateGranuleForValue(roomUUID, room)) {
        TovrinGranule::persistAndAnnounceItemGranules(Array::make({*granule}));
    }
}

// Adds the activity to the room, or replaces the one with the same "uuid". With sources [A, B,
// off], a new C is an add at index 2, the place of "off", while a changed B is a modify at index
// 1. Without an "off" at the end, the same C would go to index 3, behind the last one.
void TovrinGranuleRecordEdits::updateRoomUUIDActivity(std::string_view roomUUID, const Value& activity) {
    const std::string activityUUID = activity.objectForKey("uuid").asString().value_or("");
    if (activityUUID.empty()) {
        return logFailureAndBreak("updateRoomUUID: invalid activity %@",
                                  stringWithFormat("<%@ of %lu entries>", activity.typeName(),
                                                   static_cast<unsigned long>(activity.count())));
    }
    const std::optional<Dictionary> room =
        roomUUID.empty() ? std::nullopt : TovrinConfiguration::getConfigInfoFromRoomIndex(kNotFound, roomUUID);
    if (!room) return logFailureAndBreak("updateRoomUUID: missing room %@", textOf(roomUUID));

    std::uint64_t operation = TovrinGranuleOperationAdd;
    std::int64_t index = 0;
    {
        TovrinGranule::ScopedConfigLock lock("updateRoomUUID:activity:");
        const Value sources = room->objectForKey("room").objectForKey("sources");
        const auto count = static_cast<std::int64_t>(sources.count());
        // The starting assumption is an add behind the last activity; a match below turns it into
        // a modify at the match's position. An empty list keeps index 0.
        index = count;
        for (std::int64_t position = 0; position < count; ++position) {
            if (sources.objectAtIndex(static_cast<std::size_t>(position)).objectForKey("uuid").asString() == activityUUID) {
                operation = TovrinGranuleOperationModify;
                index = position;
                break;
            }
        }
        // The room's off activity stays last.
        if (operation == TovrinGranuleOperationAdd && count > 0 &&
            sources.objectAtIndex(static_cast<std::size_t>(count - 1)).objectForKey("type").asString() == "off") {
            // Taking the index of the "off" activity puts the new one in front of it. A modify
            // does not come here, so replacing an activity leaves the order as it is.
            index = count - 1;
        }
    }
    const std::optional<std::string> path = tovrinPath({"rooms", TovrinGranuleAtomTypeIndex, room->objectForKey("roomIndex"),
                                                        TovrinGranuleAtomTypeKey, "sources", TovrinGranuleAtomTypeIndex, index});
    // The granule is built, applied and persisted there; the lock taken for the search has been
    // released by now.
    if (path) updateGenericPath(*path, operation, activity);
}

// Searches the rooms array itself, because the delete granule is built from the array and the
// index within it. An unknown UUID changes nothing and is not logged, unlike in
// deleteActivityUUID.
void TovrinGranuleRecordEdits::deleteRoomUUID(std::string_view roomUUID) {
    if (roomUUID.empty()) return logFailureAndBreak("deleteRoomUUID: missing uuid");
    std::optional<MutableDictionary> granule;
    {
        const Array rooms = TovrinConfiguration::shared().roomsArray();
        for (std::size_t index = 0; index < rooms.count(); ++index) {
            // A room without a text "uuid" compares unequal and is passed over. The search ends at
            // the first match, so one call deletes one room at most.
            if (rooms.objectAtIndex(index).objectForKey("uuid").asString() != roomUUID) continue;
            if (const auto path = tovrinPath({"rooms", TovrinGranuleAtomTypeIndex, index})) {
                granule = TovrinGranule::createGranuleForArray(rooms, *path, Value(), static_cast<std::int64_t>(index),
                                                               TovrinGranuleOperationDelete);
            }
            break;
        }
    }
    if (granule) applyAndPersist(MutableArray::make({*granule}));
}

// --- Devices ------------------------------------------------------------------------------------

void TovrinGranuleRecordEdits::updateDeviceUUID(std::string_view deviceUUID, const Value& value, std::string_view key) {
    // The empty second key makes the longer form drop the second pair.
    updateDeviceUUID(deviceUUID, value, key, Value(), "");
}

// Both pairs go into one dictionary and so become one batch, persisted and announced together. An
// empty key leaves its pair out, and when both keys are the same the second value wins.
void TovrinGranuleRecordEdits::updateDeviceUUID(std::string_view deviceUUID, const Value& value, std::string_view key,
                                                const Value& value2, std::string_view key2) {
    MutableDictionary entries = MutableDictionary::make();
    // A missing value is stored as null to keep its key in the dictionary;
    // updateDeviceUUIDWithEntriesFromDictionary turns it back into nil.
    if (!key.empty()) entries.setObject(value ? value : Value::null(), key);
    if (!key2.empty()) entries.setObject(value2 ? value2 : Value::null(), key2);
    updateDeviceUUIDWithEntriesFromDictionary(deviceUUID, entries);
}

// Each entry is applied on its own by the builder, then the granules are persisted as one batch.
// An entry that yields no granule is left out without stopping the others.
void TovrinGranuleRecordEdits::updateDeviceUUIDWithEntriesFromDictionary(std::string_view deviceUUID, const Dictionary& entries) {
    MutableArray granules = MutableArray::make();
    for (const DictionaryEntry& entry : entries) {
        // Null stands for "no value" in the dictionary, while the builder expects nil for that.
        const Value value = entry.value.isNull() ? Value() : entry.value;
        if (auto granule = updateDeviceUUIDCreateGranuleForValue(deviceUUID, value, entry.key)) granules.addObject(*granule);
    }
    TovrinGranule::persistAndAnnounceItemGranules(granules);
}

void TovrinGranuleRecordEdits::updateDevicesWithBrand(std::string_view brand, std::string_view ipAddress, const Value& value,
                                                      std::string_view key) {
    updateDevicesWithBrand(brand, ipAddress, value, key, Value(), "");
}

// Sets up to two keys on the devices, in whatever room, that have both this brand and this
// address. The matches are collected first and edited afterwards, so the walk over the rooms does
// not run into its own changes. Two matching devices and two keys give at most four granules,
// persisted as one batch.
void TovrinGranuleRecordEdits::updateDevicesWithBrand(std::string_view brand, std::string_view ipAddress, const Value& value,
                                                      std::string_view key, const Value& value2, std::string_view key2) {
    // The indexes are kept beside the record because a granule's path addresses a device by its
    // position, not by its UUID.
    struct Match {
        Value device;
        std::int64_t roomIndex;
        std::int64_t deviceIndex;
    };
    std::vector<Match> matches;
    {
        const Array rooms = TovrinConfiguration::shared().roomsArray();
        for (std::size_t r = 0; r < rooms.count(); ++r) {
            const Value devices = rooms.objectAtIndex(r).objectForKey("devices");
            for (std::size_t d = 0; d < devices.count(); ++d) {
                const Value device = devices.objectAtIndex(d);
                // A device lacking either entry never matches, not even when the argument is an
                // empty string.
                if (device.objectForKey("address").asString() == ipAddress && device.objectForKey("brand").asString() == brand) {
                    matches.push_back({device, static_cast<std::int64_t>(r), static_cast<std::int64_t>(d)});
                }
            }
        }
    }
    MutableArray granules = MutableArray::make();
    for (const Match& match : matches) {
        if (auto granule = deviceKeyGranule(match.device, match.roomIndex, match.deviceIndex, value, key)) {
            // Applied one by one here, as the update...CreateGranuleForValue builders do, so the
            // batch goes to persistAndAnnounceItemGranules at the end.
            applyOne(*granule);
            granules.addObject(*granule);
        }
        if (key2.empty()) continue;
        if (auto granule = deviceKeyGranule(match.device, match.roomIndex, match.deviceIndex, value2, key2)) {
            applyOne(*granule);
            granules.addObject(*granule);
        }
    }
    TovrinGranule::persistAndAnnounceItemGranules(granules);
}

// Takes "codesetuuid" from each given record and writes that key alone to the configured device
// with the same "uuid"; other differences in the records are ignored. Records without a code set
// are skipped, and one whose device is unknown is logged and left out of the batch.
void TovrinGranuleRecordEdits::updateUserCodeSetDevices(const Array& devices) {
    MutableArray granules = MutableArray::make();
    for (const Value& device : devices) {
        const std::string codeSet = device.objectForKey("codesetuuid").asString().value_or("");
        if (codeSet.empty()) continue;
        const std::string uuid = device.objectForKey("uuid").asString().value_or("");
        if (auto granule = updateDeviceUUIDCreateGranuleForValue(uuid, Value(codeSet), "codesetuuid")) granules.addObject(*granule);
    }
    TovrinGranule::persistAndAnnounceItemGranules(granules);
}

// --- Remote access ------------------------------------------------------------------------------

void TovrinGranuleRecordEdits::updateRemoteAccessValue(const Value& value, std::string_view key) {
    if (key.empty()) return logFailureAndBreak("updateRemoteAccessValue: missing key");
    // The result may hold the granule that creates "remoteAccess" as well, so the whole array is
    // applied, in its order.
    if (auto granules = itemGranulesFromRemoteAccessValue(value, key)) applyAndPersist(granules->mutableCopy());
}

void TovrinGranuleRecordEdits::updateRemoteAccessIntHost(const Value& host) {
    const Value agent = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("agent");
    // The host is an entry of an existing agent. Without an agent dictionary nothing is written,
    // and none is created for it.
    if (!agent.isDictionary()) return;
    MutableArray granules = MutableArray::make();
    if (auto granule = keyGranule(agent, remoteAccessPath({TovrinGranuleAtomTypeKey, "agent", TovrinGranuleAtomTypeKey, "internalHost"}),
                                  host, "internalHost")) {
        granules.addObject(*granule);
    }
    applyAndPersist(granules);
}

// Host and port travel in one batch, so they are persisted and announced together rather than as
// two changes. As with the internal host, a missing agent means nothing is written.
void TovrinGranuleRecordEdits::updateRemoteAccessExtHost(const Value& host, const Value& extPort) {
    const Value agent = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("agent");
    if (!agent.isDictionary()) return;
    MutableArray granules = MutableArray::make();
    if (auto granule = keyGranule(agent, remoteAccessPath({TovrinGranuleAtomTypeKey, "agent", TovrinGranuleAtomTypeKey, "externalHost"}),
                                  host, "externalHost")) {
        granules.addObject(*granule);
    }
    if (auto granule = keyGranule(agent, remoteAccessPath({TovrinGranuleAtomTypeKey, "agent", TovrinGranuleAtomTypeKey, "externalPort"}),
                                  extPort, "externalPort")) {
        granules.addObject(*granule);
    }
    applyAndPersist(granules);
}

// Adds a paired device or replaces the one with the same "deviceId". In a list of two, an unknown
// id is an add at index 2, and a known id at index 1 with another "deviceName" is a modify at
// index 1 with the whole record. A known id whose name is unchanged gives no granule, even if
// other entries differ.
void TovrinGranuleRecordEdits::updateRemoteAccessPairedDevice(const Value& pairedDevice) {
    if (!pairedDevice.isDictionary() || pairedDevice.count() == 0) {
        return logFailureAndBreak("updateRemoteAccessPairedDevice: missing device");
    }
    MutableArray granules = MutableArray::make();
    Value list = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("pairedDevices");
    if (!list.isArray()) {
        // These granules create the missing list, and "remoteAccess" too if needed, so they must
        // stand before the device's own granule. From nothing at all the batch is: remoteAccess =
        // {}, pairedDevices = [], then the device at index 0.
        if (auto created = itemGranulesFromRemoteAccessValue(Array::make(), "pairedDevices")) granules.addObjectsFromArray(*created);
        // Nothing is applied yet, so the search and the add below work on the empty list that the
        // batch is going to create.
        list = Array::make();
    }
    {
        TovrinGranule::ScopedConfigLock lock("updateRemoteAccessPairedDevice:");
        const Value deviceId = pairedDevice.objectForKey("deviceId");
        std::optional<std::size_t> found;
        for (std::size_t index = 0; index < list.count(); ++index) {
            if (list.objectAtIndex(index).objectForKey("deviceId") == deviceId) {
                found = index;
                break;
            }
        }
        // Not found means one past the last entry, which is the position for an add.
        const std::size_t index = found.value_or(list.count());
        // Testing found first matters: for a new device the index equals the count, and there is
        // no entry to read at it.
        const bool sameName = found && list.objectAtIndex(index).objectForKey("deviceName") == pairedDevice.objectForKey("deviceName");
        if (!sameName) {
            const std::optional<std::string> path = remoteAccessPath(
                {TovrinGranuleAtomTypeKey, "pairedDevices", TovrinGranuleAtomTypeIndex, static_cast<std::int64_t>(index)});
            if (path) {
                if (auto granule = TovrinGranule::createGranuleForArray(
                        list, *path, pairedDevice, static_cast<std::int64_t>(index),
                        found ? TovrinGranuleOperationModify : TovrinGranuleOperationAdd)) {
                    granules.addObject(*granule);
                }
            }
        }
    }
    applyAndPersist(granules);
}

void TovrinGranuleRecordEdits::updateRemoteAccessRemovePairedDeviceId(std::string_view deviceId) {
    if (deviceId.empty()) return logFailureAndBreak("updateRemoteAccessRemovePairedDeviceId: missing device id");
    std::optional<MutableDictionary> granule;
    {
        // The list is read and searched under one hold of the lock, so the index in the path
        // belongs to the same list the granule is built from. Applying comes after the scope has
        // ended.
        TovrinGranule::ScopedConfigLock lock("updateRemoteAccessRemovePairedDeviceId:");
        const Value list = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("pairedDevices");
        for (std::size_t index = 0; index < list.count(); ++index) {
            // Goes by the first entry with this id. When no entry has it, no granule is built and
            // nothing is persisted.
            if (list.objectAtIndex(index).objectForKey("deviceId").asString() != deviceId) continue;
            const std::optional<std::string> path = remoteAccessPath(
                {TovrinGranuleAtomTypeKey, "pairedDevices", TovrinGranuleAtomTypeIndex, static_cast<std::int64_t>(index)});
            if (path) {
                granule = TovrinGranule::createGranuleForArray(list, *path, Value(), static_cast<std::int64_t>(index),
                                                               TovrinGranuleOperationDelete);
            }
            break;
        }
    }
    if (granule) applyAndPersist(MutableArray::make({*granule}));
}

// --- Top-level values and any path --------------------------------------------------------------

void TovrinGranuleRecordEdits::updateTovrinValue(const Value& value, std::string_view key) {
    if (auto granule = TovrinGranule::itemGranuleForTovrinDataValue(value, key, false)) {
        applyAndPersist(MutableArray::make({*granule}));
    }
}

// Runs the callback under the batch lock and the configuration lock, so it can read current values
// and return new ones computed from them without another holder of these locks changing them in
// between. The entries it returns become one batch. The callback must not be empty, as calling an
// empty std::function throws.
void TovrinGranuleRecordEdits::updateTovrinValues(const std::function<Dictionary()>& change, std::string_view operation) {
    MutableArray granules = MutableArray::make();
    bool persisted = false;
    TovrinGranuleWithBatchAndConfigLock(
        [&] {
            // The callback's dictionary holds top-level keys with their new values; an entry that
            // gives no granule is left out.
            for (const DictionaryEntry& entry : change()) {
                if (auto granule = TovrinGranule::itemGranuleForTovrinDataValue(entry.value, entry.key, false)) granules.addObject(*granule);
            }
            if (granules.empty()) return;
            // Applied before the locks are released, so whoever takes them next sees the whole
            // change and not a part of it.
            TovrinGranule::internalApplyGranules(granules);
            // The hub counts the change and queues its notices without waiting for the disk.
            if (TovrinGranule::isServerDevice()) {
                TovrinGranule::persistAndAnnounceItemGranules(granules);
                // Tells the code after the locks that the batch is done; without it the hub would
                // persist and announce the same change twice.
                persisted = true;
            }
        },
        operation);
    // Elsewhere persisting may wait for the disk and announcing calls observers: not under the locks.
    if (!persisted && !granules.empty()) TovrinGranule::persistAndAnnounceItemGranules(granules);
}

// The path and the operation are the caller's and have to fit each other: an add needs the index
// to insert at, a modify or delete that of an existing item. updateRoomUUIDActivity works both out
// before coming here.
void TovrinGranuleRecordEdits::updateGenericPath(std::string_view path, std::uint64_t operation, const Value& value) {
    if (auto granule = TovrinGranule::granuleForItem(value, operation, path)) applyAndPersist(MutableArray::make({*granule}));
}

// --- Images -------------------------------------------------------------------------------------

void TovrinGranuleRecordEdits::addUpdateOrDeleteImageNamed(std::string_view name, const std::optional<Bytes>& optionalData) {
    // The data and the disk decide the operation. No data or empty data is a delete; data for a
    // name without a file is an add; data for an existing file is a modify. A directory of that
    // name is logged and left alone.
    if (name.empty()) return;
    // Checked before the name is joined to the images directory below, since it becomes the last
    // part of a file path.
    if (!isSafeFileName(name)) return logFailureAndBreak("addUpdateOrDeleteImageNamed: invalid image name %@", textOf(name));
    const bool haveData = optionalData && !optionalData->empty();
    // A delete is settled by the missing data alone: the disk is not looked at, so a delete
    // granule is asked for even when there is no such file.
    std::uint64_t operation = haveData ? TovrinGranuleOperationAdd : TovrinGranuleOperationDelete;
    if (haveData) {
        const std::string path = TovrinApplication::shared().settingsDirectory() + "/" + TovrinGranuleImagesDirectoryName + "/" + std::string(name);
        struct stat info {};
        // When stat fails, for whatever reason, the operation stays an add.
        if (stat(path.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "addUpdateOrDeleteImageNamed: path target is directory");
                return;
            }
            operation = TovrinGranuleOperationModify;
        }
    }
    // A delete carries one byte: the file-items builder skips empty data.
    const Bytes value = haveData ? *optionalData : Bytes{'0'};
    const std::optional<Array> granules = TovrinGranule::granulesForFileItems(
        Dictionary::make({{name, Value(value)}}), TovrinGranuleLevelImages, operation, nullptr);
    if (granules && !granules->empty()) TovrinGranule::applyAndPersistItemGranules(*granules);
}

void TovrinGranuleRecordEdits::updateImageNamed(std::string_view name, const Bytes& withData) {
    // Empty data would count as a delete in addUpdateOrDeleteImageNamed, so it is stopped here: an
    // update without content must not remove the image.
    if (!name.empty() && !withData.empty()) addUpdateOrDeleteImageNamed(name, withData);
}

void TovrinGranuleRecordEdits::removeImageNamed(std::string_view name) {
    // Passing no data is what selects the delete.
    if (!name.empty()) addUpdateOrDeleteImageNamed(name, std::nullopt);
}
