#pragma once
// RoviChannel and Channel: the listings channel record (one entry of a line-up, as the listings
// parser gives it) and the favourite-channel record made from it.
//
//   listings record  {"SourceId", "DisplayName", "Channel", "ImageUrl", "SourceType",
//                     "SourceAttributeTypes", "guideSourceUUID"}
//   favourite        {"guideSourceUUID", "id", "chname", "channel", "imageURL"}
//
//   MutableDictionary favourite = Channel::channelFromRoviChannel(listingsRecord);
// A value the listings record lacks (or holds as something else than text) leaves its key out.

#include <optional>
#include <string>

#include "platform/Value.h"

// Favourite-channel record keys.
inline constexpr const char* FavoriteChannelKeyGuideSourceUUID = "guideSourceUUID";
inline constexpr const char* FavoriteChannelKeyID = "id";
inline constexpr const char* FavoriteChannelKeyName = "chname";
inline constexpr const char* FavoriteChannelKeyNumber = "channel";
inline constexpr const char* FavoriteChannelKeyImageURL = "imageURL";

// Listings channel record keys.
inline constexpr const char* RoviChannelKeySourceId = "SourceId";
inline constexpr const char* RoviChannelKeyDisplayName = "DisplayName";
inline constexpr const char* RoviChannelKeyChannel = "Channel";
inline constexpr const char* RoviChannelKeyImageUrl = "ImageUrl";
inline constexpr const char* RoviChannelKeySourceType = "SourceType";
inline constexpr const char* RoviChannelKeySourceAttributeTypes = "SourceAttributeTypes";

class RoviChannel {
public:
    static std::optional<std::string> channelID(const Value& roviChannel);  // "SourceId"
    static std::optional<std::string> name(const Value& roviChannel);       // "DisplayName"
    static std::optional<std::string> number(const Value& roviChannel);     // "Channel"
    static std::optional<std::string> image(const Value& roviChannel);      // "ImageUrl"
};

class Channel {
public:
    static MutableDictionary channelFromRoviChannel(const Value& roviChannel);
};
