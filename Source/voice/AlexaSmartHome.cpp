/*
 * Answers Alexa smart-home directives and builds the JSON envelopes for the replies.
 * handleDirective() asks the request classes in turn whether they take the directive's namespace
 * and name, wraps it in the first one that does and returns what its handleRequest() gives.
 * Discovery gathers the exposed rooms, activities and devices, has each one named, attaches its
 * actions and sends the list through responseDictionaryWithName() and response(). The device
 * actions come from one helper used both by gather(), for the whole home, and by actionsFor(), for
 * a single identifier, so the two must be changed together.
 */
#include "voice/AlexaSmartHome.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "voice/ApplianceNamer.h"
#include "voice/VoiceHomeIndex.h"
#include "voice/VoiceService.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

constexpr const char* alexaSmartHomeDiscovery = "Alexa.ConnectedHome.Discovery";
// Error replies carry this namespace too, because errorResponseWithName() fills it in itself.
constexpr const char* alexaSmartHomeControl = "Alexa.ConnectedHome.Control";

// Both strings must match exactly, case included. A missing or non-string "namespace" or "name"
// reads as an empty optional, which never equals a wrapped literal, so a malformed header is
// simply not accepted.
bool alexaSmartHomeIs(const Dictionary& directive, const char* nameSpace, std::initializer_list<const char*> names) {
    const Value header = directive.objectForKey("header");
    if (header.objectForKey("namespace").asString() != std::optional<std::string>(nameSpace)) return false;
    const std::optional<std::string> name = header.objectForKey("name").asString();
    for (const char* accepted : names)
        if (name == std::optional<std::string>(accepted)) return true;
    return false;
}

// Absent and non-string values come back as "", so a caller cannot tell them from a text that
// really is empty.
std::string alexaSmartHomeText(const Value& record, const char* key) { return record.objectForKey(key).asString().value_or(""); }

Array alexaSmartHomeActions(const std::vector<std::string>& actions) {
    MutableArray array = MutableArray::make();
    for (const std::string& action : actions) array.addObject(Value(action));
    return array.copy();
}

}  // namespace

// --- Envelopes ---

std::string AlexaSmartHome::generateMessageId() { return stringWithUUID(); }

// The payload is optional but its key is not: without one the reply carries an empty "payload"
// dictionary. The message identifier is generated for each envelope and does not repeat the one in
// the directive.
std::optional<Dictionary> AlexaSmartHome::responseDictionaryWithName(const std::optional<std::string>& name,
                                                                     const std::optional<std::string>& nameSpace,
                                                                     const std::optional<Dictionary>& payload) {
    // Only an absent optional is refused here; an empty string counts as present and goes into the
    // header.
    if (!name || !nameSpace) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: missing Alexa Smart Home response name/namespace", "responseDictionaryWithName");
        return std::nullopt;
    }
    const Dictionary header = Dictionary::make(
        {{"messageId", Value(generateMessageId())}, {"name", Value(*name)}, {"namespace", Value(*nameSpace)}, {"payloadVersion", "2"}});
    return Dictionary::make({{"header", Value(header)}, {"payload", Value(payload.value_or(Dictionary::make()))}});
}

// The name is checked before delegating so that the log speaks of an error name. The namespace is
// always supplied, so past this check the envelope is always built.
std::optional<Dictionary> AlexaSmartHome::errorResponseWithName(const std::optional<std::string>& name, const std::optional<Dictionary>& payload) {
    if (!name) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: missing Alexa Smart Home error name", "errorResponseWithName");
        return std::nullopt;
    }
    return responseDictionaryWithName(name, std::string(alexaSmartHomeControl), payload);
}

// An error envelope also goes out with status 200; what tells it from a confirmation is the
// header's "name". A missing envelope becomes a null pointer.
AlexaSmartHome::ResponsePointer AlexaSmartHome::response(const std::optional<Dictionary>& envelope) {
    if (!envelope) return nullptr;
    return TovrinWebServiceResponse::responseWithJSONDictionary(*envelope, 200);
}

// No name is accepted by two classes, so the order of the tests does not change the outcome; a new
// class with an overlapping name would make it matter. The request object is destroyed when this
// function returns, so work that a handler defers must copy what it needs instead of referring to
// the request.
AlexaSmartHome::ResponsePointer AlexaSmartHome::handleDirective(const Dictionary& directive) {
    std::unique_ptr<AlexaSmartHomeRequest> request;
    if (AlexaSmartHomeDiscoverAppliancesRequest::canHandleRequestDictionary(directive))
        request = std::make_unique<AlexaSmartHomeDiscoverAppliancesRequest>(directive);
    else if (AlexaSmartHomeSetPercentageRequest::canHandleRequestDictionary(directive))
        request = std::make_unique<AlexaSmartHomeSetPercentageRequest>(directive);
    else if (AlexaSmartHomeSetTargetTemperatureRequest::canHandleRequestDictionary(directive))
        request = std::make_unique<AlexaSmartHomeSetTargetTemperatureRequest>(directive);
    else if (AlexaSmartHomeTurnOnOffRequest::canHandleRequestDictionary(directive))
        request = std::make_unique<AlexaSmartHomeTurnOnOffRequest>(directive);
    if (!request) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handleSmartHomeSkillJSONRequest: no handler for the directive");
        return nullptr;
    }
    return request->handleRequest();
}

// The number sits one level below the key: with {"percentageState": {"value": 40}} in the payload,
// the key "percentageState" gives 40.0. A string "40" gives nothing, and no range is applied to
// the number here.
std::optional<double> AlexaSmartHomeRequest::payloadNumber(const char* key) const {
    const Value value = payload().objectForKey(key).objectForKey("value");
    if (!value.isNumber()) return std::nullopt;
    return value.asDouble();
}

// --- Acceptance ---

bool AlexaSmartHomeDiscoverAppliancesRequest::canHandleRequestDictionary(const Dictionary& directive) {
    return alexaSmartHomeIs(directive, alexaSmartHomeDiscovery, {"DiscoverAppliancesRequest"});
}

// Absolute and relative changes share one class, so its handler has to look at the name again to
// tell them apart.
bool AlexaSmartHomeSetPercentageRequest::canHandleRequestDictionary(const Dictionary& directive) {
    return alexaSmartHomeIs(directive, alexaSmartHomeControl,
                            {"SetPercentageRequest", "IncrementPercentageRequest", "DecrementPercentageRequest"});
}

// The device actions built below contain no temperature action. Taking the directive anyway routes
// it to a handler of its own instead of the null result for an unknown one.
bool AlexaSmartHomeSetTargetTemperatureRequest::canHandleRequestDictionary(const Dictionary& directive) {
    return alexaSmartHomeIs(directive, alexaSmartHomeControl, {"SetTargetTemperatureRequest"});
}

bool AlexaSmartHomeTurnOnOffRequest::canHandleRequestDictionary(const Dictionary& directive) {
    return alexaSmartHomeIs(directive, alexaSmartHomeControl, {"TurnOnRequest", "TurnOffRequest"});
}

// --- Exposure ---

namespace {

// An empty result means that the device is not exposed at all. A device with both abilities gets
// turnOn, turnOff and then the three percentage actions; one with only a settable value gets just
// those three. The power step assigns the whole list, so it has to stay ahead of the appending
// step.
std::vector<std::string> alexaSmartHomeDeviceActions(const Value& device) {
    std::vector<std::string> actions;
    if (VoiceService::deviceSupportsPowerCommands(device)) actions = {"turnOn", "turnOff"};
    if (VoiceService::deviceSupportsSetExplicitNumericValueCommands(device)) {
        actions.push_back("setPercentage");
        actions.push_back("incrementPercentage");
        actions.push_back("decrementPercentage");
    }
    return actions;
}

}  // namespace

AlexaSmartHomeExposure AlexaSmartHomeExposure::gather() {
    // Holding the shared pointer keeps this one index alive while its records are read, so rooms,
    // activities and devices all come from the same state.
    const std::shared_ptr<const VoiceHomeIndex> index = VoiceHomeIndex::current();
    AlexaSmartHomeExposure exposure;
    exposure.rooms = index->exposedRooms;
    exposure.activities = index->exposedActivities;
    // This is a copy, since the index is const; the device actions below are added to the copy
    // alone.
    exposure.actionsByUUID = index->sceneActionsByUUID;
    MutableArray devices = MutableArray::make();
    for (const Value& device : index->visibleDevices) {
        std::vector<std::string> actions = alexaSmartHomeDeviceActions(device);
        // Skipping here keeps the device out of both the list and the map, so discovery and
        // exposes() agree about it.
        if (actions.empty()) continue;
        exposure.actionsByUUID[alexaSmartHomeText(device, "uuid")] = std::move(actions);
        devices.addObject(device);
    }
    exposure.devices = devices.copy();
    return exposure;
}

std::optional<std::vector<std::string>> AlexaSmartHomeExposure::actionsFor(const std::string& uuid) {
    const std::shared_ptr<const VoiceHomeIndex> index = VoiceHomeIndex::current();
    // A device sharing a room's or activity's identifier would replace its actions in gather().
    if (const auto devices = index->visibleDevicesByUUID.find(uuid); devices != index->visibleDevicesByUUID.end()) {
        // In gather() a later device with the same identifier overwrites the actions of an earlier
        // one. Walking backwards finds that last writer, provided this list keeps the order of
        // visibleDevices. If the first of two such devices has power and the second only a
        // settable value, both functions give the three percentage actions. Devices without
        // actions are passed over, as they are there.
        for (auto device = devices->second.rbegin(); device != devices->second.rend(); ++device)
            if (std::vector<std::string> actions = alexaSmartHomeDeviceActions(*device); !actions.empty()) return actions;
    }
    // Also reached when devices were found but none had actions, because gather() leaves the
    // scene's entry untouched in that case.
    if (const auto scene = index->sceneActionsByUUID.find(uuid); scene != index->sceneActionsByUUID.end()) return scene->second;
    return std::nullopt;
}

// --- Discovery ---

AlexaSmartHome::ResponsePointer AlexaSmartHomeDiscoverAppliancesRequest::handleRequest() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: handling device discovery request", "handleRequest");
    // Nothing from the directive's payload is used. Name and namespace are both fixed, so the
    // envelope is always built.
    return AlexaSmartHome::response(
        AlexaSmartHome::responseDictionaryWithName("DiscoverAppliancesResponse", std::string(alexaSmartHomeDiscovery), discoveredDevicesPayload()));
}

// Rooms and activities have no brand or category of their own, so the application's name and
// version stand in. "actions" is still missing from the result; discoveredDevicesPayload() adds
// it.
Dictionary AlexaSmartHomeDiscoverAppliancesRequest::deviceInfoForSceneWithId(const std::string& uuid, const std::string& friendlyName,
                                                                            const std::string& friendlyDescription) {
    TovrinApplication& application = TovrinApplication::shared();
    return Dictionary::make({{"applianceId", Value(uuid)},
                             {"friendlyName", Value(friendlyName)},
                             {"friendlyDescription", Value(friendlyDescription)},
                             {"isReachable", true},
                             {"manufacturerName", "Veltis"},
                             {"modelName", Value(application.applicationName())},
                             {"version", Value(application.applicationVersion())},
                             {"additionalApplianceDetails", Value(Dictionary::make())}});
}

Dictionary AlexaSmartHomeDiscoverAppliancesRequest::deviceInfoForDevice(const Value& device, const std::string& friendlyName,
                                                                       const std::string& friendlyDescription) {
    TovrinApplication& application = TovrinApplication::shared();
    MutableDictionary info = MutableDictionary::make({{"applianceId", device.objectForKey("uuid")},
                                                      {"friendlyName", Value(friendlyName)},
                                                      {"friendlyDescription", Value(friendlyDescription)},
                                                      {"isReachable", true}});
    // Without a brand string the key is left out altogether; there is no fallback as there is for
    // the model name below.
    if (const auto brand = device.objectForKey("brand").asString()) info.setObject(Value(*brand), "manufacturerName");
    const std::string category = alexaSmartHomeText(device, "cat");
    // The fallback covers a missing "cat" as well as an empty one, since both read as "".
    info.setObject(Value(category.empty() ? std::string("Veltis") : category), "modelName");
    info.setObject(Value(application.applicationVersion()), "version");
    info.setObject(Value(Dictionary::make()), "additionalApplianceDetails");
    return info.copy();
}

Dictionary AlexaSmartHomeDiscoverAppliancesRequest::discoveredDevicesPayload() {
    // One snapshot feeds the namer, the three loops and the action lookup, so every record listed
    // is looked up in the map gathered along with it.
    const AlexaSmartHomeExposure exposure = AlexaSmartHomeExposure::gather();
    AlexaSmartHomeApplianceNamer namer(exposure.activities, exposure.devices);
    MutableArray appliances = MutableArray::make();
    // Merges the actions into a finished info dictionary. at() throws std::out_of_range for an
    // identifier without an entry: gather() writes one for each device it lists, while rooms and
    // activities rely on the index having scene actions for them.
    const auto add = [&](Dictionary info, const std::string& uuid) {
        MutableDictionary appliance = info.mutableCopy();
        appliance.setObject(Value(alexaSmartHomeActions(exposure.actionsByUUID.at(uuid))), "actions");
        appliances.addObject(Value(appliance.copy()));
    };
    for (const Value& room : exposure.rooms) {
        const std::string uuid = alexaSmartHomeText(room, "uuid");
        const std::string name = namer.friendlyNameForRoom(room), description = namer.friendlyDescriptionForRoom(room);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "chose name \"%@\", description \"%@\" for room %@", name, description, uuid);
        add(deviceInfoForSceneWithId(uuid, name, description), uuid);
    }
    for (const Value& activity : exposure.activities) {
        const std::string uuid = alexaSmartHomeText(activity, "uuid");
        const std::string name = namer.friendlyNameForActivity(activity), description = namer.friendlyDescriptionForActivity(activity);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "chose name \"%@\", description \"%@\" for activity\n%@", name, description, uuid);
        add(deviceInfoForSceneWithId(uuid, name, description), uuid);
    }
    // Devices go through deviceInfoForDevice(), which needs the whole record to read brand and
    // category, not just the identifier.
    for (const Value& device : exposure.devices) {
        const std::string uuid = alexaSmartHomeText(device, "uuid");
        const std::string name = namer.friendlyNameForDevice(device), description = namer.friendlyDescriptionForDevice(device);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "chose name \"%@\", description \"%@\" for device\n%@", name, description, uuid);
        add(deviceInfoForDevice(device, name, description), uuid);
    }
    // With nothing exposed the key is still present and holds an empty array.
    return Dictionary::make({{"discoveredAppliances", Value(appliances.copy())}});
}
