#pragma once
// Vizio TVs over their HTTP JSON interface: PIN pairing (the authentication token the TV issues is
// the device's cookie, kept in the secret store), the input list, and input changes the TV refused
// because the hub's view of the current input was stale (retried once the current input is known).

#include "feedback/FeedbackFamily.h"

class VizioFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
