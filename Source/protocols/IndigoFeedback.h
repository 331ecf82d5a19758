#pragma once
// Indigo servers (HTTP, one device's XML per reply): brightness (1000) and power (5) by device
// name, and the dim type of the device's output in the stored manifest (GZIP-compressed binary
// property list of sections with "Output" lists), corrected when the server says otherwise.

#include "feedback/FeedbackFamily.h"

class IndigoFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
};
