#pragma once
// VLC media players' HTTP interface: the XML replies of ".HTTP STATUS" (play state, times, volume,
// the file playing) and ".HTTP PLAYLIST STATUS" (the playlist and media library), read with
// VideoLANHTTPParser; a reply that says the interface has no password fails the command (403).

#include "feedback/FeedbackFamily.h"

class VLCFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
