/*
 * Decodes WebSocket frames (RFC 6455) from bytes that arrive in pieces of any size, checks how
 * frames join into messages, and encodes outgoing frames and the handshake's accept value.
 * Decoding is a state machine: addData() gives the bytes to the step for the current state, which
 * moves on once its field is whole, so a frame may be cut at any byte. A broken rule puts the
 * frame in the failed state, which ends its decoding. checkFrame() works on completed, unmasked
 * frames and carries between fragments the message's opcode, total length and any half-read UTF-8
 * character.
 */
#include "net/TovrinWebSocketFrame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Compression.h"
#include "platform/Format.h"
#include "platform/Utf16.h"

namespace {

// XORs bytes with the 4-byte key, the first byte with key byte `keyIndex`. Eight bytes at a time:
// masked payloads are what every client frame carries.
void applyMask(std::uint8_t* bytes, std::size_t length, const std::array<std::uint8_t, 4>& key, std::size_t keyIndex) {
    // The tail loop below carries on from the same i. The word loop stops at a multiple of 8, and
    // the key repeats every 4 bytes, so the key position still fits there.
    std::size_t i = 0;
    if (length >= 16) {
        std::uint8_t pattern[8];
        // The pattern is two turns of the key starting at keyIndex: index 1 gives k1 k2 k3 k0 k1
        // k2 k3 k0. Pattern and data are both loaded with memcpy, so neither byte order nor the
        // alignment of bytes matters.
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

// Payload memory reserved before any of it arrived: a frame's announced length is only a claim.
constexpr std::size_t kMaximumPayloadReservation = 64 * 1024;

// The 4-bit field has room for 16 opcodes; those the standard reserves (3 to 7 and 11 to 15) end
// up in the default case.
bool isKnownOpcode(std::uint8_t opcode) {
    switch (opcode) {
        case TovrinWebSocketOpcodeContinuation:
        case TovrinWebSocketOpcodeText:
        case TovrinWebSocketOpcodeBinary:
        case TovrinWebSocketOpcodeClose:
        case TovrinWebSocketOpcodePing:
        case TovrinWebSocketOpcodePong: return true;
        default: return false;
    }
}

// One step of a UTF-8 check that may stop and resume anywhere (RFC 3629's table: no overlong
// forms, no surrogates, nothing above U+10FFFF). `needed` continuation bytes are still due, the
// next within [low, high]. False at the first byte that cannot continue valid text.
bool continueUtf8(std::span<const std::uint8_t> bytes, unsigned& needed, std::uint8_t& low, std::uint8_t& high) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // At a character boundary. The eight-byte skip is valid only here: in mid-character an
        // ASCII byte is an error and must reach the range check below.
        if (needed == 0) {
            // Text is mostly ASCII: skip it eight bytes at a time.
            while (i + 8 <= bytes.size()) {
                std::uint64_t word;
                std::memcpy(&word, bytes.data() + i, sizeof word);
                // One set high bit among the eight bytes ends the skip; the bytes before it are
                // then taken singly.
                if (word & 0x8080808080808080ull) break;
                i += 8;
            }
            // The skip may have used up the input exactly, and bytes[i] would then read past the
            // end.
            if (i == bytes.size()) break;
            const std::uint8_t b = bytes[i++];
            low = 0x80;
            high = 0xBF;
            if (b < 0x80) continue;
            // C0 and C1 could only start overlong forms and 80 to BF are stray continuation bytes,
            // so all of them fall through to the refusal.
            if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                needed = 2;
                if (b == 0xE0) low = 0xA0;   // overlong
                if (b == 0xED) high = 0x9F;  // surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                needed = 3;
                if (b == 0xF0) low = 0x90;   // overlong
                if (b == 0xF4) high = 0x8F;  // above U+10FFFF
            } else {
                return false;
            }
            continue;
        }
        const std::uint8_t b = bytes[i++];
        // Example: ED A0 80 would encode a surrogate. ED set high to 9F, so A0 is refused here.
        if (b < low || b > high) return false;
        // Only the first continuation byte has a narrowed range; later ones may be anything from
        // 80 to BF.
        low = 0x80;
        high = 0xBF;
        --needed;
    }
    // True with needed above 0 means the bytes so far are valid but stop inside a character.
    // Whether that is allowed is up to the caller.
    return true;
}

}  // namespace

// Maps a decoding or message error to the status code for a Close frame: 1009 too big, 1007 bad
// text, 1002 for other protocol errors. Errors from another domain are not the peer's breach and
// give 1011, internal error.
std::uint16_t TovrinWebSocketFrame::closeCodeForError(const Error& error) {
    if (error.domain != errorDomain) return 1011;
    switch (error.code) {
        case ErrorCodePayloadTooLarge: return 1009;
        case ErrorCodeInvalidUTF8: return 1007;
        default: return 1002;
    }
}

// Codes 1005, 1006 and 1015 are left out because the standard reserves them for local reporting
// and forbids them in a Close frame; 1004 has no defined meaning. 3000 to 4999 belong to libraries
// and applications.
bool TovrinWebSocketFrame::isValidCloseCode(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Callers must not set state_ after this, or the failure would be lost; the steps therefore set
// their next state first or return straight away.
void TovrinWebSocketFrame::fail(ErrorCode code, const std::string& reason, Error* error) {
    state_ = DecodeStateFailed;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "TovrinWebSocketFrame: addData: failed to decode websocket frame: %@", reason);
    Error::set(error, errorDomain, code, reason);
}

// Returns how many bytes it took, which is less than given when the frame ends early: for 81 02 48
// 69 followed by another frame it returns 4, and the rest belongs to a new frame object. Once the
// frame is complete or failed, further calls take nothing and return 0. Each step takes at least
// one byte, so the loop ends.
std::uint64_t TovrinWebSocketFrame::addData(std::span<const std::uint8_t> bytes, Error* error) {
    std::size_t used = 0;
    while (state_ != DecodeStateComplete && state_ != DecodeStateFailed && used < bytes.size()) {
        const auto rest = bytes.subspan(used);
        switch (state_) {
            case DecodeStateFlagsAndOpcode: used += decodeFlagsAndOpcode(rest, error); break;
            case DecodeStateMaskAndPayloadLength: used += decodeMaskAndPayloadLength(rest, error); break;
            case DecodeStateExtendedPayloadLength: used += decodeExtendedPayloadLength(rest, error); break;
            case DecodeStateMaskingKey: used += decodeMaskingKey(rest); break;
            case DecodeStatePayload:
                used += decodePayloadData(rest);
                // Checked after the last bytes are unmasked; it can still turn the complete state
                // into a failed one.
                if (state_ == DecodeStateComplete) payloadComplete(error);
                break;
            case DecodeStateComplete:
            case DecodeStateFailed: break;
        }
    }
    bytesRead_ += used;
    return used;
}

std::size_t TovrinWebSocketFrame::decodeFlagsAndOpcode(std::span<const std::uint8_t> bytes, Error* error) {
    isFinalFrame_ = (bytes[0] & 0x80) != 0;
    reservedBits_ = (bytes[0] >> 4) & 0x07;
    opcode_ = bytes[0] & 0x0F;
    // Set before the checks so that fail() can overwrite it.
    state_ = DecodeStateMaskAndPayloadLength;
    // Without rules the fields are still stored but not judged.
    if (rules_ == TovrinWebSocketFrameRulesNone) return 1;
    if (reservedBits_ != 0) {
        fail(ErrorCodeReservedBits, stringWithFormat("frame sets reserved bits 0x%x", reservedBits_), error);
    } else if (!isKnownOpcode(opcode_)) {
        fail(ErrorCodeUnknownOpcode, stringWithFormat("frame has unknown opcode %u", opcode_), error);
    } else if (isControlFrame() && !isFinalFrame_) {
        fail(ErrorCodeFragmentedControlFrame, stringWithFormat("control frame (opcode %u) is fragmented", opcode_), error);
    }
    return 1;
}

// Example: FE has the mask bit set and a length field of 126, so two length bytes follow, then the
// key.
std::size_t TovrinWebSocketFrame::decodeMaskAndPayloadLength(std::span<const std::uint8_t> bytes, Error* error) {
    isMasked_ = (bytes[0] & 0x80) != 0;
    const std::uint8_t length = bytes[0] & 0x7F;
    if (rules_ != TovrinWebSocketFrameRulesNone) {
        // Server rules require a masked frame and client rules an unmasked one, so the mask bit
        // must equal "server rules apply".
        if (isMasked_ != (rules_ == TovrinWebSocketFrameRulesServer)) {
            fail(ErrorCodeMaskingMismatch, isMasked_ ? "frame from the server is masked" : "frame from the client is not masked",
                 error);
            return 1;
        }
        // The extended forms are always over 125 bytes.
        if (isControlFrame() && length > TovrinWebSocketMaxControlPayloadLength) {
            fail(ErrorCodeControlFrameTooLong,
                 stringWithFormat("control frame (opcode %u) is longer than %llu bytes", opcode_,
                                  TovrinWebSocketMaxControlPayloadLength),
                 error);
            return 1;
        }
    }
    if (length == 126 || length == 127) {
        extendedLengthBytes_ = length == 126 ? 2 : 8;
        state_ = DecodeStateExtendedPayloadLength;
    } else {
        payloadLength_ = length;
        lengthKnown(error);
    }
    return 1;
}

// Network byte order, gathered over as many calls as it takes: 01 then 2C gives 1 * 256 + 44 =
// 300.
std::size_t TovrinWebSocketFrame::decodeExtendedPayloadLength(std::span<const std::uint8_t> bytes, Error* error) {
    const std::size_t take = std::min<std::size_t>(bytes.size(), extendedLengthBytes_ - extendedLengthBytesRead_);
    for (std::size_t i = 0; i < take; ++i) payloadLength_ = (payloadLength_ << 8) | bytes[i];
    extendedLengthBytesRead_ += static_cast<unsigned>(take);
    if (extendedLengthBytesRead_ == extendedLengthBytes_) lengthKnown(error);
    return take;
}

// The limit is applied before payload memory is reserved; a length equal to the limit passes.
void TovrinWebSocketFrame::lengthKnown(Error* error) {
    if (payloadLength_ > maxPayloadLength_) {
        fail(ErrorCodePayloadTooLarge,
             stringWithFormat("frame announces %llu payload bytes, more than the limit of %llu", payloadLength_,
                              maxPayloadLength_),
             error);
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
    // The first key byte received ends up in the top 8 bits, which is where decodePayloadData()
    // takes key byte 0 from.
    for (std::size_t i = 0; i < take; ++i) maskingKey_ = (maskingKey_ << 8) | bytes[i];
    maskingKeyBytesRead_ += static_cast<unsigned>(take);
    if (maskingKeyBytesRead_ == 4) headerComplete();
    return take;
}

void TovrinWebSocketFrame::headerComplete() {
    // An empty payload has to complete here: addData() runs a step only while bytes remain, so the
    // frame would otherwise wait for bytes of the next one. The null error loses nothing, as
    // payloadComplete() cannot fail on an empty payload.
    if (payloadLength_ == 0) {
        state_ = DecodeStateComplete;
        payloadComplete(nullptr);
        return;
    }
    reserveWithHugePages(payload_, static_cast<std::size_t>(std::min<std::uint64_t>(payloadLength_, kMaximumPayloadReservation)));
    state_ = DecodeStatePayload;
}

void TovrinWebSocketFrame::payloadComplete(Error* error) {
    if (rules_ == TovrinWebSocketFrameRulesNone || !isClose()) return;
    // An empty Close is allowed; otherwise two bytes of status code, then a UTF-8 reason.
    if (payload_.size() == 1) {
        fail(ErrorCodeInvalidClosePayload, "close frame has a one-byte payload", error);
    } else if (payload_.size() >= 2) {
        // High byte first: 03 E8 is 1000.
        const auto code = static_cast<std::uint16_t>((payload_[0] << 8) | payload_[1]);
        const std::string_view reason(reinterpret_cast<const char*>(payload_.data()) + 2, payload_.size() - 2);
        if (!isValidCloseCode(code)) {
            fail(ErrorCodeInvalidClosePayload, stringWithFormat("close frame has status code %u", code), error);
        } else if (!isValidUtf8(reason)) {
            fail(ErrorCodeInvalidUTF8, "close frame reason is not UTF-8", error);
        }
    }
}

std::size_t TovrinWebSocketFrame::decodePayloadData(std::span<const std::uint8_t> bytes) {
    const std::uint64_t missing = payloadLength_ - payload_.size();
    // Bytes beyond the announced length are left for the next frame.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), missing));
    const std::size_t start = payload_.size();
    if (take > payload_.capacity() - start) {
        // Fourfold as bytes arrive, and the whole payload once a sixteenth of it is in: memory
        // follows what arrived, and a large frame is not copied step after step.
        std::uint64_t wanted = std::max<std::uint64_t>(start + take, payload_.capacity() * 4ull);
        // Example, with capacity exactly as requested: a 16 MiB payload starts at 64 KiB and grows
        // to 256 KiB, then 1 MiB. Past 1 MiB, a sixteenth has arrived and the full 16 MiB is
        // reserved.
        if (payloadLength_ <= wanted || payloadLength_ / 16 <= start + take) wanted = payloadLength_;
        reserveWithHugePages(payload_, static_cast<std::size_t>(wanted));
    }
    payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (isMasked_) {
        const std::array<std::uint8_t, 4> key = {static_cast<std::uint8_t>(maskingKey_ >> 24),
                                                 static_cast<std::uint8_t>(maskingKey_ >> 16),
                                                 static_cast<std::uint8_t>(maskingKey_ >> 8),
                                                 static_cast<std::uint8_t>(maskingKey_)};
        // Only the new bytes are unmasked; a second pass would mask the earlier ones again. start
        // & 3 keeps the key in step across calls: with 5 bytes already stored, the next one uses
        // key byte 1.
        applyMask(payload_.data() + start, payload_.size() - start, key, start & 3);
    }
    if (payload_.size() == payloadLength_) state_ = DecodeStateComplete;
    return take;
}

// messageOpcode_ is 0 between messages, which cannot clash with a message's opcode because 0 is
// the continuation opcode. Frames must come in order of arrival, each once, since every data frame
// advances the state.
bool TovrinWebSocketMessageRules::checkFrame(const TovrinWebSocketFrame& frame, Error* error) {
    using Frame = TovrinWebSocketFrame;
    // Control frames may arrive between the fragments of a message, so they leave its state
    // untouched.
    if (frame.isControlFrame()) return true;
    if (frame.isContinuation() && messageOpcode_ == 0) {
        Error::set(error, Frame::errorDomain, Frame::ErrorCodeUnexpectedContinuation,
                   "continuation frame without a message to continue");
        return false;
    }
    if (!frame.isContinuation()) {
        if (messageOpcode_ != 0) {
            Error::set(error, Frame::errorDomain, Frame::ErrorCodeExpectedContinuation,
                       "new message inside a fragmented one");
            return false;
        }
        // Kept for the whole message, because continuation frames do not repeat the type. utf8Low_
        // and utf8High_ need no reset: with utf8Needed_ at 0, the next lead byte sets both.
        messageOpcode_ = frame.opcode();
        messageLength_ = 0;
        utf8Needed_ = 0;
    }
    // The sum runs over all fragments, so many small frames cannot exceed the message limit
    // together.
    messageLength_ += frame.payloadData().size();
    if (messageLength_ > maxMessageLength_) {
        Error::set(error, Frame::errorDomain, Frame::ErrorCodePayloadTooLarge,
                   stringWithFormat("message exceeds %llu bytes", maxMessageLength_));
        return false;
    }
    if (messageOpcode_ == TovrinWebSocketOpcodeText) {
        const bool valid = continueUtf8(frame.payloadData(), utf8Needed_, utf8Low_, utf8High_);
        // A character may be split between fragments: E2 82 leaves one byte due, and AC in the
        // next frame completes it. If the final frame ends with a byte still due, the text is
        // refused.
        if (!valid || (frame.isFinalFrame() && utf8Needed_ != 0)) {
            Error::set(error, Frame::errorDomain, Frame::ErrorCodeInvalidUTF8, "text message is not UTF-8");
            return false;
        }
    }
    if (frame.isFinalFrame()) messageOpcode_ = 0;
    return true;
}

// Appends the head in its shortest length form, with the reserved bits zero. When masked is true
// the caller must append the 4-byte key itself, before the payload.
void appendWebSocketFrameHead(Bytes& out, std::uint8_t opcode, bool isFinalFrame, bool masked, std::uint64_t length) {
    out.push_back(static_cast<std::uint8_t>((isFinalFrame ? 0x80 : 0x00) | (opcode & 0x0F)));
    const std::uint8_t maskBit = masked ? 0x80 : 0x00;
    if (length <= 125) {
        out.push_back(static_cast<std::uint8_t>(maskBit | length));
    } else if (length <= 0xFFFF) {
        // Example: length 300 is written as 126, 01, 2C, with the mask bit added to the 126.
        out.push_back(maskBit | 126);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
}

Bytes encodedWebSocketPacketWithPayload(std::span<const std::uint8_t> payload, std::uint8_t opcode, bool isFinalFrame,
                                        bool isFromClient) {
    Bytes frame;
    // The longest head is 14 bytes: 2 fixed, 8 of extended length and 4 of key.
    frame.reserve(payload.size() + 14);
    appendWebSocketFrameHead(frame, opcode, isFinalFrame, isFromClient, payload.size());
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
    // Masks the copy inside the frame, so the caller's payload stays unchanged. The key index is 0
    // because the payload starts here.
    applyMask(frame.data() + start, payload.size(), key, 0);
    return frame;
}

// Makes a whole message in a single final frame. The text is not checked for UTF-8, which is left
// to the caller.
Bytes encodedWebSocketPacketWithTextPayload(std::span<const std::uint8_t> payload, bool fromClient) {
    return encodedWebSocketPacketWithPayload(payload, TovrinWebSocketOpcodeText, true, fromClient);
}

Bytes encodedWebSocketPacketWithTextPayload(std::string_view text, bool fromClient) {
    return encodedWebSocketPacketWithTextPayload(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), fromClient);
}

// The key is used as the base64 text sent in the header, not decoded first; decoding it would give
// a value the other side does not expect.
std::string webSocketAcceptValueForKey(std::string_view key) {
    std::string text(key);
    text += webSocketAcceptGUID;
    return base64SHA1String(bytesFromString(text));
}
