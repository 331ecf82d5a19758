// Emotiva receivers, one element per line:
//
//   "<volume value=\"-35.5\" .../>"   volume of the receiver zone
//
// Lines without a volume report nothing.

#include "protocols/EmotivaFeedback.h"

#include <string>

#include "feedback/CommandParser.h"
#include "protocols/ReceiverFeedbackHelpers.h"

void EmotivaFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    // Only a line that carries a volume says anything about the volume.
    scanner.scanUpToString("volume");
    if (!scanner.scanString("volume")) return;
    std::string quoted;
    scanner.scanUpToString("\"");
    if (!scanner.scanString("\"") || !scanner.scanUpToString("\"", &quoted) || !scanner.scanString("\"")) {
        return logIgnoredLine("emotivaReceiverLineFeedback", "no quoted volume", scanner.string());
    }
    Scanner number(quoted);
    double volume = 0;
    if (!number.scanDouble(&volume)) return logIgnoredLine("emotivaReceiverLineFeedback", "volume is not a number", scanner.string());
    parser.incVolume(volume, parser.receiverZone(), reply.device);
}
