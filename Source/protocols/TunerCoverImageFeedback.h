#pragma once
// Cover art a player sends as the whole reply: the now-playing record's "jacketimage".

#include "feedback/FeedbackFamily.h"

class TunerCoverImageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
