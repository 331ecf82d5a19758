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
// unless given) fails the frame as soon as the length is read, so that one header cannot exhaust
// memory; payload memory grows with what arrives (at most sixteen times it, 64 KiB at first), never
// from the announced length alone. The error
// has the domain TovrinWebSocketFrame::errorDomain and one of the ErrorCode values; a failed
// decoder consumes nothing more.
//
// Protocol rules (RFC 6455, 5.1 to 5.5 and 7.4): opt in by saying which side decodes.
//   TovrinWebSocketFrame frame(TovrinWebSocketFrameRulesServer);   // a server reading a client
//   TovrinWebSocketFrame frame(TovrinWebSocketFrameRulesClient);   // a client reading a server
// Both refuse set reserved bits (no extension is ever negotiated), unknown opcodes, control frames
// over 125 bytes or not final, and Close payloads of one byte, with a code no endpoint may send, or
// with a reason that is not UTF-8. The server side refuses unmasked frames, the client side masked
// ones. Each refusal comes as soon as the header byte that breaks the rule is read (the Close
// payload once complete). TovrinWebSocketFrameRulesNone (the default) checks only the length.
//
// Rules across frames (fragments in order, UTF-8 of a whole text message, which may split a
// character between fragments) need the connection's history: TovrinWebSocketMessageRules below
// keeps it. A server runs every complete frame through one instance per connection.
//
// On any refusal, closeCodeForError(error) gives the status code to put in the Close frame sent
// back (1002 protocol error, 1007 bad UTF-8, 1009 too large).
//
// Encoding: encodedWebSocketPacketWithPayload(payload, opcode, final, fromClient) gives one whole
// frame. A client's frames are masked with a fresh random key (RFC 6455, 5.3); a server's are not.
//
// A decoder belongs to one thread at a time; the encoder may run on any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

// The largest payload one frame may announce: enough for a gzipped home configuration pushed over
// an event stream, small enough that a hostile header cannot make the hub reserve gigabytes.
inline constexpr std::uint64_t TovrinWebSocketMaxPayloadLength = 16ull * 1024 * 1024;

// Which side's protocol rules a decoder enforces (see above).
enum TovrinWebSocketFrameRules : int {
    TovrinWebSocketFrameRulesNone = 0,
    TovrinWebSocketFrameRulesServer = 1,  // frames from a client: masked
    TovrinWebSocketFrameRulesClient = 2,  // frames from a server: unmasked
};

// The longest payload of a control frame (Close, Ping, Pong).
inline constexpr std::uint64_t TovrinWebSocketMaxControlPayloadLength = 125;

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
    enum ErrorCode : int {
        ErrorCodePayloadTooLarge = 1,        // over the decoder's limit, or a message over its limit
        ErrorCodeReservedBits = 2,           // RSV1, RSV2 or RSV3 set
        ErrorCodeUnknownOpcode = 3,          // 3 to 7, 11 to 15
        ErrorCodeControlFrameTooLong = 4,    // a control payload over 125 bytes
        ErrorCodeFragmentedControlFrame = 5, // a control frame without FIN
        ErrorCodeMaskingMismatch = 6,        // unmasked from a client, masked from a server
        ErrorCodeInvalidClosePayload = 7,    // a one-byte payload or a code no endpoint may send
        ErrorCodeInvalidUTF8 = 8,            // a Close reason or text message that is not UTF-8
        ErrorCodeUnexpectedContinuation = 9, // a continuation with no message to continue
        ErrorCodeExpectedContinuation = 10,  // a new text or binary frame inside a fragmented message
    };

    // The Close status code that answers a refusal: 1009 (too large), 1007 (bad UTF-8) or 1002
    // (any other broken rule); 1011 for an error of another domain.
    static std::uint16_t closeCodeForError(const Error& error);
    // Whether a Close frame may carry this status code (1000 to 1003, 1007 to 1014, 3000 to 4999).
    static bool isValidCloseCode(std::uint16_t code);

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
    explicit TovrinWebSocketFrame(TovrinWebSocketFrameRules rules,
                                  std::uint64_t maxPayloadLength = TovrinWebSocketMaxPayloadLength)
        : maxPayloadLength_(maxPayloadLength), rules_(rules) {}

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
    std::size_t decodeFlagsAndOpcode(std::span<const std::uint8_t> bytes, Error* error);
    std::size_t decodeMaskAndPayloadLength(std::span<const std::uint8_t> bytes, Error* error);
    std::size_t decodeExtendedPayloadLength(std::span<const std::uint8_t> bytes, Error* error);
    std::size_t decodeMaskingKey(std::span<const std::uint8_t> bytes);
    std::size_t decodePayloadData(std::span<const std::uint8_t> bytes);
    // After the length (and key) are known: refuse, complete an empty frame, or await the payload.
    void lengthKnown(Error* error);
    void headerComplete();
    void payloadComplete(Error* error);
    void fail(ErrorCode code, const std::string& reason, Error* error);

    const std::uint64_t maxPayloadLength_;
    const TovrinWebSocketFrameRules rules_ = TovrinWebSocketFrameRulesNone;
    std::uint8_t reservedBits_ = 0;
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

// The rules that span frames, for one connection: fragments continue a started message and only
// it, and a text message is UTF-8 as a whole (checked fragment by fragment, so a bad byte fails the
// message when its fragment arrives). Control frames may come between fragments and pass.
//   TovrinWebSocketMessageRules messageRules;             // one per connection
//   if (frame->isComplete() && !messageRules.checkFrame(*frame, &error)) ... close with
//       TovrinWebSocketFrame::closeCodeForError(error)
// `maxMessageLength` caps the joined payload of a fragmented message (ErrorCodePayloadTooLarge).
class TovrinWebSocketMessageRules {
public:
    explicit TovrinWebSocketMessageRules(std::uint64_t maxMessageLength = TovrinWebSocketMaxPayloadLength)
        : maxMessageLength_(maxMessageLength) {}

    // Takes one complete frame in the order received; false (and the error) when it breaks a rule.
    // After a refusal the connection is to be closed: later calls are not meaningful.
    bool checkFrame(const TovrinWebSocketFrame& frame, Error* error = nullptr);
    // A text or binary message has begun and its final fragment has not come.
    bool isInsideMessage() const { return messageOpcode_ != 0; }

private:
    const std::uint64_t maxMessageLength_;
    std::uint8_t messageOpcode_ = 0;    // the opcode of the message in progress, 0 for none
    std::uint64_t messageLength_ = 0;
    // Incremental UTF-8 check of the text message in progress.
    unsigned utf8Needed_ = 0;
    std::uint8_t utf8Low_ = 0x80;
    std::uint8_t utf8High_ = 0xBF;
};

// The head of a frame whose payload of `length` bytes follows it: FIN, the opcode's low 4 bits and
// the length in the fewest bytes; `masked` sets the mask bit (the caller then adds the key).
void appendWebSocketFrameHead(Bytes& out, std::uint8_t opcode, bool isFinalFrame, bool masked, std::uint64_t length);
// One whole frame. `opcode` keeps its low 4 bits (the reserved bits stay clear); `isFromClient`
// masks the payload with a random key, as every client-to-server frame must be.
Bytes encodedWebSocketPacketWithPayload(std::span<const std::uint8_t> payload, std::uint8_t opcode, bool isFinalFrame,
                                        bool isFromClient);
// A final text frame.
Bytes encodedWebSocketPacketWithTextPayload(std::span<const std::uint8_t> payload, bool fromClient);
Bytes encodedWebSocketPacketWithTextPayload(std::string_view text, bool fromClient);

// The fixed text (the protocol's GUID) a key is joined with before hashing (RFC 6455 section 1.3).
inline constexpr const char* webSocketAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The opening handshake's "Sec-WebSocket-Accept" for a client's "Sec-WebSocket-Key" (RFC 6455,
// 4.2.2): the Base64 SHA-1 of the key followed by the protocol's fixed GUID. Both the client, which
// checks it, and the hub's server side, which sends it, compute it here.
std::string webSocketAcceptValueForKey(std::string_view key);
