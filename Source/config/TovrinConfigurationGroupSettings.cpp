/*
 * Reads and writes single settings in the standard user defaults and keeps two of them,
 * diagnostics and sync, in atomics so that repeated questions need not go back to the store. A
 * flag's first reader fills its atomic through cacheFirstRead; its setter writes the setting and
 * then overwrites the atomic. A static object also hands the log its host, which answers from
 * these flags and the application class. The time zone name is worked out from the environment and
 * system files.
 */
#include "config/TovrinConfiguration.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// -1 until first read, then 0 or 1. The diagnostics flag lives in TovrinLogGate, next to the
// logging switch, so that the log call can test it inline.
std::atomic<int> cachedSyncFlag{-1};

// Stores the first value read unless a setter got there first; answers the value that holds.
bool cacheFirstRead(std::atomic<int>& cache, bool value) {
    // If a reader read false while a setter stored 1, the exchange fails and loads that 1 into
    // expected, so the answer is true and the setter's value stays.
    int expected = -1;
    if (cache.compare_exchange_strong(expected, value ? 1 : 0)) return value;
    return expected > 0;
}

bool isEmptyKey(std::string_view key, const char* operation) {
    if (!key.empty()) return false;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%s: error: missing settingKey", operation);
    DebugBreak::debugBreak();
    return true;
}

// The log's questions, answered from the group settings and the application's identity; installed
// when the program starts, so that the log's first line already reads the setting.
class ConfigurationLogHost final : public TovrinLogHost {
public:
    bool collectingDiagnostics() override { return TovrinConfiguration::collectingDiagnostics(); }
    bool isWidget() const override {
        const TovrinApplication& application = TovrinApplication::shared();
        return application.appClass() == TovrinAppClass::widget && !application.genDB();
    }
    bool hostsWidget() const override {
        const TovrinApplication& application = TovrinApplication::shared();
        return application.appClass() == TovrinAppClass::widgetHost && !application.genDB();
    }
};

ConfigurationLogHost configurationLogHost;
// The comma expression runs setHost during static initialization and yields true for the constant.
// It must stay below configurationLogHost, because objects in one file are constructed in order of
// definition.
[[maybe_unused]] const bool configurationLogHostInstalled = (TovrinLog::setHost(&configurationLogHost), true);

}  // namespace

UserDefaults& TovrinConfiguration::tovrinUserDefaults() { return UserDefaults::standardUserDefaults(); }

Value TovrinConfiguration::settingForKey(std::string_view key) {
    if (isEmptyKey(key, "settingForKey")) return Value();
    return tovrinUserDefaults().objectForKey(key);
}

bool TovrinConfiguration::boolSettingForKey(std::string_view key) {
    if (isEmptyKey(key, "boolSettingForKey")) return false;
    return tovrinUserDefaults().boolForKey(key);
}

bool TovrinConfiguration::setGroupSetting(const Value& value, std::string_view key, std::string* problem) {
    if (isEmptyKey(key, "setGroupSetting")) return true;
    // A value that tests false means removal, so callers need no separate path to clear a key.
    if (!value) return removeSettingForKey(key, problem);
    UserDefaults& defaults = tovrinUserDefaults();
    defaults.setObject(value, key);
    return defaults.synchronize(problem);
}

void TovrinConfiguration::setGroupSettingBool(bool value, std::string_view key) {
    if (isEmptyKey(key, "setGroupSettingBool")) return;
    UserDefaults& defaults = tovrinUserDefaults();
    defaults.setBool(value, key);
    defaults.synchronize();
}

bool TovrinConfiguration::removeSettingForKey(std::string_view key, std::string* problem) {
    if (isEmptyKey(key, "removeSettingForKey")) return true;
    UserDefaults& defaults = tovrinUserDefaults();
    defaults.removeObjectForKey(key);
    return defaults.synchronize(problem);
}

bool TovrinConfiguration::collectingDiagnostics() {
    // With logging off the answer is false and nothing is cached; the setting is read at the first
    // call after logging is on.
    if (!TovrinLog::isEnabled()) return false;
    const int cached = TovrinLogGate::diagnostics.load(std::memory_order_relaxed);
    if (cached >= 0) return cached > 0;
    return cacheFirstRead(TovrinLogGate::diagnostics, boolSettingForKey(TovrinSettingDiagnostics));
}

void TovrinConfiguration::setCollectDiagnostics(bool collect) {
    setGroupSettingBool(collect, TovrinSettingDiagnostics);
    // The store is unconditional, so it replaces an older value that a concurrent first read may
    // have cached.
    TovrinLogGate::diagnostics.store(collect ? 1 : 0, std::memory_order_relaxed);
}

bool TovrinConfiguration::tovrinSyncActive() {
    // An agent counts as active whatever the setting or the cache holds.
    if (TovrinApplication::shared().isTovrinAgent()) return true;
    const int cached = cachedSyncFlag.load(std::memory_order_relaxed);
    if (cached >= 0) return cached > 0;
    if (settingForKey(TovrinSettingSync)) return cacheFirstRead(cachedSyncFlag, boolSettingForKey(TovrinSettingSync));
    // With no setting stored, sync defaults to on, and that default is written so later runs find
    // it.
    setTovrinSync(true);
    return true;
}

void TovrinConfiguration::setTovrinSync(bool active) {
    setGroupSettingBool(active, TovrinSettingSync);
    cachedSyncFlag.store(active ? 1 : 0, std::memory_order_relaxed);
}

std::string TovrinConfiguration::timeZone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // A TZ of ":/usr/share/zoneinfo/Europe/Paris" loses its colon, then the 11 characters
        // before "zoneinfo/" and the 9 of that marker, leaving "Europe/Paris". A value without the
        // marker is returned as it stands.
        std::string name(tz[0] == ':' ? tz + 1 : tz);
        if (const auto at = name.find("zoneinfo/"); at != std::string::npos) name.erase(0, at + 9);
        if (!name.empty()) return name;
    }
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. It gives
    // -1 when the path is no symbolic link, and the text file is tried next.
    if (const ssize_t length = readlink("/etc/localtime", target, sizeof target - 1); length > 0) {
        const std::string path(target, static_cast<std::size_t>(length));
        if (const auto at = path.find("zoneinfo/"); at != std::string::npos) return path.substr(at + 9);
    }
    std::ifstream file("/etc/timezone");
    std::string name;
    if (std::getline(file, name) && !name.empty()) return name;
    return "UTC";
}

void TovrinConfiguration::setTimeZone(std::string_view name) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "setTimeZone: %@", name);
}

void TovrinConfiguration::resetCachedFlagsForTesting() {
    // -1 makes the next question read the stored setting again.
    TovrinLogGate::diagnostics.store(-1);
    cachedSyncFlag.store(-1);
}
