/*
 * Moves configuration changes between the hub and its handsets and leaves the applying, storing
 * and sending of granules to TovrinGranule. What it adds is the order of the steps: granules are
 * applied first, then the sync id is recorded, and the notification goes out last, so its
 * observers find the new state in place. A handset also keeps in its user defaults the last sync
 * id and hash set it confirmed, and the hash set is the base for the next merge. A whole
 * configuration passes a should... check and then the matching apply... call, which does not
 * repeat that check, so the caller must ask first.
 */
#include "configsync/TovrinGranuleSyncEntryPoints.h"

#include <filesystem>

#include "config/TovrinAppClass.h"
#include "configsync/TovrinGranule.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/UserDefaults.h"

void TovrinGranuleSyncEntryPoints::syncGranules(const Array& granules) {
    if (!granules.empty()) TovrinGranule::persistItemGranules(granules);
}

// With options 0 this is the plain sync. With a bit set the granules are not persisted here, they
// only go out with the request, so a caller that wants both makes two calls.
void TovrinGranuleSyncEntryPoints::syncGranules(const Array& granules, std::uint64_t options) {
    if (options == 0) return syncGranules(granules);
    // Both requests ask the hub to check a handset's copy: the hub itself has nobody to ask.
    const auto sendable = [&granules](const char* request) {
        // The check runs once for each requested bit, so the log names the request that was
        // refused: options 3 with an empty list logs one line for restore and one for validate.
        if (TovrinGranule::isServerDevice()) {
            TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextGranules, "syncGranules: %s: method called by server code!", request);
            return false;
        }
        if (granules.empty()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "syncGranules: %s: missing granules", request);
            return false;
        }
        return true;
    };
    if ((options & TovrinGranuleSyncOptionRestore) && sendable("restore")) TovrinGranule::restoreClientItemGranules(granules);
    if ((options & TovrinGranuleSyncOptionValidate) && sendable("validate")) TovrinGranule::validateClientItemGranules(granules);
}

namespace {

// The message travels as an argument of "%@" and not as the format itself, so a percent sign
// inside it is printed and not interpreted.
void logAt(int level, std::string_view message) { TovrinLogMessage(level, TovrinLogContextGranules, "%@", message); }

bool isWidgetExtension() { return TovrinApplication::shared().appClass() == TovrinAppClass::widget; }

void announce(const Array& granules, const Value& configSyncId) {
    TovrinGranule::postLocalNotificationWithUserInfo(Dictionary::make(
        {{TovrinConfigDidChangeUserInfoConfigSyncId, configSyncId}, {TovrinConfigDidChangeUserInfoItemGranules, granules}}));
}

}  // namespace

// The hub's side of a handset's change. The sync id is counted up only after the granules are in,
// and an empty batch leaves before that, so a batch without content does not use up an id.
void TovrinGranuleSyncEntryPoints::applyGranules(const Array& granules) {
    if (!TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelCritical, "applyGranules: method called by client code!");
        DebugBreak::debugBreak();
        return;
    }
    if (granules.empty()) return logAt(TovrinLogLevelError, "applyGranules: missing granules");
    TovrinGranule::internalApplyGranules(granules);
    TovrinGranule::locallyApplyIncrementedConfigSyncId();
    // The id is read again here, after the increment, so observers get the id that belongs to
    // these granules and not the one before.
    announce(granules, TovrinGranule::currentConfigSyncId());
}

// The handset's side of a hub change. It compares its own hashes with the hub's to decide whether
// to apply, then records the id and the hashes it can now vouch for. The confirmed hash set stays
// unset when no granules came, and in that case the stored one is left as it was.
void TovrinGranuleSyncEntryPoints::applyGranules(const std::optional<Array>& granules, const std::optional<Array>& hubHashSet,
                                                 const Value& configSyncId) {
    if (TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelCritical, "applyGranules: method called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    // Without a usable id nothing is applied, since the new state could not be tied to a point in
    // the hub's count. Booleans are excluded by name because a boolean may also pass as a number.
    if (!configSyncId.isNumber() || configSyncId.isBoolean()) return logAt(TovrinLogLevelError, "applyGranules: missing config sync id");
    std::optional<Array> confirmedHashSet;
    bool applied = false;
    if (granules && !granules->empty()) {
        // Taken before anything is applied: these are the hashes of the handset's present content
        // for the levels the granules touch. An absent set becomes an empty one, here and for the
        // last confirmed set.
        const Array before = TovrinGranule::hashSetForGranules(*granules).value_or(Array::make());
        const Array last = TovrinGranule::lastConfigHashSet().value_or(Array::make());
        // Skipping needs proof that the content matches. Without the hub's hashes, or with no
        // hashes of its own to compare, the handset applies the granules.
        if (hubHashSet && !before.empty() && TovrinGranule::hashSet(*hubHashSet, before)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "applyGranules: skipping %lu granule(s) for config sync id %@",
                             static_cast<unsigned long>(granules->count()), configSyncId.description());
            // The touched levels already match, so their present hashes are merged into the last
            // confirmed set as if the granules had just been applied. Levels outside this batch
            // are passed along in the last set.
            confirmedHashSet = TovrinGranule::hashSetByMergingHashSet(last, before);
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "applyGranules: applying %lu granule(s) for config sync id %@",
                             static_cast<unsigned long>(granules->count()), configSyncId.description());
            TovrinGranule::internalApplyGranules(*granules);
            applied = true;
            // Hashed a second time because applying has changed the content; the hashes in
            // "before" describe the old state and would confirm the wrong thing.
            const Array after = TovrinGranule::hashSetForGranules(*granules).value_or(Array::make());
            confirmedHashSet = TovrinGranule::hashSetByMergingHashSet(last, after);
        }
    } else if (hubHashSet) {
        logAt(TovrinLogLevelWarning, "applyGranules: no granules present, ignoring optional hash set");
    }
    // The id is recorded in all three cases: granules applied, granules skipped, or none sent. If
    // the hub sends id 12 with content the handset already has, the handset still moves on to 12.
    locallyApplyConfigSyncId(configSyncId);
    confirmLastConfigSyncId(configSyncId);
    // The guard is needed because confirmLastConfigHashSet treats an empty set as a programming
    // error and stops in the debugger.
    if (confirmedHashSet && !confirmedHashSet->empty()) confirmLastConfigHashSet(*confirmedHashSet);
    // A skipped batch changed nothing, so observers are not told to reload.
    if (applied) announce(*granules, configSyncId);
}

void TovrinGranuleSyncEntryPoints::rejectGranules(const Array& granules) {
    for (const Value& granule : granules) TovrinGranule::logGranule(granule, TovrinGranule::applicationStateRejected);
}

// Applies a widget's granules on the handset without recording a sync id, confirming hashes or
// posting the notification. The id moves only when the hub's own change arrives through
// applyGranules.
void TovrinGranuleSyncEntryPoints::applyWidgetGranules(const Array& granules) {
    if (TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelCritical, "applyWidgetGranules: called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    if (!granules.empty()) TovrinGranule::internalApplyGranules(granules);
}

// Applies the queued widget changes to the local configuration again. The queue is only read here
// and not emptied, so a second call applies whatever is still in it once more.
void TovrinGranuleSyncEntryPoints::replayWidgetConfigChanges() {
    if (const std::optional<Array> queued = TovrinGranule::getWidgetSyncItemGranules(); queued && !queued->empty())
        TovrinGranule::internalApplyGranules(*queued);
}

// Saves the id in the configuration itself. It has no role check, unlike confirmLastConfigSyncId,
// which keeps the handset's confirmed id apart in the user defaults.
void TovrinGranuleSyncEntryPoints::locallyApplyConfigSyncId(const Value& configSyncId) {
    if (!configSyncId) return logAt(TovrinLogLevelError, "locallyApplyConfigSyncId: missing config sync id");
    TovrinConfiguration::shared().saveConfigSyncId(configSyncId);
}

void TovrinGranuleSyncEntryPoints::confirmLastConfigSyncId(const Value& configSyncId) {
    if (!configSyncId) {
        logAt(TovrinLogLevelError, "confirmLastConfigSyncId: missing config sync id");
        DebugBreak::debugBreak();
        return;
    }
    if (TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelCritical, "confirmLastConfigSyncId: method called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(configSyncId, TovrinGranule::defaultsLastConfigSyncId);
    defaults.synchronize();
}

// Replaces the stored set as a whole. A caller that knows the hashes of a few levels only must
// merge them into the last set first, as applyGranules does, or the other levels lose their
// confirmed hashes.
void TovrinGranuleSyncEntryPoints::confirmLastConfigHashSet(const Array& hashSet) {
    if (hashSet.empty()) {
        logAt(TovrinLogLevelError, "confirmLastConfigHashSet: missing hash set");
        DebugBreak::debugBreak();
        return;
    }
    if (TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelCritical, "confirmLastConfigHashSetForGranules: method called by server code!");
        DebugBreak::debugBreak();
        return;
    }
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(hashSet, TovrinGranule::defaultsLastConfigHashSet);
    defaults.synchronize();
}

// Chooses one of three routes: a widget extension asks for the state only, a handset with changes
// queued while offline sends those, and a handset with an empty queue does a full manual sync.
void TovrinGranuleSyncEntryPoints::loginSync() {
    if (TovrinGranule::isServerDevice()) return logAt(TovrinLogLevelWarning, "loginSync: ignoring login sync from server device");
    if (isWidgetExtension()) return stateSync();
    const std::optional<Array> offline = TovrinGranule::getOfflineSyncItemGranules();
    if (offline && !offline->empty()) {
        // The batch is already held in "offline", so the buffer can be emptied first. Emptied
        // afterwards, it would also lose anything that persisting had put back into the queue.
        TovrinGranule::flushOfflineSyncRingBuffer();
        TovrinGranule::persistItemGranules(*offline, true);
        return;
    }
    manualSync();
}

void TovrinGranuleSyncEntryPoints::manualSync() {
    if (TovrinGranule::isServerDevice()) return logAt(TovrinLogLevelWarning, "manualSync: ignoring manual sync from server device");
    // Stores the hashes of all levels as they are now before the sync is started, so the stored
    // set describes the present content and not the last confirmed change. If no hashes can be
    // made, the old set stays.
    if (const std::optional<Array> all = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll); all && !all->empty()) {
        UserDefaults& defaults = UserDefaults::standardUserDefaults();
        defaults.setObject(*all, TovrinGranule::defaultsLastConfigHashSet);
        defaults.synchronize();
    }
    TovrinGranule::internalManualSync();
}

void TovrinGranuleSyncEntryPoints::stateSync() {
    if (!isWidgetExtension()) return logAt(TovrinLogLevelWarning, "stateSync: ignoring state sync from non-extension device");
    TovrinGranule::internalStateSync();
}

namespace {

// The common checks of a whole configuration: level-2 data, its home, and that home is ours.
bool acceptsWholeConfiguration(const Array& granules, const char* operation, const char* verb, Value& data) {
    const std::string op(operation);
    if (granules.empty()) {
        logAt(TovrinLogLevelError, op + ": missing item granules");
        return false;
    }
    // The caller's "data" is filled before the checks are through, so it may be used only when
    // this function returns true.
    data = TovrinGranule::granuleDataFromItemGranules(granules, TovrinGranuleLevelTovrin);
    if (!data.isDictionary()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "%@: invalid Tovrin data class %@", op, data.typeName());
        return false;
    }
    const std::optional<std::string> home = data.objectForKey("home").asString();
    if (!home || home->empty()) {
        logAt(TovrinLogLevelError, op + ": missing home UUID");
        return false;
    }
    // A node without a home of its own gets "" here. The incoming home was just found not to be
    // empty, so such a node refuses every whole configuration.
    const std::string local = TovrinConfiguration::shared().tovrinData().objectForKey("home").asString().value_or("");
    if (*home != local) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "%@: rejecting %@ config, %@ != %@", op, verb, *home, local);
        return false;
    }
    return true;
}

}  // namespace

bool TovrinGranuleSyncEntryPoints::shouldRestoreConfigGranules(const Array& granules) {
    Value data;
    return acceptsWholeConfiguration(granules, "shouldRestoreConfigGranules", "restored", data);
}

// Puts a restored configuration in place on the hub while the hub keeps the pairing data it has
// now. Returns the granules that describe the result, or nothing if it was refused or could not be
// built.
std::optional<Array> TovrinGranuleSyncEntryPoints::applyRestoredConfigGranules(const Array& granules) {
    if (!TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelCritical, "applyRestoredConfigGranules: called by client code!");
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    // These three values must be read before applyGranules below, which overwrites the
    // configuration they come from.
    const Value remoteAccess = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess");
    const Value paired = remoteAccess.objectForKey("pairedDevices");
    const Value agent = remoteAccess.objectForKey("agent");
    const Value certificate = remoteAccess.objectForKey("pemCertificate");
    const auto refuse = [](const char* message) {
        logAt(TovrinLogLevelError, message);
        DebugBreak::debugBreak();
        return std::optional<Array>();
    };
    // All three parts must be present before anything is changed. A hub with an empty paired list
    // refuses the restore here, with its configuration untouched.
    if (!paired.isArray() || paired.count() == 0) return refuse("applyRestoredConfigGranules: missing paired devices list");
    if (!agent.isDictionary() || agent.count() == 0) return refuse("applyRestoredConfigGranules: missing remote access agent");
    if (!certificate.isString() || certificate.stringPointer()->empty())
        return refuse("applyRestoredConfigGranules: missing agent certificate");

    const Value restored = TovrinGranule::granuleDataFromItemGranules(granules, TovrinGranuleLevelTovrin);
    // A deep copy, so the edits below reach nested records without changing the caller's granules.
    std::optional<MutableDictionary> patched = restored.deepMutableCopy().asMutableDictionary();
    if (!patched) return std::nullopt;
    // A restored configuration without a remote access record gets a new one. If it has one, its
    // other keys are kept and just the three below are replaced.
    MutableDictionary access = patched->objectForKey("remoteAccess").deepMutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
    access.setObject(paired.deepCopy(), "pairedDevices");
    access.setObject(agent.deepCopy(), "agent");
    access.setObject(certificate.copy(), "pemCertificate");
    patched->setObject(access, "remoteAccess");

    const std::optional<MutableDictionary> root = TovrinGranule::granuleForItem(*patched, 1, "tovrin");
    if (!root) return std::nullopt;
    // The patched "tovrin" granule takes the place of the incoming one and goes first; the
    // remaining granules follow in their old order. Were the incoming one kept, applying it would
    // bring back the restored pairing data.
    MutableArray toApply = MutableArray::make({*root});
    for (const Value& granule : granules)
        if (granule.objectForKey("path").asString().value_or("") != "tovrin") toApply.addObject(granule);
    const Array list = toApply.copy();
    applyGranules(list);
    // Runs on the configuration just applied and returns how many items it had to upgrade. Any
    // upgrade makes the saved configuration differ from "list".
    const std::int64_t upgraded = TovrinConfiguration::shared().validateRoomsData();
    if (upgraded > 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "applyRestoredConfigGranules: upgraded %ld item(s) in restored config",
                         static_cast<long>(upgraded));
        TovrinGranule::locallyApplyIncrementedConfigSyncId();
        // After an upgrade the granules are read back from the settings directory, so the handsets
        // receive the upgraded content. If that reading fails, the list as applied is returned.
        if (auto saved = TovrinGranule::itemGranulesFromConfigAtPath(TovrinApplication::shared().settingsDirectory())) return saved;
    }
    return list;
}

bool TovrinGranuleSyncEntryPoints::shouldValidateConfigGranules(const Array& granules) {
    Value data;
    if (!acceptsWholeConfiguration(granules, "shouldValidateConfigGranules", "validated", data)) return false;
    const Value channels = TovrinGranule::granuleDataFromItemGranules(granules, TovrinGranuleLevelChannels);
    if (channels && !channels.isDictionary()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "shouldValidateConfigGranules: invalid Tovrin Channels class %@", channels.typeName());
        return false;
    }
    const bool haveChannelsFile =
        std::filesystem::exists(TovrinApplication::shared().settingsDirectory() + "/TovrinChannels.plist");
    // Missing channels are acceptable only while the hub has no channels file either; otherwise
    // the copy is incomplete compared with what the hub holds. The codes below follow the same
    // rule, with user codes in place of the file.
    if (!channels && haveChannelsFile) {
        logAt(TovrinLogLevelError, "shouldValidateConfigGranules: rejecting validated config, missing channels data");
        return false;
    }
    const Value codes = TovrinGranule::granuleDataFromItemGranules(granules, TovrinGranuleLevelCodes);
    if (codes && !codes.isArray()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "shouldValidateConfigGranules: invalid Tovrin Codes class %@", codes.typeName());
        return false;
    }
    if (!codes && ConfigurationCodeSets::current().haveUserCodes()) {
        logAt(TovrinLogLevelError, "shouldValidateConfigGranules: rejecting validated config, missing codes data");
        return false;
    }
    const Value version = data.objectForKey("version");
    if (!version.isNumber()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "shouldValidateConfigGranules: invalid Tovrin config version class %@",
                         version.typeName());
        return false;
    }
    const Dictionary local = TovrinConfiguration::shared().tovrinData();
    // A local configuration without a version counts as 0. The incoming version must be strictly
    // higher: with 7 on the hub, 8 passes and 7 is refused.
    const std::uint64_t validatedVersion = version.asUnsigned().value_or(0);
    const std::uint64_t localVersion = local.objectForKey("version").asUnsigned().value_or(0);
    if (!(localVersion < validatedVersion)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "shouldValidateConfigGranules: rejecting validated config, v%llu <= v%llu",
                         static_cast<unsigned long long>(validatedVersion), static_cast<unsigned long long>(localVersion));
        return false;
    }
    const Value sync = data.objectForKey("sync");
    if (!sync.isNumber()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "shouldValidateConfigGranules: invalid Tovrin sync id class %@", sync.typeName());
        return false;
    }
    // Unlike the version, an equal sync id passes: with 42 on the hub, 42 is taken and 41 is
    // refused.
    const std::uint64_t validatedSync = sync.asUnsigned().value_or(0);
    const std::uint64_t localSync = local.objectForKey("sync").asUnsigned().value_or(0);
    if (validatedSync < localSync) {
        // The handset's copy misses changes the hub has counted since: taking it would lose them.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules,
                         "shouldValidateConfigGranules: rejecting validated config, possible config data loss, sync id %llu < %llu",
                         static_cast<unsigned long long>(validatedSync), static_cast<unsigned long long>(localSync));
        return false;
    }
    return true;
}

std::optional<Array> TovrinGranuleSyncEntryPoints::applyValidatedConfigGranules(const Array& granules) {
    if (!TovrinGranule::isServerDevice()) {
        logAt(TovrinLogLevelCritical, "applyValidatedConfigGranules: called by client code!");
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    const Array taken = handsetGranulesKeepingPairedHandsets(granules);
    // Nothing is left when the batch was empty or held only changes to the paired handsets. The
    // hub's configuration and sync id then stay as they are.
    if (taken.empty()) return std::nullopt;
    applyGranules(taken);
    TovrinGranule::locallyApplyIncrementedConfigSyncId();
    return taken;
}

namespace {

// `holder` (the level's value, or its remote access record at `depth` 2) with the hub's paired list.
Value withHubsPairedHandsets(const Value& holder, std::size_t depth, const Value& hubs) {
    // A value that is not a dictionary cannot hold the list, so it goes back unchanged.
    std::optional<MutableDictionary> patched = holder.deepMutableCopy().asMutableDictionary();
    if (!patched) return holder;
    MutableDictionary access = depth == 2 ? *patched
                                          : patched->objectForKey("remoteAccess").deepMutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
    access.setObject(hubs.deepCopy(), "pairedDevices");  // none: none
    if (depth == 2) return access.copy();
    if (access.count() > 0) patched->setObject(access, "remoteAccess");
    return patched->copy();
}

}  // namespace

// Filters in one pass and keeps the order. The copy is begun only at the first granule that
// touches the paired list; if there is none, the input itself is returned.
Array TovrinGranuleSyncEntryPoints::handsetGranulesKeepingPairedHandsets(const Array& granules) {
    std::optional<MutableArray> taken;
    for (std::size_t index = 0; index < granules.count(); ++index) {
        const Value granule = granules.objectAtIndex(index);
        // Touches the list: on it, below it, or above it (depth 1 the level, 2 the remote access record).
        if (!TovrinGranule::isRemoteAccessPairedDevicesGranule(granule)) {
            if (taken) taken->addObject(granule);
            continue;
        }
        // First hit: the granules passed over so far are copied now. If it is found at index 3,
        // the granules 0, 1 and 2 go into the new list before this one is handled.
        if (!taken) {
            taken = MutableArray::make();
            for (std::size_t earlier = 0; earlier < index; ++earlier) taken->addObject(granules.objectAtIndex(earlier));
        }
        const std::size_t depth = TovrinGranule::atomsForPath(granule.objectForKey(TovrinGranuleKeyPath).asString().value_or(""))
                                      .value_or(Array::make())
                                      .count();
        const bool deletes = granule.objectForKey(TovrinGranuleKeyOperation).asUnsigned() == TovrinGranuleOperationDelete;
        // At three atoms or more the path is the list itself or something below it, so the whole
        // granule is dropped. A delete higher up is dropped too, because it would take the list
        // away along with its holder.
        if (depth >= 3 || deletes) {
            logAt(TovrinLogLevelDebug, "handsetGranulesKeepingPairedHandsets: a handset's change of the paired handsets is left out");
            continue;
        }
        const Value hubs = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess").objectForKey("pairedDevices");
        // Only the data value is exchanged; path, operation and the other fields stay as the
        // handset sent them.
        MutableDictionary kept = granule.asDictionary().value_or(Dictionary::make()).mutableCopy();
        kept.setObject(withHubsPairedHandsets(granule.objectForKey(TovrinGranuleKeyDataValue), depth, hubs), TovrinGranuleKeyDataValue);
        taken->addObject(kept.copy());
    }
    return taken ? taken->copy() : granules;
}
