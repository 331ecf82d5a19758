/*
 * Turns a percentage, or a change in percent, into one volume command for an activity. A static
 * entry point creates the adjuster and starts a runner; once that has started, waitForFeedback
 * either sends at once or polls until the current volume is known, and sendVolumeCommands computes
 * the target and shuts the runner down. Just one of the two optional percentages is set, and it
 * selects the path. The blocks hold a shared pointer to the adjuster, so it outlives the call that
 * made it.
 */
#include "voice/AlexaVolumeAdjuster.h"

#include <algorithm>
#include <cmath>

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "voice/AlexaActivityRunner.h"

std::shared_ptr<AlexaVolumeAdjuster> AlexaVolumeAdjuster::setVolumePercent(double percent, const Value& activity, const Value& room) {
    auto adjuster = std::make_shared<AlexaVolumeAdjuster>(percent, std::nullopt, activity, room);
    // Cannot move into the constructor: createRunner calls shared_from_this, which works only once
    // a shared_ptr owns the object.
    adjuster->createRunner();
    return adjuster;
}

std::shared_ptr<AlexaVolumeAdjuster> AlexaVolumeAdjuster::adjustVolumeByPercent(double percentDelta, const Value& activity, const Value& room) {
    auto adjuster = std::make_shared<AlexaVolumeAdjuster>(std::nullopt, percentDelta, activity, room);
    adjuster->createRunner();
    return adjuster;
}

AlexaVolumeAdjuster::AlexaVolumeAdjuster(std::optional<double> percent, std::optional<double> percentDelta, Value activity, Value room)
    : volumePercent_(percent), volumePercentDelta_(percentDelta), activity_(std::move(activity)), room_(std::move(room)) {}

void AlexaVolumeAdjuster::createRunner() {
    runner_ = AlexaActivityRunner::activityRunnerForActivity(activity_, room_);
    runner_->asyncStartWithCompletionBlock([self = shared_from_this()](bool started) {
        if (!started) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextVoice, "%@: failed to start activity controller for activity - %@", "createRunner",
                             self->activity_.objectForKey("uuid"));
            return;
        }
        self->waitForFeedback();
    });
}

void AlexaVolumeAdjuster::waitForFeedback() {
    // An absolute volume does not depend on the current one.
    if (volumePercent_) {
        sendVolumeCommands();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Set on the first pass and kept by the later ones; setting it anew each time would let the
    // polling go on without end.
    if (!feedbackDeadline_) feedbackDeadline_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(feedbackTimeout));
    const std::shared_ptr<ActivityController> controller = runner_->activityController();
    // Without a controller there is nothing to wait for: control falls through to
    // sendVolumeCommands, which then sends nothing and shuts the runner down.
    if (controller && controller->dbVolume() == unknownVolume) {
        if (now <= *feedbackDeadline_) {
            BlockHelper::mainQueueBlock([self = shared_from_this()] { self->waitForFeedback(); }, feedbackCheckInterval);
            return;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: timed out waiting for volume feedback", "waitForFeedback");
        runner_->shutdown();
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: received volume feedback", "waitForFeedback");
    sendVolumeCommands();
}

double AlexaVolumeAdjuster::targetVolume(std::optional<double> percent, std::optional<double> percentDelta, double current, double min,
                                         double max) {
    // For a range of -80 to 0, 50 percent gives 0.5 * 80 - 80 = -40. A change of -10 from -35.5
    // gives -35.5 - 8 = -43.5, which the last line cuts to -43.
    double value = percent ? *percent / 100.0 * (max - min) + min : current + percentDelta.value_or(0) / 100.0 * (max - min);
    // std::clamp is undefined when the lower bound is above the upper one, hence the min < max
    // test.
    if (!percent && min < max) value = std::clamp(value, min, max);
    const float single = static_cast<float>(value);
    if (single == 0) return 0;
    const float magnitude = std::fabs(single);
    const float sign = single < 0 ? -1.0f : 1.0f;
    // Cutting the magnitude rounds towards zero on both sides of it. A value such as -0.3 becomes
    // -0.5, so a non-zero target does not collapse to 0.
    return magnitude < 0.5f ? sign * 0.5f : sign * std::floor(magnitude);
}

void AlexaVolumeAdjuster::sendVolumeCommands() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: sending volume commands", "sendVolumeCommands");
    const std::shared_ptr<ActivityController> controller = runner_->activityController();
    if (controller) {
        // The volume code set decides which device is addressed. Device and code set must come
        // from the same side, or the code would go to a device it does not belong to.
        const bool ownVolumeDevice = controller->volumeCodeSet() != nullptr;
        const Value device = ownVolumeDevice ? controller->volumeDevice() : controller->device();
        const std::shared_ptr<TovrinCodeSet> codeSet = ownVolumeDevice ? controller->volumeCodeSet() : controller->deviceCodeSet();
        const Value code = codeSet ? codeSet->codeWithName(".VOLUME SET") : Value();
        if (!code) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextVoice, "%@: no .VOLUME SET for %@", "sendVolumeCommands", device.objectForKey("uuid"));
        } else {
            // For an absolute percentage the current volume may still be unknown here;
            // targetVolume does not use it in that case.
            const double target = targetVolume(volumePercent_, volumePercentDelta_, controller->dbVolume(), controller->dbMinVolume(),
                                               controller->dbMaxVolume());
            const std::int64_t format = controller->volumeFormat();
            const float native = ActivityController::htonVolume(static_cast<float>(target), format);
            controller->actionExecuteRawCommand(code, Value(), Value(), std::string("SET VOLUME"), device, CommandSendOptions{},
                                                Dictionary::make({{"param", Value(ActivityController::deviceNativeFormatString(native, format))}}),
                                                nullptr);
        }
    }
    // Runs on every path through this method, including those without a controller or a code, so
    // the runner started in createRunner is not left running.
    runner_->shutdown();
}
