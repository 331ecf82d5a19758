/*
 * Registers one shared provider each for guide views, favourites and channel lookup through the
 * matching install function.
 */
#include "agent/AgentGuide.h"

#include <memory>

#include "guide/GuideChannelLookup.h"
#include "guide/HeadlessGuideView.h"
#include "listings/Favorites.h"
#include "protocols/ChannelGuideLookup.h"

namespace {

class ListingsGuideFavorites final : public GuideFavoritesSource {
public:
    // An activity without live favourites and live favourites without a list both give an empty
    // array, so the caller handles one case.
    Array liveFavoritesForActivity(const Value& activity) const override {
        const std::optional<Favorites> live = Favorites::liveFavoritesForActivity(activity);
        return live ? live->favorites().value_or(Array::make()) : Array::make();
    }
};

}  // namespace

void AgentGuide::installIntoLowerLayers() {
    installGuideViewFactory(std::make_shared<HeadlessGuideViewFactory>());
    installGuideFavoritesSource(std::make_shared<ListingsGuideFavorites>());
    installChannelGuideLookup(std::make_shared<GuideChannelLookup>());
}
