#pragma once
// Shinybow video switchers: ";"-ended replies in the text as it arrives.

#include <string>
#include <unordered_map>

#include "feedback/FeedbackFamily.h"

class ShinybowFeedback final : public FeedbackFamily {
public:
    struct State {
        std::unordered_map<std::string, std::string> pending;  // per device: a reply still missing its ";"
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
