// Mirage multizone amplifiers, one value per line: kind, zone and value, two characters each:
//
//   "020301"                        kind 02 (mute), zone 03, value 01
//
// A line cut short or with fields that are not numbers is logged at the trace level.

#include "protocols/MirageFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

constexpr std::size_t kMirageLineLength = 6;

std::optional<int> hexField(std::string_view field) {
    if (field.empty()) return std::nullopt;
    int value = 0;
    for (char c : field) {
        const int digit = hexDigitValue(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

void MirageFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::string& line = scanner.string();
    // Three two-character fields: kind, zone, value; a shorter line has no complete set.
    if (line.size() < kMirageLineLength) return logIgnoredLine("mirageMultizoneLineFeedback", "short line", line);
    for (std::size_t i = 0; i < kMirageLineLength; ++i) {
        if (static_cast<unsigned char>(line[i]) >= 0x80) return logIgnoredLine("mirageMultizoneLineFeedback", "not a report", line);
    }
    const std::string_view fields(line.data(), kMirageLineLength);
    const std::string_view kind = fields.substr(0, 2);
    const std::string_view value = fields.substr(4, 2);
    const auto zone = decimalDigits(fields.substr(2, 2));
    if (!zone) return logIgnoredLine("mirageMultizoneLineFeedback", "zone is not a number", line);
    if (kind == "04") {
        // The volume step travels as two hexadecimal digits.
        const auto volume = hexField(value);
        if (!volume) return logIgnoredLine("mirageMultizoneLineFeedback", "volume is not a number", line);
        parser.incVolume(static_cast<double>(*volume), *zone, reply.device);
    } else if (kind == "02") {
        const auto mute = decimalDigits(value);
        if (!mute) return logIgnoredLine("mirageMultizoneLineFeedback", "mute is not a number", line);
        parser.incMute(*mute != 0 ? 1 : 0, *zone, reply.device);
    } else if (kind == "03") {
        parser.incInput(Value(value), *zone, reply.device);
    }
}
