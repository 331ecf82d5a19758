/*
 * Cuts floating-point numbers to whole ones, reads numbers from the front of a text and prints
 * floats as plain decimals. The rounding functions all end in one clamp, which keeps the final
 * cast within range. The scanners share one course: skip white space, take a sign where one is
 * allowed, then read digits up to the first character that does not fit. A scan without a digit
 * gives nothing, which the integerValue functions turn into 0. No state is kept between calls.
 */
#include "foundation/FormatNumbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

// Both bounds are powers of two, so a double holds them exactly. The int64 maximum, 2^63 - 1, has
// no double of its own, hence the >= test against 2^63 below.
constexpr double kInt64Low = -9223372036854775808.0;  // -2^63, exact
constexpr double kInt64High = 9223372036854775808.0;  // 2^63, the first value past the range

// Casting a double outside the int64 range is undefined, so both ends are caught first: 1e19 gives
// the maximum, minus infinity the minimum.
std::int64_t saturated(double whole) {
    // NaN fails both comparisons below and would otherwise reach the cast.
    if (std::isnan(whole)) return 0;
    if (whole < kInt64Low) return std::numeric_limits<std::int64_t>::min();
    if (whole >= kInt64High) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(whole);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives text.size() for a blank text, so callers check the bound before they index.
std::size_t skipSpace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    return i;
}

}  // namespace

std::int64_t cutToInteger(double value) { return saturated(std::trunc(value)); }
std::int64_t floorToInteger(double value) { return saturated(std::floor(value)); }
std::int64_t ceilToInteger(double value) { return saturated(std::ceil(value)); }

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Marks out the number by hand, then converts just that span. For "-40.5 dB" the span is "40.5"
// and the sign is put back at the end; from_chars does not accept a leading "+".
std::optional<float> scanLeadingFloat(std::string_view text) {
    std::size_t i = skipSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t numberStart = i;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers and "." is not.
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    // An exponent only counts when digits follow it ("5e" reads 5).
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // j looks ahead while i stays behind the mantissa; i moves only once the exponent proves
        // to have a digit.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) negativeExponent = text[j++] == '-';
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j])) ++j;
            i = j;
        } else {
            // The sign belonged to no exponent, as in "5e-", and must not steer the out-of-range
            // case below.
            negativeExponent = false;
        }
    }
    double value = 0;
    const std::from_chars_result result = std::from_chars(text.data() + numberStart, text.data() + i, value);
    // from_chars leaves value untouched here and does not say which end was passed. The exponent's
    // sign decides: "1e999" becomes infinity, "1e-999" becomes 0.
    if (result.ec == std::errc::result_out_of_range) value = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
    else if (result.ec != std::errc()) return std::nullopt;
    // Past the float range reads as infinity, as the platform's scanner gives it.
    const float magnitude = value > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity() : static_cast<float>(value);
    return negative ? -magnitude : magnitude;
}

std::optional<std::int64_t> scanLeadingInteger(std::string_view text) {
    std::size_t i = skipSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    // Accumulated toward the sign, so that the lowest value reads without overflow.
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const int digit = text[i] - '0';
        // Later digits cannot bring the number back into range; the sign picks the limit after the
        // loop.
        if (overflow) continue;
        if (negative) {
            // Tests before multiplying. From -922337203685477580, digit 8 passes and gives exactly
            // the minimum; digit 9 raises the bound to -922337203685477579 and counts as overflow.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) overflow = true;
            else value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) overflow = true;
            else value = value * 10 + digit;
        }
    }
    if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return value;
}

// Takes no sign, so "-1" gives nothing.
std::optional<std::uint32_t> scanLeadingHex(std::string_view text) {
    std::size_t i = skipSpace(text);
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // "0x" is a prefix only when a hexadecimal digit follows it; "0xg" reads 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hexDigit(text[i + 2]) >= 0)
        i += 2;
    if (i >= text.size() || hexDigit(text[i]) < 0) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<std::uint64_t>(hexDigit(text[i]));
        // Holds a too large value at 2^32. The next step then makes at most 2^36 + 15, which 64
        // bits hold easily, so a text of any length cannot wrap.
        if (value > std::numeric_limits<std::uint32_t>::max()) value = std::uint64_t(std::numeric_limits<std::uint32_t>::max()) + 1;
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::int64_t integerValue(std::string_view text) { return scanLeadingInteger(text).value_or(0); }

std::int64_t integerValueOfObject(const Value& value) {
    if (value.isNumber()) return value.asInteger().value_or(0);
    if (const std::string* text = value.stringPointer()) return integerValue(*text);
    return 0;
}

std::string shortestDecimalString(float value) {
    if (value == 0) return "0";  // -0 included
    char buffer[64];
    // The float overload gives the fewest digits that read back as the same float. Widened to
    // double, 80.4f would print as 80.4000015258789.
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc()) return "0";
    return std::string(buffer, result.ptr);
}

std::string zeroPadded(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}
