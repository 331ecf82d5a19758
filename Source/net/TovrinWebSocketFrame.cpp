#include "net/TovrinWebSocketFrame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"

namespace {

// XORs bytes with the 4-byte key, the first byte with key byte `keyIndex`. Eight bytes at a time:
// masked payloads are what every client frame carries.
void applyMask(std::uint8_t* bytes, std::size_t length, const std::array<std::uint8_t, 4>& key, std::size_t keyIndex) {
    std::size_t i = 0;
    if (length >= 16) {
        std::uint8_t pattern[8];
        for (std::size_t k = 0; k < 8; ++k) pattern[k] = key[(keyIndex + k) & 3];
        std::uint64_t word;
        std::memcpy(&word, pattern, sizeof word);
        for (; i + 8 <= length; i += 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes + i, sizeof chunk);
            chunk ^= word;
            std::memcpy(bytes + i, &chunk, sizeof chunk);
        }
    }
    for (; i < length; ++i) bytes[i] ^= key[(keyIndex + i) & 3];
}

}  // namespace

std::uint64_t TovrinWebSocketFrame::addData(std::span<const std::uint8_t> bytes, Error* error) {
    std::size_t used = 0;
    while (state_ != DecodeStateComplete && state_ != DecodeStateFailed && used < bytes.size()) {
        const auto rest = bytes.subspan(used);
        switch (state_) {
            case DecodeStateFlagsAndOpcode: used += decodeFlagsAndOpcode(rest); break;
            case DecodeStateMaskAndPayloadLength: used += decodeMaskAndPayloadLength(rest, error); break;
            case DecodeStateExtendedPayloadLength: used += decodeExtendedPayloadLength(rest, error); break;
            case DecodeStateMaskingKey: used += decodeMaskingKey(rest); break;
            case DecodeStatePayload: used += decodePayloadData(rest); break;
            case DecodeStateComplete:
            case DecodeStateFailed: break;
        }
    }
    bytesRead_ += used;
    return used;
}

std::size_t TovrinWebSocketFrame::decodeFlagsAndOpcode(std::span<const std::uint8_t> bytes) {
    isFinalFrame_ = (bytes[0] & 0x80) != 0;
    opcode_ = bytes[0] & 0x0F;
    state_ = DecodeStateMaskAndPayloadLength;
    return 1;
}

std::size_t TovrinWebSocketFrame::decodeMaskAndPayloadLength(std::span<const std::uint8_t> bytes, Error* error) {
    isMasked_ = (bytes[0] & 0x80) != 0;
    const std::uint8_t length = bytes[0] & 0x7F;
    if (length == 126 || length == 127) {
        extendedLengthBytes_ = length == 126 ? 2 : 8;
        state_ = DecodeStateExtendedPayloadLength;
    } else {
        payloadLength_ = length;
        lengthKnown(error);
    }
    return 1;
}

std::size_t TovrinWebSocketFrame::decodeExtendedPayloadLength(std::span<const std::uint8_t> bytes, Error* error) {
    const std::size_t take = std::min<std::size_t>(bytes.size(), extendedLengthBytes_ - extendedLengthBytesRead_);
    for (std::size_t i = 0; i < take; ++i) payloadLength_ = (payloadLength_ << 8) | bytes[i];
    extendedLengthBytesRead_ += static_cast<unsigned>(take);
    if (extendedLengthBytesRead_ == extendedLengthBytes_) lengthKnown(error);
    return take;
}

void TovrinWebSocketFrame::lengthKnown(Error* error) {
    if (payloadLength_ > maxPayloadLength_) {
        state_ = DecodeStateFailed;
        const std::string reason = stringWithFormat("frame announces %llu payload bytes, more than the limit of %llu",
                                                    payloadLength_, maxPayloadLength_);
        TovrinLogMessage(1, TovrinLogContextWeb, "TovrinWebSocketFrame: addData: failed to decode websocket frame: %@",
                         reason);
        Error::set(error, errorDomain, ErrorCodePayloadTooLarge, reason);
        return;
    }
    if (isMasked_) {
        state_ = DecodeStateMaskingKey;
    } else {
        headerComplete();
    }
}

std::size_t TovrinWebSocketFrame::decodeMaskingKey(std::span<const std::uint8_t> bytes) {
    const std::size_t take = std::min<std::size_t>(bytes.size(), 4 - maskingKeyBytesRead_);
    for (std::size_t i = 0; i < take; ++i) maskingKey_ = (maskingKey_ << 8) | bytes[i];
    maskingKeyBytesRead_ += static_cast<unsigned>(take);
    if (maskingKeyBytesRead_ == 4) headerComplete();
    return take;
}

void TovrinWebSocketFrame::headerComplete() {
    if (payloadLength_ == 0) {
        state_ = DecodeStateComplete;
        return;
    }
    payload_.reserve(static_cast<std::size_t>(payloadLength_));
    state_ = DecodeStatePayload;
}

std::size_t TovrinWebSocketFrame::decodePayloadData(std::span<const std::uint8_t> bytes) {
    const std::uint64_t missing = payloadLength_ - payload_.size();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), missing));
    const std::size_t start = payload_.size();
    payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (isMasked_) {
        const std::array<std::uint8_t, 4> key = {static_cast<std::uint8_t>(maskingKey_ >> 24),
                                                 static_cast<std::uint8_t>(maskingKey_ >> 16),
                                                 static_cast<std::uint8_t>(maskingKey_ >> 8),
                                                 static_cast<std::uint8_t>(maskingKey_)};
        applyMask(payload_.data() + start, payload_.size() - start, key, start & 3);
    }
    if (payload_.size() == payloadLength_) state_ = DecodeStateComplete;
    return take;
}

Bytes encodedWebSocketPacketWithPayload(std::span<const std::uint8_t> payload, std::uint8_t opcode, bool isFinalFrame,
                                        bool isFromClient) {
    const std::uint64_t length = payload.size();
    Bytes frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<std::uint8_t>((isFinalFrame ? 0x80 : 0x00) | (opcode & 0x0F)));
    const std::uint8_t maskBit = isFromClient ? 0x80 : 0x00;
    if (length <= 125) {
        frame.push_back(static_cast<std::uint8_t>(maskBit | length));
    } else if (length <= 0xFFFF) {
        frame.push_back(maskBit | 126);
        frame.push_back(static_cast<std::uint8_t>(length >> 8));
        frame.push_back(static_cast<std::uint8_t>(length));
    } else {
        frame.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    if (!isFromClient) {
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }
    // A key the generator could not make stays zero: the frame is still well formed.
    std::array<std::uint8_t, 4> key{};
    if (auto random = randomDataWithLength(key.size()); random && random->size() == key.size()) {
        std::copy(random->begin(), random->end(), key.begin());
    }
    frame.insert(frame.end(), key.begin(), key.end());
    const std::size_t start = frame.size();
    frame.insert(frame.end(), payload.begin(), payload.end());
    applyMask(frame.data() + start, payload.size(), key, 0);
    return frame;
}

Bytes encodedWebSocketPacketWithTextPayload(std::span<const std::uint8_t> payload, bool fromClient) {
    return encodedWebSocketPacketWithPayload(payload, TovrinWebSocketOpcodeText, true, fromClient);
}

Bytes encodedWebSocketPacketWithTextPayload(std::string_view text, bool fromClient) {
    return encodedWebSocketPacketWithTextPayload(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), fromClient);
}
