#pragma once
// ActivityAnalytics: the local usage records of activities ("state"."aa" of the document).
//
// Only the check that the configuration's migration pass calls exists in this build:
//   std::int64_t removed = ActivityAnalytics::shared().validateAnalytics();
// Usage is not recorded yet, so the check leaves "aa" exactly as it is and reports 0 removals, and
// the usage reports of activity runs (popupActivity ... systemOffActivity, each taking the activity
// identifier) only log at level 5 that they are not recorded.

#include <cstdint>
#include <string_view>

class ActivityAnalytics {
public:
    static ActivityAnalytics& shared();
    // The number of stale usage entries removed.
    std::int64_t validateAnalytics();

    void popupActivity(std::string_view activityUUID);
    void toggleActivity(std::string_view activityUUID);
    void startActivity(std::string_view activityUUID);
    void stopActivity(std::string_view activityUUID);
    void actionActivity(std::string_view activityUUID);
    void systemOffActivity(std::string_view activityUUID);

private:
    ActivityAnalytics() = default;
};
