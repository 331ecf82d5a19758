// Five families with short text replies.
//
//   Shinybow switcher (per reply)     "VOLUME01?#25;"        volume 25 of zone 1
//   Mirage multizone (per line)       "020301"               kind 02 (mute), zone 03, value 01
//   Emotiva receiver (per line)       "<volume value=\"-35.5\" .../>"   volume of the receiver zone
//   Bracketed levels (per line)       "DIM [12], 50"         brightness 50 of light 12
//   Channel status (per line)         "CH_STATUS 0204"       live channel 204
//                                     "CH_FAILED no signal"  tuning failed
//
// A reply that does not fit its family's grammar reports nothing; one that is cut short or holds
// a field that is not the number it must be is logged at the trace level.

#include "protocols/SmallLineFeedback.h"

#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "protocols/ReceiverFeedbackHelpers.h"

namespace {

constexpr std::size_t kMirageLineLength = 6;
// A switcher reply is a few characters; this much text without a ";" is not one.
constexpr std::size_t kMaxShinybowPending = 1024;

void ignoring(const char* family, const char* what, const std::string& text) { logIgnoredLine(family, what, text); }

std::optional<int> hexField(std::string_view field) {
    if (field.empty()) return std::nullopt;
    int value = 0;
    for (char c : field) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}


// One reply without its ";": a name, a zone number that starts with 0, "?#" and the value.
void shinybowReply(CommandParser& parser, std::string_view text, const Dictionary& device) {
    Scanner scanner{std::string(text)};
    std::string name, value;
    std::int64_t zone = 0;
    if (!scanner.scanUpToString("0", &name)) return;
    if (!scanner.scanInteger(&zone) || !scanner.scanString("?#") || !scanner.scanUpToString(";", &value)) {
        return ignoring("shinybowSwitcherFeedback", "incomplete reply", scanner.string());
    }
    const bool volume = equalsIgnoringASCIICase(name, "VOLUME");
    const bool mute = equalsIgnoringASCIICase(name, "MUTE");
    if (!volume && !mute) return;
    const auto number = integerText(value);
    if (!number) return ignoring("shinybowSwitcherFeedback", "value is not a number", scanner.string());
    if (volume) parser.incVolume(static_cast<double>(*number), zone, device);
    else parser.incMute(*number != 0 ? 1 : 0, zone, device);
}

}  // namespace

void ShinybowFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    auto& pending = parser.familyState<State>().pending;
    // Every reply ends with ";"; what follows the last one waits for the rest of its reply.
    const std::string uuid = reply.device.stringForKey("uuid").value_or("");
    std::string text = std::move(pending[uuid]);
    pending.erase(uuid);
    text += reply.text;
    const std::size_t end = text.rfind(';');
    if (end == std::string::npos) {
        if (text.size() <= kMaxShinybowPending) pending[uuid] = std::move(text);
        else ignoring("shinybowSwitcherFeedback", "no end of reply", text.substr(0, 64));
        return;
    }
    if (end + 1 < text.size()) {
        std::string rest = text.substr(end + 1);
        if (rest.size() <= kMaxShinybowPending) pending[uuid] = std::move(rest);
        else ignoring("shinybowSwitcherFeedback", "no end of reply", rest.substr(0, 64));
    }
    std::size_t start = 0;
    while (start <= end) {
        const std::size_t stop = text.find(';', start);
        shinybowReply(parser, std::string_view(text).substr(start, stop - start), reply.device);
        start = stop + 1;
    }
}

void MirageFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    const std::string& line = scanner.string();
    // Three two-character fields: kind, zone, value; a shorter line has no complete set.
    if (line.size() < kMirageLineLength) return ignoring("mirageMultizoneLineFeedback", "short line", line);
    for (std::size_t i = 0; i < kMirageLineLength; ++i) {
        if (static_cast<unsigned char>(line[i]) >= 0x80) return ignoring("mirageMultizoneLineFeedback", "not a report", line);
    }
    const std::string_view fields(line.data(), kMirageLineLength);
    const std::string_view kind = fields.substr(0, 2);
    const std::string_view value = fields.substr(4, 2);
    const auto zone = decimalDigits(fields.substr(2, 2));
    if (!zone) return ignoring("mirageMultizoneLineFeedback", "zone is not a number", line);
    if (kind == "04") {
        // The volume step travels as two hexadecimal digits.
        const auto volume = hexField(value);
        if (!volume) return ignoring("mirageMultizoneLineFeedback", "volume is not a number", line);
        parser.incVolume(static_cast<double>(*volume), *zone, reply.device);
    } else if (kind == "02") {
        const auto mute = decimalDigits(value);
        if (!mute) return ignoring("mirageMultizoneLineFeedback", "mute is not a number", line);
        parser.incMute(*mute != 0 ? 1 : 0, *zone, reply.device);
    } else if (kind == "03") {
        parser.incInput(Value(value), *zone, reply.device);
    }
}

void EmotivaFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    // Only a line that carries a volume says anything about the volume.
    scanner.scanUpToString("volume");
    if (!scanner.scanString("volume")) return;
    std::string quoted;
    scanner.scanUpToString("\"");
    if (!scanner.scanString("\"") || !scanner.scanUpToString("\"", &quoted) || !scanner.scanString("\"")) {
        return ignoring("emotivaReceiverLineFeedback", "no quoted volume", scanner.string());
    }
    Scanner number(quoted);
    double volume = 0;
    if (!number.scanDouble(&volume)) return ignoring("emotivaReceiverLineFeedback", "volume is not a number", scanner.string());
    parser.incVolume(volume, parser.receiverZone(), reply.device);
}

void BracketedLevelFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    std::string identifier;
    scanner.scanUpToString("[");
    if (!scanner.scanString("[") || !scanner.scanUpToString("]", &identifier) || !scanner.scanString("]") ||
        !scanner.scanString(", ")) {
        return;
    }
    parser.incFeedbackParam(FeedbackBrightness, Value(identifier), Value(scanner.remainder()), reply.device, 0);
}

void ChannelStatusFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    Scanner& scanner = *context.scanner;
    if (scanner.scanString("CH_STATUS ")) {
        std::int64_t channel = 0;
        if (!scanner.scanInteger(&channel)) return ignoring("channelStatusLineFeedback", "no channel number", scanner.string());
        parser.incFeedbackParam(FeedbackChannelNumber, Value(), Value(stringWithFormat("%lld", channel)), reply.device, 0);
    } else if (scanner.scanString("CH_FAILED ")) {
        parser.incChannelFailed(Value(scanner.remainder()), reply.device);
    }
}
