#pragma once
// ATV4Framing: the frames of the Apple TV connection. A frame is a base-128 varint length prefix
// and that many payload bytes: the serialized envelope, or once the session is encrypted its
// ChaCha20-Poly1305 ciphertext and tag.
//
//   ATV4VarintWrite(300)                          -> AC 02
//   ATV4FrameReader reader;
//   auto taken = reader.takeFrame(chunk);         // one frame's payload, or why not yet
//   reader.holdsWholeFrame()                      // more frames wait behind it
//
//   ATV4SessionCipher cipher(encryptKey, decryptKey);
//   cipher.seal(plain) / cipher.open(sealed)      // nonce: four zero bytes and the direction's counter
//
// A peer's length prefix is outside input: more than ten bytes, or a frame of 2^32 bytes or more,
// is malformed and drops what was buffered; a frame longer than maximumFrameLength is refused the
// same way, so a peer cannot make the hub buffer without bound. One thread (the command controller's).

#include <cstdint>
#include <optional>
#include <span>

#include "platform/Value.h"

// The number of prefix bytes, 1 to 10.
std::size_t ATV4VarintSize(std::uint64_t value);
Bytes ATV4VarintWrite(std::uint64_t value);
struct ATV4Varint {
    int result = 0;  // 1 read; 0 no bytes; -1 the bytes end inside the varint; -2 more than ten bytes
    std::uint64_t value = 0;
    std::uint32_t bytesUsed = 0;
};
ATV4Varint ATV4VarintRead(std::span<const std::uint8_t> bytes);

class ATV4FrameReader {
public:
    // The largest envelope and its tag.
    static constexpr std::uint64_t maximumFrameLength = 64 * 1024 * 1024 + 16;

    enum class Outcome {
        Frame,      // payload holds one frame's payload; bytes behind it stay buffered
        Nothing,    // no bytes at all
        NeedMore,   // the bytes end inside a frame: all of them stay buffered
        Malformed,  // a length prefix that cannot be read, or a frame too long: everything is dropped
    };
    struct Taken {
        Outcome outcome = Outcome::Nothing;
        Bytes payload;
        std::uint64_t missing = 0;  // NeedMore: bytes still to come, when the prefix was read
        std::uint64_t extra = 0;    // Frame: bytes left behind it
        int varintResult = 0;       // Malformed by the prefix: ATV4VarintRead's result
    };

    // The buffered bytes followed by the new ones, then one frame from their start.
    Taken takeFrame(std::span<const std::uint8_t> input);
    // True when the buffer already holds at least one whole frame.
    bool holdsWholeFrame() const;
    void reset() { buffer_.clear(); }
    std::size_t bufferedLength() const { return buffer_.size(); }

private:
    Bytes buffer_;
};

class ATV4SessionCipher {
public:
    ATV4SessionCipher(Bytes encryptKey, Bytes decryptKey);

    // Nothing when the key is missing, the AEAD refuses, or the counter would wrap (then the
    // sealed bytes are dropped). Each success moves its direction's counter on by one; a failed
    // open leaves it.
    std::optional<Bytes> seal(std::span<const std::uint8_t> plaintext);
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed);
    std::uint64_t encryptCounter() const { return encryptCounter_; }
    std::uint64_t decryptCounter() const { return decryptCounter_; }

private:
    Bytes encryptKey_;
    Bytes decryptKey_;
    std::uint64_t encryptCounter_ = 0;
    std::uint64_t decryptCounter_ = 0;
    bool encryptWrapped_ = false;
    bool decryptWrapped_ = false;
};
