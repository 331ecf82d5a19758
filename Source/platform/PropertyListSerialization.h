#pragma once
// PropertyListSerialization: Values to and from property-list bytes (binary "bplist00" or XML).
//
// Reading
//   Value plist = PropertyListSerialization::propertyListWithData(bytes);          // immutable
//   Value doc = PropertyListSerialization::propertyListWithData(bytes, PropertyListMutability::MutableContainers,
//                                                               &format, &error);
//   The format is detected from the bytes. Any fault (truncated or corrupt bytes, nesting deeper
//   than kMaximumDepth, a binary file whose shared references would expand past reason, a string
//   holding a NUL character or bytes that are not UTF-8, an XML <integer>, <real>, <date> or <data> whose text is not exactly
//   such a value) gives nil and an Error in NSCocoaErrorDomain with code kReadCorruptError (3840);
//   never a partly read or guessed value. XML reals are read the same whatever locale the process
//   or thread has adopted. XML dates are read in the form they are written (four-digit years).
//   MutableContainersAndLeaves gives the same as MutableContainers: strings and data have no
//   mutable form here.
//
// Writing
//   std::optional<Bytes> bytes = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::Binary, &error);
//   Property lists hold booleans, integers (signed, or unsigned up to UINT64_MAX), reals, strings,
//   data, dates, arrays and dictionaries. Null, sets, cyclic containers, and strings or keys with an
//   embedded NUL character cannot be written: nothing, and an Error with code kWriteInvalidError (3851).
//
// Kinds are kept: a boolean stays a boolean, an integer an integer, a real a real (1.0 is written
// as a real). Dates keep their full double precision in binary files; XML dates carry the whole
// second at or before the instant ("yyyy-MM-ddTHH:mm:ssZ", UTC), as the platform writes them, and
// must lie in the years 0000 to 9999. XML reals lose the sign of -0.0.
//
// Binary files are written in time linear in the tree, in the platform's layout: a container held
// in several places (the same node) is written once and referenced, and equal strings, numbers,
// dates and data are written once each. Strings are ASCII or UTF-16 as the platform writes them;
// an unsigned integer above INT64_MAX is a 16-byte integer.
//
// Keyed-archive UIDs
//   The UID type of keyed archives has no Value kind. A UID reads as the dictionary
//   {"CF$UID": n}, the form the platform's XML property lists give it, and a dictionary holding
//   exactly that one key with a non-negative integer is written back as a UID. KeyedArchiver.h
//   builds on this; other code has no reason to meet it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

enum class PropertyListFormat { XML, Binary };
enum class PropertyListMutability { Immutable, MutableContainers, MutableContainersAndLeaves };

class PropertyListSerialization {
public:
    static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
    static constexpr std::int64_t kReadCorruptError = 3840;
    static constexpr std::int64_t kWriteInvalidError = 3851;
    static constexpr std::size_t kMaximumDepth = 512;  // containers inside containers
    static constexpr const char* kUIDKey = "CF$UID";

    // Reads binary or XML (detects which); nil and *error set on any failure (never a half value).
    static Value propertyListWithData(const Bytes& data, PropertyListMutability mutability = PropertyListMutability::Immutable,
                                      PropertyListFormat* format = nullptr, Error* error = nullptr);
    static std::optional<Bytes> dataWithPropertyList(const Value& plist, PropertyListFormat format, Error* error = nullptr);
    // Whether dataWithPropertyList would write the value in the format; *problem says why not.
    // Stores check a value with this when it is set, so that one bad value cannot stop every save.
    static bool propertyList(const Value& plist, PropertyListFormat format = PropertyListFormat::Binary,
                             std::string* problem = nullptr);

    // The UID form described above.
    static Value uidValue(std::uint64_t uid);
    static std::optional<std::uint64_t> uidFromValue(const Value& value);
};
