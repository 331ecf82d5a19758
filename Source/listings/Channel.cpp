/*
 * Turns a listings channel record into a favourite record. Each RoviChannel reader fetches one key
 * and gives nothing unless it holds text; channelFromRoviChannel passes their results, and the
 * guide source UUID it reads itself, through a helper that writes only what is present.
 */
#include "listings/Channel.h"

std::optional<std::string> RoviChannel::channelID(const Value& roviChannel) {
    return roviChannel.objectForKey(RoviChannelKeySourceId).asString();
}

std::optional<std::string> RoviChannel::name(const Value& roviChannel) {
    return roviChannel.objectForKey(RoviChannelKeyDisplayName).asString();
}

std::optional<std::string> RoviChannel::number(const Value& roviChannel) {
    return roviChannel.objectForKey(RoviChannelKeyChannel).asString();
}

std::optional<std::string> RoviChannel::image(const Value& roviChannel) {
    return roviChannel.objectForKey(RoviChannelKeyImageUrl).asString();
}

MutableDictionary Channel::channelFromRoviChannel(const Value& roviChannel) {
    MutableDictionary favorite = MutableDictionary::make();
    // An absent value leaves its key out instead of storing empty text, because the matching in
    // Favorites treats a missing key differently from text.
    auto put = [&favorite](const char* key, const std::optional<std::string>& value) {
        if (value) favorite.setObject(*value, key);
    };
    put(FavoriteChannelKeyGuideSourceUUID, roviChannel.objectForKey(FavoriteChannelKeyGuideSourceUUID).asString());
    put(FavoriteChannelKeyID, RoviChannel::channelID(roviChannel));
    put(FavoriteChannelKeyName, RoviChannel::name(roviChannel));
    put(FavoriteChannelKeyNumber, RoviChannel::number(roviChannel));
    put(FavoriteChannelKeyImageURL, RoviChannel::image(roviChannel));
    return favorite;
}
