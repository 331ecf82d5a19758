/*
 * Decodes UTF-8 into code points and answers length, index, order and range questions in UTF-16
 * code units. The forward walks go through decodeAt, which consumes at least one byte even for
 * malformed input, so the loops end and agree on where characters begin. A walk keeps a byte
 * position and, where needed, a unit count that grows by one or two per character. Comparison and
 * search first take a shortcut on the raw bytes and decode only what that leaves open. Nothing is
 * cached, so an index lookup costs time proportional to the text before it.
 */
#include "platform/Utf16.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Decoded {
    char32_t codePoint;
    std::size_t size;  // bytes consumed
    bool valid;
};

// One character at byte i (i < size). A byte that does not begin a well-formed sequence is one
// U+FFFD of one byte, so decoding resumes at the very next byte.
Decoded decodeAt(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t trailing;
    char32_t codePoint;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. The bits
    // kept from the lead byte become the top of the code point; each trailing byte adds six more.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        codePoint = lead & 0x07;
    } else {
        return {kReplacement, 1, false};
    }
    // Written as a subtraction so that nothing is read past the end: with 2 bytes left and 2
    // trailing bytes needed, 2 <= 2 reports the sequence as truncated.
    if (s.size() - i <= trailing) return {kReplacement, 1, false};
    for (std::size_t k = 1; k <= trailing; ++k) {
        const auto byte = static_cast<unsigned char>(s[i + k]);
        if ((byte & 0xC0) != 0x80) return {kReplacement, 1, false};
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    // The lead byte alone cannot rule these out. E0 80 80 decodes to 0, an overlong form, and ED
    // A0 80 to 0xD800, a surrogate; both have the right bit patterns and are caught by their
    // value.
    const bool overlongOrSurrogate = trailing == 2 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF));
    // F0 80 80 80 gives 0, which is below 0x10000, and F4 90 80 80 gives 0x110000, which is above
    // the last code point.
    const bool outOfRange = trailing == 3 && (codePoint < 0x10000 || codePoint > 0x10FFFF);
    if (overlongOrSurrogate || outOfRange) return {kReplacement, 1, false};
    return {codePoint, trailing + 1, true};
}

std::size_t unitsOf(char32_t codePoint) { return codePoint >= 0x10000 ? 2 : 1; }

// The first or sole unit of a character. For U+1F600, 0xF600 >> 10 is 0x3D, so the result is
// 0xD83D.
char16_t highUnit(char32_t codePoint) {
    return codePoint >= 0x10000 ? static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10)) : static_cast<char16_t>(codePoint);
}

// Meaningful only from U+10000 up, which callers test first. For U+1F600, 0xF600 & 0x3FF is 0x200,
// giving 0xDE00.
char16_t lowUnit(char32_t codePoint) { return static_cast<char16_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)); }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Expects a code point that is not a surrogate; fromUtf16 rejects lone surrogates and joins pairs
// before calling it.
void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

}  // namespace

bool isValidUtf8(std::string_view utf8) {
    // Most text is ASCII: eight bytes at a time until the first byte with its high bit set.
    std::size_t start = 0;
    for (std::uint64_t word; start + 8 <= utf8.size(); start += 8) {
        std::memcpy(&word, utf8.data() + start, 8);
        // The skipped words held nothing but ASCII, so `start` is a character boundary and
        // decoding can begin there.
        if (word & 0x8080808080808080ull) break;
    }
    for (std::size_t i = start; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        if (!d.valid) return false;
        i += d.size;
    }
    return true;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        units += unitsOf(d.codePoint);
        i += d.size;
    }
    return units;
}

int utf16Compare(std::string_view a, std::string_view b) {
    // Equal leading bytes decode alike, so only the part from the first difference needs decoding.
    // Resume at the character that holds it: a lead byte up to three bytes back always starts a
    // character (it cannot sit inside an earlier sequence); otherwise the difference itself does.
    const std::size_t p = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    if (p == a.size() && p == b.size()) return 0;
    std::size_t start = p;
    // Looks back for the lead byte of the character that holds the difference. If é (C3 A9) meets
    // è (C3 A8), p is 1, and stepping back to C3 decodes both characters whole instead of two
    // stray continuation bytes. An ASCII byte ends the search, leaving start at p.
    for (std::size_t k = 1; k <= 3 && k <= p; ++k) {
        if (isContinuation(a[p - k])) continue;
        if (static_cast<unsigned char>(a[p - k]) >= 0xC0) start = p - k;
        break;
    }
    // Both texts can start at the same offset because their bytes before p are equal.
    std::size_t i = start, j = start;
    while (i < a.size() && j < b.size()) {
        const Decoded da = decodeAt(a, i);
        const Decoded db = decodeAt(b, j);
        if (da.codePoint != db.codePoint) {
            const char16_t ha = highUnit(da.codePoint), hb = highUnit(db.codePoint);
            if (ha != hb) return ha < hb ? -1 : 1;
            return da.codePoint < db.codePoint ? -1 : 1;  // same high surrogate: low units follow code points
        }
        i += da.size;
        j += db.size;
    }
    // One text is a prefix of the other here, and the longer one sorts after it.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string utf16Substring(std::string_view utf8, std::size_t location, std::size_t length) {
    // A length such as SIZE_MAX means "to the end"; the sum is capped rather than allowed to wrap
    // round to a small end.
    const std::size_t end = length > SIZE_MAX - location ? SIZE_MAX : location + length;
    std::string out;
    std::size_t unit = 0;
    for (std::size_t i = 0; i < utf8.size() && unit < end;) {
        const Decoded d = decodeAt(utf8, i);
        const std::size_t units = unitsOf(d.codePoint);
        const std::size_t charEnd = unit + units;
        if (unit >= location && charEnd <= end) {
            out.append(utf8.substr(i, d.size));  // kept byte for byte, invalid bytes included
        } else if (charEnd > location) {
            out += kReplacementUtf8;  // one half of a pair that the range cuts
        }
        unit = charEnd;
        i += d.size;
    }
    return out;
}

std::optional<std::size_t> utf16IndexOf(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return std::nullopt;
    if (isValidUtf8(haystack) && isValidUtf8(needle)) {
        // Well-formed UTF-8 cannot match in the middle of a character.
        const std::size_t offset = haystack.find(needle);
        if (offset == std::string_view::npos) return std::nullopt;
        return utf16IndexOfUtf8Offset(haystack, offset);
    }
    // With malformed bytes on either side a byte search would disagree with the decoded view: a
    // stray 0xFF in the haystack must match a U+FFFD in the needle. Both are therefore searched as
    // code units.
    const std::u16string units = toUtf16(haystack);
    const std::size_t location = units.find(toUtf16(needle));
    if (location == std::u16string::npos) return std::nullopt;
    return location;
}

std::optional<char16_t> utf16CharacterAt(std::string_view utf8, std::size_t index) {
    std::size_t unit = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        if (index == unit) return highUnit(d.codePoint);
        if (d.codePoint >= 0x10000 && index == unit + 1) return lowUnit(d.codePoint);
        unit += unitsOf(d.codePoint);
        i += d.size;
    }
    return std::nullopt;
}

std::size_t utf8OffsetOfUtf16Index(std::string_view utf8, std::size_t index) {
    std::size_t unit = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        unit += unitsOf(d.codePoint);
        // The first character whose end passes the index contains it, so an index on a low
        // surrogate returns the start of its character.
        if (unit > index) return i;
        i += d.size;
    }
    return utf8.size();
}

std::size_t utf16IndexOfUtf8Offset(std::string_view utf8, std::size_t offset) {
    std::size_t unit = 0;
    for (std::size_t i = 0; i < utf8.size() && i < offset;) {
        const Decoded d = decodeAt(utf8, i);
        unit += unitsOf(d.codePoint);
        i += d.size;
    }
    return unit;
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for the whole result: no character yields more units than it has bytes, the longest
    // being four bytes for two units.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Decoded d = decodeAt(utf8, i);
        out += highUnit(d.codePoint);
        if (d.codePoint >= 0x10000) out += lowUnit(d.codePoint);
        i += d.size;
    }
    return out;
}

std::optional<std::string> fromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char32_t unit = utf16[i];
        // A low surrogate reached here has no high one before it, since a complete pair is
        // consumed in one step below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == utf16.size()) return std::nullopt;
            const char32_t low = utf16[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Reverses highUnit and lowUnit: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}
