#pragma once
// Pioneer receivers over their line protocol ("PWR0", "VOL121", "FL...").

#include "feedback/FeedbackFamily.h"

class PioneerFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
