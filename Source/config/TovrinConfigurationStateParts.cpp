// The state parts of the document (power and toggle states, device feedbacks, Apple TV pairings,
// the time of a cloud-service token's last refresh) and the trigger list writer: reads of the published snapshot, writes
// through the granule layer.

#include "config/DeviceSecrets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// The getters walk nested keys from the document root and fall back to false or nil where a level
// is missing, so they answer before anything has been stored. The setters never edit the document
// here: they hand the new value to ConfigurationGranules, or the access and refresh tokens are
// read from DeviceSecrets, while only the time of the last refresh comes from the document. State
// entries are keyed by the record's "uuid".
std::string recordUUIDOf(const Value& record) { return record.objectForKey("uuid").asString().value_or(""); }

}  // namespace

// --- Readers ------------------------------------------------------------------------------------

bool TovrinConfiguration::powerStateForDevice(const Value& device) {
    // A missing entry, or one that is not a boolean, reads as false, so a caller cannot tell a
    // device that is off from one that was never toggled.
    return tovrinData().objectForKey("powerToggleState").objectForKey(recordUUIDOf(device)).asBool().value_or(false);
}

bool TovrinConfiguration::activityToggleState(const Value& activity) {
    return tovrinData().objectForKey("activityToggleState").objectForKey(recordUUIDOf(activity)).asBool().value_or(false);
}

Value TovrinConfiguration::deviceFeedbacksForDeviceUUID(std::string_view deviceUUID) {
    return tovrinData().objectForKey("deviceFeedbacks").objectForKey(deviceUUID);
}

// Returns the value of the first stored element that fits, so list order decides between several.
// Without a param the type alone selects: for type 3 and no param, the first element with "fbt" 3
// wins whatever its "param".
Value TovrinConfiguration::lastFeedbackForType(std::int64_t feedbackType, const std::optional<std::string>& param,
                                               std::string_view deviceUUID) {
    const Value feedbacks = deviceFeedbacksForDeviceUUID(deviceUUID);
    for (const Value& element : feedbacks.asArray().value_or(Array::make())) {
        // An element without an integer "fbt" compares unequal to every type and is passed over.
        if (element.objectForKey("fbt").asInteger() != feedbackType) continue;
        if (param && element.objectForKey("param").asString() != *param) continue;
        return element.objectForKey("value");
    }
    // Nil also comes back when the matching element has no "value", so nil does not prove that no
    // feedback is stored.
    return Value();
}

Value TovrinConfiguration::atv4StateForPersistentUUID(std::string_view persistentUUID) {
    return tovrinData().objectForKey("state").objectForKey("atv4").objectForKey(persistentUUID);
}

bool TovrinConfiguration::atv4IsPairedForPersistentUUID(std::string_view persistentUUID) {
    // The key may be stored as data or as text; either form counts as paired once it is not empty.
    const Value key = atv4StateForPersistentUUID(persistentUUID).objectForKey("sltk");
    if (const auto data = key.asData()) return !data->empty();
    return !key.asString().value_or("").empty();
}

namespace {

Value tokenValue(TovrinConfiguration& configuration, const Value& device, std::string_view key) {
    return configuration.tovrinData().objectForKey("state").objectForKey("token").objectForKey(recordUUIDOf(device)).objectForKey(key);
}

}  // namespace

// The tokens are device secrets: in the keychain, not the synced state.
Value TovrinConfiguration::accessTokenForDevice(const Value& device) { return DeviceSecrets::accessTokenForDeviceUUID(recordUUIDOf(device)); }
Value TovrinConfiguration::refreshTokenForDevice(const Value& device) { return DeviceSecrets::refreshTokenForDeviceUUID(recordUUIDOf(device)); }
Value TovrinConfiguration::lastTokenRefreshForDevice(const Value& device) { return tokenValue(*this, device, "lasttoken"); }

// --- Writers ------------------------------------------------------------------------------------

void TovrinConfiguration::togglePowerStateForDevice(const Value& device) {
    const std::string uuid = recordUUIDOf(device);
    if (uuid.empty()) return;
    ConfigurationGranules::current().updateTogglePowerStateForDeviceUUID(uuid);
    // The state is read again after the toggle call, so the line logs what readers see at that
    // point rather than the requested state.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "togglePowerStateForDevice: %@ (%@)", uuid,
                     powerStateForDevice(device) ? "YES" : "NO");
}

void TovrinConfiguration::toggleActivityStateForActivity(const Value& activity) {
    const std::string uuid = recordUUIDOf(activity);
    if (uuid.empty()) return;
    ConfigurationGranules::current().updateToggleActivityStateForActivityUUID(uuid);
}

void TovrinConfiguration::updateDeviceFeedbacks(const Value& feedbacks, std::string_view forDeviceUUID) {
    ConfigurationGranules::current().updateDeviceFeedbacksState(feedbacks, forDeviceUUID);
}

// Replaces the element with the same "param", or appends when none has it; an element without a
// "param" is always appended. The edit is made on a copy of the stored list, and the whole list is
// then handed on.
bool TovrinConfiguration::updateDeviceFeedbackElement(const Dictionary& element, std::string_view forDeviceUUID) {
    MutableArray list = MutableArray::make();
    if (const auto stored = deviceFeedbacksForDeviceUUID(forDeviceUUID).asArray()) list = stored->mutableCopy();
    const std::optional<std::string> param = element.stringForKey("param");
    std::optional<std::size_t> found;
    if (param) {
        for (std::size_t index = 0; index < list.count(); ++index) {
            if (list.objectAtIndex(index).objectForKey("param").asString() == param) {
                found = index;
                break;
            }
        }
    }
    // An equal element is already stored: false tells the caller that nothing was written.
    if (found && list.objectAtIndex(*found) == Value(element)) return false;
    if (found) {
        list.replaceObjectAtIndex(*found, element);
    } else {
        list.addObject(element);
    }
    ConfigurationGranules::current().updateDeviceFeedbacksState(list, forDeviceUUID);
    return true;
}

void TovrinConfiguration::updateTriggers(const Array& triggers) {
    // The list is stored before triggersChanged, so whoever reacts to that call is not told ahead
    // of the store.
    ConfigurationGranules::current().updateTovrinValue(triggers, "triggers");
    ConfigurationActivities::current().triggersChanged();
}
