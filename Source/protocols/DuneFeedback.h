#pragma once
// Dune media players: the XML <command_result> of every request (play speed, times, standby).

#include "feedback/FeedbackFamily.h"

class DuneFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
