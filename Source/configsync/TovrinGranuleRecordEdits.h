#pragma once
// TovrinGranuleRecordEdits: every change that other parts make to the records of the home
// configuration (rooms, their activities and devices, the remote-access part, top-level values,
// any path) and to its image files. Reach them through TovrinGranule (TovrinGranule.h):
//   TovrinGranule::updateDeviceUUID("D-1", Value("10.0.0.7"), "address");
//   TovrinGranule::updateRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "Phone"}}));
//
// Records are found by identifier across all rooms (TovrinConfiguration's info lookups); the
// granule turns the stored value into the wanted one: a nil value removes a key (in the
// dictionary forms the null value stands for nil), an equal value produces nothing, whole-record
// writes always produce a granule. Paths: tovrin{rooms}[r]{sources}[a]{key},
// tovrin{rooms}[r]{devices}[d]{key}, tovrin{rooms}[r], tovrin{remoteAccess}{...}, tovrin{key},
// images/<name>.
//
// The "...CreateGranuleForValue" builders apply their one granule at once and return it; the
// caller persists. Every other operation applies, persists and announces its granules as one
// change (the multi-key device operations apply each granule as it is built and persist them
// together). Failures are level-1 log lines ("sync") followed by the debug hook; nothing changes.
// Not-found cases of the removals by identifier, and a missing agent for the agent addresses, are
// silent. Device records may hold credentials ("auth1", "auth2"): log lines name devices by
// identifier only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinGranuleRecordEdits {
public:
    // --- Single-granule builders (applied at once) ---
    static std::optional<MutableDictionary> updateActivityUUIDCreateGranuleForValue(std::string_view activityUUID,
                                                                                    const Value& value, std::string_view key);
    static std::optional<MutableDictionary> updateDeviceUUIDCreateGranuleForValue(std::string_view deviceUUID,
                                                                                  const Value& value, std::string_view key);
    static std::optional<MutableDictionary> updateDeviceUUIDGranuleForValue(std::string_view deviceUUID, const Value& value,
                                                                            std::string_view key) {
        return updateDeviceUUIDCreateGranuleForValue(deviceUUID, value, key);
    }
    static std::optional<MutableDictionary> updateRoomUUIDCreateGranuleForValue(std::string_view roomUUID, const Value& room);
    // Not applied: the modify granule replacing the whole device record found by its "uuid".
    static std::optional<MutableDictionary> itemGranuleFromUpdatedDevice(const Value& device);
    static std::optional<Array> itemGranulesFromRemoteAccessValue(const Value& value, std::string_view key);

    // --- Appliers ---
    static void updateActivityUUID(std::string_view activityUUID, const Value& value, std::string_view key);
    static void deleteActivityUUID(std::string_view activityUUID);
    static void updateRoomUUID(std::string_view roomUUID, const Value& room);
    static void updateRoomUUIDActivity(std::string_view roomUUID, const Value& activity);
    static void deleteRoomUUID(std::string_view roomUUID);
    static void updateDeviceUUID(std::string_view deviceUUID, const Value& value, std::string_view key);
    static void updateDeviceUUID(std::string_view deviceUUID, const Value& value, std::string_view key, const Value& value2,
                                 std::string_view key2);
    static void updateDeviceUUIDWithEntriesFromDictionary(std::string_view deviceUUID, const Dictionary& entries);
    static void updateDevicesWithBrand(std::string_view brand, std::string_view ipAddress, const Value& value, std::string_view key);
    static void updateDevicesWithBrand(std::string_view brand, std::string_view ipAddress, const Value& value, std::string_view key,
                                       const Value& value2, std::string_view key2);
    static void updateUserCodeSetDevices(const Array& devices);
    static void updateRemoteAccessValue(const Value& value, std::string_view key);
    static void updateRemoteAccessIntHost(const Value& host);
    static void updateRemoteAccessExtHost(const Value& host, const Value& extPort);
    static void updateRemoteAccessPairedDevice(const Value& pairedDevice);
    static void updateRemoteAccessRemovePairedDeviceId(std::string_view deviceId);
    static void updateTovrinValue(const Value& value, std::string_view key);
    // An edit that reads the document before it writes it: `change` runs under the batch monitor and
    // the configuration lock and returns the new values of top-level keys, whose granules are applied
    // before either is released (and, on the hub, persisted: its peers get the changes in the order
    // they were made). Announced as one change.
    static void updateTovrinValues(const std::function<Dictionary()>& change, std::string_view operation);
    // Any path with operation 1 modify, 2 add or 3 delete; compares nothing, checks no bounds.
    static void updateGenericPath(std::string_view path, std::uint64_t operation, const Value& value);
    // Adds (or, over an existing file, modifies) the image; without data deletes it.
    static void addUpdateOrDeleteImageNamed(std::string_view name, const std::optional<Bytes>& optionalData);
    static void updateImageNamed(std::string_view name, const Bytes& withData);
    static void removeImageNamed(std::string_view name);
};
