// Hue bridge replies. Bodies are outside input: read with the capped JSON reader, members by kind.

#include "protocols/HueFeedback.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "feedback/CommandParser.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Compression.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kHueFamily = "Hue";

// Ties one member of a state object to two feedback codes, so that lights and groups share a
// single reading loop.
struct HueMember {
    const char* key;
    std::int32_t lightCode;
    std::int32_t groupCode;
};
// Members are reported in this order, whatever order the bridge used, so power comes before level.
constexpr HueMember kHueMembers[] = {
    {"on", FeedbackPower, FeedbackGroupPower},
    {"bri", FeedbackBrightness, FeedbackGroupLevel},
    {"sat", FeedbackSaturation, FeedbackGroupSaturation},
    {"hue", FeedbackHue, FeedbackGroupHue},
};

// Every light ("lights" / "state") or group ("groups" / "action") in the bridge's order.
void reportHueStates(CommandParser& parser, const Dictionary& object, const char* listKey, const char* stateKey, bool groups,
                     const Value& device) {
    const Value list = object.objectForKey(listKey);
    if (list.isNil()) return;
    const std::optional<Dictionary> entries = list.asDictionary();
    // A missing list is silent, because a reply may hold only one of the two; a list of another
    // kind is logged.
    if (!entries) {
        JSONReplyFields::logWrongKind(kHueFamily, listKey, list);
        return;
    }
    for (const DictionaryEntry& entry : *entries) {
        const Value state = entry.value.objectForKey(stateKey);
        if (!state.asDictionary()) {
            // An object without the state member is passed over silently. A state of the wrong
            // kind, or an entry that is no object, is logged. The remaining entries are still read
            // either way.
            if (!state.isNil() || !entry.value.asDictionary()) JSONReplyFields::logWrongKind(kHueFamily, stateKey, state);
            continue;
        }
        for (const HueMember& member : kHueMembers) {
            const Value value = state.objectForKey(member.key);
            if (value.isNil()) continue;
            if (!value.isNumber()) {
                JSONReplyFields::logWrongKind(kHueFamily, member.key, value);
                continue;
            }
            // The entry's key serves as the address: group "3" with "bri" 254 gives
            // FeedbackGroupLevel for "3" with the text "254".
            parser.incFeedbackParam(groups ? member.groupCode : member.lightCode, Value(entry.key), Value(value.description()), device, 0);
        }
    }
}

// The bridge's other devices (the same "address") share its scene manifest.
void shareSceneManifest(const Dictionary& bridge, const Value& manifest) {
    const Value address = bridge.objectForKey("address");
    const Value uuid = bridge.objectForKey("uuid");
    // A nil address would equal the nil of devices that have none, and they would be given this
    // bridge's scenes.
    if (!address.isString()) return;
    const Value rooms = TovrinConfiguration::shared().tovrinData().objectForKey("rooms");
    for (const Value& room : rooms.asArray() ? *rooms.asArray() : Array::make()) {
        for (const Value& device : room.objectForKey("devices").asArray() ? *room.objectForKey("devices").asArray() : Array::make()) {
            const std::optional<std::string> other = device.objectForKey("uuid").asString();
            // The bridge itself was already updated by storeScenes, and a device without a uuid
            // cannot be updated.
            if (!other || device.objectForKey("uuid") == uuid || device.objectForKey("address") != address) continue;
            if (device.objectForKey("mscene") != manifest) TovrinGranule::updateDeviceUUID(*other, manifest, "mscene");
        }
    }
}

void storeScenes(CommandParser& parser, const std::string& body, const Dictionary& bridge) {
    // The raw body is stored packed and compared in that form, so noticing an unchanged list
    // relies on gzipCompress giving equal output for equal input.
    const std::optional<Bytes> packed = gzipCompress(Bytes(body.begin(), body.end()));
    if (!packed) return;
    const Value manifest(*packed);
    if (bridge.objectForKey("mscene") == manifest) return;
    const std::string uuid = bridge.stringForKey("uuid").value_or("");
    if (uuid.empty()) return;
    TovrinGranule::updateDeviceUUID(uuid, manifest, "mscene");
    refreshActivityDevice(parser, uuid);
    shareSceneManifest(bridge, manifest);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHueFeedback: updated scenes");
}

void handleHueErrors(const Array& list) {
    const Value error = list.objectAtIndex(0).objectForKey("error");
    // The error may be a single object or a list of them, of which the first is read.
    const Value description = error.asArray() ? error.objectAtIndex(0).objectForKey("description") : error.objectForKey("description");
    if (description != Value("unauthorized user")) return;
    // The stored name doubles as a latch: it is cleared before the alert, so further replies with
    // the same error stop here and do not repeat the alert while it is unset.
    if (TovrinConfiguration::shared().tovrinData().objectForKey("hueUsername").isNil()) return;
    TovrinGranule::updateTovrinValue(Value(), "hueUsername");
    TovrinApplication::shared().showAlertMessage("The Hue bridge has been reset. Please delete the device and add it as a fresh device.",
                                                 "Hue Bridge Reset");
}

}  // namespace

void HueFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    // A reply read until the bridge closed still has its head.
    std::string body = reply.text;
    // Cut before anything reads the body, since the head is no JSON and storeScenes packs these
    // same bytes.
    if (const std::optional<std::size_t> head = httpReplyHeadLength(bytesFromString(reply.text))) body.erase(0, *head);
    const Value object = JSONSerialization::JSONObjectWithData(Bytes(body.begin(), body.end()));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseHueFeedback: %@: %@", Value(reply.command), redactedForLog(object));
    // An empty object holds nothing to report or store and falls through to the log at the end.
    if (const std::optional<Dictionary> dictionary = object.asDictionary(); dictionary && dictionary->count() > 0) {
        if (reply.command == ".SCENE LIST STATUS") {
            storeScenes(context.parser, body, reply.device);
            return;
        }
        // Both calls read the same reply, and a list that is missing makes its call do nothing.
        reportHueStates(context.parser, *dictionary, "lights", "state", false, Value(reply.device));
        reportHueStates(context.parser, *dictionary, "groups", "action", true, Value(reply.device));
        return;
    }
    // The first item has to be an object because handleHueErrors looks at no other. A list such as
    // [{"success": {}}] also comes here and ends without effect.
    if (const std::optional<Array> list = object.asArray(); list && list->count() > 0 && list->objectAtIndex(0).asDictionary()) {
        handleHueErrors(*list);
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "Hue reply of an unknown shape: %@", loggableReply(body));
}
