// Time triggers: next fire dates in local time, the armed triggers and the one wall-clock timer that
// wakes the main loop for the earliest of them.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "activities/TriggerController.h"
#include "foundation/DateHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "platform/WallClockTimer.h"

namespace {

constexpr double kDay = 86400.0;
constexpr double kNoon = 43200.0;
// After a trigger ran, its time of day is not searched again until this long after: when clocks go
// back, the same wall-clock time comes a second time within the hour.
constexpr double kRepeatedHourGuard = 3601.0;

int localWeekday(Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm fields{};
    if (!localtime_r(&seconds, &fields)) return 1;
    return fields.tm_wday + 1;  // 1 Sunday .. 7 Saturday
}

// Whole days are added to noon, which a daylight-saving shift moves by an hour at most, so the
// result stays on the intended calendar day; the time of day is then set on that day.
Date addingCalendarDays(Date dayAtTime, std::int64_t days, double offset) {
    const Date noon = dateWithOffsetSinceMidnight(dayAtTime, kNoon);
    return dateWithOffsetSinceMidnight(noon.dateByAddingTimeInterval(static_cast<double>(days) * kDay), offset);
}

std::optional<std::int64_t> weekdayNumber(const Value& value) {
    if (!value.isInteger() && !value.isReal()) return std::nullopt;
    const double number = *value.asDouble();
    if (!std::isfinite(number) || number != std::floor(number) || number < 1 || number > 7) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

}  // namespace

// --- Fire dates ---

Date TriggerController::nextFireDateForSchedule(const Value& schedule, double offset) const {
    return nextFireDateForSchedule(schedule, offset, now());
}

Date TriggerController::nextFireDateForSchedule(const Value& schedule, double offset, Date now) {
    const Date today = dateWithOffsetSinceMidnight(now, offset);
    const std::optional<Array> list = schedule.asArray();
    if (!list) return today > now ? today : addingCalendarDays(today, 1, offset);

    // In weekday order whatever order they were stored in: taken in stored order, an unsorted list
    // skipped the nearer days.
    std::vector<std::int64_t> days;
    for (const Value& entry : *list)
        if (const auto day = weekdayNumber(entry)) days.push_back(*day);
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());

    // Today's and the later weekdays of this week first, then those of the next.
    const std::int64_t weekday = localWeekday(now);
    std::stable_partition(days.begin(), days.end(), [weekday](std::int64_t day) { return day >= weekday; });
    std::optional<Date> result;
    for (const std::int64_t day : days) {
        if (day == weekday) {
            if (today > now) {
                result = today;
                break;
            }
            continue;
        }
        result = addingCalendarDays(today, day > weekday ? day - weekday : day - weekday + 7, offset);
        break;
    }
    if (!result) result = addingCalendarDays(today, 7, offset);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Time trigger scheduled to run on date: %@", Value(*result));
    return *result;
}

// --- Armed triggers ---

std::optional<std::string> TriggerController::timeTriggerProblem(const Value& trigger) {
    if (!trigger.asDictionary()) return "it is not a record";
    const std::optional<std::string> uuid = trigger.objectForKey("uuid").asString();
    if (!uuid || uuid->empty()) return "it has no uuid";
    if (trigger.objectForKey("once").asBool().value_or(false)) {
        if (!trigger.objectForKey("date").asDate()) return "a once trigger without a date";
        return std::nullopt;
    }
    if (const Value time = trigger.objectForKey("time"); !time.isNil()) {
        const std::optional<double> seconds = time.isInteger() || time.isReal() ? time.asDouble() : std::nullopt;
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "an impossible time";
    }
    if (const Value repeats = trigger.objectForKey("repeats"); !repeats.isNil()) {
        const std::optional<Array> days = repeats.asArray();
        if (!days) return "repeats that are not a list of weekdays";
        for (const Value& day : *days)
            if (!weekdayNumber(day)) return "an impossible weekday";
    }
    return std::nullopt;
}

bool TriggerController::installTimeTriggerLocked(const Value& trigger) {
    if (const std::optional<std::string> problem = timeTriggerProblem(trigger)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "installTimeTrigger: skipping trigger, %@: %@", *problem, trigger);
        return false;
    }
    const std::string uuid = *trigger.objectForKey("uuid").asString();
    const Date current = now();
    Date fireDate;
    if (trigger.objectForKey("once").asBool().value_or(false)) {
        fireDate = *trigger.objectForKey("date").asDate();
    } else {
        Date from = current;
        if (const auto fired = lastFired_.find(uuid); fired != lastFired_.end() && fired->second.trigger == trigger)
            from = std::max(from, fired->second.fireDate.dateByAddingTimeInterval(kRepeatedHourGuard));
        const double time = trigger.objectForKey("time").asDouble().value_or(0.0);
        fireDate = nextFireDateForSchedule(trigger.objectForKey("repeats"), time, from);
    }
    if (!(fireDate > current)) return false;  // stays in the configuration, not armed
    timerMap_.insert_or_assign(uuid, ArmedTrigger{fireDate, *trigger.asDictionary()});
    return true;
}

void TriggerController::scheduleTimeTrigger(const Value& trigger) {
    const std::optional<std::string> uuid = trigger.objectForKey("uuid").asString();
    if (!uuid) return;
    timerMap_.erase(*uuid);
    installTimeTriggerLocked(trigger);
    armWake();
}

void TriggerController::installTimeTrigger(const Value& trigger) {
    installTimeTriggerLocked(trigger);
    armWake();
}

void TriggerController::uninstallTimerWithUUID(const std::string& uuid) {
    if (timerMap_.erase(uuid)) armWake();
}

void TriggerController::uninstallTimers() {
    timerMap_.clear();
    armWake();
}

std::map<std::string, Date> TriggerController::armedTimeTriggers() const {
    std::map<std::string, Date> armed;
    for (const auto& [uuid, entry] : timerMap_) armed.emplace(uuid, entry.fireDate);
    return armed;
}

std::optional<Date> TriggerController::nextWakeDate() const { return nextWake_; }

void TriggerController::setClock(std::function<Date()> clock) {
    clock_ = std::move(clock);
    if (clock_ && wallClockTimer_) {
        wallClockTimer_->invalidate();
        wallClockTimer_.reset();
    }
    armWake();
    if (clock_) {
        stopWatchTimer();
    } else {
        startWatchTimer();
    }
}

void TriggerController::armWake() {
    nextWake_.reset();
    for (const auto& [uuid, entry] : timerMap_)
        if (!nextWake_ || entry.fireDate < *nextWake_) nextWake_ = entry.fireDate;
    if (clock_) return;  // the test moves its clock and fires by hand
    if (disabled()) {
        if (wallClockTimer_) wallClockTimer_->invalidate();
        wallClockTimer_.reset();
        return;
    }
    if (!wallClockTimer_) {
        const std::weak_ptr<int> alive = alive_;
        wallClockTimer_ = WallClockTimer::make(
            ownerLoop_, [alive, this] { if (alive.lock()) fireDueTimeTriggers(); },
            [alive, this] { if (alive.lock()) clockDidChange(); });
        if (!wallClockTimer_) return;
    }
    wallClockTimer_->armAt(nextWake_);
}

// --- Firing ---

void TriggerController::fireDueTimeTriggers() {
    const Date current = now();
    std::vector<std::pair<Date, std::string>> due;
    for (const auto& [uuid, entry] : timerMap_)
        if (!(entry.fireDate > current)) due.emplace_back(entry.fireDate, uuid);
    std::sort(due.begin(), due.end());
    for (const auto& [date, uuid] : due) {
        // Running one may have edited the triggers and so re-armed or removed the others.
        const auto entry = timerMap_.find(uuid);
        if (entry == timerMap_.end() || entry->second.fireDate > current) continue;
        timeTriggerFired(uuid);
    }
    armWake();
}

void TriggerController::timeTriggerFired(const std::string& uuid) {
    const Value trigger = triggerWithUUID(uuid);
    std::optional<Date> firedAt;
    if (const auto entry = timerMap_.find(uuid); entry != timerMap_.end()) {
        firedAt = entry->second.fireDate;
        timerMap_.erase(entry);
    }
    if (trigger.isNil() || !isTriggerAgent() || disabled()) {
        armWake();
        return;
    }
    triggerMatched(trigger);
    if (trigger.objectForKey("once").asBool().value_or(false)) {
        deleteTrigger(trigger);
    } else {
        if (firedAt) lastFired_.insert_or_assign(uuid, FiredTrigger{*firedAt, trigger});
        installTimeTriggerLocked(trigger);
    }
    armWake();
}
