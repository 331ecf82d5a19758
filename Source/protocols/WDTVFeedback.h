#pragma once
// WD TV media players over HTTP (JSON): the installed services as a guide list (32026), and an
// on-screen keyboard of unknown type as an empty keyboard text (52).

#include "feedback/FeedbackFamily.h"

class WDTVFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
