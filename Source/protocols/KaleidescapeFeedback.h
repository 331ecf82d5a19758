#pragma once
// Movie servers' control-protocol lines ("01/1/000:PLAY_STATUS:2:0:...:"), one line at a time
// (context.scanner): power, play state and progress, the highlighted movie's details as the
// activity's now-playing record, and the players of a multi-player system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feedback/FeedbackFamily.h"

class KaleidescapeFeedback final : public FeedbackFamily {
public:
    // What the parser remembers between lines.
    struct State {
        std::string kaleidescapeSelection;                     // handle of the highlighted movie
        std::optional<MutableDictionary> kaleidescapeContent;  // content-detail fields, by name
        std::int64_t kaleidescapeContentElements = 0;          // fields announced by the overview
        std::optional<MutableArray> kaleidescapePlayers;       // {"sn", "name"} per player
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // Undoes the protocol's escapes: \n \r \t \/ \: and \\ (read left to right, so that an escaped
    // backslash never starts another escape); any other backslash stays.
    static std::string decodeKaleidescapeString(std::string_view text);
};
