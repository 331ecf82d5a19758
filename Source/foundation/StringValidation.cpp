/*
 * Decides whether texts have a given form, and reads numbers written in the locale's style. The
 * validators pass their text through checkedUtf8 first, except isSafeFileName, which looks at the
 * raw bytes. isNumberRepresentationWithReason and numberFromDecimalString share one set of ICU
 * formats, built on first use and guarded by its own lock. Both require the parse to reach the end
 * of the text, since ICU is content with a readable start.
 */
#include "foundation/StringValidation.h"

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include <unicode/unum.h>

#include "foundation/UnicodeText.h"
#include "platform/Utf16.h"

namespace {

// Equal under case folding, for a target in lower-case ASCII.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerTarget) {
    const std::u16string units = toUtf16(text);
    if (units.size() != lowerTarget.size()) return false;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (foldedCharacter(units[i]) != static_cast<char32_t>(lowerTarget[i])) return false;
    }
    return true;
}

struct NumberStyle {
    const char* name;
    UNumberFormatStyle style;
};

// Order matters: a later entry overrides an earlier one as the reported reason, and
// numberFromDecimalString takes the entry at index 1.
constexpr std::array<NumberStyle, 6> kNumberStyles{{
    {"no style", UNUM_PATTERN_DECIMAL},  // the pattern "#": digits without grouping
    {"decimal style", UNUM_DECIMAL},
    {"currency style", UNUM_CURRENCY},
    {"percent style", UNUM_PERCENT},
    {"scientific style", UNUM_SCIENTIFIC},
    {"spell out style", UNUM_SPELLOUT},
}};

// The six readers of the current locale, built once; ICU number formats are not safe for
// concurrent use, so every parse holds the lock.
struct NumberReaders {
    std::mutex lock;
    // A null entry stands for a format that could not be opened, and both readers check for it.
    // The deleter is a function pointer, so each entry has to be given unum_close explicitly.
    std::array<std::unique_ptr<UNumberFormat, decltype(&unum_close)>, 6> formats{
        {{nullptr, &unum_close}, {nullptr, &unum_close}, {nullptr, &unum_close},
         {nullptr, &unum_close}, {nullptr, &unum_close}, {nullptr, &unum_close}}};

    NumberReaders() {
        static const UChar kNoStylePattern[] = {u'#'};
        for (std::size_t i = 0; i < kNumberStyles.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            const bool patterned = kNumberStyles[i].style == UNUM_PATTERN_DECIMAL;
            // The null locale means ICU's default at the time of construction, so a later change
            // of locale does not reach these formats.
            UNumberFormat* format = unum_open(kNumberStyles[i].style, patterned ? kNoStylePattern : nullptr,
                                              patterned ? 1 : 0, nullptr, nullptr, &status);
            if (U_SUCCESS(status)) formats[i].reset(format);
            else if (format) unum_close(format);
        }
    }
};

NumberReaders& numberReaders() {
    static NumberReaders readers;
    return readers;
}

}  // namespace

bool isBooleanRepresentation(std::string_view text) {
    const std::string trimmed = trimmedWhitespace(checkedUtf8(text, "isBooleanRepresentation"));
    for (const std::string_view word : {"true", "false", "yes", "no", "on", "off"}) {
        if (equalsIgnoringCase(trimmed, word)) return true;
    }
    return false;
}

bool isNumberRepresentationWithReason(std::string_view text, std::string* reason) {
    const std::u16string units = toUtf16(checkedUtf8(text, "isNumberRepresentationWithReason"));
    if (units.empty()) return false;
    NumberReaders& readers = numberReaders();
    std::lock_guard guard(readers.lock);
    bool accepted = false;
    for (std::size_t i = 0; i < kNumberStyles.size(); ++i) {
        if (!readers.formats[i]) continue;
        // Status and position start afresh for each style: ICU does nothing when handed a failed
        // status, and position is also the offset where parsing begins.
        UErrorCode status = U_ZERO_ERROR;
        std::int32_t position = 0;
        unum_parseDouble(readers.formats[i].get(), reinterpret_cast<const UChar*>(units.data()),
                         static_cast<std::int32_t>(units.size()), &position, &status);
        // A decimal parse of "12kg" stops at 2 of 4 units and is refused. The loop goes on after a
        // match; without one, reason keeps its old content, so the return value has to be looked
        // at first.
        if (U_SUCCESS(status) && position == static_cast<std::int32_t>(units.size())) {
            accepted = true;
            if (reason) *reason = kNumberStyles[i].name;
        }
    }
    return accepted;
}

std::optional<Value> numberFromDecimalString(std::string_view text) {
    const std::u16string units = toUtf16(checkedUtf8(text, "numberFromDecimalString"));
    if (units.empty()) return std::nullopt;
    NumberReaders& readers = numberReaders();
    constexpr std::size_t decimal = 1;
    static_assert(kNumberStyles[decimal].style == UNUM_DECIMAL);
    double number = 0;
    {
        std::lock_guard guard(readers.lock);
        if (!readers.formats[decimal]) return std::nullopt;
        UErrorCode status = U_ZERO_ERROR;
        std::int32_t position = 0;
        number = unum_parseDouble(readers.formats[decimal].get(), reinterpret_cast<const UChar*>(units.data()),
                                  static_cast<std::int32_t>(units.size()), &position, &status);
        if (U_FAILURE(status) || position != static_cast<std::int32_t>(units.size())) return std::nullopt;
    }
    // "1,500" read with comma grouping arrives as 1500.0 and becomes an integer; 1.5 differs from
    // its truncated 1.0 and stays a real. The range test guards the cast, as converting a double
    // beyond 64 bits is undefined.
    if (!std::isfinite(number)) return std::nullopt;
    // 2^63 itself is out of range; every whole double below it converts exactly.
    if (std::trunc(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
        return Value(static_cast<std::int64_t>(number));
    return Value(number);
}

bool isHexBytesString(std::string_view text) {
    const std::string_view checked = checkedUtf8(text, "isHexBytesString");
    // Hex digits are ASCII, so a valid text has as many bytes as UTF-16 units.
    if (checked.size() % 2 != 0) return false;
    return checked.find_first_not_of("1234567890abcdefABCDEF") == std::string_view::npos;
}

bool isValidIPV4AddressString(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise, hence the copy.
    const std::string address(checkedUtf8(text, "isValidIPV4AddressString"));
    in_addr parsed{};
    return !address.empty() && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool isValidEmailAddressString(std::string_view text) {
    // Byte offsets keep the order of UTF-16 positions, so they answer "before" and "last" alike.
    const std::string_view checked = checkedUtf8(text, "isValidEmailAddressString");
    const std::size_t at = checked.find('@');
    const std::size_t lastDot = checked.rfind('.');
    if (at == std::string_view::npos || lastDot == std::string_view::npos) return false;
    if (at >= lastDot || lastDot + 1 == checked.size()) return false;
    return !containsCharacter(checked, isWhitespaceCharacter);
}

bool isValidFullNameString(std::string_view text) {
    const std::string_view checked = checkedUtf8(text, "isValidFullNameString");
    const std::size_t space = checked.find(' ');
    if (space == std::string_view::npos) return false;
    // A leading space leaves the first part empty, so " Ada" fails.
    return containsCharacter(checked.substr(0, space), isLetterCharacter) &&
           containsCharacter(checked.substr(space + 1), isLetterCharacter);
}

bool isSafeFileName(std::string_view name) {
    // Only the exact names "." and ".." are refused, so "..." passes. A byte search for "/" is
    // enough, since UTF-8 uses ASCII bytes for ASCII characters alone.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
