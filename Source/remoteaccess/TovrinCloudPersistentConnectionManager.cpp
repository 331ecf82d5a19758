#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

TovrinCloudPersistentConnectionManager::TovrinCloudPersistentConnectionManager() {
    TovrinLogMessage(3, TovrinLogContextCloud, "TovrinCloudPersistentConnectionManager: cloud connection not available in this build");
}
