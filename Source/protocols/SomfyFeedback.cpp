/*
 * Handles the two replies that set up a shade controller, the second requested by the first. The
 * login reply stores its first result as the serial and sends ".MANIFEST STATUS" through the same
 * controller; the reply to that rebuilds the target list, stores it and announces it. Both update
 * the stored device first and then hand the changed copy to the activity.
 */
#include "protocols/SomfyFeedback.h"

#include "configsync/TovrinGranule.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ServiceBrowserNotices.h"

void SomfyFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const Value object = JSONSerialization::JSONObjectWithData(reply.data);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseSomfyFeedback = %@", object);
    // A reply without an array under "result" ends here and changes nothing.
    const std::optional<Array> result = object.isDictionary() ? object.objectForKey("result").asArray() : std::nullopt;
    if (!result) return;
    const std::string uuid = reply.device.stringForKey("uuid").value_or("");
    MutableDictionary copy = reply.device.mutableCopy();
    if (reply.command == ".LOGIN STATUS") {
        const std::optional<std::string> serial = result->count() > 0 ? result->objectAtIndex(0).asString() : std::nullopt;
        if (!serial || serial->empty()) return;
        TovrinGranule::updateDeviceUUID(uuid, Value(*serial), "serial");
        copy.setObject(Value(*serial), "serial");
        updateActivityDevice(context.parser, copy.copy());
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseSomfyFeedback: retrieving manifest");
        // Sent last, with the copy that already holds the new serial.
        sendFollowUp(reply.controller, ".MANIFEST STATUS", copy.copy());
    } else if (reply.command == ".MANIFEST STATUS") {
        // The result lists addresses only, so names come from the stored manifest. With A named
        // "Kitchen" and B stored, a result of A and C gives A with its name and C without one; B
        // is dropped.
        const Array stored = reply.device.objectForKey("manifest").asArray().value_or(Array::make());
        MutableArray manifest = MutableArray::make();
        for (const Value& address : *result) {
            MutableDictionary entry = MutableDictionary::make({{"address", address}});
            for (const Value& old : stored) {
                const std::optional<std::string> name = old.objectForKey("name").asString();
                // If the stored list holds an address twice, the last non-empty name wins.
                if (old.objectForKey("address") == address && name && !name->empty()) entry.setObject(Value(*name), "name");
            }
            manifest.addObject(Value(entry.copy()));
        }
        TovrinGranule::updateDeviceUUID(uuid, Value(manifest.copy()), "manifest");
        copy.setObject(Value(manifest.copy()), "manifest");
        updateActivityDevice(context.parser, copy.copy());
        ServiceBrowserNotices::announceManifest(reply.device, Value(manifest.copy()), "manifest");
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseSomfyFeedback: manifest updated: %@", Value(manifest.copy()));
    }
}
