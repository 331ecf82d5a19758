/*
 * Takes texts apart: header parameters, query strings, paths, percent escapes and leading numbers.
 * Most functions first pass their text through checkedUtf8, so the scanning that follows can rely
 * on valid UTF-8. httpQueryDictionary splits with componentsSeparatedByString and decodes both
 * halves with removingPercentEncoding. The one thing kept between calls is the compiled whitespace
 * expression, which threads share while each call makes its own matcher.
 */
#include "foundation/StringParsing.h"

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "foundation/DebugBreak.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Utf16.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The platform's path joining: one "/" between the parts, runs of slashes collapsed, no trailing
// slash except for the root itself.
std::string appendingPathComponent(std::string_view base, std::string_view component) {
    // Slashes are added freely here and thinned out below: "h/a/" and "/b" join to "h/a///b",
    // which the loop reduces to "h/a/b". An empty base adds no slash, so a relative component
    // stays relative.
    std::string joined(base);
    if (!joined.empty() && !component.empty()) joined += '/';
    joined += component;
    std::string path;
    path.reserve(joined.size());
    for (const char c : joined) {
        if (c == '/' && !path.empty() && path.back() == '/') continue;
        path += c;
    }
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A failed build is remembered too: later calls get the same error code and null, without another
// attempt. The static keeps ownership of the pattern, so callers must not delete it.
const icu::RegexPattern* whitespacePattern(UErrorCode* status) {
    static std::unique_ptr<icu::RegexPattern> pattern;
    static UErrorCode buildStatus = U_ZERO_ERROR;
    static std::once_flag once;
    std::call_once(once, [] {
        UParseError parseError;
        pattern.reset(icu::RegexPattern::compile(icu::UnicodeString(u"\\s"), parseError, buildStatus));
    });
    *status = buildStatus;
    return U_SUCCESS(buildStatus) ? pattern.get() : nullptr;
}

}  // namespace

std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The bounds tests turn an escape cut off by the end into -1. In "a%2" the "%" is at 1, so
        // high is 2, but index 3 is past the end and the whole text is refused.
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Validity can be judged only on the finished bytes, since one character may span several
    // escapes: "%C3%A9" is one letter, while "%C3" alone is refused.
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

Dictionary tokenizedHTTPHeaderValueString(std::string_view text) {
    // The tokens that matter are ASCII, so a byte-wise pass equals the unit-wise one.
    const std::string_view checked = checkedUtf8(text, "tokenizedHTTPHeaderValueString");
    MutableDictionary pairs = MutableDictionary::make();
    std::string name;
    std::string value;
    bool readingValue = false;
    bool quoted = false;
    // Both buffers are cleared even when the pair is dropped, so nothing carries over into the
    // next pair.
    auto store = [&] {
        if (!name.empty() && !value.empty()) pairs.setObject(Value(value), name);
        name.clear();
        value.clear();
    };
    for (const char c : checked) {
        // Only the first "=" ends the name; later ones go into the value, so "nonce=ab==" keeps
        // "ab==".
        if (!readingValue) {
            if (c == '=') {
                readingValue = true;
            } else if (c != ' ') {
                name += c;
            }
        } else if (c == '"') {
            // Inside quotes, commas and spaces are plain value characters, which is why this test
            // and the next come before the comma test.
            quoted = !quoted;
        } else if (quoted) {
            value += c;
        } else if (c == ',') {
            store();
            readingValue = false;
        } else if (c != ' ') {
            value += c;
        }
    }
    store();
    return pairs;
}

Dictionary httpQueryDictionary(std::string_view text) {
    MutableDictionary query = MutableDictionary::make();
    // Splitting comes before decoding, so an escaped "%26" or "%3D" ends up inside a name or value
    // and does not divide it.
    for (const std::string_view part : componentsSeparatedByString(checkedUtf8(text, "httpQueryDictionary"), "&")) {
        if (part.empty()) continue;
        const std::vector<std::string_view> pieces = componentsSeparatedByString(part, "=");
        // The list has at least one piece, so front and back exist. For "y" they are the same
        // piece; for "x=" the value is the empty text, which is kept.
        const std::optional<std::string> name = removingPercentEncoding(pieces.front());
        const std::optional<std::string> value = removingPercentEncoding(pieces.back());
        if (name && value) query.setObject(Value(*value), *name);
    }
    return query;
}

std::vector<std::string_view> componentsSeparatedByString(std::string_view text, std::string_view separator) {
    if (separator.empty()) return {text};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // For ",a," the loop finds separators at 0 and 2 and leaves start at 3, the size of the text;
    // substr accepts that and yields the last empty piece.
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string stringByAppendingURLPathComponent(std::string_view text, std::string_view component) {
    const std::string_view base = checkedUtf8(text, "stringByAppendingURLPathComponent");
    const std::string_view checkedComponent = checkedUtf8(component, "stringByAppendingURLPathComponent");
    const std::size_t scheme = base.find("://");
    if (scheme == std::string_view::npos) return appendingPathComponent(base, checkedComponent);
    const std::size_t restStart = scheme + 3;
    return std::string(base.substr(0, restStart)) + appendingPathComponent(base.substr(restStart), checkedComponent);
}

std::string stringByRemovingPrefix(std::string_view text, std::string_view separator) {
    // Dropping the first piece and joining the others with the separator leaves exactly the text
    // after the first separator.
    const std::string_view checked = checkedUtf8(text, "stringByRemovingPrefix");
    const std::size_t at = separator.empty() ? std::string_view::npos : checked.find(separator);
    if (at == std::string_view::npos) return std::string(checked);
    return std::string(checked.substr(at + separator.size()));
}

std::optional<std::string> stringByRemovingWhitespace(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::RegexPattern* pattern = whitespacePattern(&status);
    if (!pattern) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "stringByRemovingWhitespace: error %@ creating regex",
                         std::string(u_errorName(status)));
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    const std::string_view checked = checkedUtf8(text, "stringByRemovingWhitespace");
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(checked.data(), static_cast<std::int32_t>(checked.size())));
    // The matcher refers to input without copying it, so input has to outlive it; the declaration
    // order ensures that.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status)) return std::string(checked);
    const icu::UnicodeString stripped = matcher->replaceAll(icu::UnicodeString(), status);
    std::string out;
    stripped.toUTF8String(out);
    return out;
}

std::vector<std::string> substringsWithLength(std::string_view text, std::size_t length) {
    const std::string_view checked = checkedUtf8(text, "substringsWithLength");
    const std::size_t total = utf16Length(checked);
    if (total == 0 || length == 0) return {std::string(checked)};
    std::vector<std::string> pieces;
    // Rounds up: 5 units in pieces of 2 need (5 + 2 - 1) / 2 = 3 slots.
    pieces.reserve((total + length - 1) / length);
    for (std::size_t location = 0; location < total; location += length) {
        pieces.push_back(utf16Substring(checked, location, length));
    }
    return pieces;
}

std::uint64_t unsignedLongLongValue(std::string_view text) {
    const std::string_view checked = checkedUtf8(text, "unsignedLongLongValue");
    if (checked.empty()) {
        errno = EINVAL;
        return UINT64_MAX;
    }
    std::size_t start = 0;
    while (start < checked.size() && std::string_view(" \t\n\v\f\r").find(checked[start]) != std::string_view::npos) ++start;
    std::uint64_t value = 0;
    // from_chars accepts no sign for an unsigned type, so "-5" fails just as a text without digits
    // does.
    const auto [end, error] = std::from_chars(checked.data() + start, checked.data() + checked.size(), value);
    if (error != std::errc() || end == checked.data() + start) {
        errno = ERANGE;  // no digit after the white space, or more than 64 bits
        return UINT64_MAX;
    }
    // errno is left untouched on success, so a caller that must tell an error from a real
    // 18446744073709551615 has to clear it first.
    return value;
}

std::uint16_t uuid16(std::string_view text) {
    const std::string digest = md5String(text);
    std::uint16_t value = 0;
    std::from_chars(digest.data(), digest.data() + 4, value, 16);
    return value;
}
