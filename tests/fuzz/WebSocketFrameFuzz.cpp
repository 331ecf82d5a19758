// The WebSocket frame decoder with each rule set (none, a server reading a client, a client reading
// a server) and the message rules a server runs across frames, fed frames cut into reads. Any cut
// must decode the same frames, and every decoded frame must come back the same from the encoder.
//
// Input: [rules (mod 3)] [split mode] [payload limit: 0 default, 1 125 bytes, 2 4 KiB] [bytes...]
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "net/TovrinWebSocketFrame.h"

namespace {

// Decodes the input twice, once with split mode 0 and once with the chosen split, and compares the
// two results as plain values. decode() gathers the reads in a buffer, offers it to one frame
// decoder at a time and copies out each finished frame, until the reads run out or a rule refuses
// something. The first result is then encoded and decoded again frame by frame. The defaulted
// comparisons cover each field, so a new field joins the checks by itself.
struct DecodedFrame {
    std::uint8_t opcode;
    bool final;
    bool masked;
    Bytes payload;
    bool operator==(const DecodedFrame&) const = default;
};

// Two results are equal only if they also stopped the same way, so a split that changes the
// refusal or the final decoder state is caught even when the finished frames match.
struct Decoded {
    std::vector<DecodedFrame> frames;
    std::string end;  // how decoding stopped
    bool operator==(const Decoded&) const = default;
};

Decoded decode(const std::vector<std::span<const std::uint8_t>>& reads, TovrinWebSocketFrameRules rules, std::uint64_t limit) {
    Decoded decoded;
    // Lives for the whole stream, unlike the frame decoder, because its rules depend on the frames
    // that came before.
    TovrinWebSocketMessageRules messageRules(limit);
    auto frame = std::make_unique<TovrinWebSocketFrame>(rules, limit);
    Bytes buffer;
    for (const auto& read : reads) {
        buffer.insert(buffer.end(), read.begin(), read.end());
        // One read can end several frames, or none. An unmasked frame of 2 header and 5 payload
        // bytes, cut into reads of 3 and 4, takes 3 bytes and breaks out, then takes 4 and is
        // complete. Each pass returns, breaks or finishes a frame.
        while (!buffer.empty()) {
            Error error;
            const std::uint64_t used = frame->addData(buffer, &error);
            fuzzCheck(used <= buffer.size(), "a frame takes at most the bytes offered");
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
            if (frame->hasFailed()) {
                const std::uint16_t code = TovrinWebSocketFrame::closeCodeForError(error);
                fuzzCheck(TovrinWebSocketFrame::isValidCloseCode(code), "a refusal answers with a Close code one may send");
                fuzzCheck(frame->addData(buffer) == 0, "a failed decoder takes nothing more");
                decoded.end = "frame refused " + std::to_string(error.code);
                return decoded;
            }
            if (!frame->isComplete()) {
                fuzzCheck(buffer.empty(), "an incomplete frame takes every byte offered");
                break;
            }
            fuzzCheck(frame->payloadData().size() == frame->payloadLength(), "a complete frame holds its announced payload");
            fuzzCheck(frame->payloadLength() <= limit, "no payload above the limit");
            // Stored before the message rules run, so a frame they refuse still counts in the
            // comparison and is encoded again later.
            decoded.frames.push_back({frame->opcode(), frame->isFinalFrame(), frame->isMasked(), frame->payloadData()});
            if (rules != TovrinWebSocketFrameRulesNone && !messageRules.checkFrame(*frame, &error)) {
                fuzzCheck(TovrinWebSocketFrame::isValidCloseCode(TovrinWebSocketFrame::closeCodeForError(error)),
                          "a message refusal answers with a Close code one may send");
                decoded.end = "message refused " + std::to_string(error.code);
                return decoded;
            }
            // A decoder holds a single frame; bytes left in the buffer belong to the next one and
            // need a new decoder.
            frame = std::make_unique<TovrinWebSocketFrame>(rules, limit);
        }
    }
    decoded.end = "state " + std::to_string(frame->decodeState()) + " left " + std::to_string(buffer.size());
    return decoded;
}

// Each frame encoded again (masked as a client would) decodes to the same frame.
void checkReencoding(const Decoded& decoded) {
    for (const DecodedFrame& original : decoded.frames) {
        for (const bool fromClient : {false, true}) {
            // The mask follows fromClient and not the original frame, so the expected value below
            // takes its masked flag from there too. The payload must match either way.
            const Bytes packet = encodedWebSocketPacketWithPayload(original.payload, original.opcode, original.final, fromClient);
            TovrinWebSocketFrame frame;
            fuzzCheck(frame.addData(packet) == packet.size() && frame.isComplete(), "an encoded frame decodes whole");
            fuzzCheck(DecodedFrame{frame.opcode(), frame.isFinalFrame(), frame.isMasked(), frame.payloadData()} ==
                          DecodedFrame{original.opcode, original.final, fromClient, original.payload},
                      "an encoded frame decodes to what was encoded");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const auto rules = static_cast<TovrinWebSocketFrameRules>(input.takeByte() % 3);
    const std::uint8_t splitMode = input.takeByte();
    // The third input byte picks the limit by its remainder: 4 gives 4 % 3 = 1, so 125 bytes.
    static constexpr std::uint64_t limits[] = {TovrinWebSocketMaxPayloadLength, 125, 4096};
    const std::uint64_t limit = limits[input.takeByte() % 3];
    const auto payload = input.rest();

    const Decoded whole = decode(splitIntoReads(payload, 0), rules, limit);
    // Mode 0 is the reference itself, so comparing it again would prove nothing.
    if (splitMode != 0) fuzzCheck(decode(splitIntoReads(payload, splitMode), rules, limit) == whole, "any split decodes the same frames");
    checkReencoding(whole);
    return 0;
}
