#pragma once
// Satellite set-top boxes answering HTTP requests with JSON: the program on the tuned channel
// (channel, program and progress feedback and the activity's tuner record) and the recording list
// (DVR items).

#include "feedback/FeedbackFamily.h"

class SetTopBoxJSONFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
