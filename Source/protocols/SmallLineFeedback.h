#pragma once
// Small line protocols: a video switcher, multi-zone amplifiers, a receiver, level and channel
// reports. Each family but the switcher's parses one line (context.scanner).

#include <string>
#include <unordered_map>

#include "feedback/FeedbackFamily.h"

// Shinybow switchers: ";"-ended replies in the text as it arrives.
class ShinybowFeedback final : public FeedbackFamily {
public:
    struct State {
        std::unordered_map<std::string, std::string> pending;  // per device: a reply still missing its ";"
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class MirageFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class EmotivaFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class BracketedLevelFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};

class ChannelStatusFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
