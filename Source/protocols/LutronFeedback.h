#pragma once
// Lutron integration lines: "~OUTPUT,<id>,1,<level>" reports a light level (1000) or, answering
// ".LIFT STATUS", a shade height (1007), and keeps the level among the device's feedback elements;
// "~DEVICE,<id>,<component>,<action>" reports keypad presses (action 3, 7008) and releases
// (action 4, 7009) with the component as value and the integration id as "param".

#include "feedback/FeedbackFamily.h"

class LutronFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
