#include "config/TovrinConfigManager.h"

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/UserDefaults.h"

bool TovrinConfigManager::isCurrentConfigShared() { return TovrinConfiguration::boolSettingForKey(TovrinSettingSharedConfig); }

void TovrinConfigManager::setCurrentConfigIsShared(bool shared) {
    TovrinLogMessage(3, TovrinLogContextCloud, "Setting isSharedConfig pref: %d", shared ? 1 : 0);
    TovrinConfiguration::setGroupSettingBool(shared, TovrinSettingSharedConfig);
}

void TovrinConfigManager::setCurrentConfigPermission(const std::optional<Dictionary>& preferencesForm) {
    if (preferencesForm) {
        TovrinLogMessage(3, TovrinLogContextCloud, "Setting currentConfigPermission: %@", *preferencesForm);
        TovrinConfiguration::setGroupSetting(*preferencesForm, TovrinSettingConfigPermission);
    } else {
        TovrinLogMessage(3, TovrinLogContextCloud, "Clearing currentConfigPermission");
        TovrinConfiguration::removeSettingForKey(TovrinSettingConfigPermission);
    }
}

void TovrinConfigManager::setCurrentConfigPermission(const TovrinConfigPermission& permission) {
    setCurrentConfigPermission(permission.prefsDictionaryRepresentation());
}

TovrinConfigPermission TovrinConfigManager::currentConfigPermission() {
    const Value stored = TovrinConfiguration::settingForKey(TovrinSettingConfigPermission);
    if (!stored) return TovrinConfigPermission::localConfigPermission();
    return TovrinConfigPermission::permissionWithPrefsDictionary(stored);
}

std::optional<std::string> TovrinConfigManager::userAuthenticationToken() {
    if (std::optional<std::string> token = TovrinConfiguration::settingForKey(TovrinSettingUserAuthenticationToken).asString()) {
        return token;
    }
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    std::optional<std::string> legacy = defaults.objectForKey(TovrinSettingUserAuthenticationToken).asString();
    if (!legacy) return std::nullopt;
    TovrinConfiguration::setGroupSetting(Value(*legacy), TovrinSettingUserAuthenticationToken);
    defaults.removeObjectForKey(TovrinSettingUserAuthenticationToken);
    defaults.synchronize();
    return legacy;
}

void TovrinConfigManager::setUserAuthenticationToken(const std::optional<std::string>& token) {
    if (token && !token->empty()) {
        TovrinConfiguration::setGroupSetting(Value(*token), TovrinSettingUserAuthenticationToken);
    } else {
        TovrinConfiguration::removeSettingForKey(TovrinSettingUserAuthenticationToken);
    }
    // The legacy copy lives in the standard user defaults; where the group settings are that same
    // store, removing it would remove the token just written.
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (&defaults != &TovrinConfiguration::tovrinUserDefaults() && defaults.objectForKey(TovrinSettingUserAuthenticationToken)) {
        defaults.removeObjectForKey(TovrinSettingUserAuthenticationToken);
        defaults.synchronize();
    }
}
