#pragma once
// The Insteon cloud (HTTP, JSON): a command still "pending" is asked about again 0.1 s later and a
// "succeeded" one reports the light's level (1000); the device, scene, room and home lists are kept
// compressed in the device record ("manifest", "mscene", "mrooms", "mhomes"); new tokens go to the
// device's token state.
//
// The asking again stops when the parser goes (no activity needs the answer any more) and after
// kMaximumStatusPolls asks for one command.

#include <string>
#include <unordered_map>

#include "feedback/FeedbackFamily.h"

class InsteonFeedback final : public FeedbackFamily {
public:
    struct State {
        std::unordered_map<std::string, int> polls;  // command identifier -> asks so far
    };
    static constexpr double kStatusPollInterval = 0.1;
    static constexpr int kMaximumStatusPolls = 300;  // 30 s of asking

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
