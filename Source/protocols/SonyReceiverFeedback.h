#pragma once
// Sony receivers (binary status frames, and JSON replies on their IP control channel).

#include <string>

#include "feedback/FeedbackFamily.h"

class SonyReceiverFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    static BinaryFramePass framePass(CommandParser& parser, Bytes& buffer, const FeedbackReply& reply);
    // One whole frame (STX to its last byte): status and volume replies as feedback.
    static void decodeFrame(CommandParser& parser, const Bytes& frame, const FeedbackReply& reply);
    // One reply of the IP control channel (a JSON object).
    static void parseCISIP2(CommandParser& parser, const std::string& text, const Dictionary& device);
};
