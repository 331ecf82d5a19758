#pragma once
// iPort wall keypads, one line at a time: key reports (JSON with "keys" or "events") become button
// presses (7008) and releases (7009) with the key number as "param"; an LED colour command is
// followed by ".LED STATUS", whose "led=" answer reports the colour (1008) as six hex digits.

#include "feedback/FeedbackFamily.h"

class IPortFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
