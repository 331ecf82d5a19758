// Time triggers: next fire dates in local time (weekdays, daylight-saving changes), arming, firing,
// one-shot runs, edits, clock changes, bad schedules and the trigger-agent rule. The controller
// reads a clock the test moves; only the last test waits (briefly) for the real wall clock.
#include <array>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "TriggerFixtures.h"
#include "activities/ActivityControllerManager.h"
#include "configsync/TovrinGranulePersisting.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace {

// The start is kept as plain fields, not as a Date, because a Date can't be built from them until
// the row's own zone is in force; the loop that walks the table does both.
struct FireDateCase {
    const char* zone;
    const char* label;
    std::array<int, 5> now;  // year, month, day, hour, minute on the zone's wall clock
    // Weekday numbers run from 1 for Sunday to 7 for Saturday; a nil Value means every day.
    Value repeats;
    // Seconds on the wall clock counted from midnight: 25200 is 7 * 3600, so 07:00, and 23400 is
    // 06:30.
    double time;
    // The zone abbreviation is part of the text, so a result with the right hour but the wrong
    // offset still fails.
    const char* expected;  // local text in the zone
};

// Both the search and the formatting use the zone in force at the call, so the caller must have it
// set already.
std::string nextFireText(const Value& repeats, double time, Date now) {
    return localText(TriggerController::nextFireDateForSchedule(repeats, time, now));
}

}  // namespace

// Tests set the clock before setTriggers, because arming works out the next date from the clock as
// it stands at that moment.
class TriggerTime : public TriggerTest {};

// The fixture's Berlin zone holds throughout, so these rows can carry finished Dates. The rule
// checked is the nearest listed weekday whose time is strictly later than now, whatever the order
// of the list.
TEST_F(TriggerTime, NextFireDatesFollowTheWeekdaysInWeekdayOrder) {
    // December 2026: Sunday the 13th, Monday 14, Tuesday 15, Wednesday 16, ... Saturday 19.
    const Value mondayWednesdayFriday = Value(Array::make({2, 4, 6}));
    struct Case {
        const char* label;
        Date now;
        Value repeats;
        double time;
        const char* expected;
    };
    // Worked rows: at 07:00 sharp on Wednesday 16 the answer is already Friday 18. With {3} on
    // Tuesday 15 at 08:00 it is a full week later, the 22nd. An empty list on Monday 14 gives
    // Monday 21, unlike nil, which gives the 15th. A time of 90000 wraps past one day, 90000 -
    // 86400 = 3600, hence 01:00, and 3600.9 loses its fraction.
    const std::vector<Case> cases = {
        {"Wednesday before the time", localDate(2026, 12, 16, 6, 59), mondayWednesdayFriday, 25200, "2026-12-16 07:00:00 CET"},
        {"Wednesday at the time exactly", localDate(2026, 12, 16, 7, 0), mondayWednesdayFriday, 25200, "2026-12-18 07:00:00 CET"},
        {"Saturday", localDate(2026, 12, 19, 10, 0), mondayWednesdayFriday, 25200, "2026-12-21 07:00:00 CET"},
        // Stored out of order, Friday before Tuesday: Tuesday is nearer and must not be skipped.
        {"unsorted on a Monday", localDate(2026, 12, 14, 10, 0), Value(Array::make({6, 3})), 25200, "2026-12-15 07:00:00 CET"},
        {"unsorted on a Saturday", localDate(2026, 12, 19, 10, 0), Value(Array::make({6, 3, 2})), 25200, "2026-12-21 07:00:00 CET"},
        {"only today, time passed", localDate(2026, 12, 15, 8, 0), Value(Array::make({3})), 25200, "2026-12-22 07:00:00 CET"},
        {"empty list", localDate(2026, 12, 14, 10, 0), Value(Array::make()), 25200, "2026-12-21 07:00:00 CET"},
        {"every day, time passed", localDate(2026, 12, 14, 10, 0), Value(), 25200, "2026-12-15 07:00:00 CET"},
        {"every day, time to come", localDate(2026, 12, 14, 6, 0), Value(), 25200, "2026-12-14 07:00:00 CET"},
        {"a time past one day", localDate(2026, 12, 14, 0, 30), Value(), 90000, "2026-12-14 01:00:00 CET"},
        {"fractions of a second", localDate(2026, 12, 14, 0, 30), Value(), 3600.9, "2026-12-14 01:00:00 CET"},
        {"duplicates", localDate(2026, 12, 14, 10, 0), Value(Array::make({3, 3, 2})), 25200, "2026-12-15 07:00:00 CET"},
    };
    // EXPECT rather than ASSERT, so one failing row doesn't hide the rest; the label tells which
    // row it was.
    for (const Case& c : cases) EXPECT_EQ(nextFireText(c.repeats, c.time, c.now), c.expected) << c.label;
}

// A day here isn't always 86400 seconds, so the next date has to come from calendar fields and not
// from adding a fixed length to the last one.
TEST_F(TriggerTime, NextFireDatesKeepTheWallClockTimeAcrossDaylightSavingChanges) {
    const Value sunday = Value(Array::make({1}));
    // 9000 is 02:30, which Berlin's clocks skip on 29 March 2026 when they jump from 02:00 to
    // 03:00. The expected 03:30 CEST is the instant 02:30 CET would have been. In the last row
    // Saturday (7) is already past 06:30, so Sunday (1) is the nearer day.
    const std::vector<FireDateCase> cases = {
        {"Europe/Berlin", "the night clocks go forward", {2026, 3, 28, 8, 0}, Value(), 25200, "2026-03-29 07:00:00 CEST"},
        {"Europe/Berlin", "the night clocks go back", {2026, 10, 24, 8, 0}, Value(), 25200, "2026-10-25 07:00:00 CET"},
        {"Europe/Berlin", "a week across the change", {2026, 3, 22, 8, 0}, sunday, 25200, "2026-03-29 07:00:00 CEST"},
        {"Europe/Berlin", "a time the change skips", {2026, 3, 28, 3, 0}, Value(), 9000, "2026-03-29 03:30:00 CEST"},
        {"America/New_York", "the night clocks go forward", {2026, 3, 7, 7, 0}, Value(), 23400, "2026-03-08 06:30:00 EDT"},
        {"America/New_York", "the night clocks go back", {2026, 10, 31, 7, 0}, Value(), 23400, "2026-11-01 06:30:00 EST"},
        {"America/New_York", "a week across the change", {2026, 10, 31, 7, 0}, Value(Array::make({7, 1})), 23400,
         "2026-11-01 06:30:00 EST"},
    };
    for (const FireDateCase& c : cases) {
        // Must come before localDate and live until localText has run, as both read TZ. Leaving
        // the loop body restores Berlin, which the lines after the loop count on.
        ScopedTimeZone zone(c.zone);
        const Date now = localDate(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4]);
        const Date next = TriggerController::nextFireDateForSchedule(c.repeats, c.time, now);
        EXPECT_EQ(localText(next), c.expected) << c.zone << ": " << c.label;
    }
    // The day of the change is 23 hours long in Berlin: the trigger is 23 hours after the day before's.
    const Date saturday = localDate(2026, 3, 28, 7, 0);
    // Starting at exactly 07:00 also makes the search move on to the next day.
    const Date sundayAtSeven = TriggerController::nextFireDateForSchedule(Value(), 25200, saturday);
    // 07:00 CET is 06:00 UTC and 07:00 CEST is 05:00 UTC, so the gap is 23 hours; adding 24 would
    // land on 08:00.
    EXPECT_DOUBLE_EQ(sundayAtSeven.timeIntervalSince1970() - saturday.timeIntervalSince1970(), 23 * 3600.0);
}

// Walks one daily trigger through a whole cycle: armed, not yet due, run, armed again. The date is
// the eve of the spring change, so re-arming crosses it too.
TEST_F(TriggerTime, ATriggerRunsAtItsTimeAndIsArmedForItsNextDay) {
    LogCapture log;
    clock = localDate(2026, 3, 28, 6, 0);
    setTriggers({timeTrigger("T-1", Value(25200))});
    EXPECT_EQ(armedText("T-1"), "2026-03-28 07:00:00 CET");
    // Guards the dereference on the next line, since there is no wake date when nothing is armed.
    ASSERT_TRUE(triggers().nextWakeDate());
    EXPECT_EQ(localText(*triggers().nextWakeDate()), "2026-03-28 07:00:00 CET");

    // One second early: a pass over the armed triggers must leave this one alone.
    clock = localDate(2026, 3, 28, 6, 59, 59);
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 0u);

    clock = localDate(2026, 3, 28, 7, 0);
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 1u);
    // The log line is there as soon as the call returns, but the command reaches the device
    // through the run loop, so this has to be waited for.
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 1; }));
    EXPECT_EQ(armedText("T-1"), "2026-03-29 07:00:00 CEST");
    // Having run, a repeating trigger keeps its record; a once trigger is deleted.
    EXPECT_FALSE(storedTrigger("T-1").isNil());
}

TEST_F(TriggerTime, ClocksGoingBackDoNotRunATriggerTwice) {
    LogCapture log;
    // 02:30 comes twice in Berlin on 25 October 2026.
    clock = localDate(2026, 10, 25, 0, 0);
    setTriggers({timeTrigger("T-1", Value(9000))});
    const auto armed = triggers().armedTimeTriggers();
    ASSERT_EQ(armed.count("T-1"), 1u);
    // The instant is taken from the controller because 02:30 is ambiguous that night, and
    // localDate leaves the choice between the two to the C library.
    clock = armed.at("T-1");
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 1u);
    // The next date is on the following calendar day, not at the second 02:30 an hour later.
    EXPECT_EQ(armedText("T-1"), "2026-10-26 02:30:00 CET");
    // A reload in the repeated hour (any change of the triggers) keeps that.
    clock = clock.dateByAddingTimeInterval(1800);
    triggers().triggersChanged();
    EXPECT_EQ(armedText("T-1"), "2026-10-26 02:30:00 CET");
    // If the first 02:30 was the armed one, the two half hours add up to the second 02:30, where a
    // trigger armed by wall time alone would be due again.
    clock = clock.dateByAddingTimeInterval(1800);
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 1u);
}

// After the 07:00 run the trigger waits for tomorrow. Moving it to 27000, which is 07:30, at 07:05
// must drop that date, because the new time is still ahead today.
TEST_F(TriggerTime, AnEditedTriggerIsArmedForItsNewTimeAtOnce) {
    LogCapture log;
    clock = localDate(2026, 12, 14, 6, 0);
    setTriggers({timeTrigger("T-1", Value(25200))});
    clock = localDate(2026, 12, 14, 7, 0);
    triggers().fireDueTimeTriggers();
    ASSERT_EQ(runs(log), 1u);
    EXPECT_EQ(armedText("T-1"), "2026-12-15 07:00:00 CET");
    clock = localDate(2026, 12, 14, 7, 5);
    triggers().updateOrInsertTrigger(timeTrigger("T-1", Value(27000)));
    EXPECT_EQ(armedText("T-1"), "2026-12-14 07:30:00 CET");
}

// A delayed activity run is stored as an ordinary trigger record with a date, so it passes through
// the same arming and firing as the others and is removed afterwards.
TEST_F(TriggerTime, AOnceTriggerRunsOnceAndIsDeleted) {
    LogCapture log;
    clock = localDate(2026, 12, 14, 12, 0);
    // The delay is in seconds from the controller's clock, 12:00:00 + 30, and the last argument is
    // stored as runmode.
    triggers().runActivityWithUUID("A-1", 30, true);
    const auto stored = TovrinConfiguration::shared().triggersArray().asArray();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->count(), 1u);
    const Value record = stored->objectAtIndex(0);
    EXPECT_EQ(record.objectForKey("runuuid"), Value("A-1"));
    EXPECT_EQ(record.objectForKey("runmode"), Value(true));
    EXPECT_EQ(record.objectForKey("once"), Value(true));
    // The controller makes up this uuid itself, so the test has to read it back from the record.
    const std::string uuid = *record.objectForKey("uuid").asString();
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(armedText(uuid), "2026-12-14 12:00:30 CET");

    clock = clock.dateByAddingTimeInterval(30);
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 1u);
    EXPECT_TRUE(log.text().find("triggerMatched: added activity controller for trigger") != std::string::npos);
    EXPECT_TRUE(storedTrigger(uuid.c_str()).isNil());
    EXPECT_TRUE(triggers().armedTimeTriggers().empty());
    EXPECT_FALSE(triggers().nextWakeDate());
    // A second pass at the same instant finds nothing left to run.
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 1u);
}

// A date one second gone is neither run late nor armed, and the record isn't cleaned up either:
// deletion belongs to running.
TEST_F(TriggerTime, AOnceTriggerWhoseDateHasPassedStaysUnarmed) {
    clock = localDate(2026, 12, 14, 12, 0);
    setTriggers({Value(Dictionary::make({{"uuid", "T-PAST"}, {"type", "time"}, {"once", true}, {"runuuid", "A-1"},
                                         {"date", Value(clock.dateByAddingTimeInterval(-1))}}))});
    EXPECT_TRUE(triggers().armedTimeTriggers().empty());
    EXPECT_FALSE(storedTrigger("T-PAST").isNil());
}

TEST_F(TriggerTime, DeletedAndChangedTriggersLoseTheirTimers) {
    LogCapture log;
    clock = localDate(2026, 12, 14, 6, 0);
    setTriggers({timeTrigger("T-1", Value(25200)), timeTrigger("T-2", Value(28800))});
    EXPECT_EQ(triggers().armedTimeTriggers().size(), 2u);

    // A dictionary holding just the uuid is enough to name the trigger to delete.
    triggers().deleteTrigger(Value(Dictionary::make({{"uuid", "T-1"}})));
    EXPECT_TRUE(storedTrigger("T-1").isNil());
    EXPECT_FALSE(armedText("T-1"));
    triggers().updateOrInsertTrigger(timeTrigger("T-2", Value(36000)));
    EXPECT_EQ(armedText("T-2"), "2026-12-14 10:00:00 CET");
    // Neither the deleted one nor the old time of the changed one runs.
    clock = localDate(2026, 12, 14, 9, 0);
    // 09:00 is past both old times, 07:00 and 08:00 (28800), but before the new 10:00 (36000), so
    // a leftover timer would show up as a run.
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 0u);
    // A record that stops being a time trigger loses its timer too.
    setTriggers({Value(Dictionary::make({{"uuid", "T-2"}, {"type", "device"}, {"deviceuuid", "D-NONE"}}))});
    EXPECT_TRUE(triggers().armedTimeTriggers().empty());
    clock = localDate(2026, 12, 14, 10, 0);
    // 10:00 was the last armed time of T-2, so this would run it if the change of type had left
    // the timer behind.
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 0u);
}

// Each bad record is skipped by itself with a log line; it must not stop the records after it from
// being armed, which is why the good one stands last.
TEST_F(TriggerTime, SchedulesThatCannotBeKeptAreSkippedAndTheOthersStillRun) {
    LogCapture log;
    clock = localDate(2026, 12, 14, 6, 0);
    // Starts from a record with a uuid, a type and an activity, then adds the entries under test,
    // so the schedule is what gets it skipped.
    const auto bad = [](const char* uuid, std::initializer_list<std::pair<const char*, Value>> entries) {
        MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"type", "time"}, {"runuuid", "A-1"}});
        for (const auto& [key, value] : entries) record.setObject(value, key);
        return Value(record.copy());
    };
    // A time must be a number that is neither negative nor NaN, and a weekday a whole number from
    // 1 to 7. One bad day spoils the whole list: {0, 2} isn't armed for Monday. A once trigger
    // needs a date, and a record without a uuid can't be armed.
    setTriggers({
        bad("B-TEXT", {{"time", Value("7am")}}),
        bad("B-NEGATIVE", {{"time", Value(-60)}}),
        bad("B-NAN", {{"time", Value(std::nan(""))}}),
        bad("B-DAY-0", {{"time", Value(25200)}, {"repeats", Value(Array::make({0, 2}))}}),
        bad("B-DAY-8", {{"time", Value(25200)}, {"repeats", Value(Array::make({8}))}}),
        bad("B-DAY-HALF", {{"time", Value(25200)}, {"repeats", Value(Array::make({2.5}))}}),
        bad("B-DAY-TEXT", {{"time", Value(25200)}, {"repeats", Value(Array::make({"Mon"}))}}),
        bad("B-DAYS-NOT-LIST", {{"time", Value(25200)}, {"repeats", Value("2,4")}}),
        bad("B-ONCE-NO-DATE", {{"once", Value(true)}}),
        Value(Dictionary::make({{"type", "time"}, {"time", 25200}, {"runuuid", "A-1"}})),
        Value(Dictionary::make({{"uuid", "M-ACTIVITY"}, {"type", "time"}, {"time", 25200}, {"runuuid", "A-MISSING"}})),
        timeTrigger("T-GOOD", Value(25200), Value(Array::make({2}))),
    });
    EXPECT_EQ(triggers().armedTimeTriggers().size(), 2u);
    EXPECT_TRUE(armedText("T-GOOD"));
    // The activity isn't looked up while arming, so a missing one comes to light at the run.
    EXPECT_TRUE(armedText("M-ACTIVITY"));
    std::size_t skipped = 0;
    const std::string text = log.text();
    for (std::size_t at = text.find("installTimeTrigger: skipping trigger"); at != std::string::npos;
         at = text.find("installTimeTrigger: skipping trigger", at + 1))
        ++skipped;
    // Nine records from the helper plus the one without a uuid.
    EXPECT_EQ(skipped, 10u);

    // The trigger naming a missing activity is logged and kept; the good one runs beside it.
    clock = localDate(2026, 12, 14, 7, 0);
    triggers().fireDueTimeTriggers();
    // Both count, because the match is logged even when no activity controller can be made
    // afterwards.
    EXPECT_EQ(runs(log), 2u);
    EXPECT_TRUE(log.text().find("addHeadlessManagedActivityControllerWithCommandArray: missing activity A-MISSING") != std::string::npos);
    EXPECT_TRUE(log.text().find("triggerMatched: unable to get activity controller for trigger") != std::string::npos);
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 1; }));
    // A failed run doesn't disarm a daily trigger: it is due again on Tuesday, while T-GOOD,
    // limited to Mondays, waits a week.
    EXPECT_EQ(armedText("M-ACTIVITY"), "2026-12-15 07:00:00 CET");
    EXPECT_EQ(armedText("T-GOOD"), "2026-12-21 07:00:00 CET");
}

// The trigger comes due and is matched, but two actions yield no activity controller, so no
// command goes out; it is still armed for the next day.
TEST_F(TriggerTime, ATriggerWithTwoActionsNeverRuns) {
    LogCapture log;
    clock = localDate(2026, 12, 14, 6, 0);
    setTriggers({Value(Dictionary::make({{"uuid", "T-TWO"}, {"type", "time"}, {"time", 25200},
                                         {"actions", Value(Array::make({Value(tvPowerAction()), Value(tvPowerAction())}))}}))});
    clock = localDate(2026, 12, 14, 7, 0);
    triggers().fireDueTimeTriggers();
    EXPECT_TRUE(log.text().find("triggerMatched: unable to get activity controller for trigger") != std::string::npos);
    EXPECT_FALSE(ActivityControllerManager::shared().headlessManagedActivityControllerForKey("T-TWO"));
    // The absence of a command can't be waited for, so the loop gets a short while in which a
    // stray one would arrive.
    runFor(0.1);
    EXPECT_EQ(device.count("PWON"), 0u);
    EXPECT_EQ(armedText("T-TWO"), "2026-12-15 07:00:00 CET");
}

TEST_F(TriggerTime, ASetClockReArmsFromTheNewTime) {
    LogCapture log;
    clock = localDate(2026, 12, 14, 6, 0);
    setTriggers({timeTrigger("T-1", Value(25200))});
    EXPECT_EQ(armedText("T-1"), "2026-12-14 07:00:00 CET");
    // Set back a day: the trigger is due again on the day the clock now shows.
    clock = localDate(2026, 12, 13, 6, 30);
    // Moving the test's clock tells the controller nothing; this call is what makes it drop the
    // armed dates and work them out afresh.
    triggers().clockDidChange();
    EXPECT_TRUE(log.logged("System clock changed"));
    EXPECT_EQ(armedText("T-1"), "2026-12-13 07:00:00 CET");
    // Set forward past the time: due tomorrow, not run for the time jumped over.
    clock = localDate(2026, 12, 14, 9, 0);
    triggers().clockDidChange();
    EXPECT_EQ(armedText("T-1"), "2026-12-15 07:00:00 CET");
    // Without the re-arming, the date of 13 December would count as due here and run more than a
    // day late.
    triggers().fireDueTimeTriggers();
    EXPECT_EQ(runs(log), 0u);
}

// The role is checked twice, when arming and again when a timer fires, so a device that loses the
// role in between doesn't run what it had armed.
TEST_F(TriggerTime, OnlyATriggerAgentArmsOrRuns) {
    LogCapture log;
    clock = localDate(2026, 12, 14, 6, 0);
    setTriggers({timeTrigger("T-1", Value(25200))});
    ASSERT_TRUE(armedText("T-1"));
    // A handset paired with a hub leaves its triggers to the hub.
    TovrinApplication::shared().setTovrinAgent(false);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    // Both non-zero pair states count as paired.
    for (const std::uint64_t state : {1u, 2u}) {
        TovrinGranulePersisting::setPairStateForTesting(state);
        EXPECT_FALSE(TriggerController::isTriggerAgent());
        clock = localDate(2026, 12, 14, 7, 0);
        // Called directly, as a timer would, to reach the check at firing time without going
        // through the armed list.
        triggers().timeTriggerFired("T-1");  // a timer armed while it was one
        EXPECT_EQ(runs(log), 0u);
        clock = localDate(2026, 12, 14, 6, 0);
        triggers().triggersChanged();
        // A daily trigger has a next date at whatever time it is, so an empty list here comes from
        // the role and not from the clock.
        EXPECT_TRUE(triggers().armedTimeTriggers().empty());
    }
    // Not paired at all: it runs its own triggers.
    TovrinGranulePersisting::setPairStateForTesting(0);
    EXPECT_TRUE(TriggerController::isTriggerAgent());
    triggers().triggersChanged();
    EXPECT_TRUE(armedText("T-1"));
    // Lifts the override, which would otherwise carry over into later tests.
    TovrinGranulePersisting::setPairStateForTesting(std::nullopt);
}

// Uses a controller of its own, so the shared one that the other tests rely on isn't disabled.
TEST_F(TriggerTime, AfterDisableTriggersNothingIsArmed) {
    TriggerController controller;
    controller.setClock([this] { return clock; });
    clock = localDate(2026, 12, 14, 6, 0);
    setTriggers({timeTrigger("T-1", Value(25200))});
    controller.triggersChanged();
    EXPECT_TRUE(controller.armedTimeTriggers().count("T-1"));
    controller.disableTriggers();
    EXPECT_TRUE(controller.disabled());
    EXPECT_TRUE(controller.armedTimeTriggers().empty());
    setTriggers({timeTrigger("T-1", Value(25200)), timeTrigger("T-2", Value(28000))});
    // Once disabled, the controller must ignore all the routes that normally re-arm it: this
    // direct call, a clock change and the notifications delivered by the run loop below.
    controller.triggersChanged();
    controller.clockDidChange();
    runFor(0.05);  // the change notifications
    EXPECT_TRUE(controller.armedTimeTriggers().empty());
    EXPECT_FALSE(controller.nextWakeDate());
}

// The calls return on the worker without waiting for the main loop, which is why the join can come
// before the loop is run; the edits themselves show up once it turns.
TEST_F(TriggerTime, EditsFromAnotherThreadAreMadeByTheMainLoop) {
    clock = localDate(2026, 12, 14, 12, 0);
    std::thread worker([] {
        triggers().runActivityWithUUID("A-1", 60, false);
        triggers().updateOrInsertTrigger(timeTrigger("T-W", Value(25200)));
    });
    worker.join();
    // Waits for both edits, since the count alone could be right before the new trigger is armed.
    ASSERT_TRUE(runUntil([&] { return TovrinConfiguration::shared().triggersArray().count() == 2 && armedText("T-W"); }));
    EXPECT_EQ(armedText("T-W"), "2026-12-15 07:00:00 CET");
    // The other one is the activity run, due 60 seconds after noon.
    EXPECT_EQ(triggers().armedTimeTriggers().size(), 2u);
}

// Records are matched by uuid. T-2 keeps its second place when replaced, T-4 goes to the end, and
// deleting an unknown uuid leaves the list as it was.
TEST_F(TriggerTime, EditsReplaceARecordInItsPlaceAndAppendNewOnes) {
    clock = localDate(2026, 12, 14, 6, 0);
    setTriggers({timeTrigger("T-1", Value(3600)), timeTrigger("T-2", Value(7200)), timeTrigger("T-3", Value(10800))});
    triggers().updateOrInsertTrigger(timeTrigger("T-2", Value(36000)));
    triggers().updateOrInsertTrigger(timeTrigger("T-4", Value(39600)));
    triggers().deleteTrigger(Value(Dictionary::make({{"uuid", "T-MISSING"}})));
    std::vector<std::string> order;
    for (const Value& record : *TovrinConfiguration::shared().triggersArray().asArray())
        order.push_back(*record.objectForKey("uuid").asString());
    EXPECT_EQ(order, (std::vector<std::string>{"T-1", "T-2", "T-3", "T-4"}));
    EXPECT_EQ(storedTrigger("T-2").objectForKey("time"), Value(36000));
    EXPECT_EQ(armedText("T-2"), "2026-12-14 10:00:00 CET");
    EXPECT_EQ(armedText("T-4"), "2026-12-14 11:00:00 CET");
}

// The uuid is the key by which records are found, replaced and armed, so one without it isn't
// stored at all.
TEST_F(TriggerTime, ATriggerWithoutUUIDIsRefusedByTheEditor) {
    triggers().updateOrInsertTrigger(Value(Dictionary::make({{"type", "time"}, {"time", 25200}})));
    EXPECT_EQ(TovrinConfiguration::shared().triggersArray().count(), 0u);
}

// The one test on the real clock: the wall-clock timer wakes the main loop for the trigger's date.
TEST_F(TriggerTime, TheWallClockWakesTheMainLoopForADueTrigger) {
    // An empty function puts the controller back on real time. It has to come first, or the date
    // below would be compared with the test's clock.
    triggers().setClock({});
    setTriggers({Value(Dictionary::make({{"uuid", "T-SOON"}, {"type", "time"}, {"once", true},
                                         {"date", Value(Date::now().dateByAddingTimeInterval(0.5))},
                                         {"actions", Value(Array::make({Value(tvPowerAction())}))}}))});
    EXPECT_TRUE(triggers().nextWakeDate());
    // The trigger is due after half a second; the five seconds are just an upper limit for a slow
    // machine.
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 1; }, 5.0));
    // Waited for separately, so the test doesn't depend on whether the command or the deletion
    // comes first.
    ASSERT_TRUE(runUntil([&] { return storedTrigger("T-SOON").isNil(); }));
    EXPECT_FALSE(triggers().nextWakeDate());
}
