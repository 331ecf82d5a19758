#pragma once
// TovrinGranuleStateEdits: the writers of the state level (level 3): what changes while the home
// is used. Reach them through TovrinGranule (TovrinGranule.h):
//   TovrinGranule::updateTogglePowerStateForDeviceUUID("D-1");              // flips it
//   TovrinGranule::updateAccessToken(Value("tok"), Value("ref"), "D-1");   // into the keychain
//
// Where the values live (paths of TovrinGranulePaths.h):
//   state{lastActivities}{room}        index of the room's current activity (-1: none)
//   state{activityToggleState}{act}    true while on (off removes the key)
//   state{powerToggleState}{device}    true while on (off removes the key)
//   state{deviceFeedbacks}{device}     the device's feedback elements
//   state{state}{atv4|aa|da|token|pms}{id}   per-feature entries written whole; a token entry
//                                      holds only "lasttoken": the tokens are device secrets
//                                      (config/DeviceSecrets.h)
// The root "state" stands for these five top-level keys of the document.
//
// Builders read the document (under the configuration lock), change nothing and return the
// granules in the order they must be applied: first those that create a missing container ("state",
// then the per-feature dictionary, or the top-level dictionary) as empty dictionaries, then the
// leaf: add when the key is absent, modify when the value differs, delete when the value is nil
// and the key exists, nothing when equal. They give nothing when there is nothing to change.
// Appliers build, then apply, persist and announce the batch as one change
// (TovrinGranule::applyAndPersistItemGranules); an equal value changes, saves and sends nothing.
//
// Bad input (an empty identifier, an activity that no room holds) is logged at level 1 ("sync"),
// followed by the debug hook, and changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class TovrinGranuleStateEdits {
public:
    // --- Builders ---
    static std::optional<MutableDictionary> itemGranuleForTovrinDataValue(const Value& value, std::string_view key, bool isState);
    static std::optional<MutableDictionary> itemGranuleForTovrinStateDataValue(const Value& value, std::string_view key);
    static Array itemGranulesFromTopLevelState();
    // activityIndex -1 for none, TovrinConfiguration::notFoundIndex when the identifier decides.
    static std::optional<Array> itemGranulesFromCurrentActivityIndex(std::int64_t activityIndex, std::string_view activityUUID,
                                                                     std::string_view inRoomUUID);
    static std::optional<Array> itemGranulesFromDeviceFeedbacksState(const Value& feedbacks, std::string_view forDeviceUUID);
    static std::optional<Array> itemGranulesFromToggleActivityState(const Value& state, std::string_view forActivityUUID,
                                                                    std::string_view inRoomUUID);
    static std::optional<Array> itemGranulesFromTogglePowerState(const Value& state, std::string_view forDeviceUUID);
    static std::optional<Array> itemGranulesFromAppleTV4State(const Value& state, std::string_view forPersistentUUID);
    static std::optional<Array> itemGranulesFromActivityAnalyticsState(const Value& state, std::string_view forActivityUUID);
    static std::optional<Array> itemGranulesForMergeFromDeviceAnalyticsState(const Dictionary& state);
    static std::optional<Array> itemGranulesFromTokenState(const Value& state, std::string_view forDeviceUUID);
    static std::optional<Array> itemGranulesFromPlexMediaServerState(const Value& state, std::string_view forDeviceUUID);
    // A mutable copy of the device's token dictionary (empty when none); nothing for an empty UUID.
    static std::optional<MutableDictionary> tokenStateForDeviceUUID(std::string_view deviceUUID);

    // --- Appliers ---
    static void updateCurrentActivityStateForActivityIndex(std::int64_t activityIndex, std::string_view withRoomUUID);
    static void updateDeviceFeedbacksState(const Value& feedbacks, std::string_view forDeviceUUID);
    static void updateToggleActivityStateForActivityUUID(std::string_view activityUUID);
    static void updateToggleActivityState(bool state, std::string_view forActivityUUID);
    static void updateTogglePowerStateForDeviceUUID(std::string_view deviceUUID);
    static void updateTogglePowerState(bool state, std::string_view forDeviceUUID);
    static void updateAppleTV4StateForPersistentUUID(std::string_view persistentUUID, const Value& stateDict);
    static void updateActivityAnalyticsForActivityUUID(std::string_view activityUUID, const Value& stateDict);
    static void updateDeviceAnalyticsWithStateDict(const Dictionary& stateDict);
    static void updateTokenStateForDeviceUUID(std::string_view deviceUUID, const Value& stateDict);
    static void updatePlexMediaServerState(const Value& state, std::string_view forIndexUUID);
    static void removePlexMediaServerStateForIndexUUID(std::string_view indexUUID);
    // The device's tokens and its token entry.
    static void removeTokenStateForDeviceUUID(std::string_view deviceUUID);

    // --- Token helpers (a nil token removes it) ---
    static void updateAccessToken(const Value& accessToken, std::string_view forDeviceUUID);
    static void updateAccessToken(const Value& accessToken, const Value& refreshToken, std::string_view forDeviceUUID);
    static void updateAccessToken(const Value& accessToken, const Value& refreshToken, const Value& tokenLastRefresh,
                                  std::string_view forDeviceUUID);
    static void updateTokenLastRefreshForDeviceUUID(std::string_view deviceUUID);
};
