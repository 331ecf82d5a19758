/*
 * Turns a smart-home request text into a reply: the text is parsed, matched by intent to a SYNC or
 * EXECUTE request object, and both kinds build their answer through the same reply() envelope. The
 * two intents are tied together by the current VoiceHomeIndex: SYNC publishes uuids from it as
 * device ids, and EXECUTE accepts an id just when the index holds attributes for it. EXECUTE first
 * sorts the requested ids into runs and errors, then starts the activities, then writes the
 * results. A null response stands for "send nothing", whereas a problem with a single id is
 * reported inside an ordinary reply.
 */
#include "voice/GoogleSmartHome.h"

#include <map>
#include <set>
#include <vector>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "voice/ApplianceNamer.h"
#include "voice/VoiceHomeIndex.h"
#include "voice/VoiceService.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// A missing key and a value that is not a string both give "", so callers need just an empty()
// test.
std::string googleText(const Value& record, const char* key) { return record.objectForKey(key).asString().value_or(""); }

}  // namespace

// --- Entry ---

GoogleService& GoogleService::shared() {
    static GoogleService service;
    return service;
}

GoogleService::ResponsePointer GoogleService::handleJSONRequest(const std::string& text) {
    // Valid JSON whose top level is not an object, such as an array, ends here as well, because
    // asDictionary() then gives nothing.
    const std::optional<Dictionary> request = JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end())).asDictionary();
    if (!request) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextVoice, "%@: the request is not a JSON object", "handleJSONRequest");
        return nullptr;
    }
    return handleSmartHomeSkillJSONRequest(*request);
}

// The order of the two tests does not matter, since each compares the intent with a different
// string and at most one can match. The request object is a temporary that lives until
// handleRequest() has returned its response.
GoogleService::ResponsePointer GoogleService::handleSmartHomeSkillJSONRequest(const Dictionary& request) {
    if (GoogleSmartHomeSyncRequest::canHandleRequestDictionary(request)) return GoogleSmartHomeSyncRequest(request).handleRequest();
    if (GoogleSmartHomeExecuteRequest::canHandleRequestDictionary(request)) return GoogleSmartHomeExecuteRequest(request).handleRequest();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: no handler for the request", "handleSmartHomeSkillJSONRequest");
    return nullptr;
}

bool GoogleSmartHomeRequest::acceptsIntent(const Dictionary& request, const char* intent) {
    const std::optional<Array> inputs = request.objectForKey("inputs").asArray();
    const std::optional<std::string> requestId = request.objectForKey("requestId").asString();
    // The count is checked before the first input is read below. A "requestId" that is not a
    // string is refused like a missing one, since the reply could not be matched to its request.
    if (!inputs || inputs->count() != 1 || !requestId || requestId->empty()) return false;
    // Compares two optionals, so a missing or non-string intent is simply unequal to the wanted
    // one.
    return inputs->firstObject().objectForKey("intent").asString() == std::optional<std::string>(intent);
}

// An absent payload becomes an empty dictionary, so the envelope has both keys whenever it is
// made.
std::optional<Dictionary> GoogleSmartHome::responseDictionaryWithRequestId(const std::string& requestId, const std::optional<Dictionary>& payload) {
    if (requestId.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: missing Google Smart Home response request id", "responseDictionaryWithRequestId");
        return std::nullopt;
    }
    return Dictionary::make({{"requestId", Value(requestId)}, {"payload", Value(payload.value_or(Dictionary::make()))}});
}

// Error payloads also go out with status 200; the failure is told by the codes within the payload.
// The result is null if the request has no id, which acceptsIntent() has already ruled out for
// requests that came through the dispatcher.
GoogleSmartHomeRequest::ResponsePointer GoogleSmartHomeRequest::reply(const Dictionary& payload, const char* diagnosticsLine) const {
    const std::optional<Dictionary> envelope = GoogleSmartHome::responseDictionaryWithRequestId(requestId(), payload);
    if (!envelope) return nullptr;
    if (TovrinConfiguration::collectingDiagnostics()) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "%@ responseDict: %@", diagnosticsLine, Value(*envelope));
    return TovrinWebServiceResponse::responseWithJSONDictionary(*envelope, 200);
}

// --- SYNC ---

Dictionary GoogleSmartHomeSyncRequest::deviceInfoForSceneWithId(const std::string& uuid, const std::string& friendlyName,
                                                               const std::string& friendlyRoomName) {
    // The uuid given as "id" is what an EXECUTE later sends back to name this scene. "attributes"
    // is not set here; discoveredDevicesPayload() adds it.
    return Dictionary::make({{"id", Value(uuid)},
                             {"type", "action.devices.types.SCENE"},
                             {"traits", Value(Array::make({Value("action.devices.traits.Scene")}))},
                             {"name", Value(Dictionary::make({{"name", Value(friendlyName)}}))},
                             {"willReportState", false},
                             {"roomHint", Value(friendlyRoomName)}});
}

Dictionary GoogleSmartHomeSyncRequest::discoveredDevicesPayload() {
    // What SYNC shows: the exposed rooms and activities, each with the attributes of its room.
    const std::shared_ptr<const VoiceHomeIndex> exposure = VoiceHomeIndex::current();
    GoogleSmartHomeApplianceNamer namer(exposure->googleActivities);
    MutableArray devices = MutableArray::make();
    const auto add = [&](const Dictionary& info, const std::string& uuid) {
        MutableDictionary scene = info.mutableCopy();
        // at() throws for an unknown key, so each room and activity listed in the index needs its
        // entry in googleAttributesByUUID.
        scene.setObject(Value(exposure->googleAttributesByUUID.at(uuid)), "attributes");
        devices.addObject(Value(scene.copy()));
    };
    for (const Value& room : exposure->googleRooms) {
        const std::string uuid = googleText(room, "uuid");
        const std::string name = namer.friendlyNameForRoom(room);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "chose name \"%@\", for room %@", name, uuid);
        // A room is its own room hint, hence the same name twice.
        add(deviceInfoForSceneWithId(uuid, name, name), uuid);
    }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    for (const Value& activity : exposure->googleActivities) {
        const std::string uuid = googleText(activity, "uuid");
        const std::string name = namer.friendlyNameForActivity(activity);
        // The hint comes from the same naming call as the room's own scene, so that an activity's
        // hint and its room's name agree.
        const std::string roomHint = namer.friendlyNameForRoom(configuration.roomForActivityUUID(uuid));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "chose name \"%@\", room \"%@\" for activity\n%@", name, roomHint, uuid);
        add(deviceInfoForSceneWithId(uuid, name, roomHint), uuid);
    }
    return Dictionary::make({{"agentUserId", Value(googleText(configuration.tovrinData(), "home"))}, {"devices", Value(devices.copy())}});
}

GoogleSmartHomeRequest::ResponsePointer GoogleSmartHomeSyncRequest::handleRequest() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: handling google smart home sync request", "handleRequest");
    return reply(discoveredDevicesPayload(), "google sync");
}

// --- EXECUTE ---

GoogleSmartHomeRequest::ResponsePointer GoogleSmartHomeExecuteRequest::handleRequest() {
    // Works in two passes: the loops decide for each entry what to run or which error to give, and
    // nothing is started until all entries are settled.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: handling google smart home execute request", "handleRequest");
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::shared_ptr<const VoiceHomeIndex> exposure = VoiceHomeIndex::current();
    const Value input = inputs().firstObject();

    // Per requested id: the activity to run, or the error code. One activity per room.
    std::vector<std::pair<std::string, std::string>> runs;  // (requested id, activity uuid)
    // Keyed by error code, so ids that failed alike share one result entry.
    std::map<std::string, std::vector<std::string>> errors;
    // Kept across all commands of the request, not per command, so the first entry that resolves
    // for a room wins.
    std::set<std::string> chosenRooms;
    // A missing or malformed list counts as empty here and below, which leads to the "nothing to
    // do" answer when no entry is left.
    for (const Value& command : input.objectForKey("payload").objectForKey("commands").asArray().value_or(Array::make())) {
        const Array executions = command.objectForKey("execution").asArray().value_or(Array::make());
        const Value execution = executions.firstObject();
        for (const Value& entry : command.objectForKey("devices").asArray().value_or(Array::make())) {
            if (executions.count() > 1) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextVoice, "ignoring multiple executions for command %@", command);
            const std::string id = googleText(entry, "id");
            const std::string name = googleText(execution, "command");
            const Value params = execution.objectForKey("params");
            // asBool() gives an optional, so presence and value are separate questions: {"on":
            // false} is a valid parameter and passes the checks below, while having neither or
            // both of the two does not.
            const Value on = params.objectForKey("on"), deactivate = params.objectForKey("deactivate");
            // The checks run from the most basic to the most specific and the first that fails is
            // kept.
            const char* failure = nullptr;
            if (id.empty()) failure = "%@: missing id for command %@";
            else if (!execution) failure = "%@: missing executions for command %@";
            else if (name != "action.devices.commands.OnOff" && name != "action.devices.commands.ActivateScene")
                failure = "%@: unknown execution command for command %@";
            else if (!on.asBool() && !deactivate.asBool()) failure = "%@: unknown execution command params for command %@";
            else if (on.asBool() && deactivate.asBool()) failure = "%@: invalid execution command params for command %@";
            if (failure) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: execute request problem for command %@: %@", "handleRequest", command, failure);
                // An entry without an id has nothing to be reported under.
                if (!id.empty()) errors["protocolError"].push_back(id);
                continue;
            }
            // The two parameters have opposite senses: "on" false and "deactivate" true both stop,
            // "on" true and "deactivate" false both start.
            const bool stopping = on.asBool() ? !*on.asBool() : *deactivate.asBool();

            Value activity, room;
            const char* notFound = nullptr;
            // Tested before the configuration is asked, because the configuration may also know
            // rooms and activities that are not exposed.
            if (!exposure->googleAttributesByUUID.count(id)) {
                notFound = "%@: missing room for command %@";
            } else if (const Value named = configuration.activityByUUID(id); named && named.objectForKey("uuid")) {
                // For an activity id, starting runs that activity itself, while stopping runs the
                // system-off activity of its room in its place.
                room = configuration.roomForActivityUUID(id);
                if (!room) notFound = "%@: missing room for activity for command %@";
                else if (!stopping) activity = named;
                else if (!(activity = VoiceService::firstSystemOffActivityInRoom(room))) notFound = "%@: missing system off activity for command %@";
            } else if ((room = configuration.roomByUUID(id))) {
                // For a room id, the first suitable entry in the order of "sources" is taken, so
                // that order decides what "turn on the room" runs.
                for (const Value& candidate : room.objectForKey("sources").asArray().value_or(Array::make())) {
                    // The last test picks the kind: with {"on": true}, stopping is false and a
                    // power-off activity is skipped; with {"on": false}, all others are skipped.
                    if (VoiceService::isHiddenFromVoice(candidate) || VoiceService::activityContainsDisallowedDeviceTypes(candidate) ||
                        VoiceService::activityIsPopUpActivity(candidate) || VoiceService::activityIsPowerOff(candidate) != stopping)
                        continue;
                    activity = candidate;
                    break;
                }
                if (!activity) notFound = "%@: missing activity for selected room for command %@";
            } else {
                notFound = "%@: missing room for command %@";
            }
            if (notFound) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: execute request problem for command %@: %@", "handleRequest", command, notFound);
                errors["deviceNotFound"].push_back(id);
                continue;
            }
            const std::string roomUUID = googleText(room, "uuid");
            // The room is claimed after an activity was found, so an id that failed above does not
            // block a later one. With two activities of one room requested, the first runs and the
            // second is answered "notSupported".
            if (!chosenRooms.insert(roomUUID).second) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: selected room %@ already has an execution for command %@", "handleRequest",
                                 Value(roomUUID), command);
                errors["notSupported"].push_back(id);
                continue;
            }
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: found activity %@ %@", "handleRequest", activity.objectForKey("name"),
                             activity.objectForKey("uuid"));
            // Keeps the requested id beside the activity, since they differ for a room id or when
            // stopping.
            runs.emplace_back(id, googleText(activity, "uuid"));
        }
    }

    // Reached when no entry could be reported, for example with "devices": [{}], whose missing id
    // is logged but not recorded. The code then applies to the whole payload instead of to ids.
    if (runs.empty() && errors.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: nothing to do for execute request %@", "handleRequest", Value(requestId()));
        return reply(Dictionary::make({{"errorCode", "protocolError"}}), "google execute");
    }
    // Every selected activity runs (one per room), and the ids reported are the ones asked for.
    MutableArray results = MutableArray::make();
    // Without this test a request with errors alone would also carry a "SUCCESS" entry with no
    // ids.
    if (!runs.empty()) {
        MutableArray ids = MutableArray::make();
        for (const auto& [id, activityUUID] : runs) {
            configuration.runHeadlessActivityUUID(activityUUID, Value());
            ids.addObject(Value(id));
        }
        results.addObject(Value(Dictionary::make({{"ids", Value(ids.copy())}, {"status", "SUCCESS"}})));
    }
    // For ids a (started) and b (not exposed) the results are {a, "SUCCESS"} and then {b, "ERROR",
    // "deviceNotFound"}. Several codes follow in alphabetical order, as the map sorts them.
    for (const auto& [code, ids] : errors) {
        MutableArray list = MutableArray::make();
        for (const std::string& id : ids) list.addObject(Value(id));
        results.addObject(Value(Dictionary::make({{"ids", Value(list.copy())}, {"status", "ERROR"}, {"errorCode", Value(code)}})));
    }
    return reply(Dictionary::make({{"commands", Value(results.copy())}}), "google execute");
}
