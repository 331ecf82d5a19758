#include "activities/ActivityAnalytics.h"

#include <string>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

void notRecorded(const char* use, std::string_view activityUUID) {
    TovrinLogMessage(5, TovrinLogContextDefault, "ActivityAnalytics %@ %@: not in this build", use, std::string(activityUUID));
}

}  // namespace

ActivityAnalytics& ActivityAnalytics::shared() {
    static ActivityAnalytics analytics;
    return analytics;
}

std::int64_t ActivityAnalytics::validateAnalytics() { return 0; }

void ActivityAnalytics::popupActivity(std::string_view activityUUID) { notRecorded("popupActivity", activityUUID); }
void ActivityAnalytics::toggleActivity(std::string_view activityUUID) { notRecorded("toggleActivity", activityUUID); }
void ActivityAnalytics::startActivity(std::string_view activityUUID) { notRecorded("startActivity", activityUUID); }
void ActivityAnalytics::stopActivity(std::string_view activityUUID) { notRecorded("stopActivity", activityUUID); }
void ActivityAnalytics::actionActivity(std::string_view activityUUID) { notRecorded("actionActivity", activityUUID); }
void ActivityAnalytics::systemOffActivity(std::string_view activityUUID) { notRecorded("systemOffActivity", activityUUID); }
