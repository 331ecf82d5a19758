/*
 * Reads and writes what the program remembers about the loaded home's cloud standing. The sharing
 * flag and the permission pass through to the group settings, the permission as a small dictionary
 * that is turned back into a record on reading. The token goes to the keychain instead, and a read
 * that misses there tries two older places and passes what it finds through the setter. No copy is
 * held here, so each call goes to the stores.
 */
#include "config/TovrinConfigManager.h"

#include "config/TovrinConfiguration.h"
#include "foundation/KeychainHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace {

// Reading, storing and deleting build their query here so that they address the same keychain
// item.
Dictionary tovrinConfigManagerTokenQuery() {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, TovrinConfigManager::userAuthenticationTokenService}});
}

}  // namespace

bool TovrinConfigManager::isCurrentConfigShared() { return TovrinConfiguration::boolSettingForKey(TovrinSettingSharedConfig); }

void TovrinConfigManager::setCurrentConfigIsShared(bool shared) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "Setting isSharedConfig pref: %d", shared ? 1 : 0);
    TovrinConfiguration::setGroupSettingBool(shared, TovrinSettingSharedConfig);
}

void TovrinConfigManager::setCurrentConfigPermission(const std::optional<Dictionary>& preferencesForm) {
    if (preferencesForm) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "Setting currentConfigPermission: %@", *preferencesForm);
        TovrinConfiguration::setGroupSetting(*preferencesForm, TovrinSettingConfigPermission);
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "Clearing currentConfigPermission");
        TovrinConfiguration::removeSettingForKey(TovrinSettingConfigPermission);
    }
}

// Only the read, write and owner flags survive this conversion; names, customer id and the pending
// mark are not stored.
void TovrinConfigManager::setCurrentConfigPermission(const TovrinConfigPermission& permission) {
    setCurrentConfigPermission(permission.prefsDictionaryRepresentation());
}

TovrinConfigPermission TovrinConfigManager::currentConfigPermission() {
    const Value stored = TovrinConfiguration::settingForKey(TovrinSettingConfigPermission);
    // A missing value must be caught here, because the conversion below would turn it into a
    // record without rights and the user of an unshared home could not change it.
    if (!stored) return TovrinConfigPermission::localConfigPermission();
    return TovrinConfigPermission::permissionWithPrefsDictionary(stored);
}

std::optional<std::string> TovrinConfigManager::userAuthenticationToken() {
    if (std::optional<std::string> token = KeychainHelper::stringForQuery(tovrinConfigManagerTokenQuery())) return token;
    // Older installations kept the token in plain settings (the group's, or before that the
    // standard user defaults): it moves into the keychain on this read.
    std::optional<std::string> legacy = TovrinConfiguration::settingForKey(TovrinSettingUserAuthenticationToken).asString();
    if (!legacy) legacy = UserDefaults::standardUserDefaults().objectForKey(TovrinSettingUserAuthenticationToken).asString();
    if (!legacy || legacy->empty()) return std::nullopt;
    setUserAuthenticationToken(legacy);
    return legacy;
}

void TovrinConfigManager::setUserAuthenticationToken(const std::optional<std::string>& token) {
    if (token && !token->empty()) {
        KeychainHelper::setString(*token, tovrinConfigManagerTokenQuery());
    } else {
        Keychain::shared().deleteItems(tovrinConfigManagerTokenQuery());
    }
    // The old copies go when clearing too: one left behind would be found by the next read and
    // moved back into the keychain.
    if (TovrinConfiguration::settingForKey(TovrinSettingUserAuthenticationToken))
        TovrinConfiguration::removeSettingForKey(TovrinSettingUserAuthenticationToken);
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (defaults.objectForKey(TovrinSettingUserAuthenticationToken)) {
        defaults.removeObjectForKey(TovrinSettingUserAuthenticationToken);
        defaults.synchronize();
    }
}
