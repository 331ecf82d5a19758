#pragma once
// Sony TVs over HTTP (JSON status, XML application list): the input, the programme title and the
// activity's now-playing list, and the application list for the media guide.

#include "feedback/FeedbackFamily.h"

class SonyTVStatusFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
