// The control directives: turning rooms, activities and devices on and off, a device's volume as
// a percentage, and the target temperature the hub cannot set.
#include <algorithm>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "voice/AlexaSmartHome.h"
#include "voice/AlexaVolumeAdjuster.h"
#include "voice/VoiceService.h"

namespace {

using ResponsePointer = AlexaSmartHome::ResponsePointer;

// A missing key and a value that isn't text both read as "", so callers test for an empty string
// instead of handling an optional.
std::string alexaControlText(const Value& record, const char* key) { return record.objectForKey(key).asString().value_or(""); }

// Error names go out exactly as given here. The payload stays absent unless the error needs
// details, such as the allowed range or the faulting parameter.
ResponsePointer alexaControlError(const char* name, const std::optional<Dictionary>& payload = std::nullopt) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: answering %@", "handleRequest", name);
    return AlexaSmartHome::response(AlexaSmartHome::errorResponseWithName(std::string(name), payload));
}

ResponsePointer alexaControlConfirm(const std::string& name) {
    return AlexaSmartHome::response(AlexaSmartHome::responseDictionaryWithName(name, std::string("Alexa.ConnectedHome.Control"), std::nullopt));
}

// The list holds std::string, so the search compares the text itself and not the address of the
// literal passed in.
bool alexaControlAccepts(const std::vector<std::string>& actions, const char* action) {
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// Nothing comes back from the run, so a confirmation sent after this call means that the activity
// was requested, not that it finished. The empty default for actionParams suits activities that
// take no on/off state.
void alexaControlRun(const Value& activity, const Value& actionParams = Value()) {
    TovrinConfiguration::shared().runHeadlessActivityUUID(alexaControlText(activity, "uuid"), actionParams);
}

// The room that holds the device, and the first activity of it that uses the device as its
// transition or volume device.
void alexaControlLocateDevice(const Value& device, Value& room, Value& activity) {
    // Results go out through room and activity, which the caller passes in empty. A device outside
    // every room leaves both empty; a device in a room where no activity uses it sets just the
    // room.
    const std::string uuid = alexaControlText(device, "uuid");
    for (const Value& candidate : TovrinConfiguration::shared().roomsArray()) {
        bool holds = false;
        // A room without a device list is treated as one with no devices. value_or hands back the
        // array by value, which keeps it alive for the whole loop.
        for (const Value& held : candidate.objectForKey("devices").asArray().value_or(Array::make())) holds = holds || alexaControlText(held, "uuid") == uuid;
        if (!holds) continue;
        // The search ends with the first room that holds the device, whether or not an activity is
        // found there, so later rooms are not consulted.
        room = candidate;
        for (const Value& source : candidate.objectForKey("sources").asArray().value_or(Array::make())) {
            if (alexaControlText(source, "open") == uuid || alexaControlText(source, "vuuid") == uuid) {
                activity = source;
                return;
            }
        }
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: didn't find activity for device %@", "device", Value(uuid));
        return;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: didn't find room for device %@", "device", Value(uuid));
}

}  // namespace

// --- Turn on and off ---

std::int64_t AlexaSmartHomeTurnOnOffRequest::powerState() const {
    // The name is optional, and an absent one equals neither text, so it ends up as 0 like an
    // unknown directive.
    const std::optional<std::string> directive = name();
    if (directive == std::optional<std::string>("TurnOnRequest")) return 1;
    if (directive == std::optional<std::string>("TurnOffRequest")) return 2;
    return 0;
}

// The identifier may belong to a room, an activity or a device, and is tried in that order. Each
// branch answers by itself, and the last error is reached when none of the three lookups finds a
// record.
ResponsePointer AlexaSmartHomeTurnOnOffRequest::handleRequest() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: handling %@ request", "handleRequest", Value(name().value_or("")));
    // Just the value 1 counts as on; both 2 and 0 take the off path.
    const bool on = powerState() == 1;
    const std::string confirmation = on ? "TurnOnConfirmation" : "TurnOffConfirmation";
    const std::string uuid = applianceId().value_or("");
    // What discovery does not show cannot be switched by naming its identifier.
    if (uuid.empty() || !AlexaSmartHomeExposure::actionsFor(uuid)) return alexaControlError("NoSuchTargetError");

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    VoiceService& voice = VoiceService::shared();
    if (const Value room = configuration.roomByUUID(uuid)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: found room %@", "handleRequest", Value(uuid));
        if (on) {
            // A room has no power state of its own, so switching it on means starting an activity
            // in it. With nothing to start the room still exists, hence UnsupportedOperationError
            // and not NoSuchTargetError.
            const Value activity = VoiceService::firstRunnableActivityInRoom(room);
            if (!activity) return alexaControlError("UnsupportedOperationError");
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: starting activity in room:\n%@", "handleRequest", activity.objectForKey("uuid"));
            alexaControlRun(activity);
            return alexaControlConfirm(confirmation);
        }
        const Array offs = voice.powerOffActivitiesInRoom(uuid);
        // This check has to come before firstObject(), since the room may have no activity that
        // powers it off.
        if (offs.empty()) return alexaControlError("NoSuchTargetError");
        alexaControlRun(offs.firstObject());
        return alexaControlConfirm(confirmation);
    }

    // Filled by the lookup below through its last argument. The off path needs the room to find an
    // activity that powers it off.
    Value activityRoom;
    if (const Value activity = configuration.activityByUUID(uuid, nullptr, nullptr, &activityRoom)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: found activity %@", "handleRequest", Value(uuid));
        // Scenes are tested first because they take the wanted state as the "on" parameter: the
        // same activity is run for both directions, and no power-off activity is looked up.
        if (VoiceService::activityIsScene(activity)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: turning %@ scene", "handleRequest", on ? "on" : "off");
            alexaControlRun(activity, Value(Dictionary::make({{"on", on}})));
            return alexaControlConfirm(confirmation);
        }
        // A toggle activity is switched off by running it again, so it shares this path with every
        // start. An ordinary activity gets past this point only for an off request.
        if (on || VoiceService::activityIsToggleActivity(activity)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: %@", "handleRequest", on ? "starting activity" : "turning off toggle activity");
            alexaControlRun(activity);
            return alexaControlConfirm(confirmation);
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: handling power off request. looking for power off activity in room %@", "handleRequest",
                         activityRoom.objectForKey("name"));
        // An ordinary activity has no off run of its own. Its room's first power-off activity is
        // run instead, so the request acts on the room and not just on the named activity.
        const Array offs = voice.powerOffActivitiesInRoom(alexaControlText(activityRoom, "uuid"));
        if (offs.empty()) return alexaControlError("NoSuchTargetError");
        alexaControlRun(offs.firstObject());
        return alexaControlConfirm(confirmation);
    }

    if (const Value device = configuration.deviceByUUID(uuid)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: found device %@", "handleRequest", Value(uuid));
        return turnDevice(device, on);
    }
    return alexaControlError("NoSuchTargetError");
}

// Chooses a command, compares it with the recorded power state, and sends it on the main queue.
// The caller has already checked that the device is exposed.
ResponsePointer AlexaSmartHomeTurnOnOffRequest::turnDevice(const Value& device, bool on) const {
    const std::string confirmation = on ? "TurnOnConfirmation" : "TurnOffConfirmation";
    // The command for the wanted state is listed ahead of the toggle, because a toggle gives the
    // right result only if the recorded state is right.
    const std::optional<std::string> command =
        VoiceService::firstCommandSupportedByDevice(device, {on ? "POWER ON" : "POWER OFF", "POWER TOGGLE"});
    if (!command)
        return alexaControlError("DependentServiceUnavailableError",
                                 Dictionary::make({{"dependentServiceName", "Device does not support powering on/off"}}));

    // The hub tracks what its toggles did: a toggle to the state the device is in would undo it.
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Read before sending, because both the early exit and the togglePower option compare the
    // state before the command with the wanted one.
    const bool poweredOn = configuration.powerStateForDevice(device);
    const bool toggle = *command == "POWER TOGGLE";
    if (toggle && poweredOn == on) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: device is already %@, no power toggle", "handleRequest", Value(on ? "on" : "off"));
        return alexaControlConfirm(confirmation);
    }
    // Converted outside the block but checked inside it, so a device that is not a dictionary ends
    // in the same "no connection" failure as a missing controller.
    const std::optional<Dictionary> record = device.asDictionary();
    std::optional<std::string> failure;
    // The block captures locals by reference and writes failure, so the call must be synchronous:
    // failure is read right after it, and the references would dangle if the block ran later.
    BlockHelper::mainQueueBlockSync([&] {
        const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(device);
        if (!controller || !record) {
            failure = "no connection";
            return;
        }
        // True when the command changes the recorded state. POWER ON for a device recorded as off
        // gives true; for one recorded as on the command is still sent, but with false. A toggle
        // that gets this far always gives true.
        const bool togglePower = toggle || poweredOn != on;
        const CommandController::SendResult sent = controller->sendCommand(*command, *record, {.togglePower = togglePower}, std::nullopt);
        if (sent.error) failure = sent.error->description;
    });
    if (failure) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "%@: %@ not sent: %@", "handleRequest", *command, *failure);
        // The reason goes to the log alone: a missing controller and a send error both reach Alexa
        // as TargetOfflineError.
        return alexaControlError("TargetOfflineError");
    }
    return alexaControlConfirm(confirmation);
}

// --- Percentage ---

std::optional<double> AlexaSmartHomeSetPercentageRequest::percentageDelta() const {
    // The payload carries an amount and the directive name gives its direction: 10 in a
    // DecrementPercentageRequest becomes -10, and in an increment it stays 10. A missing number
    // stays missing, so the caller can report it.
    const std::optional<double> delta = payloadNumber("deltaPercentage");
    if (delta && name() == std::optional<std::string>("DecrementPercentageRequest")) return -*delta;
    return delta;
}

// Serves the set, increment and decrement directives. The target checks come first, then the
// payload checks, and the volume work starts only once all of them have passed.
ResponsePointer AlexaSmartHomeSetPercentageRequest::handleRequest() {
    const std::string directive = name().value_or("");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: handling %@ request", "handleRequest", directive);
    const std::string uuid = applianceId().value_or("");
    // An empty result here means the identifier is absent or not exposed. That differs from an
    // exposed device whose list lacks "setPercentage", which is answered as unsupported further
    // down.
    const std::optional<std::vector<std::string>> actions = uuid.empty() ? std::nullopt : AlexaSmartHomeExposure::actionsFor(uuid);
    if (!actions) return alexaControlError("NoSuchTargetError");
    const Value device = TovrinConfiguration::shared().deviceByUUID(uuid);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: found device %@", "handleRequest", Value(uuid));
    if (!device) return alexaControlError("NoSuchTargetError");
    if (!alexaControlAccepts(*actions, "setPercentage")) return alexaControlError("UnsupportedOperationError");

    // The volume is the activity's that uses the device: without one there is nothing to set.
    Value room, activity;
    alexaControlLocateDevice(device, room, activity);
    if (!room || !activity) return alexaControlError("UnsupportedOperationError");

    // Decrement is the fallback: a directive that is neither set nor increment gets the decrement
    // confirmation.
    const std::string confirmation = directive == "SetPercentageRequest" ? "SetPercentageConfirmation"
                                     : directive == "IncrementPercentageRequest" ? "IncrementPercentageConfirmation"
                                                                                 : "DecrementPercentageConfirmation";
    if (directive == "SetPercentageRequest") {
        const std::optional<double> percent = percentage();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: target percent - %@", "handleRequest", percent ? Value(*percent) : Value());
        if (!percent) return alexaControlError("UnexpectedInformationReceivedError", Dictionary::make({{"faultingParameter", "percentageState"}}));
        // Both limits are allowed, so 0 and 100 pass while 100.5 is refused. The absolute path in
        // targetVolume does not clamp, which makes this the check that keeps the target inside the
        // range.
        if (*percent < 0 || *percent > 100)
            return alexaControlError("ValueOutOfRangeError", Dictionary::make({{"minimumValue", 0.0}, {"maximumValue", 100.0}}));
        // The returned adjuster can be dropped, because the blocks it schedules hold it. The
        // confirmation below therefore does not tell whether the volume was really changed.
        AlexaVolumeAdjuster::setVolumePercent(*percent, activity, room);
    } else {
        const std::optional<double> delta = percentageDelta();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: target percentageDelta - %@", "handleRequest", delta ? Value(*delta) : Value());
        // The size of the change is not checked here, because the adjuster keeps a relative target
        // inside the activity's range.
        if (!delta) return alexaControlError("UnexpectedInformationReceivedError", Dictionary::make({{"faultingParameter", "deltaPercentage"}}));
        AlexaVolumeAdjuster::adjustVolumeByPercent(*delta, activity, room);
    }
    return alexaControlConfirm(confirmation);
}

// --- Target temperature ---

ResponsePointer AlexaSmartHomeSetTargetTemperatureRequest::handleRequest() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: handling %@ request", "handleRequest", Value(name().value_or("")));
    const std::string uuid = applianceId().value_or("");
    // An absent identifier, an unexposed one and one that is not a device all give an empty value,
    // and so share one error.
    const Value device = uuid.empty() || !AlexaSmartHomeExposure::actionsFor(uuid) ? Value() : TovrinConfiguration::shared().deviceByUUID(uuid);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: found device %@", "handleRequest", Value(uuid));
    if (!device) return alexaControlError("NoSuchTargetError");
    // Read for the log line alone; the answer does not depend on it.
    const std::optional<double> target = targetTemperature();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: target value is %@", "handleRequest", target ? Value(*target) : Value());
    // The hub sets no temperatures: saying so beats leaving Alexa without an answer.
    return alexaControlError("UnsupportedOperationError");
}
