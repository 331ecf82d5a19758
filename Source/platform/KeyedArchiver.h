#pragma once
// KeyedArchiver / KeyedUnarchiver: Values in the platform's keyed-archive form, which handsets
// and stored files use.
//
//   std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(document, &error);
//   Value document = KeyedUnarchiver::unarchiveObjectWithData(archive, &error);
//
// The form
//   A binary property list {"$version": 100000, "$archiver": "NSKeyedArchiver",
//   "$top": {"root": UID}, "$objects": ["$null", ...]}. Strings, numbers (booleans, integers,
//   reals) and data sit inline in $objects; every other object is a dictionary naming its class
//   by UID ({"$classname": ..., "$classes": [...]}):
//     dictionaries  NSDictionary / NSMutableDictionary   "NS.keys", "NS.objects" (UIDs)
//     arrays        NSArray / NSMutableArray             "NS.objects"
//     sets          NSSet / NSMutableSet                 "NS.objects"
//     dates         NSDate                               "NS.time" (seconds since 2001)
//     null          NSNull
//   Reading also takes NSString / NSMutableString ("NS.string" or UTF-8 "NS.bytes") and
//   NSData / NSMutableData ("NS.data"), and binary or XML property lists. A class not listed is
//   looked for among the names of its "$classes".
//   A value held in several places (the same node) is written once and shared by UID, and reads
//   back shared. Mutable containers are written with the mutable class names and read back mutable.
//   A nil root writes a root UID of 0 and reads back as nil with no error.
//
// Failures
//   Writing a container that contains itself (a cycle has no Value form to read back) gives
//   nothing and an Error in NSCocoaErrorDomain, code kWriteInvalidError (4866). Reading bytes that
//   are no keyed archive, a UID out of range, a cycle, nesting deeper than
//   PropertyListSerialization::kMaximumDepth, a class not understood or an object of the wrong shape
//   gives nil and an Error in NSCocoaErrorDomain, code kReadCorruptError (4864).

#include <cstdint>
#include <optional>
#include <span>

#include "platform/Error.h"
#include "platform/Value.h"

class KeyedArchiver {
public:
    static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
    static constexpr std::int64_t kWriteInvalidError = 4866;

    static std::optional<Bytes> archivedDataWithRootObject(const Value& root, Error* error = nullptr);
    // The same bytes in room the calling thread keeps, valid until its next archive: for a caller
    // that turns them at once into another form (an event's Base64) without bytes of its own.
    static std::optional<std::span<const std::uint8_t>> archivedBytesWithRootObject(const Value& root, Error* error = nullptr);
};

class KeyedUnarchiver {
public:
    static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
    static constexpr std::int64_t kReadCorruptError = 4864;

    static Value unarchiveObjectWithData(const Bytes& data, Error* error = nullptr);
};
