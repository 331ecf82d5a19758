#pragma once
// Sonos players over HTTP: SOAP replies and "LastChange" event bodies (AVTransport, RenderingControl,
// ContentDirectory) become transport state, position, volume and mute, play mode, the now-playing
// entry, the player's group leader and content-directory pages for the media guide. The same family
// reads the Pandora and radio-directory companions of a player first (SonosServicesFeedback).
//
// Short request sequences (play a queue position, play after a new transport source) are moved on
// by the player's replies: the step under way lives in State::sonosCommandState (SonosRequests.h
// starts them). A step that no reply has moved for kSequenceTimeout is dropped, so that a reply long
// after a failed request never starts playback nobody asked for any more.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feedback/FeedbackFamily.h"

class SonosFeedback final : public FeedbackFamily {
public:
    static constexpr std::chrono::seconds kSequenceTimeout{30};

    // What the parser keeps between replies, one set per activity.
    struct State {
        std::optional<MutableDictionary> sonosTunerDict;  // the player's now-playing entry
        std::int64_t sonosCommandState = 0;               // 0 idle, 1..5 the sequence step
        std::int64_t sonosLastQueueID = 0;                // the queue position to play
        std::chrono::steady_clock::time_point sonosCommandStateSince{};
        std::string sonosPandoraUserToken;                // never logged
        std::string sonosPandoraUserID;
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // Moves the request sequence to `step` (0: idle) and starts its time-out.
    static void setCommandState(CommandParser& parser, std::int64_t step);

    // The leader's identifier as the player's own URIs carry it ("000E5812345601400"), from a
    // record's "serial" ("00-0E-58-12-34-56:7") or from an identifier that is native already.
    static std::string nativeSonosSerial(std::string_view serial);

    // "h:mm:ss" with minutes up to 98 and seconds up to 59; nothing for any other text.
    static std::optional<std::int64_t> sonosClockSeconds(std::string_view text);
};
