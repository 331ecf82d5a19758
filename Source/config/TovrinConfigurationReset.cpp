// The configuration reset: an empty home under a new or adopted identifier.
//
// Per-home stores of subsystems not part of this build (channel favourites, the code-set database
// caches, listings caches, user codes, legacy remotes, the cloud account) have nothing to clear.

#include <filesystem>
#include <mutex>
#include <system_error>

#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranulePaths.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/UserDefaults.h"

namespace {

// Keys of the old home that never survive a reset.
constexpr const char* resetRemovedKeys[] = {
    "lastActivities", "powerToggleState", "activityToggleState", "deviceFeedbacks", "state",      "hueUsername",
    "triggers",       "remoteAccess",     "homeName",            "homeDescription", "homeLatitude", "homeLongitude",
    "triggeragent",   "guideDefaults",    "dacpDNSGUID",         "dacpPairID",      "slogin",
};

void removeIgnoringErrors(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

void TovrinConfiguration::resetConfigurationAdoptHome(const std::optional<std::string>& home, bool preserveCaches, bool logout) {
    (void)preserveCaches;  // no cache of this build belongs to a home
    (void)logout;          // no cloud account in this build
    TovrinApplication& application = TovrinApplication::shared();
    const std::filesystem::path settings = application.settingsDirectory();
    removeIgnoringErrors(configurationFilePath());
    removeIgnoringErrors(settings / TovrinGranuleImagesDirectoryName);

    {
        MutableArray clients = application.syncClients();
        std::lock_guard lock(arrayLock(clients));
        clients.removeAllObjects();
    }

    TovrinLogMessage(3, TovrinLogContextDefault, "resetConfigurationAdoptHome: removing remote access credentials");
    ActivityControllerManager::shared().reset();

    const bool agent = application.isTovrinAgent();
    MutableDictionary document = agent ? MutableDictionary::make() : tovrinData().mutableCopy();
    for (const char* key : resetRemovedKeys) document.removeObjectForKey(key);
    document.setObject(currentVersion, "version");
    document.setObject(home.value_or(stringWithUUID()), "home");
    TovrinLogMessage(3, TovrinLogContextDefault, "resetConfiguration: assigned new Home UUID %@", document.objectForKey("home"));
    document.setObject(0, "sync");
    document.setObject(MutableDictionary::make({{"enabled", true}}), "remoteAccess");
    document.setObject(MutableArray::make(), "rooms");

    // Installing nothing first starts the change counter over.
    setCurrentTovrinData(Value());
    updateTovrinData(document);

    for (const char* key : {TovrinSettingLastRoom, "hkuuids", "hkuuidc"}) removeSettingForKey(key);
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.removeObjectForKey("lcsid");
    defaults.removeObjectForKey("lchs");
    if (application.appClass() == 1) {
        application.setTovrinAgent(false);
        defaults.setBool(false, "mastermode");
        defaults.setBool(false, "softagent");
    } else if (application.appClass() == 2) {
        defaults.setBool(true, "mastermode");
    }
    defaults.synchronize();

    if (TovrinConfigurationDelegate* owner = delegate()) owner->resetConfigurationAdoptHome(home);
    saveConfig();
}
