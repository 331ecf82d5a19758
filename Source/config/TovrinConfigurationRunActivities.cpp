/*
 * Running an activity by its UUID only writes a log line here: the parameters are ignored and
 * nothing starts.
 */
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void TovrinConfiguration::runActivityUUID(std::string_view uuid, const Value& actionParams) {
    (void)actionParams;
    TovrinLogMessage(5, TovrinLogContextActivity, "runActivityUUID: %@ not in this build", std::string(uuid));
}
