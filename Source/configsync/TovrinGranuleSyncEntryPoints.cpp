#include "configsync/TovrinGranuleSyncEntryPoints.h"

#include "configsync/TovrinGranule.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/UserDefaults.h"

void TovrinGranuleSyncEntryPoints::syncGranules(const Array& granules) {
    if (!granules.empty()) TovrinGranule::persistItemGranules(granules);
}

void TovrinGranuleSyncEntryPoints::syncGranules(const Array& granules, std::uint64_t options) {
    if (options == 0) return syncGranules(granules);
    // Both requests ask the hub to check a handset's copy: the hub itself has nobody to ask.
    const auto sendable = [&granules](const char* request) {
        if (TovrinGranule::isServerDevice()) {
            TovrinLogMessage(0, TovrinLogContextGranules, "syncGranules: %s: method called by server code!", request);
            return false;
        }
        if (granules.empty()) {
            TovrinLogMessage(1, TovrinLogContextGranules, "syncGranules: %s: missing granules", request);
            return false;
        }
        return true;
    };
    if ((options & TovrinGranuleSyncOptionRestore) && sendable("restore")) TovrinGranule::restoreClientItemGranules(granules);
    if ((options & TovrinGranuleSyncOptionValidate) && sendable("validate")) TovrinGranule::validateClientItemGranules(granules);
}

namespace {

void logAt(int level, std::string_view message) { TovrinLogMessage(level, TovrinLogContextGranules, message); }

bool isWidgetExtension() { return TovrinApplication::shared().appClass() == TovrinGranule::appClassWidget; }

void announce(const Array& granules, const Value& configSyncId) {
    TovrinGranule::postLocalNotificationWithUserInfo(Dictionary::make(
        {{TovrinConfigDidChangeUserInfoConfigSyncId, configSyncId}, {TovrinConfigDidChangeUserInfoItemGranules, granules}}));
}

}  // namespace

void TovrinGranuleSyncEntryPoints::applyGranules(const Array& granules) {
    if (!TovrinGranule::isServerDevice()) {
        logAt(0, "applyGranules: method called by client code!");
        DebugBreak::debugBreak();
        return;
    }
    if (granules.empty()) return logAt(1, "applyGranules: missing granules");
    TovrinGranule::internalApplyGranules(granules);
    TovrinGranule::locallyApplyIncrementedConfigSyncId();
    announce(granules, TovrinGranule::currentConfigSyncId());
}

void TovrinGranuleSyncEntryPoints::applyGranules(const std::optional<Array>& granules, const std::optional<Array>& hubHashSet,
                                                 const Value& configSyncId) {
    if (TovrinGranule::isServerDevice()) {
        logAt(0, "applyGranules: method called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    if (!configSyncId.isNumber() || configSyncId.isBoolean()) return logAt(1, "applyGranules: missing config sync id");
    std::optional<Array> confirmedHashSet;
    bool applied = false;
    if (granules && !granules->empty()) {
        const Array before = TovrinGranule::hashSetForGranules(*granules).value_or(Array::make());
        const Array last = TovrinGranule::lastConfigHashSet().value_or(Array::make());
        if (hubHashSet && !before.empty() && TovrinGranule::hashSet(*hubHashSet, before)) {
            TovrinLogMessage(5, TovrinLogContextGranules, "applyGranules: skipping %lu granule(s) for config sync id %@",
                             static_cast<unsigned long>(granules->count()), configSyncId.description());
            confirmedHashSet = TovrinGranule::hashSetByMergingHashSet(last, before);
        } else {
            TovrinLogMessage(5, TovrinLogContextGranules, "applyGranules: applying %lu granule(s) for config sync id %@",
                             static_cast<unsigned long>(granules->count()), configSyncId.description());
            TovrinGranule::internalApplyGranules(*granules);
            applied = true;
            const Array after = TovrinGranule::hashSetForGranules(*granules).value_or(Array::make());
            confirmedHashSet = TovrinGranule::hashSetByMergingHashSet(last, after);
        }
    } else if (hubHashSet) {
        logAt(2, "applyGranules: no granules present, ignoring optional hash set");
    }
    locallyApplyConfigSyncId(configSyncId);
    confirmLastConfigSyncId(configSyncId);
    if (confirmedHashSet && !confirmedHashSet->empty()) confirmLastConfigHashSet(*confirmedHashSet);
    if (applied) announce(*granules, configSyncId);
}

void TovrinGranuleSyncEntryPoints::rejectGranules(const Array& granules) {
    for (const Value& granule : granules) TovrinGranule::logGranule(granule, TovrinGranule::applicationStateRejected);
}

void TovrinGranuleSyncEntryPoints::applyWidgetGranules(const Array& granules) {
    if (TovrinGranule::isServerDevice()) {
        logAt(0, "applyWidgetGranules: called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    if (!granules.empty()) TovrinGranule::internalApplyGranules(granules);
}

void TovrinGranuleSyncEntryPoints::replayWidgetConfigChanges() {
    if (const std::optional<Array> queued = TovrinGranule::getWidgetSyncItemGranules(); queued && !queued->empty())
        TovrinGranule::internalApplyGranules(*queued);
}

void TovrinGranuleSyncEntryPoints::locallyApplyConfigSyncId(const Value& configSyncId) {
    if (!configSyncId) return logAt(1, "locallyApplyConfigSyncId: missing config sync id");
    TovrinConfiguration::shared().saveConfigSyncId(configSyncId);
}

void TovrinGranuleSyncEntryPoints::confirmLastConfigSyncId(const Value& configSyncId) {
    if (!configSyncId) {
        logAt(1, "confirmLastConfigSyncId: missing config sync id");
        DebugBreak::debugBreak();
        return;
    }
    if (TovrinGranule::isServerDevice()) {
        logAt(0, "confirmLastConfigSyncId: method called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(configSyncId, TovrinGranule::defaultsLastConfigSyncId);
    defaults.synchronize();
}

void TovrinGranuleSyncEntryPoints::confirmLastConfigHashSet(const Array& hashSet) {
    if (hashSet.empty()) {
        logAt(1, "confirmLastConfigHashSet: missing hash set");
        DebugBreak::debugBreak();
        return;
    }
    if (TovrinGranule::isServerDevice()) {
        logAt(0, "confirmLastConfigHashSetForGranules: method called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(hashSet, TovrinGranule::defaultsLastConfigHashSet);
    defaults.synchronize();
}

void TovrinGranuleSyncEntryPoints::loginSync() {
    if (TovrinGranule::isServerDevice()) return logAt(2, "loginSync: ignoring login sync from server device");
    if (isWidgetExtension()) return stateSync();
    const std::optional<Array> offline = TovrinGranule::getOfflineSyncItemGranules();
    if (offline && !offline->empty()) {
        TovrinGranule::flushOfflineSyncRingBuffer();
        TovrinGranule::persistItemGranules(*offline, true);
        return;
    }
    manualSync();
}

void TovrinGranuleSyncEntryPoints::manualSync() {
    if (TovrinGranule::isServerDevice()) return logAt(2, "manualSync: ignoring manual sync from server device");
    if (const std::optional<Array> all = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll); all && !all->empty()) {
        UserDefaults& defaults = UserDefaults::standardUserDefaults();
        defaults.setObject(*all, TovrinGranule::defaultsLastConfigHashSet);
        defaults.synchronize();
    }
    TovrinGranule::internalManualSync();
}

void TovrinGranuleSyncEntryPoints::stateSync() {
    if (!isWidgetExtension()) return logAt(2, "stateSync: ignoring state sync from non-extension device");
    TovrinGranule::internalStateSync();
}
