/*
 * Turns raw bytes in a stated encoding into UTF-8 text, or into nothing when the bytes don't fit
 * it. The two Bytes overloads lead to stringWithBytes, which picks a path by encoding. UTF-8 is
 * validated and copied, the single-byte encodings are built up byte by byte, and UTF-16 is first
 * gathered into code units. No state is kept between calls.
 */
#include "foundation/StringDecoding.h"

#include "platform/Utf16.h"

namespace {

// Writes one to three UTF-8 bytes, so c must not exceed U+FFFF. The callers stay below that:
// U+20AC, for example, becomes E2 82 AC.
void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Windows-1252 bytes 0x80 to 0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

std::optional<std::string> decodeUtf16(const std::uint8_t* p, std::size_t length, bool bigEndian, bool honourByteOrderMark) {
    if (length % 2 != 0) return std::nullopt;
    std::size_t start = 0;
    // A mark overrides the caller's byte order and is left out of the text. Without this flag, FE
    // FF is decoded like other units.
    if (honourByteOrderMark && length >= 2) {
        if (p[0] == 0xFE && p[1] == 0xFF) {
            bigEndian = true;
            start = 2;
        } else if (p[0] == 0xFF && p[1] == 0xFE) {
            bigEndian = false;
            start = 2;
        }
    }
    std::u16string units;
    units.reserve((length - start) / 2);
    for (std::size_t i = start; i < length; i += 2) {
        units += static_cast<char16_t>(bigEndian ? (p[i] << 8) | p[i + 1] : (p[i + 1] << 8) | p[i]);
    }
    return fromUtf16(units);
}

}  // namespace

std::optional<std::string> stringWithBytes(const void* bytes, std::size_t length, StringEncoding encoding) {
    // Null with length 0 passes as empty input, since no loop then reads p.
    if (!bytes && length > 0) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::string out;
    switch (encoding) {
        case StringEncoding::UTF8: {
            std::string text(reinterpret_cast<const char*>(p), length);
            if (!isValidUtf8(text)) return std::nullopt;
            return text;
        }
        case StringEncoding::ASCII:
            for (std::size_t i = 0; i < length; ++i) {
                if (p[i] >= 0x80) return std::nullopt;
                out += static_cast<char>(p[i]);
            }
            return out;
        case StringEncoding::ISOLatin1:
            for (std::size_t i = 0; i < length; ++i) appendCodePoint(out, p[i]);
            return out;
        case StringEncoding::WindowsCP1252:
            for (std::size_t i = 0; i < length; ++i) {
                char32_t c = p[i];
                if (c >= 0x80 && c <= 0x9F) {
                    // The table starts at 0x80: byte 0x80 reads entry 0, U+20AC, while 0x81 finds
                    // 0 and fails the whole text.
                    c = kWindows1252High[c - 0x80];
                    if (c == 0) return std::nullopt;
                }
                appendCodePoint(out, c);
            }
            return out;
        case StringEncoding::UTF16: return decodeUtf16(p, length, true, true);
        case StringEncoding::UTF16BigEndian: return decodeUtf16(p, length, true, false);
        case StringEncoding::UTF16LittleEndian: return decodeUtf16(p, length, false, false);
    }
    // Reached only when a number outside the enumerators was cast to StringEncoding.
    return std::nullopt;
}

std::optional<std::string> stringWithData(const Bytes& data, StringEncoding encoding) {
    return stringWithBytes(data.data(), data.size(), encoding);
}

std::optional<std::string> stringWithUTF8Data(const Bytes& data) { return stringWithData(data, StringEncoding::UTF8); }
