// The volume reply of HTTP media players that answer with an HTML list: "<html><li>42</li>...".

#include "protocols/HTMLListVolumeFeedback.h"

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

void HTMLListVolumeFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Volume Response: %@", loggableReply(reply.text));
    Scanner scanner(reply.text);
    scanner.scanUpToString("<li>");
    std::int64_t volume = 0;
    if (scanner.scanString("<li>") && scanner.scanInteger(&volume))
        context.parser.incVolume(static_cast<double>(volume), 0, Value(reply.device));
}
