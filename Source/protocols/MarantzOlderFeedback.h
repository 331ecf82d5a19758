#pragma once
// Older Marantz receivers: one line at a time (context.scanner).

#include <optional>
#include <string_view>

#include "feedback/FeedbackFamily.h"

// The volume text after "@VOL:": "-355" is -35.5 dB, "+05" 5 dB. Nothing when the three
// sign-and-digit characters are not all there. Any thread.
std::optional<double> decodeMarantzVolume(std::string_view text);

class MarantzOlderFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
