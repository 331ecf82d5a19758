#pragma once
// stringWithFormat: the platform's printf-style formatting, with "%@" for objects.
//
//   stringWithFormat("%@ has %d devices", roomName, 3)
//   stringWithFormat("%@.%03d", stamp, ms)
//
// Every printf conversion is handed to fmt's printf with its flags, width and precision
// ("%llu", "%.16f", "%-8s", "%x", "%%"). "%@" prints a Value's description (a string as its text,
// nil as "(null)"), a std::string or C string as it is, an Error as its text form.
// A missing argument or one of the wrong sort gives the conversion's text unformatted, never a crash.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Value.h"

struct Error;

class FormatArgument {
public:
    enum class Sort { Signed, Unsigned, Real, CString, Text, Object, Pointer };

    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArgument(T v) : sort_(Sort::Signed), signed_(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArgument(T v) : sort_(Sort::Unsigned), unsigned_(v) {}
    FormatArgument(bool v) : sort_(Sort::Signed), signed_(v ? 1 : 0) {}
    FormatArgument(double v) : sort_(Sort::Real), real_(v) {}
    FormatArgument(float v) : sort_(Sort::Real), real_(v) {}
    FormatArgument(const char* v) : sort_(Sort::CString), cstring_(v) {}
    FormatArgument(const std::string& v) : sort_(Sort::Text), text_(&v) {}
    FormatArgument(std::string_view v) : sort_(Sort::Text), view_(v), textIsView_(true) {}
    FormatArgument(const Value& v) : sort_(Sort::Object), object_(&v) {}
    FormatArgument(const Array& v) : sort_(Sort::Object), owned_(v), object_(&owned_) {}
    FormatArgument(const Dictionary& v) : sort_(Sort::Object), owned_(v), object_(&owned_) {}
    FormatArgument(const Error& v);
    FormatArgument(const void* v) : sort_(Sort::Pointer), pointer_(v) {}

    FormatArgument(const FormatArgument&) = delete;
    FormatArgument& operator=(const FormatArgument&) = delete;

    Sort sort() const { return sort_; }
    std::int64_t signedValue() const { return signed_; }
    std::uint64_t unsignedValue() const { return unsigned_; }
    double realValue() const { return real_; }
    const char* cstringValue() const { return cstring_; }
    std::string_view textValue() const { return textIsView_ ? view_ : std::string_view(*text_); }
    const Value& objectValue() const { return *object_; }
    const void* pointerValue() const { return pointer_; }

private:
    Sort sort_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double real_ = 0;
    const char* cstring_ = nullptr;
    const std::string* text_ = nullptr;
    std::string_view view_;
    bool textIsView_ = false;
    Value owned_;
    const Value* object_ = nullptr;
    const void* pointer_ = nullptr;
};

std::string formatString(std::string_view format, std::initializer_list<const FormatArgument*> arguments);

template <class... Args>
std::string stringWithFormat(std::string_view format, const Args&... args) {
    // Arguments live until the end of this full expression, so pointers to them are safe.
    return [&](std::initializer_list<const FormatArgument*> list) { return formatString(format, list); }(
        {&static_cast<const FormatArgument&>(FormatArgument(args))...});
}
