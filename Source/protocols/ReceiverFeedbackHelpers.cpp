/*
 * Shared helpers with no state of their own that copy a tuner record's display lines, compare
 * device fields and turn reply text into integers. The number readers give nullopt for unusable
 * text, so a caller can tell that from a real 0.
 */
#include "protocols/ReceiverFeedbackHelpers.h"

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

MutableArray displayLinesCopy(const Dictionary& record) {
    MutableArray lines = MutableArray::make();
    if (auto stored = record.arrayForKey("lines")) {
        for (const Value& line : *stored) {
            if (lines.count() == kTunerDisplayLines) break;
            // A non-string entry still takes its slot as "", so later lines keep their index.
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

std::optional<std::int64_t> decimalDigits(std::string_view field) {
    // Eighteen digits reach at most 999999999999999999, below the int64 limit, so the loop cannot
    // overflow.
    if (field.empty() || field.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::int64_t> integerText(const std::string& text) {
    Scanner scanner(text);
    std::int64_t value = 0;
    if (!scanner.scanInteger(&value) || !scanner.isAtEnd()) return std::nullopt;
    return value;
}

void logIgnoredLine(const char* family, const char* what, std::string_view line) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "%s: %s, ignoring: %@", family, what, line);
}
