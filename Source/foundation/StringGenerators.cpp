#include "foundation/StringGenerators.h"

#include <pthread.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>

#include "foundation/DataHelpers.h"
#include "platform/Format.h"

namespace {

// Random bytes from OpenSSL, drawn a block at a time for each thread: an identifier for every
// command session costs a copy, not a call into the generator. Each byte is handed out once and
// wiped from the block. A forked child starts with an empty block, so that parent and child never
// hand out the same bytes. Should the generator ever fail, the system's random device still gives
// unpredictable identifiers rather than none.
constexpr std::size_t kRandomBlock = 512;

struct RandomBlock {
    std::array<std::uint8_t, kRandomBlock> bytes{};
    std::size_t used = kRandomBlock;
};

thread_local RandomBlock randomBlock;

void forgetRandomBlock() {
    OPENSSL_cleanse(randomBlock.bytes.data(), randomBlock.bytes.size());
    randomBlock.used = kRandomBlock;
}

void refillRandomBlock() {
    static const bool forgottenInChildren = (pthread_atfork(nullptr, nullptr, forgetRandomBlock), true);
    (void)forgottenInChildren;
    if (std::optional<Bytes> drawn = randomDataWithLength(kRandomBlock)) {
        std::copy(drawn->begin(), drawn->end(), randomBlock.bytes.begin());
        OPENSSL_cleanse(drawn->data(), drawn->size());
    } else {
        std::random_device device;
        for (auto& byte : randomBlock.bytes) byte = static_cast<std::uint8_t>(device());
    }
    randomBlock.used = 0;
}

// Fills `out` from the block.
void takeRandomBytes(std::span<std::uint8_t> out) {
    for (std::size_t taken = 0; taken < out.size();) {
        if (randomBlock.used == kRandomBlock) refillRandomBlock();
        const std::size_t chunk = std::min(out.size() - taken, kRandomBlock - randomBlock.used);
        std::uint8_t* from = randomBlock.bytes.data() + randomBlock.used;
        std::copy_n(from, chunk, out.begin() + static_cast<std::ptrdiff_t>(taken));
        OPENSSL_cleanse(from, chunk);
        randomBlock.used += chunk;
        taken += chunk;
    }
}

std::string withoutDashes(std::string text) {
    std::erase(text, '-');
    return text;
}

}  // namespace

std::string stringWithUUID() {
    // Every new command session takes one: written in one pass, with no hex text in between.
    std::array<std::uint8_t, 16> bytes;
    takeRandomBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a dash
        text[at++] = kDigits[bytes[i] >> 4];
        text[at++] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string stringWithPIN() {
    // Rejection sampling keeps every PIN equally likely.
    constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % 10000);
    for (;;) {
        std::array<std::uint8_t, 4> bytes;
        takeRandomBytes(bytes);
        const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                    (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
        if (value < kLimit) return stringWithFormat("%04d", static_cast<int>(value % 10000));
    }
}

std::string stringWithPairID() { return withoutDashes(stringWithUUID()).substr(0, 16); }

std::string stringWithDNSGUID() { return (withoutDashes(stringWithUUID()) + withoutDashes(stringWithUUID())).substr(0, 40); }
