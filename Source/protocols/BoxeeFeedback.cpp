// Boxee players answer ".STATUS" with an HTML list that holds the play times:
//
//   <html><li>Time:01:02:03<li>Duration:1:45:00 ...      h:m:s, or m:s when under an hour
//
// A time out of range (minutes or seconds above 59) reports nothing.

#include "protocols/BoxeeFeedback.h"

#include <optional>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The seconds of the time after the label, when the label occurs and the time reads.
std::optional<std::int64_t> secondsAfter(const std::string& text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    Scanner scanner(text.substr(at + label.size()));
    std::int64_t a = 0, b = 0, c = 0;
    if (!scanner.scanInteger(&a) || !scanner.scanString(":") || !scanner.scanInteger(&b)) return std::nullopt;
    std::int64_t hours = 0, minutes = a, seconds = b;
    if (scanner.scanString(":")) {
        if (!scanner.scanInteger(&c)) return std::nullopt;
        hours = a, minutes = b, seconds = c;
    }
    if (hours < 0 || hours > 255 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return std::nullopt;
    return hours * 3600 + minutes * 60 + seconds;
}

}  // namespace

void BoxeeFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Boxee Response (%@): %@", Value(reply.command), loggableReply(reply.text));
    if (reply.command != ".STATUS") return;
    const Value device(reply.device);
    if (const auto elapsed = secondsAfter(reply.text, "<li>Time:")) context.parser.incProgressElapsed(*elapsed, device);
    if (const auto total = secondsAfter(reply.text, "<li>Duration:")) context.parser.incProgressTotal(*total, device);
}
