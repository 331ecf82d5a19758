/*
 * Stateless helpers that read display lines, zone parameters and device identity from
 * dictionaries.
 */
#include "feedback/ReceiverFeedbackHelpers.h"

#include "feedback/CommandParser.h"

MutableArray displayLinesCopy(const Dictionary& record) {
    MutableArray lines = MutableArray::make();
    if (auto stored = record.arrayForKey("lines")) {
        for (const Value& line : *stored) {
            if (lines.count() == kTunerDisplayLines) break;
            // An entry that is no string becomes "" instead of being dropped, so later lines keep
            // their index: "A", 5, "B" gives "A", "", "B" and seven more "".
            lines.addObject(line.isString() ? line : Value(""));
        }
    }
    while (lines.count() < kTunerDisplayLines) lines.addObject(Value(""));
    return lines;
}

Dictionary zoneParams(std::int64_t zone) { return Dictionary::make({{"zone", zone}}); }

bool isMainDevice(const CommandParser& parser, const Dictionary& device) {
    const auto uuid = device.stringForKey("uuid");
    // A device without a "uuid" never matches, even if the parser's device has none either.
    return uuid && parser.device().objectForKey("uuid") == Value(*uuid);
}

bool categoryBeginsWith(const Dictionary& device, std::string_view prefix) {
    const auto category = device.stringForKey("cat");
    return category && category->starts_with(prefix);
}
