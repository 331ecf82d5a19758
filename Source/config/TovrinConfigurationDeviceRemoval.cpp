// The wiring between devices (which device feeds which input) and the removal of a device with
// every reference to it. The removal is one edit of the published document: worked out under the
// configuration lock on a deep mutable copy of the rooms and triggers as they then stand, and
// applied as their granules before the lock is released, so that no change made meanwhile on
// another thread is written over; saved with the next group save and announced once durable. The
// code-set database is asked before the lock is taken: it may have to read the disk.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/DeviceSecrets.h"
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

bool hasInputCommands(const Value& device) {
    const std::optional<Dictionary> record = device.asDictionary();
    return record && ConfigurationCodeSets::current().hasInputCommands(*record);
}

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

// What a removal finds and, unless it is a preflight, leaves: the rooms without the device, and the
// triggers when any named it.
struct DeviceRemovalPlan {
    std::int64_t changes = 0;  // every reference found
    Value stored;              // the device's record as stored
    std::int64_t sharingPersistent = 0;  // records of the same physical device, the removed one included
    MutableArray rooms = MutableArray::make();
    std::optional<MutableArray> triggers;
};

// Triggers that watch the device or run an activity the removal deleted go; actions of other
// triggers that name either go, and a trigger left with nothing to run goes with them.
std::int64_t dropTriggerReferences(MutableArray& triggers, const std::string& uuid, const std::set<std::string, std::less<>>& removedActivities,
                                   bool preflight) {
    const auto namesRemoved = [&](const Value& record) {
        if (hasStringForKey(record, "deviceuuid", uuid)) return true;
        const std::string* run = record.objectForKey("runuuid").stringPointer();
        return run && removedActivities.count(*run) > 0;
    };
    std::int64_t found = 0;
    for (std::size_t index = triggers.count(); index-- > 0;) {
        const OptionalContainer<MutableDictionary> record = triggers.objectAtIndex(index).asMutableDictionary();
        if (!record) continue;
        MutableDictionary trigger = *record;
        if (namesRemoved(trigger)) {
            ++found;
            if (!preflight) triggers.removeObjectAtIndex(index);
            continue;
        }
        const std::int64_t actions = dropMatchingActions(trigger, "actions", preflight, namesRemoved);
        found += actions;
        const std::string* run = trigger.objectForKey("runuuid").stringPointer();
        if (!preflight && actions > 0 && trigger.objectForKey("actions").count() == 0 && !(run && !run->empty())) {
            triggers.removeObjectAtIndex(index);
        }
    }
    return found;
}

// Whether an auto-input action of the activity goes with the removed device (see
// shouldRemoveAutoInputCommand); `removedHasInputs` is whether its code set has input commands.
bool autoInputCommandGoes(TovrinConfiguration& configuration, const Value& action, const std::optional<std::string>& removed,
                          bool removedHasInputs, const Value& activity) {
    const std::optional<std::string> transition = activity.objectForKey("open").asString();
    if (!transition) return false;
    const Value chain = configuration.generateAutoInputCommandsForDevice(*transition);
    bool started = !removedHasInputs && removed == transition;
    for (const Value& entry : chain.asArray().value_or(Array::make())) {
        if (!started && removed && hasStringForKey(entry, "deviceuuid", *removed)) started = true;
        if (started && entry.objectForKey("deviceuuid").isEqual(action.objectForKey("deviceuuid")) &&
            entry.objectForKey("command").isEqual(action.objectForKey("command"))) {
            return true;
        }
    }
    return false;
}

// Under the configuration lock. `removedHasInputs` was asked of the record published before.
std::optional<DeviceRemovalPlan> planDeviceRemoval(TovrinConfiguration& configuration, const std::string& uuid, bool removedHasInputs,
                                                   bool preflight) {
    DeviceRemovalPlan plan;
    plan.rooms = *mutableCopyWithDeepCopiedMutableValues(Value(configuration.roomsArray())).asMutableArray();
    MutableArray& rooms = plan.rooms;

    std::optional<std::size_t> deviceRoomIndex;
    std::size_t deviceIndex = 0;
    for (std::size_t r = 0; r < rooms.count() && !deviceRoomIndex; ++r) {
        const Array devices = rooms.objectAtIndex(r).objectForKey("devices").asArray().value_or(Array::make());
        for (std::size_t d = 0; d < devices.count(); ++d) {
            if (!hasStringForKey(devices.objectAtIndex(d), "uuid", uuid)) continue;
            deviceRoomIndex = r;
            deviceIndex = d;
            break;
        }
    }
    if (!deviceRoomIndex) return std::nullopt;
    const Value deviceRoom = rooms.objectAtIndex(*deviceRoomIndex);
    // The stored record, not the caller's: its code set and pairing decide what else is cleared.
    plan.stored = deviceRoom.objectForKey("devices").objectAtIndex(deviceIndex);

    std::set<std::string, std::less<>> removedActivities;
    std::int64_t& changes = plan.changes;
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
                return hasStringForKey(action, "deviceuuid", uuid) ||
                       (isAutoInputAction(action) && autoInputCommandGoes(configuration, action, uuid, removedHasInputs, activity));
            });
            changes += dropMatchingActions(activity, "actionsstop", preflight,
                                           [&](const Value& action) { return hasStringForKey(action, "deviceuuid", uuid); });

            bool removeActivity = false;
            if (hasStringForKey(configuration.deviceForTransition(activity, r == *deviceRoomIndex ? room : Value()), "uuid", uuid)) {
                ++changes;
                if (!preflight) {
                    activity.removeObjectForKey("open");
                    removeActivity = !activity.containsKey("actionsstop") && activity.objectForKey("actions").count() == 0;
                }
            }
            if (hasStringForKey(activity, "vuuid", uuid)) {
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
            if (removeActivity) {
                if (const std::string* removed = activity.objectForKey("uuid").stringPointer()) removedActivities.insert(*removed);
                activities.removeObjectAtIndex(a);
            }
        }
    }

    // Not a reference: whether another record of the same physical device keeps its pairing.
    const Value persistent = plan.stored.objectForKey("persistent");
    if (persistent) {
        for (const Value& room : rooms) {
            for (const Value& other : room.objectForKey("devices").asArray().value_or(Array::make())) {
                if (other.objectForKey("persistent").isEqual(persistent)) ++plan.sharingPersistent;
            }
        }
    }

    for (const Value& other : deviceRoom.objectForKey("devices").asArray().value_or(Array::make())) {
        const OptionalContainer<MutableDictionary> inputs = other.objectForKey("inputs").asMutableDictionary();
        if (!inputs) continue;
        MutableDictionary wiring = *inputs;
        for (const std::string& key : wiring.allKeys()) {
            const std::string* wired = wiring.objectForKey(key).stringPointer();
            if (wired && *wired != uuid) continue;
            ++changes;
            if (!preflight) wiring.removeObjectForKey(key);
        }
    }

    if (const std::optional<Array> stored = configuration.triggersArray().asArray()) {
        MutableArray triggers = *mutableCopyWithDeepCopiedMutableValues(Value(*stored)).asMutableArray();
        if (const std::int64_t found = dropTriggerReferences(triggers, uuid, removedActivities, preflight); found > 0) {
            changes += found;
            plan.triggers = triggers;
        }
    }

    if (!preflight) (*deviceRoom.objectForKey("devices").asMutableArray()).removeObjectAtIndex(deviceIndex);
    return plan;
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
    return autoInputCommandGoes(*this, action, forDevice.objectForKey("uuid").asString(), hasInputCommands(forDevice), andActivity);
}

bool TovrinConfiguration::removeDevice(const Value& device, bool preflight) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!uuid) return false;

    // A code set changed in the same instant as the device goes is not worth a second look.
    const bool removedHasInputs = hasInputCommands(deviceByUUID(*uuid));
    std::optional<DeviceRemovalPlan> plan;
    if (preflight) {
        ScopedConfigurationLock lock("removeDevice:preflight:");
        plan = planDeviceRemoval(*this, *uuid, removedHasInputs, true);
    } else {
        ConfigurationGranules::current().updateTovrinValues(
            [&] {
                plan = planDeviceRemoval(*this, *uuid, removedHasInputs, false);
                MutableDictionary values = MutableDictionary::make();
                if (!plan) return Dictionary(values);
                values.setObject(plan->rooms, "rooms");
                if (plan->triggers) values.setObject(*plan->triggers, "triggers");
                return Dictionary(values);
            },
            "removeDevice:");
    }
    if (!plan) return false;

    if (!preflight) {
        if (const std::optional<Dictionary> record = plan->stored.asDictionary()) {
            if (const std::optional<std::string> oauthDelete = ConfigurationCodeSets::current().metadataText(*record, "oauthdelete")) {
                const std::optional<std::string> token = accessTokenForDevice(plan->stored).asString();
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
        if (plan->sharingPersistent == 1 && hasStringForKey(plan->stored, "codesetuuid", kCodeSetAppleTVMediaRemote)) {
            if (const std::optional<std::string> persistentUUID = plan->stored.objectForKey("persistent").asString()) {
                ConfigurationGranules::current().updateAppleTV4StateForPersistentUUID(*persistentUUID, Value());
            }
        }
        // Its password, tokens and cookies go with it (the revocation above still read the token).
        DeviceSecrets::removeSecretsForDeviceUUID(*uuid);
        NotificationCenter::defaultCenter().postNotificationName(TovrinDeviceRemovedNotification);
    }

    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "removeDevice %@, changed = %ld %@", *uuid, static_cast<long>(plan->changes),
                     std::string(preflight ? "(preflight)" : ""));
    return plan->changes > 0;
}
