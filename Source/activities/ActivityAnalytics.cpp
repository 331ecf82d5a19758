#include "activities/ActivityAnalytics.h"

ActivityAnalytics& ActivityAnalytics::shared() {
    static ActivityAnalytics analytics;
    return analytics;
}

std::int64_t ActivityAnalytics::validateAnalytics() { return 0; }
