/*
 * Reads and replaces the first entry of the activity controller's tuner array, with small helpers
 * for its lines, zone and device checks. Callers change a copy, which reaches the controller only
 * through publishTunerRecord().
 */
#include "feedback/TunerRecord.h"

#include "activities/ActivityController.h"
#include "feedback/CommandParser.h"

MutableDictionary tunerRecordCopy(const CommandParser& parser) {
    if (const auto controller = parser.activityController()) {
        // A first entry that is no dictionary falls through to the empty record below.
        if (auto first = controller->tunerArray().objectAtIndex(0).asDictionary()) return first->mutableCopy();
    }
    return MutableDictionary::make();
}

MutableArray displayLinesCopy(const Dictionary& record) {
    MutableArray lines = MutableArray::make();
    if (auto stored = record.arrayForKey("lines")) {
        for (const Value& line : *stored) {
            if (lines.count() == kTunerDisplayLines) break;
            // A non-string line still takes up its place as "", which keeps the line numbers
            // stable.
            lines.addObject(line.isString() ? line : Value(""));
        }
    }
    while (lines.count() < kTunerDisplayLines) lines.addObject(Value(""));
    return lines;
}

void publishTunerRecord(const CommandParser& parser, const Dictionary& record) {
    const auto controller = parser.activityController();
    if (!controller) return;
    MutableArray tuners = MutableArray::make();
    // Only entry 0 is replaced, so further tuners survive. A stored value that is no array counts
    // as empty.
    if (auto current = controller->tunerArray().asArray()) tuners = current->mutableCopy();
    if (tuners.empty()) tuners.addObject(record);
    else tuners.replaceObjectAtIndex(0, record);
    controller->setTunerArray(tuners.copy());
}

Dictionary zoneParams(std::int64_t zone) { return Dictionary::make({{"zone", zone}}); }

bool isMainDevice(const CommandParser& parser, const Dictionary& device) {
    const auto uuid = device.stringForKey("uuid");
    return uuid && parser.device().objectForKey("uuid") == Value(*uuid);
}

bool categoryBeginsWith(const Dictionary& device, std::string_view prefix) {
    const auto category = device.stringForKey("cat");
    // A device without "cat" matches no prefix, not even an empty one.
    return category && category->starts_with(prefix);
}
