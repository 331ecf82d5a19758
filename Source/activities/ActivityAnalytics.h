#pragma once
// ActivityAnalytics: the local usage records of activities ("state"."aa" of the document).
//
// Only the check that the configuration's migration pass calls exists in this build:
//   std::int64_t removed = ActivityAnalytics::shared().validateAnalytics();
// Usage is not recorded yet, so the check leaves "aa" exactly as it is and reports 0 removals.

#include <cstdint>

class ActivityAnalytics {
public:
    static ActivityAnalytics& shared();
    // The number of stale usage entries removed.
    std::int64_t validateAnalytics();

private:
    ActivityAnalytics() = default;
};
