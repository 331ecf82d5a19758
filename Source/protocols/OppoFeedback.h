#pragma once
// Oppo players ("@UPL PLAY" replies on the binary and line connections, JSON over HTTP).

#include <string>

#include "feedback/FeedbackFamily.h"

class OppoFeedback final : public FeedbackFamily {
public:
    struct State {
        bool verbose3Sent = false;  // the player was asked once for its verbose status mode
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    // scanner: over one reply; none when the reply is not UTF-8.
    static void parseLine(CommandParser& parser, Scanner* scanner, const Dictionary& device, CommandController& cc);
    static void parseHTTP(CommandParser& parser, const std::string& text, const std::string& command, const Dictionary& device,
                          CommandController& cc);
};
