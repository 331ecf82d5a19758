#pragma once
// The HTML volume reply of HTTP media players: the first <li> holds the volume.

#include "feedback/FeedbackFamily.h"

class HTMLListVolumeFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
