#pragma once
// Bose SoundTouch speakers over HTTP: the XML replies are scanned for their markers: volume, mute,
// play state, source, the now-playing entry (artist, track, album, cover), position, shuffle and
// repeat, and the ready sources of a ".CHANNELS STATUS" reply as a guide list (32029).

#include "feedback/FeedbackFamily.h"

class BoseSoundTouchFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
