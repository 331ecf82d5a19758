#pragma once
// ChannelGuideLookup: what the DVR families ask of the channel guide, which sits above them: the
// live favourites of the parser's activity (in the guide's sorted order, each with at least
// "channel") and the channel the guide tuned last.
//
//   installChannelGuideLookup(std::make_shared<ListingsGuideLookup>());   // once, at start-up
//   Array favorites = liveFavoritesForParser(parser);   // empty until a lookup is installed
//
// Threads: the lookup is installed before parsers run and may be replaced; readers take the
// current one under a short lock and call it without the lock.

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

class CommandParser;

class ChannelGuideLookup {
public:
    virtual ~ChannelGuideLookup() = default;
    virtual Array liveFavorites(const CommandParser& parser) const = 0;
    virtual std::optional<std::string> lastTunedChannel(const CommandParser& parser) const = 0;
};

void installChannelGuideLookup(std::shared_ptr<const ChannelGuideLookup> lookup);

Array liveFavoritesForParser(const CommandParser& parser);
std::optional<std::string> lastTunedChannelForParser(const CommandParser& parser);
