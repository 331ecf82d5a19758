#pragma once
// Players that report their position as comma-separated fields ("00,"",1,..."): elapsed and total
// seconds and the current chapter.

#include "feedback/FeedbackFamily.h"

class PlayerPositionFieldsFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
