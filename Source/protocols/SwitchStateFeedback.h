#pragma once
// Switches that answer with a UPnP binary state ("<BinaryState>1</BinaryState>"): the power state.

#include "feedback/FeedbackFamily.h"

class SwitchStateFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
