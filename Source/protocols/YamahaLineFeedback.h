#pragma once
// Yamaha receivers over their line protocol ("@MAIN:VOL=-35.5").

#include "feedback/FeedbackFamily.h"

class YamahaLineFeedback final : public FeedbackFamily {
public:
    struct State {
        bool receiverAM = false;  // the tuner's band, for the frequency lines that follow
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
