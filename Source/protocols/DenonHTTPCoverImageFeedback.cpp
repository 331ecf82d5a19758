// Cover art of Denon receivers: the body of a whole HTTP reply, sent on in a copy of the tuner
// record (feedback 3112); a reply that does not start with a whole HTTP head is logged and dropped.

#include "protocols/DenonHTTPCoverImageFeedback.h"

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

void DenonHTTPCoverImageFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const std::optional<std::size_t> head = httpReplyHeadLength(reply.data);
    if (!head) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "denonHTTPCoverImageFeedback: no end of header in %lu bytes",
                         reply.data.size());
        return;
    }
    MutableDictionary record = parser.tunerRecordCopy();
    record.setObject(Value(Bytes(reply.data.begin() + static_cast<std::ptrdiff_t>(*head), reply.data.end())), "jacketimage");
    parser.incomingFeedback(FeedbackTunerUpdate, Array::make({record.copy()}), reply.device, reply.command, reply.params,
                     Dictionary::make());
}
