/*
 * Answers the spoken requests to change the channel, skip, replay and get help. The first three
 * share one path: read the slots, check the repeat count, resolve the room and its running
 * activity, start a headless controller, find the command in the device's code set and send it
 * count times. A step that cannot go on ends the flow there. A question puts the intent's name in
 * the session attributes, so that the answer is routed back to the same handler. The controller
 * must be up before a command is looked up, because the code set is found through its device.
 */
#include "voice/AlexaIntents.h"

#include <algorithm>
#include <cctype>

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// The caller's words must fit after "did not": "skip ahead" gives "did not skip ahead, because the
// count was zero". The session ends, as nothing is left to ask.
AlexaIntent::ResponsePointer alexaIntentsNothingDone(const std::string& what) {
    const std::string text = stringWithFormat("Veltis Control did not %@, because the count was zero", what);
    return AlexaIntent::response(text, "Nothing done", text, std::nullopt, true);
}

std::string alexaIntentsLowercase(std::string text) {
    // Plain char may be signed and tolower is undefined for negative values other than EOF, so
    // each byte goes in as an unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// --- ChannelAdjust ---

std::optional<std::string> AlexaChannelAdjustIntent::adjustChannelCommandForDirection(const std::string& direction) {
    const std::string lowered = alexaIntentsLowercase(direction);
    if (lowered == "up") return "CHANNEL UP";
    if (lowered == "down") return "CHANNEL DOWN";
    return std::nullopt;
}

// The direction is asked for first, then the count is checked, then the room is resolved, so a
// refused count never leads to a question about the room. An answer arrives as a new request and
// runs this method from the top, with the stored answers read from the session attributes.
AlexaIntent::ResponsePointer AlexaChannelAdjustIntent::handle() {
    const std::optional<std::string> direction = slotValueWithName("Direction");
    const std::optional<std::string> repeatText = repeat();
    const std::optional<std::string> room = roomName();
    if (!direction || direction->empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: missing adjust channel direction", "handle");
        // A room already known is kept under the slot's own name, so roomName() finds it on the
        // next turn and the user need not say it again.
        MutableDictionary attributes = MutableDictionary::make({{"Intent", intentName}});
        if (room && !room->empty()) attributes.setObject(Value(*room), "Room");
        return response("Would you like to change the channel up or down?", "Specify channel change direction",
                        "Would you like to change the channel up or down?", "Change the channel up or down?", false, attributes.copy());
    }
    // An empty text is treated like a missing one and counts as 1. "3" gives 3, while "20" gives
    // nothing and is refused.
    const std::optional<std::uint64_t> count = repeatCount(repeatText && !repeatText->empty() ? repeatText : std::nullopt);
    if (!count) return responseForInvalidRepeat();

    // The two callbacks supply the replies for a missing room and for a room with nothing running.
    // Once reply is set the flow is over, so it has to be tested before room and activity are
    // used.
    const RoomAndActivity resolved = resolveRoomAndActivity(
        [&] {
            // The texts are stored as spoken, not as the parsed command and count, because the
            // next turn puts them through the same checks again.
            MutableDictionary attributes = MutableDictionary::make({{"Intent", intentName}, {"Direction", Value(*direction)}});
            if (repeatText) attributes.setObject(Value(*repeatText), "Repeat");
            return responseForMissingRoomForChannelChangeWithSessionAttributes(attributes.copy());
        },
        [](const std::string& roomName) {
            return response(stringWithFormat("Please start an activity in %@ before changing the channel", roomName), "No activity running",
                            stringWithFormat("An activity must be running in %@ before changing the channel", roomName), std::nullopt, true);
        });
    if (resolved.reply) return resolved.reply;

    const std::optional<std::string> command = adjustChannelCommandForDirection(*direction);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: channel command %@", "handle", Value(command.value_or("")));
    if (!command) return nullptr;
    // Zero ends here, before a controller is made for a command that would not be sent.
    if (*count == 0) return alexaIntentsNothingDone("change the channel");

    // The controller is made on the main thread, so this thread has to wait for it, up to 5 s,
    // before it can ask for the device.
    startActivityControllerWithActivity(resolved.activity, resolved.room, nullptr);
    waitForActivityControllerWithTimeout(activityControllerTimeout);
    const std::shared_ptr<ActivityController> controller = activityController();
    // Each link may be absent. Without a controller, a device record or a code set, codeSet stays
    // null, supported is false and the reply below is given instead of a send.
    const std::optional<Dictionary> device = controller ? controller->device().asDictionary() : std::nullopt;
    const std::shared_ptr<TovrinCodeSet> codeSet = device ? TovrinApplication::shared().codeSetLookup(*device) : nullptr;
    const bool supported = codeSet && codeSet->hasCommandName(*command);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: codeSet %@ has command %@ ? %d", "supportsCommandName",
                     Value(codeSet ? codeSet->uuid() : std::string()), *command, supported ? 1 : 0);
    if (!supported) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: channel up/down command not supported", "handle");
        const std::string activityName = resolved.activity.objectForKey("name").asString().value_or("");
        return response(stringWithFormat("Veltis Control was unable to change the channel in the room %@", resolved.roomName),
                        "Unable to change the channel",
                        stringWithFormat("Veltis Control was unable to change the channel in the room %@. The activity %@, does not support "
                                         "a channel changing command.",
                                         resolved.roomName, activityName),
                        std::nullopt, true);
    }
    // A single copy that fails is enough for the unsent reply: with a count of 3, earlier steps
    // may already have changed the channel.
    if (!sendCommand(*command, *count)) return responseForUnsentCommand("change the channel", resolved.roomName);
    const std::string text = stringWithFormat("Veltis Control changed the channel %@, in the room %@", *direction, resolved.roomName);
    return response(text, "Channel changed", text, std::nullopt, true);
}

// --- Skip and Replay ---

const AlexaSkipReplayIntent::Words AlexaSkipIntent::words = {
    "Skip", "SKIP", "skip ahead", "skipping ahead", "Skip ahead", "Skipped ahead", "Skipped", "Unable to skip", "skip"};
// The initialisers are matched to the fields of Words by position, and since all are const char*,
// a swapped pair still compiles and only shows in the replies. The handler keeps a reference to
// this table, which is why it has static storage.
const AlexaSkipReplayIntent::Words AlexaReplayIntent::words = {
    "Replay", "REPLAY", "replay", "replaying", "Replay", "Replayed", "Replayed", "Unable to replay", "replay"};

// Serves both intents: whatever differs between them comes from words_. The count is checked
// before the room, as for the channel, but there is no direction to ask for.
AlexaIntent::ResponsePointer AlexaSkipReplayIntent::handle() {
    const std::optional<std::string> repeatText = repeat();
    const std::optional<std::uint64_t> count = repeatCount(repeatText);
    if (!count) return responseForInvalidRepeat();

    const RoomAndActivity resolved = resolveRoomAndActivity(
        [&] {
            // This name must equal the intentName that handleIntentRequest compares with, or the
            // answer about the room would not come back to this handler.
            MutableDictionary attributes = MutableDictionary::make({{"Intent", words_.intent}});
            if (repeatText) attributes.setObject(Value(*repeatText), "Repeat");
            return response(stringWithFormat("In which room would you like to %@?", words_.doing),
                            stringWithFormat("%@ in which room?", words_.title),
                            stringWithFormat("Please specify the room in which you would like to %@.", words_.doing), "Which room?", false,
                            attributes.copy());
        },
        [&](const std::string& roomName) {
            return response(stringWithFormat("Please start an activity in %@ before %@", roomName, words_.doingIng), "No activity running",
                            stringWithFormat("An activity must be running in %@ before %@", roomName, words_.doingIng), std::nullopt, true);
        });
    if (resolved.reply) return resolved.reply;
    if (*count == 0) return alexaIntentsNothingDone(words_.doing);

    startActivityControllerWithActivity(resolved.activity, resolved.room, nullptr);
    waitForActivityControllerWithTimeout(activityControllerTimeout);
    // Only the start of the name is fixed here, and the name found in the code set is what gets
    // sent. The lookup goes through the controller's device, so it has to follow the wait.
    const std::optional<std::string> command = commandNameForPrefix(words_.prefix);
    if (!command) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: %@ command not supported", "handle", words_.command);
        const std::string activityName = resolved.activity.objectForKey("name").asString().value_or("");
        return response(stringWithFormat("Veltis was unable to %@ in %@", words_.doing, resolved.roomName), std::string(words_.unable),
                        stringWithFormat("Veltis was unable to %@ in %@. The activity %@ does not support the %@ command.", words_.doing,
                                         resolved.roomName, activityName, words_.command),
                        std::nullopt, true);
    }
    if (!sendCommand(*command, *count)) return responseForUnsentCommand(words_.doing, resolved.roomName);
    // Speech is kept to "OK"; the card carries the detail, for example "Skipped" above "Skipped
    // ahead".
    return response("OK", std::string(words_.doneTitle), std::string(words_.done), std::nullopt, true);
}

// --- Reprompt ---

AlexaIntent::ResponsePointer AlexaRepromptIntent::handle() {
    // The session stays open for the user's next request. No session attributes are passed, so no
    // intent is left pending to take that request over. The card leaves out the closing question,
    // which only makes sense when spoken.
    return response("Veltis Control voice support allows you to start and stop activities, mute, unmute, adjust volume sources, and play or "
                    "pause content on your playback devices. When speaking a command, specify the name of the activity or device and its "
                    "associated room. For example: turn on the living room TV. What would you like me to do?",
                    "Help",
                    "Veltis Control voice support allows you to start and stop activities, mute, unmute, adjust volume sources, and play or "
                    "pause content on your playback devices. When speaking a command, specify the activity or device name and its "
                    "associated room. For example: turn on the living room TV.",
                    std::nullopt, false);
}
