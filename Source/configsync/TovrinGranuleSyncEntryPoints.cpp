#include "configsync/TovrinGranuleSyncEntryPoints.h"

#include "configsync/TovrinGranule.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void TovrinGranuleSyncEntryPoints::syncGranules(const Array& granules) {
    if (!granules.empty()) TovrinGranule::persistItemGranules(granules);
}

void TovrinGranuleSyncEntryPoints::syncGranules(const Array& granules, std::uint64_t options) {
    if (options == 0) return syncGranules(granules);
    // Both requests ask the hub to check a handset's copy: the hub itself has nobody to ask.
    const auto sendable = [&granules](const char* request) {
        if (TovrinGranule::isServerDevice()) {
            TovrinLogMessage(0, TovrinLogContextGranules, "syncGranules: %s: method called by server code!", request);
            return false;
        }
        if (granules.empty()) {
            TovrinLogMessage(1, TovrinLogContextGranules, "syncGranules: %s: missing granules", request);
            return false;
        }
        return true;
    };
    if ((options & TovrinGranuleSyncOptionRestore) && sendable("restore")) TovrinGranule::restoreClientItemGranules(granules);
    if ((options & TovrinGranuleSyncOptionValidate) && sendable("validate")) TovrinGranule::validateClientItemGranules(granules);
}
