// What a pressed command becomes for the device that gets it: discrete or emulated mute, volume
// steps as absolute volumes, play as pause, chapter jumps on a library source, playback speeds.
// The first rule that matches the command applies.

#include <cmath>
#include <limits>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/FormatNumbers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// Sentinel that dbVolume() holds until a volume is known. Both the emulated mute and trackVolume
// test for it before doing arithmetic, since a step from it would send a meaningless level.
constexpr double kUnknownVolume = -1000.0;
// Seconds within which a second CHAPTER PREVIOUS counts as a repeat and goes back one more
// chapter.
constexpr double kChapterPreviousWindow = 1.33;

// From a magnitude of 2 upwards, neighbouring doubles lie further apart than epsilon, so there
// this amounts to exact equality. It suits values that were stored and read back, such as the
// sentinel or a format limit, not ones that are merely close.
bool sameVolume(double a, double b) { return std::fabs(a - b) < std::numeric_limits<double>::epsilon(); }

bool isVolumeStep(std::string_view command) { return command == "VOLUME UP" || command == "VOLUME DOWN"; }

// Converts a level to the number the device's format uses, then to the text sent as the command's
// parameter. Both calls must get the same format.
std::string nativeVolume(double db, std::int64_t format) {
    return ActivityController::deviceNativeFormatString(ActivityController::htonVolume(static_cast<float>(db), format), format);
}

}  // namespace

// Chapters count from 1 and are clamped to the list: with three chapters, 0 gives the start of the
// first and 9 the start of the third. An empty list, or a start that is not a number, gives 0.
std::int64_t ActivityController::elapsedFromChapter(std::int64_t chapter) const {
    const Array starts = chapterTimesFromChapters();
    const std::int64_t count = static_cast<std::int64_t>(starts.count());
    if (count == 0) return 0;
    const std::int64_t index = std::min(count, std::max<std::int64_t>(chapter, 1));
    return starts.objectAtIndex(static_cast<std::size_t>(index - 1)).asInteger().value_or(0);
}

// A MUTE TOGGLE meant for another device falls through to rewritePlayback, which sends it
// unchanged. Volume steps are taken here whichever device they are for, because rewriteVolumeStep
// sorts out the target itself.
ActivityController::ActionOutcome ActivityController::rewriteCommand(ActionCommand& item) {
    if (item.command == "MUTE TOGGLE" && !item.forAnotherDevice) return rewriteMute(item);
    if (isVolumeStep(item.command)) return rewriteVolumeStep(item);
    return rewritePlayback(item);
}

ActivityController::ActionOutcome ActivityController::rewriteMute(ActionCommand& item) {
    ActivityUIProtocol* frontEnd = uivc();
    // The redirect to the separate volume device has to come first, since the code set chosen here
    // decides below whether a toggle or discrete mute exists.
    if (volumeCodeSet_ && !item.namesDevice) {
        setTrackingDevice(ownVolumeDevice());
        item.codeSet = volumeCodeSet_.get();
    }
    const bool hasToggle = item.codeSet && item.codeSet->hasCommandName("MUTE TOGGLE");
    // Discrete mute is chosen only without a toggle code, and then if no absolute volume can be
    // sent or the code set has MUTE ON. Otherwise the command stays MUTE TOGGLE, which is what
    // leads to the emulation further down.
    if (!hasToggle && ((!hasVolumeSet() && !hasParamVolume()) || (item.codeSet && item.codeSet->hasCommandName("MUTE ON"))))
        item.command = receiverMuted() == 1 ? "MUTE OFF" : "MUTE ON";
    if (hasToggle || item.command != "MUTE TOGGLE") {
        if (immediateVolume()) {
            setReceiverMuted(receiverMuted() == 0 ? 1 : 0);
            if (frontEnd) frontEnd->setMute(receiverMuted() == 1);
        }
        return ActionOutcome::send;
    }

    // Emulated mute: the volume goes to the format's minimum and back.
    if (const std::optional<double> saved = dbSavedVolume().asDouble()) {
        // A saved volume doubles as the sign that emulated mute is on. It is tested before the
        // minimum check because a muted volume already sits at the minimum and would otherwise end
        // in the stop branch, never to be restored.
        setDbVolume(*saved);
        setDbSavedVolume(Value());
        setReceiverMuted(0);
        if (frontEnd) frontEnd->setMute(false);
    } else if (sameVolume(dbVolume(), kUnknownVolume)) {
        // No volume reported yet: there is nothing to restore later, so nothing is muted.
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextActivity, "actionExecuteCommands: volume not known yet; mute not emulated");
        return ActionOutcome::next;
    } else if (!(dbMinVolume() < dbMaxVolume())) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: unknown volume format %d; mute not emulated",
                         static_cast<int>(volumeFormat()));
        return ActionOutcome::next;
    } else if (sameVolume(dbVolume(), dbMinVolume())) {
        // Already at the bottom with nothing saved, so muting would change nothing.
        return ActionOutcome::stop;
    } else {
        // Save before overwriting. With a minimum of -80 and a volume of -30, this press stores
        // -30 and sends -80; the next one finds -30 saved, sends it and clears it.
        setDbSavedVolume(Value(dbVolume()));
        setDbVolume(dbMinVolume());
        setReceiverMuted(1);
        if (frontEnd) frontEnd->setMute(true);
    }
    // Either command carries the absolute level in its parameter, so with hasParamVolume() VOLUME
    // UP is used for muting as well as for restoring.
    item.command = hasParamVolume() ? "VOLUME UP" : ".VOLUME SET";
    if (frontEnd) frontEnd->setVolumeLabels(dbVolume());
    item.param = Value(nativeVolume(dbVolume(), volumeFormat()));
    return ActionOutcome::send;
}

ActivityController::ActionOutcome ActivityController::rewriteVolumeStep(ActionCommand& item) {
    if (volumeCodeSet_ && !item.namesDevice) {
        setTrackingDevice(ownVolumeDevice());
        item.codeSet = volumeCodeSet_.get();
        return ActionOutcome::send;
    }
    if (item.namesVolumeDevice) {
        // Clearing the flag makes volumeTrackingApplies return false, so this step does not move
        // the activity's own tracked volume.
        item.volumeFlags = false;
        return ActionOutcome::send;
    }
    if (!item.namesDevice || !item.codeSet) return ActionOutcome::send;
    const std::optional<std::string> upCode = item.codeSet->codeWithName("VOLUME UP").asString();
    // Without the "##" placeholder in its code the step takes no level, and is sent as a plain
    // command.
    if (!upCode || upCode->find("##") == std::string::npos) return ActionOutcome::send;

    // The named device takes an absolute volume: step from the last volume it reported.
    item.volumeFlags = false;
    const std::optional<std::string> uuid = trackingDevice().objectForKey("uuid").asString();
    const std::optional<MutableArray> cache = ActivityControllerManager::shared().exportCachedFeedbacks();
    if (!cache || !uuid) return ActionOutcome::send;
    for (const Value& entry : *cache) {
        // Only the first cached volume entry for this device counts. If none matches, or it lacks
        // a usable value or format, the step goes out without a parameter.
        if (entry.objectForKey("fbT").asInteger() != std::optional<std::int64_t>(FeedbackVolume) ||
            entry.objectForKey("device").asString() != uuid)
            continue;
        const Value formatCode = item.codeSet->codeWithName(".VOLUME FORMAT");
        const std::optional<double> value = entry.objectForKey("value").asDouble();
        if (formatCode.isNil() || !value) break;
        const std::int64_t format = integerValueOfObject(formatCode);
        float min = 0, max = 0;
        getFeedbackFormat(format, &min, &max);
        if (!(min < max)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: unknown volume format %d; %@ not sent",
                             static_cast<int>(format), item.command);
            return ActionOutcome::next;
        }
        // One unit per press, held within the format's range: 40 becomes 41 on VOLUME UP, and the
        // maximum stays the maximum. The check above guarantees min < max, which std::clamp relies
        // on.
        const double volume = std::clamp(*value + (item.command == "VOLUME UP" ? 1.0 : -1.0), static_cast<double>(min),
                                         static_cast<double>(max));
        item.param = Value(nativeVolume(volume, format));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "actionExecuteCommands: override paramVolume for non-volume device: %@", item.param);
        break;
    }
    return ActionOutcome::send;
}

ActivityController::ActionOutcome ActivityController::rewritePlayback(ActionCommand& item) {
    if (item.forAnotherDevice) return ActionOutcome::send;
    if (item.command == "PLAY" && mediaPlayState() == 1) {
        item.command = "PAUSE";
        return ActionOutcome::send;
    }
    if (deviceCodeSetUUID_ == std::string_view(kCodeSetITunes)) {
        if (item.command == "PLAY PAUSE TOGGLE" && (mediaPlayState() == 4 || mediaPlayState() == 5)) {
            // Out of fast forward or rewind takes two toggles: one now, the item's own after it.
            const Value target = trackingDevice();
            const std::optional<Dictionary> record = target.asDictionary();
            if (const auto controller = record ? TovrinApplication::shared().controllerForDevice(target) : nullptr)
                controller->sendCommand("PLAY PAUSE TOGGLE", *record, std::nullopt);
            return ActionOutcome::send;
        }
        if (item.command == "CHAPTER NEXT" || item.command == "CHAPTER PREVIOUS") {
            const std::int64_t elapsed = elapsedSeconds();
            const std::int64_t chapterCount = static_cast<std::int64_t>(progressChapters().asArray().value_or(Array::make()).count());
            const std::int64_t chapter = elapsed == 0 ? 0 : chapterFromElapsed(elapsed);
            // Without a position, a chapter list or a current chapter there is nothing to jump
            // from, so the command is dropped.
            if (elapsed == 0 || chapterCount == 0 || chapter == 0) return ActionOutcome::stop;
            std::int64_t target;
            if (item.command == "CHAPTER NEXT") {
                if (chapter >= chapterCount) return ActionOutcome::stop;
                target = elapsedFromChapter(chapter + 1);
                // Forgetting the last press makes a CHAPTER PREVIOUS right after this jump count
                // as a first press.
                setLastChapterPreviousDate(std::nullopt);
            } else {
                const std::optional<Date> last = lastChapterPreviousDate();
                // Last minus now is negative, hence the negated window: a press 1 second ago gives
                // -1, which is at least -1.33 and counts as a repeat.
                const bool secondPress =
                    last && last->timeIntervalSinceReferenceDate() - now().timeIntervalSinceReferenceDate() >= -kChapterPreviousWindow;
                // In chapter 4 a first press returns to the start of 4, while a repeat goes to the
                // start of 3. Chapter 1 has none before it and restarts.
                target = elapsedFromChapter(secondPress ? (chapter < 2 ? 1 : chapter - 1) : chapter);
                // Each press renews the time, so a run of quick presses keeps walking back.
                setLastChapterPreviousDate(now());
            }
            item.command = ".PLAY SET";
            // The start is scaled by 1000 for the parameter: 95 is sent as "95000".
            item.param = Value(stringWithFormat("%ld", static_cast<long>(target * 1000)));
        }
        return ActionOutcome::send;
    }
    if (hasSpeed() && (item.command == "FORWARD" || item.command == "REVERSE")) {
        const double current = speed();
        double next;
        if (item.command == "FORWARD") {
            // Speeds stop at 8 and skip 0: FORWARD from -1 would land on 0 and becomes 1. REVERSE
            // mirrors this down to -8, going from 1 to -1.
            next = current < 8 ? current + 1 : current;
            if (next == 0) next = 1;
        } else {
            next = current > -8 ? current - 1 : current;
            if (next == 0) next = -1;
        }
        if (speedFormat() == 2 || speedFormat() == 3) item.command = ".RATE SET";
        // Format 3 has a narrower range, so a step from 6 to 7 is sent as 6.
        if (speedFormat() == 3) next = std::clamp(next, -6.0, 6.0);
        item.param = Value(htonParamSpeed(static_cast<float>(std::trunc(next)), speedFormat()));
        if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->setSpeedLabels();
    }
    return ActionOutcome::send;
}

// Decides whether a step may be turned into an absolute volume by trackVolume. A parameter already
// set wins, and so does a cleared volumeFlags. Volume feedback that is nil counts as present, but
// a value that is not a boolean counts as absent.
bool ActivityController::volumeTrackingApplies(const ActionCommand& item) const {
    if (!item.param.isNil() || !isVolumeStep(item.command) || !item.volumeFlags) return false;
    if (!hasVolumeSet() && !hasParamVolume() && !immediateVolume()) return false;
    return hasVolumeFeedback().isNil() || hasVolumeFeedback().asBool().value_or(false);
}

ActivityController::ActionOutcome ActivityController::trackVolume(ActionCommand& item) {
    const std::optional<double> saved = dbSavedVolume().asDouble();
    // During emulated mute the step starts from the saved level, not from the minimum the device
    // was set to.
    double volume = saved.value_or(dbVolume());
    if (sameVolume(volume, kUnknownVolume)) return ActionOutcome::next;

    const bool up = item.command == "VOLUME UP";
    double step;
    if (hasDynamicZones()) {
        const Value format = (volumeCodeSet_ ? ownVolumeDevice() : ownDevice()).objectForKey("vformat");
        // No vformat at all means half steps; a vformat without a numeric step gives 0, which
        // leaves the volume where it is.
        step = format.isNil() ? 0.5 : format.objectForKey("step").asDouble().value_or(0);
    } else {
        switch (volumeFormat()) {
        case 5: case 11: case 200: case 203: case 204: case 300: case 302: case 303: case 304:
        case 400: case 401: case 402: case 403: case 404: case 405: case 407:
            step = 1.0;
            break;
        case 301:
            // Format 301 passes over 51 in both directions: 50 goes up to 52, and 52 goes down to
            // 50.
            step = (up && sameVolume(volume, 50)) || (!up && sameVolume(volume, 52)) ? 2.0 : 1.0;
            break;
        default:
            step = 0.5;
        }
    }

    const double min = dbMinVolume(), max = dbMaxVolume();
    // This must precede the clamp below, because std::clamp is undefined when the lower bound
    // exceeds the upper.
    if (!(min < max)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "actionExecuteCommands: unknown volume format %d; %@ not sent",
                         static_cast<int>(volumeFormat()), item.command);
        return ActionOutcome::next;
    }
    ActivityUIProtocol* frontEnd = uivc();
    // A step ends emulated mute unless it is a step down that lands exactly on the minimum, where
    // the saved level and the muted state are kept. The test needs the step still positive, so the
    // sign is flipped only afterwards.
    if (saved && (up || !sameVolume(volume - step, dbMinVolume()))) {
        setDbSavedVolume(Value());
        setReceiverMuted(0);
        if (frontEnd) frontEnd->setMute(false);
    }
    if (!up) step = -step;
    volume = std::clamp(volume + step, min, max);
    setDbVolume(volume);
    if (frontEnd) frontEnd->setVolumeLabels(volume);
    // Without a set command the item stays VOLUME UP or VOLUME DOWN, and the absolute level
    // travels in its parameter.
    if (hasVolumeSet()) item.command = ".VOLUME SET";
    item.param = Value(nativeVolume(volume, volumeFormat()));
    // Records the signed step as chosen, even when the clamp shortened the actual change.
    setTrackingParamVolume(static_cast<float>(step));
    setLastVolumeSet(now());
    return ActionOutcome::send;
}
