#pragma once
// Helpers the receiver families share: the display lines of the now-playing record, zone
// parameters and device tests.
//
//   MutableDictionary record = parser.tunerRecordCopy();
//   MutableArray lines = displayLinesCopy(record);         // its "lines", padded to 10 entries
//   lines.replaceObjectAtIndex(2, Value("Jazz FM"));
//   record.setObject(lines.copy(), "lines");
//   parser.incomingFeedback(FeedbackTunerUpdate, Array::make({record.copy()}), device, command, params,
//                           zoneParams(0));
//
// Everything here runs on the parser's thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class CommandParser;

inline constexpr std::size_t kTunerDisplayLines = 10;

// A copy of the record's "lines" (strings), cut or padded with "" to exactly 10 entries.
MutableArray displayLinesCopy(const Dictionary& record);

// {"zone": zone}: the feedback parameters of receiver values.
Dictionary zoneParams(std::int64_t zone);
// Whether the device is the activity's main device (same "uuid").
bool isMainDevice(const CommandParser& parser, const Dictionary& device);
// Whether the device's "cat" (its model generation) begins with the text.
bool categoryBeginsWith(const Dictionary& device, std::string_view prefix);

// A fixed-width field of decimal digits ("0204" -> 204); nothing when it is empty, longer than 18
// characters or holds anything else.
std::optional<std::int64_t> decimalDigits(std::string_view field);
// The whole text as an integer, white space and a sign allowed ("-20" -> -20); nothing otherwise.
std::optional<std::int64_t> integerText(const std::string& text);
// The trace line of a reply that a family cannot use: "<family>: <what>, ignoring: <line>".
void logIgnoredLine(const char* family, const char* what, std::string_view line);
