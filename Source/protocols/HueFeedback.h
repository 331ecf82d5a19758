#pragma once
// Philips Hue bridges over their HTTP JSON interface: the state of every light and light group as
// feedback keyed by its id, the scene list kept as a compressed manifest ("mscene") on the bridge's
// record and on the other devices at its address, and a bridge that no longer knows the hub's
// user name.

#include "feedback/FeedbackFamily.h"

class HueFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
