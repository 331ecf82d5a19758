#pragma once
// Date rules shared by the subsystems: the HTTP date form, times of day for timed triggers, and
// short hour and duration texts for handsets.
//
// HTTP dates (fixed English names, GMT; the process locale and time zone never matter)
//   rfc822String(Date::dateWithTimeIntervalSince1970(0))    -> "Thu, 01 Jan 1970 00:00:00 GMT"
//   dateWithRFC822String("Thu, 01 Jan 1970 00:00:00 GMT")   -> the instant 0
//   dateWithRFC822String("01 Jan 1970")                     -> nothing
//   The pattern is "EEE, dd MMM y HH:mm:ss 'GMT'": the whole text must match; names are read
//   without regard to case, day, hour, minute and second may have one digit, a two-digit year
//   falls between 80 years before and 20 years after now, and fields out of range (Feb 30, 24:00) are refused.
//   Seconds are rounded down, as formatters of the platform do.
//
// Times of day (current time zone from TZ, proleptic Gregorian calendar)
//   dateWithOffsetSinceMidnight(d, 3600)  -> 01:00 local on d's day; the offset is taken modulo one
//       day with its sign (-3600 is 23:00 of the day before); a time skipped by a clock change
//       moves forward by the gap
//   todayAtMidnight()                     -> the first instant of today, local time
//   hoursMinutesSecondsFromTimeInterval(3725.9, &h, &m, &s) -> 1, 2, 5
//
// Display texts (current locale and time zone; built on first use)
//   formatHour(15:00) -> "3 PM";  formatHoursAndMinutes(15:05) -> "3:05 PM" (en_US)
//   formatHoursAndMinutesIfNeeded: the hour-and-minute text unless the minute is 0
//   formatMediumDateTime(d)  -> "Dec 14, 2026, 3:04:05 PM" (the locale's medium date and time)
//   formatResumeTimeInterval(3725) -> "1h 2m" (at most two of hours, minutes, seconds; zeros left
//       out; abbreviated units of the locale)
//
// Every function may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"

class RFC822DateFormatter {
public:
    std::string stringFromDate(const Date& date) const;
    std::optional<Date> dateFromString(std::string_view text) const;
};

const RFC822DateFormatter& rfc822DateFormatter();
std::optional<Date> dateWithRFC822String(std::string_view text);
std::string rfc822String(const Date& date);

// Each output is written only when given. Values are truncated toward zero.
void hoursMinutesSecondsFromTimeInterval(double timeInterval, std::int64_t* hours, std::int64_t* minutes,
                                         std::int64_t* seconds);
Date dateWithOffsetSinceMidnight(const Date& date, double offset);
Date todayAtMidnight();

std::string formatHour(const Date& date);
std::string formatHoursAndMinutes(const Date& date);
std::string formatHoursAndMinutesIfNeeded(const Date& date);
std::string formatMediumDateTime(const Date& date);
std::string formatResumeTimeInterval(double seconds);
