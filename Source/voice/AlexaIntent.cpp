/*
 * Holds what voice intents share: reading slots, running commands through a headless activity
 * controller, and building the JSON replies. A request's room comes from the session, the slots or
 * the assigned room, and resolveRoomAndActivity() turns it into a room and its current activity or
 * into a finished reply. Commands need startActivityControllerWithActivity() to have stored a
 * controller first; without one they report failure. The reply methods all go through response(),
 * which wraps speech, card and session data in one envelope.
 */
#include "voice/AlexaIntent.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "voice/AlexaService.h"
#include "voice/VoiceService.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

struct AlexaIntentCommandWords {
    const char* verb;
    const char* article;
    const char* cardTitle;
};

// The article links verb and activity name, so volume takes "for the": "increased volume for the"
// and then the name, against "paused the". The switch has no default, which lets compilers warn
// when a new enumerator is not handled; the empty words after it cover values outside the
// enumeration.
AlexaIntentCommandWords alexaIntentCommandWords(AlexaIntent::DeviceCommand kind) {
    switch (kind) {
        case AlexaIntent::DeviceCommandPlay: return {"started playing", "the", "Playing"};
        case AlexaIntent::DeviceCommandPause: return {"paused", "the", "Paused"};
        case AlexaIntent::DeviceCommandSkipForward: return {"skipped forward", "the", "Skipped Forward"};
        case AlexaIntent::DeviceCommandSkipBackward: return {"skipped backward", "the", "Skipped Backward"};
        case AlexaIntent::DeviceCommandMute: return {"muted", "the", "Muted"};
        case AlexaIntent::DeviceCommandUnmute: return {"unmuted", "the", "Unmuted"};
        case AlexaIntent::DeviceCommandVolumeDown: return {"decreased volume", "for the", "Decreased volume"};
        case AlexaIntent::DeviceCommandVolumeUp: return {"increased volume", "for the", "Increased volume"};
    }
    return {"", "", ""};
}

}  // namespace

AlexaIntent::AlexaIntent(Dictionary slots, Dictionary sessionAttributes)
    : slots_(std::move(slots)), sessionAttributes_(std::move(sessionAttributes)) {}

// The delayed block holds its own pointer to the controller, since the intent is gone by the time
// it runs. An intent that has no controller queues nothing.
AlexaIntent::~AlexaIntent() {
    // Feedback of the command may still be on its way: the controller stays registered a while.
    if (std::shared_ptr<ActivityController> controller = activityController())
        BlockHelper::mainQueueBlock([controller] { ActivityControllerManager::shared().removeHeadlessActivityController(controller); },
                                    headlessControllerLifetime);
}

// A session attribute wins over a slot of the same name, so a value saved in an earlier turn
// survives a follow-up that does not repeat it. A slot is an object with its text under "value",
// as in {"Room": {"value": "Den"}}.
std::optional<std::string> AlexaIntent::slotValueWithName(const std::string& name) const {
    if (const auto attribute = sessionAttributes_.stringForKey(name)) return attribute;
    return slots_.objectForKey(name).objectForKey("value").asString();
}

// A room given in the request comes before the assigned one. Only a missing value falls through;
// an empty string still counts as given.
std::optional<std::string> AlexaIntent::roomName() const {
    if (auto room = slotValueWithName("Room")) return room;
    return AlexaService::shared().currentRoomName();
}

// No text means once. "3" gives 3, and so does "3 times", because parsing stops at the first
// character that is not a digit. "abc", "-2" and numbers from maximumRepeat upwards give nothing.
// "0" is returned as 0, which sendCommand() then refuses.
std::optional<std::uint64_t> AlexaIntent::repeatCount(const std::optional<std::string>& text) {
    if (!text) return 1;
    const char* start = text->c_str();
    char* end = nullptr;
    // strtoll sets errno when the number is out of range but does not clear it on success, so an
    // old error would otherwise make a good number look bad.
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    // No digits were read, as with "" or "abc"; strtoll returns 0 then, which would pass for a
    // real zero.
    if (end == start) return std::nullopt;
    if (errno != 0 || value < 0 || static_cast<std::uint64_t>(value) >= maximumRepeat) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// --- The headless controller ---

void AlexaIntent::startActivityControllerWithActivity(const Value& activity, const Value& room,
                                                      const std::function<void(ActivityController&)>& postInitializationBlock) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: starting activity controller", "startActivityControllerWithActivity");
    // Waits for the main thread, so the references captured here stay valid and the controller is
    // stored by the time the method returns.
    BlockHelper::mainQueueBlockSync([&] {
        std::shared_ptr<ActivityController> controller = ActivityControllerManager::headlessActivityControllerWithRoom(room, activity, Value());
        if (controller && postInitializationBlock) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: calling into post init block", "startActivityControllerWithActivity");
            // Runs before the controller is stored, so other threads cannot get it from
            // activityController() until this setup is done. The lock is not held yet, so the
            // block may call activityController() itself, though it will not find the new
            // controller there.
            postInitializationBlock(*controller);
        }
        std::lock_guard lock(controllerLock_);
        // A failed start stores null, which also replaces a controller from an earlier start.
        activityController_ = std::move(controller);
    });
}

// Polls every 200 ms and returns in the same way on success and on timeout, so the caller has to
// look at activityController() afterwards. The controller is checked before the clock, so even a
// timeout of 0 gets one look. The wait can overrun by about one sleep, and it blocks the calling
// thread throughout.
void AlexaIntent::waitForActivityControllerWithTimeout(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (activityController()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: got activity controller", "waitForActivityControllerWithTimeout");
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: timed out waiting for activity controller", "waitForActivityControllerWithTimeout");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Hands out a shared pointer, so the controller stays valid for the caller after the lock is
// released, even if a new start replaces it.
std::shared_ptr<ActivityController> AlexaIntent::activityController() const {
    std::lock_guard lock(controllerLock_);
    return activityController_;
}

// Returns true only when actionExecuteCommands() hands back an empty result. No controller, an
// empty command or a count of zero gives false without going to the main thread.
bool AlexaIntent::sendCommand(const std::string& command, std::uint64_t count) {
    const std::shared_ptr<ActivityController> controller = activityController();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: %@ repeat %llu", "sendCommand", command, static_cast<unsigned long long>(count));
    if (!controller || command.empty() || count == 0) return false;
    MutableArray actions = MutableArray::make();
    // Repeats become separate entries of one list: a count of 3 gives three equal {"command": ...}
    // dictionaries, passed on in a single call. The count is not limited here; repeatCount() keeps
    // it below maximumRepeat.
    for (std::uint64_t i = 0; i < count; ++i) actions.addObject(Value(Dictionary::make({{"command", Value(command)}})));
    bool sent = false;
    BlockHelper::mainQueueBlockSync([&] {
        sent = controller->actionExecuteCommands(Value(actions.copy()), ActivityController::ActionTracking::off, std::function<void()>()).empty();
    });
    return sent;
}

// Picks the first command that the code set of the controller's device lists for the prefix. It
// needs a started controller, and a missing device, code set or match gives nothing. sendCommand()
// takes a plain string, so the caller has to deal with that case first.
std::optional<std::string> AlexaIntent::commandNameForPrefix(const std::string& prefix) const {
    const std::shared_ptr<ActivityController> controller = activityController();
    if (!controller) return std::nullopt;
    const std::optional<Dictionary> device = controller->device().asDictionary();
    const std::shared_ptr<TovrinCodeSet> codeSet = device ? TovrinApplication::shared().codeSetLookup(*device) : nullptr;
    if (!codeSet) return std::nullopt;
    const std::optional<Array> names = codeSet->mergedCommandNamesForPrefix(prefix);
    if (!names || names->empty()) return std::nullopt;
    return names->firstObject().asString();
}

// On success reply stays unset and both room and activity are filled in. Otherwise reply holds the
// finished answer, and the caller should test it before using the activity. The two callbacks let
// each intent word its own answers, and only the one that is needed runs.
AlexaIntent::RoomAndActivity AlexaIntent::resolveRoomAndActivity(const std::function<ResponsePointer()>& missingRoom,
                                                                  const std::function<ResponsePointer(const std::string&)>& noActivity) {
    RoomAndActivity resolved;
    const std::optional<std::string> name = roomName();
    // The lookup is made even without a name, so what counts is whether a room was found. If
    // several match, the first is taken.
    resolved.room = VoiceService::shared().roomsMatchingName(name, false).firstObject();
    if (!resolved.room) {
        // A name that matched nothing is repeated back to the user; with no name at all, the
        // intent's own missingRoom() decides what to say, which may be a question.
        if (name && !name->empty()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: room not found with name %@", "handle", *name);
            resolved.reply = responseForMissingRoomWithName(*name);
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: room not specified or assigned", "handle");
            resolved.reply = missingRoom();
        }
        return resolved;
    }
    // Replies use the name stored with the room rather than the words of the request, which serve
    // only as a fallback.
    resolved.roomName = resolved.room.objectForKey("name").asString().value_or(name.value_or(""));
    resolved.activity = VoiceService::currentActivityInRoom(resolved.room.objectForKey("uuid").asString().value_or(""));
    if (!resolved.activity) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: no current activity in room %@", "handle", resolved.roomName);
        // The room and its name stay filled in beside this reply, unlike the case of a missing
        // room.
        resolved.reply = noActivity(resolved.roomName);
    }
    return resolved;
}

// --- Response format ---

Dictionary AlexaIntent::dictionaryWithOutputSpeech(const std::optional<std::string>& speech, const std::optional<std::string>& cardTitle,
                                                   const std::optional<std::string>& cardText, const std::optional<std::string>& repromptSpeech,
                                                   bool shouldEndSession) {
    // Parts that were not given are left out of the object altogether. A card needs both title and
    // text, so one without the other adds no card, while shouldEndSession is always written.
    MutableDictionary response = MutableDictionary::make();
    if (speech) response.setObject(Value(Dictionary::make({{"type", "PlainText"}, {"text", Value(*speech)}})), "outputSpeech");
    if (cardTitle && cardText)
        response.setObject(Value(Dictionary::make({{"type", "Simple"}, {"title", Value(*cardTitle)}, {"content", Value(*cardText)}})), "card");
    if (repromptSpeech)
        response.setObject(Value(Dictionary::make(
                               {{"outputSpeech", Value(Dictionary::make({{"type", "PlainText"}, {"text", Value(*repromptSpeech)}}))}})),
                           "reprompt");
    response.setObject(Value(shouldEndSession), "shouldEndSession");
    return response.copy();
}

// The attributes sit beside the response, not inside it. Alexa sends them back with the next
// request of the same session, where slotValueWithName() finds them before the slots.
Dictionary AlexaIntent::dictionaryWithAlexaResponse(const Dictionary& response, const std::optional<Dictionary>& sessionAttributes) {
    MutableDictionary envelope = MutableDictionary::make({{"version", "1.0"}, {"response", Value(response)}});
    if (sessionAttributes) envelope.setObject(Value(*sessionAttributes), "sessionAttributes");
    return envelope.copy();
}

AlexaIntent::ResponsePointer AlexaIntent::response(const std::optional<std::string>& speech, const std::optional<std::string>& cardTitle,
                                                   const std::optional<std::string>& cardText,
                                                   const std::optional<std::string>& repromptSpeech, bool shouldEndSession,
                                                   const std::optional<Dictionary>& sessionAttributes) {
    // The status is 200 for spoken failures too, because the outcome is told in the speech and
    // Alexa would treat an error status as a broken skill.
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        dictionaryWithAlexaResponse(dictionaryWithOutputSpeech(speech, cardTitle, cardText, repromptSpeech, shouldEndSession),
                                    sessionAttributes),
        200);
}

// --- Shared replies ---

AlexaIntent::ResponsePointer AlexaIntent::responseForMissingRoomWithName(const std::string& roomName) {
    const std::string text = stringWithFormat("Veltis Control was unable to find a room with the name %@", roomName);
    return response(text, "Room not found", text, std::nullopt, true);
}

// Keeps the session open and adds a reprompt, so the user can answer with just a room. The
// attributes have to carry whatever the intent needs to finish the change on that next turn.
AlexaIntent::ResponsePointer AlexaIntent::responseForMissingRoomForChannelChangeWithSessionAttributes(const Dictionary& attributes) {
    return response("In which room would you like to change the channel?", "Change the channel in which room?",
                    "Please specify the room in which you would like to change the channel.", "Which room?", false, attributes);
}

AlexaIntent::ResponsePointer AlexaIntent::responseForPowerOffActivityInRoomWithName(const std::string& roomName) {
    // An empty room name picks the short sentence, so that the reply never ends in a pair of empty
    // quotes.
    const std::string text = roomName.empty() ? std::string("Veltis Control executed the power off activity")
                                              : stringWithFormat("Veltis Control executed the power off activity in \"%@\"", roomName);
    return response(text, "Powering off", text, std::nullopt, true);
}

// The activity name is quoted on the card but not in the speech, with or without a room.
AlexaIntent::ResponsePointer AlexaIntent::responseForStartActivityWithName(const std::string& activityName, const std::string& roomName) {
    if (roomName.empty())
        return response(stringWithFormat("Veltis Control is starting %@", activityName), "Starting activity",
                        stringWithFormat("Veltis Control is starting the activity \"%@\"", activityName), std::nullopt, true);
    return response(stringWithFormat("Veltis Control is starting %@, in the room %@", activityName, roomName), "Starting activity",
                    stringWithFormat("Veltis Control is starting the activity \"%@\" in \"%@\"", activityName, roomName), std::nullopt, true);
}

// Room and volume are each optional, which gives four spoken sentences; "20" and "Den" end in: set
// the volume to 20, in the room "Den". The volume is put in as text, without any check of its
// range. The card mentions the room at most, not the level.
AlexaIntent::ResponsePointer AlexaIntent::responseForSetVolume(const std::optional<std::string>& volume, const std::string& roomName) {
    std::string speech;
    if (!roomName.empty() && volume) speech = stringWithFormat("Veltis Control set the volume to %@, in the room \"%@\"", *volume, roomName);
    else if (!roomName.empty()) speech = stringWithFormat("Veltis Control set the volume in the room \"%@\"", roomName);
    else if (volume) speech = stringWithFormat("Veltis Control set the volume to %@", *volume);
    else speech = "Veltis Control set the volume";
    const std::string card = roomName.empty() ? std::string("Veltis Control changed the volume")
                                              : stringWithFormat("Veltis Control changed the volume in \"%@\"", roomName);
    return response(speech, "Volume set", card, std::nullopt, true);
}

// Builds the sentence from the parts that are known. A volume increase for "Watch TV" in "Den" is
// spoken as: increased volume for the "Watch TV" activity, in the room "Den". Without an activity
// name the article is dropped as well, since it would have nothing to refer to.
AlexaIntent::ResponsePointer AlexaIntent::responseForDeviceCommand(DeviceCommand kind, const std::string& activityName,
                                                                   const std::string& roomName) {
    const AlexaIntentCommandWords words = alexaIntentCommandWords(kind);
    std::string speech, card;
    if (!roomName.empty() && !activityName.empty()) {
        // With both names known the speech has a comma before the room, for a pause, and the card
        // does not; in the other branches the two texts are the same.
        speech = stringWithFormat("Veltis Control %@ %@ \"%@\" activity, in the room \"%@\"", words.verb, words.article, activityName, roomName);
        card = stringWithFormat("Veltis Control %@ %@ \"%@\" activity in the room \"%@\"", words.verb, words.article, activityName, roomName);
    } else if (!roomName.empty()) {
        speech = card = stringWithFormat("Veltis Control %@, in the room \"%@\"", words.verb, roomName);
    } else if (!activityName.empty()) {
        speech = card = stringWithFormat("Veltis Control %@ %@ \"%@\" activity", words.verb, words.article, activityName);
    } else {
        speech = card = stringWithFormat("Veltis Control %@", words.verb);
    }
    return response(speech, std::string(words.cardTitle), card, std::nullopt, true);
}

// The action follows both "unable to" and "Could not", so it has to be a plain verb phrase: "mute
// the sound" fits, "muted" does not.
AlexaIntent::ResponsePointer AlexaIntent::responseForUnsentCommand(const std::string& action, const std::string& roomName) {
    const std::string text = roomName.empty() ? stringWithFormat("Veltis Control was unable to %@", action)
                                              : stringWithFormat("Veltis Control was unable to %@ in the room \"%@\"", action, roomName);
    return response(text, stringWithFormat("Could not %@", action), text, std::nullopt, true);
}

// Ends the session without a reprompt, so the user has to make the whole request again with a
// valid number.
AlexaIntent::ResponsePointer AlexaIntent::responseForInvalidRepeat() {
    return response("The specified increment is not valid.", "Invalid increment", "An invalid increment number was specified.", std::nullopt,
                    true);
}
