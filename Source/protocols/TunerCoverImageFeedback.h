#pragma once
// Cover art a player sends as bytes.

#include "feedback/FeedbackFamily.h"

// Cover art as the whole reply: the now-playing record's "jacketimage".
class TunerCoverImageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
