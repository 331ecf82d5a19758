#pragma once
// Feedback that device plug-ins hand over ready-made, by the device's code set: the Apple TV
// plug-in's keyed archive of its now-playing and keyboard state becomes feedback and the activity's
// now-playing record; the cast plug-in's is taken and ignored; any other is logged.

#include "feedback/FeedbackFamily.h"

class PluginFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
