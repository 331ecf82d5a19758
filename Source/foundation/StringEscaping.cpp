/*
 * Rewrites text for URLs, DAAP names and JSON, and computes its MD5 and Base64 forms. Input goes
 * through checkedUtf8 first, except in the plain replacement function. The percent encoders share
 * one pass over the bytes and differ in the table of bytes they keep; those tables are built once,
 * on first use, and then only read. The DAAP encoder runs a list of replacements before that pass,
 * and the unicode escaper works on UTF-16 units instead of bytes.
 */
#include "foundation/StringEscaping.h"

#include <array>
#include <utility>

#include "foundation/DataHelpers.h"
#include "foundation/UnicodeText.h"
#include "platform/Utf16.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

void appendPercentByte(std::string& out, unsigned char byte) {
    out += '%';
    out += kUpperHex[byte >> 4];
    out += kUpperHex[byte & 0x0F];
}

using ByteSet = std::array<bool, 256>;

ByteSet makeSet(std::string_view members) {
    ByteSet set{};
    // The cast matters where char is signed: a byte from 0x80 up would otherwise become a huge
    // index.
    for (const char c : members) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// Keeps the bytes a set allows, percent-encodes the others.
std::string percentEncode(std::string_view text, const ByteSet& kept) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (kept[byte]) {
            out += c;
        } else {
            appendPercentByte(out, byte);
        }
    }
    return out;
}

// Bytes from 0x80 up stay false, so each byte of a non-ASCII character is percent-encoded: "é"
// becomes "%C3%A9". Control characters are kept, as they are below 0x80.
ByteSet asciiExcept(std::string_view escaped) {
    ByteSet set{};
    for (int b = 0; b < 0x80; ++b) set[static_cast<std::size_t>(b)] = true;
    for (const char c : escaped) set[static_cast<unsigned char>(c)] = false;
    return set;
}

// "%" is in the list, so text that is already escaped gets escaped again: "%20" becomes "%2520".
constexpr std::string_view kPercentEscapedCharacters = "\"#%<>[\\]^`{|}+ &?";

}  // namespace

std::string stringByReplacingOccurrencesOfString(std::string_view text, std::string_view target,
                                                 std::string_view replacement) {
    // An empty target matches everywhere without moving start forward, so the loop below would
    // never end.
    if (target.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(target); at != std::string_view::npos; at = text.find(target, start)) {
        out.append(text, start, at - start);
        out += replacement;
        // The search goes on behind the match in the source text, so matches don't overlap:
        // replacing "aa" with "b" in "aaa" gives "ba".
        start = at + target.size();
    }
    out.append(text, start, std::string_view::npos);
    return out;
}

std::string sonosURLEncode(std::string_view text) {
    static const ByteSet unreserved =
        makeSet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    return percentEncode(checkedUtf8(text, "sonosURLEncode"), unreserved);
}

std::string percentEscaped(std::string_view text) {
    static const ByteSet kept = asciiExcept(kPercentEscapedCharacters);
    return percentEncode(checkedUtf8(text, "percentEscaped"), kept);
}

std::string percentEscapedWithSlash(std::string_view text) {
    static const ByteSet kept = asciiExcept(std::string(kPercentEscapedCharacters) + "/");
    return percentEncode(checkedUtf8(text, "percentEscapedWithSlash"), kept);
}

std::string percentEscapedDAAPServiceName(std::string_view text) {
    // Order matters: the backslash put before an apostrophe is escaped again by the backslash step.
    static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
        {"'", "\\'"},  {"%", "%25"},  {" ", "%20"},  {"\"", "%22"}, {"#", "%23"}, {"&", "%26"},
        {"*", "%2A"},  {",", "%2C"},  {"/", "%2f"},  {"<", "%3C"},  {">", "%3E"}, {"?", "%3f"},
        {"[", "%5B"},  {"\\", "%5C"}, {"]", "%5D"},  {"^", "%5E"},  {"`", "%60"}, {"|", "%7C"},
    };
    std::string replaced(checkedUtf8(text, "percentEscapedDAAPServiceName"));
    // "%" must come before the steps that put percent signs in, or those would be escaped again.
    // "a%b c" becomes "a%25b c" and then "a%25b%20c".
    for (const auto& [from, to] : kReplacements) replaced = stringByReplacingOccurrencesOfString(replaced, from, to);

    static const ByteSet printable = [] {
        ByteSet set{};
        for (int b = 32; b <= 126; ++b) set[static_cast<std::size_t>(b)] = true;
        return set;
    }();
    // The set includes "%", so the escapes made above survive. What is left to encode are control
    // characters, DEL and the bytes of non-ASCII characters.
    return percentEncode(replaced, printable);
}

std::string jsonEscapedString(std::string_view text) {
    // Only these eight are escaped; in UTF-8 every byte of a non-ASCII character is >= 0x80, so a
    // byte-wise pass treats each UTF-16 unit exactly as a unit-wise pass would.
    const std::string_view checked = checkedUtf8(text, "jsonEscapedString");
    std::string out;
    out.reserve(checked.size() + 8);
    for (const char c : checked) {
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '/': out += "\\/"; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out;
}

std::string unicodeHexEscapeCharactersInSet(std::string_view text, const std::function<bool(char16_t)>& inSet) {
    const std::u16string units = toUtf16(checkedUtf8(text, "unicodeHexEscapeCharactersInSet"));
    std::u16string out;
    out.reserve(units.size());
    for (const char16_t unit : units) {
        if (!inSet(unit)) {
            out += unit;
            continue;
        }
        out += u"\\u";
        // Takes four bits at a time from the top, so there are always four digits: 0x00E9 gives 0,
        // 0, e, 9.
        for (int shift = 12; shift >= 0; shift -= 4) out += static_cast<char16_t>(kLowerHex[(unit >> shift) & 0x0F]);
    }
    // An escaped half of a surrogate pair leaves its partner alone; a lone half has no UTF-8 form
    // and becomes U+FFFD, as in the platform's UTF-8 conversion.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool high = out[i] >= 0xD800 && out[i] <= 0xDBFF;
        const bool low = out[i] >= 0xDC00 && out[i] <= 0xDFFF;
        if (high && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
            // Steps over the low half of an intact pair, which the next round would otherwise take
            // for a lone one.
            ++i;
        } else if (high || low) {
            out[i] = 0xFFFD;
        }
    }
    return fromUtf16(out).value_or(std::string());
}

std::string md5String(std::string_view text) {
    std::string_view checked = checkedUtf8(text, "md5String");
    // Without a NUL, find gives npos and substr keeps the whole text.
    checked = checked.substr(0, checked.find('\0'));
    return hexString(md5Digest(bytesFromString(checked)));
}

std::string base64String(std::string_view text) {
    // Unlike md5String, this doesn't stop at a NUL; the bytes after it are encoded too.
    return base64EncodedString(bytesFromString(checkedUtf8(text, "base64String")));
}
