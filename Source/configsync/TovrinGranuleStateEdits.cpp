/*
 * Turns edits of the state level into granules and applies them to the shared configuration
 * document. A builder reads the current document, works out what differs and returns an ordered
 * batch; topLevelGranules and featureGranules do this for entries one and two containers deep. The
 * update and remove methods check their identifier, call a builder and pass the batch to
 * TovrinGranule, and nothing is applied when the batch is missing. Current activity and toggle
 * changes are then also reported to ConfigurationSyncHost, after the document has been updated.
 * Token values take a separate route through DeviceSecrets, with just the refresh time going
 * through granules.
 */
#include "configsync/TovrinGranuleStateEdits.h"

#include "config/DeviceSecrets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleLog.h"
#include "configsync/TovrinGranuleStateKeys.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"

namespace {

constexpr const char* kState = "state";
constexpr const char* kAppleTV4 = "atv4";
constexpr const char* kActivityAnalytics = "aa";
constexpr const char* kDeviceAnalytics = "da";
constexpr const char* kToken = "token";
constexpr const char* kMediaServers = "pms";

// Joins the keys into a state level path by putting a key atom type between neighbours. For
// {"state", "token", "D-1"} the atoms are "state", type, "token", type, "D-1": five in all.
std::optional<std::string> statePath(std::initializer_list<std::string_view> keys) {
    std::vector<Value> atoms;
    bool first = true;
    for (std::string_view key : keys) {
        // The type of the first key is the separate argument of pathForTovrinGranuleLevel below,
        // so it must not be pushed here as well.
        if (!first) atoms.emplace_back(TovrinGranuleAtomTypeKey);
        atoms.emplace_back(key);
        first = false;
    }
    return TovrinGranule::pathForTovrinGranuleLevel(TovrinGranuleLevelState, TovrinGranuleAtomTypeKey, atoms);
}

// The leaf granule of `key` against its container (an empty one when the container is missing).
void addLeaf(MutableArray& granules, const Value& container, const std::optional<std::string>& path, const Value& value,
             std::string_view key) {
    // A path that could not be built drops this leaf alone; granules already in the batch stay.
    if (!path) return;
    // Building changes nothing in the document, so a container that an earlier granule of the
    // batch creates cannot be read yet. The empty dictionary stands for it, and a value is then
    // seen as an addition.
    const Value dictionary = container.isDictionary() ? container : Value(Dictionary::make());
    if (auto granule = TovrinGranule::createGranuleForDictionary(dictionary, *path, value, std::string(key))) {
        granules.addObject(*granule);
    }
}

// Folds an empty batch into no value, so that appliers can skip applying, and announcing, with a
// single test.
std::optional<Array> nonEmpty(const MutableArray& granules) {
    if (granules.empty()) return std::nullopt;
    return Array(granules);
}

// One of the four top-level state dictionaries: created first when missing.
std::optional<Array> topLevelGranules(std::string_view topKey, const Value& value, std::string_view identifier) {
    MutableArray granules = MutableArray::make();
    Value container = TovrinConfiguration::shared().tovrinData().objectForKey(topKey);
    // A stored value of another kind counts as missing too. Setting true for "D-1" without a
    // powerToggleState dictionary gives two granules: an empty powerToggleState, then true under
    // its key "D-1".
    if (!container.isDictionary()) {
        if (auto granule = TovrinGranule::itemGranuleForTovrinDataValue(Dictionary::make(), topKey, true)) {
            granules.addObject(*granule);
        }
        // Drops any value of the wrong kind, so that the leaf is worked out against the empty
        // dictionary created above.
        container = Value();
    }
    addLeaf(granules, container, statePath({topKey, identifier}), value, identifier);
    return nonEmpty(granules);
}

// One entry of a per-feature dictionary under "state": "state" and the feature created first.
std::optional<Array> featureGranules(std::string_view feature, const Value& value, std::string_view identifier) {
    // Starts with the granule that creates "state", if one is needed. With nothing stored, a token
    // entry for "D-1" takes three granules: "state", then "token" inside it, then "D-1" inside
    // that. Any other order would address a container that does not exist yet.
    MutableArray granules = TovrinGranule::itemGranulesFromTopLevelState().mutableCopy();
    const Value state = TovrinConfiguration::shared().tovrinData().objectForKey(kState);
    Value container = state.isDictionary() ? state.objectForKey(feature) : Value();
    if (!container.isDictionary()) {
        // When "state" itself is missing, addLeaf works with an empty dictionary in its place, so
        // the feature is still added.
        addLeaf(granules, state, statePath({kState, feature}), Dictionary::make(), feature);
        container = Value();
    }
    addLeaf(granules, container, statePath({kState, feature, identifier}), value, identifier);
    return nonEmpty(granules);
}

// For the appliers that have nothing to do after persisting. Those that also notify the host test
// the batch themselves, because they must skip the notification too.
void applyAndPersist(const std::optional<Array>& granules) {
    if (granules) TovrinGranule::applyAndPersistItemGranules(*granules);
}

// An entry without a boolean value reads as false. This matches how the toggles are stored: off is
// the absence of the key, not a stored false.
bool storedToggle(std::string_view topKey, std::string_view identifier) {
    return TovrinConfiguration::shared().tovrinData().objectForKey(topKey).objectForKey(identifier).asBool().value_or(false);
}

}  // namespace

// --- Builders -----------------------------------------------------------------------------------

std::optional<MutableDictionary> TovrinGranuleStateEdits::itemGranuleForTovrinDataValue(const Value& value, std::string_view key,
                                                                                        bool isState) {
    if (key.empty()) {
        logFailureAndBreak("itemGranuleForTovrinDataValue: missing key");
        return std::nullopt;
    }
    // isState changes just the level written into the path. The comparison below uses the
    // top-level entry of the same document either way, since the state keys sit beside the other
    // ones.
    const std::optional<std::string> path = TovrinGranule::pathForTovrinGranuleLevel(
        isState ? TovrinGranuleLevelState : TovrinGranuleLevelTovrin, TovrinGranuleAtomTypeKey, {Value(key)});
    if (!path) return std::nullopt;
    // Held until the granule has been built, so the document cannot change under the comparison by
    // a holder of the same lock. The path needs no document and is made before.
    TovrinGranule::ScopedConfigLock lock("itemGranuleForTovrinDataValue:key:isState:");
    return TovrinGranule::createGranuleForDictionary(TovrinConfiguration::shared().tovrinData(), *path, value, std::string(key));
}

// Builds a single leaf directly under "state". Unlike featureGranules it adds no granule for a
// missing "state", so the caller has to place those of itemGranulesFromTopLevelState before this
// one.
std::optional<MutableDictionary> TovrinGranuleStateEdits::itemGranuleForTovrinStateDataValue(const Value& value, std::string_view key) {
    if (key.empty()) {
        logFailureAndBreak("itemGranuleForTovrinStateDataValue: missing key");
        return std::nullopt;
    }
    Value state = TovrinConfiguration::shared().tovrinData().objectForKey(kState);
    if (!state.isDictionary()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextGranules,
                         "itemGranuleForTovrinStateDataValue: missing Tovrin top level state data, caller must verify as part "
                         "of leaf object creation");
        // Lets the leaf be worked out as an addition even though its container is still to be
        // created.
        state = Dictionary::make();
    }
    const std::optional<std::string> path = statePath({kState, key});
    if (!path) return std::nullopt;
    return TovrinGranule::createGranuleForDictionary(state, *path, value, std::string(key));
}

// Gives one granule or an empty array, never a missing value, so callers can take a mutable copy
// and append to it without a test. A "state" that is not a dictionary is treated like an absent
// one.
Array TovrinGranuleStateEdits::itemGranulesFromTopLevelState() {
    if (TovrinConfiguration::shared().tovrinData().objectForKey(kState).isDictionary()) return Array::make();
    if (auto granule = itemGranuleForTovrinDataValue(Dictionary::make(), kState, true)) return Array::make({*granule});
    return Array::make();
}

std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromCurrentActivityIndex(std::int64_t activityIndex,
                                                                                   std::string_view activityUUID,
                                                                                   std::string_view inRoomUUID) {
    // The activity can be named by its index in the room or by its UUID; the caller passes
    // notFoundIndex as the index when the UUID is to decide.
    std::optional<Dictionary> info = TovrinConfiguration::getConfigInfoFromActivityIndex(
        activityIndex, activityUUID, TovrinConfiguration::notFoundIndex, inRoomUUID);
    if (!info) {
        // Index -1 means that no activity is current, so finding none is expected. For any other
        // index the failed lookup is an error and nothing is built.
        if (activityIndex != -1) {
            logFailureAndBreak("itemGranulesFromCurrentActivityIndex: missing activity in room %@", std::string(inRoomUUID));
            return std::nullopt;
        }
        // Shaped like a lookup result so that the code below serves both cases: -1 for room "R-1"
        // ends as the value -1 under "R-1" in lastActivities.
        info = Dictionary::make({{"activityIndex", -1}, {"roomUUID", inRoomUUID}});
    }
    // Room and index come from the lookup result rather than from the arguments, so a call that
    // names the activity by UUID stores its real index and not notFoundIndex.
    const std::string roomUUID = info->stringForKey("roomUUID").value_or("");
    return topLevelGranules(TovrinGranuleStateKeyLastActivities, info->objectForKey("activityIndex"), roomUUID);
}

// The feedbacks are one leaf: a change in any element replaces the whole value of that device.
std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromDeviceFeedbacksState(const Value& feedbacks, std::string_view forDeviceUUID) {
    return topLevelGranules(TovrinGranuleStateKeyDeviceFeedbacks, feedbacks, forDeviceUUID);
}

// A nil state deletes the activity's key; updateToggleActivityState passes nil for off.
std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromToggleActivityState(const Value& state, std::string_view forActivityUUID,
                                                                                  std::string_view inRoomUUID) {
    (void)inRoomUUID;  // the toggle state is kept per activity, whatever its room
    return topLevelGranules(TovrinGranuleStateKeyActivityToggleState, state, forActivityUUID);
}

// Takes the same values as the activity toggle: true for on, nil to delete the key.
std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromTogglePowerState(const Value& state, std::string_view forDeviceUUID) {
    return topLevelGranules(TovrinGranuleStateKeyPowerToggleState, state, forDeviceUUID);
}

std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromAppleTV4State(const Value& state, std::string_view forPersistentUUID) {
    return featureGranules(kAppleTV4, state, forPersistentUUID);
}

std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromActivityAnalyticsState(const Value& state,
                                                                                     std::string_view forActivityUUID) {
    return featureGranules(kActivityAnalytics, state, forActivityUUID);
}

// Merges by key: each entry given replaces the stored one of that key, and stored keys that are
// not given stay. With A and B stored, passing a new B and a C yields a modification of B and an
// addition of C, while A is untouched.
std::optional<Array> TovrinGranuleStateEdits::itemGranulesForMergeFromDeviceAnalyticsState(const Dictionary& state) {
    MutableArray granules = itemGranulesFromTopLevelState().mutableCopy();
    const Value stored = TovrinConfiguration::shared().tovrinData().objectForKey(kState);
    Value container = stored.isDictionary() ? stored.objectForKey(kDeviceAnalytics) : Value();
    if (!container.isDictionary()) {
        // Created once, before the loop. Calling featureGranules for each entry would repeat this
        // granule every time, because the document does not change while the batch is being built.
        addLeaf(granules, stored, statePath({kState, kDeviceAnalytics}), Dictionary::make(), kDeviceAnalytics);
        container = Value();
    }
    for (const DictionaryEntry& entry : state) {
        // An entry without a name is passed over and the rest are still merged.
        if (entry.key.empty()) continue;
        addLeaf(granules, container, statePath({kState, kDeviceAnalytics, entry.key}), entry.value, entry.key);
    }
    return nonEmpty(granules);
}

std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromTokenState(const Value& state, std::string_view forDeviceUUID) {
    return featureGranules(kToken, state, forDeviceUUID);
}

std::optional<Array> TovrinGranuleStateEdits::itemGranulesFromPlexMediaServerState(const Value& state, std::string_view forDeviceUUID) {
    return featureGranules(kMediaServers, state, forDeviceUUID);
}

// Starting point for changing one field of a token entry: entries are written back whole, so a
// caller edits this copy to keep the other fields.
std::optional<MutableDictionary> TovrinGranuleStateEdits::tokenStateForDeviceUUID(std::string_view deviceUUID) {
    if (deviceUUID.empty()) {
        logFailureAndBreak("tokenStateForDeviceUUID: missing deviceUUID");
        return std::nullopt;
    }
    const Value token = TovrinConfiguration::shared().tovrinData().objectForKey(kState).objectForKey(kToken).objectForKey(deviceUUID);
    if (const auto dictionary = token.asDictionary()) return dictionary->mutableCopy();
    return MutableDictionary::make();
}

// --- Appliers -----------------------------------------------------------------------------------

void TovrinGranuleStateEdits::updateCurrentActivityStateForActivityIndex(std::int64_t activityIndex, std::string_view withRoomUUID) {
    if (withRoomUUID.empty()) {
        logFailureAndBreak("updateCurrentActivityStateForActivityIndex: missing room UUID");
        return;
    }
    // The UUID is left empty because the index and the room are enough to find the activity.
    const std::optional<Array> granules = itemGranulesFromCurrentActivityIndex(activityIndex, "", withRoomUUID);
    // No batch means either an unknown activity or one that is already current. In both cases the
    // host and the observers hear nothing.
    if (!granules) return;
    TovrinGranule::applyAndPersistItemGranules(*granules);
    // The host is told a UUID, not an index. If none is found for this index, it receives an empty
    // string.
    const std::optional<std::string> activityUUID = TovrinGranule::activityUUIDForRoomUUID(withRoomUUID, activityIndex);
    // Comes after applying, so whoever reacts to this call or to the notification below reads the
    // new index from the document. The nil value marks that no toggle state is being reported.
    ConfigurationSyncHost::current().activityStateChanged(activityUUID.value_or(""), Value(), withRoomUUID);
    NotificationCenter::defaultCenter().postNotificationName(TovrinCurrentActivityDidChangeNotification);
}

void TovrinGranuleStateEdits::updateDeviceFeedbacksState(const Value& feedbacks, std::string_view forDeviceUUID) {
    if (forDeviceUUID.empty()) return logFailureAndBreak("updateDeviceFeedbacksState: missing device UUID");
    applyAndPersist(itemGranulesFromDeviceFeedbacksState(feedbacks, forDeviceUUID));
}

// Flips the stored value: with no entry storedToggle gives false, so the first call turns the
// activity on, and the next one deletes the key again.
void TovrinGranuleStateEdits::updateToggleActivityStateForActivityUUID(std::string_view activityUUID) {
    if (activityUUID.empty()) return logFailureAndBreak("updateToggleActivityStateForActivityUUID: missing activity UUID");
    updateToggleActivityState(!storedToggle(TovrinGranuleStateKeyActivityToggleState, activityUUID), activityUUID);
}

void TovrinGranuleStateEdits::updateToggleActivityState(bool state, std::string_view forActivityUUID) {
    // Searches by UUID alone, with both indexes set to not found and no room, since the caller
    // does not know the room.
    const std::optional<Dictionary> info = TovrinConfiguration::getConfigInfoFromActivityIndex(
        TovrinConfiguration::notFoundIndex, forActivityUUID, TovrinConfiguration::notFoundIndex, "");
    if (forActivityUUID.empty() || !info) {
        return logFailureAndBreak("updateToggleActivityState: missing activity %@", std::string(forActivityUUID));
    }
    const std::string roomUUID = info->stringForKey("roomUUID").value_or("");
    // Off is passed as nil, which deletes the key. If the dictionary exists but has no such key,
    // there is nothing to delete, no batch results and the host is not called.
    const std::optional<Array> granules =
        itemGranulesFromToggleActivityState(state ? Value(true) : Value(), forActivityUUID, roomUUID);
    if (!granules) return;
    TovrinGranule::applyAndPersistItemGranules(*granules);
    // The host gets a plain true or false here, although off is stored as a missing key. The room
    // looked up above is needed for this call; the builder ignores it.
    ConfigurationSyncHost::current().activityStateChanged(forActivityUUID, Value(state), roomUUID);
}

// Works like the activity toggle: the absence of an entry counts as off, so it flips to on.
void TovrinGranuleStateEdits::updateTogglePowerStateForDeviceUUID(std::string_view deviceUUID) {
    if (deviceUUID.empty()) return logFailureAndBreak("updateTogglePowerStateForDeviceUUID: missing device UUID");
    updateTogglePowerState(!storedToggle(TovrinGranuleStateKeyPowerToggleState, deviceUUID), deviceUUID);
}

void TovrinGranuleStateEdits::updateTogglePowerState(bool state, std::string_view forDeviceUUID) {
    if (forDeviceUUID.empty()) return logFailureAndBreak("updateTogglePowerState: missing device UUID");
    // Nil for off removes the device's key instead of storing false.
    const std::optional<Array> granules = itemGranulesFromTogglePowerState(state ? Value(true) : Value(), forDeviceUUID);
    if (!granules) return;
    TovrinGranule::applyAndPersistItemGranules(*granules);
    ConfigurationSyncHost::current().powerStateChanged(forDeviceUUID, state);
}

void TovrinGranuleStateEdits::updateAppleTV4StateForPersistentUUID(std::string_view persistentUUID, const Value& stateDict) {
    if (persistentUUID.empty()) return logFailureAndBreak("updateAppleTV4StateForPersistentUUID: missing persistent UUID");
    applyAndPersist(itemGranulesFromAppleTV4State(stateDict, persistentUUID));
}

void TovrinGranuleStateEdits::updateActivityAnalyticsForActivityUUID(std::string_view activityUUID, const Value& stateDict) {
    if (activityUUID.empty()) return logFailureAndBreak("updateActivityAnalyticsForActivityUUID: missing activity UUID");
    applyAndPersist(itemGranulesFromActivityAnalyticsState(stateDict, activityUUID));
}

// Has no identifier to check, since the keys of the dictionary name the entries and the builder
// skips empty ones.
void TovrinGranuleStateEdits::updateDeviceAnalyticsWithStateDict(const Dictionary& stateDict) {
    applyAndPersist(itemGranulesForMergeFromDeviceAnalyticsState(stateDict));
}

// Replaces the whole entry. To change one field, begin with tokenStateForDeviceUUID as
// updateTokenLastRefreshForDeviceUUID does, or the other fields are lost.
void TovrinGranuleStateEdits::updateTokenStateForDeviceUUID(std::string_view deviceUUID, const Value& stateDict) {
    if (deviceUUID.empty()) return logFailureAndBreak("updateTokenStateForDeviceUUID: missing device UUID");
    applyAndPersist(itemGranulesFromTokenState(stateDict, deviceUUID));
}

void TovrinGranuleStateEdits::updatePlexMediaServerState(const Value& state, std::string_view forIndexUUID) {
    if (forIndexUUID.empty()) return logFailureAndBreak("updatePlexMediaServerState: missing index UUID");
    applyAndPersist(itemGranulesFromPlexMediaServerState(state, forIndexUUID));
}

void TovrinGranuleStateEdits::removePlexMediaServerStateForIndexUUID(std::string_view indexUUID) {
    if (indexUUID.empty()) return logFailureAndBreak("removePlexMediaServerStateForIndexUUID: missing indexUUID");
    // A nil value makes the builder produce a deletion of this entry; the other entries under the
    // same feature stay.
    applyAndPersist(itemGranulesFromPlexMediaServerState(Value(), indexUUID));
}

void TovrinGranuleStateEdits::removeTokenStateForDeviceUUID(std::string_view deviceUUID) {
    if (deviceUUID.empty()) return logFailureAndBreak("removeTokenStateForDeviceUUID: missing deviceUUID");
    // The secrets are not part of the document, so no granule can remove them; they need this call
    // of their own besides the removal of the token entry below.
    DeviceSecrets::setTokens(deviceUUID, Value(), Value());
    applyAndPersist(itemGranulesFromTokenState(Value(), deviceUUID));
}

// --- Token helpers ------------------------------------------------------------------------------
// The tokens go to the keychain (DeviceSecrets.h), never into the synced state; only the time of
// the last refresh is state.

namespace {

// Guard shared by the access token overloads; the operation name goes into the log so that the
// failing caller can be told apart.
bool namesDevice(std::string_view deviceUUID, const char* operation) {
    if (!deviceUUID.empty()) return true;
    logFailureAndBreak("%s: missing deviceUUID", operation);
    return false;
}

}  // namespace

// Makes no granule: the document, including the time of the last refresh, stays as it is.
void TovrinGranuleStateEdits::updateAccessToken(const Value& accessToken, std::string_view forDeviceUUID) {
    if (namesDevice(forDeviceUUID, "updateAccessToken")) DeviceSecrets::setAccessToken(forDeviceUUID, accessToken);
}

// Sets both tokens together, again without touching the stored refresh time.
void TovrinGranuleStateEdits::updateAccessToken(const Value& accessToken, const Value& refreshToken, std::string_view forDeviceUUID) {
    if (namesDevice(forDeviceUUID, "updateAccessToken")) DeviceSecrets::setTokens(forDeviceUUID, accessToken, refreshToken);
}

void TovrinGranuleStateEdits::updateAccessToken(const Value& accessToken, const Value& refreshToken, const Value& tokenLastRefresh,
                                                std::string_view forDeviceUUID) {
    if (!namesDevice(forDeviceUUID, "updateAccessToken")) return;
    DeviceSecrets::setTokens(forDeviceUUID, accessToken, refreshToken);
    // Used below without a test, because it is missing just for an empty UUID and namesDevice has
    // already refused that.
    std::optional<MutableDictionary> token = tokenStateForDeviceUUID(forDeviceUUID);
    token->setObject(tokenLastRefresh, "lasttoken");
    updateTokenStateForDeviceUUID(forDeviceUUID, *token);
}

void TovrinGranuleStateEdits::updateTokenLastRefreshForDeviceUUID(std::string_view deviceUUID) {
    // Needs no check of its own: an empty UUID is logged inside this call and comes back as no
    // value.
    std::optional<MutableDictionary> token = tokenStateForDeviceUUID(deviceUUID);
    if (!token) return;
    token->setObject(Value(Date::now()), "lasttoken");
    updateTokenStateForDeviceUUID(deviceUUID, *token);
}
