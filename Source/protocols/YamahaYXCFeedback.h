#pragma once
// Yamaha receivers over extended control (JSON over HTTP): status, play info and the feature list.

#include <optional>
#include <string>

#include "feedback/FeedbackFamily.h"

class YamahaYXCFeedback final : public FeedbackFamily {
public:
    struct State {
        Value yxcDict;         // the feature description, once read
        Value playAttributes;  // the last play-info "attribute"
    };

    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    static void parseReply(CommandParser& parser, const std::string& text, const Dictionary& device, const std::string& command,
                           CommandController& cc);
    // The input list for the media guide (32029), once the feature description is known.
    static void showInputs(CommandParser& parser, const Dictionary& device);
    // The play-info type of one input; nothing for "none" or an unknown id.
    static std::optional<std::string> playInfoType(CommandParser& parser, const std::string& input);
};
