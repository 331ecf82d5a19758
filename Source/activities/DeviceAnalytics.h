#pragma once
// DeviceAnalytics: the local usage records of devices ("state"."da" of the document).
//
// Only the check that the configuration's migration pass calls exists in this build:
//   std::int64_t removed = DeviceAnalytics::shared().validateAnalytics();
// Usage is not recorded yet, so the check leaves "da" exactly as it is and reports 0 removals;
// usedDeviceUUID logs the bad-input case and otherwise only logs at level 5 that it is not counted.

#include <cstdint>
#include <string_view>

#include "platform/Value.h"

class DeviceAnalytics {
public:
    static DeviceAnalytics& shared();
    // The number of stale usage entries removed.
    std::int64_t validateAnalytics();
    // One use of a device (manifest parameter nil when none); an empty identifier is a caller's fault.
    void usedDeviceUUID(std::string_view deviceUUID, const Value& manifestParam, const Value& actionParams);

private:
    DeviceAnalytics() = default;
};
