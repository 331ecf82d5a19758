/*
 * Takes Alexa requests from the web service, checks their token and routes them to the smart-home
 * code or to the handler of a custom-skill intent. The web service can first ask answersAtOnce
 * whether a request may be handled without blocking, then calls handleRequest for the reply. Both
 * apply the same routing rules and must be changed together. They share one remembered request,
 * guarded by a lock, which spares a second token check. A null reply is a normal result and means
 * that there is no answer to give. The remembered current room is kept in the configuration, not
 * in the service.
 */
#include "voice/AlexaService.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "voice/AlexaIntent.h"
#include "voice/AlexaIntents.h"
#include "voice/AlexaSmartHome.h"
#include "voice/VoiceHomeIndex.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/WebServiceHosts.h"

namespace {

// Adapter through which the web service layer reaches the voice code by way of its own interface.
// It holds no state, since both calls go to the shared service.
class AlexaVoiceHost final : public WebServiceVoiceHost {
public:
    std::shared_ptr<TovrinWebServiceResponse> handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request) override {
        return AlexaService::shared().handleRequest(request);
    }
    bool answersAtOnce(const std::shared_ptr<TovrinWebServiceRequest>& request) override { return AlexaService::shared().answersAtOnce(request); }
};

// A missing or mistyped value becomes an empty dictionary, so callers can go on looking up keys
// without a test at each level.
Dictionary alexaServiceDictionary(const Value& value) { return value.asDictionary().value_or(Dictionary::make()); }

bool alexaServiceIsSmartHomeDirective(const Dictionary& request) {
    // rfind with position 0 can match only at the start, so this is a prefix test:
    // "Alexa.ConnectedHome.Control" passes. A custom-skill request has no such header, yields ""
    // and fails it.
    return request.objectForKey("header").objectForKey("namespace").asString().value_or("").rfind("Alexa.ConnectedHome", 0) == 0;
}

}  // namespace

// One instance serves all callers, because the request remembered by answersAtOnce must be found
// again by handleRequest. The local static is built on first use, and the language makes that hold
// across threads.
AlexaService& AlexaService::shared() {
    static AlexaService service;
    return service;
}

void AlexaService::installIntoLowerLayers() {
    // Static because install is given its address, which has to stay valid after this function
    // returns.
    static AlexaVoiceHost host;
    WebServiceVoiceHost::install(&host);
    VoiceHomeIndex::prepareAfterEveryChange();
}

// --- Doors ---

bool AlexaService::answersAtOnce(const std::shared_ptr<TovrinWebServiceRequest>& request) {
    // The token first here too; a refused request gets its answer at once.
    const std::optional<std::string> token = request->headerValue(authTokenHeader);
    if (!token || !TovrinAgentAuthenticator::verifyAuthenticationToken(*token, cloudDeviceId)) return true;
    {
        // Remembers that this very request passed, so handleRequest can skip the token check.
        // There is one slot: if another request is verified in between, it takes the slot and the
        // first one merely has its token checked again.
        std::lock_guard lock(verifiedLock_);
        verifiedRequest_ = request;
    }
    const std::optional<Dictionary> body = request->jsonDictionary();
    // Without a JSON body handleRequest returns no reply straight away, so there is nothing to
    // wait for.
    if (!body) return true;
    // Turning on and off looks up its one target and sends at once; discovery goes through the
    // whole home, and a volume step may wait for the receiver's report: not on the main thread.
    if (alexaServiceIsSmartHomeDirective(*body)) return AlexaSmartHomeTurnOnOffRequest::canHandleRequestDictionary(*body);
    const std::string type = body->objectForKey("request").objectForKey("type").asString().value_or("");
    // Launch and session end get a fixed empty response and unknown types get none, so neither can
    // block.
    if (type != "IntentRequest") return true;
    const Value session = body->objectForKey("session");
    std::string name = body->objectForKey("request").objectForKey("intent").objectForKey("name").asString().value_or("");
    // Must pick the name by the same rule as handleIntentRequest, or the answer would be given for
    // a different intent from the one that runs. In an open session with "Intent" set to "Skip", a
    // request named "StartActivity" is judged as "Skip" and yields false.
    if (!(session.objectForKey("new").isNumber() && session.objectForKey("new").asBool().value_or(false)))
        if (const auto pending = alexaServiceDictionary(session.objectForKey("attributes")).stringForKey("Intent")) name = *pending;
    // The channel intents wait for the tuner's feedback, and a room choice is saved.
    static constexpr std::string_view atOnce[] = {"StartActivity", "PowerOff", "Mute",  "Unmute", "SetVolume", "VolumeUp",
                                                  "VolumeDown",    "Play",     "Pause", "Next",   "Previous"};
    // Names not in the list yield false. That matters for "ChannelAdjust", "TuneChannel", "Skip"
    // and "Replay": their handlers block while the main thread makes the controller, so running
    // them on that thread would leave them waiting for themselves.
    return std::find(std::begin(atOnce), std::end(atOnce), name) != std::end(atOnce);
}

AlexaService::ResponsePointer AlexaService::handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request) {
    // The token first: nothing of an unverified request is read, matched or logged.
    bool verified = false;
    {
        // The mark is compared by object identity and cleared whether it matched or not, so it
        // spares one check at most. The lock covers only this exchange and is released before the
        // token check and the handlers, which may take seconds.
        std::lock_guard lock(verifiedLock_);
        verified = verifiedRequest_.lock() == request;
        verifiedRequest_.reset();
    }
    const std::optional<std::string> token = verified ? std::nullopt : request->headerValue(authTokenHeader);
    if (!verified && (!token || !TovrinAgentAuthenticator::verifyAuthenticationToken(*token, cloudDeviceId))) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: handleRequest: Alexa request failed verification: %@", "AlexaService",
                         token ? "token refused" : "no token");
        return accountLinkResponse();
    }
    const std::optional<Dictionary> body = request->jsonDictionary();
    // The account-link reply is for a failed token only; a verified request whose body is not a
    // JSON dictionary gets no reply.
    if (!body) return nullptr;
    if (alexaServiceIsSmartHomeDirective(*body)) return handleSmartHomeSkillJSONRequest(*body);
    return dispatchRequest(*body);
}

AlexaService::ResponsePointer AlexaService::handleJSONRequest(const std::string& text) {
    // Text that does not parse to a dictionary, such as "[]", becomes an empty one. It then has no
    // namespace and no request type, so it ends in dispatchRequest with no reply.
    const Dictionary request = alexaServiceDictionary(JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end())));
    if (alexaServiceIsSmartHomeDirective(request)) return handleSmartHomeSkillJSONRequest(request);
    return handleCustomSkillJSONRequest(request);
}

AlexaService::ResponsePointer AlexaService::handleCustomSkillJSONRequest(const Dictionary& request) { return dispatchRequest(request); }

AlexaService::ResponsePointer AlexaService::handleSmartHomeSkillJSONRequest(const Dictionary& directive) {
    return AlexaSmartHome::handleDirective(directive);
}

// Common end of the custom-skill paths, from handleRequest as well as from handleJSONRequest. A
// missing type reads as "" and falls through to the null reply.
AlexaService::ResponsePointer AlexaService::dispatchRequest(const Dictionary& request) {
    const std::string type = request.objectForKey("request").objectForKey("type").asString().value_or("");
    if (type == "LaunchRequest" || type == "SessionEndedRequest") {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handleCustomSkillJSONRequest: %@", type);
        return launchOrSessionEndedResponse();
    }
    if (type == "IntentRequest") return handleIntentRequest(request);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handleCustomSkillJSONRequest: no handler for the request type");
    return nullptr;
}

AlexaService::ResponsePointer AlexaService::launchOrSessionEndedResponse() {
    // The empty dictionary means no speech and no card, only the envelope of the custom-skill
    // format.
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        AlexaIntent::dictionaryWithAlexaResponse(Dictionary::make(), std::nullopt), 200);
}

// The LinkAccount card makes the Alexa app offer the sign-in again. The status is 200 although the
// request was refused, because the refusal is told in the body that Alexa presents to the user.
AlexaService::ResponsePointer AlexaService::accountLinkResponse() {
    const Dictionary response = Dictionary::make(
        {{"outputSpeech", Value(Dictionary::make({{"type", "PlainText"},
                                                   {"text", "Veltis Control was unable to verify your account credentials. Please re-link your "
                                                            "account by signing in to Veltis Control when adding this skill through the Alexa "
                                                            "app."}}))},
         {"card", Value(Dictionary::make({{"type", "LinkAccount"}}))},
         {"shouldEndSession", true}});
    return TovrinWebServiceResponse::responseWithJSONDictionary(AlexaIntent::dictionaryWithAlexaResponse(response, std::nullopt), 200);
}

AlexaService::ResponsePointer AlexaService::handleIntentRequest(const Dictionary& request) {
    const Value session = request.objectForKey("session");
    const Dictionary slots = alexaServiceDictionary(request.objectForKey("request").objectForKey("intent").objectForKey("slots"));
    const Dictionary attributes = alexaServiceDictionary(session.objectForKey("attributes"));
    // Only a numeric, true "new" counts as a new session; when the field is missing the session is
    // taken as a running one.
    const bool isNew = session.objectForKey("new").isNumber() && session.objectForKey("new").asBool().value_or(false);
    std::string name = request.objectForKey("request").objectForKey("intent").objectForKey("name").asString().value_or("");
    // In a running session the intent that asked the question wins over the name Alexa gave the
    // answer. A reply to "In which room?" may arrive under another intent, yet with "Intent" set
    // to "Replay" it goes to the replay handler, which finds its stored repeat text in the
    // attributes.
    if (!isNew)
        if (const auto pending = attributes.stringForKey("Intent")) name = *pending;

    ResponsePointer response;
    // SetRoom and PowerOff are given the slots alone, so session attributes do not reach them.
    // Every name not listed, unknown ones and "" included, falls through to handleDeviceIntent, so
    // a new intent needs its branch before that one.
    if (name == "SetRoom") response = handleSetRoomIntentWithSlots(slots);
    else if (name == "StartActivity") response = handleStartActivityIntentWithSlots(slots, attributes);
    else if (name == "PowerOff") response = handlePowerOffIntentWithSlots(slots);
    else if (name == AlexaChannelAdjustIntent::intentName) response = AlexaIntent::handleWithSlots<AlexaChannelAdjustIntent>(slots, attributes);
    else if (name == AlexaTuneChannelIntent::intentName) response = AlexaIntent::handleWithSlots<AlexaTuneChannelIntent>(slots, attributes);
    else if (name == AlexaRepromptIntent::intentName) response = AlexaIntent::handleWithSlots<AlexaRepromptIntent>(slots, attributes);
    else if (name == AlexaSkipIntent::intentName) response = AlexaIntent::handleWithSlots<AlexaSkipIntent>(slots, attributes);
    else if (name == AlexaReplayIntent::intentName) response = AlexaIntent::handleWithSlots<AlexaReplayIntent>(slots, attributes);
    else response = handleDeviceIntent(name, slots, attributes);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handleIntentRequest: %@ answered %@", name,
                     response ? "with a reply" : "with no reply");
    return response;
}

// --- Current room ---

std::optional<std::string> AlexaService::currentRoomUUID() const {
    // The UUID is stored rather than the name, so the choice survives a renaming of the room.
    return TovrinConfiguration::settingForKey(TovrinSettingLastRoom).asString();
}

// Passing nothing forgets the room by removing the setting, after which currentRoomName has no
// room to fall back on.
void AlexaService::setCurrentRoomUUID(const std::optional<std::string>& uuid) {
    if (uuid)
        TovrinConfiguration::setGroupSetting(Value(*uuid), TovrinSettingLastRoom);
    else
        TovrinConfiguration::removeSettingForKey(TovrinSettingLastRoom);
}

std::optional<std::string> AlexaService::currentRoomName() const {
    const std::optional<std::string> uuid = currentRoomUUID();
    if (!uuid) return std::nullopt;
    // The name is read from the configuration on each call and not cached. A record without a text
    // name gives nothing, just as when no room is remembered.
    return TovrinConfiguration::shared().roomByUUID(*uuid).objectForKey("name").asString();
}
