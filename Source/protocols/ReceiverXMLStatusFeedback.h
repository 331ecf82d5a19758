#pragma once
// The status XML of Yamaha and Denon receivers over HTTP.

#include "feedback/FeedbackFamily.h"

class ReceiverXMLStatusFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
