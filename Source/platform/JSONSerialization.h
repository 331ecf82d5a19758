#pragma once
// JSONSerialization: Values to and from JSON text (UTF-8), as the platform's JSON class does.
//
// Reading
//   Value doc = JSONSerialization::JSONObjectWithData(bytes, JSONSerialization::MutableContainers, &error);
//   Objects become dictionaries (insertion order kept; a repeated key keeps the last value),
//   arrays arrays, strings strings, true/false booleans, null Value::null(). Numbers: an integer
//   stays an integer (one above INT64_MAX is kept unsigned), a number with a fraction or exponent
//   is a real, an integer too large for 64 bits is read as a real.
//   The top level must be an array or an object unless FragmentsAllowed is given. Invalid,
//   truncated or trailing text, invalid UTF-8, nesting deeper than kMaximumDepth, and numbers that
//   overflow a double give nil and an Error in NSCocoaErrorDomain, code kReadCorruptError (3840).
//   A UTF-8 byte-order mark is skipped; other encodings are not read. MutableLeaves has no effect:
//   strings have no mutable form here.
//
// Writing
//   std::optional<Bytes> text = JSONSerialization::dataWithJSONObject(doc, JSONSerialization::PrettyPrinted);
//   Integers are written as integers, reals in their shortest round-trip form (1.5, 0.1, 1e+21;
//   a real with no fraction as an integer: 2.0 -> 2, as the platform writes it), booleans as
//   true/false, null as null. Strings escape '"', '\\', control characters (\n, \r, \t, \b, \f,
//   others as \u00XX) and '/' as "\/", as the platform does; WithoutEscapingSlashes writes '/'
//   plainly. Other characters are written as UTF-8.
//   PrettyPrinted: two-space indentation, "key" : value, empty containers as "{\n\n}" / "[\n\n]"
//   (the platform's layout). SortedKeys: keys in UTF-16 code-unit order; otherwise insertion order.
//   A value JSON cannot hold (data, date, set, NaN or infinity, nil) or a top level that is not an
//   array or object without FragmentsAllowedWriting throws Exception(InvalidArgumentException).
//   A string that is not valid UTF-8, or containers that contain themselves, give nothing and an
//   Error in NSCocoaErrorDomain, code kWriteInvalidError (3851).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/Error.h"
#include "platform/Value.h"

class JSONSerialization {
public:
    enum ReadingOptions : unsigned { MutableContainers = 1, MutableLeaves = 2, FragmentsAllowed = 4 };
    enum WritingOptions : unsigned { PrettyPrinted = 1, SortedKeys = 2, FragmentsAllowedWriting = 4, WithoutEscapingSlashes = 8 };

    static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
    static constexpr std::int64_t kReadCorruptError = 3840;
    static constexpr std::int64_t kWriteInvalidError = 3851;
    static constexpr std::size_t kMaximumDepth = 512;

    // Reads the bytes where they are (a Bytes, or a view into a buffer the caller keeps).
    static Value JSONObjectWithData(std::span<const std::uint8_t> data, unsigned options = 0, Error* error = nullptr);
    // Throws Exception(InvalidArgumentException, ...) for a value JSON cannot hold (data, date, set,
    // non-finite number, nil inside), as the platform does; other failures return nothing with *error.
    static std::optional<Bytes> dataWithJSONObject(const Value& object, unsigned options = 0, Error* error = nullptr);
    // An array or dictionary whose contents JSON can hold, all the way down.
    static bool isValidJSONObject(const Value& object);
};
