// NAD receivers, one status per line:
//
//   "Main.Power=On", "Main.Mute=Off", "Main.Volume=-35.5", "Main.Source=BD", "Main.ListeningMode=Stereo"
//
// Values belong to the parser's receiver zone. A line that does not fit is logged at the trace level.

#include "protocols/NADFeedback.h"

#include "feedback/CommandParser.h"
#include "protocols/ReceiverFeedbackHelpers.h"

void NADFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::int64_t zone = parser.receiverZone();
    if (scanner.scanString("Main.Power=")) {
        parser.incPower(scanner.scanString("On") ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("Main.Mute=")) {
        parser.incMute(scanner.scanString("On") ? 1 : 0, zone, reply.device);
    } else if (scanner.scanString("Main.Volume=")) {
        double volume = 0;
        if (!scanner.scanDouble(&volume)) return logIgnoredLine("nadLineFeedback", "volume is not a number", scanner.string());
        parser.incVolume(volume, zone, reply.device);
    } else if (scanner.scanString("Main.Source=")) {
        parser.incInput(Value(scanner.remainder()), zone, reply.device);
    } else if (scanner.scanString("Main.ListeningMode=")) {
        parser.incMode(Value(scanner.remainder()), reply.device);
    } else {
        logIgnoredLine("nadLineFeedback", "unknown line", scanner.string());
    }
}
