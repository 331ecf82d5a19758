#pragma once
// Older Marantz receivers: one line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class MarantzOlderFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
