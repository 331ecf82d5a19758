#pragma once
// DeviceAnalytics: the local usage records of devices ("state"."da" of the document).
//
// Only the check that the configuration's migration pass calls exists in this build:
//   std::int64_t removed = DeviceAnalytics::shared().validateAnalytics();
// Usage is not recorded yet, so the check leaves "da" exactly as it is and reports 0 removals.

#include <cstdint>

class DeviceAnalytics {
public:
    static DeviceAnalytics& shared();
    // The number of stale usage entries removed.
    std::int64_t validateAnalytics();

private:
    DeviceAnalytics() = default;
};
