#pragma once
// What the guide and the TiVo reply parser build around a TiVo DVR's season passes and recordings:
// the favourite item of a season pass, the "subscribe" request, the offer search that starts a
// recording, and the date form of Mind requests. The requests go out as commands of the TiVo code
// set on the activity's main device; their replies come back through TiVoMindFeedback.
//
//   Dictionary item = makeTiVoFavorite(parser, subscription);
//   tivoRecordAiring(parser, airing);        // ".OFFER STATUS"; the offer list continues it
//   tivoUpdateDVR(parser, settings);         // ".RECORD UPDATE STATUS"
//
// Run on the caller's thread (the guide's, or the delivering controller's for favourites).

#include <string>

#include "platform/Date.h"
#include "platform/Value.h"

class CommandParser;

Dictionary makeTiVoFavorite(CommandParser& parser, const Dictionary& subscription);
void tivoUpdateDVR(CommandParser& parser, const Dictionary& settings);
void tivoRecordAiring(CommandParser& parser, const Dictionary& airing);
// "yyyy-MM-dd HH:mm:ss" in GMT, whatever the process locale and time zone.
std::string tivoDateString(const Date& date);
