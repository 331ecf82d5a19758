#include "foundation/StringGenerators.h"

#include <cstdint>
#include <random>

#include "foundation/DataHelpers.h"
#include "platform/Format.h"

namespace {

// Random bytes from OpenSSL; should the generator ever fail, the system's random device still
// gives unpredictable identifiers rather than none.
Bytes randomBytes(std::size_t count) {
    if (std::optional<Bytes> drawn = randomDataWithLength(count)) return *drawn;
    std::random_device device;
    Bytes bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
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
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' + hex.substr(20);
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
