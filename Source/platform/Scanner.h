#pragma once
// Scanner: reads numbers and pieces of text from the front of a string, left to right.
//
// What it is for
//   Device replies are short texts with a loose grammar ("MVMAX 98", "<Power>On</Power>",
//   "PWR01"). A family parser makes a scanner over the reply (or one line of it) and takes the
//   pieces it expects; a reply that does not match simply fails a scan.
//
// Making one
//   Scanner scanner("MV 455\r");
//   scanner.setCharactersToBeSkipped(std::nullopt);   // default: white space and newlines
//   scanner.setCaseSensitive(true);                    // default: ASCII letters compare caseless
//
// Scanning
//   Every scan first skips the characters to be skipped, then tries to match. On success it
//   advances past what it matched, fills its out-parameter (when given) and returns true. On
//   failure it returns false and leaves the scan location where it was, skipped characters
//   included.
//     scanString("MV", nullptr)              the exact text (caseless by default)
//     scanUpToString("\r", &text)            everything before the text (or to the end); false
//                                            when nothing lies before it
//     scanCharactersFromSet(set, &text)      one or more characters of the set
//     scanUpToCharactersFromSet(set, &text)  one or more characters outside the set
//     scanInt, scanInteger, scanLongLong     optional sign, decimal digits; out of range gives
//                                            the type's limit (still true)
//     scanHexInt, scanHexLongLong            optional "0x"/"0X", hexadecimal digits; limit on
//                                            overflow
//     scanDouble, scanFloat                  decimal with optional fraction and exponent; "."
//                                            always (no locale)
//   isAtEnd() is true when only skippable characters remain.
//
// Locations
//   scanLocation() and setScanLocation() count UTF-16 code units, as the platform's scanner does,
//   so a family that steps over a fixed number of characters works for any text. A location past
//   the end is clamped to the end.
//
// Character sets
//   CharacterSet::whitespaceAndNewlineCharacterSet(), decimalDigitCharacterSet(), letters...,
//   CharacterSet::characterSetWithCharactersInString("<>"), set.invertedSet().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CharacterSet {
public:
    static CharacterSet whitespaceCharacterSet();
    static CharacterSet whitespaceAndNewlineCharacterSet();
    static CharacterSet newlineCharacterSet();
    static CharacterSet decimalDigitCharacterSet();
    static CharacterSet letterCharacterSet();
    static CharacterSet alphanumericCharacterSet();
    static CharacterSet punctuationCharacterSet();
    static CharacterSet characterSetWithCharactersInString(std::string_view characters);
    static CharacterSet characterSetWithRange(char32_t first, std::uint32_t length);

    CharacterSet invertedSet() const;
    bool characterIsMember(char32_t c) const;

private:
    enum class Kind : std::uint8_t { Explicit, Whitespace, WhitespaceAndNewline, Newline, Digits, Letters, Alphanumerics, Punctuation };
    CharacterSet() = default;

    Kind kind_ = Kind::Explicit;
    bool inverted_ = false;
    std::uint64_t ascii_[2] = {0, 0};   // explicit members below 128
    std::vector<char32_t> others_;      // explicit members from 128 on, sorted
    std::vector<std::pair<char32_t, char32_t>> ranges_;
};

class Scanner {
public:
    explicit Scanner(std::string text);

    const std::string& string() const { return text_; }

    std::size_t scanLocation() const;  // UTF-16 code units
    void setScanLocation(std::size_t location);

    const std::optional<CharacterSet>& charactersToBeSkipped() const { return skip_; }
    void setCharactersToBeSkipped(std::optional<CharacterSet> set) { skip_ = std::move(set); }
    bool caseSensitive() const { return caseSensitive_; }
    void setCaseSensitive(bool caseSensitive) { caseSensitive_ = caseSensitive; }

    bool scanString(std::string_view string, std::string* into = nullptr);
    bool scanUpToString(std::string_view string, std::string* into = nullptr);
    bool scanCharactersFromSet(const CharacterSet& set, std::string* into = nullptr);
    bool scanUpToCharactersFromSet(const CharacterSet& set, std::string* into = nullptr);

    bool scanInt(int* value = nullptr);
    bool scanInteger(std::int64_t* value = nullptr);
    bool scanLongLong(long long* value = nullptr);
    bool scanHexInt(unsigned* value = nullptr);
    bool scanHexLongLong(unsigned long long* value = nullptr);
    bool scanDouble(double* value = nullptr);
    bool scanFloat(float* value = nullptr);

    bool isAtEnd() const;

    // The text from the scan location to the end (no skipping).
    std::string_view remainder() const { return std::string_view(text_).substr(position_); }

private:
    std::size_t skipped() const;  // byte offset after the skippable characters at the location
    bool matchesAt(std::size_t offset, std::string_view string) const;
    std::optional<long double> scanDecimal(std::size_t& end) const;
    template <class T>
    bool scanSigned(T* value);
    template <class T>
    bool scanHex(T* value);

    std::string text_;
    std::size_t position_ = 0;  // byte offset
    bool ascii_ = true;
    bool caseSensitive_ = false;
    std::optional<CharacterSet> skip_;
};
