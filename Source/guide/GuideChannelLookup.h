#pragma once
// The channel guide as the guide state and the DVR parsers see it.
//
// GuideFavoritesSource: the live favourites of an activity's channel guide (the listings, above
// the guide, implement it and install one at start-up). Until then an activity has none.
//
// GuideChannelLookup: the ChannelGuideLookup the DVR families use, answered from the guide state
// of the parser's activity (the channel it tuned last) and from the installed favourites source.
//
//   installGuideFavoritesSource(std::make_shared<ListingsFavoritesSource>());
//   installChannelGuideLookup(std::make_shared<GuideChannelLookup>());
//
// Threads: both answer on any thread; the guide publishes its last tuned channel for that.

#include <memory>

#include "platform/Value.h"
#include "protocols/ChannelGuideLookup.h"

class GuideFavoritesSource {
public:
    virtual ~GuideFavoritesSource() = default;
    // The favourites of the guide the activity names ("channel", "chname", "imageURL" ...), in the
    // guide's order; empty when it names none.
    virtual Array liveFavoritesForActivity(const Value& activity) const = 0;
};

void installGuideFavoritesSource(std::shared_ptr<const GuideFavoritesSource> source);
// Empty until a source is installed.
Array liveFavoritesForActivity(const Value& activity);

class GuideChannelLookup final : public ChannelGuideLookup {
public:
    Array liveFavorites(const CommandParser& parser) const override;
    std::optional<std::string> lastTunedChannel(const CommandParser& parser) const override;
};
