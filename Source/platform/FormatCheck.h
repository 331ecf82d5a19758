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

constexpr bool isInteger(Sort sort) { return sort == Sort::Signed || sort == Sort::Unsigned; }

constexpr bool fits(char conversion, Sort sort) {
    switch (conversion) {
    case '@':
        return sort == Sort::Object || sort == Sort::Text || sort == Sort::CString || sort == Sort::Error || sort == Sort::Exception;
    case 's': return sort == Sort::Text || sort == Sort::CString;
    case 'p': return sort == Sort::Pointer || sort == Sort::CString;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return sort == Sort::Real || isInteger(sort);
    default: return isInteger(sort);  // d i D u U o O x X c C
    }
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
        if (i + 1 < format.size() && format[i + 1] == '%') {
            i += 2;
            continue;
        }
        const FormatConversionSyntax c = FormatConversionSyntax::read(format, i);
        if (c.length == 0) {
            theFormatEndsInsideAConversion();
            return;
        }
        if (!FormatConversionSyntax::isKnownConversion(c.conversion)) {
            theConversionCharacterIsUnknown();
            return;
        }
        if (c.positionGiven && (c.position == 0 || c.position > N)) anArgumentNumberIsOutOfRange();
        if (c.width > FormatConversionSyntax::maximumWidthOrPrecision || c.precision > FormatConversionSyntax::maximumWidthOrPrecision) {
            aWidthOrPrecisionIsTooLarge();
        }
        if (c.widthFromArgument && !isInteger(take(0))) aStarWidthOrPrecisionNeedsAnIntegerArgument();
        if (c.precisionFromArgument && !isInteger(take(0))) aStarWidthOrPrecisionNeedsAnIntegerArgument();
        if (!fits(c.conversion, take(c.position))) anArgumentDoesNotFitItsConversion();
        i += c.length;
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
