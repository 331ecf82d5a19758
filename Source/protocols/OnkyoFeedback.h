#pragma once
// Onkyo and Integra receivers: eISCP frames on the binary connection and "!1PWR01" lines on the
// serial one, both to power, volume, mute, input, mode and now-playing feedback.
//
//   Binary  every complete eISCP frame at the front of the device's buffer; the rest waits
//   Line    one "!1XXX..." message

#include <string>

#include "feedback/FeedbackFamily.h"

class OnkyoFeedback final : public FeedbackFamily {
public:
    // Album art arrives in several messages; the pieces wait here until the last one.
    struct State {
        Value jacketImage;
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // One message ("!1MVL28", ends trimmed as they come).
    static void parseMessage(CommandParser& parser, const std::string& message, const std::string& command, const Dictionary& params,
                             const Dictionary& device);
    static BinaryFramePass framePass(CommandParser& parser, Bytes& buffer, const FeedbackReply& reply);
};
