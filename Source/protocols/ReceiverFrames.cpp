#include "protocols/ReceiverFrames.h"

#include <algorithm>

#include "foundation/StringDecoding.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'I', 'S', 'C', 'P'};
// The magic and a header size of 16: the start of a real frame, not text that happens to read "ISCP".
constexpr std::uint8_t kFrameStart[8] = {'I', 'S', 'C', 'P', 0, 0, 0, 16};

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
}

// Position of needle in buffer at or after `from`; buffer.size() when absent.
std::size_t find(std::span<const std::uint8_t> buffer, std::span<const std::uint8_t> needle, std::size_t from) {
    if (from >= buffer.size()) return buffer.size();
    const auto at = std::search(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(), needle.begin(), needle.end());
    return static_cast<std::size_t>(at - buffer.begin());
}

ReceiverFrameCut skip(std::size_t bytes, const char* reason) { return {ReceiverFrameCut::Kind::Skip, bytes, reason}; }

}  // namespace

std::uint32_t eiscpDataSize(std::span<const std::uint8_t> buffer) { return bigEndian32(buffer.data() + 8); }

std::string eiscpMessage(std::span<const std::uint8_t> frame) {
    if (frame.size() <= eiscpHeaderSize) return {};
    const std::uint8_t* data = frame.data() + eiscpHeaderSize;
    const std::size_t length = frame.size() - eiscpHeaderSize;
    if (auto text = stringWithBytes(data, length, StringEncoding::UTF8)) return *text;
    return stringWithBytes(data, length, StringEncoding::ISOLatin1).value_or("");
}

ReceiverFrameCut nextEISCPFrame(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < eiscpMinimumBuffer) return {};
    if (!std::equal(std::begin(kMagic), std::end(kMagic), buffer.begin())) {
        const std::size_t next = find(buffer, kMagic, 1);
        // Without a magic in sight, keep the last three bytes: they may be the start of one.
        return skip(next < buffer.size() ? next : buffer.size() - (sizeof kMagic - 1), "no frame start");
    }
    const std::uint64_t dataSize = eiscpDataSize(buffer);
    if (dataSize > maximumEISCPMessage) return skip(sizeof kMagic, "frame too large");
    const std::uint64_t frameSize = eiscpHeaderSize + dataSize;
    // A frame cut short: the next one starts inside what should be this one's data. Only starts
    // wholly inside the announced frame count, so that the answer never depends on bytes after it
    // (and so not on how the stream was delivered).
    const std::size_t searchEnd = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), frameSize));
    const std::size_t nextStart = find(buffer.first(searchEnd), kFrameStart, eiscpHeaderSize);
    if (nextStart < searchEnd) return skip(nextStart, "frame cut short");
    if (buffer.size() < frameSize) return {};
    return {ReceiverFrameCut::Kind::Frame, static_cast<std::size_t>(frameSize), ""};
}

ReceiverFrameCut nextSonyReceiverFrame(std::span<const std::uint8_t> buffer) {
    if (buffer.empty()) return {};
    switch (buffer[0]) {
    case 0xFD:
    case 0xFE:
        return {ReceiverFrameCut::Kind::Ack, 1, ""};
    case 0xFF:
        return {ReceiverFrameCut::Kind::On, 1, ""};
    case 0x02: {
        if (buffer.size() < sonyMinimumBuffer) return {};
        const std::size_t count = buffer[1];
        if (buffer.size() - 3 < count) return {};
        return {ReceiverFrameCut::Kind::Frame, count + 3, ""};
    }
    default: {
        const auto next = std::find_if(buffer.begin() + 1, buffer.end(),
                                       [](std::uint8_t b) { return b == 0x02 || b == 0xFD || b == 0xFE || b == 0xFF; });
        return skip(static_cast<std::size_t>(next - buffer.begin()), "invalid frame start");
    }
    }
}
