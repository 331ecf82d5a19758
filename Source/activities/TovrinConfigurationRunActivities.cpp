// Running activities: the configuration walks an activity's action lists and queues every device
// command on its device's command controller; the controllers do all waiting.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "activities/ActivityAnalytics.h"
#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "activities/DeviceAnalytics.h"
#include "foundation/FormatNumbers.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "devices/CommandController.h"
#include "foundation/BlockHelper.h"
#include "foundation/DebugBreak.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "config/ManifestParser.h"
#include "net/HomeNetwork.h"
#include "net/URL.h"
#include "net/URLConnectionQueue.h"
#include "platform/Date.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadHelpers.h"

namespace {

constexpr std::int64_t kAgentActivityRequestEvent = 102;
// Seconds. Only an estimate above this is handed to the agent; exactly 2.0 still runs here.
constexpr double kHandOffDuration = 2.0;
// Seconds added to the estimated delays when a headless run reserves its controller.
constexpr double kHeadlessHold = 5.0;
// Seconds allowed after a command to either GC gateway type, in place of the device's own
// interval.
constexpr double kIRGatewayGap = 0.33;
constexpr double kDefaultGap = 0.2;
constexpr double kURLTimeout = 4.0;
constexpr std::uint64_t kURLRetries = 4;

// type_identity_t keeps the format out of template deduction, so Args come from the arguments
// alone and the format is checked against them.
template <typename... Args>
void logRun(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, format, args...);
}

// A missing or non-text uuid gives "". Two records without one therefore compare equal, so callers
// test that the records exist before comparing.
std::string uuidOf(const Value& record) { return record.objectForKey("uuid").asString().value_or(""); }

std::int64_t integerOf(const Value& value) { return integerValueOfObject(value); }

// Accepts a number or a text that starts with one, so "0.5" gives 0.5. Anything else counts as 0,
// which callers cannot tell from a real zero.
double doubleOf(const Value& value) {
    if (std::optional<double> number = value.asDouble()) return *number;
    if (std::optional<std::string> text = value.asString()) return scanLeadingFloat(*text).value_or(0.0f);
    return 0;
}

// A value that is not a bool is true when its integer is not 0, so flags stored as 1 or 0 work
// too.
bool boolOf(const Value& value) {
    if (std::optional<bool> flag = value.asBool()) return *flag;
    return integerOf(value) != 0;
}

bool isScene(const Value& activity) { return activity.objectForKey("type").asString() == std::optional<std::string>("scene"); }
bool isOff(const Value& activity) { return activity.objectForKey("type").asString() == std::optional<std::string>("off"); }

// The action parameters as a mutable copy (a new dictionary for none) with "skipConfirmation" set.
MutableDictionary paramsSkippingConfirmation(const Value& actionParams) {
    MutableDictionary params = MutableDictionary::make();
    // Works on a copy, so the caller's dictionary does not gain the key.
    if (const auto given = actionParams.asDictionary()) params = given->mutableCopy();
    params.setObject(true, "skipConfirmation");
    return params;
}

// Changes of the room's current activity are saved and announced here, in order, after the run
// that made them has queued its commands: no save or announcement sits on the way to a device.
DispatchQueue& recordQueue() {
    static DispatchQueue queue("com.tovrin.currentActivity");
    return queue;
}

// Granules already applied to the published document: saved, told to the sync peers (and, for the
// current activity, announced) once the run that made them has queued its commands.
void persistAfterRun(const Array& granules, const std::string& activityUUID, const Value& state, const std::string& roomUUID,
                     bool currentActivityChanged) {
    // The run is itself on the main thread, so this step waits for it to finish. The save then
    // leaves the main thread for the record queue, and the notification comes back to it.
    // Everything is captured by value, because the caller has returned by then.
    BlockHelper::mainQueueBlock(
        [granules, activityUUID, state, roomUUID, currentActivityChanged] {
            recordQueue().async([granules, activityUUID, state, roomUUID, currentActivityChanged] {
                // Saved before the sync peers and observers hear of it, so neither is told of a
                // change that has not been handed on for saving.
                ConfigurationGranules::current().persistAndAnnounceItemGranules(granules);
                ConfigurationSyncHost::current().activityStateChanged(activityUUID, state, roomUUID);
                if (!currentActivityChanged) return;
                BlockHelper::mainQueueBlock(
                    [] { NotificationCenter::defaultCenter().postNotificationName(TovrinCurrentActivityDidChangeNotification); });
            });
        },
        0.0);
}

}  // namespace

// --- Algorithm: running by identifier ----------------------------------------------------------

void TovrinConfiguration::runActivityUUID(std::string_view uuid, const Value& actionParams, bool topLevel) {
    // executingActivities_ is read and changed without a lock, which holds only while all runs
    // start on the main thread.
    if (!isMainThread()) {
        logRun("*** runActivityUUID must be called on the main thread ***");
        DebugBreak::debugBreak();
    }
    if (uuid.empty()) return logRun("runActivityUUID: missing activity UUID");

    // Guards against activities that run each other. If A runs B and B runs A, the list goes from
    // [A] to [A, B], and the second A is found in it and refused; otherwise the two would call
    // each other without end.
    if (topLevel) {
        executingActivities_ = MutableArray::make({Value(uuid)});
    } else {
        if (!executingActivities_) executingActivities_ = MutableArray::make();
        if (executingActivities_->containsObject(Value(uuid))) {
            return logRun("runActivityUUID: aborting recursive activity execution: %@", std::string(uuid));
        }
        executingActivities_->addObject(Value(uuid));
    }

    const Value activity = activityByUUID(uuid);
    if (!activity) return logRun("runActivityUUID: missing activity with UUID %@", std::string(uuid));

    Value params = actionParams;
    const bool skip = boolOf(actionParams.objectForKey("skipConfirmation"));
    // Only a top-level run outside the agent may ask the user. In other cases "skipConfirmation"
    // is put into the parameters, so what this run starts does not ask either.
    const bool mayConfirm = !skip && topLevel && !TovrinApplication::shared().isTovrinAgent();
    if (!skip && !mayConfirm) params = Value(paramsSkippingConfirmation(actionParams).copy());

    if (mayConfirm && boolOf(activity.objectForKey("confirm"))) {
        const std::string name = activity.objectForKey("name").asString().value_or("");
        std::string message;
        if (activity.objectForKey("toggle")) {
            // Names the change to come, so it reads the state before the run: a mode that is on
            // asks to be deactivated.
            message = activityToggleState(activity) ? "Deactivate the " + name + " mode?" : "Activate the " + name + " mode?";
        } else if (isOff(activity)) {
            message = "Turn the system off?";
        } else {
            message = "Start the " + name + " activity?";
        }
        // A value cannot carry a callback: the confirming button names the run, which the host
        // starts again with "skipConfirmation" when the user chooses it.
        const Dictionary confirmAction = Dictionary::make({{"runuuid", uuid}, {"topLevel", topLevel}});
        const Array buttons = Array::make({Dictionary::make({{"message", "Confirm"}, {"type", 2}, {"action", confirmAction}}),
                                           Dictionary::make({{"message", "Cancel"}, {"type", 3}})});
        TovrinApplication::shared().showActionSheetButtons(buttons, message, "Confirmation");
        // Nothing has been queued at this point; the run begins only when it is started again
        // after the user confirms.
        return;
    }

    startActivity(activity, params, topLevel);
    // Only the top-level run clears the list. A nested run that did so would take the recursion
    // guard from the actions still to come in its parents.
    if (topLevel) executingActivities_.reset();
}

// --- Algorithm: headless run -------------------------------------------------------------------

void TovrinConfiguration::runHeadlessActivityUUID(std::string_view uuid, const Value& actionParams) {
    // The block runs after this call may have returned, so it needs its own text and not the
    // caller's view.
    const std::string activityUUID(uuid);
    BlockHelper::mainQueueBlock([activityUUID, actionParams] {
        TovrinConfiguration& configuration = TovrinConfiguration::shared();
        const MutableDictionary params = paramsSkippingConfirmation(actionParams);
        const Value activity = configuration.activityByUUID(activityUUID);
        // Without an activity no controller is set up; runActivityUUID is called just to log the
        // missing uuid.
        if (!activity) return configuration.runActivityUUID(activityUUID, Value(params.copy()), true);
        const Value room = configuration.roomForActivityUUID(activityUUID);
        const Value device = configuration.deviceForTransition(activity, room);
        // Covers the estimated delays plus a margin: delays of 1.5 s give a hold of 6.5 s.
        const double hold = totalDelayForActivityActions(activity.objectForKey("actions")) + kHeadlessHold;
        // The inner block captures local variables by reference, so it must run before this call
        // returns.
        ActivityControllerManager::shared().useKeptHeadlessActivityController(
            room, activity, device, hold, [&](ActivityController&) { configuration.runActivityUUID(activityUUID, Value(params.copy()), true); });
    });
}

// --- Algorithm: starting a resolved activity ---------------------------------------------------

void TovrinConfiguration::startActivity(const Value& activity, const Value& actionParams, bool topLevel) {
    const std::string uuid = uuidOf(activity);
    logRun("startActivity: %@ (%@)%@", activity.objectForKey("name"), uuid, std::string(topLevel ? "" : " child"));
    if (topLevel) {
        // accessURL puts its fetches on this same queue, so a new top-level run drops those of
        // earlier runs. A nested run leaves them alone, as they may belong to the run it is part
        // of.
        URLConnectionQueueManager::queueWithUUID(ActivityControllerManager::shared().activityURLQueueUUID())->cancelAllConnections();
    }

    const Value room = roomForActivityUUID(uuid);
    const Value current = currentRoom();
    // With no current room, each activity counts as being in it. An activity without a room does
    // not count once there is a current one. Outside the current room neither the delegate nor the
    // usage statistics hear of the run.
    const bool inCurrentRoom = !current || (room && uuidOf(room) == uuidOf(current));
    TovrinConfigurationDelegate* owner = inCurrentRoom ? delegate() : nullptr;
    ActivityAnalytics* usage = topLevel && inCurrentRoom ? &ActivityAnalytics::shared() : nullptr;

    if (activity.objectForKey("popup")) {
        // The index -1 says that no change of the room's activity is involved, so
        // shouldExecutePowerToggleCommandForDevice lets power toggles through.
        executeButtonActionsForActivity(activity, actionParams, false, -1);
        if (owner) owner->poppedUpActivity(activity);
        if (usage) usage->popupActivity(uuid);
        return;
    }
    if (!TovrinApplication::shared().isTovrinAgent()) {
        const std::uint64_t pairState = ConfigurationGranules::current().pairState();
        ConfigurationRemoteAccess& remote = ConfigurationRemoteAccess::current();
        const double duration = totalDelayForActivityActions(activity.objectForKey("actions"));
        // Delays of 1500 and 600 ms on one device add up to 2.1 s and are handed over; on two
        // devices they overlap, the estimate is 1.5 s and the run stays here. After the hand-over
        // nothing is queued or counted here. Popups have returned before this and are never handed
        // over.
        if ((pairState == 1 || pairState == 2) && remote.haveSyncConnection() && duration > kHandOffDuration) {
            logRun("startActivity: actionDuration %f sending to agent", duration);
            remote.sendSyncEvent(Dictionary::make({{"activity_uuid", uuid}}), kAgentActivityRequestEvent);
            return;
        }
    }
    if (isScene(activity)) {
        // A scene has no stored state, and its direction comes from "on" in the parameters.
        executeButtonActionsForActivity(activity, actionParams, false, -1);
        if (usage) usage->toggleActivity(uuid);
        return;
    }
    if (activity.objectForKey("toggle")) {
        // Read once before the run: a mode that is on runs its "actionsstop" list, one that is off
        // its "actions".
        const bool wasOn = activityToggleState(activity);
        executeButtonActionsForActivity(activity, actionParams, wasOn, -1);
        // Flipped after the list has been walked, so a condition in it that names this activity
        // still sees the old state.
        recordToggledActivityState(activity, !wasOn);
        if (owner) owner->toggledActivity(activity);
        if (usage) usage->toggleActivity(uuid);
        return;
    }

    // An ordinary activity; without a transition device (and not "off") it is a macro that neither
    // stops nor replaces the room's current activity.
    const Array sources = room.objectForKey("sources").asArray().value_or(Array::make());
    // "lastActivities" maps a room's uuid to an index into its sources. Nothing stored gives -1,
    // and an index beyond the list, such as 5 with three sources, gives no previous activity.
    const Value stored = tovrinData().objectForKey("lastActivities").objectForKey(uuidOf(room));
    const std::int64_t index = stored ? integerOf(stored) : -1;
    const Value previous = index >= 0 && static_cast<std::uint64_t>(index) < sources.count() ? sources.objectAtIndex(index) : Value();
    const bool hasTransition = static_cast<bool>(deviceForTransition(activity, room));
    const bool off = isOff(activity);
    const bool same = previous && uuidOf(previous) == uuid;
    // Set only when another activity takes over. Starting the current one again runs its "actions"
    // without its stop list, and a macro leaves the current one in place.
    const Value stopped = previous && !same && (hasTransition || off) ? previous : Value();

    // Must come before both lists: power toggles compare the stored index with `index`, which was
    // read above and still names the old activity.
    if (hasTransition || off) updateCurrentActivityStateForActivity(activity, room);
    // The old activity's stop list is queued ahead of the new one's start list, so commands to a
    // device used by both go out in that order.
    if (stopped) executeButtonActionsForActivity(stopped, actionParams, true, index);
    executeButtonActionsForActivity(activity, actionParams, false, index);
    if (owner) owner->startedActivity(activity, stopped);
    if (usage) {
        // A previous "off" activity is not counted as stopped, since nothing was in use.
        if (stopped && !isOff(stopped)) usage->stopActivity(uuidOf(stopped));
        if (off) {
            usage->systemOffActivity(uuid);
        } else if (hasTransition) {
            usage->startActivity(uuid);
        } else {
            usage->actionActivity(uuid);
        }
    }
}

// --- Algorithm: executing one action list ------------------------------------------------------

void TovrinConfiguration::executeButtonActionsForActivity(const Value& activity, const Value& actionParams, bool stoppingActivity,
                                                          std::int64_t lastActivityIndex) {
    bool stopping = stoppingActivity;
    // An "on" parameter decides over the caller's choice: "on" as 0 selects "actionsstop", as 1
    // "actions". Without it a scene runs "actions".
    if (const Value on = actionParams.objectForKey("on")) {
        stopping = !boolOf(on);
    } else if (isScene(activity)) {
        stopping = false;
    }
    const char* listKey = stopping ? "actionsstop" : "actions";
    const Value list = activity.objectForKey(listKey);
    // A missing list is normal and leaves silently; only one of the wrong type is logged.
    if (!list) return;
    const auto actions = list.asArray();
    if (!actions) return logRun("executeButtonActions: \"%@\" of %@ is not a list", std::string(listKey), uuidOf(activity));

    // Tracks in seconds when the commands so far should be done. Until a global delay comes,
    // execTime is empty and pacing is left to the controllers. From T, a command with a 500 ms
    // delay and the default gap moves the schedule to T+0.7. A global delay of 1000 ms makes it
    // T+1.7, which is the "exectime" of the next command.
    double schedule = Date::now().timeIntervalSinceReferenceDate();
    std::optional<double> execTime;
    for (const Value& action : *actions) {
        if (!action.isDictionary()) {
            logRun("executeButtonActions: skipping action that is not a dictionary: %@", action);
            continue;
        }
        // The presence of "gdelay" marks the entry; the length is in "delay", in milliseconds.
        // Such an entry sends nothing itself.
        if (action.objectForKey("gdelay")) {
            schedule += static_cast<double>(integerOf(action.objectForKey("delay"))) / 1000.0;
            execTime = schedule;
            continue;
        }
        const Value condition = action.objectForKey("condition");
        const Value conditionActivity = condition.objectForKey("activityuuid");
        const Value conditionState = condition.objectForKey("state");
        // Applies only when both parts are given. A target that cannot be found counts as off, so
        // an action asking for state 1 is then skipped and one asking for 0 runs.
        if (conditionActivity && conditionState) {
            const Value target = activityByUUID(conditionActivity.asString().value_or(""));
            const std::int64_t toggle = target && activityToggleState(target) ? 1 : 0;
            if (integerOf(conditionState) != toggle) continue;
        }
        // The kinds are tried in a fixed order: device, then URL, then activity. An action with a
        // device never reaches its other keys.
        if (const Value deviceUUID = action.objectForKey("deviceuuid")) {
            const Value device = deviceByUUID(deviceUUID.asString().value_or(""));
            if (!device) {
                logRun("executeButtonActions: skipping command due to missing device %@", deviceUUID);
                continue;
            }
            if (device.objectForKey("method").asString() == std::optional<std::string>("hk")) {
                logRun("executeButtonActions: HomeKit not available, command failed");
                continue;
            }
            sendActionCommand(action, device, activity, actionParams, stopping, lastActivityIndex, &schedule, &execTime);
            continue;
        }
        if (const Value url = action.objectForKey("url")) {
            if (const std::optional<std::string> text = url.asString()) {
                accessURL(*text, integerOf(action.objectForKey("opens")), false);
            } else {
                logRun("executeButtonActions: skipping URL that is not a text: %@", url);
            }
            continue;
        }
        // What has neither a device nor a URL is taken as a request to run an activity; without a
        // "runuuid" it ends in runActivityUUID's log.
        runActivityAction(action, actionParams);
    }
}

void TovrinConfiguration::sendActionCommand(const Value& action, const Value& device, const Value& activity, const Value& actionParams,
                                            bool stopping, std::int64_t lastActivityIndex, double* schedule,
                                            std::optional<double>* execTime) {
    const std::optional<std::string> command = action.objectForKey("command").asString();
    if (!command) return logRun("executeButtonActions: skipping action without a command for %@", uuidOf(device));
    // Only for devices with "trackpower" is the recorded power state consulted. togglePower is set
    // when the command would change that state, and powerOn when it would change it from off to
    // on.
    const bool tracked = boolOf(device.objectForKey("trackpower"));
    bool togglePower = false;
    bool powerOn = false;
    if (tracked) {
        const bool on = powerStateForDevice(device);
        if (*command == "POWER TOGGLE") {
            if (!shouldExecutePowerToggleCommandForDevice(device, activity, stopping, lastActivityIndex)) {
                return logRun("executeButtonActions: ignoring power toggle to %@", device.objectForKey("brand"));
            }
            logRun("executeButtonActions: sending power toggle to %@", device.objectForKey("brand"));
            togglePower = true;
            // A toggle on a device recorded as on turns it off, so powerOn stays false and the
            // ordinary delay applies.
            powerOn = !on;
        } else if (*command == "POWER ON" || *command == "+WAKE ON LAN") {
            // Sent even when the device is already recorded as on, but then with togglePower
            // false, so the recorded state is not turned round.
            togglePower = !on;
            powerOn = !on;
        } else if (*command == "POWER OFF") {
            togglePower = on;
        }
    }

    Value delay = action.objectForKey("delay");
    // The longer or shorter wait for starting up counts only when this command turns the device
    // on. With a delay of 200 and a power delay of 8000, a device that was off waits 8 s and one
    // already on 0.2 s.
    if (tracked && powerOn && action.objectForKey("powerdelay")) delay = action.objectForKey("powerdelay");

    MutableDictionary params = MutableDictionary::make();
    // The first parameter changes its name from "param1" to "param"; the other two keep theirs.
    if (const Value p = action.objectForKey("param1")) params.setObject(p, "param");
    if (const Value p = action.objectForKey("param2")) params.setObject(p, "param2");
    if (const Value p = action.objectForKey("param3")) params.setObject(p, "param3");
    // The controller takes "exectime" only as a key the hub decides, never from parameters.
    const Dictionary controlKeys = *execTime
                                       ? Dictionary::make({{"exectime", Date::dateWithTimeIntervalSinceReferenceDate(**execTime)}})
                                       : Dictionary::make();

    // Milliseconds become seconds, and a negative repeat becomes 0: 1500 gives 1.5.
    const double repeat = std::max(static_cast<double>(integerOf(action.objectForKey("repeat"))) / 1000.0, 0.0);
    const double postDelay = delay ? static_cast<double>(integerOf(delay)) / 1000.0 : 0.0;
    const Dictionary record = *device.asDictionary();
    std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(device);
    // Leaves before the schedule moves, so a command that was not sent does not push back the
    // later ones.
    if (!controller) return logRun("executeButtonActions: no connection for device %@", uuidOf(device));
    controller->sendCommand(*command, record, {.postDelay = postDelay, .repeat = repeat, .togglePower = togglePower}, params.copy(),
                            controlKeys);

    DeviceAnalytics::shared().usedDeviceUUID(action.objectForKey("deviceuuid").asString().value_or(""),
                                             ManifestParser::manifestParamForDevice(device, Value(params)), actionParams);

    // A gateway's fixed gap comes before the device's "interval"; a missing or zero interval
    // leaves the default. A command with a 500 ms delay and an interval of 0.3 moves the schedule
    // by 0.8 s.
    double gap = kDefaultGap;
    const std::int32_t type = controller->controllerType();
    if (type == CommandController::TypeGCGateway || type == CommandController::TypeGCGateway2) {
        gap = kIRGatewayGap;
    } else if (const double interval = doubleOf(device.objectForKey("interval")); interval != 0) {
        gap = interval;
    }
    *schedule += (delay ? postDelay : 0.0) + gap;
    // Moves only once a global delay has set it. Before that, commands must go out without a time.
    if (*execTime) *execTime = *schedule;
}

void TovrinConfiguration::runActivityAction(const Value& action, const Value& actionParams) {
    const std::string runUUID = action.objectForKey("runuuid").asString().value_or("");
    const Value target = activityByUUID(runUUID);
    const bool runMode = boolOf(action.objectForKey("runmode"));
    const std::int64_t runDelay = integerOf(action.objectForKey("rundelay"));
    MutableDictionary nested = paramsSkippingConfirmation(actionParams);

    // Handed on as a run of its own, outside this run's recursion list. It leaves before the mode
    // check below, and the wanted mode goes along with it.
    if (runDelay != 0) {
        ConfigurationActivities::current().runActivityLater(runUUID, static_cast<double>(runDelay), runMode);
        return;
    }
    if (target && isScene(target)) {
        // executeButtonActionsForActivity reads "on" to choose the scene's list, so a false mode
        // runs "actionsstop".
        nested.setObject(runMode, "on");
    } else if (target && target.objectForKey("toggle") && activityToggleState(target) == runMode) {
        return logRun("executeButtonActions: skipping toggle mode Activity action because mode is already matched");
    }
    // Not top-level, so it joins the recursion list and leaves the pending URL fetches alone.
    runActivityUUID(runUUID, Value(nested.copy()), false);
}

// --- Algorithm: whether a power toggle goes out ------------------------------------------------

bool TovrinConfiguration::shouldExecutePowerToggleCommandForDevice(const Value& device, const Value& activity, bool stoppingActivity,
                                                                   std::int64_t lastActivityIndex) {
    const bool on = powerStateForDevice(device);
    const bool autoPower = boolOf(device.objectForKey("autopower"));
    const Value room = roomForActivityUUID(uuidOf(activity));
    const Array sources = room.objectForKey("sources").asArray().value_or(Array::make());
    const Value stored = tovrinData().objectForKey("lastActivities").objectForKey(uuidOf(room));
    // Without a previous activity to compare with, as for popups, scenes and toggles, which pass
    // -1, the toggle goes out whatever the recorded state.
    if (lastActivityIndex == -1 || !stored) return true;
    // startActivity has already stored the new index, so this is the activity being started, while
    // lastActivityIndex is the one before it. For a macro the two are equal.
    const std::int64_t current = integerOf(stored);

    const auto offAt = [&sources](std::int64_t index) {
        // No valid activity counts as the room being off, so a first start is treated like one
        // from "off".
        if (index < 0 || static_cast<std::uint64_t>(index) >= sources.count()) return true;
        return isOff(sources.objectAtIndex(static_cast<std::size_t>(index)));
    };
    const bool previousOff = offAt(lastActivityIndex);
    const bool currentOff = offAt(current);
    // With "autopower" only the edges of a session matter. From off to an activity the toggle goes
    // out if the device is off, from an activity to off if it is on, and between two activities
    // not at all, so the device stays as it is.
    if (autoPower) {
        if (previousOff && !currentOff) return !on;
        return currentOff && !previousOff && on;
    }
    // Without "autopower" each list states what it wants: a stop list or "off" only switches off a
    // device that is on, and a start list only switches on one that is off.
    if (stoppingActivity || currentOff) return on;
    return !on;
}

// --- Algorithm: estimated duration -------------------------------------------------------------

double TovrinConfiguration::totalDelayForActivityActions(const Value& actions) {
    // Each device works through its own delays one after the other, devices in parallel; a global
    // delay starts after everything before it has finished. Milliseconds.
    std::map<std::string, double> endByDevice;
    // Device A with 500 and B with 300 end at 500. A global delay of 1000 moves the start to 1500,
    // and A with 200 more ends at max(500, 1500) + 200 = 1700, so the result is 1.7 s.
    double segmentStart = 0;
    double end = 0;
    if (const auto list = actions.asArray()) {
        for (const Value& action : *list) {
            const Value delay = action.objectForKey("delay");
            if (action.objectForKey("gdelay")) {
                segmentStart = end + doubleOf(delay);
                end = segmentStart;
                continue;
            }
            // Only written delays count. Gaps between commands and the length of nested activities
            // are not part of the estimate.
            if (!delay) continue;
            // Actions without a device share the key "!", so their delays add up as if they were
            // one device.
            const std::string key = action.objectForKey("deviceuuid").asString().value_or("!");
            double& deviceEnd = endByDevice[key];
            deviceEnd = std::max(deviceEnd, segmentStart) + doubleOf(delay);
            end = std::max(end, deviceEnd);
        }
    }
    const double seconds = end / 1000.0;
    logRun("totalDelayForActivityActions: %f", seconds);
    return seconds;
}

// The presence of "hkchar" is enough, whatever its value. The pause list is searched too, but
// activities run by these actions are not followed.
bool TovrinConfiguration::activityUsesHomeKit(const Value& activity) {
    for (const char* key : {"actions", "actionsstop", "actionspause"}) {
        const auto list = activity.objectForKey(key).asArray();
        if (!list) continue;
        for (const Value& action : *list) {
            if (action.objectForKey("hkchar")) return true;
        }
    }
    return false;
}

// --- Algorithm: the room's current activity ----------------------------------------------------

void TovrinConfiguration::updateCurrentActivityStateForActivity(const Value& activity, const Value& room) {
    if (uuidOf(activity).empty()) return logRun("updateCurrentActivityState: no activity");
    const std::string roomUUID = uuidOf(room);
    if (roomUUID.empty()) return logRun("updateCurrentActivityState: no room");
    const Array sources = room.objectForKey("sources").asArray().value_or(Array::make());
    std::int64_t index = -1;
    for (std::size_t i = 0; i < sources.count(); ++i) {
        // Compares whole records and not uuids, so the activity passed in must match the room's
        // entry in full.
        if (sources.objectAtIndex(i).isEqual(activity)) {
            index = static_cast<std::int64_t>(i);
            break;
        }
    }
    // The state is an index into the sources, so an activity that is not among them cannot be
    // recorded as current.
    if (index < 0) return logRun("updateCurrentActivityState: activity %@ out of range in room %@", activity, room);

    const Value stored = tovrinData().objectForKey("lastActivities").objectForKey(roomUUID);
    const std::int64_t old = stored ? integerOf(stored) : -1;
    // Starting the current activity again changes nothing, so it causes no save and no
    // announcement.
    if (old != -1 && old == index) return;
    std::string oldText = "<none>";
    if (old != -1) {
        // The stored index can lie outside the present list. It is used here only for the log
        // text, so that does not stop the change.
        if (old >= 0 && static_cast<std::uint64_t>(old) < sources.count()) {
            const Value previous = sources.objectAtIndex(static_cast<std::size_t>(old));
            oldText = stringWithFormat("%@, %@, %ld", previous.objectForKey("name"), uuidOf(previous), old);
        } else {
            oldText = "(invalid old activity)";
        }
    }
    logRun("updateCurrentActivityState: new activity: (%@, %@, %ld), old activity: (%@)", activity.objectForKey("name"), uuidOf(activity),
           index, oldText);

    // Applied now, so that the power decisions of this run read the new current activity; saved,
    // told to the sync peers and announced once the run has queued its commands.
    const std::optional<Array> granules = ConfigurationGranules::current().itemGranulesFromCurrentActivityIndex(index, "", roomUUID);
    if (!granules) return;
    ConfigurationGranules::current().internalApplyGranules(*granules);
    persistAfterRun(*granules, uuidOf(activity), Value(), roomUUID, true);
}

void TovrinConfiguration::recordToggledActivityState(const Value& activity, bool state) {
    const std::string activityUUID = uuidOf(activity);
    // Found by uuid alone; the result supplies the room that the change is filed under.
    const std::optional<Dictionary> info =
        getConfigInfoFromActivityIndex(notFoundIndex, activityUUID, notFoundIndex, "");
    if (activityUUID.empty() || !info) return logRun("recordToggledActivityState: missing activity %@", activity.objectForKey("name"));
    const std::string roomUUID = info->stringForKey("roomUUID").value_or("");
    // Off is passed as an empty value and not as false, while persistAfterRun below tells the
    // peers true or false outright.
    const std::optional<Array> granules =
        ConfigurationGranules::current().itemGranulesFromToggleActivityState(state ? Value(true) : Value(), activityUUID, roomUUID);
    if (!granules) return;
    // Applied now, so that a second press reads the new state; saved after the commands are queued.
    ConfigurationGranules::current().internalApplyGranules(*granules);
    // The last argument is false because a toggled mode is not the room's current activity, so
    // that notification is not posted.
    persistAfterRun(*granules, activityUUID, Value(state), roomUUID, false);
}

void TovrinConfiguration::waitForRecordedActivities() {
    // The empty block returns once the work queued before it is done, and only then is it useful
    // to wait for the saves that work asked for.
    recordQueue().sync([] {});
    waitForSaves();
}

// --- Algorithm: URL actions --------------------------------------------------------------------

namespace {

// A silent fetch may reach the home network only: a handset must not make the hub fetch from
// arbitrary addresses. A host of the home network (HomeNetwork.h), or the address of a configured
// device.
bool isFetchableURL(const std::string& text, TovrinConfiguration& configuration) {
    // Decides most simply first: a home network URL needs no look at the configuration. The rest
    // must be http or https, in either letter case, and have a host equal to a device's "address"
    // in one of the rooms.
    if (HomeNetwork::isHomeNetworkURL(text)) return true;
    const std::optional<URL> url = URL::URLWithString(text);
    if (!url) return false;
    if (!boost::algorithm::iequals(url->scheme(), "http") && !boost::algorithm::iequals(url->scheme(), "https")) return false;
    const std::string& host = url->encodedHost();  // as written: an escaped host names no device
    if (host.empty()) return false;
    for (const Value& room : configuration.roomsArray()) {
        const auto devices = room.objectForKey("devices").asArray();
        if (!devices) continue;
        for (const Value& device : *devices) {
            const std::optional<std::string> address = device.objectForKey("address").asString();
            if (address && boost::algorithm::iequals(*address, host)) return true;
        }
    }
    return false;
}

}  // namespace

void TovrinConfiguration::accessURL(const std::string& url, std::int64_t urlOpensType, bool retry) {
    // The placeholder is filled before the delegate or the check sees the URL, so both work on the
    // final text: "level=##" becomes "level=0".
    const std::string resolved = stringByReplacingOccurrencesOfString(url, "##", "0");
    // The delegate is asked first, and true means it has dealt with the URL. With no delegate, or
    // on false, the handling below applies.
    if (TovrinConfigurationDelegate* owner = delegate()) {
        if (owner->accessURL(resolved, urlOpensType, retry)) return;
    }
    switch (urlOpensType) {
        case 0: {
            if (!isFetchableURL(resolved, *this)) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "accessURL (silent): refusing URL outside the home network %@", redactedURLForLog(resolved));
                return;
            }
            logRun("accessURL (silent): %@", redactedURLForLog(resolved));
            // The queue that startActivity empties at each top-level run, so a fetch still waiting
            // here can be dropped by the next one.
            const std::shared_ptr<URLConnectionQueue> queue =
                URLConnectionQueueManager::queueWithUUID(ActivityControllerManager::shared().activityURLQueueUUID());
            queue->addURL(resolved, kURLTimeout, kURLRetries, nullptr, {});
            return;
        }
        case 1:
            return logRun("accessURL (Safari): skipping URL command %@", redactedURLForLog(resolved));
        case 2:
            return logRun("accessURL (Tovrin): skipping URL command %@", redactedURLForLog(resolved));
        default:
            return;
    }
}

// --- Algorithm: devices an activity uses -------------------------------------------------------

Value TovrinConfiguration::devicesReferencedByActivity(const Value& activity, const Array& activityPath, bool topLevelOnly) {
    MutableArray devices = MutableArray::make();
    std::vector<std::string> seen;
    const auto isSeen = [&seen](const std::string& uuid) { return std::find(seen.begin(), seen.end(), uuid) != seen.end(); };
    // Keeps the order in which devices are first met and takes each once. Uuids that are empty or
    // name no device are passed over.
    const auto addDevice = [&](const std::string& uuid) {
        if (uuid.empty() || isSeen(uuid)) return;
        const Value device = deviceByUUID(uuid);
        if (!device) return;
        seen.push_back(uuid);
        devices.addObject(device);
    };

    for (const char* key : {"actions", "actionsstop"}) {
        const auto list = activity.objectForKey(key).asArray();
        if (!list) continue;
        for (const Value& action : *list) {
            if (const std::optional<std::string> deviceUUID = action.objectForKey("deviceuuid").asString()) {
                addDevice(*deviceUUID);
                continue;
            }
            if (topLevelOnly) continue;
            const Value nested = activityByUUID(action.objectForKey("runuuid").asString().value_or(""));
            // The path holds the activities from the first one down to this, so one that leads
            // back to itself is cut. Each branch extends its own copy, so two branches may both
            // visit the same activity; addDevice then drops the repeats.
            if (!nested || activityPath.containsObject(nested)) continue;
            MutableArray path = activityPath.mutableCopy();
            path.addObject(nested);
            if (const auto nestedDevices = devicesReferencedByActivity(nested, path, false).asArray()) {
                for (const Value& device : *nestedDevices) addDevice(uuidOf(device));
            }
        }
    }
    // These keys and "aux" are read even when topLevelOnly is set, which limits only the following
    // of nested activities.
    for (const char* key : {"open", "xbmcUUID", "vuuid"}) addDevice(activity.objectForKey(key).asString().value_or(""));
    if (const auto aux = activity.objectForKey("aux").asArray()) {
        for (const Value& uuid : *aux) addDevice(uuid.asString().value_or(""));
    }
    // No devices gives an empty value and not an empty list, so callers must test for it.
    if (devices.empty()) return Value();
    return Value(Array(devices));
}

Value TovrinConfiguration::devicesReferencedByActivity(const Value& activity) {
    // The path begins with the activity itself, so a nested action that runs it again is not
    // followed.
    return devicesReferencedByActivity(activity, Array::make({activity}), false);
}

Value TovrinConfiguration::topDevicesReferencedByActivity(const Value& activity) {
    return devicesReferencedByActivity(activity, Array::make({activity}), true);
}
