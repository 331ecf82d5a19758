#pragma once
// TVs answering UPnP rendering-control queries: volume, mute, screen brightness and contrast.

#include "feedback/FeedbackFamily.h"

class RenderingControlFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
