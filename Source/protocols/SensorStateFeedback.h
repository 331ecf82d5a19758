#pragma once
// Sensor state reports: one line at a time (context.scanner).

#include "feedback/FeedbackFamily.h"

class SensorStateFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
