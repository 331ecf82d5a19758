#pragma once
// TovrinGranuleClassification: what a change is about, answered from a granule's path alone, so
// that observers of "TovrinConfigDidChangeNotification" can skip changes that do not concern them.
// Reach it through TovrinGranule (TovrinGranule.h):
//   for (const Value& granule : itemGranules)
//       if (TovrinGranule::isTriggerGranule(granule)) reloadTriggers();
//
// Same branch: a granule matches a reference path when one atom list is a leading part of the
// other. So tovrin{rooms}[2]{name}, tovrin{rooms} and the whole level "tovrin" all match
// isRoomsGranule; a path that does not parse matches nothing.
//
// State predicates (activityToggleState, lastActivities, deviceFeedbacks, powerToggleState) also
// give the entry's identifier (the third atom, a key) and its value ("dataValue", a number or an
// array). A removal of one entry (no value) is an activity toggle-state granule with the value
// false, but not a current-activity or device-feedback granule (logged at level 2).
//
// isDeviceGranule(granule, &uuid, &key) reads the live configuration under the configuration lock:
// tovrin{rooms}[r]{devices}[d]... is a device granule when that device exists now; uuid is its
// "uuid" and key the key below it (nothing when the path ends at the device).
// isDeviceNetworkSettingsUpdateGranule is true when that key is "address", "port", "auth1" or
// "auth2", and for a granule that replaces the whole device record (its address may have changed).
//
// shouldDeferFallbackSyncForGranules: walking in order, a granule older than a day (or without a
// "timestamp") ends with false, an activity-state or power-toggle granule ends with true.
//
// Out-parameters are optional and cleared first. Messages use the context "sync". Everything here
// may run on any thread and keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinGranuleClassification {
public:
    static bool isStateGranule(const Value& granule);
    static bool isImageGranule(const Value& granule);
    static bool isRoomsGranule(const Value& granule);
    static bool isTriggerGranule(const Value& granule);
    static bool isRemoteAccessAgentGranule(const Value& granule);
    static bool isHomeNameGranule(const Value& granule);
    static bool isRemoteAccessPairedDevicesGranule(const Value& granule);
    static bool isDeviceAnalyticsStateGranule(const Value& granule);
    static bool isDeviceGranule(const Value& granule);
    static bool isRemoteAccessHostnameGranule(const Value& granule);

    static bool isActivityToggleStateGranule(const Value& granule);
    static bool isActivityToggleStateGranule(const Value& granule, std::optional<std::string>* activityUUID,
                                             std::optional<bool>* toggleState);
    static bool isCurrentActivityStateGranule(const Value& granule);
    static bool isCurrentActivityStateGranule(const Value& granule, std::optional<std::string>* roomUUID,
                                              std::optional<std::uint64_t>* activityIndex);
    static bool isDeviceFeedbackStateGranule(const Value& granule, std::optional<std::string>* deviceUUID);
    static bool isPowerToggleStateGranule(const Value& granule);
    static bool isActivityStateGranule(const Value& granule);

    static bool isDeviceGranule(const Value& granule, std::optional<std::string>* deviceUUID,
                                std::optional<std::string>* keyName);
    static bool isDeviceNetworkSettingsUpdateGranule(const Value& granule);

    // The state test: on the branch of state{<key>}; below the key the third atom must be a
    // non-empty key (the identifier) and the value, when present, a number or an array.
    static bool internalIsStateGranule(const Value& granule, std::string_view forTopLevelStateKey,
                                       std::optional<std::string>* uuid, Value* value);

    static bool shouldDeferFallbackSyncForGranules(const Array& granules);
};
