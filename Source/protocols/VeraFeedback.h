#pragma once
// Vera hubs' status XML (HTTP): per device, its switch state (5; for door locks also 1200) and its
// dimming level (1000), each with the Vera device identifier as "param".

#include "feedback/FeedbackFamily.h"

class VeraFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
