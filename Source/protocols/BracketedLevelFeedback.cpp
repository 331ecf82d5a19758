// Light levels in brackets, one per line:
//
//   "DIM [12], 50"                  brightness 50 of light 12
//
// Other lines report nothing.

#include "protocols/BracketedLevelFeedback.h"

#include <string>

#include "feedback/CommandParser.h"

void BracketedLevelFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    std::string identifier;
    scanner.scanUpToString("[");
    if (!scanner.scanString("[") || !scanner.scanUpToString("]", &identifier) || !scanner.scanString("]") ||
        !scanner.scanString(", ")) {
        return;
    }
    parser.incFeedbackParam(FeedbackBrightness, Value(identifier), Value(scanner.remainder()), reply.device, 0);
}
