// "TuneChannel": a channel by name (matched against the guide's favourites) or by number.
#include <chrono>
#include <string>
#include <thread>

#include "activities/ActivityController.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "voice/AlexaChannelAdjuster.h"
#include "voice/AlexaIntents.h"
#include "voice/VoiceService.h"

namespace {

// Guides keep the number as text; a device's own list may give it as a number.
std::optional<std::string> alexaTuneChannelText(const Value& channel) {
    // Text is returned as it stands, while an integer such as 7 becomes "7". Any other value,
    // including a missing one, gives nothing, which handle() answers as a channel that was not
    // found.
    if (auto text = channel.asString()) return text;
    if (auto number = channel.asInteger()) return std::to_string(*number);
    return std::nullopt;
}

}  // namespace

AlexaTuneChannelIntent::AlexaTuneChannelIntent(Dictionary slots, Dictionary sessionAttributes)
    : AlexaIntent(std::move(slots), std::move(sessionAttributes)) {}

AlexaTuneChannelIntent::~AlexaTuneChannelIntent() = default;

// Blocks the calling thread and polls until the tuner needs no update or the time is up. tuner_
// must be set before the call. Nothing is returned: handle() goes on with the favourites it has in
// both cases.
void AlexaTuneChannelIntent::waitForChannelUpdateWithTimeout(double seconds) {
    // The steady clock does not jump when the system time is changed, so the wait keeps its
    // length.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const std::shared_ptr<ActivityController> controller = activityController();
    for (;;) {
        // The deadline is tested before the tuner, so an update that arrives during a last sleep
        // that runs past the deadline is logged as a timeout.
        if (std::chrono::steady_clock::now() > deadline) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: timed out waiting for channel update", "waitForChannelUpdateWithTimeout");
            return;
        }
        if (!tuner_->needsChannelUpdate(controller)) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: got channel update", "waitForChannelUpdateWithTimeout");
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(AlexaChannelTuner::channelUpdateInterval));
    }
}

// The checks that need no running activity come first: slots, number, room and activity, then
// guide. Only then is a controller started, the guide brought up to date, the channel chosen and
// the command sent. Each failed step returns its own spoken reply.
AlexaIntent::ResponsePointer AlexaTuneChannelIntent::handle() {
    const std::optional<std::string> room = roomName();
    const std::optional<std::string> name = channelName();
    const std::optional<std::string> number = channelNumber();
    // A slot can be present but empty, which counts the same as not given.
    const bool hasName = name && !name->empty();
    const bool hasNumber = number && !number->empty();
    if (!hasName && !hasNumber) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: missing channel number %@ or name %@", "handle", Value(number.value_or("")),
                         Value(name.value_or("")));
        // The reply is a question, so the intent's name and a room already spoken go along as
        // attributes, and the user need not repeat them.
        MutableDictionary attributes = MutableDictionary::make({{"Intent", intentName}});
        if (room && !room->empty()) attributes.setObject(Value(*room), "Room");
        return response("What would you like to change the channel to?", "Specify a channel", "What would you like to change the channel to?",
                        "Which channel?", false, attributes.copy());
    }
    // A number that was given must be valid even if a name came with it, although the name decides
    // the channel later. The dereference in the log line is covered by hasNumber.
    if (hasNumber && !VoiceService::isValidChannelNumber(number)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: invalid channel number: %@", "handle", *number);
        return response("The specified channel number is not valid.", "Invalid channel number", "An invalid channel number was specified.",
                        std::nullopt, true);
    }

    // The two callbacks build the replies for an unknown room and for a room where nothing is
    // running. The first one passes on the number and name heard so far, so they are not lost
    // while the room is asked for.
    const RoomAndActivity resolved = resolveRoomAndActivity(
        [&] {
            MutableDictionary attributes = MutableDictionary::make({{"Intent", intentName}});
            if (number) attributes.setObject(Value(*number), "ChannelNumber");
            if (name) attributes.setObject(Value(*name), "ChannelName");
            return responseForMissingRoomForChannelChangeWithSessionAttributes(attributes.copy());
        },
        [](const std::string& roomName) {
            return response(stringWithFormat("Please start an activity in %@ before setting the channel", roomName), "No activity running",
                            stringWithFormat("An activity must be running in %@ before setting the channel", roomName), std::nullopt, true);
        });
    // A reply means that the resolving failed or needs an answer; activity and room are used only
    // past this line.
    if (resolved.reply) return resolved.reply;
    const std::string activityName = resolved.activity.objectForKey("name").asString().value_or("");

    // No value means that the activity has no guide. A guide without favourites is a different
    // case with its own reply, tested after the update below.
    const std::optional<Array> favorites = alexaGuideFavoritesForActivity(resolved.activity);
    if (!favorites) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: no guide for current activity %@", "handle", resolved.activity.objectForKey("uuid"));
        const std::string text = stringWithFormat(
            "The channel guide has not been configured for the activity %@. Please set a channel guide using the Veltis Control app.", activityName);
        return response(text, "No channel guide", text, std::nullopt, true);
    }
    // Must exist before the attach and the wait below, as both work on this member.
    tuner_ = std::make_shared<AlexaChannelTuner>(*favorites);

    startActivityControllerWithActivity(resolved.activity, resolved.room, nullptr);
    const std::shared_ptr<ActivityController> controller = activityController();
    // Starting does not guarantee a controller, and everything below passes it on, so this check
    // has to stay ahead of the attach.
    if (!controller) return responseForUnsentCommand("set the channel", resolved.roomName);
    // Synchronous, so the tuner is attached before the next line asks whether an update is needed
    // and before a request for one goes out.
    BlockHelper::mainQueueBlockSync([&] { AlexaChannelTuner::attachToController(tuner_, controller); });
    if (tuner_->needsChannelUpdate(controller)) {
        AlexaChannelTuner::sendChannelUpdate(controller);
        waitForChannelUpdateWithTimeout(AlexaChannelTuner::channelUpdateTimeout);
    }

    // Read after the wait, so that favourites brought in by an update are the ones searched. The
    // empty check applies to a request by number as well.
    const Array channels = tuner_->favoriteChannels();
    if (channels.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: no favorites in guide for current activity %@", "handle",
                         resolved.activity.objectForKey("uuid"));
        const std::string text = stringWithFormat(
            "The channel guide associated with the activity %@ doesn't have any favorite channels set. Please add one or more favorite "
            "channels to the channel guide using the Veltis Control app.",
            activityName);
        return response(text, "No favorite channels specified", text, std::nullopt, true);
    }

    // A name takes precedence over a number. With the name "News" and the number "12", just "News"
    // is looked up, and 12 is not tried if nothing matches.
    std::optional<std::string> channel;
    if (hasName) {
        if (const std::optional<Array> matches = VoiceService::shared().channelsMatchingName(*name, channels); matches && !matches->empty())
            channel = alexaTuneChannelText(VoiceService::bestChannelFromChannelArray(*matches).objectForKey("channel"));
    } else {
        channel = number;
    }
    // Reached by names alone, since a number used above is known not to be empty. It covers a name
    // without a match as well as a match whose record has no usable channel.
    if (!channel || channel->empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: channel not found %@", "handle", Value(name.value_or("")));
        const std::string text = stringWithFormat(
            "Veltis could not find the channel %@. Please ensure that your channel guide is properly configured for the activity %@",
            name.value_or(number.value_or("")), activityName);
        return response(text, "Channel not found", text, std::nullopt, true);
    }
    AlexaChannelTuner::tuneToChannel(controller, *channel);
    // The reply repeats what the user said: if "News" was found as channel 12, then 12 is tuned
    // and "News" is spoken.
    const std::string text = stringWithFormat("Setting the channel to %@", hasName ? *name : *number);
    return response(text, "Channel set", text, std::nullopt, true);
}
