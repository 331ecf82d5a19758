#pragma once
// TVs answering volume queries with JSON ({"muted":false,"current":14}): mute and volume.

#include "feedback/FeedbackFamily.h"

class TVVolumeJSONFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
