#pragma once
// Blu-ray player position lines: one line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class PositionFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
