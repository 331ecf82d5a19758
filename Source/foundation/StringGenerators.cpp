#include "foundation/StringGenerators.h"

#include <pthread.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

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

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t taken = 0; taken < count;) {
        if (randomBlock.used == kRandomBlock) refillRandomBlock();
        const std::size_t chunk = std::min(count - taken, kRandomBlock - randomBlock.used);
        std::uint8_t* from = randomBlock.bytes.data() + randomBlock.used;
        std::copy_n(from, chunk, bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        OPENSSL_cleanse(from, chunk);
        randomBlock.used += chunk;
        taken += chunk;
    }
    return bytes;
}

std::string withoutDashes(std::string text) {
    std::erase(text, '-');
    return text;
}

}  // namespace

std::string stringWithUUID() {
    Bytes bytes = randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = hexString(bytes, HexCase::Upper);
    std::string text;
    text.reserve(36);
    text.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-').append(hex, 16, 4);
    return text.append(1, '-').append(hex, 20, 12);
}

std::string stringWithPIN() {
    // Rejection sampling keeps every PIN equally likely.
    constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % 10000);
    for (;;) {
        const Bytes bytes = randomBytes(4);
        const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                    (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
        if (value < kLimit) return stringWithFormat("%04d", static_cast<int>(value % 10000));
    }
}

std::string stringWithPairID() { return withoutDashes(stringWithUUID()).substr(0, 16); }

std::string stringWithDNSGUID() { return (withoutDashes(stringWithUUID()) + withoutDashes(stringWithUUID())).substr(0, 40); }
