#pragma once
// TovrinConfigManager: the settings of the loaded home that say how it stands with the cloud homes
// of the account, kept as group settings so that they persist across runs (the list of homes, the
// switch and sharing are configsync's TovrinConfigHomes):
//   TovrinConfigManager::isCurrentConfigShared()   the loaded home is a cloud home shared with this
//                                                   user: the boolean group setting "sharedConfig"
//   TovrinConfigManager::setCurrentConfigIsShared(false);
//   TovrinConfigManager::setCurrentConfigPermission(std::nullopt);   "perm" (nothing removes it)
//   TovrinConfigManager::currentConfigPermission().canWrite()        the user may change the home
//   TovrinConfigManager::setUserAuthenticationToken(std::nullopt);   nothing or "" removes it
// The token is a credential: it lives in the keychain (service "Tovrin User Authentication Token",
// a file only its owner reads) and is never logged. Older installations kept it as the setting
// "uat" (group settings or standard user defaults); it moves into the keychain on the first read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/TovrinConfigPermission.h"
#include "platform/Error.h"
#include "platform/Value.h"

inline constexpr const char* TovrinSettingSharedConfig = "sharedConfig";          // boolean
inline constexpr const char* TovrinSettingConfigPermission = "perm";              // {"read", "write", "owner"}
inline constexpr const char* TovrinSettingUserAuthenticationToken = "uat";        // string, older installations only

// Posted by the configuration reset (TovrinConfiguration::resetConfigurationAdoptHome) on its thread,
// once the empty home is loaded and the settings above are cleared: whoever keeps more of the old
// home's cloud state (the hub's connection details, a cloud sync under way, the customers the cloud
// may relay) forgets it. User info {"home": the new home's identifier}.
inline constexpr const char* TovrinConfigurationDidResetNotification = "tovrinConfigurationDidReset";

class TovrinConfigManager {
public:
    static bool isCurrentConfigShared();
    static void setCurrentConfigIsShared(bool shared);
    // The permission in its preferences form; nothing clears it.
    static void setCurrentConfigPermission(const std::optional<Dictionary>& preferencesForm);
    static void setCurrentConfigPermission(const TovrinConfigPermission& permission);
    // The stored "perm", or the local permission (every right) of a home never shared. A stored
    // value that is not a dictionary grants nothing.
    static TovrinConfigPermission currentConfigPermission();
    static constexpr const char* userAuthenticationTokenService = "Tovrin User Authentication Token";
    static std::optional<std::string> userAuthenticationToken();
    static void setUserAuthenticationToken(const std::optional<std::string>& token);
};
