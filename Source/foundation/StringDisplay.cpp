/*
 * Formats values as short texts for logs and display. Functions taking text pass it through
 * checkedUtf8 first and then measure and cut it in UTF-16 units, while those taking bytes work
 * from a pointer and a length. Both hex dumps share one routine driven by a layout, and the
 * durations share clockText. The date and exact-number functions each keep one ICU formatter for
 * the whole process, created on first use and used under its own lock. Failures mostly end in an
 * empty or plainer text rather than an error.
 */
#include "foundation/StringDisplay.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <unicode/udat.h>
#include <unicode/unum.h>

#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringDecoding.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Format.h"
#include "platform/Keychain.h"
#include "platform/Utf16.h"

namespace {

bool isPrintableAscii(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

// The two hex dumps differ only in line width, how a hex cell is written and where gaps go.
struct HexDumpLayout {
    std::size_t bytesPerLine;
    const char* cellFormat;  // for a byte
    const char* emptyCell;   // past the end
    // Each matching group adds its own space, so with {4, 8} position 4 gets one space and
    // position 8 gets two.
    std::size_t hexGroups[2];   // a space after every multiple of each (0 for none)
    std::size_t textGroups[2];
};

// Writes a length header, then lines made of offset, hex cells and text. A short last line is
// padded with empty cells and the same gaps, which keeps its text column under the others. With 20
// bytes at 16 a line, the second line starts at 0x0010 and has 12 empty cells.
std::string hexDump(const void* bytes, std::size_t length, const HexDumpLayout& layout) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    // A null pointer counts as no data whatever length was passed, so just the header comes out.
    if (!p) length = 0;
    std::string out = stringWithFormat("length %u:\n", static_cast<unsigned>(length));
    if (length == 0) return out;
    auto gaps = [](std::string& line, std::size_t position, const std::size_t (&groups)[2]) {
        for (const std::size_t group : groups) {
            if (group != 0 && position % group == 0) line += ' ';
        }
    };
    for (std::size_t offset = 0; offset < length; offset += layout.bytesPerLine) {
        if (offset > 0) out += '\n';
        out += stringWithFormat("0x%04X  ", static_cast<unsigned>(offset));
        for (std::size_t k = 0; k < layout.bytesPerLine; ++k) {
            out += offset + k < length ? stringWithFormat(layout.cellFormat, static_cast<unsigned>(p[offset + k])) : layout.emptyCell;
            gaps(out, k + 1, layout.hexGroups);
        }
        out += ":  ";
        for (std::size_t k = 0; k < layout.bytesPerLine; ++k) {
            if (offset + k < length) {
                out += isPrintableAscii(p[offset + k]) ? static_cast<char>(p[offset + k]) : '.';
            } else {
                out += ' ';
            }
            gaps(out, k + 1, layout.textGroups);
        }
    }
    return out;
}

// Writes the byte as the code point of the same number, in UTF-8: 0xE9 becomes C3 A9.
void appendLatin1(std::string& out, std::uint8_t byte) {
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

// Drops a carriage return only when a line feed follows directly. One at the end or before another
// character stays, so "\r\r\n" becomes "\r\n".
std::string withoutCarriageReturnsBeforeLineFeeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string loggingCount(std::uint64_t length, std::optional<std::uint64_t> bytesSoFar) {
    if (bytesSoFar) return stringWithFormat("%lu/%lu", static_cast<unsigned long>(*bytesSoFar), static_cast<unsigned long>(length));
    return stringWithFormat("%lu", static_cast<unsigned long>(length));
}

void logWrongKind(const char* operation, const Value& value) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%s: unexpected %@ instead of text", operation, value.typeName());
    DebugBreak::debugBreak();
}

// Minutes are padded only when hours stand before them: 59 gives "0:59" and 3661 gives "1:01:01".
// Hours are not wrapped into days.
std::string clockText(std::uint64_t totalSeconds) {
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = (totalSeconds % 3600) / 60;
    const std::uint64_t seconds = totalSeconds % 60;
    if (hours == 0) return stringWithFormat("%llu:%02llu", static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds));
    return stringWithFormat("%llu:%02llu:%02llu", static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes),
                            static_cast<unsigned long long>(seconds));
}

std::string utf8Of(const UChar* units, std::int32_t length) {
    return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(length))).value_or("");
}

// The short date style of the current locale. The formatter renders the wall-clock fields that the
// C library computes for the current time zone (TZ), so dates here agree with DateHelpers.
struct EpochFormatter {
    // Held while formatting, because one static instance serves calls from different threads.
    std::mutex lock;
    std::unique_ptr<UDateFormat, decltype(&udat_close)> format{nullptr, &udat_close};

    EpochFormatter() {
        UErrorCode status = U_ZERO_ERROR;
        // The zone is fixed to UTC because stringWithEpoch hands over a time already shifted to
        // local; a local zone here would shift it twice. The null locale means ICU's default at
        // the moment of opening, and the formatter is not reopened later.
        UDateFormat* made = udat_open(UDAT_NONE, UDAT_SHORT, nullptr, u"UTC", -1, nullptr, 0, &status);
        if (U_SUCCESS(status)) format.reset(made);
        else if (made) udat_close(made);
    }
};

// Number counterpart of EpochFormatter. If opening fails, format stays null and
// stringWithExactSize falls back to plain digits.
struct ExactSizeFormatter {
    std::mutex lock;
    std::unique_ptr<UNumberFormat, decltype(&unum_close)> format{nullptr, &unum_close};

    ExactSizeFormatter() {
        UErrorCode status = U_ZERO_ERROR;
        UNumberFormat* made = unum_open(UNUM_DECIMAL, nullptr, 0, nullptr, nullptr, &status);
        if (U_FAILURE(status)) {
            if (made) unum_close(made);
            return;
        }
        unum_setAttribute(made, UNUM_GROUPING_USED, 1);
        unum_setAttribute(made, UNUM_GROUPING_SIZE, 3);
        format.reset(made);
    }
};

}  // namespace

// Shows at most half of a short text and eight units of a longer one. From 13 units on, the first
// and last four are shown, which leaves at least five hidden. The length of the hidden part is not
// shown.
std::string obfuscatedString(std::string_view text) {
    const std::string_view checked = checkedUtf8(text, "obfuscatedString");
    const std::size_t length = utf16Length(checked);
    if (length == 0) return std::string(checked);
    if (length < 13) {
        const std::string half = utf16Substring(checked, 0, length / 2);
        // A single unit halves to 0, so nothing of it is shown, just the dots.
        return half.empty() ? "..." : half + " ...";
    }
    return stringWithFormat("%@ ... %@", utf16Substring(checked, 0, 4), utf16Substring(checked, length - 4, 4));
}

// Keeps the domain and the first character of the local part. Up to four units get a fixed four
// stars and no last character, so "ab" and "abcd" both end up as "a****". Longer ones also keep
// the last character.
std::optional<std::string> stringByHidingEmailAddress(std::string_view text) {
    const std::string_view checked = checkedUtf8(text, "stringByHidingEmailAddress");
    if (!isValidEmailAddressString(checked)) return std::nullopt;
    // The validity check has to come first: without an '@', find gives npos and the substr in the
    // return would throw.
    const std::size_t at = checked.find('@');
    const std::string_view local = checked.substr(0, at);
    const std::size_t length = utf16Length(local);
    if (length == 0) return std::nullopt;
    std::string hidden = utf16Substring(local, 0, 1);
    if (length <= 4) {
        hidden += "****";
    } else {
        // One star per hidden unit up to 14: a local part of 15 units gets 13 stars, and 16 or
        // more get 14, which hides how long it really is.
        hidden += length < 16 ? std::string(length - 2, '*') : std::string(14, '*');
        hidden += utf16Substring(local, length - 1, 1);
    }
    return hidden + std::string(checked.substr(at));
}

std::string truncatedStringAtIndex(std::string_view text, std::size_t index) {
    const std::string_view checked = checkedUtf8(text, "truncatedStringAtIndex");
    // A text that fits comes back unchanged, so the dots appear only when something was cut:
    // "abcdef" at 6 stays whole.
    if (index >= utf16Length(checked)) return std::string(checked);
    return utf16Substring(checked, 0, index) + "...";
}

std::string hexStringWithData(const Bytes& data) { return hexString(data, HexCase::Upper); }

std::string stringWithHexBytes(const void* bytes, std::size_t length) {
    // An empty cell must be as wide as a written one, two characters here, or the text column of
    // the last line would shift.
    static constexpr HexDumpLayout kLayout{32, "%02X", "  ", {4, 8}, {8, 16}};
    return hexDump(bytes, length, kLayout);
}

std::string stringWithHexData(const Bytes& data) { return stringWithHexBytes(data.data(), data.size()); }

std::string string16WithHexBytes(const void* bytes, std::size_t length) {
    // The cell format carries its own trailing space, hence three spaces for an empty cell. The
    // second group is 0, which adds no further gap.
    static constexpr HexDumpLayout kLayout{16, "%02X ", "   ", {8, 0}, {8, 0}};
    return hexDump(bytes, length, kLayout);
}

std::string string16WithHexData(const Bytes& data) { return string16WithHexBytes(data.data(), data.size()); }

std::string stringWithRawBytes(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    if (!p) return {};
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The byte is tested as a character code (U+0000 to U+00FF), so "é" (0xE9) shows as itself.
        if (isGraphicCharacter(p[i])) {
            appendLatin1(out, p[i]);
        } else {
            out += stringWithFormat("\\x%02x", static_cast<unsigned>(p[i]));
        }
    }
    return out;
}

std::string stringWithRawData(const Bytes& data) { return stringWithRawBytes(data.data(), data.size()); }

// A nil value gives "(nil)" without brackets, which sets it apart from an empty text, shown as
// "[]". Another kind gives the same text but is also logged and triggers DebugBreak.
std::string stringWithLoggingString(const Value& text, std::optional<std::uint64_t> bytesSoFar) {
    const std::string* string = text.stringPointer();
    if (!string) {
        if (!text.isNil()) logWrongKind("stringWithLoggingString", text);
        return stringWithFormat("length %@: %@%@%@", loggingCount(0, bytesSoFar), "", "(nil)", "");
    }
    const std::string_view checked = checkedUtf8(*string, "stringWithLoggingString");
    // The count is taken before carriage returns are dropped, so it can exceed what stands between
    // the brackets: "a\r\nb" counts 4 and shows 3.
    return stringWithFormat("length %@: %@%@%@", loggingCount(utf16Length(checked), bytesSoFar), "[",
                            withoutCarriageReturnsBeforeLineFeeds(checked), "]");
}

std::string stringWithLoggingData(const Value& data, std::optional<std::uint64_t> bytesSoFar) {
    const std::shared_ptr<const Bytes> bytes = data.asData();
    if (!bytes) {
        if (!data.isNil()) logWrongKind("stringWithLoggingData", data);
        return stringWithFormat("length %@: %@%@%@", loggingCount(0, bytesSoFar), "", "(nil)", "");
    }
    // Latin-1 reads every byte string, so data always shows as text.
    const std::string text = stringWithData(*bytes, StringEncoding::UTF8)
                                 .value_or(stringWithData(*bytes, StringEncoding::ISOLatin1).value_or("(nil)"));
    // The count here is bytes, not UTF-16 units as for strings: "é" stored as C3 A9 counts 2.
    return stringWithFormat("length %@: %@%@%@", loggingCount(bytes->size(), bytesSoFar), "[",
                            withoutCarriageReturnsBeforeLineFeeds(text), "]");
}

std::string stringWithMinutes(std::uint64_t minutes) { return clockText(minutes * 60); }

std::string stringWithSeconds(std::uint64_t seconds) { return clockText(seconds); }

// Integer division drops the started second, so 59999 shows "0:59" and not "1:00".
std::string stringWithMilliseconds(std::uint64_t milliseconds) { return clockText(milliseconds / 1000); }

std::string stringWithEpoch(double secondsSince1970) {
    static EpochFormatter formatter;
    if (!formatter.format || !std::isfinite(secondsSince1970)) return {};
    // Floor rather than a plain cast, which would round towards zero: -0.5 has to become -1, still
    // on the day before the epoch.
    const auto instant = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm local{};
    if (!localtime_r(&instant, &local)) return {};
    // timegm reads the local fields as if they were UTC. Two hours east of UTC, instant 0 has the
    // local time 02:00 and becomes 7,200,000 ms, which the UTC formatter prints as that local
    // date.
    const double wallClockMilliseconds = static_cast<double>(timegm(&local)) * 1000.0;
    std::lock_guard guard(formatter.lock);
    UChar buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = udat_format(formatter.format.get(), wallClockMilliseconds, buffer, 128, nullptr, &status);
    // A text too long for the buffer is a failure in ICU too, so a cut date is never returned.
    if (U_FAILURE(status)) return {};
    return utf8Of(buffer, length);
}

std::string stringWithSize(std::uint64_t byteCount) {
    if (byteCount < 1024) return stringWithFormat("%llu B", static_cast<unsigned long long>(byteCount));
    const double kilobytes = static_cast<double>(byteCount) / 1024.0;
    // The limit is 1023.95 because %1.1f would round anything above it to "1024.0". 1,048,575
    // bytes are 1023.999 KB and therefore show as "1.0 MB".
    if (kilobytes < 1023.95) return stringWithFormat("%1.1f KB", kilobytes);
    const double megabytes = kilobytes / 1024.0;
    if (megabytes < 1023.95) return stringWithFormat("%1.1f MB", megabytes);
    // GB is the largest unit, so 2^40 bytes show as "1024.0 GB".
    return stringWithFormat("%1.1f GB", megabytes / 1024.0);
}

std::string stringWithExactSize(std::uint64_t number) {
    static ExactSizeFormatter formatter;
    if (!formatter.format) return std::to_string(number);
    const std::string digits = std::to_string(number);
    std::lock_guard guard(formatter.lock);
    UChar buffer[64];
    UErrorCode status = U_ZERO_ERROR;
    // The number goes in as decimal digits because a double loses precision above 2^53 and a
    // signed 64-bit integer can't hold the upper half of the range.
    const std::int32_t length = unum_formatDecimal(formatter.format.get(), digits.c_str(), static_cast<std::int32_t>(digits.size()),
                                                   buffer, 64, nullptr, &status);
    if (U_FAILURE(status)) return digits;
    return utf8Of(buffer, length);
}

std::string stringWithErrnoValue(int errnoValue) {
    char buffer[128] = {};
    // The GNU strerror_r may answer with a static text instead of filling the buffer.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer - 1);
    if (!text) return "strerror_r failed";
    return stringWithFormat("%d (%s)", errnoValue, std::string(text).substr(0, 127));
}

std::string stringWithOSError(std::int32_t status) { return Keychain::messageForStatus(status); }
