/*
 * Reads and writes the fixed HTTP date text with its own calendar arithmetic, and turns instants
 * into local times of day and into short hour, date and duration texts. The HTTP path works on
 * English name tables and integer day counts, so neither locale nor time zone enters it. The local
 * path takes wall-clock fields from the C library and passes them to ICU formatters fixed to UTC.
 * Those formatters are singletons built on first use with the default locale of that moment, and a
 * mutex guards each one. When a formatter could not be built, its text is empty.
 */
#include "foundation/DateHelpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>

#include "platform/Format.h"
#include "platform/Utf16.h"

namespace {

// The order matters: index 0 is Sunday for the weekday arithmetic, and a month's index plus one is
// its number. Names must have three characters, because the reader compares exactly three.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, so a leap day falls at
    // the end of the shifted year and needs no special case.
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is first lowered by 399. That
    // makes the era a floor and keeps yearOfEra within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(y - era * 400);
    // The 153 / 5 term gives the days before a month counted from March: 0, 31, 61, 92 and so on.
    const unsigned dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years hold 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 the shifted year is 1969, so era is 4, yearOfEra 369, dayOfYear 306 and dayOfEra
    // 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Undoes daysFromCivil step by step, negative day counts included; the result is again an ordinary
// January-based date.
CivilDate civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days leaves years of 365 days. For day 0, dayOfEra is 135080 and (135080
    // - 92 + 3 - 0) / 365 gives 369; then dayOfYear is 306, mp is 10, and the date is January 1 of
    // 369 + 1600 + 1 = 1970.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly.
unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Far beyond any real date, and small enough that every computation below stays exact.
constexpr double kLargestSeconds = 4.0e15;

std::int64_t wholeSecondsFloor(double seconds) {
    // Casting NaN or an infinity to an integer is undefined, so these become 0, and the clamp
    // keeps the rest in range. Flooring matters before 1970: -0.5 gives -1, not 0.
    if (!std::isfinite(seconds)) return 0;
    return static_cast<std::int64_t>(std::floor(std::clamp(seconds, -kLargestSeconds, kLargestSeconds)));
}

// A strict reader of the fixed RFC 822 pattern.
class Rfc822Reader {
public:
    explicit Rfc822Reader(std::string_view text) : text_(text) {}

    // Works from left to right, each matched piece moving position_ forward. The first mismatch
    // ends the whole read, so the helpers need not put the position back. The weekday has to be a
    // known name but is not compared with the date.
    std::optional<Date> read() {
        const std::optional<std::size_t> weekday = name(kWeekdays);
        if (!weekday || !literal(", ")) return std::nullopt;
        const std::optional<std::int64_t> day = number(1, 2);
        if (!day || !literal(" ")) return std::nullopt;
        const std::optional<std::size_t> month = name(kMonths);
        if (!month || !literal(" ")) return std::nullopt;
        // The number of digits decides, not the value: "70" goes through the sliding window, while
        // "0070" stays the year 70.
        const std::size_t yearStart = position_;
        std::optional<std::int64_t> year = number(1, 9);
        if (year && position_ - yearStart == 2) year = twoDigitYear(*year);
        if (!year || !literal(" ")) return std::nullopt;
        const std::optional<std::int64_t> hour = number(1, 2);
        if (!hour || !literal(":")) return std::nullopt;
        const std::optional<std::int64_t> minute = number(1, 2);
        if (!minute || !literal(":")) return std::nullopt;
        const std::optional<std::int64_t> second = number(1, 2);
        if (!second || !literal(" GMT") || position_ != text_.size()) return std::nullopt;

        const auto monthNumber = static_cast<unsigned>(*month + 1);
        // The day can be checked only now, because the length of February depends on the year that
        // follows it in the text. Second 60 is refused, so a leap second does not parse.
        if (*year < 1 || *day < 1 || *day > daysInMonth(*year, monthNumber) || *hour > 23 || *minute > 59 || *second > 59) {
            return std::nullopt;
        }
        const std::int64_t days = daysFromCivil(*year, monthNumber, static_cast<unsigned>(*day));
        const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
        return Date::dateWithTimeIntervalSince1970(static_cast<double>(seconds));
    }

private:
    template <std::size_t N>
    std::optional<std::size_t> name(const std::array<std::string_view, N>& names) {
        // position_ never passes the end of the text, so this unsigned subtraction cannot wrap.
        // The same rule keeps substr in literal() from throwing.
        if (text_.size() - position_ < 3) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i) {
            bool same = true;
            for (std::size_t k = 0; k < 3; ++k) same = same && lower(text_[position_ + k]) == lower(names[i][k]);
            if (same) {
                position_ += 3;
                return i;
            }
        }
        return std::nullopt;
    }

    bool literal(std::string_view expected) {
        if (text_.substr(position_, expected.size()) != expected) return false;
        position_ += expected.size();
        return true;
    }

    // Refuses a run of digits longer than the maximum instead of splitting it: with a maximum of
    // 2, "123" fails rather than giving 12. The cap also rules out overflow, as nine digits fit
    // easily in 64 bits.
    std::optional<std::int64_t> number(std::size_t minimumDigits, std::size_t maximumDigits) {
        std::size_t digits = 0;
        std::int64_t value = 0;
        while (position_ < text_.size() && digits < maximumDigits && text_[position_] >= '0' && text_[position_] <= '9') {
            value = value * 10 + (text_[position_] - '0');
            ++position_;
            ++digits;
        }
        if (digits < minimumDigits) return std::nullopt;
        if (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') return std::nullopt;
        return value;
    }

    // A two-digit year names the year in [now - 80, now + 20), as the platform's formatters read it.
    static std::int64_t twoDigitYear(std::int64_t yy) {
        const std::int64_t thisYear = civilFromDays(wholeSecondsFloor(Date::now().timeIntervalSince1970()) / 86400).year;
        const std::int64_t start = thisYear - 80;
        // With 2026 as the current year, start is 1946 and the first candidate is 1900 + yy. So 46
        // stays 1946, while 45 gives 1945, which is below start and becomes 2045.
        std::int64_t year = start - start % 100 + yy;
        if (year < start) year += 100;
        return year;
    }

    // Folds ASCII letters alone, so the process locale cannot change which names match.
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

    std::string_view text_;
    std::size_t position_ = 0;
};

// Local wall-clock fields of an instant, from the C library and TZ.
std::optional<std::tm> localFields(const Date& date) {
    // localtime_r fills the caller's own struct, so concurrent calls do not overwrite each other
    // as they could with localtime.
    const auto instant = static_cast<std::time_t>(wholeSecondsFloor(date.timeIntervalSince1970()));
    std::tm fields{};
    if (!localtime_r(&instant, &fields)) return std::nullopt;
    return fields;
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The hour formatters use the current locale's patterns for "ha" and "h:mma". They render the
// wall-clock fields from the C library (set on a UTC formatter), so every local time here comes
// from one source and follows TZ. ICU's data put a narrow no-break space before the day period;
// handsets get the plain space that the platform's texts have.
class HourFormatters {
public:
    static HourFormatters& shared() {
        static HourFormatters formatters;
        return formatters;
    }

    std::string format(const Date& date, bool withMinutes) {
        const std::optional<std::tm> fields = localFields(date);
        UDateFormat* formatter = (withMinutes ? hourAndMinute_ : hour_).get();
        if (!fields || !formatter) return {};
        std::tm wallClock = *fields;
        // timegm reads the local fields as if they were UTC: 15:05 local becomes the instant 15:05
        // UTC, which the UTC formatter prints as 15:05 again. It works on a copy because timegm
        // may rewrite its argument.
        const double milliseconds = static_cast<double>(timegm(&wallClock)) * 1000.0;
        std::lock_guard guard(lock_);
        UChar buffer[64];
        UErrorCode status = U_ZERO_ERROR;
        // A text too long for the buffer sets a failure status and gives an empty result. The
        // terminator is not relied on, since the returned length bounds the copy below.
        const std::int32_t length = udat_format(formatter, milliseconds, buffer, 64, nullptr, &status);
        if (U_FAILURE(status)) return {};
        std::u16string text(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(length));
        std::replace(text.begin(), text.end(), u'\u202F', u' ');
        return fromUtf16(text).value_or("");
    }

private:
    using Formatter = std::unique_ptr<UDateFormat, decltype(&udat_close)>;

    HourFormatters() : hour_(make(u"ha")), hourAndMinute_(make(u"h:mma")) {}

    // Asks ICU for the default locale's best pattern for a skeleton, so field order and the
    // 12-hour form follow the locale. Each failure gives a null formatter, which format() turns
    // into an empty text.
    static Formatter make(const char16_t* skeleton) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UDateTimePatternGenerator, decltype(&udatpg_close)> generator(udatpg_open(nullptr, &status), &udatpg_close);
        if (U_FAILURE(status)) return {nullptr, &udat_close};
        UChar pattern[64];
        const std::int32_t length = udatpg_getBestPattern(generator.get(), skeleton, -1, pattern, 64, &status);
        if (U_FAILURE(status)) return {nullptr, &udat_close};
        // The zone must stay UTC: format() passes in fields already shifted to local time, and
        // another zone would shift them twice.
        UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, nullptr, u"UTC", -1, pattern, length, &status);
        if (U_FAILURE(status)) {
            if (format) udat_close(format);
            return {nullptr, &udat_close};
        }
        return {format, &udat_close};
    }

    std::mutex lock_;  // ICU date formats are not safe for concurrent use
    Formatter hour_;
    Formatter hourAndMinute_;
};

// The current locale's medium date and medium time ("Dec 14, 2026, 3:04:05 PM" in en_US), from the
// same wall-clock fields as the hour formatters.
class MediumDateTimeFormatter {
public:
    static MediumDateTimeFormatter& shared() {
        static MediumDateTimeFormatter formatter;
        return formatter;
    }

    std::string format(const Date& date) {
        const std::optional<std::tm> fields = localFields(date);
        if (!fields || !formatter_) return {};
        // Same detour as in HourFormatters: local fields are re-read as UTC to suit the UTC
        // formatter.
        std::tm wallClock = *fields;
        const double milliseconds = static_cast<double>(timegm(&wallClock)) * 1000.0;
        std::lock_guard guard(lock_);
        UChar buffer[128];
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = udat_format(formatter_.get(), milliseconds, buffer, 128, nullptr, &status);
        if (U_FAILURE(status)) return {};
        std::u16string text(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(length));
        std::replace(text.begin(), text.end(), u'\u202F', u' ');
        return fromUtf16(text).value_or("");
    }

private:
    MediumDateTimeFormatter() : formatter_(open(), &udat_close) {}

    static UDateFormat* open() {
        UErrorCode status = U_ZERO_ERROR;
        // The styles choose the pattern here, so none is passed.
        UDateFormat* format = udat_open(UDAT_MEDIUM, UDAT_MEDIUM, nullptr, u"UTC", -1, nullptr, 0, &status);
        if (U_FAILURE(status)) {
            if (format) udat_close(format);
            return nullptr;
        }
        return format;
    }

    std::mutex lock_;
    std::unique_ptr<UDateFormat, decltype(&udat_close)> formatter_;
};

class DurationFormatter {
public:
    static DurationFormatter& shared() {
        static DurationFormatter formatter;
        return formatter;
    }

    std::string format(double seconds) {
        if (!format_ || !std::isfinite(seconds)) return {};
        std::int64_t parts[3] = {0, 0, 0};
        // Splitting the absolute value keeps the parts non-negative; the sign is put back at the
        // end.
        hoursMinutesSecondsFromTimeInterval(std::fabs(seconds), &parts[0], &parts[1], &parts[2]);
        UErrorCode status = U_ZERO_ERROR;
        const icu::MeasureUnit units[3] = {icu::MeasureUnit::getHour(), icu::MeasureUnit::getMinute(), icu::MeasureUnit::getSecond()};
        std::vector<icu::Measure> measures;
        // Keeps the first two parts that are not zero, largest first: 3725 gives 1h 2m, and 3605
        // gives 1 hour and 5 seconds because the zero minutes are skipped.
        for (int i = 0; i < 3 && measures.size() < 2; ++i) {
            // Measure takes ownership of the unit it is given, hence the clone.
            if (parts[i] != 0) measures.emplace_back(icu::Formattable(parts[i]), units[i].clone(), status);
        }
        // Under one second all parts are zero, and the text then shows 0 seconds instead of
        // nothing.
        if (measures.empty()) measures.emplace_back(icu::Formattable(std::int64_t{0}), units[2].clone(), status);
        icu::UnicodeString text;
        icu::FieldPosition position;
        std::lock_guard guard(lock_);
        format_->formatMeasures(measures.data(), static_cast<std::int32_t>(measures.size()), text, position, status);
        if (U_FAILURE(status)) return {};
        // From -1 down at least one part is not zero, so -0.5 prints as zero without a minus sign.
        return (seconds <= -1 ? std::string("-") : std::string()) + utf8Of(text);
    }

private:
    DurationFormatter() {
        UErrorCode status = U_ZERO_ERROR;
        format_ = std::make_unique<icu::MeasureFormat>(icu::Locale::getDefault(), UMEASFMT_WIDTH_NARROW, status);
        if (U_FAILURE(status)) format_.reset();
    }

    std::mutex lock_;
    std::unique_ptr<icu::MeasureFormat> format_;
};

}  // namespace

std::string RFC822DateFormatter::stringFromDate(const Date& date) const {
    const std::int64_t seconds = wholeSecondsFloor(date.timeIntervalSince1970());
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // Division truncates toward zero, so instants before 1970 need a borrow: -1 gives day 0 and
    // second -1, corrected to day -1 and second 86399, which is 23:59:59 on 31 December 1969.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    const CivilDate civil = civilFromDays(days);
    // days % 7 lies between -6 and 6; adding 11, which is 4 for Thursday plus a full week, keeps
    // the sum positive. Day -1 gives 10 % 7 = 3, Wednesday.
    const std::int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
    // The calendar arithmetic has a year 0, but the printed year counts within its era: year 0
    // prints as 1 and year -1 as 2.
    const std::int64_t yearOfEra = civil.year > 0 ? civil.year : 1 - civil.year;
    return stringWithFormat("%s, %02u %s %lld %02d:%02d:%02d GMT", std::string(kWeekdays[static_cast<std::size_t>(weekday)]),
                            civil.day, std::string(kMonths[civil.month - 1]), static_cast<long long>(yearOfEra),
                            static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                            static_cast<int>(secondOfDay % 60));
}

std::optional<Date> RFC822DateFormatter::dateFromString(std::string_view text) const {
    if (text.empty()) return std::nullopt;
    return Rfc822Reader(text).read();
}

const RFC822DateFormatter& rfc822DateFormatter() {
    static const RFC822DateFormatter formatter;
    return formatter;
}

std::optional<Date> dateWithRFC822String(std::string_view text) { return rfc822DateFormatter().dateFromString(text); }

std::string rfc822String(const Date& date) { return rfc822DateFormatter().stringFromDate(date); }

void hoursMinutesSecondsFromTimeInterval(double timeInterval, std::int64_t* hours, std::int64_t* minutes, std::int64_t* seconds) {
    // The clamp comes before the casts because a double outside the integer range cannot be
    // converted. NaN and infinities give three zeros.
    const double x = std::isfinite(timeInterval) ? std::clamp(timeInterval, -kLargestSeconds, kLargestSeconds) : 0.0;
    // Truncation gives all parts the sign of the input: -3725.9 becomes -1, -2, -5.
    const auto h = static_cast<std::int64_t>(x / 3600);
    const double rest = x - static_cast<double>(h) * 3600;
    const auto m = static_cast<std::int64_t>(rest / 60);
    const auto s = static_cast<std::int64_t>(rest - static_cast<double>(m) * 60);
    if (hours) *hours = h;
    if (minutes) *minutes = m;
    if (seconds) *seconds = s;
}

Date dateWithOffsetSinceMidnight(const Date& date, double offset) {
    const std::optional<std::tm> day = localFields(date);
    if (!day) return date;
    const double whole = std::isfinite(offset) ? std::trunc(std::clamp(offset, -kLargestSeconds, kLargestSeconds)) : 0.0;
    const auto secondsOfDay = static_cast<std::int64_t>(whole) % 86400;  // keeps the sign: -3600 stays -3600
    std::int64_t h = 0;
    std::int64_t m = 0;
    std::int64_t s = 0;
    hoursMinutesSecondsFromTimeInterval(static_cast<double>(secondsOfDay), &h, &m, &s);
    // The time is built from calendar fields rather than by adding seconds to midnight, so 3600
    // means 01:00 on the clock even on a day when the clocks change.
    std::tm fields{};
    fields.tm_year = day->tm_year;
    fields.tm_mon = day->tm_mon;
    fields.tm_mday = day->tm_mday;
    fields.tm_hour = static_cast<int>(h);
    fields.tm_min = static_cast<int>(m);
    fields.tm_sec = static_cast<int>(s);
    fields.tm_isdst = -1;  // let the time zone decide; a skipped time moves forward by the gap
    // mktime normalises fields out of range: an hour of -1 becomes 23:00 of the previous day, also
    // across a month or year boundary.
    const std::time_t instant = mktime(&fields);
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(instant));
}

Date todayAtMidnight() { return dateWithOffsetSinceMidnight(Date::now(), 0); }

std::string formatHour(const Date& date) { return HourFormatters::shared().format(date, false); }

std::string formatHoursAndMinutes(const Date& date) { return HourFormatters::shared().format(date, true); }

std::string formatHoursAndMinutesIfNeeded(const Date& date) {
    const std::optional<std::tm> fields = localFields(date);
    // The minute comes from the same local fields that the formatters print, so the choice agrees
    // with the text in zones with half-hour offsets too.
    return fields && fields->tm_min != 0 ? formatHoursAndMinutes(date) : formatHour(date);
}

std::string formatMediumDateTime(const Date& date) { return MediumDateTimeFormatter::shared().format(date); }

std::string formatResumeTimeInterval(double seconds) { return DurationFormatter::shared().format(seconds); }
