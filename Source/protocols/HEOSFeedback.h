#pragma once
// HEOS players: one JSON line per reply or event ({"heos": {"command", "result", "message"}, ...}).

#include <string>

#include "feedback/FeedbackFamily.h"

class HEOSFeedback final : public FeedbackFamily {
public:
    // The source and container the media guide last browsed, for the next browse request.
    struct State {
        Value sid;
        Value cid;
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    static void parseLine(CommandParser& parser, const std::string& line, const Dictionary& device, CommandController& cc);
    // The media guide's pick of a browse item ("sid", "cid" or "mid") becomes the next request.
    static void select(CommandParser& parser, const Dictionary& item);
};
