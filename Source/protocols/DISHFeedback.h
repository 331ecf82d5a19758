#pragma once
// DISH satellite receivers over their local HTTP interface: one JSON object per reply, with an
// integer "result" (1 = success). Handling is keyed on the command answered: the channel map
// (DISHChannelMap.h), the attach connection id, the programme now showing, the playback position,
// recordings, timers, record results and pairing credentials.

#include "feedback/FeedbackFamily.h"

class DISHFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
