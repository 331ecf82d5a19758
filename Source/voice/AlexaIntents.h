#pragma once
// The room-scoped custom-skill intents (AlexaIntent.h has the common flow):
//   "ChannelAdjust"  {"Direction": up|down, "Repeat": 0..19}  channel up or down in the room's activity
//   "TuneChannel"    {"ChannelName" | "ChannelNumber"}       a favourite of the activity's guide, or a number
//   "Skip", "Replay" {"Repeat": 0..19}                         the activity's "SKIP…" / "REPLAY…" command
//   "Reprompt"                                                  the help text; the session stays open
// A question for the room keeps the other slots in the session attributes, so that the answer
// (routed back by "Intent") finds them. A repeat of 0 sends nothing and says so; 20 or more, a
// negative count or one without digits is refused. Success is said only once the command went out.

#include <memory>
#include <optional>
#include <string>

#include "voice/AlexaIntent.h"

class AlexaChannelAdjustIntent final : public AlexaIntent {
public:
    using AlexaIntent::AlexaIntent;
    static constexpr const char* intentName = "ChannelAdjust";
    // "CHANNEL UP" for "up", "CHANNEL DOWN" for "down" in any case; nothing otherwise.
    static std::optional<std::string> adjustChannelCommandForDirection(const std::string& direction);
    // Nothing for a direction other than up or down: the request gets no reply.
    ResponsePointer handle() override;
};

class AlexaChannelTuner;

// Matches a spoken channel name against the favourites of the activity's guide, or the device's own
// channel list when the guide has none yet (asked for and awaited up to 5 s), and tunes through the
// activity's guide state; the reply goes as soon as the tuning is queued.
class AlexaTuneChannelIntent final : public AlexaIntent {
public:
    static constexpr const char* intentName = "TuneChannel";
    AlexaTuneChannelIntent(Dictionary slots, Dictionary sessionAttributes);
    ~AlexaTuneChannelIntent() override;
    std::optional<std::string> channelNumber() const { return slotValueWithName("ChannelNumber"); }
    ResponsePointer handle() override;

private:
    void waitForChannelUpdateWithTimeout(double seconds);
    std::shared_ptr<AlexaChannelTuner> tuner_;
};

// "Skip" and "Replay" differ only in their command prefix and their words.
class AlexaSkipReplayIntent : public AlexaIntent {
public:
    struct Words {
        const char* intent;    // "Skip"
        const char* prefix;    // "SKIP"
        const char* doing;     // "skip ahead"
        const char* doingIng;  // "skipping ahead"
        const char* title;     // "Skip ahead"
        const char* done;      // "Skipped ahead"
        const char* doneTitle; // "Skipped"
        const char* unable;    // "Unable to skip"
        const char* command;   // "skip"
    };
    AlexaSkipReplayIntent(Dictionary slots, Dictionary sessionAttributes, const Words& words)
        : AlexaIntent(std::move(slots), std::move(sessionAttributes)), words_(words) {}
    ResponsePointer handle() override;

private:
    const Words& words_;
};

class AlexaSkipIntent final : public AlexaSkipReplayIntent {
public:
    static constexpr const char* intentName = "Skip";
    static const Words words;
    AlexaSkipIntent(Dictionary slots, Dictionary sessionAttributes) : AlexaSkipReplayIntent(std::move(slots), std::move(sessionAttributes), words) {}
};

class AlexaReplayIntent final : public AlexaSkipReplayIntent {
public:
    static constexpr const char* intentName = "Replay";
    static const Words words;
    AlexaReplayIntent(Dictionary slots, Dictionary sessionAttributes) : AlexaSkipReplayIntent(std::move(slots), std::move(sessionAttributes), words) {}
};

class AlexaRepromptIntent final : public AlexaIntent {
public:
    using AlexaIntent::AlexaIntent;
    static constexpr const char* intentName = "Reprompt";
    ResponsePointer handle() override;
};
