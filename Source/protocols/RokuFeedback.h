#pragma once
// Roku players over HTTP (the External Control Protocol's XML): the installed channels of a
// ".CHANNELS STATUS" reply as a guide list (32026) with their icon URLs, and the active channel of
// a ".CHANNEL STATUS" reply as the now-playing entry, its id kept in the device status
// "rokuChannelID" (32000 when it changes).

#include "feedback/FeedbackFamily.h"

class RokuFeedback final : public FeedbackFamily {
public:
    static constexpr int kControlPort = 8060;

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
