#include "activities/DeviceAnalytics.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

DeviceAnalytics& DeviceAnalytics::shared() {
    static DeviceAnalytics analytics;
    return analytics;
}

std::int64_t DeviceAnalytics::validateAnalytics() { return 0; }

void DeviceAnalytics::usedDeviceUUID(const std::optional<std::string>& deviceUUID, const Value& manifestParam, const Value& actionParams) {
    (void)actionParams;
    if (!deviceUUID || deviceUUID->empty()) {
        TovrinLogMessage(3, TovrinLogContextActivity, "usedDeviceUUID: no device identifier to count");
        return;
    }
    // Counting is not in this build: a valid use is accepted and not recorded.
    (void)manifestParam;
}
