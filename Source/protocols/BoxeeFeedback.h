#pragma once
// Boxee players: the HTML status list's elapsed and total times.

#include "feedback/FeedbackFamily.h"

class BoxeeFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
