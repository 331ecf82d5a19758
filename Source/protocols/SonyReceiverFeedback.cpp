// Sony receivers: binary status frames on the serial connection, and one JSON object per reply
// on their IP control channel. They report power, volume, mute and input per zone and the sound
// field; a status frame while the receiver is not known to be on asks for its volume.

#include "protocols/SonyReceiverFeedback.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ReceiverFrames.h"
#include "protocols/ReceiverNames.h"

namespace {

// decodeFrame compares this with byte 2 of a frame and the next two with byte 3; the sizes count
// whole frames, first byte included.
constexpr std::uint8_t kSonyReply = 0xA8;
constexpr std::uint8_t kSonyStatus = 0x82;
constexpr std::uint8_t kSonyVolume = 0x92;
constexpr std::size_t kSonyStatusFrame = 10;
constexpr std::size_t kSonyVolumeFrame = 9;

// Gives the zone a feature name starts with: "zone2.volumedb" gives 2. A name without such a
// prefix, like "audio.soundfield", gives 0. Zone 4 comes only from here, as decodeFrame reports
// zones 1 to 3.
std::int64_t sonyZone(std::string_view feature) {
    if (feature.starts_with("main.")) return 1;
    if (feature.starts_with("zone2.")) return 2;
    if (feature.starts_with("zone3.")) return 3;
    if (feature.starts_with("zoneHDMI.")) return 4;
    return 0;
}

}  // namespace

void SonyReceiverFeedback::parseCISIP2(CommandParser& parser, const std::string& text, const Dictionary& device) {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(text), 0, &error);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Sony CIS Feedback: %@ - %@", object, Value(error.description));
    auto reply = object.asDictionary();
    // Text that is no JSON object ends here as well, after the log line above has shown the parse
    // error.
    if (!reply || reply->stringForKey("type") != "result") return;
    const std::optional<std::string> feature = reply->stringForKey("feature");
    const std::optional<std::string> value = reply->stringForKey("value");
    if (!feature || !value || value->empty()) return;

    const std::int64_t zone = sonyZone(*feature);
    const Value deviceValue(device);
    if (feature->ends_with(".power")) {
        // Everything but the exact text "on" counts as off; the mute branch reads its value the
        // same way.
        parser.incPower(*value == "on" ? 1 : 0, zone, deviceValue);
    } else if (feature->ends_with(".mute")) {
        parser.incMute(*value == "on" ? 1 : 0, zone, deviceValue);
    } else if (feature->ends_with(".volumedb") || feature->ends_with(".volumestep")) {
        // A value that is no number is no volume (it would read as 0).
        Scanner number(*value);
        double level = 0.0;
        // Both volume features pass their number on unscaled, so "-35.5" is reported as -35.5
        // whichever of the two sent it.
        if (number.scanDouble(&level)) parser.incVolume(level, zone, deviceValue);
    } else if (feature->ends_with(".input")) {
        parser.incInput(Value(uppercaseASCII(*value)), zone, deviceValue);
    } else if (*feature == "audio.soundfield") {
        parser.incMode(Value(uppercaseASCII(*value)), deviceValue);
    }
}

// Cuts frames off the front of the buffer until nextSonyReceiverFrame says Wait. The cut bytes
// leave the buffer in one go at the end, so an unfinished tail stays in front for the bytes of the
// next pass.
BinaryFramePass SonyReceiverFeedback::framePass(CommandParser& parser, Bytes& buffer, const FeedbackReply& reply) {
    std::size_t used = 0;
    while (used < buffer.size()) {
        const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(buffer).subspan(used);
        const ReceiverFrameCut cut = nextSonyReceiverFrame(rest);
        if (cut.kind == ReceiverFrameCut::Kind::Wait) break;
        // Counted before the switch, so an invalid piece is skipped too and the loop moves on. The
        // span rest was taken earlier and still begins at the frame being handled.
        used += cut.consumed;
        switch (cut.kind) {
        case ReceiverFrameCut::Kind::Ack:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Sony Receiver received ACK/NACK");
            break;
        case ReceiverFrameCut::Kind::On:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Sony Receiver is ON");
            // Only a status of 0 is changed. With -1 set, the next status frame passes the check
            // in decodeFrame that asks for the volume.
            if (const auto ac = parser.activityController(); ac && ac->receiverOnStatus() == 0) ac->setReceiverOnStatus(-1);
            break;
        case ReceiverFrameCut::Kind::Frame:
            SonyReceiverFeedback::decodeFrame(parser, Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cut.consumed)), reply);
            break;
        default:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Invalid Sony Receiver command format, length %lu: %@",
                             static_cast<unsigned long>(rest.size()), Value(Bytes(rest.begin(), rest.end())));
            break;
        }
    }
    consumeFront(buffer, used);
    return BinaryFramePass::Wait;
}

void SonyReceiverFeedback::decodeFrame(CommandParser& parser, const Bytes& frame, const FeedbackReply& reply) {
    // Six bytes cover the reads up to frame[5]. The reads of frame[6] and frame[7] rely on the
    // exact size checks of the two branches below.
    if (frame.size() < 6 || frame[2] != kSonyReply) return;
    // The frame counts zones from 0, so byte 0 is zone 1. The sum is an int and cannot wrap: byte
    // 255 gives 256, which is no known zone.
    const std::int64_t zone = frame[4] + 1;
    const bool knownZone = zone >= 1 && zone <= 3;
    const std::shared_ptr<FeedbackActivityState> ac = parser.activityController();
    const Value device(reply.device);
    if (frame[3] == kSonyStatus && frame.size() == kSonyStatusFrame) {
        if (knownZone) {
            parser.incInput(Value(receiverSonyInput(frame[5])), zone, device);
            // Bit 0 is power and bit 1 is mute: 0x03 means on and muted, 0x01 on and not muted.
            parser.incPower(frame[7] & 0x01, zone, device);
            parser.incMute((frame[7] >> 1) & 0x01, zone, device);
        }
        // This stands outside the zone check, so a status frame of an unknown zone still asks for
        // the volume.
        if (ac && ac->receiverOnStatus() != 0) {
            if (const auto receiver = parser.receiverDevice().asDictionary())
                reply.controller.sendCommand(".VOLUME STATUS", *receiver, std::nullopt);
        }
    } else if (frame[3] == kSonyVolume && frame.size() == kSonyVolumeFrame && knownZone) {
        double volume = 0;
        // Byte 5 selects the number format. Format 3 is an unsigned whole number in byte 6.
        if (frame[5] == 3) {
            volume = frame[6];
        } else if (frame[5] == 1) {
            // Format 1 is a signed whole part plus 256ths: 0xDC 0x80 is -36 + 128/256 = -35.5.
            // Without the signed cast it would read as 220.5.
            volume = static_cast<std::int8_t>(frame[6]) + frame[7] / 256.0;
        } else {
            return;
        }
        // Compared with the level held so far, hence before the new one is reported. A changed
        // level sets -1, so a following status frame asks for the volume again.
        if (ac && volume != ac->dbVolume()) ac->setReceiverOnStatus(-1);
        parser.incVolume(volume, zone, device);
    }
}

void SonyReceiverFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    if (context.stage == FeedbackStage::Binary) context.pass = framePass(context.parser, *context.buffer, reply);
    else parseCISIP2(context.parser, reply.text, reply.device);
}
