/*
 * Passes the DVR families' questions to the installed guide lookup; each call first takes its own
 * shared pointer, so replacing the lookup cannot destroy it in mid-answer.
 */
#include "protocols/ChannelGuideLookup.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<const ChannelGuideLookup> installedChannelGuideLookup;

std::shared_ptr<const ChannelGuideLookup> currentLookup() { return installedChannelGuideLookup.current(); }

}  // namespace

void installChannelGuideLookup(std::shared_ptr<const ChannelGuideLookup> lookup) { installedChannelGuideLookup.install(std::move(lookup)); }

Array liveFavoritesForParser(const CommandParser& parser) {
    const auto lookup = currentLookup();
    return lookup ? lookup->liveFavorites(parser) : Array::make();
}

std::optional<std::string> lastTunedChannelForParser(const CommandParser& parser) {
    const auto lookup = currentLookup();
    // Nullopt also stands for no lookup being installed.
    return lookup ? lookup->lastTunedChannel(parser) : std::nullopt;
}
