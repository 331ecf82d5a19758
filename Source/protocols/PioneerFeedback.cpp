// Pioneer receivers on a line connection: a command prefix and a number per line.
//
//   "PWR0"          power on, zone 1 (0 means on)
//   "VOL121"        volume step 121 of zone 1: 121 x 0.5 - 80.5 = -20.0 dB
//   "Z2F04"         input 04 of zone 2
//   "LM0101"        listening mode 0x0101
//   "FRF10550"      tuner at FM 105.50
//   "GEH01020\"Jazz\""  display line 1 reads "Jazz"
//
// Volume, input and mute of the receiver's own zone are believed only while the receiver is known
// to be on; otherwise the line only marks its power state as undetermined again.

#include "protocols/PioneerFeedback.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"
#include "protocols/ReceiverFeedbackHelpers.h"
#include "protocols/ReceiverNames.h"

namespace {

enum class PioneerValue { Power, Volume, Input, ListeningMode, Mute, TunerFrequency, SatelliteChannel, DisplayLine };

struct PioneerPrefix {
    std::string_view prefix;
    PioneerValue value;
    std::int64_t zone;
};

// Tried in this order; the first prefix at the start of the line decides.
constexpr std::array<PioneerPrefix, 21> kPioneerPrefixes = {{
    {"PWR", PioneerValue::Power, 1},
    {"APR", PioneerValue::Power, 2},
    {"BPR", PioneerValue::Power, 3},
    {"ZEP", PioneerValue::Power, 4},
    {"VOL", PioneerValue::Volume, 1},
    {"ZV", PioneerValue::Volume, 2},
    {"YV", PioneerValue::Volume, 3},
    {"HZV", PioneerValue::Volume, 4},
    {"FN", PioneerValue::Input, 1},
    {"Z2F", PioneerValue::Input, 2},
    {"Z3F", PioneerValue::Input, 3},
    {"ZEA", PioneerValue::Input, 4},
    {"LM", PioneerValue::ListeningMode, 0},
    {"MUT", PioneerValue::Mute, 1},
    {"Z2MUT", PioneerValue::Mute, 2},
    {"Z3MUT", PioneerValue::Mute, 3},
    {"HZMUT", PioneerValue::Mute, 4},
    {"FR", PioneerValue::TunerFrequency, 0},
    {"SIR", PioneerValue::SatelliteChannel, 0},
    {"XM", PioneerValue::SatelliteChannel, 0},
    {"G", PioneerValue::DisplayLine, 0},
}};

bool isOlderGeneration(const Dictionary& device) {
    return categoryBeginsWith(device, "2009 Models") || categoryBeginsWith(device, "Older Models");
}

// The fixed-width field of `width` characters at the scan location, when the line holds that many
// decimal digits there.
std::optional<std::string_view> fixedDigits(const Scanner& scanner, std::size_t width) {
    const std::string_view rest = scanner.remainder();
    if (rest.size() < width || !decimalDigits(rest.substr(0, width))) return std::nullopt;
    return rest.substr(0, width);
}

void ignoring(const char* what, const std::string& line) { logIgnoredLine("pioneerReceiverLineFeedback", what, line); }

// Text between double quotes, with white space and the quotes trimmed from both ends.
std::string trimmedDisplayText(std::string_view text) {
    std::string trimmed(text);
    for (;;) {
        std::string next = trimmedWhitespace(trimmed);
        while (!next.empty() && next.front() == '"') next.erase(0, 1);
        while (!next.empty() && next.back() == '"') next.pop_back();
        if (next == trimmed) return next;
        trimmed = std::move(next);
    }
}

// "GE" then a field up to and including a "0", then the line number (1 to 10 as "1" to ":"), the
// selection flag and the quoted text: one line of the receiver's on-screen display.
void pioneerDisplayLine(CommandParser& parser, Scanner& scanner, const FeedbackReply& reply) {
    MutableDictionary record = parser.tunerRecordCopy();
    scanner.scanUpToString("0");
    const bool haveZero = scanner.scanString("0");
    const std::string_view rest = scanner.remainder();
    if (!haveZero || rest.empty()) {
        ignoring("short display line", scanner.string());
    } else {
        const int index = static_cast<unsigned char>(rest[0]) - '1';
        if (index >= 0 && index < static_cast<int>(kTunerDisplayLines)) {
            if (rest.size() > 1 && rest[1] == '1') record.setObject(Value(index), "lineselect");
            const std::size_t quote = rest.find('"', std::min<std::size_t>(2, rest.size()));
            if (quote != std::string_view::npos) {
                MutableArray lines = displayLinesCopy(record);
                lines.replaceObjectAtIndex(static_cast<std::size_t>(index), Value(trimmedDisplayText(rest.substr(quote))));
                record.setObject(lines.copy(), "lines");
            }
        }
    }
    parser.incomingFeedback(FeedbackTunerUpdate, Array::make({record.copy()}), reply.device, reply.command, reply.params,
                            zoneParams(0));
}

}  // namespace

void PioneerFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::string& line = scanner.string();
    const Dictionary& device = reply.device;
    const PioneerPrefix* match = nullptr;
    for (const PioneerPrefix& candidate : kPioneerPrefixes) {
        if (scanner.scanString(candidate.prefix)) {
            match = &candidate;
            break;
        }
    }
    if (!match) return ignoring("unknown line", line);
    const auto controller = parser.activityController();
    const std::int64_t onStatus = controller ? controller->receiverOnStatus() : 0;
    const bool coldShutdown = controller && controller->receiverColdShutdown();
    const auto markUndetermined = [&] {
        if (controller && !coldShutdown) controller->setReceiverOnStatus(-1);
    };
    const auto report = [&](std::int32_t code, const Value& value, std::int64_t zone) {
        parser.incomingFeedback(code, value, device, reply.command, reply.params, zoneParams(zone));
    };

    switch (match->value) {
    case PioneerValue::Power: {
        std::int64_t n = 0;
        if (!scanner.scanInteger(&n)) return ignoring("no power number", line);
        report(FeedbackPower, Value(n == 0 ? 1 : 0), match->zone);
        return;
    }
    case PioneerValue::Volume:
    case PioneerValue::Input:
    case PioneerValue::Mute: {
        // A value of the receiver's own zone while it may be off says nothing about its state.
        if (onStatus != 1 && match->zone == parser.receiverZone()) return markUndetermined();
        std::int64_t n = 0;
        if (!scanner.scanInteger(&n)) return ignoring("no number", line);
        if (match->value == PioneerValue::Volume) {
            double dB = categoryBeginsWith(device, "Older Models") ? (n == 0 ? -81.5 : static_cast<double>(n - 81))
                                                                   : static_cast<double>(n) * 0.5 - 80.5;
            report(FeedbackVolume, Value(dB), match->zone);
        } else if (match->value == PioneerValue::Input) {
            report(FeedbackInput, Value(receiverPioneerInput(n)), match->zone);
        } else {
            report(FeedbackMute, Value(n == 0 ? 1 : 0), match->zone);
        }
        return;
    }
    case PioneerValue::ListeningMode: {
        if (onStatus != 1) return markUndetermined();
        std::int64_t mode = 0;
        if (isOlderGeneration(device)) {
            if (!scanner.scanInteger(&mode)) return ignoring("no mode number", line);
        } else {
            unsigned long long hex = 0;
            if (!scanner.scanHexLongLong(&hex)) return ignoring("no mode number", line);
            mode = static_cast<std::int64_t>(std::min<unsigned long long>(hex, INT64_MAX));
        }
        report(FeedbackMode, Value(receiverPioneerMode(mode, device.stringForKey("cat").value_or(""))), 0);
        return;
    }
    case PioneerValue::TunerFrequency: {
        if (!isMainDevice(parser, device)) return;
        std::string band;
        if (scanner.scanString("F")) band = "FM ";
        else if (scanner.scanString("A")) band = "AM ";
        else return ignoring("no band", line);
        // Five digits: three of the whole part, two of the fraction.
        const auto digits = fixedDigits(scanner, 5);
        if (!digits) return ignoring("short frequency", line);
        const std::string channel =
            stringWithFormat("%@%d.%d", band, *decimalDigits(digits->substr(0, 3)), *decimalDigits(digits->substr(3, 2)));
        report(FeedbackTunerUpdate, Array::make({Dictionary::make({{"channel", channel}})}), 0);
        return;
    }
    case PioneerValue::SatelliteChannel: {
        if (!isMainDevice(parser, device)) return;
        const auto digits = fixedDigits(scanner, 3);
        if (!digits) return ignoring("short channel", line);
        const std::string channel = stringWithFormat("%d", *decimalDigits(*digits));
        report(FeedbackTunerUpdate, Array::make({Dictionary::make({{"channel", channel}})}), 0);
        return;
    }
    case PioneerValue::DisplayLine:
        if (!isMainDevice(parser, device)) return;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "G = %@", line);
        if (scanner.scanString("E")) pioneerDisplayLine(parser, scanner, reply);
        return;
    }
}
