// WebSocket TV JSON messages. Messages may carry the pairing key: nothing here logs a message or
// a field's value (JSONReplyFields logs the kind of a wrong field only).

#include "protocols/WebSocketTVJSONFeedback.h"

#include <string>

#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kWebSocketTVFamily = "WebSocket TV";
constexpr std::uint64_t kWebSocketTVUnauthorised = 401;

// Copies each launch point whole and adds the list's own keys beside the TV's. The original id,
// title and icon must stay, because handleForegroundApplication() looks them up in the stored
// list.
Array applicationItems(const Array& launchPoints) {
    MutableArray items = MutableArray::make();
    for (const Value& point : launchPoints) {
        const std::optional<Dictionary> fields = point.asDictionary();
        if (!fields) {
            JSONReplyFields::logWrongKind(kWebSocketTVFamily, "launchPoints", point);
            continue;
        }
        MutableDictionary item = fields->mutableCopy();
        item.setObject(fields->objectForKey("title"), "chname");
        item.setObject(fields->objectForKey("icon"), "imageURL");
        item.setObject(Value("play"), "tap");
        items.addObject(Value(item.copy()));
    }
    return items.copy();
}

// Finds the title of the application in the foreground by its id in the stored list and reports it
// as the input. An id that is not in the list reports nothing.
void handleForegroundApplication(const std::string& appId, const FeedbackReply& reply, FeedbackContext& context) {
    CommandParser& parser = context.parser;
    auto& state = parser.familyState<WebSocketTVJSONFeedback::State>();
    // An empty list counts as present here and is not asked for again.
    if (!state.appList) sendFollowUp(reply.controller, ".CHANNELS STATUS", context.device);
    // The state is held by reference, so this second test sees a list that came in during the call
    // above. Otherwise this appId is dropped, not remembered for later.
    if (!state.appList) return;
    const Value device(context.device);
    for (const Value& item : *state.appList) {
        if (item.objectForKey("id") != Value(appId)) continue;
        // The dereference relies on applicationItems() putting nothing but dictionaries in the
        // list.
        const JSONReplyFields fields(*item.asDictionary(), kWebSocketTVFamily);
        const std::optional<std::string> title = fields.text("title");
        if (!title) continue;
        // The now-playing record is written just for the parser's own device; the input report
        // below goes out for other devices too.
        if (isSameDevice(parser.device(), device)) {
            MutableDictionary record = MutableDictionary::make({{"chnum", *title}, {"channel", *title}});
            if (auto icon = fields.text("icon")) record.setObject(Value(*icon), "jacketurl");
            storeNowPlayingRecord(parser, record.copy());
            parser.incTunerUpdate(device);
        }
        parser.incInput(Value(*title), 0, device);
    }
}

// Reads one payload by the fields it has. Volume is reported and reading goes on, so volume 12
// with muted false gives both reports; from mute onwards the first field that matches ends the
// work.
void handleResponse(const Dictionary& payload, const FeedbackReply& reply, FeedbackContext& context) {
    CommandParser& parser = context.parser;
    auto& state = parser.familyState<WebSocketTVJSONFeedback::State>();
    const JSONReplyFields fields(payload, kWebSocketTVFamily);
    const Value device(context.device);
    if (auto volume = fields.wholeNumber("volume")) parser.incVolume(static_cast<double>(*volume), 0, device);

    std::optional<bool> mute = fields.boolean("muted");
    // "mute" is tried when "muted" is absent, not when "muted" is there with the wrong kind.
    if (!mute && payload.objectForKey("muted").isNil()) mute = fields.boolean("mute");
    if (mute) {
        parser.incMute(*mute ? 1 : 0, 0, device);
        // The pointer socket's path is the controller's: asked once for it, whichever activity hears this.
        if (!reply.controller.webSocketsChildURL()) reply.controller.askForWebSocketsChildURL(context.device);
        return;
    }
    if (auto socketPath = fields.text("socketPath")) {
        // Keeps the part from "/resources/" on: "tv/resources/ab/x" is stored as
        // "/resources/ab/x". A path without that part leaves the stored one unchanged.
        if (const std::size_t at = socketPath->find("/resources/"); at != std::string::npos) reply.controller.setWebSocketsChildURL(socketPath->substr(at));
        return;
    }
    if (auto status3D = fields.dictionary("status3D")) {
        // No "status": no report, rather than a made-up "off".
        if (auto on = JSONReplyFields(*status3D, kWebSocketTVFamily).boolean("status"))
            parser.incFeedbackParam(Feedback3DStatus, Value(), Value(*on ? "1" : "0"), device, 0);
        return;
    }
    if (auto launchPoints = fields.array("launchPoints")) {
        // Stored before it is reported, and stored even when empty, so an older list does not
        // outlive the TV's latest answer.
        state.appList = applicationItems(*launchPoints);
        if (state.appList->count() > 0) parser.incFeedbackType(Value(*state.appList), FeedbackBrowserPlaylists, reply.command, reply.params, device);
        return;
    }
    if (auto appId = fields.text("appId")) handleForegroundApplication(*appId, reply, context);
}

}  // namespace

// Sorts messages by their "type" text. A missing or different type matches no branch and is
// ignored.
void WebSocketTVJSONFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(reply.data, 0, &error);
    const std::optional<Dictionary> message = object.asDictionary();
    if (!message) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "%@ message of %lu bytes is not a JSON object", std::string(kWebSocketTVFamily),
                         static_cast<unsigned long>(reply.data.size()));
        return;
    }
    const JSONReplyFields fields(*message, kWebSocketTVFamily);
    const std::optional<std::string> type = fields.text("type");
    if (type == "error") {
        const std::optional<std::string> text = fields.text("error");
        // The code is the start of the error text, so "401 denied" counts; errors with another
        // start are dropped here.
        if (text && text->starts_with("401")) {
            context.parser.error(kWebSocketTVUnauthorised, reply.controller,
                                 Value(CommandParser::lastCommandFromCommandName(reply.command, reply.params, Value(context.device))));
        }
    } else if (type == "registered") {
        if (auto payload = fields.dictionary("payload")) {
            // The client key is handed on as the controller's cookie; a registered message without
            // one changes nothing.
            if (auto key = JSONReplyFields(*payload, kWebSocketTVFamily).text("client-key"))
                context.parser.commandControllerReceivedCookie(reply.controller, *key, Value(context.device));
        }
    } else if (type == "response") {
        if (auto payload = fields.dictionary("payload")) handleResponse(*payload, reply, context);
    }
}
