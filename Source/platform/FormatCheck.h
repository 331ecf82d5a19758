#pragma once
// CheckedFormat: a printf-style format written in the code, checked against its arguments when
// the program is compiled (the log call takes its format this way).
//
//   template <class... Args>
//   void say(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
//       emit(stringWithFormat(format.text(), args...));
//   }
//   say("%@ has %d devices", roomName, 3);   // compiles
//   say("port %@", port);                    // does not: "%@" renders objects and texts, not numbers
//
// Refused, each by a call to a function whose name says what is wrong (the compiler shows it):
//   - a conversion without an argument, or an argument that no conversion takes;
//   - an argument its conversion cannot render, where stringWithFormat would print the conversion's
//     own text: "%@" of a number or pointer, "%d" of a text, "%s" of a Value, "%f" of a text ...;
//   - an unknown conversion character, or a format that ends inside a conversion ("%%" is a
//     percent sign);
//   - a format that is not a constant (a text made at run time is logged as "%@" of that text).
// The rules are stringWithFormat's (Format.h); FormatArgument::sortOf tells each argument's sort.

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/Format.h"

namespace formatcheck {

using Sort = FormatArgument::Sort;

template <class T>
inline constexpr Sort sortOf = decltype(FormatArgument::sortOf(std::declval<const T&>()))::value;

// Never defined: a constant evaluation that reaches one of them fails, naming the fault.
void aConversionHasNoArgument();
void anArgumentHasNoConversion();
void anArgumentDoesNotFitItsConversion();
void aStarWidthOrPrecisionNeedsAnIntegerArgument();
void aWidthOrPrecisionIsTooLarge();
void anArgumentNumberIsOutOfRange();
void theConversionCharacterIsUnknown();
void theFormatEndsInsideAConversion();

constexpr int kMaxWidthOrPrecision = 100000;  // as stringWithFormat

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isInteger(Sort sort) { return sort == Sort::Signed || sort == Sort::Unsigned; }

constexpr bool fits(char conversion, Sort sort) {
    switch (conversion) {
    case '@':
        return sort == Sort::Object || sort == Sort::Text || sort == Sort::CString || sort == Sort::Error || sort == Sort::Exception;
    case 's': return sort == Sort::Text || sort == Sort::CString;
    case 'p': return sort == Sort::Pointer || sort == Sort::CString;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return sort == Sort::Real || isInteger(sort);
    case 'd': case 'i': case 'D': case 'u': case 'U': case 'o': case 'O': case 'x': case 'X': case 'c': case 'C':
        return isInteger(sort);
    default: return false;
    }
}

// Digits from format[j]; advances j.
constexpr long long readNumber(std::string_view format, std::size_t& j) {
    long long value = 0;
    while (j < format.size() && isDigit(format[j])) {
        value = value * 10 + (format[j] - '0');
        if (value > kMaxWidthOrPrecision) value = kMaxWidthOrPrecision + 1;
        ++j;
    }
    return value;
}

template <std::size_t N>
constexpr void check(std::string_view format, const std::array<Sort, N>& sorts) {
    std::array<bool, N> used{};
    std::size_t next = 0;
    auto take = [&](std::size_t position) -> Sort {
        const std::size_t index = position ? position - 1 : next++;
        if (index >= N) {
            aConversionHasNoArgument();
            return Sort::Signed;
        }
        used[index] = true;
        return sorts[index];
    };

    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            i = j + 1;
            continue;
        }
        std::size_t position = 0;
        std::size_t k = j;
        while (k < format.size() && isDigit(format[k])) ++k;
        if (k > j && k < format.size() && format[k] == '$') {
            const long long number = readNumber(format, j);
            if (number == 0 || number > static_cast<long long>(N)) anArgumentNumberIsOutOfRange();
            position = static_cast<std::size_t>(number);
            j = k + 1;
        }
        while (j < format.size() && std::string_view("-+ #0'").find(format[j]) != std::string_view::npos) ++j;
        if (j < format.size() && format[j] == '*') {
            if (!isInteger(take(0))) aStarWidthOrPrecisionNeedsAnIntegerArgument();
            ++j;
        } else if (readNumber(format, j) > kMaxWidthOrPrecision) {
            aWidthOrPrecisionIsTooLarge();
        }
        if (j < format.size() && format[j] == '.') {
            ++j;
            if (j < format.size() && format[j] == '*') {
                if (!isInteger(take(0))) aStarWidthOrPrecisionNeedsAnIntegerArgument();
                ++j;
            } else if (readNumber(format, j) > kMaxWidthOrPrecision) {
                aWidthOrPrecisionIsTooLarge();
            }
        }
        if (j < format.size()) {
            const char m = format[j];
            if (m == 'h' || m == 'l') {
                ++j;
                if (j < format.size() && format[j] == m) ++j;
            } else if (m == 'q' || m == 'z' || m == 't' || m == 'j' || m == 'L') {
                ++j;
            }
        }
        if (j >= format.size()) {
            theFormatEndsInsideAConversion();
            return;
        }
        const char conversion = format[j];
        if (std::string_view("diDuUoOxXcCfFeEgGaAsp@").find(conversion) == std::string_view::npos) {
            theConversionCharacterIsUnknown();
            return;
        }
        if (!fits(conversion, take(position))) anArgumentDoesNotFitItsConversion();
        i = j + 1;
    }
    for (const bool taken : used) {
        if (!taken) anArgumentHasNoConversion();
    }
}

}  // namespace formatcheck

template <class... Args>
class CheckedFormat {
public:
    template <class Text, std::enable_if_t<std::is_convertible_v<const Text&, std::string_view>, int> = 0>
    consteval CheckedFormat(const Text& text) : text_(text) {
        formatcheck::check(text_, std::array<FormatArgument::Sort, sizeof...(Args)>{formatcheck::sortOf<Args>...});
    }

    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};
