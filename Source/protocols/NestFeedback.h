#pragma once
// Nest accounts: the cloud's event stream, one receipt of text at a time. Each data event gives
// thermostat (56), away-mode (7005), smoke (7010) and CO (7011) feedback, the camera list
// ("mcams", with 4000 when a camera's latest event image changed), and, when the account's
// structure changed or the access was revoked, the stored account tree ("manifest") with a
// manifest-status feedback (7006). A revocation that names the account's own token removes the
// tree, the camera list and the token state.

#include "feedback/FeedbackFamily.h"
#include "platform/Value.h"

class NestFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    static void parseNestFeedback(CommandParser& parser, const std::string& text, const Value& device);
    // The thermostat, away-mode and alarm feedback of one account tree; the activity controller
    // replays the stored "manifest" through it.
    static void parseNestDict(CommandParser& parser, const Value& tree, const Value& device);
};
