#pragma once
// Mirage multizone amplifiers: one line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class MirageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
