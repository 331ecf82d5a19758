// Channel status lines of a tuner:
//
//   "CH_STATUS 0204"                live channel 204
//   "CH_FAILED no signal"           tuning failed
//
// Other lines report nothing; a channel that is not a number is logged at the trace level.

#include "protocols/ChannelStatusFeedback.h"

#include "feedback/CommandParser.h"
#include "platform/Format.h"
#include "protocols/ReceiverFeedbackHelpers.h"

void ChannelStatusFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    if (scanner.scanString("CH_STATUS ")) {
        std::int64_t channel = 0;
        if (!scanner.scanInteger(&channel)) return logIgnoredLine("channelStatusLineFeedback", "no channel number", scanner.string());
        parser.incFeedbackParam(FeedbackChannelNumber, Value(), Value(stringWithFormat("%lld", channel)), reply.device, 0);
    } else if (scanner.scanString("CH_FAILED ")) {
        parser.incChannelFailed(Value(scanner.remainder()), reply.device);
    }
}
