#pragma once
// Russound multizone systems: one status line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class RussoundFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
