#pragma once
// Bracketed light levels: one line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class BracketedLevelFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
