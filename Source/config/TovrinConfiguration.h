#pragma once
// TovrinConfiguration: the home configuration and the settings around it.
//
// Group settings: small persistent settings kept outside the configuration document, in the
// process's user defaults, so they are neither synchronised to handsets nor part of a package.
//   TovrinConfiguration::setGroupSettingBool(true, TovrinSettingDiagnostics);
//   Value room = TovrinConfiguration::settingForKey(TovrinSettingLastRoom);
// Every setter synchronises the store at once. An empty key is a programming error: it is logged,
// the debug hook is called, and nothing is read or written.
//
// Process flags, answered from a cached value after their first read; only their setters change
// the cached value (a change made directly in the store is seen after a restart):
//   collectingDiagnostics()   the log writes only while this is true (and logging is enabled)
//   tovrinSyncActive()        handset sync is active: always on the hub; elsewhere the "sync"
//                             setting, true when never set

#include <string>
#include <string_view>

#include "platform/UserDefaults.h"
#include "platform/Value.h"

// Group-setting keys used by more than one subsystem.
inline constexpr const char* TovrinSettingDiagnostics = "diagnostics";  // boolean
inline constexpr const char* TovrinSettingSync = "sync";                // boolean
inline constexpr const char* TovrinSettingLastRoom = "lastRoom";        // string: uuid of the current room
inline constexpr const char* TovrinSettingCloudCredentials = "sl";      // dictionary

class TovrinConfiguration {
public:
    static UserDefaults& tovrinUserDefaults();
    static Value settingForKey(std::string_view key);
    static bool boolSettingForKey(std::string_view key);
    static void setGroupSetting(const Value& value, std::string_view key);  // nil removes the key
    static void setGroupSettingBool(bool value, std::string_view key);
    static void removeSettingForKey(std::string_view key);

    static bool collectingDiagnostics();
    static void setCollectDiagnostics(bool collect);
    static bool isDebugBuild() { return false; }
    static bool tovrinSyncActive();
    static void setTovrinSync(bool active);

    // The identifier of the system's local time zone ("Europe/Berlin"); the hub always uses it.
    static std::string timeZone();
    // Logs the request and changes nothing.
    static void setTimeZone(std::string_view name);

    // Forgets both cached process flags, so that the next read goes to the store again. For tests.
    static void resetCachedFlagsForTesting();
};
