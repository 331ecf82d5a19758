// ATV4Framing: varint length prefixes, frame reassembly and the session's sealed frames.
#include "appletv/ATV4Framing.h"

#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4Log.h"

namespace {

// Cuts a byte stream into length-prefixed frames, and separately seals and opens messages.
// Incoming chunks go to takeFrame, which joins them to the bytes kept from earlier calls, reads
// the prefix through ATV4VarintRead and hands out at most one payload per call. The cipher and the
// reader do not call each other, so passing payloads between them is the caller's task. The cipher
// keeps a key and a counter for each direction, so messages must be opened in the order they were
// sealed.
constexpr std::size_t maximumVarintLength = 10;

// Four zero bytes, then the counter's eight bytes, least significant first.
Bytes counterIV(std::uint64_t counter) {
    Bytes iv(ATV4Crypto::ivLength);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return iv;
}

}  // namespace

// Counts seven-bit groups up to the highest set bit; zero still takes one byte. For 300, shifting
// by 7 leaves 2 and by 14 leaves 0, so the size is 2. The cap is tested first because a shift by
// 70 would be undefined.
std::size_t ATV4VarintSize(std::uint64_t value) {
    std::size_t size = 1;
    while (size < maximumVarintLength && (value >> (7 * size)) != 0) ++size;
    return size;
}

Bytes ATV4VarintWrite(std::uint64_t value) {
    Bytes bytes(ATV4VarintSize(value));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((value >> (7 * i)) & 0x7F);
        // The top bit says that another byte follows, and ATV4VarintRead stops at the first byte
        // without it. 300 gives 44 with the bit set, 0xAC, then 2.
        if (i + 1 < bytes.size()) bytes[i] |= 0x80;
    }
    return bytes;
}

ATV4Varint ATV4VarintRead(std::span<const std::uint8_t> bytes) {
    ATV4Varint varint;
    if (bytes.empty()) return varint;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        // Reached only after ten bytes that all had the top bit set; testing before the shift
        // keeps it at 63 or less.
        if (index >= maximumVarintLength) {
            varint.result = -2;
            return varint;
        }
        varint.value |= std::uint64_t{bytes[index] & 0x7Fu} << (7 * index);
        if (!(bytes[index] & 0x80)) {
            varint.result = 1;
            varint.bytesUsed = static_cast<std::uint32_t>(index + 1);
            return varint;
        }
    }
    varint.result = -1;
    return varint;
}

// --- Frames ---------------------------------------------------------------------------------------

ATV4FrameReader::Taken ATV4FrameReader::takeFrame(std::span<const std::uint8_t> input) {
    // The buffer is emptied up front, so a path that does not put the bytes back drops them. The
    // malformed path relies on this.
    Bytes bytes = std::move(buffer_);
    buffer_.clear();
    bytes.insert(bytes.end(), input.begin(), input.end());
    Taken taken;
    if (bytes.empty()) return taken;
    const ATV4Varint prefix = ATV4VarintRead(bytes);
    if (prefix.result == -1) {
        taken.outcome = Outcome::NeedMore;
        buffer_ = std::move(bytes);
        return taken;
    }
    // A varintResult of 1 here means a readable prefix with too large a length. The bound also
    // keeps the sum below from overflowing.
    if (prefix.result != 1 || prefix.value > maximumFrameLength) {
        taken.outcome = Outcome::Malformed;
        taken.varintResult = prefix.result;
        return taken;
    }
    const std::uint64_t frameSize = prefix.bytesUsed + prefix.value;
    if (bytes.size() < frameSize) {
        taken.outcome = Outcome::NeedMore;
        // With AC 02 and 100 payload bytes present, frameSize is 302 and 102 bytes are there, so
        // 200 are missing.
        taken.missing = frameSize - bytes.size();
        buffer_ = std::move(bytes);
        return taken;
    }
    taken.outcome = Outcome::Frame;
    taken.extra = bytes.size() - frameSize;
    taken.payload.assign(bytes.begin() + prefix.bytesUsed, bytes.begin() + static_cast<std::ptrdiff_t>(frameSize));
    // Calling takeFrame again with empty input works on these bytes.
    if (taken.extra > 0) buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(frameSize), bytes.end());
    return taken;
}

// Applies takeFrame's tests without taking anything. False can also mean a malformed prefix at the
// front, which only takeFrame reports.
bool ATV4FrameReader::holdsWholeFrame() const {
    const ATV4Varint prefix = ATV4VarintRead(buffer_);
    return prefix.result == 1 && prefix.value <= maximumFrameLength && buffer_.size() >= prefix.bytesUsed + prefix.value;
}

// --- Session encryption ------------------------------------------------------------------------------

ATV4SessionCipher::ATV4SessionCipher(Bytes encryptKey, Bytes decryptKey)
    : encryptKey_(std::move(encryptKey)), decryptKey_(std::move(decryptKey)) {}

std::optional<Bytes> ATV4SessionCipher::seal(std::span<const std::uint8_t> plaintext) {
    static constexpr const char* method = "controlEncryptControllerData";
    if (plaintext.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing controller data"), std::nullopt;
    if (encryptKey_.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing key"), std::nullopt;
    // A nonce is never used twice: after the counter has wrapped nothing more is sealed.
    if (encryptWrapped_) return ATV4LogMessage(ATV4LogLevelError, false, method, "encrypt counter overflow"), std::nullopt;
    std::optional<Bytes> sealed = ATV4Crypto::chacha20poly1305EncryptAndSealMessage(plaintext, encryptKey_, std::nullopt, counterIV(encryptCounter_));
    // The counter has not moved yet, so the next call uses the same value again.
    if (!sealed) return ATV4LogMessage(ATV4LogLevelError, false, method, "encrypt failed"), std::nullopt;
    if (++encryptCounter_ == 0) {
        encryptWrapped_ = true;
        return ATV4LogMessage(ATV4LogLevelError, false, method, "encrypt counter overflow"), std::nullopt;
    }
    return sealed;
}

std::optional<Bytes> ATV4SessionCipher::open(std::span<const std::uint8_t> sealed) {
    static constexpr const char* method = "controlDecryptHostData";
    if (sealed.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing host data"), std::nullopt;
    if (decryptKey_.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing key"), std::nullopt;
    if (decryptWrapped_) return ATV4LogMessage(ATV4LogLevelError, false, method, "decrypt counter overflow"), std::nullopt;
    // The counter comes from this object, not from the message, so a lost or reordered message is
    // tried with the wrong one.
    std::optional<Bytes> plaintext = ATV4Crypto::chacha20poly1305VerifyAndDecryptTaggedMessage(sealed, decryptKey_, std::nullopt, counterIV(decryptCounter_));
    if (!plaintext) return ATV4LogMessage(ATV4LogLevelError, false, method, "decrypt failed"), std::nullopt;
    if (++decryptCounter_ == 0) {
        decryptWrapped_ = true;
        return ATV4LogMessage(ATV4LogLevelError, false, method, "decrypt counter overflow"), std::nullopt;
    }
    return plaintext;
}
