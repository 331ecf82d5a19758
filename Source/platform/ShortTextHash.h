#pragma once
// shortTextHash: a hash for the short texts the hot paths look up again and again (a dictionary's
// keys, a property list's names such as "NS.keys" and "$class"). It takes them a word at a time,
// with overlapping loads instead of a loop over the last bytes. Each word is folded in through a
// full 64x64->128 bit product, whose halves xored carry every input bit both up and down (a plain
// multiply carries bits up only).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline std::uint64_t shortTextHash(std::string_view text) {
    constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ULL, kMultiplier = 0xbf58476d1ce4e5b9ULL, kSizeSpread = 0x94d049bb133111ebULL;
    const char* bytes = text.data();
    const std::size_t size = text.size();
    const auto word = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    const auto halfWord = [](const char* at) {
        std::uint32_t w;
        std::memcpy(&w, at, sizeof w);
        return std::uint64_t{w};
    };
    const auto fold = [](std::uint64_t a, std::uint64_t b) {
        __extension__ using Wide = unsigned __int128;
        const Wide product = static_cast<Wide>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    std::uint64_t h = kSeed ^ (size * kSizeSpread);  // spread, so that a length cannot cancel a byte
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 < size; at += 8) h = fold(h ^ word(bytes + at), kMultiplier);
        h = fold(h ^ word(bytes + size - 8), kMultiplier);
    } else if (size >= 4) {
        h = fold(h ^ (halfWord(bytes) << 32 | halfWord(bytes + size - 4)), kMultiplier);
    } else if (size > 0) {
        const auto byte = [&](std::size_t at) { return std::uint64_t{static_cast<unsigned char>(bytes[at])}; };
        h = fold(h ^ (byte(0) << 16 | byte(size / 2) << 8 | byte(size - 1)), kMultiplier);
    }
    return h;
}
