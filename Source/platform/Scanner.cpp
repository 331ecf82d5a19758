/*
 * Reads numbers and pieces of text from the front of a UTF-8 string and decides which code points
 * belong to a character set. A scan takes its start from skipped(), looks ahead with a local
 * index, and writes position_ and the caller's out-parameter only once it has matched, so a failed
 * scan changes neither. Text is walked by code point through codePointAt, while the number scans
 * test ASCII bytes directly. position_ counts bytes and is converted to or from UTF-16 units only
 * in scanLocation and setScanLocation.
 */
#include "platform/Scanner.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/Utf16.h"

namespace {

// One code point at `offset`; a byte that does not begin a well-formed sequence reads as U+FFFD
// of length 1 (the same rule as the UTF-16 helpers).
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t offset) {
    // The caller must pass an offset below text.size(). The returned length is at least 1 and
    // never reaches past the end, so loops that add it make progress and stop at exactly size().
    const auto b0 = static_cast<unsigned char>(text[offset]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    char32_t c = 0, minimum = 0;
    // The lead byte gives the length and the top bits, and each later byte adds six more: C3 A9
    // starts as 3, then (3 << 6) | 0x29 gives U+00E9. `minimum` is the smallest value that needs
    // this length.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (offset + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[offset + i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range and
    // UTF-16 surrogates. Only the first byte is consumed, so the bytes after it are decoded
    // afresh.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
    return {c, length};
}

bool isNewline(char32_t c) { return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029; }

// U+0085, U+2028 and U+2029 are not in Zs, so they count as newlines only. ASCII is settled before
// the ICU lookup.
bool isWhitespace(char32_t c) {
    // The platform's white space: space, tab and the Unicode space separators (Zs).
    return c == 0x20 || c == 0x09 || (c > 0x7F && u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR);
}

// Bytes from 0x80 on come back unchanged, so caseless matching folds ASCII letters only and
// compares other characters byte for byte.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// --- CharacterSet ---------------------------------------------------------------------------

CharacterSet CharacterSet::whitespaceCharacterSet() {
    CharacterSet set;
    set.kind_ = Kind::Whitespace;
    return set;
}

CharacterSet CharacterSet::whitespaceAndNewlineCharacterSet() {
    CharacterSet set;
    set.kind_ = Kind::WhitespaceAndNewline;
    return set;
}

CharacterSet CharacterSet::newlineCharacterSet() {
    CharacterSet set;
    set.kind_ = Kind::Newline;
    return set;
}

CharacterSet CharacterSet::decimalDigitCharacterSet() {
    CharacterSet set;
    set.kind_ = Kind::Digits;
    return set;
}

CharacterSet CharacterSet::letterCharacterSet() {
    CharacterSet set;
    set.kind_ = Kind::Letters;
    return set;
}

CharacterSet CharacterSet::alphanumericCharacterSet() {
    CharacterSet set;
    set.kind_ = Kind::Alphanumerics;
    return set;
}

CharacterSet CharacterSet::punctuationCharacterSet() {
    CharacterSet set;
    set.kind_ = Kind::Punctuation;
    return set;
}

CharacterSet CharacterSet::characterSetWithCharactersInString(std::string_view characters) {
    CharacterSet set;
    for (std::size_t i = 0; i < characters.size();) {
        const auto [c, length] = codePointAt(characters, i);
        i += length;
        // Two 64-bit words cover ASCII: 'A' is 65, so it sets bit 1 of word 1.
        if (c < 128)
            set.ascii_[c / 64] |= std::uint64_t(1) << (c % 64);
        else
            set.others_.push_back(c);
    }
    // characterIsMember uses a binary search on others_, which needs this order. Duplicates do no
    // harm.
    std::sort(set.others_.begin(), set.others_.end());
    return set;
}

CharacterSet CharacterSet::characterSetWithRange(char32_t first, std::uint32_t length) {
    CharacterSet set;
    // Ranges are stored with both ends included: 'a' with length 26 becomes 'a' to 'z'. A zero
    // length must add nothing, because length - 1 would wrap around.
    if (length > 0) set.ranges_.emplace_back(first, first + (length - 1));
    return set;
}

CharacterSet CharacterSet::invertedSet() const {
    CharacterSet set = *this;
    // Only the flag flips, so the members are kept as they are and inverting twice gives back the
    // first set.
    set.inverted_ = !inverted_;
    return set;
}

bool CharacterSet::characterIsMember(char32_t c) const {
    bool member = false;
    const auto u = static_cast<UChar32>(c);
    switch (kind_) {
    case Kind::Explicit:
        if (c < 128)
            member = (ascii_[c / 64] >> (c % 64)) & 1;
        else
            member = std::binary_search(others_.begin(), others_.end(), c);
        for (const auto& [first, last] : ranges_) member = member || (c >= first && c <= last);
        break;
    case Kind::Whitespace: member = isWhitespace(c); break;
    case Kind::WhitespaceAndNewline: member = isWhitespace(c) || isNewline(c); break;
    case Kind::Newline: member = isNewline(c); break;
    // Decimal digits of other scripts are members too, yet scanInt and the other number scans
    // accept only '0' to '9'. Text collected with this set may therefore not scan as a number.
    case Kind::Digits: member = c < 128 ? (c >= '0' && c <= '9') : u_charType(u) == U_DECIMAL_DIGIT_NUMBER; break;
    // Setting bit 0x20 folds upper case onto lower case for one range test. The neighbours stay
    // out: '@' becomes 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'. Combining marks
    // count as letters, so a decomposed accent does not split a word.
    case Kind::Letters: member = c < 128 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : u_isalpha(u) || u_charType(u) == U_COMBINING_SPACING_MARK || u_charType(u) == U_NON_SPACING_MARK; break;
    // Wider than letters plus digits: U+00B2 (superscript two) is a member here but not in the
    // digit set.
    case Kind::Alphanumerics: member = c < 128 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') : u_isalnum(u) || u_charType(u) == U_COMBINING_SPACING_MARK || u_charType(u) == U_NON_SPACING_MARK || u_charType(u) == U_OTHER_NUMBER || u_charType(u) == U_LETTER_NUMBER; break;
    // Takes the Unicode punctuation categories, so ASCII symbols such as '+' and '$' are not
    // members.
    case Kind::Punctuation: member = u_ispunct(u); break;
    }
    return member != inverted_;
}

// --- Scanner --------------------------------------------------------------------------------

Scanner::Scanner(std::string text) : text_(std::move(text)), skip_(CharacterSet::whitespaceAndNewlineCharacterSet()) {
    // Tests text_, since the parameter has already been moved from. The text never changes
    // afterwards, so the flag holds for the scanner's lifetime. In pure ASCII a byte offset equals
    // a UTF-16 index, which lets the location methods skip the conversion.
    ascii_ = std::all_of(text_.begin(), text_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t Scanner::scanLocation() const { return ascii_ ? position_ : utf16IndexOfUtf8Offset(text_, position_); }

void Scanner::setScanLocation(std::size_t location) {
    position_ = ascii_ ? std::min(location, text_.size()) : utf8OffsetOfUtf16Index(text_, location);
}

// Works out where the next scan would begin without moving position_. The caller commits the skip
// by storing its own end offset.
std::size_t Scanner::skipped() const {
    std::size_t offset = position_;
    if (!skip_) return offset;
    while (offset < text_.size()) {
        const auto [c, length] = codePointAt(text_, offset);
        if (!skip_->characterIsMember(c)) break;
        offset += length;
    }
    return offset;
}

bool Scanner::matchesAt(std::size_t offset, std::string_view string) const {
    // The subtraction is unsigned, so offset must not exceed the text's size. Offsets from
    // skipped() and the code point walks keep to that.
    if (string.size() > text_.size() - offset) return false;
    if (caseSensitive_) return std::string_view(text_).substr(offset, string.size()) == string;
    for (std::size_t i = 0; i < string.size(); ++i)
        if (asciiLower(text_[offset + i]) != asciiLower(string[i])) return false;
    return true;
}

bool Scanner::scanString(std::string_view string, std::string* into) {
    const std::size_t start = skipped();
    // An empty string never matches. With the default skip set, a string that begins with white
    // space cannot match either, because the skip has already passed it.
    if (string.empty() || !matchesAt(start, string)) return false;
    if (into) *into = text_.substr(start, string.size());
    position_ = start + string.size();
    return true;
}

bool Scanner::scanUpToString(std::string_view string, std::string* into) {
    const std::size_t start = skipped();
    // Stops in front of the string and leaves it unread; an empty string is never found, so the
    // scan takes everything to the end. A stop string made of skippable characters is missed at
    // the very front: with default skipping, "\rabc" scanned up to "\r" gives "abc".
    std::size_t end = start;
    while (end < text_.size() && !(!string.empty() && matchesAt(end, string))) end += codePointAt(text_, end).second;
    if (end == start) return false;
    if (into) *into = text_.substr(start, end - start);
    position_ = end;
    return true;
}

bool Scanner::scanCharactersFromSet(const CharacterSet& set, std::string* into) {
    const std::size_t start = skipped();
    std::size_t end = start;
    while (end < text_.size()) {
        const auto [c, length] = codePointAt(text_, end);
        // Skipping happens only before the first character. Scanning "1 2" for digits gives "1",
        // because the space ends the run even though it is skippable.
        if (!set.characterIsMember(c)) break;
        end += length;
    }
    if (end == start) return false;
    if (into) *into = text_.substr(start, end - start);
    position_ = end;
    return true;
}

bool Scanner::scanUpToCharactersFromSet(const CharacterSet& set, std::string* into) {
    // Malformed bytes read as U+FFFD, so they are collected here unless the set itself contains
    // that character.
    return scanCharactersFromSet(set.invertedSet(), into);
}

template <class T>
bool Scanner::scanSigned(T* value) {
    std::size_t i = skipped();
    bool negative = false;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) negative = text_[i++] == '-';
    const std::size_t digits = i;
    // Accumulate toward the sign so that the minimum is reachable; saturate on overflow.
    T result = 0;
    bool overflow = false;
    for (; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i) {
        const int digit = text_[i] - '0';
        // Once the value is out of range the remaining digits are still consumed, so the location
        // ends after the whole number and not in its middle.
        if (overflow) continue;
        if (negative) {
            // Tests before multiplying, because signed overflow is undefined. For a 32-bit int at
            // -214748364, digit 8 gives the limit -214748364, so the step is allowed and reaches
            // -2147483648; digit 9 gives -214748363, and the value saturates.
            if (result < (std::numeric_limits<T>::min() + digit) / 10) overflow = true;
            else result = result * 10 - digit;
        } else {
            if (result > (std::numeric_limits<T>::max() - digit) / 10) overflow = true;
            else result = result * 10 + digit;
        }
    }
    // A sign without digits fails, and position_ still points before the sign.
    if (i == digits) return false;
    if (overflow) result = negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    if (value) *value = result;
    position_ = i;
    return true;
}

bool Scanner::scanInt(int* value) { return scanSigned(value); }
bool Scanner::scanInteger(std::int64_t* value) { return scanSigned(value); }
bool Scanner::scanLongLong(long long* value) { return scanSigned(value); }

template <class T>
bool Scanner::scanHex(T* value) {
    std::size_t i = skipped();
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
        return -1;
    };
    // "0x" counts as a prefix only when a hex digit follows it; otherwise the "0" is the number.
    if (i + 2 < text_.size() && text_[i] == '0' && (text_[i + 1] == 'x' || text_[i + 1] == 'X') && hexDigit(text_[i + 2]) >= 0)
        i += 2;
    const std::size_t digits = i;
    T result = 0;
    bool overflow = false;
    for (; i < text_.size() && hexDigit(text_[i]) >= 0; ++i) {
        // A value above max >> 4 would lose its top bits in the shift. For 32 bits the bound is
        // 0x0FFFFFFF, so "1FFFFFFFF" has reached 0x1FFFFFFF after eight digits and the ninth marks
        // the overflow.
        if (result > (std::numeric_limits<T>::max() >> 4)) overflow = true;
        if (!overflow) result = (result << 4) | static_cast<T>(hexDigit(text_[i]));
    }
    if (i == digits) return false;
    if (value) *value = overflow ? std::numeric_limits<T>::max() : result;
    position_ = i;
    return true;
}

bool Scanner::scanHexInt(unsigned* value) { return scanHex(value); }
bool Scanner::scanHexLongLong(unsigned long long* value) { return scanHex(value); }

// Leaves position_ alone and sets `end` only on success; scanDouble and scanFloat commit it.
std::optional<long double> Scanner::scanDecimal(std::size_t& end) const {
    std::size_t i = skipped();
    const std::size_t start = i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    // The mantissa starts after the sign because std::from_chars does not accept a leading '+'.
    // The sign is applied to the result at the end.
    const std::size_t mantissa = i;
    std::size_t digitCount = 0;
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i, ++digitCount;
    if (i < text_.size() && text_[i] == '.') {
        ++i;
        while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i, ++digitCount;
    }
    // Digits on either side of the point are enough: "5." and ".5" are numbers, while "." and "-."
    // are not.
    if (digitCount == 0) return std::nullopt;
    // An exponent counts only with at least one digit.
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
        // Looks ahead with its own index so that an incomplete exponent is left unread: "5em"
        // gives 5 and stops at the 'e'.
        std::size_t j = i + 1;
        if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
        if (j < text_.size() && text_[j] >= '0' && text_[j] <= '9') {
            while (j < text_.size() && text_[j] >= '0' && text_[j] <= '9') ++j;
            i = j;
        }
    }
    double result = 0;
    const auto [ptr, ec] = std::from_chars(text_.data() + mantissa, text_.data() + i, result, std::chars_format::general);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as strtod does.
        const bool tiny = text_.find_first_of("eE", mantissa) < i && text_.find('-', text_.find_first_of("eE", mantissa)) < i;
        result = tiny ? 0.0 : HUGE_VAL;
    }
    end = i;
    // Negating last also keeps the sign of zero, so "-0" gives negative zero.
    return text_[start] == '-' ? -static_cast<long double>(result) : static_cast<long double>(result);
}

bool Scanner::scanDouble(double* value) {
    std::size_t end = 0;
    const auto result = scanDecimal(end);
    if (!result) return false;
    if (value) *value = static_cast<double>(*result);
    position_ = end;
    return true;
}

bool Scanner::scanFloat(float* value) {
    std::size_t end = 0;
    const auto result = scanDecimal(end);
    if (!result) return false;
    if (value) *value = static_cast<float>(*result);
    position_ = end;
    return true;
}

bool Scanner::isAtEnd() const { return skipped() >= text_.size(); }
