#pragma once
// Cover art of Denon receivers, a whole HTTP reply.

#include "feedback/FeedbackFamily.h"

// Denon cover art over HTTP: the bytes after the reply's header.
class DenonHTTPCoverImageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
