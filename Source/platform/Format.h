#pragma once
// stringWithFormat: the platform's printf-style formatting, with "%@" for objects.
//
//   stringWithFormat("%@ has %d devices", roomName, 3)
//   stringWithFormat("%@.%03d", stamp, ms)
//
// Every printf conversion is handed to fmt's printf with its flags, width and precision
// ("%llu", "%.16f", "%-8s", "%x", "%%"). "%@" prints a Value's description (a string as its text,
// nil as "(null)"), a std::string or C string as it is, an Error as its text form.
// A missing argument or one of the wrong sort gives the conversion's text unformatted, never a crash;
// a format written in the code can be checked when it is compiled instead (FormatCheck.h, which the
// log call uses).
//
// What the arguments decide
//   - An integer prints its full value whatever the length modifier says: "%d" of an int64_t or a
//     size_t shows the number, not a truncated one. "%u", "%x" and "%o" of a negative integer show
//     it in the argument's own width ("%x" of int -1 is "ffffffff"). Only "h" and "hh", explicit
//     narrowings, cut the value to 16 or 8 bits.
//   - Integers are accepted by the real conversions (f e g a), as their value; reals are refused by
//     the integer conversions.
//   - "%s" takes C strings (a null pointer prints "(null)"), std::string, std::string_view and an
//     optional string (nothing prints "(null)"); "%@" also takes Values, containers, dates, errors
//     (their text()) and exceptions (an Exception's reason, as the platform describes one; what()
//     of any other). Width and precision of
//     "%s" and "%@" count UTF-16 code units, as the platform's string does.
//   - "%c" prints the integer as one byte; "%C" a UTF-16 code unit as its character.
//   - "%1$@" picks an argument by number. "%n" is never supported.
// Output never depends on the process locale.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Value.h"

struct Error;

class FormatArgument {
public:
    enum class Sort { Signed, Unsigned, Real, CString, Text, Object, Pointer, Error, Exception };

    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArgument(T v) : sort_(Sort::Signed), size_(sizeof(T)), signed_(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArgument(T v) : sort_(Sort::Unsigned), size_(sizeof(T)), unsigned_(v) {}
    template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    FormatArgument(T v) : FormatArgument(static_cast<std::underlying_type_t<T>>(v)) {}
    FormatArgument(bool v) : sort_(Sort::Signed), size_(sizeof(int)), signed_(v ? 1 : 0) {}
    FormatArgument(double v) : sort_(Sort::Real), real_(v) {}
    FormatArgument(float v) : sort_(Sort::Real), real_(v) {}
    FormatArgument(long double v) : sort_(Sort::Real), real_(static_cast<double>(v)) {}
    FormatArgument(const char* v) : sort_(Sort::CString), cstring_(v) {}
    FormatArgument(std::nullptr_t) : sort_(Sort::CString), cstring_(nullptr) {}
    FormatArgument(const std::string& v) : sort_(Sort::Text), text_{v.data(), v.size()} {}
    FormatArgument(std::string_view v) : sort_(Sort::Text), text_{v.data(), v.size()} {}
    FormatArgument(const std::optional<std::string>& v) : sort_(Sort::CString), cstring_(nullptr) {
        if (v) {
            sort_ = Sort::Text;
            text_ = {v->data(), v->size()};
        }
    }
    FormatArgument(const Value& v) : sort_(Sort::Object), object_(&v) {}
    FormatArgument(const Array& v) : sort_(Sort::Object), object_(&owned_), owned_(v) {}
    FormatArgument(const Dictionary& v) : sort_(Sort::Object), object_(&owned_), owned_(v) {}
    FormatArgument(const Set& v) : sort_(Sort::Object), object_(&owned_), owned_(v) {}
    FormatArgument(const Date& v) : sort_(Sort::Object), object_(&owned_), owned_(v) {}
    FormatArgument(const Error& v) : sort_(Sort::Error), error_(&v) {}
    FormatArgument(const std::exception& v) : sort_(Sort::Exception), exception_(&v) {}
    FormatArgument(const void* v) : sort_(Sort::Pointer), pointer_(v) {}

    // The sort each constructor above gives, for the compile-time check of log formats
    // (FormatCheck.h): one declaration per constructor with the same parameter, so that overload
    // resolution picks the same one. An optional string counts as text (a missing one prints as a
    // null C string, which fits the same conversions but "%p").
    template <Sort S>
    using SortTag = std::integral_constant<Sort, S>;
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
    static SortTag<Sort::Signed> sortOf(T);
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
    static SortTag<Sort::Unsigned> sortOf(T);
    template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    static auto sortOf(T) -> decltype(sortOf(std::underlying_type_t<T>{}));
    static SortTag<Sort::Signed> sortOf(bool);
    static SortTag<Sort::Real> sortOf(double);
    static SortTag<Sort::Real> sortOf(float);
    static SortTag<Sort::Real> sortOf(long double);
    static SortTag<Sort::CString> sortOf(const char*);
    static SortTag<Sort::CString> sortOf(std::nullptr_t);
    static SortTag<Sort::Text> sortOf(const std::string&);
    static SortTag<Sort::Text> sortOf(std::string_view);
    static SortTag<Sort::Text> sortOf(const std::optional<std::string>&);
    static SortTag<Sort::Object> sortOf(const Value&);
    static SortTag<Sort::Object> sortOf(const Array&);
    static SortTag<Sort::Object> sortOf(const Dictionary&);
    static SortTag<Sort::Object> sortOf(const Set&);
    static SortTag<Sort::Object> sortOf(const Date&);
    static SortTag<Sort::Error> sortOf(const Error&);
    static SortTag<Sort::Exception> sortOf(const std::exception&);
    static SortTag<Sort::Pointer> sortOf(const void*);

    FormatArgument(const FormatArgument&) = delete;
    FormatArgument& operator=(const FormatArgument&) = delete;

    Sort sort() const { return sort_; }
    std::size_t size() const { return size_; }  // bytes of an integer argument's own type
    std::int64_t signedValue() const { return signed_; }
    std::uint64_t unsignedValue() const { return unsigned_; }
    double realValue() const { return real_; }
    const char* cstringValue() const { return cstring_; }
    std::string_view textValue() const { return {text_.data, text_.size}; }
    const Value& objectValue() const { return *object_; }
    const Error& errorValue() const { return *error_; }
    const std::exception& exceptionValue() const { return *exception_; }
    const void* pointerValue() const { return pointer_; }

private:
    struct TextView {
        const char* data;
        std::size_t size;
    };

    Sort sort_;
    std::uint8_t size_ = 0;
    union {
        std::int64_t signed_;
        std::uint64_t unsigned_;
        double real_;
        const char* cstring_;
        TextView text_;
        const Value* object_;
        const Error* error_;
        const std::exception* exception_;
        const void* pointer_;
    };
    Value owned_;  // containers and dates are held here as a Value (no allocation: the node is shared)
};

// The syntax of one conversion, read the same way by the formatter and by the compile-time check:
// "%" [n "$"] [flags of "-+ #0'"] [width: digits or "*"] ["." [precision: digits or "*"]]
// [length: hh h l ll q z t j L] conversion-character.
struct FormatConversionSyntax {
    static constexpr int maximumWidthOrPrecision = 100000;  // beyond is a broken format, not a request for padding

    std::size_t length = 0;  // from "%" to the conversion character, inclusive; 0: the format ends inside it
    std::size_t position = 0;  // "%n$": the argument's number; 0 when not given
    bool positionGiven = false;
    std::string_view flags;  // as written
    bool widthFromArgument = false;  // "*"
    int width = -1;  // -1 when not written; maximumWidthOrPrecision + 1 when larger
    bool precisionFromArgument = false;
    int precision = -1;  // -1 when not written; "." alone is 0
    std::string_view lengthModifier;
    char conversion = 0;

    // The conversion that starts at format[percent] == '%' (not "%%").
    static constexpr FormatConversionSyntax read(std::string_view format, std::size_t percent) {
        FormatConversionSyntax c;
        auto isDigit = [](char d) { return d >= '0' && d <= '9'; };
        auto number = [&](std::size_t& j) {
            int value = 0;
            for (; j < format.size() && isDigit(format[j]); ++j) {
                value = value * 10 + (format[j] - '0');
                if (value > maximumWidthOrPrecision) value = maximumWidthOrPrecision + 1;
            }
            return value;
        };
        std::size_t j = percent + 1;
        std::size_t k = j;
        while (k < format.size() && isDigit(format[k])) ++k;
        if (k > j && k < format.size() && format[k] == '$') {
            c.positionGiven = true;
            c.position = static_cast<std::size_t>(number(j));
            j = k + 1;
        }
        const std::size_t flagsStart = j;
        while (j < format.size() && std::string_view("-+ #0'").find(format[j]) != std::string_view::npos) ++j;
        c.flags = format.substr(flagsStart, j - flagsStart);
        if (j < format.size() && format[j] == '*') {
            c.widthFromArgument = true;
            ++j;
        } else if (j < format.size() && isDigit(format[j])) {
            c.width = number(j);
        }
        if (j < format.size() && format[j] == '.') {
            ++j;
            if (j < format.size() && format[j] == '*') {
                c.precisionFromArgument = true;
                ++j;
            } else {
                c.precision = number(j);
            }
        }
        const std::size_t lengthStart = j;
        if (j < format.size()) {
            const char m = format[j];
            if (m == 'h' || m == 'l') {
                ++j;
                if (j < format.size() && format[j] == m) ++j;
            } else if (m == 'q' || m == 'z' || m == 't' || m == 'j' || m == 'L') {
                ++j;
            }
        }
        c.lengthModifier = format.substr(lengthStart, j - lengthStart);
        if (j >= format.size()) return c;
        c.conversion = format[j];
        c.length = j + 1 - percent;
        return c;
    }

    // The conversion characters that take an argument.
    static constexpr bool isKnownConversion(char conversion) {
        return conversion != 0 && std::string_view("diDuUoOxXcCfFeEgGaAsp@").find(conversion) != std::string_view::npos;
    }
};

std::string formatString(std::string_view format, std::initializer_list<const FormatArgument*> arguments);

template <class... Args>
std::string stringWithFormat(std::string_view format, const Args&... args) {
    // Arguments live until the end of this full expression, so pointers to them are safe.
    return [&](std::initializer_list<const FormatArgument*> list) { return formatString(format, list); }(
        {&static_cast<const FormatArgument&>(FormatArgument(args))...});
}
