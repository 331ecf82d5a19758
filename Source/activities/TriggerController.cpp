#include "activities/TriggerController.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void TriggerController::triggersChanged() {
    TovrinLogMessage(2, TovrinLogContextActivity, "triggersChanged: triggers are not run in this build; none armed");
}
