/*
 * Clears the process-wide state that granule tests share, at two depths: the sync memory alone, or
 * that together with pairing, transport, application role and current document. The wider reset
 * calls the narrower one, so whatever is added there is cleared by both.
 */
#include "support/GranuleSyncFixtures.h"

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "configsync/TovrinGranule.h"
#include "platform/UserDefaults.h"

void forgetGranuleSyncState() {
    UserDefaults::standardUserDefaults().removeObjectForKey("lchs");
    UserDefaults::standardUserDefaults().removeObjectForKey("lcsid");
    TovrinGranule::flushOfflineSyncRingBuffer();
}

void resetGranuleSyncTestRole() {
    TovrinGranule::setPairStateForTesting(std::nullopt);
    HubSyncConnection::setTransportForTesting(nullptr);
    TovrinApplication::shared().setTovrinAgent(false);
    TovrinApplication::shared().setAppClass(TovrinAppClass::hubAgent);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    forgetGranuleSyncState();
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
}
