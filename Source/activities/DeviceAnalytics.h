#pragma once
// DeviceAnalytics: the local usage records of devices ("state"."da" of the document).
//
// Only the check that the configuration's migration pass calls exists in this build:
//   std::int64_t removed = DeviceAnalytics::shared().validateAnalytics();
//   DeviceAnalytics::shared().usedDeviceUUID(uuid, manifestParam, actionParams);
// Usage is not recorded yet, so the check leaves "da" exactly as it is and reports 0 removals.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class DeviceAnalytics {
public:
    static DeviceAnalytics& shared();
    // The number of stale usage entries removed.
    std::int64_t validateAnalytics();
    // One use of a device (and of one item of its hub manifest). Not recorded in this build; a use
    // without a device identifier is logged (level 3).
    void usedDeviceUUID(const std::optional<std::string>& deviceUUID, const Value& manifestParam, const Value& actionParams);

private:
    DeviceAnalytics() = default;
};
