#pragma once
// Sony TV application lists over HTTP: ".CHANNELS STATUS" replies become list items for the media
// guide (feedback 32026).

#include "feedback/FeedbackFamily.h"

class SonyTVAppListFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // The application items of a list reply, from the scanner's position: the featured services
    // sorted by name, then the others in reply order. Empty when the reply holds no "<app>".
    static Array appItems(Scanner& scanner);
    // Reports a non-empty list of a ".CHANNELS STATUS" reply as feedback 32026.
    static void reportAppList(const FeedbackReply& reply, FeedbackContext& context);
};
