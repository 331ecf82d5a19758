#pragma once
// The number rules of the format tables: how a value is cut to a whole number, how a number is
// read from the start of a text, and the shortest decimal text of a float. Used by the volume,
// speed and parameter conversions of the activity controller and by alternate devices; any thread.
//
//   cutToInteger(-40.5f) -> -40      floorToInteger(-40.5f) -> -41     (NaN -> 0, saturated)
//   scanLeadingFloat("  -40.5 dB") -> -40.5f    scanLeadingFloat("dB") -> nothing
//   scanLeadingInteger("+12x") -> 12            scanLeadingHex("0x1f") -> 31
//   integerValue("abc") -> 0                    (a text's whole number, 0 when none, as a record reads)
//   shortestDecimalString(80.4f) -> "80.4"      (never an exponent; -0 prints "0")
//
// A scan skips leading white space and needs at least one digit; whole numbers that do not fit
// give the nearest value that does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

std::int64_t cutToInteger(double value);
std::int64_t floorToInteger(double value);
std::int64_t ceilToInteger(double value);
// a + b, held at the int64 limits instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

std::optional<float> scanLeadingFloat(std::string_view text);
std::optional<std::int64_t> scanLeadingInteger(std::string_view text);
std::optional<std::uint32_t> scanLeadingHex(std::string_view text);
std::int64_t integerValue(std::string_view text);
// A number as its whole value, a text through integerValue; 0 for anything else.
std::int64_t integerValueOfObject(const Value& value);

std::string shortestDecimalString(float value);
// The text padded on the left with "0" to at least `width` characters.
std::string zeroPadded(std::string text, std::size_t width);
