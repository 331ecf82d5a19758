#pragma once
// TovrinConfigManager: the cloud homes of the account (list, switch, share). Only what the pair
// state needs exists in this build:
//   TovrinConfigManager::isCurrentConfigShared()   the loaded home is a cloud home shared with this
//                                                   user: the boolean group setting "sharedConfig"

inline constexpr const char* TovrinSettingSharedConfig = "sharedConfig";  // boolean

class TovrinConfigManager {
public:
    static bool isCurrentConfigShared();
};
