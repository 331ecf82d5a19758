#pragma once
// CasaTunes music servers: JSON replies by command (now playing, browse lists, mute, volume).

#include "feedback/FeedbackFamily.h"

class CasaTunesFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
