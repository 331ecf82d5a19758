#pragma once
// The WebSocket frame codec (RFC 6455, section 5), shared by the WebSocket client and the web
// service's server side. Neither end of it knows which role it serves: the caller says.
//
// Decoding: one TovrinWebSocketFrame per frame, fed bytes as they arrive.
//   Bytes buffer;                                   // what the socket delivered so far
//   auto frame = std::make_unique<TovrinWebSocketFrame>();
//   Error error;
//   std::uint64_t used = frame->addData(buffer, &error);
//   buffer.erase(buffer.begin(), buffer.begin() + used);   // consumed bytes leave the front
//   if (frame->hasFailed()) ...                     // refused: drop the connection
//   if (frame->isComplete()) ... frame->payloadData() ... then a new decoder for the next frame
//   A call consumes only bytes of its own frame, never the start of the next one, so any split of
//   the bytes (one at a time, many frames in one read) decodes the same. A frame with an empty
//   payload is complete as soon as its header is in.
//
// Refused frames: a payload length above the decoder's limit (TovrinWebSocketMaxPayloadLength
// unless given) fails the frame as soon as the length is read, before any payload memory is
// reserved, so that one header cannot exhaust memory. The error has the domain
// TovrinWebSocketFrame::errorDomain; a failed decoder consumes nothing more. Nothing else is
// checked: reserved bits, control-frame rules and masking direction are the caller's business.
//
// Encoding: encodedWebSocketPacketWithPayload(payload, opcode, final, fromClient) gives one whole
// frame. A client's frames are masked with a fresh random key (RFC 6455, 5.3); a server's are not.
//
// A decoder belongs to one thread at a time; the encoder may run on any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

// The largest payload one frame may announce: enough for a gzipped home configuration pushed over
// an event stream, small enough that a hostile header cannot make the hub reserve gigabytes.
inline constexpr std::uint64_t TovrinWebSocketMaxPayloadLength = 16ull * 1024 * 1024;

enum TovrinWebSocketOpcode : std::uint8_t {
    TovrinWebSocketOpcodeContinuation = 0,
    TovrinWebSocketOpcodeText = 1,
    TovrinWebSocketOpcodeBinary = 2,
    TovrinWebSocketOpcodeClose = 8,
    TovrinWebSocketOpcodePing = 9,
    TovrinWebSocketOpcodePong = 10,
};

class TovrinWebSocketFrame {
public:
    static constexpr const char* errorDomain = "TovrinWebSocketFrame";
    enum ErrorCode : int { ErrorCodePayloadTooLarge = 1 };

    // Where the decoder stands; kept in this order.
    enum DecodeState : int {
        DecodeStateFlagsAndOpcode = 0,
        DecodeStateMaskAndPayloadLength = 1,
        DecodeStateExtendedPayloadLength = 2,
        DecodeStateMaskingKey = 3,
        DecodeStatePayload = 4,
        DecodeStateComplete = 5,
        DecodeStateFailed = 6,
    };

    explicit TovrinWebSocketFrame(std::uint64_t maxPayloadLength = TovrinWebSocketMaxPayloadLength)
        : maxPayloadLength_(maxPayloadLength) {}

    // Consumes bytes from the front of `bytes` up to the end of this frame and returns how many.
    // On a refused frame: the count consumed before the refusal, and the error (when asked for).
    std::uint64_t addData(std::span<const std::uint8_t> bytes, Error* error = nullptr);

    DecodeState decodeState() const { return state_; }
    bool isComplete() const { return state_ == DecodeStateComplete; }
    bool hasFailed() const { return state_ == DecodeStateFailed; }

    // The header as read so far.
    bool isFinalFrame() const { return isFinalFrame_; }
    bool isMasked() const { return isMasked_; }
    std::uint8_t opcode() const { return opcode_; }
    std::uint64_t payloadLength() const { return payloadLength_; }
    std::uint32_t maskingKey() const { return maskingKey_; }  // the 4 key bytes, big-endian
    std::uint64_t bytesRead() const { return bytesRead_; }     // everything this frame consumed

    bool hasTextPayload() const { return opcode_ == TovrinWebSocketOpcodeText; }
    bool hasBinaryPayload() const { return opcode_ == TovrinWebSocketOpcodeBinary; }
    bool isContinuation() const { return opcode_ == TovrinWebSocketOpcodeContinuation; }
    bool isClose() const { return opcode_ == TovrinWebSocketOpcodeClose; }
    bool isPing() const { return opcode_ == TovrinWebSocketOpcodePing; }
    bool isPong() const { return opcode_ == TovrinWebSocketOpcodePong; }
    bool isControlFrame() const { return (opcode_ & 0x08) != 0; }

    // The unmasked payload (what has arrived of it until the frame is complete).
    const Bytes& payloadData() const { return payload_; }
    // Moves the payload out (for a caller that keeps it), leaving the frame's copy empty.
    Bytes takePayloadData() { return std::move(payload_); }

private:
    std::size_t decodeFlagsAndOpcode(std::span<const std::uint8_t> bytes);
    std::size_t decodeMaskAndPayloadLength(std::span<const std::uint8_t> bytes, Error* error);
    std::size_t decodeExtendedPayloadLength(std::span<const std::uint8_t> bytes, Error* error);
    std::size_t decodeMaskingKey(std::span<const std::uint8_t> bytes);
    std::size_t decodePayloadData(std::span<const std::uint8_t> bytes);
    // After the length (and key) are known: refuse, complete an empty frame, or await the payload.
    void lengthKnown(Error* error);
    void headerComplete();

    const std::uint64_t maxPayloadLength_;
    DecodeState state_ = DecodeStateFlagsAndOpcode;
    bool isFinalFrame_ = false;
    bool isMasked_ = false;
    std::uint8_t opcode_ = 0;
    std::uint64_t payloadLength_ = 0;
    unsigned extendedLengthBytes_ = 0;  // 2 or 8 when the length is extended
    unsigned extendedLengthBytesRead_ = 0;
    std::uint32_t maskingKey_ = 0;
    unsigned maskingKeyBytesRead_ = 0;
    Bytes payload_;
    std::uint64_t bytesRead_ = 0;
};

// One whole frame. `opcode` keeps its low 4 bits (the reserved bits stay clear); `isFromClient`
// masks the payload with a random key, as every client-to-server frame must be.
Bytes encodedWebSocketPacketWithPayload(std::span<const std::uint8_t> payload, std::uint8_t opcode, bool isFinalFrame,
                                        bool isFromClient);
// A final text frame.
Bytes encodedWebSocketPacketWithTextPayload(std::span<const std::uint8_t> payload, bool fromClient);
Bytes encodedWebSocketPacketWithTextPayload(std::string_view text, bool fromClient);
