// Mede8er media players: position replies ("125/3600": elapsed and total seconds, "idle"); a
// reply naming the item that plays asks the main device for its position.

#include "protocols/Mede8erFeedback.h"

#include <string>

#include "feedback/CommandParser.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

void Mede8erFeedback::parseReply(CommandParser& parser, const std::string& text, const Dictionary& device, CommandController& cc) {
    const Value deviceValue(device);
    Scanner scanner(text);
    if (scanner.scanString("movie://") || scanner.scanString("music://")) {
        if (auto main = parser.device().asDictionary()) sendFollowUp(cc, ".POSITION STATUS", *main);
        return;
    }
    std::int64_t elapsed = 0, total = 0;
    if (scanner.scanInteger(&elapsed) && scanner.scanString("/") && scanner.scanInteger(&total)) {
        parser.incProgressElapsed(elapsed, deviceValue);
        parser.incProgressTotal(total, deviceValue);
        return;
    }
    scanner.setScanLocation(0);
    if (scanner.scanString("idle")) {
        parser.incProgressElapsed(0, deviceValue);
        parser.incProgressTotal(0, deviceValue);
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Mede8er: unrecognised reply: %@", loggableReply(text));
}

void Mede8erFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (const auto text = stringWithUTF8Data(reply.data)) parseReply(context.parser, *text, reply.device, reply.controller);
    context.buffer->clear();  // the whole delivery is one reply
}
