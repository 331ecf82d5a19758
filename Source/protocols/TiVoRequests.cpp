/*
 * Builds the parameter dictionaries for TiVo commands and sends them through the controller of the
 * parser's device, and separately turns a season pass into a favourite item for display. Both
 * request functions end in sendTiVoRequest, which returns nothing, so a request that cannot go out
 * is dropped quietly. The record request first leaves its airing in the parser's TiVoMindFeedback
 * state, because the reply arrives later through another class and needs it to continue.
 */
#include "protocols/TiVoRequests.h"

#include <ctime>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinImage.h"
#include "protocols/ChannelGuideLookup.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/TiVoMindFeedback.h"

namespace {


// Requests go through the application's controller for the activity's main device.
void sendTiVoRequest(CommandParser& parser, const std::string& name, const Dictionary& params) {
    // Without a device dictionary, or a controller for it, nothing is sent and the caller gets no
    // sign of it.
    const std::optional<Dictionary> device = parser.device().asDictionary();
    if (!device) return;
    if (const auto controller = parser.ta().controllerForDevice(Value(*device))) sendFollowUp(*controller, name, *device, params);
}

// Only nil takes the fallback; a 0 or an empty text in the settings is kept as a real choice.
Value tivoSettingOr(const Dictionary& settings, const char* key, const Value& fallback) {
    const Value value = settings.objectForKey(key);
    return value.isNil() ? fallback : value;
}

}  // namespace

// Starts from a copy of the subscription, so its own keys stay in the item beside the added ones.
Dictionary makeTiVoFavorite(CommandParser& parser, const Dictionary& subscription) {
    MutableDictionary item = subscription.mutableCopy();
    item.setObject(subscription.objectForKey("title"), "chname");
    item.setObject(Value("open"), "tap");
    item.setObject(Value(6), "accessory");
    item.setObject(parser.device(), "devices");
    const Value channel = subscription.objectForKey("idSetSource").objectForKey("channel");
    // A season pass without a channel dictionary ends here, with no "left", "right" or picture.
    if (!channel.asDictionary()) return item.copy();

    const Value callSign = channel.objectForKey("callSign"), number = channel.objectForKey("channelNumber");
    const Value left = callSign.isNil() ? number : callSign;
    if (!left.isNil()) item.setObject(Value(left.description()), "left");
    const Value showStatus = subscription.objectForKey("showStatus");
    if (showStatus == Value("firstRunOnly")) item.setObject(Value("New Only"), "right");
    if (showStatus == Value("everyEpisode")) item.setObject(Value("All"), "right");

    // The number is compared as text, so 702 matches a favourite whose channel is "702". The first
    // match ends the search even when it yields no picture.
    for (const Value& favorite : liveFavoritesForParser(parser)) {
        if (number.isNil() || favorite.objectForKey("channel") != Value(number.description())) continue;
        const std::optional<std::string> url = favorite.objectForKey("imageURL").asString();
        const std::optional<TovrinImage> icon = TovrinImage::channelIcon(favorite.objectForKey("chname").asString().value_or(""), url);
        // A named channel icon wins over the favourite's image URL, so this loop sets one of the
        // two keys at most.
        if (icon && !icon->name().empty()) {
            item.setObject(Value(icon->name()), "image");
        } else if (url) {
            item.setObject(Value(*url), "imageURL");
        }
        break;
    }
    return item.copy();
}

void tivoUpdateDVR(CommandParser& parser, const Dictionary& settings) {
    MutableDictionary request = MutableDictionary::make();
    request.setObject(Value("subscribe"), "type");
    request.setObject(Value("tsn:" + parser.device().objectForKey("tsn").description()), "bodyId");
    request.setObject(tivoSettingOr(settings, "subscriptionId", Value("")), "subscriptionId");
    request.setObject(tivoSettingOr(settings, "showStatus", Value("rerunsAllowed")), "showStatus");
    request.setObject(tivoSettingOr(settings, "startTimePadding", Value(0)), "startTimePadding");
    request.setObject(tivoSettingOr(settings, "endTimePadding", Value(0)), "endTimePadding");
    request.setObject(tivoSettingOr(settings, "maxRecordings", Value(10)), "maxRecordings");
    // Unlike the settings above, this one has no fallback, so the caller has to supply it.
    request.setObject(settings.objectForKey("idSetSource"), "idSetSource");
    sendTiVoRequest(parser, ".RECORD UPDATE STATUS", Dictionary::make({{"param", compactJSONText(Value(request.copy()))}}));
}

void tivoRecordAiring(CommandParser& parser, const Dictionary& airing) {
    // Stored before sending so that it is in place when the reply is handled. There is one slot,
    // so a later request replaces the airing.
    parser.familyState<TiVoMindFeedback::State>().tivoAiring = Value(airing);
    MutableDictionary params = MutableDictionary::make();
    params.setObject(airing.objectForKey("Title"), "param");
    if (const std::optional<Date> time = airing.objectForKey("AiringTime").asDate()) params.setObject(Value(tivoDateString(*time)), "param2");
    MutableDictionary channel = MutableDictionary::make();
    // "7.1" becomes "7-1" and "702" stays as it is. A channel that is not text leaves
    // "channelNumber" out of the request.
    if (const std::optional<std::string> number = airing.objectForKey("channel").asString()) {
        std::string dashed = *number;
        for (char& c : dashed)
            if (c == '.') c = '-';
        channel.setObject(Value(dashed), "channelNumber");
    }
    channel.setObject(Value("channel"), "type");
    params.setObject(Value(compactJSONText(Value(channel.copy()))), "param3");
    sendTiVoRequest(parser, ".OFFER STATUS", params.copy());
}

std::string tivoDateString(const Date& date) {
    // The cast drops fractions of a second: 86400.9 gives "1970-01-02 00:00:00".
    const std::time_t seconds = static_cast<std::time_t>(date.timeIntervalSince1970());
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}
