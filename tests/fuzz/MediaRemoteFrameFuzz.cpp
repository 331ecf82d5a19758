// The frames an Apple TV sends on its media-remote connection, cut into reads: varint length
// prefixes and payloads, opened with the session's ChaCha20-Poly1305 keys once encrypted, then
// decoded as envelopes. Whatever the cut, the frames come out the same; a frame sealed with the
// peer's key opens to its payload.
//
// Input: [split mode] [flags: bit 0 encrypted session] [bytes from the Apple TV...]
#include <cstddef>
#include <cstdint>
#include <vector>

#include "appletv/ATV4Framing.h"
#include "appletv/MediaRemoteEnvelope.h"
#include "fuzz/FuzzSupport.h"

namespace {

const Bytes kOurKey(32, 0x11);
const Bytes kPeerKey(32, 0x22);

// The payloads read, and how the reading ended.
std::vector<Bytes> readFrames(const std::vector<std::span<const std::uint8_t>>& reads, bool encrypted) {
    ATV4FrameReader reader;
    ATV4SessionCipher cipher(kOurKey, kPeerKey);
    std::vector<Bytes> frames;
    for (const auto& read : reads) {
        std::span<const std::uint8_t> input = read;
        for (;;) {
            ATV4FrameReader::Taken taken = reader.takeFrame(input);
            input = {};
            if (taken.outcome == ATV4FrameReader::Outcome::Malformed) {
                fuzzCheck(reader.bufferedLength() == 0, "a malformed prefix drops what was buffered");
                frames.push_back(Bytes{0xFF});
                return frames;
            }
            if (taken.outcome != ATV4FrameReader::Outcome::Frame) break;
            fuzzCheck(taken.payload.size() <= ATV4FrameReader::maximumFrameLength, "a frame is within the cap");
            Bytes payload = std::move(taken.payload);
            if (encrypted) {
                const std::optional<Bytes> opened = cipher.open(payload);
                if (!opened) {
                    frames.push_back(Bytes{0xFE});
                    return frames;
                }
                payload = *opened;
            }
            (void)MediaRemoteEnvelope::decode(payload);
            frames.push_back(std::move(payload));
        }
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::uint8_t splitMode = input.takeByte();
    const bool encrypted = (input.takeByte() & 1) != 0;
    const auto payload = input.rest();
    const std::vector<Bytes> frames = readFrames(splitIntoReads(payload, splitMode), encrypted);
    if (splitMode != 0) fuzzCheck(frames == readFrames(splitIntoReads(payload, 0), encrypted), "any cut gives the same frames");

    // The peer's side: the bytes sealed with its key open with ours (an empty message is never sent).
    if (payload.empty()) return 0;
    ATV4SessionCipher peer(kPeerKey, kOurKey);
    ATV4SessionCipher ours(kOurKey, kPeerKey);
    const std::optional<Bytes> sealed = peer.seal(payload);
    fuzzCheck(sealed.has_value(), "the peer seals any payload");
    const Bytes framed = [&] {
        Bytes bytes = ATV4VarintWrite(sealed->size());
        bytes.insert(bytes.end(), sealed->begin(), sealed->end());
        return bytes;
    }();
    ATV4FrameReader reader;
    ATV4FrameReader::Taken taken = reader.takeFrame(framed);
    fuzzCheck(taken.outcome == ATV4FrameReader::Outcome::Frame && taken.extra == 0, "a framed payload is one frame");
    fuzzCheck(ours.open(taken.payload) == Bytes(payload.begin(), payload.end()), "what the peer sealed opens to its payload");
    return 0;
}
