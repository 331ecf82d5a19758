/*
 * Turns a JSON volume reply into a mute report followed by a volume report, both for zone 0. The
 * "muted" field decides whether the reply counts at all.
 */
#include "protocols/TVVolumeJSONFeedback.h"

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"

void TVVolumeJSONFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const auto object = JSONSerialization::JSONObjectWithData(reply.data).asDictionary();
    if (!object) return TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "TV volume: reply is not a JSON object, ignoring it");
    // No "muted": not a volume reply.
    const auto muted = JSONReplyFields(*object, "TV volume").boolean("muted");
    if (!muted) return;
    const Value device(reply.device);
    // Reported before the level is checked, so a reply with an unusable level still updates the
    // mute state.
    context.parser.incMute(*muted ? 1 : 0, 0, device);
    // A missing or non-numeric level is not a level of 0.
    const Value current = object->objectForKey("current");
    // Booleans are excluded explicitly; a missing level ends silently, one of the wrong kind is
    // logged.
    if (!current.isNumber() || current.isBoolean()) {
        if (current) JSONReplyFields::logWrongKind("TV volume", "current", current);
        return;
    }
    context.parser.incVolume(current.asDouble().value_or(0.0), 0, device);
}
