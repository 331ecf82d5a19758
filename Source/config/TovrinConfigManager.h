#pragma once
// TovrinConfigManager: the cloud homes of the account (list, switch, share). Only the settings of
// the loaded home exist in this build, kept as group settings so that they persist across runs:
//   TovrinConfigManager::isCurrentConfigShared()   the loaded home is a cloud home shared with this
//                                                   user: the boolean group setting "sharedConfig"
//   TovrinConfigManager::setCurrentConfigIsShared(false);
//   TovrinConfigManager::setCurrentConfigPermission(std::nullopt);   "perm" (nothing removes it)
//   TovrinConfigManager::currentConfigPermission().canWrite()        the user may change the home
//   TovrinConfigManager::setUserAuthenticationToken(std::nullopt);   "uat" (nothing or "" removes it)
// The token is a credential: it is never logged.

#include <optional>
#include <string>

#include "config/TovrinConfigPermission.h"
#include "platform/Value.h"

inline constexpr const char* TovrinSettingSharedConfig = "sharedConfig";          // boolean
inline constexpr const char* TovrinSettingConfigPermission = "perm";              // {"read", "write", "owner"}
inline constexpr const char* TovrinSettingUserAuthenticationToken = "uat";        // string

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
    // The group setting, or else a token older installations kept in the standard user defaults,
    // which moves into the group setting on this read.
    static std::optional<std::string> userAuthenticationToken();
    static void setUserAuthenticationToken(const std::optional<std::string>& token);
};
