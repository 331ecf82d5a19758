// Held buttons, the repeat timer, tracking sliders and the repeat and shuffle buttons.

#include <algorithm>
#include <cmath>

#include "activities/ActivityController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/FormatNumbers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// How each progress device takes a position; the rest take whole seconds.
enum class PositionForm { JumpMilliseconds, Milliseconds, HoursMinutesSeconds, OppoJSON, Percent, WholePercent, Seconds };

// The comparison is by text, not by pointer, and the first matching row wins, so a code set should
// appear only once. A code set without a row gets whole seconds.
PositionForm positionFormForCodeSet(const std::string& codeSet) {
    struct Row {
        const char* uuid;
        PositionForm form;
    };
    static constexpr Row kRows[] = {
        {kCodeSetDISH, PositionForm::JumpMilliseconds},     // DISH
        {kCodeSetTiVo, PositionForm::Milliseconds},         // TiVo
        {kCodeSetITunes, PositionForm::Milliseconds},         // iTunes
        {kCodeSetAppleTVDACP, PositionForm::Milliseconds},         // Apple TV
        {kCodeSetPlexMediaPlayer, PositionForm::Milliseconds},         // Plex Media Player
        {kCodeSetOppoLines, PositionForm::HoursMinutesSeconds},  // Sonos
        {kCodeSetOppoBinary, PositionForm::HoursMinutesSeconds},
        {kCodeSetOppoUDP2, PositionForm::HoursMinutesSeconds},
        {kCodeSetSonos, PositionForm::HoursMinutesSeconds},
        {kCodeSetOppoJSON, PositionForm::OppoJSON},
        {kCodeSetXBMC, PositionForm::Percent},  // XBMC/Kodi
        {kCodeSetPlexHomeTheater, PositionForm::Percent},  // Plex Home Theater
        {kCodeSetWholePercentPosition, PositionForm::WholePercent},
    };
    for (const Row& row : kRows)
        if (codeSet == row.uuid) return row.form;
    return PositionForm::Seconds;
}

// A formatted position. The second parameter is filled only for relative jumps, where it carries
// the direction.
struct PositionText {
    std::string text;
    std::optional<std::string> param2;
};

// Formats a target in seconds for one kind of player. The caller supplies elapsed for relative
// jumps and percent for players that take a share of the total; the other forms use position
// alone.
PositionText positionText(PositionForm form, double position, std::int64_t elapsed, double percent) {
    // Each unit is cut to a whole number and taken off before the next one is worked out. 3725
    // seconds give 1 hour, then 125 / 60 = 2 minutes, then 5 seconds, written "1:02:05".
    const std::int64_t hours = cutToInteger(position / 60 / 60);
    const std::int64_t minutes = cutToInteger((position - 3600.0 * static_cast<double>(hours)) / 60);
    const std::int64_t seconds = cutToInteger(position - 3600.0 * static_cast<double>(hours) - 60.0 * static_cast<double>(minutes));
    switch (form) {
    case PositionForm::JumpMilliseconds: {
        // A jump is a distance from the current place, not a target. Going from 100 s to 70 s
        // gives "30000" with "17"; going from 70 s to 100 s gives the same distance with "16". The
        // distance is therefore made positive and the direction sent separately.
        const double distance = std::fabs(static_cast<double>(elapsed) - position) * 1000;
        return {stringWithFormat("%ld", cutToInteger(distance)), position < static_cast<double>(elapsed) ? "17" : "16"};
    }
    case PositionForm::Milliseconds: return {stringWithFormat("%ld", cutToInteger(position * 1000)), std::nullopt};
    case PositionForm::HoursMinutesSeconds: return {stringWithFormat("%ld:%02ld:%02ld", hours, minutes, seconds), std::nullopt};
    case PositionForm::OppoJSON:
        return {stringWithFormat("{\"h\":%ld,\"m\":%02ld,\"s\":%02ld}", hours, minutes, seconds), std::nullopt};
    case PositionForm::Percent: return {stringWithFormat("%f", percent), std::nullopt};
    case PositionForm::WholePercent: return {stringWithFormat("%ld", cutToInteger(percent)), std::nullopt};
    case PositionForm::Seconds: break;
    }
    // Seconds breaks out of the switch to here; the fraction is dropped, so 70.9 is sent as "70".
    return {stringWithFormat("%ld", cutToInteger(position)), std::nullopt};
}

// Null for a nil device, so callers can pass a role that is not set and need to test only the
// result before sending.
std::shared_ptr<CommandController> commandControllerFor(const Value& device) {
    return device.isNil() ? nullptr : TovrinApplication::shared().controllerForDevice(device);
}

// Null when the value is not a device record. hasCode accepts that null and answers false, so the
// two can be chained without a check between them.
std::shared_ptr<TovrinCodeSet> codeSetFor(const Value& device) {
    const std::optional<Dictionary> record = device.asDictionary();
    return record ? TovrinApplication::shared().codeSetLookup(*record) : nullptr;
}

bool hasCode(const std::shared_ptr<TovrinCodeSet>& codeSet, std::string_view name) { return codeSet && codeSet->hasCommandName(name); }

// Mode texts for ".MODE SET": HEOS takes repeat and shuffle as two parameters (sent only when both
// have a text), every other player one combined text.
std::optional<Dictionary> modeSetParams(bool heos, std::int64_t repeat, std::int64_t shuffle) {
    if (!heos) return Dictionary::make({{"param", ActivityController::sonosModeStringForMediaShuffleState(shuffle, repeat)}});
    const std::optional<std::string> repeatText = ActivityController::heosModeStringForMediaRepeatState(repeat);
    const std::optional<std::string> shuffleText = ActivityController::heosModeStringForMediaShuffleState(shuffle);
    if (!repeatText || !shuffleText) return std::nullopt;
    return Dictionary::make({{"param", *repeatText}, {"param2", *shuffleText}});
}

}  // namespace

// --- The repeat timer ---

std::shared_ptr<Timer> ActivityController::buttonTimer() const {
    std::shared_ptr<Timer> timer = buttonTimer_.lock();
    return timer && timer->isValid() ? timer : nullptr;
}

// Also resets the remembered interval, so anyone who needs buttonInterval_ to work out the next
// delay must read it before calling this.
void ActivityController::invalidateButtonTimer() {
    if (const std::shared_ptr<Timer> timer = buttonTimer_.lock()) timer->invalidate();
    buttonTimer_.reset();
    buttonInterval_ = 0;
}

// Replaces any running repeat timer, so at most one timer is remembered at a time.
void ActivityController::scheduleButtonTimer(double interval) {
    invalidateButtonTimer();
    // The loop keeps the timer; the timer reaches the controller only while it lives.
    std::weak_ptr<ActivityController> weak = weak_from_this();
    // Without a loop of its own the controller uses the main loop.
    RunLoop& loop = ownerLoop_ ? *ownerLoop_ : RunLoop::main();
    buttonTimer_ = Timer::scheduledTimer(loop, interval * buttonTimeScale_, true, [weak](Timer& timer) {
        if (const std::shared_ptr<ActivityController> controller = weak.lock()) controller->buttonRepeatTimer(timer);
        else timer.invalidate();
    });
    // Set after the timer is created because invalidateButtonTimer cleared it above. The unscaled
    // interval is stored: with a scale of 0.5, an interval of 0.4 waits 0.2 but is remembered as
    // 0.4. Storing the scaled value would apply the scale again at every step of an accelerating
    // button.
    buttonInterval_ = interval;
}

// Starts repeating a held button. The tracked device must have been set before this call, and the
// action stays in the tracking dictionary until release, where each tick reads it.
void ActivityController::buttonStart(const Value& action, double interval) {
    // When handOver takes the call, the lambda repeats it on the controller it is given and this
    // invocation must stop, or the work would be done twice. The arguments are captured by value
    // so that the lambda does not depend on this stack frame. The other actions below open in the
    // same way.
    if (handOver([action, interval](ActivityController& c) { c.buttonStart(action, interval); })) return;
    if (detached()) return;
    // Only a tracked device can end a held button by index: without one the timer would never stop.
    if (trackingDevice().isNil()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextActivity, "buttonStart: no tracked device, not repeating");
        return;
    }
    // Stored before the timer starts, because a tick that finds no tracking dictionary does
    // nothing.
    setTrackingDict(action);
    // A button still held from before would otherwise keep repeating beside the new one.
    scheduleButtonTimer(interval);
}

// One tick of a held button: choose the parameter, choose the command, send it, and for
// accelerating buttons set up a faster timer. The early returns leave the timer running, so a tick
// that cannot send is simply skipped and the next one tries again.
void ActivityController::buttonRepeatTimer(Timer& timer) {
    const Value held = trackingDict();
    if (held.isNil()) return;
    const Value tracked = trackingDevice();
    const std::shared_ptr<CommandController> controller = commandControllerFor(tracked);
    const std::optional<Dictionary> trackedRecord = tracked.asDictionary();
    if (!controller || !trackedRecord) return;
    // While the last command is still waiting and needs no refresh, this tick is dropped, so a
    // slow device does not collect a backlog that would play on after release.
    if (controller->commandPending() && !controller->commandNeedsRefresh()) return;

    // The first source that applies wins: a parameter fixed in the held action, then a volume
    // level stepped from the current one, then the parameter in the device record.
    Value param = held.objectForKey("param1");
    if (param.isNil()) {
        if (trackingParamVolume() != 0) {
            // std::clamp is undefined when its upper bound is below its lower one, so the upper
            // bound is raised to at least the minimum. In format 5, a level of 17.5 with a step of
            // 1 stops at 18, the top of the scale.
            const double volume = std::clamp(dbVolume() + trackingParamVolume(), dbMinVolume(), std::max(dbMinVolume(), dbMaxVolume()));
            // Stored before sending, so the next tick steps on from this level even if the device
            // has not reported back yet.
            setDbVolume(volume);
            if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->setVolumeLabels(volume);
            // The label shows the normalised level while the command carries the native one: 18 in
            // format 5 goes out as 100.
            const float native = htonVolume(static_cast<float>(volume), volumeFormat());
            param = Value(deviceNativeFormatString(native, volumeFormat()));
        } else {
            param = device().objectForKey("param1");
        }
    }

    std::string command = held.objectForKey("command").asString().value_or("");
    if (command.empty()) return;
    const Value volumeFeedback = hasVolumeFeedback();
    // Up and down become an absolute level only if the device can set one and volume feedback has
    // not been ruled out. A missing setting counts as yes; false or a value that is not a boolean
    // counts as no, and the plain up or down command is kept.
    if (hasVolumeSet() && (volumeFeedback.isNil() || volumeFeedback.asBool().value_or(false)) &&
        (command == "VOLUME UP" || command == "VOLUME DOWN"))
        command = ".VOLUME SET";

    MutableDictionary params = MutableDictionary::make();
    if (!param.isNil()) params.setObject(param, "param");
    // Only values that exist are copied, so the command does not receive empty parameters.
    for (const char* key : {"param2", "param3"})
        if (const Value extra = held.objectForKey(key); !extra.isNil()) params.setObject(extra, key);

    // A repeat value of -2 marks an accelerating button. It sends a separate command on each tick,
    // with no refresh, and reschedules itself below. Any other value, or none, keeps the fixed
    // interval and refreshes the running command.
    const bool faster = held.objectForKey("repeat").asInteger().value_or(0) == -2;
    // A refresh with nothing held (or a send that failed, logged by the controller) names no entry:
    // the release then ends whatever the last press left.
    const CommandController::SendResult sent =
        controller->sendCommand(command, *trackedRecord, {.repeat = faster ? 0.0 : -1.0, .refresh = !faster}, Dictionary(params));
    // Kept for the release, where actionButtonEnd passes it to endRepeat. A send without an index
    // leaves the previous one in place.
    if (sent.index) setTrackingCmd(sent.index);

    if (faster) {
        // Each tick shortens the next interval, down to what the device can take.
        const double next = nextRepeatInterval(buttonInterval_, controller->controllerType(), -2);
        // scheduleButtonTimer stops only the timer remembered in buttonTimer_, so the one that is
        // firing is stopped explicitly. The next interval had to be worked out before this,
        // because rescheduling clears buttonInterval_.
        timer.invalidate();
        scheduleButtonTimer(next);
    }
}

// --- Release ---

void ActivityController::actionButtonEnd(const Value& button) {
    if (handOver([button](ActivityController& c) { c.actionButtonEnd(button); })) return;
    const Value tracked = trackingDevice();
    // A button with a prefix leaves the tracked device and action in place; only the timer is
    // stopped for it.
    if (!tracked.isNil() && button.objectForKey("prefix").isNil()) {
        // Both a controller and a command index are needed to end the repeat at the device. The
        // tracking state is cleared even when one of them is missing, so the next press starts
        // fresh.
        if (const std::shared_ptr<CommandController> controller = commandControllerFor(tracked); controller && trackingCmd())
            controller->endRepeat(*trackingCmd());
        setTrackingDevice(Value());
        setTrackingDict(Value());
        setTrackingParamVolume(0);
    }
    // Outside the condition on purpose: whatever was tracked, no repeat timer may outlive the
    // release.
    invalidateButtonTimer();
}

// Release by position in the button array, for callers that do not hold the button itself.
void ActivityController::actionButtonEndIndex(std::int64_t index) {
    if (handOver([index](ActivityController& c) { c.actionButtonEndIndex(index); })) return;
    if (trackingDevice().isNil()) return;
    const Array buttons = buttonArray();
    const bool inRange = index >= 0 && static_cast<std::size_t>(index) < buttons.count();
    // An index outside the array must still end the held command, so an empty button is passed on
    // instead of returning here.
    actionButtonEnd(inRange ? buttons.objectAtIndex(static_cast<std::size_t>(index)) : Value());
}

// --- Repeat and shuffle ---

void ActivityController::actionRepeatButton() {
    if (handOver([](ActivityController& c) { c.actionRepeatButton(); })) return;
    const Value primary = device();
    const std::optional<Dictionary> primaryRecord = primary.asDictionary();
    const std::shared_ptr<CommandController> controller = commandControllerFor(primary);
    const std::shared_ptr<TovrinCodeSet> codeSet = codeSetFor(primary);
    const std::int64_t current = mediaRepeatState();
    std::int64_t next;

    if (hasCode(codeSet, "REPEAT TOGGLE")) {
        if (controller && primaryRecord) controller->sendCommand("REPEAT TOGGLE", *primaryRecord, std::nullopt);
        // After a toggle the new mode is generally not known here, so the current one is reported
        // again unless the case below applies.
        next = current;
        // This player's toggle steps through all three modes; the others only report back.
        if (brand() == "VideoLAN" && cat() == "VLC" && current >= 0 && current <= 2) next = (current + 1) % 3;
    } else {
        // Steps 0, 1, 2 and back to 0; any value above 2 also returns to 0.
        next = current <= 1 ? current + 1 : 0;
        if (hasModeSet()) {
            // Repeat one is left out of the cycle for players set through ".MODE SET", so the
            // button alternates between off and all: from 1, the 2 computed above becomes 0.
            if (next > 1) next = 0;
            // The mode command sets repeat and shuffle together, so the current shuffle state goes
            // along to keep it unchanged.
            const std::optional<Dictionary> params = modeSetParams(deviceCodeSetUUID() == kCodeSetHEOS, next, mediaShuffleState());
            if (params && controller && primaryRecord) controller->sendCommand(".MODE SET", *primaryRecord, params);
        } else {
            std::string command = next == 1 ? "REPEAT ALL" : next == 2 ? "REPEAT ONE" : "REPEAT OFF";
            // The variant for the current input is used only if the code set contains it. With a
            // prefix of "USB", "REPEAT ALL" becomes "USB REPEAT ALL" where that command exists and
            // stays plain otherwise.
            if (const std::optional<std::string> prefix = inputPrefix()) {
                const std::string prefixed = *prefix + " " + command;
                if (hasCode(codeSet, prefixed)) command = prefixed;
            }
            if (controller && primaryRecord) controller->sendCommand(command, *primaryRecord, std::nullopt);
        }
    }
    // Front ends show the new mode before the device confirms it.
    incomingFeedback(FeedbackRepeatState, Value(next), primary, Value());
}

// Switches shuffle over, by the combined mode command if the player has one and by single commands
// otherwise.
void ActivityController::actionShuffleButton() {
    if (handOver([](ActivityController& c) { c.actionShuffleButton(); })) return;
    const Value primary = device();
    const std::optional<Dictionary> primaryRecord = primary.asDictionary();
    const std::shared_ptr<CommandController> controller = commandControllerFor(primary);
    const std::int64_t current = mediaShuffleState();
    // Any state other than 0 counts as on, so the result is always 0 or 1, the two values that the
    // HEOS mode texts cover.
    const std::int64_t next = current == 0 ? 1 : 0;

    if (hasModeSet()) {
        // The current repeat mode is passed along because this command sets both. On HEOS, a
        // repeat state without a text means that nothing is sent.
        const std::optional<Dictionary> params = modeSetParams(deviceCodeSetUUID() == kCodeSetHEOS, mediaRepeatState(), next);
        if (params && controller && primaryRecord) controller->sendCommand(".MODE SET", *primaryRecord, params);
    } else {
        // The presence of "SHUFFLE ON" decides between separate on and off commands and a single
        // toggle. The separate ones are preferred because they name the wanted state instead of
        // depending on the one the device is in.
        const char* command = hasCode(deviceCodeSet(), "SHUFFLE ON") ? (current != 0 ? "SHUFFLE OFF" : "SHUFFLE ON") : "SHUFFLE TOGGLE";
        if (controller && primaryRecord) controller->sendCommand(command, *primaryRecord, std::nullopt);
    }
    incomingFeedback(FeedbackShuffleState, Value(next), primary, Value());
}

// --- Volume slider ---

double ActivityController::dbMinVolume() const {
    if (hasDynamicZones()) {
        // The owner is chosen by the same test as the target in actionTrackingCommitVolume, so the
        // range belongs to the device that receives the level.
        const Value owner = volumeCodeSet() ? volumeDevice() : device();
        return owner.objectForKey("vformat").objectForKey("min").asDouble().value_or(0);
    }
    float min = 0;
    getFeedbackFormat(volumeFormat(), &min, nullptr);
    return min;
}

// Upper end, found in the same way as dbMinVolume. An unknown format makes both ends 0, which pins
// a held volume button to 0.
double ActivityController::dbMaxVolume() const {
    if (hasDynamicZones()) {
        const Value owner = volumeCodeSet() ? volumeDevice() : device();
        return owner.objectForKey("vformat").objectForKey("max").asDouble().value_or(0);
    }
    float max = 0;
    getFeedbackFormat(volumeFormat(), nullptr, &max);
    return max;
}

// Called while the slider moves; it only stores the level, and the device hears of it in
// actionTrackingCommitVolume.
void ActivityController::actionTrackingUpdateVolume(double volume) {
    if (handOver([volume](ActivityController& c) { c.actionTrackingUpdateVolume(volume); })) return;
    // A saved volume exists while the receiver is muted. The slider then changes the level to come
    // back to and leaves the current one alone.
    if (!dbSavedVolume().isNil()) setDbSavedVolume(Value(volume));
    else setDbVolume(volume);
}

// Sends the level the slider was left at and, if a saved level was in use, ends the mute.
void ActivityController::actionTrackingCommitVolume() {
    if (handOver([](ActivityController& c) { c.actionTrackingCommitVolume(); })) return;
    const Value saved = dbSavedVolume();
    // The saved level takes precedence because actionTrackingUpdateVolume wrote the slider's value
    // there. If it is not a number, the current level is used.
    const double volume = saved.isNil() ? dbVolume() : saved.asDouble().value_or(dbVolume());
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "actionTrackingCommitVolume: %f", volume);

    // Decides the target device and its code set together; mixing the two roles would send one
    // device a code meant for the other.
    const bool viaVolumeDevice = volumeCodeSet() != nullptr;
    const Value target = viaVolumeDevice ? volumeDevice() : device();
    const std::shared_ptr<TovrinCodeSet> codeSet = viaVolumeDevice ? volumeCodeSet() : deviceCodeSet();
    // The slider works on the normalised scale, so the level is converted first: 100 in format 302
    // goes out as 256.
    const float native = htonVolume(static_cast<float>(volume), volumeFormat());
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "actionTrackingCommitVolume: EXPLICIT VOLUME SET %f", native);
    const std::string param = deviceNativeFormatString(native, volumeFormat());

    // No front end counts as not visible, and the command below is then not sent.
    const std::optional<bool> shown = uivc() ? uivc()->visible() : std::nullopt;
    const std::shared_ptr<CommandController> controller = commandControllerFor(target);
    const Value code = codeSet ? codeSet->codeWithName(".VOLUME SET") : Value();
    // -1000 dB stands for "no volume known yet": setting the device to it would jump to silence.
    if (volume <= -1000.0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextActivity, "actionTrackingCommitVolume: no volume known, nothing sent");
    } else if (shown.value_or(false) && controller && !code.isNil()) {
        // The code was looked up beforehand, so this branch runs only when the code set has
        // ".VOLUME SET"; the level fills its "param".
        controller->sendRawCommand(code, Value(), Value(), std::string("SET VOLUME"), target.asDictionary(), {},
                                   Dictionary::make({{"param", param}}));
    }

    // Dropping the saved level makes later slider moves act on the current volume again, so the
    // mute flag and the front end's mute display have to be cleared with it.
    if (!saved.isNil()) {
        setDbSavedVolume(Value());
        setReceiverMuted(0);
        if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->setMute(false);
    }
    setLastVolumeSet(now());
}

// --- Position slider ---

void ActivityController::actionTrackingUpdateElapsedSliderValue(float seconds) {
    if (handOver([seconds](ActivityController& c) { c.actionTrackingUpdateElapsedSliderValue(seconds); })) return;
    setElapsedSliderValue(seconds);
}

// Sends the stored slider position to the device that reports progress, in the form its code set
// expects. That device may be the primary one or the shadow or guide device, and the role decides
// how the command is sent.
void ActivityController::actionTrackingCommitElapsedSliderValue() {
    if (handOver([](ActivityController& c) { c.actionTrackingCommitElapsedSliderValue(); })) return;
    const Value progress = progressDevice();
    const Value primary = device(), shadow = shadowDevice(), guide = guideDevice();
    const double position = elapsedSliderValue();
    const std::int64_t elapsed = elapsedSeconds();
    const std::int64_t total = totalSeconds();
    // Guards against dividing by an unknown length of 0. Position 90 of 360 gives 25, which
    // positionText writes as "25.000000" or "25" depending on the form.
    const double percent = total != 0 ? position / static_cast<double>(total) * 100 : 0;
    // The records have no address of their own here: the pointers only tell which roles are set.
    const auto presence = [](const Value& record, const Value& field) { return record.isNil() ? nullptr : static_cast<const void*>(&field); };
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDevice, "changeElapsedProgress: REPOSITION %f - %ld - device:%p shadow:%p guide:%p",
                     std::floor(position), elapsed, presence(primary, device_), presence(progress, progressDevice_),
                     presence(guide, guideDevice_));

    const std::optional<Dictionary> progressRecord = progress.asDictionary();
    // Without a record there is nothing to address; the request was logged above all the same.
    if (!progressRecord) return;
    const std::shared_ptr<CommandController> controller = commandControllerFor(progress);
    if (!controller) return;
    const PositionText text =
        positionText(positionFormForCodeSet(progress.objectForKey("codesetuuid").asString().value_or("")), position, elapsed, percent);

    // For the primary device the code comes from its own code set, and a missing ".PLAY SET" is
    // logged and ends the call. The primary role is tested first, so it wins when the same record
    // also serves as shadow or guide.
    if (progress == primary) {
        const Value code = deviceCodeSet() ? deviceCodeSet()->codeWithName(".PLAY SET") : Value();
        if (code.isNil()) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDevice, "changeElapsedProgress: no .PLAY SET code");
            return;
        }
        MutableDictionary params = MutableDictionary::make({{"param", text.text}});
        // Present only for relative jumps, where it gives the direction.
        if (text.param2) params.setObject(Value(*text.param2), "param2");
        controller->sendRawCommand(code, Value(), Value(), std::string("SET ELAPSED"), progressRecord, {}, Dictionary(params));
    } else if (progress == shadow || progress == guide) {
        controller->sendCommand(".PLAY SET", *progressRecord, Dictionary::make({{"param", text.text}}));
    }
}
