#pragma once
// Somfy shade controllers (JSON-RPC over a line connection): the login's system identifier goes to
// the device's "serial" and asks for the targets; the target list becomes the device's "manifest",
// keeping the names given to targets that stay.

#include "feedback/FeedbackFamily.h"

class SomfyFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
