#pragma once
// Requests the media guide makes of an activity's Sonos player and of its Pandora companion:
// content-directory pages, queue additions, transport sources, radio stations, favourites, and the
// Pandora login, station, search and thumb requests. They name commands of the devices' code sets
// with "param".."param5"; every value that goes into a SOAP or XML-RPC body is escaped for XML here
// or by the code set's own escaped text. Run on the parser's thread (the guide's run loop).
//
//   sonosBrowse(parser, "Q:0", 100);                  // ".BROWSE STATUS" param=Q:0 param2=100
//   sonosPlayFavorite(parser, favourite);             // by the favourite's "res"
//
// Requests go through the application's controller for the device, with no delay, repeat, refresh
// or power toggle; nothing is sent without the device or the item keys a request needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class CommandParser;

// Plays queue position `index`: asks for the queue's metadata (".META STATUS" "Q:0"); the player's
// replies finish the sequence (SonosFeedback).
void sonosPlayQueueIndex(CommandParser& parser, std::int64_t index);

void sonosBrowse(CommandParser& parser, const std::string& objectID, std::int64_t startingIndex);
void sonosQueueItem(CommandParser& parser, const Value& item, bool immediate);
void sonosSetItem(CommandParser& parser, const Value& item, bool play);
void sonosTuneRadio(CommandParser& parser, const Value& item);
void sonosPlayFavorite(CommandParser& parser, const Value& item);

void sonosReloadPandoraStations(CommandParser& parser);
void sonosSearchPandoraStation(CommandParser& parser, const std::string& searchText);
void sonosCreatePandoraStation(CommandParser& parser, const Value& item);
void sonosTunePandora(CommandParser& parser, const Value& item);
void sonosPandoraThumbCommand(CommandParser& parser, bool up);

// & " ' > < as XML character references, in that order.
std::string sonosEscapeForXML(std::string_view text);

// An item's text under key; nothing when absent or not a text.
std::optional<std::string> sonosItemText(const Value& item, std::string_view key);

// Sends `name` to `device` through the application's controller for it. A request carrying a token
// is `secret`: the controller logs neither its params nor its wire text.
void sendSonosRequest(CommandParser& parser, const std::string& name, const Value& device, const Dictionary& params, bool secret = false);
