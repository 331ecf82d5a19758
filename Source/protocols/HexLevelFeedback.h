#pragma once
// Dimmers whose status reply is a fixed 72-character record: the dimmer's address at characters
// 18 to 23 and its level in hexadecimal from character 52 (feedback 1000 for that address).

#include "feedback/FeedbackFamily.h"

class HexLevelFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
