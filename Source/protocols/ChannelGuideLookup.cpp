#include "protocols/ChannelGuideLookup.h"

#include <mutex>

namespace {

std::mutex lookupMutex;
std::shared_ptr<const ChannelGuideLookup> installedLookup;

std::shared_ptr<const ChannelGuideLookup> currentLookup() {
    std::lock_guard<std::mutex> lock(lookupMutex);
    return installedLookup;
}

}  // namespace

void installChannelGuideLookup(std::shared_ptr<const ChannelGuideLookup> lookup) {
    std::lock_guard<std::mutex> lock(lookupMutex);
    installedLookup = std::move(lookup);
}

Array liveFavoritesForParser(const CommandParser& parser) {
    const auto lookup = currentLookup();
    return lookup ? lookup->liveFavorites(parser) : Array::make();
}

std::optional<std::string> lastTunedChannelForParser(const CommandParser& parser) {
    const auto lookup = currentLookup();
    return lookup ? lookup->lastTunedChannel(parser) : std::nullopt;
}
