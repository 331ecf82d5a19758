// Binary receiver frames: what the Onkyo/Integra, Sony and Yamaha families do with the front of a
// device's byte buffer on each pass of the dispatcher. Every decision depends only on the bytes
// buffered, so a stream gives the same feedback however it is cut into deliveries.
#include <algorithm>

#include "activities/ActivityController.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/ReceiverFrames.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Clamps count to what is buffered, so the end iterator stays valid and an oversized count simply
// empties the buffer.
void consumeFront(Bytes& buffer, std::size_t count) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, buffer.size())));
}

constexpr std::uint8_t kSonyReply = 0xA8;
constexpr std::uint8_t kSonyStatus = 0x82;
constexpr std::uint8_t kSonyVolume = 0x92;
constexpr std::size_t kSonyStatusFrame = 10;
constexpr std::size_t kSonyVolumeFrame = 9;

}  // namespace

// Handles at most one cut per call. Next tells the loop in parseBinary to come back for the bytes
// behind it; any kind other than Frame or Skip leaves the buffer untouched and waits for the next
// delivery.
BinaryFramePass CommandParser::onkyoFramePass(Bytes& buffer, const FeedbackReply& reply) {
    const ReceiverFrameCut cut = nextEISCPFrame(buffer);
    switch (cut.kind) {
    case ReceiverFrameCut::Kind::Frame: {
        // Consumed first: the Onkyo parser may send requests whose replies re-enter the dispatcher.
        const std::string text = eiscpMessage(std::span<const std::uint8_t>(buffer).first(cut.consumed));
        consumeFront(buffer, cut.consumed);
        parseOnkyoFeedback(text, reply.command, reply.params, reply.device);
        return BinaryFramePass::Next;
    }
    case ReceiverFrameCut::Kind::Skip:
        TovrinLogMessage(5, TovrinLogContextParser, "cp: Onkyo buffer reset, %lu bytes skipped (%s)",
                         static_cast<unsigned long>(cut.consumed), cut.reason);
        consumeFront(buffer, cut.consumed);
        return BinaryFramePass::Next;
    default:
        return BinaryFramePass::Wait;
    }
}

// Ack, On and Skip share the consumeFront after the switch, while Frame consumes for itself before
// decoding and Wait removes nothing. A new kind that breaks out of the switch is therefore
// consumed as well.
BinaryFramePass CommandParser::sonyReceiverFramePass(Bytes& buffer, const FeedbackReply& reply) {
    const ReceiverFrameCut cut = nextSonyReceiverFrame(buffer);
    const std::shared_ptr<ActivityController> ac = activityController();
    switch (cut.kind) {
    case ReceiverFrameCut::Kind::Ack:
        TovrinLogMessage(5, TovrinLogContextParser, "Sony Receiver received ACK/NACK");
        break;
    case ReceiverFrameCut::Kind::On:
        TovrinLogMessage(5, TovrinLogContextParser, "Sony Receiver is ON");
        // Only a status of 0 is changed. Once it is nonzero, decodeSonyReceiverFrame follows
        // status frames with a volume request.
        if (ac && ac->receiverOnStatus() == 0) ac->setReceiverOnStatus(-1);
        break;
    case ReceiverFrameCut::Kind::Frame: {
        // Copied out: the frame is consumed before feedback runs.
        const Bytes frame(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
        consumeFront(buffer, cut.consumed);
        decodeSonyReceiverFrame(frame, reply);
        return BinaryFramePass::Next;
    }
    case ReceiverFrameCut::Kind::Skip:
        // Logged before the bytes are consumed, so the message shows the whole buffer including
        // the part about to be dropped.
        TovrinLogMessage(5, TovrinLogContextParser, "Invalid Sony Receiver command format, length %lu: %@",
                         static_cast<unsigned long>(buffer.size()), Value(buffer));
        break;
    case ReceiverFrameCut::Kind::Wait:
        return BinaryFramePass::Wait;
    }
    consumeFront(buffer, cut.consumed);
    return BinaryFramePass::Next;
}

void CommandParser::decodeSonyReceiverFrame(const Bytes& frame, const FeedbackReply& reply) {
    // Six bytes make indexes 2 to 5 readable here; the branches below read further only after
    // checking the exact frame length.
    if (frame.size() < 6 || frame[2] != kSonyReply) return;
    // The zone byte counts from 0, so 0 becomes zone 1 and 2 becomes zone 3. The sum is an int, so
    // 0xFF gives 256 and fails the range check instead of wrapping to 0.
    const std::int64_t zone = frame[4] + 1;
    const bool knownZone = zone >= 1 && zone <= 3;
    const std::shared_ptr<ActivityController> ac = activityController();
    const Value device(reply.device);
    if (frame[3] == kSonyStatus && frame.size() == kSonyStatusFrame) {
        if (knownZone) {
            incInput(Value(sonyInput(frame[5])), zone, device);
            // Bit 0 is power and bit 1 is mute: 0x01 reports on and unmuted, 0x03 on and muted.
            incPower(frame[7] & 0x01, zone, device);
            incMute((frame[7] >> 1) & 0x01, zone, device);
        }
        // No volume is taken from a status frame, so it is asked for separately, whatever zone the
        // frame names, unless the status is 0.
        if (ac && ac->receiverOnStatus() != 0) {
            if (const auto receiver = receiverDevice().asDictionary())
                reply.controller.sendCommand(".VOLUME STATUS", *receiver, 0.0, 0.0, false, false, std::nullopt);
        }
    } else if (frame[3] == kSonyVolume && frame.size() == kSonyVolumeFrame && knownZone) {
        double volume = 0;
        if (frame[5] == 3) {
            volume = frame[6];
        } else if (frame[5] == 1) {
            // A signed whole part plus 256ths: bytes 0xE2 0x80 give -30 + 0.5 = -29.5. Formats
            // other than 3 and 1 return without reporting a volume.
            volume = static_cast<std::int8_t>(frame[6]) + frame[7] / 256.0;
        } else {
            return;
        }
        // Compared before incVolume is called, so the stored level is the one from before this
        // report. An equal level leaves the status as it is.
        if (ac && volume != ac->dbVolume()) ac->setReceiverOnStatus(-1);
        incVolume(volume, zone, device);
    }
}

BinaryFramePass CommandParser::yamahaFramePass(Bytes& buffer, const FeedbackReply& reply) {
    const std::size_t used = yamahaFeedback(buffer, reply.device);
    // Zero bytes used means there is nothing complete yet, so the buffer is kept whole for the
    // next delivery.
    if (used == 0) return BinaryFramePass::Wait;
    // The Yamaha parser may claim more than there is: the buffer then ends empty, never past its end.
    consumeFront(buffer, used);
    return BinaryFramePass::Next;
}
