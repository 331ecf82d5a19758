#include "sync/TovrinSync.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

bool TovrinSync::activateConfigurationData(const Bytes& data, bool rejectEmpty) {
    TovrinLogMessage(1, TovrinLogContextSync,
                     "activateConfigurationData: cannot activate a configuration package of %lu bytes (rejectEmpty %d): "
                     "handset sync is not available",
                     static_cast<unsigned long>(data.size()), rejectEmpty);
    return false;
}
