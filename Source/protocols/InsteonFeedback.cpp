/*
 * Handles four kinds of cloud reply, told apart by the command they answer. Light and command
 * replies either report a level or, while pending, start a delayed ".COMMAND STATUS" request whose
 * reply comes back through the same branch. List replies are compressed and stored when they
 * changed, and token replies update the stored tokens. The count of asks per command lives in the
 * parser's family state and is dropped once a command is settled or given up.
 */
#include "protocols/InsteonFeedback.h"

#include "config/TovrinApplication.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ServiceBrowserNotices.h"

namespace {

// Gives the record key a list is stored under; the null result also tells parse that the command
// is no list request.
const char* insteonListKey(const std::string& command) {
    if (command == ".DEVICE LIST STATUS") return "manifest";
    if (command == ".SCENE LIST STATUS") return "mscene";
    if (command == ".ROOM LIST STATUS") return "mrooms";
    if (command == ".HOME LIST STATUS") return "mhomes";
    return nullptr;
}

// Asks later for the outcome of a pending command. The identifier is the last part of the link, or
// of the id when there is no link: "commands/42" gives "42", and a text without "/" is used whole.
// Without an identifier nothing is asked.
void askAgain(CommandParser& parser, const Dictionary& reply, const Dictionary& device) {
    Value link = reply.objectForKey("link");
    std::string path = link.asString().value_or("");
    if (path.empty()) path = textFromValue(reply.objectForKey("id")).value_or("");
    if (path.empty()) return;
    const std::string identifier = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (identifier.empty()) return;
    int& polls = parser.familyState<InsteonFeedback::State>().polls[identifier];
    // Asks 1 to 300 are sent; the 301st pending reply removes the count and stops. Removing it
    // means a later pending reply for the same identifier would start again from one.
    if (++polls > InsteonFeedback::kMaximumStatusPolls) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "parseInsteonWebFeedback: command %@ still pending, no longer asking", identifier);
        parser.familyState<InsteonFeedback::State>().polls.erase(identifier);
        return;
    }
    // Through the parser's own timer: when the parser goes, nobody waits for the answer any more.
    parser.performAfterDelay(InsteonFeedback::kStatusPollInterval, [&parser, device, identifier] {
        // The controller is looked up when the timer fires, not when it is set, so a device that
        // has none by then is simply not asked.
        if (const auto controller = parser.ta().controllerForDevice(Value(device)))
            sendFollowUp(*controller, ".COMMAND STATUS", device, Dictionary::make({{"param", identifier}}));
    });
}

}  // namespace

void InsteonFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const std::string uuid = reply.device.stringForKey("uuid").value_or("");
    if (reply.command == ".LIGHT STATUS" || reply.command == ".COMMAND STATUS") {
        const std::optional<Dictionary> object = JSONSerialization::JSONObjectWithData(reply.data).asDictionary();
        if (!object || object->count() == 0) return;
        const std::string status = object->objectForKey("status").asString().value_or("");
        if (status.rfind("pending", 0) == 0) {
            askAgain(context.parser, *object, reply.device);
        } else if (status.rfind("succeeded", 0) == 0) {
            // The "param" of the request is the identifier askAgain counted under, so this clears
            // the right entry.
            if (reply.command == ".COMMAND STATUS") context.parser.familyState<State>().polls.erase(reply.params.stringForKey("param").value_or(""));
            const Value level = object->objectForKey("response").objectForKey("level");
            const Value deviceID = object->objectForKey("command").objectForKey("device_id");
            // Both values must be real numbers; booleans are ruled out explicitly. This check is
            // also what the unconditional dereferences of textFromValue below rely on.
            if (level.isNumber() && !level.isBoolean() && deviceID.isNumber() && !deviceID.isBoolean())
                context.parser.incFeedbackParam(FeedbackBrightness, Value(*textFromValue(deviceID)), Value(*textFromValue(level)), Value(reply.device), 0);
        } else if (reply.command == ".COMMAND STATUS") {
            // A status that is neither pending nor succeeded, or is missing, ends the asking too,
            // without any report.
            context.parser.familyState<State>().polls.erase(reply.params.stringForKey("param").value_or(""));
        }
    } else if (const char* key = insteonListKey(reply.command)) {
        const std::optional<Bytes> compressed = compressGZip(reply.data);
        // The compressed bytes are compared with those on the record, so an unchanged list is
        // neither stored nor announced again.
        if (!compressed || reply.device.objectForKey(key) == Value(*compressed)) return;
        TovrinGranule::updateDeviceUUID(uuid, Value(*compressed), key);
        MutableDictionary copy = reply.device.mutableCopy();
        copy.setObject(Value(*compressed), key);
        updateActivityDevice(context.parser, copy.copy());
        ServiceBrowserNotices::announceManifest(reply.device, Value(*compressed), key);
    } else if (reply.command == ".TOKEN STATUS") {
        const std::optional<Dictionary> object = JSONSerialization::JSONObjectWithData(reply.data).asDictionary();
        if (!object) return;
        const Value access = object->objectForKey("access_token"), refresh = object->objectForKey("refresh_token");
        // The tokens are replaced as a pair or not at all; a reply with just one of them changes
        // nothing.
        if (access.isNil() || refresh.isNil()) return;
        TovrinGranule::updateAccessToken(access, refresh, uuid);
        updateActivityDevice(context.parser, reply.device);
    }
}
