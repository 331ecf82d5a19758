/*
 * Tunes an activity to a channel number by way of a headless controller and the guide state
 * attached to it. setChannel() looks up the guide's favourites and starts a runner; its completion
 * block attaches the tuner as front end, asks for a channel list if one is needed and begins
 * polling. Feedback puts the list into the tuner, which ends the polling, and the channel is then
 * sent before the runner is shut down. Queued blocks hold shared pointers, so the objects outlive
 * a caller that lets go of them.
 */
#include "voice/AlexaChannelAdjuster.h"

#include <string>

#include "config/TovrinConfigurationHosts.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideChannelLookup.h"
#include "guide/GuideDelegate.h"
#include "voice/AlexaActivityRunner.h"

// Nothing and an empty array mean different things to setChannel(): it gives up on nothing, while
// an empty array lets it go on and ask the device for its list.
std::optional<Array> alexaGuideFavoritesForActivity(const Value& activity) {
    const std::optional<std::string> guideUUID = activity.objectForKey("guideUUID").asString();
    if (!guideUUID || guideUUID->empty()) return std::nullopt;
    const std::unique_ptr<ConfigurationGuides::Guides> guides = ConfigurationGuides::current().defaultGuides();
    std::uint32_t type = 0;
    const std::optional<ConfigurationGuides::Guide> guide = guides ? guides->guideForActivity(activity, type) : std::nullopt;
    // The guide found for the activity must be the very one it names; another guide's favourites
    // would not fit.
    if (!guide || guide->uuid != *guideUUID) return std::nullopt;
    return liveFavoritesForActivity(activity);
}

// --- AlexaChannelTuner ---

Array AlexaChannelTuner::favoriteChannels() const {
    std::lock_guard lock(lock_);
    return favoriteChannels_;
}

void AlexaChannelTuner::setFavoriteChannels(const Array& channels) {
    std::lock_guard lock(lock_);
    favoriteChannels_ = channels;
}

void AlexaChannelTuner::attachToController(const std::shared_ptr<AlexaChannelTuner>& tuner,
                                           const std::shared_ptr<ActivityController>& controller) {
    if (!tuner || !controller) return;
    controller->setUivc(tuner.get());
    BlockHelper::mainQueueBlock(
        [tuner, controller] {
            // Another front end may have been set during the delay, and clearing without this test
            // would detach it.
            if (controller->uivc() == tuner.get()) controller->setUivc(nullptr);
        },
        frontEndLifetime);
}

bool AlexaChannelTuner::needsChannelUpdate(const std::shared_ptr<ActivityController>& controller) const {
    // An empty list answers at once, without going to the main thread and even for a null
    // controller. With favourites but no controller the answer is false.
    if (favoriteChannels().empty()) return true;
    bool needed = false;
    // The adjuster calls this while already on the main thread, so the helper has to run the block
    // in place there; waiting for the queue would deadlock.
    if (controller) BlockHelper::mainQueueBlockSync([&] { needed = controller->needsChannelUpdate(); });
    return needed;
}

void AlexaChannelTuner::sendChannelUpdate(const std::shared_ptr<ActivityController>& controller) {
    if (!controller) return;
    BlockHelper::mainQueueBlockSync([&] {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: forcing channel update", "sendChannelUpdate");
        if (GuideDelegate* guide = controller->guideDelegate()) guide->forceChannelUpdate();
    });
}

void AlexaChannelTuner::tuneToChannel(const std::shared_ptr<ActivityController>& controller, const std::string& channel) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: tuning to channel %@", "tuneToChannel", channel);
    if (!controller) return;
    // Captured by value because the block may run after the caller has returned, and after the
    // runner has given up its own pointer.
    BlockHelper::mainQueueBlock([controller, channel] {
        if (GuideDelegate* guide = controller->guideDelegate())
            guide->guideViewControllerChannelHit(nullptr, channel, controller->device());
    });
}

void AlexaChannelTuner::incomingFeedback(std::int32_t code, const Value& value, const Value&, const Value&) {
    if (code != FeedbackBrowserPlaylists) return;
    // A value that is not an array counts as an empty list, so needsChannelUpdate() stays true and
    // the wait goes on.
    const Array channels = value.asArray().value_or(Array::make());
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: updating guide with received playlists data. channel count - %lu", "incomingFeedback",
                     static_cast<unsigned long>(channels.count()));
    setFavoriteChannels(channels);
}

// --- AlexaChannelAdjuster ---

std::shared_ptr<AlexaChannelAdjuster> AlexaChannelAdjuster::setChannel(std::int64_t channel, const Value& activity, const Value& room) {
    const std::optional<Array> favorites = alexaGuideFavoritesForActivity(activity);
    if (!favorites) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: missing guide for activity %@", "initWithChannel", activity.objectForKey("uuid"));
        return nullptr;
    }
    auto adjuster = std::make_shared<AlexaChannelAdjuster>(channel, activity, room, *favorites);
    // Kept out of the constructor because shared_from_this() needs a shared_ptr that already owns
    // the object.
    adjuster->createRunner();
    return adjuster;
}

AlexaChannelAdjuster::AlexaChannelAdjuster(std::int64_t channel, Value activity, Value room, Array favoriteChannels)
    : channel_(channel),
      activity_(std::move(activity)),
      room_(std::move(room)),
      tuner_(std::make_shared<AlexaChannelTuner>(std::move(favoriteChannels))) {}

void AlexaChannelAdjuster::createRunner() {
    runner_ = AlexaActivityRunner::activityRunnerForActivity(activity_, room_);
    // The strong self keeps adjuster and runner alive until the start has run, even if the caller
    // drops the result. runner_ is assigned first because the block may run at once on the main
    // thread.
    runner_->asyncStartWithCompletionBlock([self = shared_from_this()](bool started) {
        const std::shared_ptr<ActivityController> controller = self->runner_->activityController();
        if (!started || !controller) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: failed to start activity controller for activity - %@", "createRunner",
                             self->activity_.objectForKey("uuid"));
            return;
        }
        // Attached before the request goes out, so that the tuner is in place when the answer
        // arrives.
        AlexaChannelTuner::attachToController(self->tuner_, controller);
        if (self->tuner_->needsChannelUpdate(controller)) AlexaChannelTuner::sendChannelUpdate(controller);
        self->waitForFeedback();
    });
}

void AlexaChannelAdjuster::waitForFeedback() {
    const auto now = std::chrono::steady_clock::now();
    // Set on the first pass only; the later passes share the deadline, otherwise each would push
    // it 5 s further.
    if (!feedbackDeadline_)
        feedbackDeadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(AlexaChannelTuner::channelUpdateTimeout));
    if (tuner_->needsChannelUpdate(runner_->activityController())) {
        if (now <= *feedbackDeadline_) {
            // Queues another pass instead of sleeping, which leaves the main thread free to
            // deliver the awaited feedback. At 0.2 s a step that makes about 25 passes before the
            // timeout.
            BlockHelper::mainQueueBlock([self = shared_from_this()] { self->waitForFeedback(); }, AlexaChannelTuner::channelUpdateInterval);
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: timed out waiting for channel update", "waitForFeedback");
        runner_->shutdown();
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: received channel update", "waitForFeedback");
    sendChannelCommands();
}

void AlexaChannelAdjuster::sendChannelCommands() {
    // Must come before shutdown(), which empties the runner's pointer; tuneToChannel() does
    // nothing with a null controller.
    AlexaChannelTuner::tuneToChannel(runner_->activityController(), std::to_string(channel_));
    runner_->shutdown();
}
