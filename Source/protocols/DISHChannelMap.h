#pragma once
// DISH receivers name channels by service ids; users, favourites and the guide use channel
// numbers. The channel map (service id -> {"major", "svc_name", "usvc", "vtype"}) translates, and
// lives in the parser's DISH state and in the cache file "dishcmap" (a gzip-compressed binary
// property list in the caches directory) across runs. The two DVR requests the guide sends for a
// DISH receiver are built here too; their replies come back through DISHFeedback.
//
//   std::optional<std::string> svc = dishChannelServiceID(parser, "105");   // highest "vtype" wins
//   dishRecordAiring(parser, airing);      // ".RECORD ITEM STATUS"
//   dishUpdateDVR(parser, settings);       // ".RECORD UPDATE STATUS"
//
// Run on the caller's thread (the guide's, or the delivering controller's).

#include <optional>
#include <string>

#include "platform/Value.h"

class CommandParser;

// What a parser keeps for a DISH receiver between replies.
struct DISHState {
    std::optional<Dictionary> dishChannels;  // the channel map; read from the cache file on first use
    Value dishDVRInfo;                       // the last "dvr_info"
};

// The cache file's largest accepted size once unpacked (a full lineup is far below).
inline constexpr std::size_t kMaxDISHChannelMapBytes = 16 * 1024 * 1024;

std::optional<Dictionary> dishChannelMap(CommandParser& parser);
// Replaces the map and writes the cache file (atomically; nothing when it cannot be serialised).
void storeDISHChannelMap(CommandParser& parser, const Dictionary& map);
std::optional<std::string> dishChannelServiceID(CommandParser& parser, const std::string& channel);
std::optional<std::string> dishMajorForUServiceID(CommandParser& parser, const std::string& serviceID);
Value dishChannelFromServiceID(CommandParser& parser, const std::optional<std::string>& serviceID, const std::string& displayChannel);

void dishRecordAiring(CommandParser& parser, const Dictionary& airing);
void dishUpdateDVR(CommandParser& parser, const Dictionary& settings);
