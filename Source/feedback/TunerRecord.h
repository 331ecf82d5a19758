#pragma once
// The now-playing (tuner) record that the receiver families fill in, and the helpers they share.
//
//   MutableDictionary record = tunerRecordCopy(parser);   // first entry of the tuner array, copied
//   MutableArray lines = displayLinesCopy(record);         // its "lines", padded to 10 entries
//   lines.replaceObjectAtIndex(2, Value("Jazz FM"));
//   record.setObject(lines, "lines");
//   parser.incomingFeedback(FeedbackTunerUpdate, Array::make({record}), device, command, params, zone);
//   publishTunerRecord(parser, record);                     // or store it as the first entry
//
// The activity controller owns the tuner array; a family either reports the record as the value of
// feedback 3112 (the controller stores it) or stores it first and then reports 3112 with no value.
// Without an activity controller (the trigger and throw-away parsers) the record starts empty and
// publishing does nothing. Everything here runs on the parser's thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Value.h"

class CommandParser;

inline constexpr std::size_t kTunerDisplayLines = 10;

// A new mutable copy of the first dictionary of the activity controller's tuner array; an empty
// one when there is none.
MutableDictionary tunerRecordCopy(const CommandParser& parser);
// A copy of the record's "lines" (strings), cut or padded with "" to exactly 10 entries.
MutableArray displayLinesCopy(const Dictionary& record);
// The record becomes the first entry of the tuner array (the array becomes [record] when empty).
void publishTunerRecord(const CommandParser& parser, const Dictionary& record);

// {"zone": zone}: the feedback parameters of receiver values.
Dictionary zoneParams(std::int64_t zone);
// Whether the device is the activity's main device (same "uuid").
bool isMainDevice(const CommandParser& parser, const Dictionary& device);
// Whether the device's "cat" (its model generation) begins with the text.
bool categoryBeginsWith(const Dictionary& device, std::string_view prefix);
