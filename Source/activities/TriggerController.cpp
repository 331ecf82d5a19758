// The trigger controller's records: reload, editing, running a trigger, notifications, threads.
#include "activities/TriggerController.h"

#include <cmath>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranulePersisting.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/WallClockTimer.h"

namespace {

// Looked up in the array being edited, not in a snapshot read before: another change may have been
// published in between.
std::optional<std::size_t> indexOfTrigger(const MutableArray& triggers, const std::string& uuid) {
    // Linear search where the first match wins. Records whose uuid is missing or not a string are
    // skipped. The index holds only until the array is next changed, so callers use it at once.
    for (std::size_t index = 0; index < triggers.count(); ++index)
        if (const std::string* found = triggers.objectAtIndex(index).objectForKey("uuid").stringPointer(); found && *found == uuid)
            return index;
    return std::nullopt;
}

// A setting that is missing or not an array counts as an empty list, so callers can loop over the
// result without a check.
Array configuredTriggers() {
    const auto stored = TovrinConfiguration::shared().triggersArray().asArray();
    return stored ? *stored : Array::make();
}

}  // namespace

TriggerController::TriggerController() : ownerLoop_(RunLoop::main()) {
    // Registered before the first load, so that a change published after that load is not missed.
    registerForNotifications();
    triggersChanged();
}

// Observers go first so that no new notifications are asked for. Dropping alive_ then makes the
// weak pointers in blocks still queued on the owner loop fail to lock, and those blocks return
// without touching this object.
TriggerController::~TriggerController() {
    for (const ObserverToken& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    alive_.reset();
    if (wallClockTimer_) wallClockTimer_->invalidate();
    if (watchDeviceTimer_) watchDeviceTimer_->invalidate();
    if (commandParser_) commandParser_->detach();
}

// --- Threads ---

bool TriggerController::handOver(std::function<void(TriggerController&)> work) {
    // False means the caller is already on the owner loop and must carry on itself. True means the
    // work was queued and the caller must return at once, or it would be done twice. Methods queue
    // a call to themselves, which gets false here the second time round.
    if (ownerLoop_.isCurrent()) return false;
    ownerLoop_.perform([alive = std::weak_ptr<int>(alive_), this, work = std::move(work)] {
        if (alive.lock()) work(*this);
    });
    return true;
}

// --- Notifications ---

void TriggerController::registerForNotifications() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserverForName("TovrinConfigDidChangeNotification", nullptr, nullptr,
                                                   [alive = std::weak_ptr<int>(alive_), this](const Notification& note) {
                                                       if (alive.lock()) tovrinConfigDidChangeNotification(note);
                                                   }));
}

void TriggerController::tovrinConfigDidChangeNotification(const Notification& notification) {
    // A notification that names no granules says nothing about triggers and is ignored.
    const auto granules = notification.userInfo.objectForKey(TovrinConfigDidChangeUserInfoItemGranules).asArray();
    if (!granules || granules->empty()) return;
    for (const Value& granule : *granules) {
        // One trigger granule is enough: the reload reads the whole list, so looking further would
        // only repeat it.
        if (TovrinGranule::isTriggerGranule(granule)) {
            triggersChanged();
            return;
        }
    }
}

void TriggerController::tovrinDataInstalled() {
    // Merges bursts. exchange returns the old value, so the first call sees false and queues a
    // reload, while later calls see true and return. Three calls before the loop gets to the block
    // give one reload.
    if (reloadQueued_.exchange(true)) return;
    ownerLoop_.perform([alive = std::weak_ptr<int>(alive_), this] {
        if (!alive.lock()) return;
        // Cleared before the reload, not after: data installed while triggersChanged is running
        // then queues another pass instead of being dropped.
        reloadQueued_ = false;
        triggersChanged();
    });
}

void TriggerController::clockDidChange() {
    if (handOver([](TriggerController& c) { c.clockDidChange(); })) return;
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "System clock changed");
    // A full reload drops the timer of each time trigger with a uuid and installs it again, this
    // time under the new clock.
    triggersChanged();
}

// --- Role ---

bool TriggerController::isTriggerAgent() {
    if (TovrinApplication::shared().tovrinWebBackend()) return true;
    const std::uint64_t state = TovrinGranulePersisting::pairState();
    // With no web backend the pair state decides: 1 and 2 are not the agent, while any other
    // value, such as 0 or 3, is.
    return state != 1 && state != 2;
}

// --- Reload ---

void TriggerController::triggersChanged() {
    if (handOver([](TriggerController& c) { c.triggersChanged(); })) return;
    // Tested after the hand-over, so a reload queued before triggers were disabled still stops
    // here.
    if (disabled()) return;
    const Array triggers = configuredTriggers();
    std::vector<Value> watch;
    std::set<std::string> scheduled;
    // When this process is not the agent, watch and scheduled stay empty. The sweeps below then
    // remove every timer, and rebuildWatch receives an empty list.
    if (isTriggerAgent()) {
        for (const Value& trigger : triggers) {
            const std::optional<std::string> type = trigger.objectForKey("type").asString();
            if (type == "device") {
                addWatchedDevice(trigger, watch);
            } else if (type == "time") {
                // Being in this set is what keeps an entry alive through the two sweeps further
                // down.
                if (const auto uuid = trigger.objectForKey("uuid").asString()) scheduled.insert(*uuid);
                // Its old timer goes: a changed record is armed from scratch.
                if (const auto uuid = trigger.objectForKey("uuid").asString()) timerMap_.erase(*uuid);
                installTimeTriggerLocked(trigger);
            }
        }
        // Adds devices that are watched whether or not a trigger names them, skipping uuids
        // already present. If watch holds A and B and the setting lists B and C, the result is A,
        // B, C.
        if (const auto always = TovrinConfiguration::shared().alwaysWatchDevices().asArray()) {
            for (const Value& device : *always) {
                const Value uuid = device.objectForKey("uuid");
                bool listed = false;
                for (const Value& watched : watch) listed = listed || watched.objectForKey("uuid") == uuid;
                if (!listed) watch.push_back(device);
            }
        }
    }
    // A deleted record, one that is no longer a time trigger, or a process that stopped being a
    // trigger agent leaves no timer behind.
    for (auto entry = timerMap_.begin(); entry != timerMap_.end();)
        entry = scheduled.count(entry->first) ? std::next(entry) : timerMap_.erase(entry);
    // Unlike the timers, entries here survive a reload as long as their trigger is still a time
    // trigger.
    for (auto entry = lastFired_.begin(); entry != lastFired_.end();)
        entry = scheduled.count(entry->first) ? std::next(entry) : lastFired_.erase(entry);
    // Comes after the sweep, once timerMap_ holds its final set of timers.
    armWake();
    // Read before the move below, after which the vector's size can't be relied on.
    const std::size_t watched = watch.size();
    rebuildWatch(std::move(watch));
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "triggersChanged: %d triggers, %d devices", static_cast<int>(triggers.count()),
                     static_cast<int>(watched));
}

void TriggerController::disableTriggers() {
    // Set on the calling thread before the hand-over, so reloads already waiting in the queue see
    // it too.
    disabled_ = true;
    if (handOver([](TriggerController& c) { c.disableTriggers(); })) return;
    uninstallTimers();
    watching_ = false;
    stopWatchTimer();
}

// Runs directly on the calling thread, without a hand-over. disabled_ is left as it is, so a
// disabled controller stays disabled.
void TriggerController::resetForTesting() {
    timerMap_.clear();
    lastFired_.clear();
    armWake();
    matches_.reset();
    statusPollingIndex_ = 0;
    watching_ = false;
    stopWatchTimer();
    devices_.clear();
    publishDevices();
}

// --- Editing ---

Value TriggerController::triggerWithUUID(std::string_view uuid) {
    for (const Value& trigger : configuredTriggers())
        if (const std::string* found = trigger.objectForKey("uuid").stringPointer(); found && *found == uuid) return trigger;
    return Value();
}

void TriggerController::editTriggers(const std::function<bool(MutableArray&)>& edit) {
    // On the main loop only, so that two edits never start from the same array.
    MutableArray triggers = configuredTriggers().mutableCopy();
    // The edit works on a copy, and its result decides whether that copy is stored; returning
    // false leaves the configuration as it was.
    if (edit(triggers)) TovrinConfiguration::shared().updateTriggers(triggers);
}

void TriggerController::updateOrInsertTrigger(const Value& trigger) {
    // Deep copy, because the block runs later and must not see changes the caller makes to the
    // record meanwhile.
    if (handOver([trigger = trigger.deepCopy()](TriggerController& c) { c.updateOrInsertTrigger(trigger); })) return;
    const std::optional<std::string> uuid = trigger.objectForKey("uuid").asString();
    if (!trigger.asDictionary() || !uuid || uuid->empty()) {
        // Such a record could never be found again to be changed or deleted.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "updateOrInsertTrigger: refusing a trigger without uuid: %@", trigger);
        return;
    }
    editTriggers([&](MutableArray& triggers) {
        // A known uuid keeps its position: with a, b, c stored, updating b replaces index 1, while
        // a new d is appended at index 3.
        if (const auto index = indexOfTrigger(triggers, *uuid)) {
            triggers.replaceObjectAtIndex(*index, trigger);
        } else {
            triggers.addObject(trigger);
        }
        return true;
    });
}

void TriggerController::deleteTrigger(const Value& trigger) {
    if (handOver([trigger = trigger.deepCopy()](TriggerController& c) { c.deleteTrigger(trigger); })) return;
    const std::string uuid = trigger.objectForKey("uuid").asString().value_or("");
    editTriggers([&](MutableArray& triggers) {
        // Only the uuid is compared, so the other fields may be out of date. With no match the
        // list is written back unchanged.
        if (const auto index = indexOfTrigger(triggers, uuid)) triggers.removeObjectAtIndex(*index);
        return true;
    });
}

// Nothing runs here. The request becomes a one-time trigger with a fresh uuid, stored in the
// configuration like any other record.
void TriggerController::runActivityWithUUID(std::string_view activityUUID, double afterDelay, bool setActivityMode) {
    if (activityUUID.empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "runActivityWithUUID: no activity given");
        return;
    }
    // NaN and infinity become 0, so the date stays usable. A negative delay passes through and
    // gives a date in the past. The date is worked out before any hand-over, so waiting in the
    // queue does not push it back.
    const double delay = std::isfinite(afterDelay) ? afterDelay : 0.0;
    updateOrInsertTrigger(Value(Dictionary::make({{"uuid", stringWithUUID()},
                                                  {"type", "time"},
                                                  {"runuuid", activityUUID},
                                                  {"runmode", setActivityMode},
                                                  {"once", true},
                                                  {"date", now().dateByAddingTimeInterval(delay)}})));
}

// --- Running ---

void TriggerController::triggerMatched(const Value& trigger) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "triggerMatched: matched trigger %@", trigger);
    Value actions = trigger.objectForKey("actions");
    // A non-empty runuuid wins over the record's own actions, which are replaced by a single
    // command. With runuuid X and runmode true, the list becomes one entry holding both; without a
    // runmode the key is left out.
    if (const std::optional<std::string> run = trigger.objectForKey("runuuid").asString(); run && !run->empty()) {
        MutableDictionary action = MutableDictionary::make({{"runuuid", *run}});
        if (const Value mode = trigger.objectForKey("runmode"); !mode.isNil()) action.setObject(mode, "runmode");
        actions = Value(Array::make({Value(action.copy())}));
    }
    const std::string key = trigger.objectForKey("uuid").asString().value_or("");
    if (key.empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "triggerMatched: missing UUID for trigger %@", trigger);
        return;
    }
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    // The trigger's uuid is the key, so a repeated match finds the controller from an earlier one,
    // if the manager still has it, instead of adding another.
    std::shared_ptr<ActivityController> controller = manager.headlessManagedActivityControllerForKey(key);
    if (controller) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "triggerMatched: reusing activity controller for trigger %@", trigger);
    } else {
        controller = manager.addHeadlessManagedActivityControllerWithCommandArray(actions, key);
        if (!controller) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "triggerMatched: unable to get activity controller for trigger %@", trigger);
            return;
        }
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "triggerMatched: added activity controller for trigger %@", trigger);
    }
    // A keypad press holds its commands until the release comes.
    const auto tracking = trigger.objectForKey("fb").asInteger() == FeedbackButtonPress ? ActivityController::ActionTracking::on
                                                                                         : ActivityController::ActionTracking::off;
    // The actions are passed again even to a reused controller, so it gets those of the record
    // matched now, which may have been edited since the controller was added.
    controller->actionExecuteCommands(actions, Value(Dictionary::make({{"skipConfirmation", true}, {"actionSource", 1}})), tracking);
}
