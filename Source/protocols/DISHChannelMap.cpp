/*
 * Translates between DISH service ids and channel numbers, and builds the guide's record and
 * timer-update requests. The lookups get the map through dishChannelMap, which serves the copy in
 * the parser's DISHState and falls back to the cache file; storeDISHChannelMap replaces both.
 * Recording an airing uses the map to turn its channel into a service id, while an update carries
 * its ids in the settings. Both requests leave through sendDISHRequest, addressed to the parser's
 * own device.
 */
#include "protocols/DISHChannelMap.h"

#include <cstdint>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Compression.h"
#include "platform/PropertyListSerialization.h"
#include "protocols/ChannelGuideLookup.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

std::string dishCachePath(const CommandParser& parser) { return parser.ta().applicationCachesDirectory() + "/dishcmap"; }

// A missing file, one that does not unpack within the size limit and one that holds no dictionary
// all come back as nullopt, so the caller sees a bad cache as no map yet.
std::optional<Dictionary> readDISHCache(const std::string& path) {
    const std::optional<Bytes> packed = AtomicFile::read(path);
    if (!packed) return std::nullopt;
    const std::optional<Bytes> plain = gzipDecompress(*packed, nullptr, kMaxDISHChannelMapBytes);
    if (!plain) return std::nullopt;
    return PropertyListSerialization::propertyListWithData(*plain).asDictionary();
}

// Sends nothing when the parser has no device record or no controller is found for it; the caller
// is not told.
void sendDISHRequest(CommandParser& parser, const std::string& name, const Dictionary& params) {
    const std::optional<Dictionary> device = parser.device().asDictionary();
    if (!device) return;
    if (const auto controller = parser.ta().controllerForDevice(Value(*device))) sendFollowUp(*controller, name, *device, params);
}

Value firstFavoriteOnChannel(const Array& favorites, const std::string& channel) {
    for (const Value& favorite : favorites)
        if (favorite.objectForKey("channel") == Value(channel)) return favorite;
    return Value();
}

// A settings member as the request's JSON number: 32-bit, 0 when missing or not a number.
std::int64_t int32Member(const Value& value) {
    const std::optional<std::int64_t> number = integerFromValue(value);
    // The cast keeps the low 32 bits rather than clamping: 4294967301 is sent as 5.
    return number ? static_cast<std::int32_t>(*number) : 0;
}

}  // namespace

// A failed cache read is not remembered, so each call tries the file again until a map is loaded
// or stored. An empty map counts as loaded.
std::optional<Dictionary> dishChannelMap(CommandParser& parser) {
    DISHState& state = parser.familyState<DISHState>();
    if (!state.dishChannels) {
        if (std::optional<Dictionary> cached = readDISHCache(dishCachePath(parser))) {
            state.dishChannels = cached;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "dishChannelMap: loaded cache, %d channels", static_cast<int>(cached->count()));
        }
    }
    return state.dishChannels;
}

void storeDISHChannelMap(CommandParser& parser, const Dictionary& map) {
    // Memory is updated before the file, so lookups use the new map even when serialising or
    // compressing it fails.
    parser.familyState<DISHState>().dishChannels = map;
    const std::optional<Bytes> plist = PropertyListSerialization::dataWithPropertyList(Value(map), PropertyListFormat::Binary);
    if (!plist) return;
    if (const std::optional<Bytes> packed = gzipCompress(*plist)) AtomicFile::write(dishCachePath(parser), *packed, 0644);
}

// Scans the whole map, since it is keyed by service id and several services can share one "major".
// With "vtype" 1 and 3 on channel "105", the key of the second wins; a missing "vtype" counts as
// 0, and on a tie the entry met first stays.
std::optional<std::string> dishChannelServiceID(CommandParser& parser, const std::string& channel) {
    const std::optional<Dictionary> map = dishChannelMap(parser);
    if (!map) return std::nullopt;
    std::optional<std::string> winner;
    std::int64_t best = 0;
    for (const DictionaryEntry& entry : *map) {
        if (entry.value.objectForKey("major") != Value(channel)) continue;
        const std::int64_t vtype = integerFromValue(entry.value.objectForKey("vtype")).value_or(0);
        // The first match is taken whatever its "vtype", so a channel whose entries all lack one
        // still gets a service id.
        if (!winner || vtype > best) {
            winner = entry.key;
            best = vtype;
        }
    }
    return winner;
}

// Matches on the entry's "usvc", not on the map's key. The first match ends the search, and gives
// nullopt if that entry was stored without a "major".
std::optional<std::string> dishMajorForUServiceID(CommandParser& parser, const std::string& serviceID) {
    const std::optional<Dictionary> map = dishChannelMap(parser);
    if (!map) return std::nullopt;
    for (const DictionaryEntry& entry : *map)
        if (entry.value.objectForKey("usvc") == Value(serviceID)) return entry.value.objectForKey("major").asString();
    return std::nullopt;
}

// Looks for a favourite on the number the map gives for the service, then on the number the
// receiver displays. Without a mapping both are the same text, so one search is enough. Nil means
// that no favourite matched.
Value dishChannelFromServiceID(CommandParser& parser, const std::optional<std::string>& serviceID, const std::string& displayChannel) {
    const std::optional<std::string> major = serviceID ? dishMajorForUServiceID(parser, *serviceID) : std::nullopt;
    const std::string key = major.value_or(displayChannel);
    const Array favorites = liveFavoritesForParser(parser);
    const Value found = firstFavoriteOnChannel(favorites, key);
    if (!found.isNil() || key == displayChannel) return found;
    return firstFavoriteOnChannel(favorites, displayChannel);
}

void dishRecordAiring(CommandParser& parser, const Dictionary& airing) {
    MutableDictionary params = MutableDictionary::make();
    const std::optional<std::string> channel = textFromValue(airing.objectForKey("channel"));
    // When the map has no service for the channel, the channel number itself is sent in place of
    // the service id.
    if (channel) params.setObject(Value(dishChannelServiceID(parser, *channel).value_or(*channel)), "param");
    if (const std::optional<Date> time = airing.objectForKey("AiringTime").asDate()) params.setObject(Value(time->timeIntervalSince1970()), "param2");
    // The airing's duration is multiplied by 60, so 30 goes out as 1800; a missing one goes out as
    // 0.
    params.setObject(Value(integerFromValue(airing.objectForKey("Duration")).value_or(0) * 60), "param3");
    const Value type = airing.objectForKey("AiringType");
    params.setObject(Value(type == Value("New") ? "5" : type == Value("Repeat") ? "4" : "0"), "param4");
    sendDISHRequest(parser, ".RECORD ITEM STATUS", params.copy());
}

// The members go between the braces of the code set's request. Each is written by the JSON
// writer, so a "folder" from a handset cannot close its string and add members of its own; the
// controller then escapes the text for the request as it does every parameter.
void dishUpdateDVR(CommandParser& parser, const Dictionary& settings) {
    // The service, timer type, start and duration are read from this nested timer; the other
    // members come from the settings themselves.
    const Value timer = settings.objectForKey("evt_tmr");
    const bool protection = settings.objectForKey("protection").asBool().value_or(false);
    MutableDictionary members = MutableDictionary::make();
    members.setObject(Value(int32Member(settings.objectForKey("priority"))), "priority");
    members.setObject(Value(textFromValue(settings.objectForKey("folder")).value_or("")), "folder");
    members.setObject(Value(protection), "protection");
    members.setObject(Value(int32Member(settings.objectForKey("min_late"))), "min_late");
    members.setObject(Value(int32Member(settings.objectForKey("min_early"))), "min_early");
    members.setObject(Value(int32Member(timer.objectForKey("svc"))), "svc");
    members.setObject(Value(int32Member(settings.objectForKey("tmr_id"))), "tmr_id");
    members.setObject(Value(int32Member(timer.objectForKey("tmr_type"))), "tmr_type");
    members.setObject(Value(int32Member(settings.objectForKey("count"))), "count");
    const std::optional<std::int64_t> start = integerFromValue(timer.objectForKey("start_tm"));
    // Unlike the other numbers, the start time is cut to unsigned 32 bits, so a time past
    // 2147483647 stays positive: 2147483648 is sent as it is, where int32Member would make it
    // negative.
    members.setObject(Value(static_cast<std::int64_t>(static_cast<std::uint32_t>(start.value_or(0)))), "start_tm");
    members.setObject(Value(int32Member(timer.objectForKey("duration"))), "duration");
    members.setObject(Value(int32Member(settings.objectForKey("freq"))), "freq");
    members.setObject(Value(int32Member(settings.objectForKey("auto"))), "auto");
    const std::string object = compactJSONText(Value(members.copy()));
    // The braces belong to the code set's request.
    const std::string inner = object.size() >= 2 ? object.substr(1, object.size() - 2) : std::string();
    sendDISHRequest(parser, ".RECORD UPDATE STATUS", Dictionary::make({{"param", inner}}));
}
