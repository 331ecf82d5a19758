// Cover art a player sends as bytes: stored as the "jacketimage" of the activity's tuner record,
// then announced (feedback 3112 without a value).

#include "protocols/TunerCoverImageFeedback.h"

#include "feedback/CommandParser.h"

void TunerCoverImageFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    MutableDictionary record = parser.tunerRecordCopy();
    record.setObject(Value(reply.data), "jacketimage");
    parser.storeTunerRecord(record);
    parser.incTunerUpdate(reply.device);
}
