#pragma once
// Channel status lines of a tuner: one line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class ChannelStatusFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
