// The wiring between devices (which device feeds which input) and the removal of a device with
// every reference to it. The removal works on a deep mutable copy of the published rooms and hands
// the result to the granule layer as one "rooms" change, so that it is saved with the next group
// save and announced to handsets once durable.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"

namespace {

constexpr std::int64_t kAutoInputDelay = 200;  // milliseconds
constexpr const char* kTokenPlaceholder = "##";

bool isAutoInputAction(const Value& action) { return action.objectForKey("autoinput").asBool().value_or(false); }

// Removes (unless preflight) and counts the elements of the array under `key` that `matches` picks.
template <class Matches>
std::int64_t dropMatchingActions(MutableDictionary& activity, std::string_view key, bool preflight, Matches matches) {
    const OptionalContainer<MutableArray> actions = activity.mutableArrayForKey(key);
    if (!actions) return 0;
    std::int64_t found = 0;
    MutableArray list = *actions;
    for (std::size_t index = list.count(); index-- > 0;) {
        if (!matches(list.objectAtIndex(index))) continue;
        ++found;
        if (!preflight) list.removeObjectAtIndex(index);
    }
    return found;
}

// The revocation URL with the token in place of "##". The token goes into the URL only because
// the services' revocation calls take it there; escaped, so that it stays one path or query part.
std::optional<std::string> revocationURL(const std::string& urlTemplate, const std::string& token) {
    if (!urlTemplate.starts_with("https://")) return std::nullopt;  // a token travels over TLS only
    return stringByReplacingOccurrencesOfString(urlTemplate, kTokenPlaceholder, sonosURLEncode(token));
}

}  // namespace

void TovrinConfiguration::getParentInputForDevice(std::string_view deviceUUID, std::optional<std::string>* outActionDeviceUUID,
                                                  std::optional<std::string>* outActionCommand) {
    if (outActionDeviceUUID) outActionDeviceUUID->reset();
    if (outActionCommand) outActionCommand->reset();
    for (const Value& room : roomsArray()) {
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            const std::optional<Dictionary> inputs = device.objectForKey("inputs").asDictionary();
            if (!inputs) continue;
            for (const DictionaryEntry& entry : *inputs) {
                const std::string* wired = entry.value.stringPointer();
                if (!wired || *wired != deviceUUID) continue;
                if (outActionDeviceUUID) *outActionDeviceUUID = device.objectForKey("uuid").asString();
                if (outActionCommand) *outActionCommand = entry.key;
                return;
            }
        }
    }
}

Value TovrinConfiguration::generateAutoInputCommandsForDevice(std::string_view deviceUUID) {
    MutableArray chain = MutableArray::make();
    // A handset may send wiring that loops back: the walk stops at the first device seen again.
    std::set<std::string, std::less<>> onChain{std::string(deviceUUID)};
    std::string current(deviceUUID);
    for (;;) {
        std::optional<std::string> parent;
        std::optional<std::string> command;
        getParentInputForDevice(current, &parent, &command);
        if (!parent || !command) break;
        if (!onChain.insert(*parent).second) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "generateAutoInputCommandsForDevice %@: wiring loop at %@, chain ends",
                             std::string(deviceUUID), *parent);
            break;
        }
        chain.addObject(
            MutableDictionary::make({{"deviceuuid", *parent}, {"command", *command}, {"delay", kAutoInputDelay}, {"autoinput", true}}));
        current = *parent;
    }
    return chain.empty() ? Value() : Value(chain);
}

bool TovrinConfiguration::shouldRemoveAutoInputCommand(const Value& action, const Value& forDevice, const Value& andActivity) {
    const std::optional<std::string> transition = andActivity.objectForKey("open").asString();
    if (!transition) return false;
    const Value chain = generateAutoInputCommandsForDevice(*transition);
    const std::optional<std::string> removed = forDevice.objectForKey("uuid").asString();
    const std::optional<Dictionary> removedRecord = forDevice.asDictionary();
    bool started = false;
    if (!(removedRecord && ConfigurationCodeSets::current().hasInputCommands(*removedRecord))) started = removed == transition;
    for (const Value& entry : chain.asArray().value_or(Array::make())) {
        if (!started && removed && hasStringForKey(entry, "deviceuuid", *removed)) started = true;
        if (started && entry.objectForKey("deviceuuid").isEqual(action.objectForKey("deviceuuid")) &&
            entry.objectForKey("command").isEqual(action.objectForKey("command"))) {
            return true;
        }
    }
    return false;
}

bool TovrinConfiguration::removeDevice(const Value& device, bool preflight) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!uuid) return false;
    MutableArray rooms = *mutableCopyWithDeepCopiedMutableValues(Value(roomsArray())).asMutableArray();

    std::optional<std::size_t> deviceRoomIndex;
    std::size_t deviceIndex = 0;
    for (std::size_t r = 0; r < rooms.count() && !deviceRoomIndex; ++r) {
        const Array devices = rooms.objectAtIndex(r).objectForKey("devices").asArray().value_or(Array::make());
        for (std::size_t d = 0; d < devices.count(); ++d) {
            if (!hasStringForKey(devices.objectAtIndex(d), "uuid", *uuid)) continue;
            deviceRoomIndex = r;
            deviceIndex = d;
            break;
        }
    }
    if (!deviceRoomIndex) return false;
    const Value deviceRoom = rooms.objectAtIndex(*deviceRoomIndex);
    // The stored record, not the caller's: its code set and pairing decide what else is cleared.
    const Value stored = deviceRoom.objectForKey("devices").objectAtIndex(deviceIndex);

    std::int64_t changes = 0;
    for (std::size_t r = 0; r < rooms.count(); ++r) {
        const Value room = rooms.objectAtIndex(r);
        const OptionalContainer<MutableArray> sources = room.objectForKey("sources").asMutableArray();
        if (!sources) continue;
        MutableArray activities = *sources;
        for (std::size_t a = activities.count(); a-- > 0;) {
            const OptionalContainer<MutableDictionary> record = activities.objectAtIndex(a).asMutableDictionary();
            if (!record) continue;
            MutableDictionary activity = *record;
            activity.removeObjectForKey("power");
            changes += dropMatchingActions(activity, "actions", preflight, [&](const Value& action) {
                return hasStringForKey(action, "deviceuuid", *uuid) ||
                       (isAutoInputAction(action) && shouldRemoveAutoInputCommand(action, stored, activity));
            });
            changes += dropMatchingActions(activity, "actionsstop", preflight,
                                           [&](const Value& action) { return hasStringForKey(action, "deviceuuid", *uuid); });

            bool removeActivity = false;
            if (hasStringForKey(deviceForTransition(activity, r == *deviceRoomIndex ? room : Value()), "uuid", *uuid)) {
                ++changes;
                if (!preflight) {
                    activity.removeObjectForKey("open");
                    removeActivity = !activity.containsKey("actionsstop") && activity.objectForKey("actions").count() == 0;
                }
            }
            if (hasStringForKey(activity, "vuuid", *uuid)) {
                ++changes;
                if (!preflight) activity.removeObjectForKey("vuuid");
            }
            if (r == *deviceRoomIndex) {
                if (const std::optional<std::int64_t> iTunes = activity.objectForKey("iTunes").asInteger()) {
                    const auto index = static_cast<std::int64_t>(deviceIndex);
                    if (*iTunes == index) {
                        ++changes;
                        if (!preflight) activity.removeObjectsForKeys({"iTunes", "itunesuuid"});
                    } else if (*iTunes > index) {
                        ++changes;
                        if (!preflight) activity.setObject(Value(*iTunes - 1), "iTunes");
                    }
                }
            }
            if (removeActivity) activities.removeObjectAtIndex(a);
        }
    }

    // Not a reference: whether another record of the same physical device keeps its pairing.
    const Value persistent = stored.objectForKey("persistent");
    std::int64_t sharingPersistent = 0;
    if (persistent) {
        for (const Value& room : rooms) {
            for (const Value& other : room.objectForKey("devices").asArray().value_or(Array::make())) {
                if (other.objectForKey("persistent").isEqual(persistent)) ++sharingPersistent;
            }
        }
    }

    for (const Value& other : deviceRoom.objectForKey("devices").asArray().value_or(Array::make())) {
        const OptionalContainer<MutableDictionary> inputs = other.objectForKey("inputs").asMutableDictionary();
        if (!inputs) continue;
        MutableDictionary wiring = *inputs;
        for (const std::string& key : wiring.allKeys()) {
            const std::string* wired = wiring.objectForKey(key).stringPointer();
            if (wired && *wired != *uuid) continue;
            ++changes;
            if (!preflight) wiring.removeObjectForKey(key);
        }
    }

    if (!preflight) {
        const std::optional<Dictionary> record = stored.asDictionary();
        if (record) {
            if (const std::optional<std::string> oauthDelete = ConfigurationCodeSets::current().metadataText(*record, "oauthdelete")) {
                const std::optional<std::string> token = accessTokenForDevice(stored).asString();
                if (token && !token->empty()) {
                    if (const std::optional<std::string> url = revocationURL(*oauthDelete, *token)) {
                        ConfigurationDiscovery::current().deleteAccessToken(*url);
                    } else {
                        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "removeDevice %@: token revocation needs an https URL, not sent",
                                         *uuid);
                    }
                }
            }
        }
        if (sharingPersistent == 1 && hasStringForKey(stored, "codesetuuid", kCodeSetAppleTVMediaRemote)) {
            if (const std::optional<std::string> persistentUUID = persistent.asString()) {
                ConfigurationGranules::current().updateAppleTV4StateForPersistentUUID(*persistentUUID, Value());
            }
        }
        (*deviceRoom.objectForKey("devices").asMutableArray()).removeObjectAtIndex(deviceIndex);
        ConfigurationGranules::current().updateTovrinValue(Value(rooms), "rooms");
        NotificationCenter::defaultCenter().postNotificationName(TovrinDeviceRemovedNotification);
    }

    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "removeDevice %@, changed = %ld %@", *uuid, static_cast<long>(changes),
                     std::string(preflight ? "(preflight)" : ""));
    return changes > 0;
}
