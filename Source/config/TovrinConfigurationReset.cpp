// The configuration reset: an empty home under a new or adopted identifier.
//
// Nothing of the old home is lost before the new one is on disk: "Tovrin.plist" is not deleted
// up front but replaced by the atomic write of the new document, and the old home's own files
// (room images, channel favourites, user codes, the legacy remotes file) go only after that
// write. A crash in the middle leaves the old home whole or the new one. The new home of a start
// that found nothing to load removes none of them: a damaged "Tovrin.plist" says nothing about the
// user's other files. Readers holding the old published document keep it unchanged: the new
// document is built beside it and published in one step.
//
// Services are restarted only when they were running, on the ports they were serving, so that a
// reset before start-up (or in a test) starts nothing.

#include <cstdint>
#include <mutex>
#include <optional>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace {

constexpr std::int64_t kHostingApplicationClass = 1;
constexpr std::int64_t kHubApplicationClass = 2;

// Keys of the old home that never survive a reset.
constexpr const char* resetRemovedKeys[] = {
    "lastActivities", "powerToggleState", "activityToggleState", "deviceFeedbacks", "state",      "hueUsername",
    "triggers",       "remoteAccess",     "homeName",            "homeDescription", "homeLatitude", "homeLongitude",
    "triggeragent",   "guideDefaults",    "dacpDNSGUID",         "dacpPairID",      "slogin",
};

}  // namespace

void TovrinConfiguration::resetConfigurationAdoptHome(const std::optional<std::string>& home, bool preserveCaches, bool logout,
                                                       bool keepFiles) {
    TovrinApplication& application = TovrinApplication::shared();
    ConfigurationSyncHost& sync = ConfigurationSyncHost::current();
    ConfigurationRemoteAccess& remoteAccess = ConfigurationRemoteAccess::current();
    ConfigurationGranules& granules = ConfigurationGranules::current();
    ConfigurationCodeSets& codeSets = ConfigurationCodeSets::current();
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    const std::optional<ConfigurationSyncHost::WebServicePorts> webServicePorts = sync.runningWebServicePorts();
    const bool wasListening = sync.isListening();

    if (!preserveCaches && !keepFiles) codeSets.resetDatabaseLocation();
    ConfigurationGuides::current().resetPersistentCaches();

    {
        MutableArray clients = application.syncClients();
        std::lock_guard lock(arrayLock(clients));
        clients.removeAllObjects();
    }
    if (logout) remoteAccess.logOutOfCloudAccount(true);

    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "resetConfigurationAdoptHome: removing remote access credentials");
    removeRemoteAccessCredentials();

    // The cloud home's settings; the rest of its cloud state is forgotten by those who keep it, told
    // once the new home is loaded (TovrinConfigurationDidResetNotification).
    TovrinConfigManager::setCurrentConfigIsShared(false);
    TovrinConfigManager::setCurrentConfigPermission(std::nullopt);
    TovrinConfigManager::setUserAuthenticationToken(std::nullopt);

    ConfigurationActivities::current().resetActivityControllers();
    if (!defaults.boolForKey("mastermode")) remoteAccess.closeConnections();

    const bool agent = application.isTovrinAgent();
    MutableDictionary document = MutableDictionary::make();
    if (agent) {
        remoteAccess.logOutOfCloudAccount(false);
        sync.stopWebService();
        if (!keepFiles) remoteAccess.clearAgentCertificate();
    } else {
        // A shallow copy of the published snapshot: removing its top-level keys leaves the
        // snapshot, which other threads may still be reading, as it was.
        document = tovrinData().mutableCopy();
    }
    for (const char* key : resetRemovedKeys) document.removeObjectForKey(key);
    document.setObject(currentVersion, "version");
    document.setObject(home.value_or(stringWithUUID()), "home");
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "resetConfiguration: assigned new Home UUID %@", document.objectForKey("home"));
    document.setObject(0, "sync");
    document.setObject(MutableDictionary::make({{"enabled", true}}), "remoteAccess");
    document.setObject(MutableArray::make(), "rooms");

    // Published in one step with the change counter started over: no reader ever sees no home.
    updateTovrinData(document, true);

    NotificationCenter::defaultCenter().postNotificationName(TovrinConfigurationDidResetNotification, Value(),
                                                             Dictionary::make({{"home", document.objectForKey("home")}}));

    for (const char* key : {TovrinSettingLastRoom, "hkuuids", "hkuuidc"}) removeSettingForKey(key);
    defaults.removeObjectForKey("lcsid");
    defaults.removeObjectForKey("lchs");
    if (application.appClass() == kHostingApplicationClass) {
        application.setTovrinAgent(false);
        defaults.setBool(false, "mastermode");
        defaults.setBool(false, "softagent");
    } else if (application.appClass() == kHubApplicationClass) {
        defaults.setBool(true, "mastermode");
    }
    defaults.synchronize();

    if (TovrinConfigurationDelegate* owner = delegate()) owner->resetConfigurationAdoptHome(home);

    // Replaces the old "Tovrin.plist" atomically; a failed write is logged by the save and retried
    // by the writer, and the reset goes on.
    saveConfig();
    if (!keepFiles) {
        granules.removeStoredImages(application.settingsDirectory());
        sync.forgetFavorites();
        codeSets.removeUserCodes();
        ConfigurationRemotes::current().resetLegacyRemotes();
    }

    application.updatedRooms();
    if (webServicePorts) sync.startWebServiceOnPorts(*webServicePorts);
    const bool syncActive = tovrinSyncActive();
    if (syncActive && wasListening) {
        // Started again, so that the old home's visible devices are forgotten.
        sync.stopListener();
        sync.startListener();
    }
    if (agent) sync.sendAnnounce(false);
    // Until a handset gives it a configuration, a new home announces itself with the wildcard home.
    if (syncActive) sync.setAnyHome(!home.has_value());
}
