/*
 * Checks RFC 822 date text, hour and duration texts, the splitting of seconds and offsets from
 * local midnight. The expected RFC 822 lines come from Python's email.utils, while expected local
 * dates come from mktime and localtime_r under a time zone set for one scope. TZ and the C locale
 * belong to the whole process, so the scope object has to exist before a local date is computed
 * and live until the checks are done. Texts that follow the ICU default locale are checked in
 * child processes, which report success through exit code 0.
 */
#include "foundation/DateHelpers.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

namespace {

Date at(double secondsSince1970) { return Date::dateWithTimeIntervalSince1970(secondsSince1970); }

// Instants from 1970 to 9999, including leap days, month ends, the end of a day and fractions.
const std::vector<double> kInstants = {
    0, 1, 59.999, 86399, 86400, 951782400 /* 2000-02-29 */, 951868799, 1709251199 /* 2024-02-29 23:59:59 */,
    1735689599.5, 1796133600 /* 2026-12-01 */, 1797084000, 4102444800 /* 2100-01-01 */, 253402300799 /* 9999-12-31 */,
    -1, -86401.25, -2208988800 /* 1900-01-01 */, 1234567890.75,
};

// One Python process handles the whole list and prints a line per instant, in the same order, so
// results pair up by index. The result is nullopt if the pipe cannot be opened, the command fails
// or the number of lines differs, and callers then skip their test.
std::optional<std::vector<std::string>> pythonFormatDates(const std::vector<double>& instants) {
    std::string list;
    // std::to_string writes six decimals, so 59.999 becomes 59.999000. It follows the C locale:
    // with a decimal comma one number would split into two list items.
    for (const double t : instants) list += std::to_string(t) + ",";
    // The newline after the import is a real one inside the shell's quotes, because Python does
    // not accept a for statement after a semicolon.
    const std::string command = "python3 -c \"import email.utils\nfor t in [" + list +
                                "]: print(email.utils.formatdate(t, usegmt=True))\" 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::vector<std::string> lines;
    char buffer[256];
    // A date line has 29 characters, so the buffer takes it whole and one read gives one line.
    while (fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // pclose stands first so that the pipe is closed whichever way the test goes. Without python3
    // the shell exits with a non-zero code, which ends here as nullopt.
    if (pclose(pipe) != 0 || lines.size() != instants.size()) return std::nullopt;
    return lines;
}

// Sets TZ (and the C locale when the system has it) for one scope.
class ScopedTimeZoneAndLocale {
public:
    ScopedTimeZoneAndLocale(const char* timeZone, const char* locale) {
        // Both old values are copied into strings, since the memory behind getenv and setlocale
        // may change with the calls that follow.
        if (const char* old = getenv("TZ")) oldTimeZone_ = old;
        oldLocale_ = setlocale(LC_ALL, nullptr);
        setenv("TZ", timeZone, 1);
        // localtime_r need not read TZ again by itself, so the new zone is loaded here.
        tzset();
        if (locale) setlocale(LC_ALL, locale);  // may be missing on this system: TZ still applies
    }
    ~ScopedTimeZoneAndLocale() {
        if (oldTimeZone_) setenv("TZ", oldTimeZone_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
        setlocale(LC_ALL, oldLocale_.c_str());
    }

private:
    // nullopt records that TZ was not set at all, in which case the destructor removes it again.
    std::optional<std::string> oldTimeZone_;
    std::string oldLocale_;
};

struct LocalTime {
    int year, month, day, hour, minute, second;
};

// Gives the full year and a month counted from 1, unlike std::tm. The cast drops a fraction
// towards zero, which is the same as rounding down for the instants after 1970 used here.
LocalTime localTimeOf(const Date& date) {
    const auto t = static_cast<std::time_t>(date.timeIntervalSince1970());
    std::tm fields{};
    localtime_r(&t, &fields);
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec};
}

// The inverse of localTimeOf, read in the zone that is current at the call, so it belongs inside a
// ScopedTimeZoneAndLocale.
Date localDate(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // -1 lets mktime find out whether summer time applies. With 0, 15:00 on a July day in Berlin
    // would be taken as standard time and come out as 16:00 on the clock.
    fields.tm_isdst = -1;
    return at(static_cast<double>(mktime(&fields)));
}

}  // namespace

TEST(DateHelpers, Rfc822MatchesPythonFormatdate) {
    const auto expected = pythonFormatDates(kInstants);
    if (!expected) GTEST_SKIP() << "python3 is not available";
    for (std::size_t i = 0; i < kInstants.size(); ++i) {
        EXPECT_EQ(rfc822String(at(kInstants[i])), (*expected)[i]) << kInstants[i];
    }
}

TEST(DateHelpers, Rfc822IgnoresTheProcessTimeZoneAndLocale) {
    // Python is asked before the scope begins, because a German decimal comma would break the list
    // of numbers.
    const auto expected = pythonFormatDates(kInstants);
    if (!expected) GTEST_SKIP() << "python3 is not available";
    // Kolkata is 5:30 ahead of UTC, so a leak of the zone would change both hours and minutes, and
    // a leak of the locale would change day or month names.
    ScopedTimeZoneAndLocale scope("Asia/Kolkata", "de_DE.UTF-8");
    for (std::size_t i = 0; i < kInstants.size(); ++i) {
        EXPECT_EQ(rfc822String(at(kInstants[i])), (*expected)[i]);
        const std::optional<Date> read = dateWithRFC822String((*expected)[i]);
        ASSERT_TRUE(read) << (*expected)[i];
        // The text holds whole seconds, rounded down and not towards zero: -86401.25 is written as
        // 23:59:58 on 30 Dec 1969 and reads back as -86402.
        EXPECT_EQ(read->timeIntervalSince1970(), std::floor(kInstants[i]));
    }
}

TEST(DateHelpers, Rfc822Examples) {
    EXPECT_EQ(rfc822String(at(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(rfc822String(at(1797084000)), "Sat, 12 Dec 2026 14:00:00 GMT");
    EXPECT_EQ(dateWithRFC822String("Thu, 01 Jan 1970 00:00:00 GMT"), at(0));
    // Compares addresses: both calls have to return the same shared formatter.
    EXPECT_EQ(&rfc822DateFormatter(), &rfc822DateFormatter());
    EXPECT_EQ(rfc822DateFormatter().stringFromDate(at(86400)), "Fri, 02 Jan 1970 00:00:00 GMT");
}

TEST(DateHelpers, Rfc822ReadingTable) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // The weekday has to be a known name but is not compared with the date: 2 Dec 2026 is a
    // Wednesday, yet the row with Sat is read. Days and times that do not exist, such as 30 Feb or
    // 24:00:00, are refused and do not roll over into the next day.
    const Case cases[] = {
        {"Sat, 12 Dec 2026 14:00:00 GMT", 1797084000},
        {"sat, 12 DEC 2026 14:00:00 GMT", 1797084000},  // names in any case
        {"Sat, 2 Dec 2026 4:0:0 GMT", 1796184000},       // single digits
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"01 Jan 1970", std::nullopt},
        {"", std::nullopt},
        {"Thu, 01 Jan 1970 00:00:00 UTC", std::nullopt},
        {"Thu, 01 Jan 1970 00:00:00 GMT ", std::nullopt},
        {"Thu, 01 Jan 1970 00:00:00 +0000", std::nullopt},
        {"Thursday, 01-Jan-70 00:00:00 GMT", std::nullopt},
        {"Thu, 30 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Thu, 01 Jan 1970 24:00:00 GMT", std::nullopt},
        {"Thu, 01 Jan 1970 00:60:00 GMT", std::nullopt},
        {"Thu, 01 Foo 1970 00:00:00 GMT", std::nullopt},
        {"Xyz, 01 Jan 1970 00:00:00 GMT", std::nullopt},
        {"Thu, 001 Jan 1970 00:00:00 GMT", std::nullopt},
        {"Thu,01 Jan 1970 00:00:00 GMT", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Date> read = dateWithRFC822String(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << c.text;
            EXPECT_EQ(read->timeIntervalSince1970(), *c.expected) << c.text;
        } else {
            EXPECT_FALSE(read) << c.text;
        }
    }
}

TEST(DateHelpers, Rfc822TwoDigitYearsFallNearNow) {
    const std::optional<Date> read = dateWithRFC822String("Thu, 01 Jan 70 00:00:00 GMT");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->timeIntervalSince1970(), 0);  // 1970 lies within 80 years before now
    // Here 33 has to mean 2033 and not 1933. Writing the date back in full shows which century the
    // reader chose.
    const std::optional<Date> soon = dateWithRFC822String("Sat, 01 Jan 33 00:00:00 GMT");
    ASSERT_TRUE(soon);
    EXPECT_EQ(rfc822String(*soon), "Sat, 01 Jan 2033 00:00:00 GMT");
}

TEST(DateHelpers, SplittingSecondsTable) {
    struct Case {
        double seconds;
        std::int64_t hours, minutes, secs;
    };
    // Fractions are dropped, hours do not wrap at 24, and the sign goes to each non-zero part. For
    // -3725 the hours are -1, which leaves -125 seconds, that is -2 minutes and -5 seconds.
    const Case cases[] = {
        {3725.9, 1, 2, 5}, {0, 0, 0, 0}, {59.99, 0, 0, 59}, {86399, 23, 59, 59}, {90000, 25, 0, 0},
        {-3725, -1, -2, -5}, {-3600, -1, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects 99, so an output that the function leaves untouched shows up as a
        // failure.
        std::int64_t h = 99, m = 99, s = 99;
        hoursMinutesSecondsFromTimeInterval(c.seconds, &h, &m, &s);
        EXPECT_EQ(h, c.hours) << c.seconds;
        EXPECT_EQ(m, c.minutes) << c.seconds;
        EXPECT_EQ(s, c.secs) << c.seconds;
    }
    std::int64_t onlyMinutes = 0;
    // A null pointer means that the caller does not want that part.
    hoursMinutesSecondsFromTimeInterval(3725, nullptr, &onlyMinutes, nullptr);
    EXPECT_EQ(onlyMinutes, 2);
}

TEST(DateHelpers, OffsetSinceMidnightUsesTheLocalDay) {
    // The zones lie on both sides of UTC. In Kiritimati, 14 hours ahead, midnight of 6 May is
    // 10:00 UTC on 5 May, so a day counted in UTC would give another instant.
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/Los_Angeles", "Pacific/Kiritimati"}) {
        ScopedTimeZoneAndLocale scope(zone, nullptr);
        const Date afternoon = localDate(2024, 5, 6, 15, 30, 12);
        const LocalTime one = localTimeOf(dateWithOffsetSinceMidnight(afternoon, 3600));
        EXPECT_EQ(one.year, 2024) << zone;
        EXPECT_EQ(one.month, 5) << zone;
        EXPECT_EQ(one.day, 6) << zone;
        EXPECT_EQ(one.hour, 1) << zone;
        EXPECT_EQ(one.minute, 0) << zone;
        // Whole days in the offset are dropped: 90000 seconds is 25 hours, which lands on 01:00 of
        // the same day like 3600.
        EXPECT_EQ(dateWithOffsetSinceMidnight(afternoon, 90000), dateWithOffsetSinceMidnight(afternoon, 3600)) << zone;
        EXPECT_EQ(dateWithOffsetSinceMidnight(afternoon, 3725.9), localDate(2024, 5, 6, 1, 2, 5)) << zone;
        // A negative offset keeps its sign and rolls into the day before.
        EXPECT_EQ(dateWithOffsetSinceMidnight(afternoon, -3600), localDate(2024, 5, 5, 23, 0, 0)) << zone;
        EXPECT_EQ(dateWithOffsetSinceMidnight(afternoon, 0), localDate(2024, 5, 6, 0, 0, 0)) << zone;
    }
}

TEST(DateHelpers, MidnightOnDaysWhenClocksChange) {
    {
        // New York springs forward at 02:00: midnight still exists, 02:30 does not.
        ScopedTimeZoneAndLocale scope("America/New_York", nullptr);
        const Date day = localDate(2024, 3, 10, 12, 0, 0);
        EXPECT_EQ(dateWithOffsetSinceMidnight(day, 0).timeIntervalSince1970(), 1710046800);  // 05:00 UTC
        // The clock jumps from 02:00 to 03:00, so 2.5 hours after midnight has to read 03:30.
        const LocalTime skipped = localTimeOf(dateWithOffsetSinceMidnight(day, 2.5 * 3600));
        EXPECT_EQ(skipped.hour, 3);
        EXPECT_EQ(skipped.minute, 30);
        // Falling back: midnight is 04:00 UTC, one hour earlier in UTC than the day after.
        const Date autumn = localDate(2024, 11, 3, 12, 0, 0);
        // Noon on this day is already standard time, so midnight lies 13 hours before it. Taking
        // 12 hours off noon would give 01:00.
        EXPECT_EQ(dateWithOffsetSinceMidnight(autumn, 0).timeIntervalSince1970(), 1730606400);
    }
    {
        // Santiago skips midnight itself: the day starts at 01:00.
        ScopedTimeZoneAndLocale scope("America/Santiago", nullptr);
        const Date day = localDate(2022, 9, 11, 12, 0, 0);
        const LocalTime start = localTimeOf(dateWithOffsetSinceMidnight(day, 0));
        EXPECT_EQ(start.day, 11);
        EXPECT_EQ(start.hour, 1);
    }
}

TEST(DateHelpers, TodayAtMidnightIsTheStartOfTheLocalDay) {
    ScopedTimeZoneAndLocale scope("Asia/Kolkata", nullptr);
    const Date before = Date::now();
    const Date midnight = todayAtMidnight();
    const LocalTime today = localTimeOf(before);
    const LocalTime start = localTimeOf(midnight);
    // If midnight passes between the readings, the two dates may belong to different days, so the
    // comparison is skipped.
    if (today.day != localTimeOf(Date::now()).day) GTEST_SKIP() << "the day changed during the test";
    EXPECT_EQ(start.year, today.year);
    EXPECT_EQ(start.month, today.month);
    EXPECT_EQ(start.day, today.day);
    EXPECT_EQ(start.hour, 0);
    EXPECT_EQ(start.minute, 0);
    EXPECT_EQ(start.second, 0);
    EXPECT_LE(midnight, before);
}

// Run in a child process: the formatters take the process locale once, so a fresh process sets
// it first. Each exits with the number of mismatches.
[[noreturn]] void checkHourTextsInEnglishUS() {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    // Berlin is on summer time in July and standard time in January, so a formatter with one fixed
    // offset would fail one of the two dates.
    ScopedTimeZoneAndLocale scope("Europe/Berlin", nullptr);
    const Date threePM = localDate(2024, 7, 1, 15, 0, 0);
    const Date fivePast = localDate(2024, 7, 1, 15, 5, 30);
    const Date morning = localDate(2024, 1, 1, 9, 0, 0);
    // Durations show at most the two largest non-zero units and cut the rest without rounding:
    // 3725 is 1h 2m 5s and loses its seconds, while 3605 has no minutes and keeps them. A negative
    // duration carries one sign in front.
    const std::pair<std::string, std::string> checks[] = {
        {formatHoursAndMinutesIfNeeded(threePM), "3 PM"},
        {formatHoursAndMinutesIfNeeded(fivePast), "3:05 PM"},
        {formatHour(fivePast), "3 PM"},
        {formatHoursAndMinutes(threePM), "3:00 PM"},
        {formatHour(morning), "9 AM"},
        {formatMediumDateTime(fivePast), "Jul 1, 2024, 3:05:30 PM"},
        {formatMediumDateTime(morning), "Jan 1, 2024, 9:00:00 AM"},
        {formatResumeTimeInterval(3725), "1h 2m"},
        {formatResumeTimeInterval(3725.9), "1h 2m"},
        {formatResumeTimeInterval(3605), "1h 5s"},
        {formatResumeTimeInterval(59.9), "59s"},
        {formatResumeTimeInterval(0), "0s"},
        {formatResumeTimeInterval(7200), "2h"},
        {formatResumeTimeInterval(-90), "-1m 30s"},
    };
    int failures = 0;
    for (const auto& [actual, expected] : checks) {
        if (actual != expected) {
            fprintf(stderr, "got '%s', expected '%s'\n", actual.c_str(), expected.c_str());
            ++failures;
        }
    }
    std::exit(failures);
}

[[noreturn]] void checkHourTextsInGerman() {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("de_DE", &status);
    ScopedTimeZoneAndLocale scope("UTC", nullptr);
    const std::string hourAndMinute = formatHoursAndMinutes(at(15 * 3600 + 5 * 60));
    const std::string duration = formatResumeTimeInterval(3725);
    fprintf(stderr, "'%s' '%s'\n", hourAndMinute.c_str(), duration.c_str());
    // The hour stays on the 12-hour clock even in German, so 15:05 has to begin with 3:05. What
    // follows the minutes is left open, but the duration has to match in full.
    std::exit(hourAndMinute.starts_with("3:05") && duration == "1 Std., 2 Min." ? 0 : 1);
}

TEST(DateHelpers, HourTextsInEnglishUS) {
    // The threadsafe style runs the test binary anew for the child, so no formatter made earlier
    // in this process is carried over with its locale.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkHourTextsInEnglishUS(), testing::ExitedWithCode(0), "");
}

TEST(DateHelpers, HourTextsFollowTheLocale) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkHourTextsInGerman(), testing::ExitedWithCode(0), "");
}
