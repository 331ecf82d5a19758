#include "activities/DeviceAnalytics.h"

#include <string>

#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

DeviceAnalytics& DeviceAnalytics::shared() {
    static DeviceAnalytics analytics;
    return analytics;
}

std::int64_t DeviceAnalytics::validateAnalytics() { return 0; }

void DeviceAnalytics::usedDeviceUUID(std::string_view deviceUUID, const Value& manifestParam, const Value& actionParams) {
    (void)manifestParam;
    (void)actionParams;
    if (deviceUUID.empty()) {
        TovrinLogMessage(3, TovrinLogContextDefault, "usedDevice:manifestParam:withActionParams: bad params");
        DebugBreak::debugBreak();
        return;
    }
    TovrinLogMessage(5, TovrinLogContextDefault, "usedDeviceUUID %@: not in this build", std::string(deviceUUID));
}
