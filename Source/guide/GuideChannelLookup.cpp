/*
 * Answers channel questions for an activity from two places: the favourites source installed at
 * start-up and the state of the guide itself. Each lookup goes from the parser to its activity
 * controller and on to the guide, and a gap in that path gives an empty result.
 */
#include "guide/GuideChannelLookup.h"

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "guide/GuideDelegate.h"
#include "foundation/InstalledObject.h"

namespace {

InstalledObject<const GuideFavoritesSource> installedGuideFavoritesSource;

}  // namespace

void installGuideFavoritesSource(std::shared_ptr<const GuideFavoritesSource> source) { installedGuideFavoritesSource.install(std::move(source)); }

Array liveFavoritesForActivity(const Value& activity) {
    const std::shared_ptr<const GuideFavoritesSource> source = installedGuideFavoritesSource.current();
    // The source is asked only for an activity that is a dictionary, so it need not handle nil.
    return source && activity.asDictionary() ? source->liveFavoritesForActivity(activity) : Array::make();
}

Array GuideChannelLookup::liveFavorites(const CommandParser& parser) const {
    // The controller is held for the whole call, so its guide cannot go away under it.
    const auto controller = parser.activityController();
    const GuideDelegate* guide = controller ? controller->guideDelegate() : nullptr;
    return guide ? liveFavoritesForActivity(guide->activityRecord()) : Array::make();
}

std::optional<std::string> GuideChannelLookup::lastTunedChannel(const CommandParser& parser) const {
    // Held for the same reason as in liveFavorites.
    const auto controller = parser.activityController();
    const GuideDelegate* guide = controller ? controller->guideDelegate() : nullptr;
    return guide ? guide->publishedLastChannelHit() : std::nullopt;
}
