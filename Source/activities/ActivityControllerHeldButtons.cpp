#include "activities/ActivityController.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void ActivityController::buttonRepeatTimer(Timer* timer) {
    (void)timer;
    TovrinLogMessage(5, TovrinLogContextActivity, "buttonRepeatTimer: not in this build");
}
