// Feedback polling: a repeating timer walks the feedback list in rotation and asks each entry's
// device for the type that waited longest, through the device's command controller. Connect
// commands ("freq" -1) go out once per connection. A controller that never started its loop has
// no timer and costs nothing.
#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// A missing list counts as empty. The lists of sent connect commands and parameters are created at
// the first send, so this is their normal state before it.
bool containsNumber(const std::optional<MutableArray>& list, std::int64_t number) {
    if (!list) return false;
    for (const Value& v : *list)
        if (v.asInteger() == std::optional<std::int64_t>(number)) return true;
    return false;
}

// The same test for texts; an entry that is not a text cannot match.
bool containsText(const std::optional<MutableArray>& list, const std::string& text) {
    if (!list) return false;
    for (const Value& v : *list)
        if (v.asString() == std::optional<std::string>(text)) return true;
    return false;
}

}  // namespace

void ActivityController::startFeedbackLoopImmediateUpdate(bool immediate) {
    // A running timer makes a second start do nothing, including the immediate pass it may ask
    // for.
    if (feedbackTimer_) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "startFeedbackLoopImmediateUpdate %@ (%d)", Value(immediate),
                     static_cast<int>(internalFeedbacks_.count()));
    // A device left from an earlier request would narrow the immediate pass below to that device
    // alone.
    setRole(refreshDevice_, Value());
    // An activity with a behaviour other than 0, or with iTunes as its source, is polled about
    // every 1.33 seconds, the others about three times a second.
    const double interval = (activityBehavior() != 0 || isiTunesSource()) ? 1.33 : 0.33;
    // The controller owns the timer, so a strong pointer in its callback would keep both alive.
    // The controller must itself be held by a shared pointer, or the weak one is empty and the
    // callback does nothing.
    std::weak_ptr<ActivityController> weak = weak_from_this();
    // The timer runs on the loop of the calling thread, or on the main loop if that thread has
    // none.
    RunLoop* loop = RunLoop::current();
    feedbackTimer_ = Timer::scheduledTimer(loop ? *loop : RunLoop::main(), interval, true, [weak](Timer& timer) {
        if (const auto controller = weak.lock()) controller->feedbackTimerFired(&timer);
    });
    if (immediate) pingFeedbackLoop();
}

void ActivityController::stopFeedbackLoop() {
    if (!feedbackTimer_) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "stopFeedbackLoop");
    // The timer is stopped before its pointer is dropped. The empty pointer is then what allows a
    // later start.
    feedbackTimer_->invalidate();
    feedbackTimer_.reset();
}

// The null timer marks a pass made on request: it is limited to the refresh device if one is set.
void ActivityController::pingFeedbackLoop() { feedbackTimerFired(nullptr); }

void ActivityController::feedbackTimerFired(Timer* timer) {
    // A front end without a VR view, or one that does not say, suspends the pass, and the rotation
    // and the refresh device stay as they were. With no front end polling goes on.
    if (ActivityUIProtocol* frontEnd = uivc(); frontEnd && !frontEnd->hasVRView().value_or(false)) return;
    const Date passTime = now();
    const std::size_t count = internalFeedbacks_.count();
    std::size_t start = 0;
    // The starting entry moves on with the passes, so the front of the list does not keep the
    // first chance at a controller that may then be busy. With three entries the passes start at
    // 0, 1 and 2, then at 0 with the counter reset. A list that has shrunk below the counter also
    // restarts at 0.
    if (feedbacksStart_ < static_cast<std::int64_t>(count)) {
        start = static_cast<std::size_t>(feedbacksStart_);
        ++feedbacksStart_;
    } else {
        feedbacksStart_ = 0;
    }
    const Value refresh = refreshDevice();
    const Value receiver = receiverDevice();
    // Sending may reach back into the list (a reply on the spot): walk a snapshot of the entries.
    const Array entries = internalFeedbacks_.copy();
    TovrinApplication& application = TovrinApplication::shared();

    for (std::size_t visit = 0; visit < count; ++visit) {
        const Value item = entries.objectAtIndex((start + visit) % count);
        const Value device = item.objectForKey("device");
        // A pass from the timer visits each entry; one on request visits just the refresh device,
        // or the whole list if none is set.
        if (!timer && !refresh.isNil() && !(device == refresh)) continue;
        if (!device.asDictionary()) continue;
        if (device.objectForKey("method").isNil()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "feedbackTimerFired: skipping a device without a method: %@",
                             device.objectForKey("uuid"));
            continue;
        }
        const Array types = item.objectForKey("types").asArray().value_or(Array::make());

        // The oldest type: the first that never went out, else the earliest "last".
        std::optional<std::size_t> oldest;
        std::optional<Date> oldestDate;
        for (std::size_t i = 0; i < types.count(); ++i) {
            const std::optional<Date> last = types.objectAtIndex(i).objectForKey("last").asDate();
            // A type without a date beats those with one, and the first of them is enough, so the
            // search stops.
            if (!last) {
                oldest = i;
                break;
            }
            // With equal dates the earlier type in the list wins.
            if (!oldestDate || *last < *oldestDate) {
                oldest = i;
                oldestDate = last;
            }
        }

        // The registry lookup is the costly part of a pass: only entries with a due type make it.
        std::shared_ptr<CommandController> controller;
        const Value entryParam = item.objectForKey("param");
        // The entry's own parameter takes precedence; the device's "param1" is used just when the
        // entry has none.
        const std::optional<std::string> param = entryParam.isNil() ? device.objectForKey("param1").asString() : entryParam.asString();
        const Value param2 = item.objectForKey("param2");
        // For these devices regular requests are counted by parameter: one that is already in the
        // controller's list is not asked for again.
        const bool special = device.objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetLutron);

        for (std::size_t i = 0; i < types.count(); ++i) {
            std::optional<MutableDictionary> type = types.objectAtIndex(i).asMutableDictionary();
            if (!type) continue;
            const std::optional<std::int64_t> code = type->objectForKey("fbt").asInteger();
            if (!code) continue;
            const double frequency = type->objectForKey("freq").asDouble().value_or(0);
            const std::optional<Date> last = type->objectForKey("last").asDate();
            // The type is not due yet: with a frequency of 5 and a request 3 seconds ago it waits.
            // Without a date it is due at once. The frequency -1 sets no waiting time, so connect
            // commands are held back by the controller's list instead.
            if (last && passTime.timeIntervalSinceReferenceDate() - last->timeIntervalSinceReferenceDate() < frequency) continue;
            if (!controller) controller = application.controllerForDevice(device);
            // The types of an entry share one device, so without a controller the rest of them are
            // skipped too. The pass goes on with the next entry.
            if (!controller) break;

            bool allowed = true;
            // One rule applies, the first that fits. Connect commands and Lutron parameters are
            // checked against what was already sent. A receiver with status 0 that was asked
            // before is left alone after a cold shutdown; a type that never went out is still
            // allowed.
            if (frequency == -1)
                allowed = !containsNumber(controller->connectCommands(), *code);
            else if (param && special)
                allowed = !containsText(controller->connectParams(), *param);
            else if (last && haveSameUUID(device, receiver) && receiverOnStatus() == 0)
                allowed = !receiverColdShutdown();
            if (!allowed) continue;

            // Connect commands go out whatever their age. Of the other types just the oldest is
            // sent, so an entry makes at most one regular request in a pass.
            if (frequency == -1 || oldest == i) {
                // The entry's "cmd" replaces the feedback type as the command to send; without it
                // the type is its own command.
                const std::int64_t commandCode = item.objectForKey("cmd").asInteger().value_or(*code);
                const std::optional<std::string> name = feedbackCommand(commandCode);
                // A code without a command name or a busy controller sends nothing and leaves no
                // mark, so the type is tried again in a later pass.
                if (name && !controller->isBusy()) {
                    MutableDictionary params = MutableDictionary::make({{"priority", Value(-1)}, {"fbFreq", Value(frequency)}});
                    if (param) params.setObject(Value(*param), "param");
                    if (!param2.isNil()) params.setObject(param2, "param2");
                    controller->sendCommand(*name, *device.asDictionary(), params.copy());
                    if (frequency == -1) {
                        if (!controller->connectCommands()) controller->connectCommands() = MutableArray::make();
                        controller->connectCommands()->addObject(Value(commandCode));
                        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "feedbackTimerFired: sent connect command: %d to %@",
                                         static_cast<int>(commandCode), device.objectForKey("uuid"));
                    } else if (special && param) {
                        if (!controller->connectParams()) controller->connectParams() = MutableArray::make();
                        controller->connectParams()->addObject(Value(*param));
                    }
                    // The date is set after a send and not otherwise. It moves the type to the
                    // back of the queue for the next passes.
                    type->setObject(Value(passTime), "last");
                }
                // A negative status becomes 0 once the receiver's type had its turn, even if a
                // busy controller held the command back. From then on the cold shutdown rule above
                // can apply.
                if (device == receiver && receiverOnStatus() < 0) setReceiverOnStatus(0);
            }
        }
    }
    // A request for one device is good for a single pass; left in place it would narrow the later
    // ones on request.
    setRole(refreshDevice_, Value());
}

// On the controller's loop, which alone writes the roles: they are read in place.
void ActivityController::responseReceived(const Value& device, std::int32_t type) {
    for (const Value& item : internalFeedbacks_) {
        const Value entryDevice = item.objectForKey("device");
        if (!(entryDevice == device)) continue;
        // Replies from the activity's own receiver neither set a date nor trigger a pass while its
        // status is 0.
        if (entryDevice == ownReceiverDevice() && receiverOnStatus() == 0) continue;
        const std::optional<Array> types = item.objectForKey("types").asArray();
        if (!types) return;
        for (const Value& typeValue : *types) {
            std::optional<MutableDictionary> entryType = typeValue.asMutableDictionary();
            if (!entryType || entryType->objectForKey("fbt").asInteger() != std::optional<std::int64_t>(type)) continue;
            // The date must be set before the pass below, or the type just answered could still be
            // the oldest and be asked for again.
            entryType->setObject(Value(now()), "last");
            // The pass on request then goes to this device alone and sends its next due type
            // without waiting for the timer.
            setRole(refreshDevice_, device);
            pingFeedbackLoop();
            // Leaving here also ends the walk over the live list, which the pass may have changed.
            return;
        }
        // The first entry of the device that gets this far decides, even when it does not hold the
        // type.
        return;
    }
}

void ActivityController::addFeedbackType(std::int32_t type, double frequency, const Value& params, const Value& device) {
    // Zero would make the type due in each pass, as no elapsed time is below it. Connect commands
    // use -1, which is let through.
    if (frequency == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "addFeedback: error: missing feedback frequency");
        return;
    }
    if (!device.asDictionary()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "addFeedback: error: refusing to add feedback without a device");
        return;
    }
    appendListedDevice(device, true);
    // Each call makes an entry of its own with one type. It has no "last" date, so the type is due
    // in the next pass that reaches it.
    MutableDictionary entry = MutableDictionary::make(
        {{"types", Value(MutableArray::make({Value(MutableDictionary::make({{"fbt", Value(type)}, {"freq", Value(frequency)}}))}))},
         {"device", device}});
    // Just parameters that are present are stored, because a missing one lets the pass use the
    // device's own.
    if (const Value param = params.objectForKey("param"); !param.isNil()) entry.setObject(param, "param");
    if (const Value param2 = params.objectForKey("param2"); !param2.isNil()) entry.setObject(param2, "param2");
    internalFeedbacks_.addObject(Value(entry));
}

// Every entry of the device goes: a receiver that lost its role must not stay polled through a
// second entry.
void ActivityController::removeFeedbacksForDevice(const Value& device) {
    // Without an identifier there is nothing to compare, so the list stays as it is.
    if (!device.objectForKey("uuid").asString()) return;
    // The entries to keep go into a new list, so nothing is removed from the one being walked. A
    // running pass works on its own snapshot.
    MutableArray kept = MutableArray::make();
    for (const Value& entry : internalFeedbacks_)
        if (!haveSameUUID(entry.objectForKey("device"), device)) kept.addObject(entry);
    internalFeedbacks_ = kept;
}

// One matching type removes the whole entry, along with the other types it holds.
void ActivityController::removeFeedbacksWithType(std::int32_t type) {
    MutableArray kept = MutableArray::make();
    for (const Value& entry : internalFeedbacks_) {
        bool matches = false;
        for (const Value& t : entry.objectForKey("types").asArray().value_or(Array::make()))
            if (t.objectForKey("fbt").asInteger() == std::optional<std::int64_t>(type)) matches = true;
        if (!matches) kept.addObject(entry);
    }
    internalFeedbacks_ = kept;
}

void ActivityController::removeAllFeedbacks() { internalFeedbacks_ = MutableArray::make(); }

void ActivityController::replaceFeedbackAtIndex(std::size_t index, const Value& feedback) {
    // An index past the end or a nil entry is ignored, and the list keeps its length.
    if (index < internalFeedbacks_.count() && !feedback.isNil()) internalFeedbacks_.replaceObjectAtIndex(index, feedback);
}

void ActivityController::resetFeedbackDisplays() {
    for (const Value& item : internalFeedbacks_) {
        std::optional<MutableDictionary> entry = item.asMutableDictionary();
        if (!entry) continue;
        // Just the "displays" key is dropped. Types and their dates stay, so the polling order
        // does not change; the loop below merely logs.
        entry->removeObjectForKey("displays");
        const Value device = entry->objectForKey("device");
        for (const Value& type : entry->arrayForKey("types").value_or(Array::make()))
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "resetFeedbackDisplays: fb = t %@: f %@: d %@ %@: %@", type.objectForKey("fbt"),
                             type.objectForKey("freq"), device.objectForKey("brand"), device.objectForKey("cat"), device.objectForKey("uuid"));
    }
}
