/*
 * Splits decoding from reading: parse decodes the delivered bytes and clears the buffer, while the
 * static parseReply works on plain text.
 */
#pragma once
// Mede8er players ("125/3600" position replies).

#include <string>

#include "feedback/FeedbackFamily.h"

class Mede8erFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    static void parseReply(CommandParser& parser, const std::string& text, const Dictionary& device, CommandController& cc);
};
