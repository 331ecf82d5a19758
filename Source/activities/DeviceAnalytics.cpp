#include "activities/DeviceAnalytics.h"

DeviceAnalytics& DeviceAnalytics::shared() {
    static DeviceAnalytics analytics;
    return analytics;
}

std::int64_t DeviceAnalytics::validateAnalytics() { return 0; }
