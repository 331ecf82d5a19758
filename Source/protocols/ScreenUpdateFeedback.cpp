// Screen images a device sends as bytes, passed on whole (feedback 44).

#include "protocols/ScreenUpdateFeedback.h"

#include "feedback/CommandParser.h"

void ScreenUpdateFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    context.parser.incScreenUpdate(Value(reply.data), reply.device);
}
