// Samsung TV companion channel replies. Payloads are outside input: JSON through the capped reader.

#include "protocols/SamsungTVFeedback.h"

#include <algorithm>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "feedback/CommandParser.h"
#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/FileCache.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/SamsungPINPairing.h"

namespace {

// Turns replies from two Samsung TV channels into feedback, stored device values and follow-up
// commands. On the socket.io channel a connect line triggers registrations, a JSON payload yields
// a device id or a touch notice, and a frame that still has its channel prefix restarts pairing.
// On the WebSocket channel, events deliver a token, the app list or an icon. Icons go through a
// queue kept in the parser's family state: samsungWSFetchArtwork adds to it and starts the first
// request, and an icon reply removes its path and asks for the next, so requests run one after
// another.
constexpr const char* kSamsungFamily = "Samsung TV";
constexpr std::size_t kMaxIconQueue = 256;

void sendRegistration(CommandController& controller, const Dictionary& device, const char* name) {
    (void)controller.sendCommand(name, device, CommandSendOptions{}, std::nullopt, Dictionary::make({{"priority", 100}}));
}

// The TV's pairing device: the configured HTTP device at the same address with the pairing code set.
Value samsungPairingDevice(const Dictionary& device) {
    // The first match in room order is returned. Missing or non-array rooms and devices read as
    // empty lists, so an incomplete configuration gives nil, and the caller then sends no
    // REGISTER.
    const Value address = device.objectForKey("address");
    const Value rooms = TovrinConfiguration::shared().tovrinData().objectForKey("rooms");
    for (const Value& room : rooms.asArray() ? *rooms.asArray() : Array::make()) {
        const Value devices = room.objectForKey("devices");
        for (const Value& candidate : devices.asArray() ? *devices.asArray() : Array::make()) {
            if (candidate.objectForKey("address") == address && candidate.objectForKey("codesetuuid") == Value(kCodeSetSamsungTVPINPairing)) return candidate;
        }
    }
    return Value();
}

void handleSocketIOPayload(CommandParser& parser, std::string text, const FeedbackReply& reply) {
    // Everything after the last brace is cut off, since trailing bytes would make the JSON
    // invalid. With no brace the text becomes empty, the wrapped form is {"args":}, which does not
    // parse, and the payload ends in the "not understood" log with 0 bytes.
    const std::size_t close = text.rfind('}');
    text.resize(close == std::string::npos ? 0 : close + 1);
    // Runs of line breaks become single spaces.
    std::string flat;
    // Remembers whether the previous character was a line break, so "a\r\nb" gives "a b" with one
    // space, not two.
    bool inBreak = false;
    for (char c : text) {
        const bool lineBreak = c == '\r' || c == '\n';
        if (!lineBreak) flat += c;
        else if (!inBreak) flat += ' ';
        inBreak = lineBreak;
    }
    const std::optional<Dictionary> wrapped = JSONSerialization::JSONObjectWithData(bytesFromString("{\"args\":" + flat + "}")).asDictionary();
    const Value args = wrapped ? wrapped->objectForKey("args") : Value();
    const Value plugin = args.objectForKey("plugin"), api = args.objectForKey("api"), result = args.objectForKey("result");
    // All three fields must be present, even for ProcessTouchDevice, whose result is not otherwise
    // read.
    if (plugin.isNil() || api.isNil() || result.isNil()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "Samsung SocketIO payload not understood: %@ bytes", Value(static_cast<std::int64_t>(text.size())));
        return;
    }
    if (plugin == Value("NNavi") && api == Value("GetDUID")) {
        const std::optional<std::string> duid = textFromValue(result);
        const std::string uuid = reply.device.stringForKey("uuid").value_or("");
        if (!duid || uuid.empty()) return;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Samsung SocketIO DUID Updated: %@", Value(*duid));
        TovrinGranule::updateDeviceUUID(uuid, Value(*duid), "serial");
        // reply.device is const, so the serial goes into a copy for the activity, while the
        // granule update above takes it under the device's uuid. A device that carries a serial no
        // longer gets .DUID REGISTER on connect.
        MutableDictionary updated = reply.device.mutableCopy();
        updated.setObject(Value(*duid), "serial");
        updateActivityDevice(parser, updated.copy());
    } else if (plugin == Value("RemoteControl") && api == Value("ProcessTouchDevice")) {
        parser.incomingFeedback(FeedbackTouchDevice, Value(), Value(reply.device));
    }
}

void requestIcon(CommandParser& parser, const std::string& path) {
    const std::optional<Dictionary> main = parser.device().asDictionary();
    if (!main) return;
    if (const auto controller = parser.ta().controllerForDevice(Value(*main))) sendFollowUp(*controller, ".ICON STATUS", *main, Dictionary::make({{"param", path}}));
}

void reportIcon(CommandParser& parser, const std::string& path, const Bytes& image, const Value& device) {
    parser.incFeedbackType(Value(Dictionary::make({{"iconPath", path}, {"imageData", Value(image)}})), FeedbackBrowserPlaylistItem, "",
                           Dictionary::make(), device);
}

void handleWSIcon(CommandParser& parser, const Dictionary& data, const FeedbackReply& reply) {
    auto& queue = parser.familyState<SamsungWebSocketFeedback::State>().samsungIconQueue;
    const JSONReplyFields fields(data, kSamsungFamily);
    const std::optional<std::string> path = fields.text("iconPath");
    // The path leaves the queue before the image is checked, so an empty or undecodable image does
    // not hold up the icons behind it. With a, b and c queued, a reply for a leaves b and c, and b
    // is requested at the end.
    if (path) queue.erase(std::remove(queue.begin(), queue.end(), *path), queue.end());
    const std::optional<std::string> encoded = fields.text("imageBase64");
    if (path && encoded && !encoded->empty()) {
        if (const std::optional<Bytes> image = dataFromBase64String(*encoded); image && !image->empty()) {
            // Cached first, so a later samsungWSFetchArtwork for this path can be answered without
            // a request.
            FileCache::shared()->addCacheData(*image, *path);
            reportIcon(parser, *path, *image, Value(reply.device));
        }
    }
    if (!queue.empty()) requestIcon(parser, queue.front());
}

}  // namespace

void SamsungSocketIOFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const std::string& text = reply.text;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Samsung SIO Feedback = %@", loggableReply(text));
    if (text == "1::/com.samsung.companion") {
        for (const char* name : {".STV REGISTER", ".RC REGISTER", ".AKE REGISTER"}) sendRegistration(reply.controller, reply.device, name);
        // The serial is what the GetDUID answer stores, so the TV is asked for it only while the
        // device has none.
        if (reply.device.objectForKey("serial").isNil()) sendRegistration(reply.controller, reply.device, ".DUID REGISTER");
    } else if (!text.empty() && text.front() == '{') {
        handleSocketIOPayload(parser, text, reply);
    } else if (text.rfind("5::/com.samsung.companion:", 0) == 0) {
        // Readable payloads start with a brace; a frame still carrying its prefix was not turned
        // into one. The old PIN and keys are dropped before REGISTER goes out, so the new exchange
        // starts from an empty state that is still marked as existing. REGISTER goes to the
        // pairing device, not to this channel's controller.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "Samsung SocketIO Remote Parse Failure, resetting");
        parser.familyState<SAKEPState>().reset();
        reply.controller.close(true);
        const Value pairing = samsungPairingDevice(reply.device);
        if (const std::optional<Dictionary> record = pairing.asDictionary()) {
            if (const auto controller = parser.ta().controllerForDevice(pairing)) sendFollowUp(*controller, "REGISTER", *record);
        }
    }
}

void SamsungWebSocketFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(reply.text));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Samsung WS Feedback = %@", redactedForLog(object));
    const std::optional<Dictionary> dictionary = object.asDictionary();
    if (!dictionary) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "Samsung WS reply is not a JSON object: %@ bytes", Value(static_cast<std::int64_t>(reply.text.size())));
        return;
    }
    const JSONReplyFields fields(*dictionary, kSamsungFamily);
    const std::optional<std::string> event = fields.text("event");
    const Value data = dictionary->objectForKey("data");
    if (event == "ms.channel.connect") {
        const std::optional<std::string> token = data.asDictionary() ? JSONReplyFields(*data.asDictionary(), kSamsungFamily).text("token") : std::nullopt;
        const std::string uuid = reply.device.stringForKey("uuid").value_or("");
        if (token && !token->empty() && !uuid.empty()) {
            DeviceCookies::setVendorToken(*token, uuid);
            updateActivityDevice(parser, reply.device);
        }
        reply.controller.resetPending();
    } else if (event == "ed.installedApp.get") {
        const Value apps = data.objectForKey("data");
        if (!apps.asArray()) return;
        std::vector<Dictionary> items;
        for (const Value& app : *apps.asArray()) {
            const std::optional<Dictionary> record = app.asDictionary();
            if (!record) continue;
            MutableDictionary item = record->mutableCopy();
            item.setObject(record->objectForKey("name"), "chname");
            item.setObject(Value("play"), "tap");
            items.push_back(item.copy());
        }
        // Names compare byte by byte, so "Zoo" comes before "apple"; a record without a text name
        // counts as empty and comes first. Equal names keep the TV's order.
        std::stable_sort(items.begin(), items.end(), [](const Dictionary& a, const Dictionary& b) {
            return a.stringForKey("chname").value_or("") < b.stringForKey("chname").value_or("");
        });
        if (items.empty()) return;
        MutableArray list = MutableArray::make();
        for (const Dictionary& item : items) list.addObject(Value(item));
        parser.incFeedbackType(Value(list.copy()), FeedbackBrowserPlaylists, "", Dictionary::make(), Value(reply.device));
    } else if (event == "ed.apps.icon") {
        if (const std::optional<Dictionary> icon = data.asDictionary()) handleWSIcon(parser, *icon, reply);
    }
}

void samsungWSFetchArtwork(CommandParser& parser, const std::string& iconPath) {
    if (const std::optional<Bytes> cached = FileCache::shared()->cacheDataForKey(iconPath); cached && !cached->empty()) {
        reportIcon(parser, iconPath, *cached, parser.device());
        return;
    }
    auto& queue = parser.familyState<SamsungWebSocketFeedback::State>().samsungIconQueue;
    // A path already waiting is not added twice; its one reply serves both callers.
    if (std::find(queue.begin(), queue.end(), iconPath) != queue.end()) return;
    if (queue.size() >= kMaxIconQueue) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "samsungWSFetchArtwork: %lu icons waiting, not queueing another", static_cast<unsigned long>(queue.size()));
        return;
    }
    queue.push_back(iconPath);
    // A size of 1 means nothing was in flight, so this call has to start the chain. With more,
    // handleWSIcon requests the path when it reaches the front; sending here too would put two
    // requests in flight.
    if (queue.size() == 1) requestIcon(parser, iconPath);
}
