#pragma once
// Screen data a device sends (bytes that are not text), as a screen update.

#include "feedback/FeedbackFamily.h"

class ScreenUpdateFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
