/*
 * Decides what a configuration change touches by parsing its path into atoms and comparing them
 * with reference paths. The simple predicates go through onBranch; the state predicates share
 * internalIsStateGranule, which also extracts an identifier and a value; the device lookup walks
 * the atoms and then checks the live configuration under its lock. Nothing is remembered between
 * calls except the parsed reference paths. The sync deferral test at the end builds on the state
 * predicates.
 */
#include "configsync/TovrinGranuleClassification.h"

#include <algorithm>
#include <array>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleStateKeys.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

constexpr double kFallbackSyncDeferralWindow = 86400;  // seconds

// A returned array has at least one atom: a missing or empty path, one that does not parse and one
// that parses to no atoms all come back as nothing. Callers therefore test just the optional.
std::optional<Array> atomsOfGranule(const Value& granule) {
    const std::string* path = granule.objectForKey(TovrinGranuleKeyPath).stringPointer();
    if (!path || path->empty()) return std::nullopt;
    std::optional<Array> atoms = TovrinGranule::atomsForPath(*path);
    if (atoms && atoms->empty()) return std::nullopt;
    return atoms;
}

// The atoms of a reference path, parsed once: the same representation the parser gives a granule.
Array referenceAtoms(const char* path) { return TovrinGranule::atomsForPath(path).value_or(Array::make()); }

// An empty reference is refused because an empty list is a leading part of every list: a reference
// path that failed to parse would otherwise match every granule instead of none.
bool onBranch(const std::optional<Array>& atoms, const Array& reference) {
    return atoms && !reference.empty() && isRootArrayForArray(*atoms, reference);
}

bool onBranch(const Value& granule, const Array& reference) { return onBranch(atomsOfGranule(granule), reference); }

std::uint64_t atomType(const Value& atom) {
    return atom.objectForKey(TovrinGranuleAtomKeyType).asUnsigned().value_or(0);
}

Value atomValue(const Value& atom) { return atom.objectForKey(TovrinGranuleAtomKeyValue); }

// Type and text must both agree, so {devices} passes while a root or index atom with the same
// value does not.
bool isKeyAtom(const Value& atom, std::string_view key) {
    const std::string* text = atomValue(atom).stringPointer();
    return atomType(atom) == TovrinGranuleAtomTypeKey && text && *text == key;
}

template <class T>
void clear(T* out) {
    if (out) *out = T();
}

}  // namespace

bool TovrinGranuleClassification::isStateGranule(const Value& granule) {
    // The first call parses the reference, the language makes that initialisation thread-safe, and
    // later calls just compare. The predicates below follow the same pattern.
    static const Array reference = referenceAtoms("state");
    return onBranch(granule, reference);
}

bool TovrinGranuleClassification::isImageGranule(const Value& granule) {
    static const Array reference = referenceAtoms("images");
    return onBranch(granule, reference);
}

bool TovrinGranuleClassification::isRoomsGranule(const Value& granule) {
    static const Array reference = referenceAtoms("tovrin{rooms}");
    return onBranch(granule, reference);
}

bool TovrinGranuleClassification::isTriggerGranule(const Value& granule) {
    static const Array reference = referenceAtoms("tovrin{triggers}");
    return onBranch(granule, reference);
}

bool TovrinGranuleClassification::isRemoteAccessAgentGranule(const Value& granule) {
    static const Array reference = referenceAtoms("tovrin{remoteAccess}{agent}");
    return onBranch(granule, reference);
}

bool TovrinGranuleClassification::isHomeNameGranule(const Value& granule) {
    static const Array reference = referenceAtoms("tovrin{homeName}");
    return onBranch(granule, reference);
}

bool TovrinGranuleClassification::isRemoteAccessPairedDevicesGranule(const Value& granule) {
    static const Array reference = referenceAtoms("tovrin{remoteAccess}{pairedDevices}");
    return onBranch(granule, reference);
}

bool TovrinGranuleClassification::isDeviceAnalyticsStateGranule(const Value& granule) {
    static const Array reference = referenceAtoms("state{state}{da}");
    return onBranch(granule, reference);
}

// Judges the path alone, unlike the overload with out-parameters, so the device need not exist.
// With up to three atoms, as in tovrin{rooms}[2], the change covers whole rooms and so their
// devices; a fourth atom must be {devices}, which rules out tovrin{rooms}[2]{name}.
bool TovrinGranuleClassification::isDeviceGranule(const Value& granule) {
    static const Array reference = referenceAtoms("tovrin{rooms}");
    const std::optional<Array> atoms = atomsOfGranule(granule);
    if (!onBranch(atoms, reference)) return false;
    return atoms->count() <= 3 || isKeyAtom(atoms->objectAtIndex(3), "devices");
}

// The path is parsed once for both comparisons. A change of the whole agent,
// tovrin{remoteAccess}{agent}, is a leading part of either reference and counts too.
bool TovrinGranuleClassification::isRemoteAccessHostnameGranule(const Value& granule) {
    static const Array host = referenceAtoms("tovrin{remoteAccess}{agent}{externalHost}");
    static const Array port = referenceAtoms("tovrin{remoteAccess}{agent}{externalPort}");
    const std::optional<Array> atoms = atomsOfGranule(granule);
    return onBranch(atoms, host) || onBranch(atoms, port);
}

// A true result does not promise an identifier: for state or state{<key>} as a whole both
// out-parameters stay empty, since no single entry is meant. They are written at the very end, so
// a rejected granule leaves them cleared.
bool TovrinGranuleClassification::internalIsStateGranule(const Value& granule, std::string_view forTopLevelStateKey,
                                                         std::optional<std::string>* uuid, Value* value) {
    clear(uuid);
    clear(value);
    if (forTopLevelStateKey.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "internalIsStateGranule: missing top level state key");
        return false;
    }
    // The path depends on the caller's key, so this reference cannot be a static like those above
    // and is parsed again on each call.
    const std::optional<std::string> referencePath =
        TovrinGranule::pathForTovrinGranuleLevel(TovrinGranuleLevelState, TovrinGranuleAtomTypeKey, {Value(forTopLevelStateKey)});
    if (!referencePath) return false;
    const std::optional<Array> atoms = atomsOfGranule(granule);
    if (!onBranch(atoms, referenceAtoms(referencePath->c_str()))) return false;
    if (atoms->count() <= 2) return true;  // the whole level or the whole top-level entry

    const Value entry = atoms->objectAtIndex(2);
    if (atomType(entry) != TovrinGranuleAtomTypeKey) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "internalIsStateGranule: unexpected path atom type %lu at index %lu",
                         atomType(entry), 2);
        return false;
    }
    const std::optional<std::string> identifier = atomValue(entry).asString();
    if (!identifier || identifier->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "internalIsStateGranule: missing path atom value at index %lu", 2);
        return false;
    }
    // The type check applies to a value that is present. Without one the key decides: a toggle
    // becomes false, last activities and device feedbacks are rejected, and for another key, such
    // as the power toggle state, the granule passes with an empty value.
    Value found = granule.objectForKey(TovrinGranuleKeyDataValue);
    if (found) {
        if (!found.isNumber() && !found.isArray()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "internalIsStateGranule: unexpected granule data value class %@: %@",
                             found.typeName(), found);
            return false;
        }
    } else if (forTopLevelStateKey == TovrinGranuleStateKeyActivityToggleState) {
        found = Value(false);  // a removed entry means "off"
    } else if (forTopLevelStateKey == TovrinGranuleStateKeyLastActivities) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules,
                         "internalIsStateGranule: missing granule data value for current activity state granule");
        return false;
    } else if (forTopLevelStateKey == TovrinGranuleStateKeyDeviceFeedbacks) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules,
                         "internalIsStateGranule: missing granule data value for device feedbacks state granule");
        return false;
    }
    if (uuid) *uuid = identifier;
    if (value) *value = found;
    return true;
}

bool TovrinGranuleClassification::isActivityToggleStateGranule(const Value& granule) {
    return internalIsStateGranule(granule, TovrinGranuleStateKeyActivityToggleState, nullptr, nullptr);
}

bool TovrinGranuleClassification::isActivityToggleStateGranule(const Value& granule,
                                                               std::optional<std::string>* activityUUID,
                                                               std::optional<bool>* toggleState) {
    clear(toggleState);
    Value value;
    if (!internalIsStateGranule(granule, TovrinGranuleStateKeyActivityToggleState, activityUUID, &value)) return false;
    // Set on each true result, even when the granule covers the whole branch and activityUUID is
    // empty. Look at activityUUID before taking false as the state of one activity.
    if (toggleState) *toggleState = value.asBool().value_or(false);
    return true;
}

bool TovrinGranuleClassification::isCurrentActivityStateGranule(const Value& granule) {
    return internalIsStateGranule(granule, TovrinGranuleStateKeyLastActivities, nullptr, nullptr);
}

bool TovrinGranuleClassification::isCurrentActivityStateGranule(const Value& granule, std::optional<std::string>* roomUUID,
                                                                std::optional<std::uint64_t>* activityIndex) {
    clear(activityIndex);
    Value value;
    if (!internalIsStateGranule(granule, TovrinGranuleStateKeyLastActivities, roomUUID, &value)) return false;
    if (activityIndex) *activityIndex = value.asUnsigned();
    return true;
}

bool TovrinGranuleClassification::isDeviceFeedbackStateGranule(const Value& granule, std::optional<std::string>* deviceUUID) {
    return internalIsStateGranule(granule, TovrinGranuleStateKeyDeviceFeedbacks, deviceUUID, nullptr);
}

bool TovrinGranuleClassification::isPowerToggleStateGranule(const Value& granule) {
    return internalIsStateGranule(granule, TovrinGranuleStateKeyPowerToggleState, nullptr, nullptr);
}

// A granule for the whole state level satisfies both tests, so coarse changes count as well.
bool TovrinGranuleClassification::isActivityStateGranule(const Value& granule) {
    return isActivityToggleStateGranule(granule) || isCurrentActivityStateGranule(granule);
}

// Reads the indices from the path, then looks the device up. For
// tovrin{rooms}[1]{devices}[3]{port} it finds room 1, device 3 and the key port; tovrin{rooms}[1]
// has no device index and is rejected, although the overload without out-parameters accepts it.
bool TovrinGranuleClassification::isDeviceGranule(const Value& granule, std::optional<std::string>* deviceUUID,
                                                  std::optional<std::string>* keyName) {
    clear(deviceUUID);
    clear(keyName);
    const std::optional<Array> atoms = atomsOfGranule(granule);
    if (!atoms) return false;

    // tovrin{rooms}[room]{devices}[device]{key}: walk while the atoms fit that shape.
    std::optional<std::uint64_t> roomIndex;
    std::optional<std::uint64_t> deviceIndex;
    std::optional<std::string> key;
    // Atoms past the sixth are ignored, so a change deeper inside a device still reports the key
    // directly below the device.
    const std::size_t count = std::min<std::size_t>(atoms->count(), 6);
    for (std::size_t position = 0; position < count; ++position) {
        const Value atom = atoms->objectAtIndex(position);
        const std::uint64_t type = atomType(atom);
        bool fits = false;
        switch (position) {
            case 0: fits = type == TovrinGranuleAtomTypeRoot && atomValue(atom).asString() == "tovrin"; break;
            case 1: fits = isKeyAtom(atom, "rooms"); break;
            // The assignment inside the condition tests whether the optional is set, not the
            // number, so index 0 fits.
            case 2: fits = type == TovrinGranuleAtomTypeIndex && (roomIndex = atomValue(atom).asUnsigned()); break;
            case 3: fits = isKeyAtom(atom, "devices"); break;
            case 4: fits = type == TovrinGranuleAtomTypeIndex && (deviceIndex = atomValue(atom).asUnsigned()); break;
            case 5: fits = type == TovrinGranuleAtomTypeKey && (key = atomValue(atom).asString()); break;
        }
        if (!fits) break;
    }
    // The walk stops at the first atom that does not fit, so a set deviceIndex proves that the
    // five leading atoms were right. An unfitting sixth atom just leaves key empty.
    if (!roomIndex || !deviceIndex) return false;

    // The live configuration, read under the lock so that no granule changes it meanwhile.
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Held until return, so the two range checks and the read of uuid see the same rooms and
    // devices. The path is parsed before this point, which keeps the locked part short.
    TovrinGranule::ScopedConfigLock lock("isDeviceGranule:deviceUUID:keyName:");
    const Value rooms = configuration.tovrinData().objectForKey("rooms");
    if (*roomIndex >= rooms.count()) return false;
    const Value devices = rooms.objectAtIndex(*roomIndex).objectForKey("devices");
    if (!devices.isArray() || *deviceIndex >= devices.count()) return false;
    // A device record without a uuid still gives true, with deviceUUID empty.
    if (deviceUUID) *deviceUUID = devices.objectAtIndex(*deviceIndex).objectForKey("uuid").asString();
    if (keyName) *keyName = key;
    return true;
}

bool TovrinGranuleClassification::isDeviceNetworkSettingsUpdateGranule(const Value& granule) {
    // Passing this test means the path parsed to at least five atoms, which is why atoms is
    // dereferenced below without a check.
    if (!isDeviceGranule(granule, nullptr, nullptr)) return false;
    const std::optional<Array> atoms = atomsOfGranule(granule);
    const Value last = atoms->lastObject();
    if (atomType(last) == TovrinGranuleAtomTypeKey) {
        static constexpr std::array<std::string_view, 4> networkKeys = {"address", "port", "auth1", "auth2"};
        const std::optional<std::string> key = atomValue(last).asString();
        return key && std::find(networkKeys.begin(), networkKeys.end(), *key) != networkKeys.end();
    }
    // A replaced device record may carry a new address: its connection must be made again.
    return atoms->count() == 5;
}

// The order of the granules matters, as the walk returns at the first decisive one. A toggle from
// a minute ago followed by a two-day-old rename gives true; the same two in reverse give false. An
// empty list gives false, as do recent granules that are neither activity nor power changes.
bool TovrinGranuleClassification::shouldDeferFallbackSyncForGranules(const Array& granules) {
    const Date cutoff = Date::now().dateByAddingTimeInterval(-kFallbackSyncDeferralWindow);
    for (const Value& granule : granules) {
        const std::optional<Date> timestamp = granule.objectForKey(TovrinGranuleKeyTimestamp).asDate();
        // An age of exactly 86400 seconds is already too old. The age test precedes the kind test,
        // so an old activity change ends the walk with false.
        if (!timestamp || *timestamp <= cutoff) return false;
        if (isActivityStateGranule(granule) || isPowerToggleStateGranule(granule)) return true;
    }
    return false;
}
