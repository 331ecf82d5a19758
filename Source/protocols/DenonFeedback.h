#pragma once
// Denon and newer Marantz receivers over their line protocol ("MV505", "Z2MUOFF", "SISAT/CBL").
//
//   Text  a delivery on the line connection: through the device's line buffer, line by line
//   Line  one line of a line-oriented Denon or Marantz device

#include <string>

#include "feedback/FeedbackFamily.h"

class DenonFeedback final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override;
    // One reply, which may hold several codes.
    static void parseLines(CommandParser& parser, const std::string& text, const Dictionary& device);
};
