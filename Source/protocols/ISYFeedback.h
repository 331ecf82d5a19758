#pragma once
// ISY controllers' node lists (HTTP): each main device node (fourth address group "1") with a
// status property reports its level (1000) with the address less its last group as "param".

#include "feedback/FeedbackFamily.h"

class ISYFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
