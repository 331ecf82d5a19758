#pragma once
// LG TVs over UDAP (XML over HTTP): volume and mute, the running application and its icon, the
// application list and the 3D state; an authorisation failure fails the command.

#include <string>

#include "feedback/FeedbackFamily.h"

class LGUDAPFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;

    // The TV's icon URL of one application.
    static std::string appIconURL(const Dictionary& device, const std::string& auid, const std::string& name);
};
