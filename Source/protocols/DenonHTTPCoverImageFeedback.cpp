// Cover art of Denon receivers: the body of a whole HTTP reply, sent on in a copy of the tuner
// record (feedback 3112); a reply without the end of its header is logged and dropped.

#include "protocols/DenonHTTPCoverImageFeedback.h"

#include <algorithm>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

void DenonHTTPCoverImageFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    static constexpr std::string_view kBlankLine = "\r\n\r\n";
    const auto end = std::search(reply.data.begin(), reply.data.end(), kBlankLine.begin(), kBlankLine.end());
    if (end == reply.data.end()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "denonHTTPCoverImageFeedback: no end of header in %lu bytes",
                         reply.data.size());
        return;
    }
    MutableDictionary record = parser.tunerRecordCopy();
    record.setObject(Value(Bytes(end + kBlankLine.size(), reply.data.end())), "jacketimage");
    parser.incomingFeedback(FeedbackTunerUpdate, Array::make({record.copy()}), reply.device, reply.command, reply.params,
                     Dictionary::make());
}
