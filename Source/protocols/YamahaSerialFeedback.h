#pragma once
// Yamaha receivers on the serial protocol: STX-framed reports at the front of the device's buffer.

#include <cstddef>

#include "feedback/FeedbackFamily.h"

class YamahaSerialFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    // Bytes used by the frame at the front of buffer; 0 when no complete frame is there yet.
    static std::size_t parseFrame(CommandParser& parser, const Bytes& buffer, const Dictionary& device);
    static BinaryFramePass framePass(CommandParser& parser, Bytes& buffer, const FeedbackReply& reply);
};
