// The intents of AlexaService itself: rooms and whole activities, then the volume and playback
// intents that act on one device of an activity through a short-lived headless controller.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "voice/AlexaIntent.h"
#include "voice/AlexaService.h"
#include "voice/VoiceService.h"

namespace {

using ResponsePointer = AlexaService::ResponsePointer;

// A missing key and a value that isn't text both come back as "", so callers can't tell them from
// an empty text. They test for empty() where that matters, as the power-off handler does with
// "roomuuid".
std::string alexaText(const Value& record, const char* key) { return record.objectForKey(key).asString().value_or(""); }

// Slots are nested one level down: {"Room": {"value": "Kitchen"}} gives "Kitchen" for "Room". A
// slot that is listed without a text value counts as not spoken, the same as one that is absent.
std::optional<std::string> alexaSlot(const Dictionary& slots, const char* name) {
    return slots.objectForKey(name).objectForKey("value").asString();
}

// A slot or setting can be present and still hold an empty text. Replies that quote a name test it
// with this, so that none of them reads "in" followed by nothing.
bool alexaHasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// What one action on one device came to.
enum class AlexaActOutcome { sent, alreadyInState, sentStateUnknown, notSent };

// The mute state the hub last heard from the device (the feedback cache), if it heard one.
std::optional<bool> alexaKnownMuteState(const Value& device) {
    // Without a cache the state is unknown, which is not the same as "not muted": the caller then
    // toggles and says that the earlier state is not known.
    const std::optional<MutableArray> cache = ActivityControllerManager::shared().cachedFeedbacks();
    if (!cache) return std::nullopt;
    // The first mute record of this device that holds a number decides. The device is matched by
    // comparing its "uuid" with the record's "device", and the loop walks a copy of the cache.
    for (const Value& record : cache->copy()) {
        if (record.objectForKey("fbT").asInteger() != std::optional<std::int64_t>(FeedbackMute)) continue;
        if (!(record.objectForKey("device") == device.objectForKey("uuid"))) continue;
        // Any number but 0 means muted. A record whose value doesn't read as a number is passed
        // over and the search goes on, so it doesn't turn into a false "not muted".
        if (const auto muted = record.objectForKey("value").asDouble()) return *muted != 0;
    }
    return std::nullopt;
}

// A device named in the actions gets the commands as they are: a volume step to a receiver with
// an absolute volume is otherwise turned into one, which waits for the receiver's first report.
bool alexaExecute(ActivityController& controller, const std::vector<std::string>& commands, const Value& device = Value()) {
    // Builds one action for each command, in the order given, such as {"command": "VOLUME UP",
    // "deviceuuid": …} three times over for a volume step. The whole list goes to the controller
    // in a single call.
    MutableArray actions = MutableArray::make();
    for (const std::string& command : commands) {
        MutableDictionary action = MutableDictionary::make({{"command", Value(command)}});
        // A default Value() means that no device was named. The key is then left out altogether,
        // and it is up to the controller which device gets the command.
        if (device) action.setObject(device.objectForKey("uuid"), "deviceuuid");
        actions.addObject(Value(action.copy()));
    }
    // An empty result from the controller is what counts as success here, so the emptiness test is
    // the return value and must not be inverted. Tracking is off and the completion function is an
    // empty one, as nothing is waited for beyond this call.
    return controller.actionExecuteCommands(Value(actions.copy()), ActivityController::ActionTracking::off, std::function<void()>()).empty();
}

// The one-shot headless run on the main thread: the action through the kept headless controller
// of (room, activity, device), handed back 5 s after its last action; the caller waits for the
// action's outcome.
AlexaActOutcome alexaOneShot(const Value& room, const Value& activity, const Value& device,
                             const std::function<AlexaActOutcome(ActivityController&)>& action) {
    // Starts as notSent and is overwritten only when the action runs. If no controller gets as far
    // as the action, the reply therefore does not claim success.
    AlexaActOutcome outcome = AlexaActOutcome::notSent;
    // Both lambdas capture by reference, the local outcome included. That holds only because the
    // block and the action inside it finish before this function returns; making either of them
    // asynchronous would leave dangling references and return the outcome too early.
    BlockHelper::mainQueueBlockSync([&] {
        ActivityControllerManager::shared().useKeptHeadlessActivityController(
            room, activity, device, AlexaIntent::headlessControllerLifetime, [&](ActivityController& controller) { outcome = action(controller); });
    });
    return outcome;
}

// Mute or unmute: discrete commands when the device has them; else the toggle, but not when the
// device is known to be in the asked state already.
AlexaActOutcome alexaSetMuted(ActivityController& controller, const Value& device, bool muted) {
    // The volume device's code set comes first, and the controller's own device is the fallback
    // when there is none. Both may be missing, so codeSet is tested for null before each use
    // below.
    const std::shared_ptr<TovrinCodeSet> codeSet = controller.volumeCodeSet() ? controller.volumeCodeSet() : controller.deviceCodeSet();
    // Both discrete commands must exist, even though just one is sent. A device with "MUTE ON"
    // alone goes on to the toggle below. On this path the cached state isn't consulted, since a
    // discrete command gives the same result whatever the state was.
    if (codeSet && codeSet->hasCommandName("MUTE ON") && codeSet->hasCommandName("MUTE OFF"))
        return alexaExecute(controller, {muted ? "MUTE ON" : "MUTE OFF"}) ? AlexaActOutcome::sent : AlexaActOutcome::notSent;
    // Without any mute command the controller would mute by volume, which needs a known volume.
    if (!codeSet || !codeSet->hasCommandName("MUTE TOGGLE")) return AlexaActOutcome::notSent;
    // A toggle flips whatever is there, so the state decides what to do. Asked to mute: known
    // muted sends nothing, known unmuted sends the toggle, and unknown sends the toggle but is
    // reported as such.
    const std::optional<bool> known = alexaKnownMuteState(device);
    if (known && *known == muted) return AlexaActOutcome::alreadyInState;
    // The status written is the opposite of the one asked for, 0 for a mute and 1 for an unmute:
    // it is the state the toggle is meant to start from. It has to be set before the command goes
    // out.
    controller.setReceiverMutedStatus(muted ? 0 : 1);
    if (!alexaExecute(controller, {"MUTE TOGGLE"})) return AlexaActOutcome::notSent;
    // With no cached state the toggle may just as well have undone a mute. The separate outcome
    // lets the reply say so instead of claiming that the room is muted.
    return known ? AlexaActOutcome::sent : AlexaActOutcome::sentStateUnknown;
}

// One ".VOLUME SET" in the device's own format; nothing goes out without that command. A spoken
// level counts from the bottom of the device's range (a receiver showing -80 to 16.5 dB as 0 to
// 96.5 gets "30" as -50 dB), decibels are taken as they are; neither goes beyond the range.
AlexaActOutcome alexaSetVolume(ActivityController& controller, const Value& device, std::int64_t volume, bool level) {
    // The volume device is the controller's own device when the match came without an activity.
    const std::shared_ptr<TovrinCodeSet> codeSet = controller.volumeCodeSet() ? controller.volumeCodeSet() : controller.deviceCodeSet();
    // The command is looked up before anything is computed or sent. Without a code set, code stays
    // an empty Value and takes the same way out as a code set that lacks the command.
    const Value code = codeSet ? codeSet->codeWithName(".VOLUME SET") : Value();
    if (!code) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "%@: no .VOLUME SET for the volume device", "setVolume");
        return AlexaActOutcome::notSent;
    }
    // The same format must be used for converting the number and for writing it as text below, so
    // it is read once.
    const std::int64_t format = controller.volumeFormat();
    double value = static_cast<double>(volume);
    const double min = controller.dbMinVolume(), max = controller.dbMaxVolume();
    // With a range of -80 to 16.5, level 30 gives -80 + 30 = -50, level 120 gives 40 and is cut to
    // 16.5, and a decibel value of -30 stays -30. If min is not below max there is no usable
    // range: the number then goes out as spoken, and std::clamp, which requires min not to exceed
    // max, is not called.
    if (min < max) value = std::clamp(level ? min + value : value, min, max);
    // The steps run in a fixed order: the offset and the clamp work in the units of the device's
    // range, and only the clamped value is turned into the device's native number and then into
    // its text.
    const float native = ActivityController::htonVolume(static_cast<float>(value), format);
    const std::string text = ActivityController::deviceNativeFormatString(native, format);
    // The formatted level travels as "param" beside the raw code. The result is only tested for
    // being set, which is what decides between sent and notSent.
    const auto sent = controller.actionExecuteRawCommand(code, Value(), Value(), std::string("SET VOLUME"), device, CommandSendOptions{},
                                                         Dictionary::make({{"param", Value(text)}}), nullptr);
    return sent ? AlexaActOutcome::sent : AlexaActOutcome::notSent;
}

// The texts and action of one volume or playback intent.
struct AlexaDeviceIntent {
    // The intent's name exactly as the request spells it; handleDeviceIntent compares it with
    // case.
    const char* name;
    // Chooses the success reply, and for volume intents the action too. "SetVolume" shares
    // DeviceCommandVolumeUp with "VolumeUp", so kind alone doesn't tell these two apart; a parsed
    // volume does.
    AlexaIntent::DeviceCommand kind;
    const char* action;  // "mute": what could not be done, in "Veltis Control was unable to %@"
    // The commands that can carry out the intent. They serve both to find matching devices and to
    // pick the one command sent to each device. Whether the list is empty also decides which
    // search runs and which question is asked.
    std::vector<std::string> playbackCommands;  // empty: a volume intent
    // The two questions with a placeholder: this one takes the activity's name and asks for a
    // room, roomQuestion takes the room's name and asks for an activity. Playback entries leave
    // both and their titles null, so they may be used only for volume intents.
    const char* activityQuestion;
    const char* roomQuestion;
    const char* generalQuestion;
    const char* activityQuestionTitle;
    const char* roomQuestionTitle;
    const char* generalQuestionTitle;
    // The card title when no device matches, whichever of the three pairs of texts below is used.
    const char* noMatchTitle;
    // The pair for a known room. Speech and card each take the room's name in "%@".
    const char* roomSpeech;
    const char* roomCard;
    // The pair used when no room is known but an activity was named; both take the activity's
    // name.
    const char* activitySpeech;
    const char* activityCard;
    // The pair used when neither a room nor an activity is known. These two are sent as they are,
    // without formatting, and so must not contain "%@".
    const char* generalSpeech;
    const char* generalCard;
    const char* foundLog;
    const char* noneLog;
};

// The table is built on the first call and lives until the program ends, so handleDeviceIntent can
// keep a pointer to an entry. Entries are filled by position, and most fields are of the same
// type: two swapped texts compile without complaint, so a new entry must follow the order of the
// struct exactly.
const std::vector<AlexaDeviceIntent>& alexaDeviceIntents() {
    // The texts shared by the three volume intents. Mute and unmute have wordings of their own in
    // the table.
    static const char* vRoom = "Veltis Control was unable to find a volume device in \"%@\"";
    static const char* vRoomCard = "Veltis Control was unable to find a volume device in the room \"%@\".";
    static const char* vActivity = "Veltis Control was unable to find the associated volume device for \"%@\"";
    static const char* vActivityCard = "Veltis Control was unable to find the associated volume device for \"%@\".";
    static const char* vGeneral = "Veltis Control was unable to find a volume device";
    static const char* vGeneralCard = "Veltis Control was unable to find a volume device.";
    static const std::vector<AlexaDeviceIntent> intents = {
        {"Mute", AlexaIntent::DeviceCommandMute, "mute", {}, "In which room would you like to mute %@?",
         "Which activity would you like to mute in %@?", "Which room or activity would you like to mute?", "Specify room or activity to mute",
         "Specify room or activity to mute", "Specify room or activity to mute", "Could not mute",
         "Veltis Control was unable to find a device to mute in \"%@\"", "Veltis Control was unable to find a device to mute in the room \"%@\"",
         "Veltis Control was unable to find the associated volume device to mute for \"%@\"",
         "Veltis Control was unable to find the associated volume device to mute for \"%@\"", "Veltis Control was unable to find a device to mute",
         "Veltis Control was unable to find a device to mute", "handleMuteIntentWithSlots: found matching volume devices",
         "handleMuteIntentWithSlots: didn't find any matching volume devices to mute"},
        {"Unmute", AlexaIntent::DeviceCommandUnmute, "unmute", {}, "In which room would you like to unmute %@?",
         "Which activity would you like to unmute in %@?", "Which room or activity would you like to unmute?",
         "Specify room or activity to unmute", "Specify room or activity to unmute", "Specify room or activity to unmute", "Could not unmute",
         "Veltis Control was unable to find a device to unmute in \"%@\"",
         "Veltis Control was unable to find a device to unmute in the room \"%@\".",
         "Veltis Control was unable to find the associated volume device to unmute for \"%@\"",
         "Veltis Control was unable to find the associated volume device to unmute for \"%@\".",
         "Veltis Control was unable to find a device to unmute", "Veltis Control was unable to find a device to unmute.",
         "handleUnmuteIntentWithSlots: found matching volume devices",
         "handleUnmuteIntentWithSlots: didn't find any matching volume devices to unmute"},
        {"SetVolume", AlexaIntent::DeviceCommandVolumeUp, "set the volume", {}, "In which room would you like to change the volume for %@?",
         "For which activity in %@ would you like to adjust the volume?", "Where would you like to change the volume?",
         "Specify room for volume change", "Specify activity for volume change", "Specify room or activity for volume change",
         "Could not set volume", vRoom, vRoomCard, vActivity, vActivityCard, vGeneral, vGeneralCard,
         "handleSetVolumeIntentWithSlots: found matching volume devices",
         "handleSetVolumeIntentWithSlots: didn't find any matching volume devices for setvolume"},
        {"VolumeUp", AlexaIntent::DeviceCommandVolumeUp, "increase the volume", {}, "In which room would you like to increase the volume for %@?",
         "For which activity in %@ would you like to increase the volume?", "Where would you like to increase the volume?",
         "Specify room for volume change", "Specify activity for volume change", "Specify room or activity for volume change",
         "Could not increase volume", vRoom, vRoomCard, vActivity, vActivityCard, vGeneral, vGeneralCard,
         "handleVolumeUpIntentWithSlots: found matching volume devices",
         "handleVolumeUpIntentWithSlots: didn't find any matching volume devices for volumeup"},
        {"VolumeDown", AlexaIntent::DeviceCommandVolumeDown, "decrease the volume", {},
         "In which room would you like to decrease the volume for %@?", "For which activity in %@ would you like to decrease the volume?",
         "Where would you like to decrease the volume?", "Specify room for volume change", "Specify activity for volume change",
         "Specify room or activity for volume change", "Could not decrease volume", vRoom, vRoomCard, vActivity, vActivityCard, vGeneral,
         vGeneralCard, "handleVolumeDownIntentWithSlots: found matching volume devices",
         "handleVolumeDownIntentWithSlots: didn't find any matching volume devices for volumedown"},
        {"Play", AlexaIntent::DeviceCommandPlay, "play", {"PLAY", "PLAY PAUSE TOGGLE"}, nullptr, nullptr,
         "Which room or activity would you like to play?", nullptr, nullptr, "Specify room or activity to play", "Could not play",
         "Veltis Control was unable to find a device to play in \"%@\"", "Veltis Control was unable to find a device to play in the room \"%@\"",
         "Veltis Control was unable to find the associated playback device to play for \"%@\"",
         "Veltis Control was unable to find the associated playback device to play for \"%@\"", "Veltis Control was unable to find a device to play",
         "Veltis Control was unable to find a device to play", "handlePlayIntentWithSlots: found matching playback devices",
         "handlePlayIntentWithSlots: didn't find any matching playback devices to play"},
        {"Pause", AlexaIntent::DeviceCommandPause, "pause", {"PAUSE", "PLAY PAUSE TOGGLE"}, nullptr, nullptr,
         "Which room or activity would you like to pause?", nullptr, nullptr, "Specify room or activity to pause", "Could not pause",
         "Veltis Control was unable to find a device to pause in \"%@\"",
         "Veltis Control was unable to find a device to pause in the room \"%@\"",
         "Veltis Control was unable to find the associated playback device to pause for \"%@\"",
         "Veltis Control was unable to find the associated playback device to pause for \"%@\"",
         "Veltis Control was unable to find a device to pause", "Veltis Control was unable to find a device to pause",
         "handlePauseIntentWithSlots: found matching playback devices",
         "handlePauseIntentWithSlots: didn't find any matching playback devices to pause"},
        {"Next", AlexaIntent::DeviceCommandSkipForward, "advance", {"NEXT", "CHAPTER NEXT", "CURSOR RIGHT", "FORWARD"}, nullptr, nullptr,
         "Which room or activity would you like to advance?", nullptr, nullptr, "Specify room or activity to advance", "Could not advance",
         "Veltis Control was unable to find a device supporting the advance command in \"%@\"",
         "Veltis Control was unable to find a device supporting the advance command in the room \"%@\"",
         "Veltis Control was unable to find the associated playback device to advance for \"%@\"",
         "Veltis Control was unable to find the associated playback device to advance for \"%@\"",
         "Veltis Control was unable to find a device to advance", "Veltis Control was unable to find a device to advance",
         "handleNextIntentWithSlots: found matching playback devices for next",
         "handleNextIntentWithSlots: didn't find any matching playback devices supporting next"},
        {"Previous", AlexaIntent::DeviceCommandSkipBackward, "skip backward", {"PREVIOUS", "CHAPTER PREVIOUS", "CURSOR LEFT", "REVERSE"}, nullptr,
         nullptr, "Which room or activity would you like to skip backward?", nullptr, nullptr, "Specify room or activity to skip backward",
         "Could not go back", "Veltis Control was unable to find a device supporting the skip backward command in \"%@\"",
         "Veltis Control was unable to find a device supporting the skip backward command in the room \"%@\"",
         "Veltis Control was unable to find a playback device supporting the skip backward command for \"%@\"",
         "Veltis Control was unable to find a playback device supporting the skip backward command for \"%@\"",
         "Veltis Control was unable to find a device supporting the skip backward command",
         "Veltis Control was unable to find a device to supporting the skip backward command",
         "handlePreviousIntentWithSlots: found matching playback devices for next",
         "handlePreviousIntentWithSlots: didn't find any matching playback devices supporting previous"},
    };
    return intents;
}

// The reply after acting on every match, from what the actions came to.
ResponsePointer alexaDeviceIntentReply(const AlexaDeviceIntent& intent, const std::vector<AlexaActOutcome>& outcomes,
                                       const std::string& roomName, const std::optional<std::int64_t>& volume) {
    // Several devices can give several outcomes but there is one reply, so the flags are collected
    // first and then tested in order: unknown, sent, already. For example, one device already
    // muted and another just sent the command gives the normal mute reply. No outcomes at all
    // leaves every flag false and ends in the reply for an unsent command.
    bool sent = false, unknown = false, already = false;
    for (const AlexaActOutcome outcome : outcomes) {
        // An unknown state counts as sent as well, which is why unknown has to be tested before
        // sent below; the other way round its warning would not be reached.
        sent = sent || outcome == AlexaActOutcome::sent || outcome == AlexaActOutcome::sentStateUnknown;
        unknown = unknown || outcome == AlexaActOutcome::sentStateUnknown;
        already = already || outcome == AlexaActOutcome::alreadyInState;
    }
    const bool muting = intent.kind == AlexaIntent::DeviceCommandMute;
    if (unknown) {
        // Only a mute toggle yields sentStateUnknown, so the text can speak of mute without
        // looking at the intent. It is the same for a mute and an unmute request.
        const std::string text = stringWithFormat("Veltis Control toggled mute in the room \"%@\". Whether it was muted before is not known",
                                                  roomName);
        return AlexaIntent::response(text, "Mute toggled", text, std::nullopt, true);
    }
    if (sent) {
        // A volume is present only for "SetVolume". It must be tested before kind is used, because
        // kind says "volume up" for that intent.
        if (volume) return AlexaIntent::responseForSetVolume(std::to_string(*volume), roomName);
        return AlexaIntent::responseForDeviceCommand(intent.kind, "", roomName);
    }
    if (already) {
        // Only mute and unmute can find the device already in the asked state, so an intent that
        // isn't a mute is an unmute here.
        const std::string text = stringWithFormat(muting ? "The volume in the room \"%@\" is already muted"
                                                         : "The volume in the room \"%@\" is not muted",
                                                  roomName);
        return AlexaIntent::response(text, muting ? "Already muted" : "Not muted", text, std::nullopt, true);
    }
    return AlexaIntent::responseForUnsentCommand(intent.action, roomName);
}

}  // namespace

// --- Rooms and whole activities ---

ResponsePointer AlexaService::handleSetRoomIntentWithSlots(const Dictionary& slots) {
    // In this and the following handlers a reply that asks something passes false and session
    // attributes with "Intent", by which the next turn gets back to the same handler. A reply that
    // settles the request passes true and no attributes.
    const std::optional<std::string> spoken = alexaSlot(slots, "Room");
    if (!spoken)
        return AlexaIntent::response("Which room would you like to set as the current one?", "Set current room", std::nullopt, std::nullopt,
                                     false, Dictionary::make({{"Intent", "SetRoom"}}));
    const Array rooms = VoiceService::shared().roomsMatchingName(spoken, true);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handleSetRoomIntentWithSlots: found matching rooms: %@", Value(rooms));
    // Only a single match changes the current room. With no match or several, the setting stays as
    // it was and the reply says why.
    if (rooms.count() == 1) {
        const Value room = rooms.firstObject();
        // The room is kept by its uuid, not by the spoken name, so later requests can search in
        // exactly this room even if names are alike.
        setCurrentRoomUUID(room.objectForKey("uuid").asString());
        const std::string name = alexaText(room, "name");
        return AlexaIntent::response(stringWithFormat("Current room set to %@", name), "Set current room",
                                     stringWithFormat("Veltis Control has set the current room to \"%@\"", name), std::nullopt, true);
    }
    if (rooms.empty())
        return AlexaIntent::response(stringWithFormat("Veltis Control was unable to find a room with the name %@", *spoken), std::nullopt,
                                     std::nullopt, std::nullopt, true);
    return AlexaIntent::response(stringWithFormat("Multiple rooms were found for the name %@. Please ensure that only a single room exists "
                                                  "with the specified name.",
                                                  *spoken),
                                 std::nullopt, std::nullopt, std::nullopt, true);
}

// Finds the activity by name, starts it headless and names the room it runs in. Several matches
// are not asked about: the first one is started. Without a name, or without a match, the reply
// asks again and keeps the intent for the next turn.
ResponsePointer AlexaService::handleStartActivityIntentWithSlots(const Dictionary& slots, const Dictionary& sessionAttributes) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::optional<std::string> activityName = sessionAttributes.stringForKey("Activity");
    if (!activityName) activityName = alexaSlot(slots, "Activity");
    std::optional<std::string> roomName = sessionAttributes.stringForKey("Room");
    if (!roomName) roomName = alexaSlot(slots, "Room");
    if (!roomName) roomName = currentRoomName();
    // The name is needed for any search, so this comes before the configuration is consulted. The
    // question leaves only "Intent" behind, since there is nothing else worth carrying over.
    if (!activityName)
        return AlexaIntent::response("Veltis Control was unable to recognize the specified activity name. Which activity would you like to start?",
                                     "Specify activity to start", "Veltis Control was unable to recognize the specified activity name.",
                                     std::nullopt, false, Dictionary::make({{"Intent", "StartActivity"}}));
    const std::optional<std::string> current = currentRoomUUID();
    const bool inCurrentRoom = current && !alexaSlot(slots, "Room");
    const Array matches = inCurrentRoom ? VoiceService::shared().activitiesMatchingName(activityName, *current)
                                        : VoiceService::shared().activitiesMatchingName(activityName, roomName, nullptr);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handleStartActivityIntentWithSlots: found %d matching activities", static_cast<int>(matches.count()));
    if (!matches.empty()) {
        // The matches are taken in the order the search returns them, and only the first is used,
        // so that order decides which activity starts when names are alike.
        const Value activity = matches.firstObject();
        const std::string uuid = alexaText(activity, "uuid");
        // The reply names the room the activity runs in, which the spoken names may not tell.
        const Value room = inCurrentRoom ? configuration.roomByUUID(*current) : configuration.roomForActivityUUID(uuid);
        configuration.runHeadlessActivityUUID(uuid, Value());
        // If the configuration knows no room for the activity, the reply falls back to the room
        // name found above, and to an empty text if there is none either.
        return AlexaIntent::responseForStartActivityWithName(*activityName, room ? alexaText(room, "name") : roomName.value_or(""));
    }
    // The room is quoted only when its name has text; otherwise the wording without a room below
    // is used.
    if (alexaHasText(roomName))
        return AlexaIntent::response(stringWithFormat("Veltis Control was unable to find an activity with the name %@ in %@. Which activity "
                                                      "would you like to start?",
                                                      *activityName, *roomName),
                                     "Activity not found",
                                     stringWithFormat("Veltis Control was unable to find an activity with the name \"%@\" in \"%@\"", *activityName,
                                                      *roomName),
                                     std::nullopt, false, Dictionary::make({{"Intent", "StartActivity"}, {"Room", Value(*roomName)}}));
    return AlexaIntent::response(
        stringWithFormat("Veltis Control was unable to find an activity with the name %@. Which activity would you like to start?", *activityName),
        "Activity not found", stringWithFormat("Veltis Control was unable to find an activity with the name \"%@\"", *activityName),
        std::nullopt, false, Dictionary::make({{"Intent", "StartActivity"}}));
}

// Unlike starting an activity, this acts only when exactly one power-off activity matches, since
// switching off the wrong room is worse than asking. It takes no session attributes, so the answer
// to its question must bring the room in the "Room" slot.
ResponsePointer AlexaService::handlePowerOffIntentWithSlots(const Dictionary& slots) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    std::optional<std::string> roomName = alexaSlot(slots, "Room");
    const std::optional<std::string> current = currentRoomUUID();
    // This must be worked out before the next line fills roomName from the current room. After
    // that line, a room taken from the setting would look like a spoken one and would be searched
    // by name instead of by uuid.
    const bool inCurrentRoom = current && !roomName;
    if (!roomName) roomName = currentRoomName();
    const Array matches = inCurrentRoom ? VoiceService::shared().powerOffActivitiesInRoom(*current)
                                        : VoiceService::shared().powerOffActivitiesInRoomNamed(roomName);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handlePowerOffIntentWithSlots: found %d matching poweroff activities", static_cast<int>(matches.count()));
    // A match may carry its "roomuuid" or not. Without one, the room is looked up through the
    // activity's own uuid. The result can be empty, which is why the reply for a single match has
    // a fallback name.
    auto roomOf = [&](const Value& match) {
        const std::string roomUUID = alexaText(match, "roomuuid");
        return roomUUID.empty() ? configuration.roomForActivityUUID(alexaText(match, "uuid")) : configuration.roomByUUID(roomUUID);
    };
    if (matches.count() == 1) {
        const Value room = roomOf(matches.firstObject());
        configuration.runHeadlessActivityUUID(alexaText(matches.firstObject(), "uuid"), Value());
        return AlexaIntent::responseForPowerOffActivityInRoomWithName(room ? alexaText(room, "name") : currentRoomName().value_or(""));
    }
    // Two matches are few enough to name both rooms in the question, provided that they are
    // different rooms.
    if (matches.count() == 2) {
        const Value first = roomOf(matches.objectAtIndex(0));
        const Value second = roomOf(matches.objectAtIndex(1));
        // Two power-off activities in the same room can't be told apart by asking for a room. The
        // dialogue therefore ends with advice on the configuration instead of a question.
        if (first == second) {
            const std::string name = alexaText(first, "name");
            return AlexaIntent::response(
                stringWithFormat("More than one power off activity was found in \"%@\". Please ensure that only a single power off activity "
                                 "exists in each room.",
                                 name),
                "Could not power off",
                stringWithFormat("Veltis Control found more than one power off activity in \"%@\". Please ensure that only a single power off "
                                 "activity exists in each room.",
                                 name),
                std::nullopt, true);
        }
        // For matches in Kitchen and Den this asks "Which room would you like to power off?
        // Kitchen, or Den?".
        return AlexaIntent::response(stringWithFormat("Which room would you like to power off? %@, or %@?", alexaText(first, "name"),
                                                      alexaText(second, "name")),
                                     "Specify room to power off", std::nullopt, std::nullopt, false, Dictionary::make({{"Intent", "PowerOff"}}));
    }
    if (matches.count() > 2) {
        // roomName may be the spoken room or the current one. With either, the search was already
        // narrowed down, so asking for a room again would not help. The text takes its name from
        // the first match's room, as the configuration spells it.
        if (alexaHasText(roomName)) {
            const std::string text = stringWithFormat("Several power off activities were found for the room \"%@\". Please ensure that only a "
                                                      "single power off activity exists in each room.",
                                                      alexaText(roomOf(matches.firstObject()), "name"));
            return AlexaIntent::response(text, std::nullopt, text, std::nullopt, true);
        }
        // No room is known and there are too many to list, so the question stays general.
        return AlexaIntent::response("Which room would you like to power off?", "Specify room to power off", std::nullopt, std::nullopt, false,
                                     Dictionary::make({{"Intent", "PowerOff"}}));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handlePowerOffIntentWithSlots: didn't find any matching power off activities");
    // By now roomName also holds the current room if none was spoken, so the reply can name the
    // room that was searched.
    if (alexaHasText(roomName))
        return AlexaIntent::response(stringWithFormat("Veltis Control was unable to find a power-off activity in %@", *roomName),
                                     "Could not power off",
                                     stringWithFormat("Veltis Control was unable to find a power off activity in the room \"%@\"", *roomName),
                                     std::nullopt, true);
    return AlexaIntent::response("Veltis Control was unable to find a power-off activity", "Could not power off",
                                 "Veltis Control was unable to find a power off activity", std::nullopt, true);
}

// --- Volume and playback ---

std::optional<std::int64_t> AlexaService::volumeFromVolumeString(const std::optional<std::string>& volume,
                                                                 const std::optional<std::string>& decibelVolume,
                                                                 const std::optional<std::string>& sign, bool* invalidRange) {
    // Reads the number at the start of the text: "30 percent" gives 30, while "loud" and an empty
    // text fail because no digit was consumed. errno is cleared first because strtoll sets it on
    // overflow but doesn't reset it on success. On failure *value is left alone.
    auto scan = [](const std::string& text, std::int64_t* value) {
        const char* start = text.c_str();
        char* end = nullptr;
        errno = 0;
        const long long read = std::strtoll(start, &end, 10);
        if (end == start || errno != 0) return false;
        *value = read;
        return true;
    };
    std::int64_t value = 0;
    // A spoken level takes precedence: once one is present, decibelVolume and sign are not looked
    // at, not even if the level can't be read.
    if (volume) {
        if (!scan(*volume, &value)) return std::nullopt;
        // The cast to unsigned checks both ends at once: -5 becomes a number close to 2^64 and is
        // refused like 201, while 0 and 200 pass. The flag is only ever set to true here, so the
        // caller has to start it at false. A null pointer is allowed.
        if (static_cast<std::uint64_t>(value) > 200) {
            if (invalidRange) *invalidRange = true;
            return std::nullopt;
        }
        return value;
    }
    if (!decibelVolume) return std::nullopt;
    if (!scan(*decibelVolume, &value)) return std::nullopt;
    // The same check as above with a limit of 100. A minus written into the number itself, as in
    // "-20", is therefore out of range; the sign has to come separately.
    if (static_cast<std::uint64_t>(value) > 100) {
        if (invalidRange) *invalidRange = true;
        return std::nullopt;
    }
    // Holds the sign as it was spoken, whatever the name suggests; case is folded during the
    // comparison below. No sign gives an empty text, which matches neither word.
    const std::string lowered = sign ? stringWithFormat("%@", *sign) : std::string();
    auto equalsIgnoringCase = [](const std::string& a, const char* b) {
        const std::string other(b);
        if (a.size() != other.size()) return false;
        // Only the spoken side is lowered, so the word compared with must be given in lower case.
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which bytes beyond ASCII can have as plain char.
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != other[i]) return false;
        return true;
    };
    // "Minus" with "25" gives -25. Any other sign leaves the number positive.
    if (equalsIgnoringCase(lowered, "minus") || equalsIgnoringCase(lowered, "negative")) value = -value;
    return value;
}

// All nine intents take the same path: find the table entry, read the volume if one is set, search
// for devices, ask if they lie in several rooms, then act on every match and sum up the outcomes
// in one reply. Nothing is sent to a device before the search and the room check are through.
ResponsePointer AlexaService::handleDeviceIntent(const std::string& intentName, const Dictionary& slots, const Dictionary& sessionAttributes) {
    const AlexaDeviceIntent* found = nullptr;
    for (const AlexaDeviceIntent& intent : alexaDeviceIntents())
        if (intentName == intent.name) found = &intent;
    // A null reply means that the name isn't one of this table's, which is different from a reply
    // that reports a failure.
    if (!found) return nullptr;
    const AlexaDeviceIntent& intent = *found;
    const bool playback = !intent.playbackCommands.empty();

    std::optional<std::int64_t> volume;
    // The level is read before any search, so a bad one is answered at once. After this block
    // "SetVolume" surely has a volume and no other intent does; the choice of action and of the
    // reply relies on that.
    if (intentName == "SetVolume") {
        bool invalidRange = false;
        volume = volumeFromVolumeString(alexaSlot(slots, "Volume"), alexaSlot(slots, "DBVolume"), alexaSlot(slots, "Sign"), &invalidRange);
        // Out of range and unreadable both come back without a value. The flag separates them:
        // "250" is answered as not valid, "loud" as not recognized.
        if (!volume && invalidRange)
            return AlexaIntent::response("The specified volume is not valid.", "Invalid volume", "An invalid volume was specified.",
                                         std::nullopt, true);
        if (!volume)
            return AlexaIntent::response("Veltis Control was unable to recognize the specified volume level", "Could not set volume",
                                         "Veltis Control was unable to recognize the specified volume level.", std::nullopt, true);
    }

    // A name left by the question of an earlier turn goes before the slot, so the activity asked
    // about then is still the one meant now.
    std::optional<std::string> activityName = sessionAttributes.stringForKey("Activity");
    if (!activityName) activityName = alexaSlot(slots, "Activity");
    std::optional<std::string> roomName = sessionAttributes.stringForKey("Room");
    if (!roomName) roomName = alexaSlot(slots, "Room");
    if (!roomName) roomName = currentRoomName();
    const std::optional<std::string> current = currentRoomUUID();
    const bool inCurrentRoom = current && !alexaSlot(slots, "Room");
    VoiceService& voice = VoiceService::shared();
    Array matches = Array::make();
    if (playback)
        matches = inCurrentRoom ? voice.playbackDevicesMatchingActivity(activityName, intent.playbackCommands, *current)
                                : voice.playbackDevicesMatchingActivity(activityName, intent.playbackCommands, roomName, nullptr);
    else
        matches = inCurrentRoom ? voice.volumeDevicesMatchingActivity(activityName, *current)
                                : voice.volumeDevicesMatchingActivity(activityName, roomName, nullptr);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@ (%d) - %@", intent.foundLog, static_cast<int>(matches.count()),
                     matches.firstObject().objectForKey("device").objectForKey("uuid"));

    if (matches.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@", intent.noneLog);
        // The most specific text wins: the room, then the activity, then the general one. For
        // "Previous" the table's title "Could not go back" is replaced in this case only. The
        // comparison goes through std::string because comparing two char pointers would compare
        // addresses, not text.
        if (alexaHasText(roomName))
            return AlexaIntent::response(stringWithFormat(intent.roomSpeech, *roomName),
                                         std::string(intent.noMatchTitle == std::string("Could not go back") ? "Could not skip backward" : intent.noMatchTitle),
                                         stringWithFormat(intent.roomCard, *roomName), std::nullopt, true);
        if (alexaHasText(activityName))
            return AlexaIntent::response(stringWithFormat(intent.activitySpeech, *activityName), std::string(intent.noMatchTitle),
                                         stringWithFormat(intent.activityCard, *activityName), std::nullopt, true);
        return AlexaIntent::response(std::string(intent.generalSpeech), std::string(intent.noMatchTitle), std::string(intent.generalCard),
                                     std::nullopt, true);
    }

    // One request acts in one room only. If any match has another room uuid than the first, say
    // Kitchen and Den for a plain "mute", nothing is sent and the reply asks which is meant.
    // Several devices in the same room are all acted on.
    const std::string firstRoom = alexaText(matches.firstObject().objectForKey("room"), "uuid");
    bool oneRoom = true;
    for (const Value& match : matches) oneRoom = oneRoom && alexaText(match.objectForKey("room"), "uuid") == firstRoom;
    if (!oneRoom) {
        // Every question below carries the intent's name, since the answer to it may bring just a
        // room or an activity.
        MutableDictionary attributes = MutableDictionary::make({{"Intent", Value(intentName)}});
        // Playback intents have no activity or room question in the table, so they must leave
        // through this branch; formatting those null texts further down has to be avoided. What is
        // already known, activity and room, goes into the session together.
        if (playback) {
            if (activityName) attributes.setObject(Value(*activityName), "Activity");
            if (roomName) attributes.setObject(Value(*roomName), "Room");
            return AlexaIntent::response(std::string(intent.generalQuestion), std::string(intent.generalQuestionTitle), std::nullopt,
                                         std::nullopt, false, attributes.copy());
        }
        // With both names known, the activity's question is chosen, and only the activity is
        // carried over: the question is about the room, so the room searched so far is not kept.
        if (activityName) {
            attributes.setObject(Value(*activityName), "Activity");
            return AlexaIntent::response(stringWithFormat(intent.activityQuestion, *activityName), std::string(intent.activityQuestionTitle),
                                         std::nullopt, std::nullopt, false, attributes.copy());
        }
        // Here the room is known but no activity, so the question asks for the activity and keeps
        // the room.
        if (roomName) {
            attributes.setObject(Value(*roomName), "Room");
            return AlexaIntent::response(stringWithFormat(intent.roomQuestion, *roomName), std::string(intent.roomQuestionTitle), std::nullopt,
                                         std::nullopt, false, attributes.copy());
        }
        return AlexaIntent::response(std::string(intent.generalQuestion), std::string(intent.generalQuestionTitle), std::nullopt,
                                     std::nullopt, false, attributes.copy());
    }

    // Holds one entry for each match that was acted on. Playback matches without a usable command
    // add none, so it can be shorter than matches.
    std::vector<AlexaActOutcome> outcomes;
    std::string actedRoom;
    for (const Value& match : matches) {
        const Value room = match.objectForKey("room");
        const Value activity = match.objectForKey("activity");
        const Value device = match.objectForKey("device");
        std::function<AlexaActOutcome(ActivityController&)> action;
        if (playback) {
            // Each device gets one command of the list, not all of them: for "Play" that is either
            // "PLAY" or "PLAY PAUSE TOGGLE". The choice is made anew for each device, as devices
            // in one room may support different ones.
            const std::optional<std::string> command = VoiceService::firstCommandSupportedByDevice(device, intent.playbackCommands);
            // The device is skipped without an outcome. If this happens to every match, outcomes
            // stays empty and the reply says that the command could not be carried out.
            if (!command) continue;
            action = [command](ActivityController& controller) {
                return alexaExecute(controller, {*command}) ? AlexaActOutcome::sent : AlexaActOutcome::notSent;
            };
        } else if (intent.kind == AlexaIntent::DeviceCommandMute || intent.kind == AlexaIntent::DeviceCommandUnmute) {
            const bool muted = intent.kind == AlexaIntent::DeviceCommandMute;
            action = [device, muted](ActivityController& controller) { return alexaSetMuted(controller, device, muted); };
        } else if (volume) {
            // Tells the two meanings of the number apart, by the same precedence as
            // volumeFromVolumeString. On a range starting at -80, "Volume" 30 ends as -50, while
            // "DBVolume" 30 with "minus" ends as -30. This branch must stay before the step below:
            // "SetVolume" has the kind of "VolumeUp" and would otherwise be sent as steps.
            const bool level = alexaSlot(slots, "Volume").has_value();
            action = [device, volume, level](ActivityController& controller) { return alexaSetVolume(controller, device, *volume, level); };
        } else {
            // Only "VolumeUp" and "VolumeDown" are left at this point, so anything that isn't up
            // is down.
            const std::string step = intent.kind == AlexaIntent::DeviceCommandVolumeUp ? "VOLUME UP" : "VOLUME DOWN";
            action = [step, device](ActivityController& controller) {
                // One spoken request makes three steps, sent as a single list of actions. The
                // device is named so that the steps go out as they are.
                return alexaExecute(controller, {step, step, step}, device) ? AlexaActOutcome::sent : AlexaActOutcome::notSent;
            };
        }
        // The matches are handled one after another, and this thread waits for each, so the time
        // to answer grows with the number of devices.
        outcomes.push_back(alexaOneShot(room, activity, device, action));
        // Overwritten on each pass, which does no harm: the check above has made sure that all
        // matches share one room uuid.
        actedRoom = alexaText(room, "name");
    }
    // Covers the case that every match was skipped, and a room without a name. The reply then
    // still names the room of the matches if it has a name.
    if (actedRoom.empty()) actedRoom = alexaText(matches.lastObject().objectForKey("room"), "name");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "handleDeviceIntent: %@ acted on %d devices", intentName, static_cast<int>(outcomes.size()));
    return alexaDeviceIntentReply(intent, outcomes, actedRoom, volume);
}
