/*
 * Turns one JSON reply into at most one parser report: a list built from the services array, or an
 * empty keyboard text. parse() does this in a single pass and keeps nothing between replies.
 */
#include "protocols/WDTVFeedback.h"

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"

void WDTVFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const auto object = JSONSerialization::JSONObjectWithData(reply.data).asDictionary();
    if (!object) return TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "WDTV: reply is not a JSON object, ignoring it");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "WDTV Response: %@", Value(*object));
    const JSONReplyFields fields(*object, "WDTV");
    const auto services = fields.array("services");
    // Services win: when the array has entries, keyboard_type is not looked at.
    if (services && !services->empty()) {
        MutableArray list = MutableArray::make();
        for (const Value& service : *services) {
            const auto record = service.asDictionary();
            if (!record) continue;
            const JSONReplyFields serviceFields(*record, "WDTV service");
            const auto name = serviceFields.text("name");
            const auto id = serviceFields.textOrNumber("service_id");
            // An entry needs both a non-empty name and an identifier; one without them is skipped
            // and the rest still count.
            if (!name || name->empty() || !id) continue;
            MutableDictionary item = MutableDictionary::make({{"userData", *id}, {"chname", *name}});
            // The picture is optional, so an entry without it stays in the list.
            if (const auto images = serviceFields.dictionary("image_url"))
                if (auto image = JSONReplyFields(*images, "WDTV image").text("tn253x151s1"); image && !image->empty())
                    item.setObject(Value(*image), "imageURL");
            list.addObject(Value(item.copy()));
        }
        // Sent even when each entry was skipped, in which case the list is empty.
        context.parser.incFeedbackType(Value(list.copy()), FeedbackBrowserPlaylists, reply.command, reply.params, Value(reply.device));
        return;
    }
    if (fields.text("keyboard_type") == std::optional<std::string>("unknown")) context.parser.incKeyboardString(Value(""), Value(reply.device));
}
