#pragma once
// Anthem receivers (";"-ended messages on the binary connection, lines on the serial one).

#include <string>

#include "feedback/FeedbackFamily.h"

class AnthemFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    // One message ("P1V-35.5dB;").
    static void parseMessage(CommandParser& parser, const std::string& text, const Dictionary& device);
};
