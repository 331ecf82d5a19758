#include "transcoder/random_string.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tc {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Bytes at or above the largest multiple of 36 are drawn again, so that no character is likelier.
constexpr unsigned kAcceptedBelow = 256 - 256 % kAlphabet.size();

void fillRandom(std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t drawn = getrandom(bytes, count, 0);
        if (drawn < 0) {
            if (errno == EINTR) continue;
            // Without a kernel random source no identifier would be safe to hand out.
            std::abort();
        }
        bytes += drawn;
        count -= static_cast<std::size_t>(drawn);
    }
}

}  // namespace

std::string randomString(std::size_t length) {
    std::string text;
    text.reserve(length);
    std::array<std::uint8_t, 64> pool{};
    while (text.size() < length) {
        fillRandom(pool.data(), pool.size());
        for (const std::uint8_t byte : pool) {
            if (byte >= kAcceptedBelow) continue;
            text += kAlphabet[byte % kAlphabet.size()];
            if (text.size() == length) break;
        }
    }
    return text;
}

}  // namespace tc
