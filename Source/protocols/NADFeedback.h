#pragma once
// NAD receivers: one line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class NADFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
