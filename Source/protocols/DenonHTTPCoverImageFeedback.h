#pragma once
// Cover art of Denon receivers over HTTP: the bytes after the reply's header.

#include "feedback/FeedbackFamily.h"

class DenonHTTPCoverImageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
