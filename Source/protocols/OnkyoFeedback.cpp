// Onkyo and Integra receivers (ISCP): "!1", a three-letter code and its parameter, one message per
// call. Power, volume, mute and input per zone and the listening mode for any device; the network
// sources' now-playing record (list lines, title, album, artist, play times, album art) only for
// the activity's main device.

#include "protocols/OnkyoFeedback.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ReceiverFrames.h"
#include "protocols/ReceiverNames.h"

namespace {

enum class OnkyoKind { Power, Volume, Mute, Input, Mode };

struct OnkyoCode {
    std::string_view code;
    OnkyoKind kind;
    std::int64_t zone;
};

// Tried in this order; the first match decides.
constexpr std::array<OnkyoCode, 17> kZoneCodes = {{
    {"PWR", OnkyoKind::Power, 1}, {"ZPW", OnkyoKind::Power, 2}, {"PW3", OnkyoKind::Power, 3}, {"PW4", OnkyoKind::Power, 4},
    {"MVL", OnkyoKind::Volume, 1}, {"ZVL", OnkyoKind::Volume, 2}, {"VL3", OnkyoKind::Volume, 3}, {"VL4", OnkyoKind::Volume, 4},
    {"AMT", OnkyoKind::Mute, 1}, {"ZMT", OnkyoKind::Mute, 2}, {"MT3", OnkyoKind::Mute, 3}, {"MT4", OnkyoKind::Mute, 4},
    {"SLI", OnkyoKind::Input, 1}, {"SLZ", OnkyoKind::Input, 2}, {"SL3", OnkyoKind::Input, 3}, {"SL4", OnkyoKind::Input, 4},
    {"LMD", OnkyoKind::Mode, 0},
}};

// Album art arrives in packets of a few hundred bytes; a cover is a few hundred kilobytes at most.
// More than this without a last packet is not art any more.
constexpr std::size_t kMaxAlbumArtBytes = 4 * 1024 * 1024;

// Length in bytes of the UTF-8 character that starts the text (1 for a stray byte).
std::size_t characterLength(std::string_view text) {
    if (text.empty()) return 0;
    auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length <= text.size() ? length : text.size();
}

// "mm:ss" of a play time at the scanner, as the receiver's own readers take it: a number that
// cannot be read stays 0, so "--:--" (nothing playing) is a position of 0 and the handset does not
// keep the last track's time. Nothing beyond the protocol's limits.
std::optional<std::int64_t> scanOnkyoPlayTime(Scanner& scanner) {
    std::int64_t minutes = 0, seconds = 0;
    scanner.scanInteger(&minutes);
    scanner.scanString(":");
    scanner.scanInteger(&seconds);
    if (minutes < 0 || minutes > 98 || seconds < 0 || seconds > 59) return std::nullopt;
    return minutes * 60 + seconds;
}

}  // namespace

void OnkyoFeedback::parseMessage(CommandParser& parser, const std::string& message, const std::string& command, const Dictionary& params,
                                       const Dictionary& device) {
    auto& state = parser.familyState<OnkyoFeedback::State>();
    // Line connections leave the end-of-file character (and line ends) on the message.
    std::string_view body = message;
    while (!body.empty() && (body.back() == 0x1A || body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
    Scanner scanner{std::string(body)};
    if (!scanner.scanString("!1")) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Onkyo: not an ISCP message: %@", loggableReply(message));
        return;
    }
    auto unreadable = [&] { TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Onkyo: unreadable parameter: %@", loggableReply(message)); };

    auto report = [&](std::int32_t code, const Value& value, std::optional<std::int64_t> zone) {
        Dictionary feedbackParams = zone ? Dictionary::make({{"zone", *zone}}) : Dictionary::make();
        parser.incomingFeedback(code, value, device, command, params, feedbackParams);
    };

    for (const OnkyoCode& entry : kZoneCodes) {
        if (!scanner.scanString(entry.code)) continue;
        const std::string parameter = trimmedReplyText(scanner.remainder());
        unsigned number = 0;
        switch (entry.kind) {
        case OnkyoKind::Power:
            report(FeedbackPower, Value(parameter == "01" ? 1 : 0), entry.zone);
            return;
        case OnkyoKind::Mute:
            report(FeedbackMute, Value(parameter == "01" ? 1 : 0), entry.zone);
            return;
        case OnkyoKind::Volume:
            if (scanner.scanHexInt(&number)) report(FeedbackVolume, Value(static_cast<double>(number)), entry.zone);
            else unreadable();
            return;
        case OnkyoKind::Input:
            // A parameter without a code ("N/A") names no input: reporting code 0 would claim one.
            if (scanner.scanHexInt(&number)) report(FeedbackInput, Value(receiverOnkyoInput(number)), entry.zone);
            else unreadable();
            return;
        case OnkyoKind::Mode: {
            if (parameter == "N/A") {
                auto controller = parser.activityController();
                if (!controller || controller->receiverModeName().empty()) report(FeedbackMode, Value("N/A"), std::nullopt);
            } else if (parameter == "GAME" || parameter == "MUSIC" || parameter == "MOVIE") {
                report(FeedbackMode, Value(parameter), std::nullopt);
            } else if (scanner.scanHexInt(&number)) {
                report(FeedbackMode, Value(receiverOnkyoMode(number)), std::nullopt);
            } else {
                unreadable();
            }
            return;
        }
        }
    }

    // The network sources' display: only the main device's now-playing record is kept.
    if (!isSameDevice(parser.device(), Value(device))) return;
    MutableDictionary record = parser.tunerRecordCopy();
    auto sendRecord = [&] { report(FeedbackTunerUpdate, Value(Array::make({record})), std::nullopt); };

    if (scanner.scanString("NLS")) {
        const std::string_view rest = scanner.remainder();
        if (!rest.empty() && rest.front() == 'C') {
            Scanner line{std::string(rest.substr(1))};
            std::int64_t selected = 0;
            if (line.scanInteger(&selected) && selected >= 0 && selected <= 9) record.setObject(Value(selected), "lineselect");
        } else if (rest.size() >= 3 && (rest.front() == 'U' || rest.front() == 'A') && rest[1] >= '0' && rest[1] <= '9') {
            const std::size_t index = static_cast<std::size_t>(rest[1] - '0');
            const std::string_view afterDigit = rest.substr(2);
            const std::string text = trimmedReplyText(afterDigit.substr(characterLength(afterDigit)));
            MutableArray lines = MutableArray::make();
            if (index != 0) {
                if (auto old = record.arrayForKey("lines")) lines = old->mutableCopy();
            }
            while (lines.count() < 10) lines.addObject(Value(""));
            lines.replaceObjectAtIndex(index, Value(text));
            record.setObject(Value(lines.copy()), "lines");
        }
        sendRecord();
        return;
    }
    if (scanner.scanString("NTM")) {
        // The total is read only when the scanner stands at its "/": after "--:--" it does not.
        if (auto elapsed = scanOnkyoPlayTime(scanner)) parser.incomingFeedback(FeedbackProgressElapsed, Value(*elapsed), device, command, params, Dictionary::make());
        if (scanner.scanString("/")) {
            if (auto total = scanOnkyoPlayTime(scanner))
                parser.incomingFeedback(FeedbackProgressTotal, Value(*total), device, command, params, Dictionary::make());
        }
        return;
    }
    struct TextCode {
        std::string_view code;
        const char* key;
        std::int32_t feedback;
    };
    static constexpr std::array<TextCode, 3> kTextCodes = {{
        {"NTI", "trackName", FeedbackSongTitle}, {"NAL", "album", FeedbackAlbumTitle}, {"NAT", "artist", FeedbackArtistName}}};
    for (const TextCode& entry : kTextCodes) {
        if (!scanner.scanString(entry.code)) continue;
        const std::string text = trimmedReplyText(scanner.remainder());
        record.setObject(Value(text), entry.key);
        report(entry.feedback, Value(text), 0);
        sendRecord();
        return;
    }
    if (scanner.scanString("NJA")) {
        const std::string_view rest = scanner.remainder();
        if (rest.size() >= 2 && (rest[0] == '0' || rest[0] == '1')) {
            const char flag = rest[1];
            // A first packet starts a new image: the pieces of an image whose last packet never came
            // must not end up in front of the next one.
            if (flag == '0' || !state.jacketImage.isData()) state.jacketImage = Value(Bytes());
            Bytes art = *state.jacketImage.asData();
            const std::string hex = trimmedReplyText(rest.substr(2));
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                const int high = hexDigitValue(hex[i]), low = hexDigitValue(hex[i + 1]);
                if (high < 0 || low < 0) break;
                art.push_back(static_cast<std::uint8_t>(high * 16 + low));
            }
            if (art.size() > kMaxAlbumArtBytes) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Onkyo: album art larger than %lu bytes, discarded",
                                 static_cast<unsigned long>(kMaxAlbumArtBytes));
                state.jacketImage = Value();
                return;
            }
            if (flag == '0' || flag == '1') {
                state.jacketImage = Value(std::move(art));
                return;
            }
            if (flag == '2') {
                record.setObject(Value(std::move(art)), "jacketimage");
                state.jacketImage = Value();
            } else {
                state.jacketImage = Value(std::move(art));
            }
        }
        sendRecord();
        return;
    }
    sendRecord();
}

// Each pass uses every complete frame in the buffer and removes what it used once at the end, so a
// delivery of many small frames costs linear time. Frames are copied out before their parser runs.
BinaryFramePass OnkyoFeedback::framePass(CommandParser& parser, Bytes& buffer, const FeedbackReply& reply) {
    std::size_t used = 0;
    while (used < buffer.size()) {
        const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(buffer).subspan(used);
        const ReceiverFrameCut cut = nextEISCPFrame(rest);
        if (cut.kind == ReceiverFrameCut::Kind::Wait) break;
        used += cut.consumed;
        if (cut.kind == ReceiverFrameCut::Kind::Frame) {
            OnkyoFeedback::parseMessage(parser, eiscpMessage(rest.first(cut.consumed)), reply.command, reply.params, reply.device);
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "cp: Onkyo buffer reset, %lu bytes skipped (%s)",
                             static_cast<unsigned long>(cut.consumed), cut.reason);
        }
    }
    consumeFront(buffer, used);
    return BinaryFramePass::Wait;
}

void OnkyoFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (context.stage == FeedbackStage::Binary) {
        context.pass = framePass(context.parser, *context.buffer, reply);
        return;
    }
    parseMessage(context.parser, context.scanner->string(), reply.command, reply.params, reply.device);
}
