#include "codesets/TovrinCodeSetMonitor.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void TovrinCodeSetMonitor::updateMissingCodeSets() {
    TovrinLogMessage(2, TovrinLogContextCodeSets,
                     "updateMissingCodeSets: the code-set database is not available in this build; nothing fetched");
}
