#pragma once
// Screen images a device sends as bytes.

#include "feedback/FeedbackFamily.h"

// Screen data (bytes that are not text) as a screen update.
class ScreenUpdateFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
