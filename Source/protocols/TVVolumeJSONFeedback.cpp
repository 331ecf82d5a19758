#include "protocols/TVVolumeJSONFeedback.h"

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"

void TVVolumeJSONFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const auto object = JSONSerialization::JSONObjectWithData(reply.data).asDictionary();
    if (!object) return TovrinLogMessage(5, TovrinLogContextParser, "TV volume: reply is not a JSON object, ignoring it");
    const Value muted = object->objectForKey("muted");
    if (!muted) return;
    const Value device(reply.device);
    if (!muted.isBoolean()) return TovrinLogMessage(5, TovrinLogContextParser, "TV volume: \"muted\" is not true or false, ignoring the reply");
    context.parser.incMute(muted.asBool().value_or(false) ? 1 : 0, 0, device);
    // A missing or non-numeric level is not a level of 0.
    const Value current = object->objectForKey("current");
    if (!current.isNumber())
        return TovrinLogMessage(5, TovrinLogContextParser, "TV volume: \"current\" is missing or not a number, no volume reported");
    context.parser.incVolume(current.asDouble().value_or(0.0), 0, device);
}
