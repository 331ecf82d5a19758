#pragma once
// TriggerController: runs the home's triggers, the records of the configuration's "triggers" array.
//
//   time triggers     {"uuid", "type": "time", "time": seconds after local midnight, "repeats":
//                     weekdays 1 (Sunday) to 7 (Saturday), absent for every day} or, once,
//                     {"once": true, "date": the instant}; a once trigger is deleted after it ran
//   device triggers   {"uuid", "type": "device", "deviceuuid", "fb": feedback code, "param1": the
//                     feedback's parameter text, "param2": its value as text}; both optional
//   what runs         "runuuid" (with "runmode") when non-empty, else the one action of "actions",
//                     on a managed headless activity controller kept under the trigger's "uuid"
//
// Using it
//   TriggerController& triggers = TovrinApplication::shared().triggerController();  // loads at once
//   triggers.runActivityWithUUID("A-1", 30, true);  // stores a once trigger that runs A-1 in 30 s
//   triggers.updateOrInsertTrigger(record);          // edits go through the configuration, which
//   triggers.deleteTrigger(record);                  // reloads the controller
//   triggers.disableTriggers();                      // at shut-down; final
//   Triggers act only in a trigger agent: the hub, or a process not paired with one. The controller
//   reloads when a granule changes the triggers and when a whole document is installed (a home
//   posted to the hub, a switch of homes, a reset).
//
// Time triggers (TriggerControllerTime.cpp)
//   Every reload computes each time trigger's next fire date in local time and arms one
//   wall-clock timer (WallClockTimer) for the earliest; the timers of records the reload no longer
//   schedules are gone with it. The timer fires when the system clock reaches the date and tells of
//   a set clock, which reloads. Days are added on the calendar, so a trigger keeps its time of day
//   across daylight-saving changes, and it does not run twice when clocks go back over its time.
//   "repeats" is read in weekday order whatever order it was stored in. Records that cannot be
//   scheduled (no "uuid"; a "time" that is not a number of seconds of 0 or more; "repeats" that are
//   not weekday numbers 1 to 7; "once" without a "date") are logged and skipped.
//
// Device triggers (TriggerControllerFeedback.cpp)
//   The devices named by device triggers are watched: every 1.5 s their command controllers are
//   connected or asked for the feedback the triggers need. Feedback reaches the controller through
//   its own parser (commandParser()) and is matched on edges: a trigger runs when its condition
//   becomes true and again only after it was false in between (for a trigger without "param2":
//   after the reported value changed). Passive devices (iPort keypads, Nest) run the trigger on
//   every matching report. A keypad release (7009) ends the held repeat its press (7008) started
//   and lets the next press run the trigger again. A trigger naming a missing device is logged and
//   not watched.
//
// Threads
//   The controller's state belongs to the main run loop: its timers, the watch and the matching run
//   there. Any thread may call triggersChanged(), runActivityWithUUID(), the editing operations,
//   disableTriggers() and the parser's delegate calls: the work is handed to the main loop (feedback
//   as frozen copies). wantsFeedbackForDevice() and devices() read a published copy of the watch
//   list. Destroy the controller on the main thread.
//
// Tests
//   setClock(clock) makes the controller read that clock and run no timer of its own: nothing is
//   armed on the system clock and the watch does not tick; the test moves its clock and calls
//   fireDueTimeTriggers(), clockDidChange() or watchDeviceTriggers() itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "feedback/CommandParser.h"
#include "platform/Date.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class CommandController;
class RunLoop;
class Timer;
class WallClockTimer;

class TriggerController : public CommandParserDelegate {
public:
    TriggerController();
    ~TriggerController() override;
    TriggerController(const TriggerController&) = delete;
    TriggerController& operator=(const TriggerController&) = delete;

    // --- Records, reload and running (TriggerController.cpp) ---
    // The hub role, or a pairing state other than 1 (paired) and 2 (shared).
    static bool isTriggerAgent();
    void triggersChanged();
    void disableTriggers();
    bool disabled() const { return disabled_.load(); }
    void runActivityWithUUID(std::string_view activityUUID, double afterDelay, bool setActivityMode);
    void updateOrInsertTrigger(const Value& trigger);
    void deleteTrigger(const Value& trigger);
    // The first record of the configuration's "triggers" with that "uuid"; nil when none.
    static Value triggerWithUUID(std::string_view uuid);
    static Value timeTriggerWithUUID(std::string_view uuid) { return triggerWithUUID(uuid); }
    void triggerMatched(const Value& trigger);
    void tovrinConfigDidChangeNotification(const Notification& notification);
    // The configuration installed a whole document (a posted home, a switch of homes, a reset):
    // reloads on the main loop, after the installing operation has finished (queued even from
    // there); calls made before that reload share it.
    void tovrinDataInstalled();
    void clockDidChange();

    // --- Time triggers (TriggerControllerTime.cpp), on the main loop ---
    void scheduleTimeTrigger(const Value& trigger);
    void installTimeTrigger(const Value& trigger);
    void uninstallTimerWithUUID(const std::string& uuid);
    void uninstallTimers();
    // The next fire date after `now` (the controller's clock when not given): "repeats" (an array of
    // weekdays, or nil for every day) at the time of day `offset`, in the current time zone.
    Date nextFireDateForSchedule(const Value& schedule, double offset) const;
    static Date nextFireDateForSchedule(const Value& schedule, double offset, Date now);
    void timeTriggerFired(const std::string& uuid);
    // Runs every armed trigger whose date has come (what the wall-clock timer calls).
    void fireDueTimeTriggers();
    // The armed triggers: "uuid" to fire date; and the date the wake-up is armed for.
    std::map<std::string, Date> armedTimeTriggers() const;
    std::optional<Date> nextWakeDate() const;
    void setClock(std::function<Date()> clock);
    Date now() const { return clock_ ? clock_() : Date::now(); }

    // --- Device triggers (TriggerControllerFeedback.cpp) ---
    // One array per room, in room order, of the devices a trigger may watch.
    Array eligibleTriggerDevices();
    static bool passiveTriggerDevice(const Value& device);
    void watchDeviceTriggers();
    void sendFeedbackStatusCommands(const Value& device, CommandController& controller);
    // The records that a report of `feedbackType` by the device may match; nil when none.
    Value findTriggersForDevice(const Value& device, std::int32_t feedbackType);
    std::shared_ptr<CommandParser> commandParser();
    // The watched devices (any thread).
    Array devices() const;
    bool isWatching() const { return watching_; }
    const std::shared_ptr<Timer>& watchDeviceTimer() const { return watchDeviceTimer_; }
    std::set<std::string> matches() const;
    std::uint32_t statusPollingIndex() const { return statusPollingIndex_; }
    // Whether a web-service connection is active (the local web service sets it).
    static void setWebServiceConnectionActive(bool active);
    static bool isWebServiceConnectionActive();

    // --- CommandParserDelegate ---
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override;
    void updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) override;
    bool wantsFeedbackForDevice(const Value& device) override;

    // Tests: forgets matches, the watch, the armed triggers and the polling counter (not disabled()).
    void resetForTesting();

private:
    struct ArmedTrigger {
        Date fireDate;
        Dictionary trigger;
    };
    struct FiredTrigger {
        Date fireDate;
        Value trigger;
    };

    // Runs work on the main loop: false when already there (the caller goes on), true when queued.
    bool handOver(std::function<void(TriggerController&)> work);
    void registerForNotifications();
    void editTriggers(const std::function<bool(MutableArray&)>& edit);

    // Time
    bool installTimeTriggerLocked(const Value& trigger);
    void armWake();
    // Why a record cannot be scheduled; nothing when it can.
    static std::optional<std::string> timeTriggerProblem(const Value& trigger);

    // Devices
    void addWatchedDevice(const Value& trigger, std::vector<Value>& watch);
    void rebuildWatch(std::vector<Value> watch);
    void startWatchTimer();
    void stopWatchTimer();
    void publishDevices();
    void matchFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params);
    void endHeldKey(const Value& trigger);

    std::atomic<bool> disabled_{false};
    std::atomic<bool> reloadQueued_{false};
    RunLoop& ownerLoop_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // late callbacks find it gone
    std::vector<ObserverToken> observers_;
    std::function<Date()> clock_;

    // Main loop only.
    std::map<std::string, ArmedTrigger> timerMap_;
    std::map<std::string, FiredTrigger> lastFired_;
    std::shared_ptr<WallClockTimer> wallClockTimer_;
    std::optional<Date> nextWake_;
    std::vector<Value> devices_;
    bool watching_ = false;
    std::shared_ptr<Timer> watchDeviceTimer_;  // none while not watching, or on a test's clock
    std::optional<std::map<std::string, std::string>> matches_;  // "uuid" to the value text it matched
    std::uint32_t statusPollingIndex_ = 0;

    mutable std::mutex publishedLock_;
    Array publishedDevices_ = Array::make();
    std::set<std::string> publishedDeviceUUIDs_;
    std::mutex parserLock_;
    std::shared_ptr<CommandParser> commandParser_;
};
