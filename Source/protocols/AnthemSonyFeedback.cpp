// Anthem receivers (text replies: "P", the zone, then one-letter commands with their values) and
// Sony receivers on their IP control channel (one JSON object per reply). Both report power,
// volume, mute and input per zone and the listening mode; neither sends requests or keeps state.

#include "protocols/AnthemSonyFeedback.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ReceiverFrames.h"
#include "protocols/ReceiverNames.h"

namespace {

// Frames are told apart by two bytes: decodeFrame wants this one at index 2, then the status or
// volume code at index 3.
constexpr std::uint8_t kSonyReply = 0xA8;
constexpr std::uint8_t kSonyStatus = 0x82;
constexpr std::uint8_t kSonyVolume = 0x92;
// Lengths of whole frames as cut from the buffer. decodeFrame demands an exact match, which is
// also what keeps its reads up to index 7 inside the frame.
constexpr std::size_t kSonyStatusFrame = 10;
constexpr std::size_t kSonyVolumeFrame = 9;

struct AnthemSource {
    char character;
    const char* older;  // models whose "cat" begins with "D2"
    const char* newer;
};

// One character can mean different inputs on the two model groups: '5' is "DVD1" on the older and
// "GAME" on the newer. A null name means the character has no input in that group.
constexpr AnthemSource kAnthemSources[] = {
    {'0', "CD", nullptr},          {'1', "2-Ch BAL", "BD"},         {'2', "6-Ch S/E", "CD"},    {'3', "Tape", "TV"},
    {'4', "FM/AM", "SAT"},         {'5', "DVD1", "GAME"},           {'6', "TV1", "AUX"},        {'7', "SAT1", "MEDIA"},
    {'8', "VCR", "AM/FM"},         {'9', "AUX", "IPOD"},            {'=', nullptr, "INTERNET RADIO"},
    {'>', nullptr, "MEDIA"},       {'d', "DVD2", "USB"},            {'e', "DVD3", "INTERNET RADIO"},
    {'f', "DVD4", nullptr},        {'g', "TV2", nullptr},           {'h', "TV3", nullptr},      {'i', "TV4", nullptr},
    {'j', "SAT2", nullptr},
};

// Null stands both for a character missing from the table and for one without a name in the chosen
// column; the caller treats the two alike.
const char* anthemSourceName(char character, bool older) {
    for (const AnthemSource& source : kAnthemSources)
        if (source.character == character) return older ? source.older : source.newer;
    return nullptr;
}

// UTF-16 length of the character at the front of a UTF-8 text (the scanner counts locations so).
std::size_t utf16LengthOfFirstCharacter(std::string_view text) {
    if (text.empty()) return 0;
    return static_cast<unsigned char>(text.front()) >= 0xF0 ? 2 : 1;
}

// The dot is part of each prefix, so only a whole first component matches. Features outside these
// zones, such as "audio.soundfield", give 0.
std::int64_t sonyZone(std::string_view feature) {
    if (feature.starts_with("main.")) return 1;
    if (feature.starts_with("zone2.")) return 2;
    if (feature.starts_with("zone3.")) return 3;
    if (feature.starts_with("zoneHDMI.")) return 4;
    return 0;
}

}  // namespace

// Reads the zone once, then one command per pass, each reported for that zone. In "P1V-35.5dB;"
// the "P" and 1 give zone 1, "V" reads -35.5, "dB" is skipped and ";" ends the loop.
void AnthemFeedback::parseMessage(CommandParser& parser, const std::string& text, const Dictionary& device) {
    TovrinLogMessage(5, TovrinLogContextParser, "Anthem Feedback: %@", loggableReply(text));
    Scanner scanner(text);
    std::int64_t zone = 0;
    // The first "P" carries the zone, not the power; a later "P" in the same message is the power
    // command. A text that ends right after the zone holds no command and reports nothing.
    if (!scanner.scanString("P") || !scanner.scanInteger(&zone) || scanner.isAtEnd()) return;

    const Value deviceValue(device);
    const bool olderModel = device.stringForKey("cat").value_or("").starts_with("D2");
    // Lives for one message only: the last input name recognised in it, reused when a later "S"
    // carries a character without a name.
    const char* rememberedInput = nullptr;

    while (!scanner.isAtEnd()) {
        const std::size_t start = scanner.scanLocation();
        std::int64_t number = 0;
        double level = 0.0;
        if (scanner.scanString("P")) {
            if (!scanner.scanInteger(&number)) {
                scanner.setScanLocation(start);
                break;
            }
            parser.incPower(number, zone, deviceValue);
        } else if (scanner.scanString("S")) {
            const std::string_view rest = scanner.remainder();
            // The source character counts only when something (the terminator) follows it.
            if (rest.size() >= 2) {
                const char* name = anthemSourceName(rest.front(), olderModel);
                if (name) rememberedInput = name;
                // A character without a name reports the message's previous input again, or
                // nothing when there has been none.
                if (rememberedInput) parser.incInput(Value(rememberedInput), zone, deviceValue);
            }
            // The source character is stepped over whether or not it had a name; otherwise the
            // next pass would read it as a command letter. With nothing after the "S" the step is
            // 0 and the loop ends.
            scanner.setScanLocation(scanner.scanLocation() + utf16LengthOfFirstCharacter(rest));
        } else if (scanner.scanString("V")) {
            // The unit is optional. When no number follows, nothing is reported and the next pass
            // goes on behind the "V".
            if (scanner.scanDouble(&level)) {
                parser.incVolume(level, zone, deviceValue);
                scanner.scanString("dB");
            }
        } else if (scanner.scanString("M")) {
            if (!scanner.scanInteger(&number)) {
                scanner.setScanLocation(start);
                break;
            }
            parser.incMute(number, zone, deviceValue);
        } else if (scanner.scanString("D")) {
            // Only the letter itself is skipped, and the next pass reads what follows as a
            // command: "DV-20" still reports a volume of -20.
            continue;
        } else if (scanner.scanString("Q")) {
            // The mode is free text that may contain command letters, so it takes the whole
            // remainder and ends the message.
            parser.incMode(Value(std::string(scanner.remainder())), deviceValue);
            break;
        } else {
            break;  // the ";" after the first message, or anything unknown
        }
    }
}

// The end of the feature name picks the report and its beginning the zone: "zone2.volumedb" with
// "-30.5" reports -30.5 for zone 2. Text that does not parse to a JSON object is logged and then
// dropped at the type check.
void SonyReceiverFeedback::parseCISIP2(CommandParser& parser, const std::string& text, const Dictionary& device) {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(text), 0, &error);
    TovrinLogMessage(5, TovrinLogContextParser, "Sony CIS Feedback: %@ - %@", object, Value(error.description));
    auto reply = object.asDictionary();
    if (!reply || reply->stringForKey("type") != "result") return;
    const std::optional<std::string> feature = reply->stringForKey("feature");
    const std::optional<std::string> value = reply->stringForKey("value");
    if (!feature || !value || value->empty()) return;

    const std::int64_t zone = sonyZone(*feature);
    const Value deviceValue(device);
    if (feature->ends_with(".power")) {
        // Any value other than "on" counts as off, here and for mute.
        parser.incPower(*value == "on" ? 1 : 0, zone, deviceValue);
    } else if (feature->ends_with(".mute")) {
        parser.incMute(*value == "on" ? 1 : 0, zone, deviceValue);
    } else if (feature->ends_with(".volumedb") || feature->ends_with(".volumestep")) {
        // A value that is no number is no volume (it would read as 0).
        Scanner number(*value);
        double level = 0.0;
        if (number.scanDouble(&level)) parser.incVolume(level, zone, deviceValue);
    } else if (feature->ends_with(".input")) {
        parser.incInput(Value(uppercaseASCII(*value)), zone, deviceValue);
    } else if (*feature == "audio.soundfield") {
        parser.incMode(Value(uppercaseASCII(*value)), deviceValue);
    }
}

// Works through all complete frames in the buffer in one call. The result is Wait in every case,
// as whatever remains afterwards is an unfinished frame that needs more bytes.
BinaryFramePass SonyReceiverFeedback::framePass(CommandParser& parser, Bytes& buffer, const FeedbackReply& reply) {
    std::size_t used = 0;
    while (used < buffer.size()) {
        const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(buffer).subspan(used);
        const ReceiverFrameCut cut = nextSonyReceiverFrame(rest);
        // Leaves before the unfinished bytes are counted as used, so they stay in the buffer for
        // the next call.
        if (cut.kind == ReceiverFrameCut::Kind::Wait) break;
        // `rest` was taken before this step and still begins at the current frame, which the cases
        // below rely on. The loop ends only if each cut other than Wait consumes at least one
        // byte.
        used += cut.consumed;
        switch (cut.kind) {
        case ReceiverFrameCut::Kind::Ack:
            TovrinLogMessage(5, TovrinLogContextParser, "Sony Receiver received ACK/NACK");
            break;
        case ReceiverFrameCut::Kind::On:
            TovrinLogMessage(5, TovrinLogContextParser, "Sony Receiver is ON");
            // Only a status of 0 becomes -1; other values are kept. A non-zero status makes the
            // next status frame ask for the volume, see decodeFrame.
            if (const auto ac = parser.activityController(); ac && ac->receiverOnStatus() == 0) ac->setReceiverOnStatus(-1);
            break;
        case ReceiverFrameCut::Kind::Frame:
            SonyReceiverFeedback::decodeFrame(parser, Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cut.consumed)), reply);
            break;
        default:
            TovrinLogMessage(5, TovrinLogContextParser, "Invalid Sony Receiver command format, length %lu: %@",
                             static_cast<unsigned long>(rest.size()), Value(Bytes(rest.begin(), rest.end())));
            break;
        }
    }
    // Removal waits until the loop is done because `rest` views the buffer's own storage;
    // shrinking it earlier would invalidate the view and the offset.
    consumeFront(buffer, used);
    return BinaryFramePass::Wait;
}

// Reports one complete frame. Byte 4 counts zones from 0, so 0 is zone 1; the size check covers
// the bytes read before the exact lengths are compared.
void SonyReceiverFeedback::decodeFrame(CommandParser& parser, const Bytes& frame, const FeedbackReply& reply) {
    if (frame.size() < 6 || frame[2] != kSonyReply) return;
    const std::int64_t zone = frame[4] + 1;
    const bool knownZone = zone >= 1 && zone <= 3;
    const std::shared_ptr<FeedbackActivityState> ac = parser.activityController();
    const Value device(reply.device);
    if (frame[3] == kSonyStatus && frame.size() == kSonyStatusFrame) {
        if (knownZone) {
            parser.incInput(Value(receiverSonyInput(frame[5])), zone, device);
            // Byte 7 holds flags: bit 0 is power and bit 1 mute. 0x01 means on and not muted, 0x03
            // on and muted.
            parser.incPower(frame[7] & 0x01, zone, device);
            parser.incMute((frame[7] >> 1) & 0x01, zone, device);
        }
        // Stands outside the zone check, so a status frame for a zone that is not reported can
        // still lead to a volume request.
        if (ac && ac->receiverOnStatus() != 0) {
            if (const auto receiver = parser.receiverDevice().asDictionary())
                reply.controller.sendCommand(".VOLUME STATUS", *receiver, 0.0, 0.0, false, false, std::nullopt);
        }
    } else if (frame[3] == kSonyVolume && frame.size() == kSonyVolumeFrame && knownZone) {
        double volume = 0;
        if (frame[5] == 3) {
            volume = frame[6];
        } else if (frame[5] == 1) {
            // Byte 6 is a signed whole number and byte 7 adds 256ths, upwards for negative levels
            // too: 0xE2 and 0x80 give -30 + 0.5 = -29.5. Format 3 above takes byte 6 unsigned, and
            // other formats report nothing.
            volume = static_cast<std::int8_t>(frame[6]) + frame[7] / 256.0;
        } else {
            return;
        }
        // Compared before the new level is reported, so the controller's earlier level is the
        // reference. A difference makes the next status frame request the volume again.
        if (ac && volume != ac->dbVolume()) ac->setReceiverOnStatus(-1);
        parser.incVolume(volume, zone, device);
    }
}

void AnthemFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (context.stage != FeedbackStage::Binary) {
        parseMessage(context.parser, context.scanner->string(), reply.device);
        return;
    }
    // Replies can arrive cut anywhere: each complete one is handed over, the rest waits.
    const auto message = takeTerminatedMessage(*context.buffer, ';');
    // context.pass is written only when no full message is there; otherwise the caller's value
    // stands.
    if (!message) {
        context.pass = BinaryFramePass::Wait;
        return;
    }
    if (const auto text = stringWithUTF8Data(*message)) parseMessage(context.parser, *text, reply.device);
}

// Binary data is cut into frames from the shared buffer, while a text reply is taken as one whole
// JSON object from reply.text.
void SonyReceiverFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (context.stage == FeedbackStage::Binary) context.pass = framePass(context.parser, *context.buffer, reply);
    else parseCISIP2(context.parser, reply.text, reply.device);
}
