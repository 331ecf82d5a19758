// Russound multizone systems, one status per line:
//
//   "N C[1].Z[2].volume=\"20\""     volume 20 of zone 2
//   "N C[1].Z[2].mute=\"ON\""       zone 2 muted
//
// Other keys report nothing; a line that does not fit the grammar is logged at the trace level.

#include "protocols/RussoundFeedback.h"

#include <string>

#include "feedback/CommandParser.h"
#include "protocols/ReceiverFeedbackHelpers.h"

void RussoundFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    std::string zoneText, key, value;
    if (!scanner.scanUpToString(".") || !scanner.scanString(".") || !scanner.scanUpToString("[") ||
        !scanner.scanString("[") || !scanner.scanUpToString("]", &zoneText) || !scanner.scanUpToString(".") ||
        !scanner.scanString(".") || !scanner.scanUpToString("=", &key) || !scanner.scanUpToString("\"") ||
        !scanner.scanString("\"") || !scanner.scanUpToString("\"", &value)) {
        return logIgnoredLine("russoundLineFeedback", "unknown line", scanner.string());
    }
    if (key != "volume" && key != "mute") return;
    const auto zone = integerText(zoneText);
    if (!zone) return logIgnoredLine("russoundLineFeedback", "zone is not a number", scanner.string());
    if (key == "volume") {
        const auto volume = integerText(value);
        if (!volume) return logIgnoredLine("russoundLineFeedback", "volume is not a number", scanner.string());
        parser.incVolume(static_cast<double>(*volume), *zone, reply.device);
    } else if (value == "OFF" || value == "ON") {
        parser.incMute(value == "ON" ? 1 : 0, *zone, reply.device);
    }
}
