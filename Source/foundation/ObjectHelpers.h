#pragma once
// Object helpers: what every reader of a record does with a Value tree.
//
// Type guards (no logging)
//   Value devices = requireArray(room.objectForKey("devices"));   // nil unless an array
//   requireClass(v, ValueFamily::Number), requireDictionary, requireNull, requireNumber,
//   requireString, rejectNSNull (nil for the null object), isClassOfObject(a, b) (same family).
//   A family covers its mutable variant; Number covers booleans, integers and reals.
//   hasStringForKey(device, "uuid", uuid)   the record holds exactly that string under the key
//
// Deep copies
//   copyWithDeepCopiedValues(tree)                       new immutable containers all the way down
//   mutableCopyWithDeepCopiedMutableValues(tree)         new mutable containers all the way down
//   ...JSONEncoded / ...JSONDecoded                      the same, turning what JSON cannot carry
//                                                        into tagged strings and back:
//     data  <-> ":TOVRIN_DATA:" + Base64,  date <-> ":TOVRIN_DATE:" + "%.16f" seconds since 1970,
//     null  <-> ":TOVRIN_NULL:".
//   Strings that merely look like tags decode as tags (the encoding escapes nothing). A tag that
//   cannot be decoded drops its array element or dictionary entry, with a log line.
//   Dictionary keys are strings here and stay strings: a key that looks like a tag is kept as text.
//   A value of a kind the copy does not know raises Exception("CopyWithDeepCopiedValues", ...).
//
// Conversions (failures: nothing, one log line at level 3 "def", then DebugBreak::debugBreak())
//   serializedObjectData / serializedObjectString   XML property list of an array or dictionary
//   archivedObjectData                               keyed archive of an array, dictionary, null,
//                                                    number or string
//   objectWithSerializedString, objectWithJSONString, objectWithJSONData, objectWithArchivedData
//   jsonDataWithObject                               pretty-printed JSON of the JSON-encoded tree
//   wakeUpRunLoop(loop)                              makes a run loop wake and run once
//
// Threads: all of it may run on any thread; a tree must not change while it is copied or written.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class RunLoop;

inline constexpr std::string_view kTovrinDataTag = ":TOVRIN_DATA:";
inline constexpr std::string_view kTovrinDateTag = ":TOVRIN_DATE:";
inline constexpr std::string_view kTovrinNullTag = ":TOVRIN_NULL:";

// --- Type guards --------------------------------------------------------------------------------

enum class ValueFamily { Array, Data, Date, Dictionary, Number, Set, String, Null };

bool isKindOfFamily(const Value& value, ValueFamily family);
// The platform class name of a family ("NSNumber", "NSDictionary", ...), for log lines.
const char* familyTypeName(ValueFamily family);

Value requireClass(const Value& value, ValueFamily family);
inline Value requireArray(const Value& value) { return requireClass(value, ValueFamily::Array); }
inline Value requireDictionary(const Value& value) { return requireClass(value, ValueFamily::Dictionary); }
inline Value requireNull(const Value& value) { return requireClass(value, ValueFamily::Null); }
inline Value requireNumber(const Value& value) { return requireClass(value, ValueFamily::Number); }
inline Value requireString(const Value& value) { return requireClass(value, ValueFamily::String); }
inline Value rejectNSNull(const Value& value) { return value.isNull() ? Value() : value; }
inline bool hasStringForKey(const Value& record, std::string_view key, std::string_view wanted) {
    const std::string* text = record.objectForKey(key).stringPointer();
    return text && *text == wanted;
}
inline bool isNonEmptyString(const Value& value) {
    const std::string* text = value.stringPointer();
    return text && !text->empty();
}

// Two records with the same "uuid" text (records without one are never the same).
inline bool haveSameUUID(const Value& a, const Value& b) {
    const std::string* left = a.objectForKey("uuid").stringPointer();
    if (a.isIdenticalTo(b)) return left != nullptr;  // one record: no second lookup
    return left && hasStringForKey(b, "uuid", *left);
}

// Whether `other` belongs to the family of `receiver` (array, data, date, dictionary, number, set
// or string). Any other receiver logs "isClassOfObject: unhandled class ..." and gives false.
bool isClassOfObject(const Value& receiver, const Value& other);

// --- Deep copies --------------------------------------------------------------------------------

enum class JSONOperation { None = 0, Encode = 1, Decode = 2 };

Value copyWithDeepCopiedMutableValues(const Value& value, bool mutableValues, JSONOperation operation);

inline Value copyWithDeepCopiedValues(const Value& value) {
    return copyWithDeepCopiedMutableValues(value, false, JSONOperation::None);
}
inline Value mutableCopyWithDeepCopiedMutableValues(const Value& value) {
    return copyWithDeepCopiedMutableValues(value, true, JSONOperation::None);
}
inline Value copyWithDeepCopiedValuesJSONEncoded(const Value& value) {
    return copyWithDeepCopiedMutableValues(value, false, JSONOperation::Encode);
}
inline Value copyWithDeepCopiedValuesJSONDecoded(const Value& value) {
    return copyWithDeepCopiedMutableValues(value, false, JSONOperation::Decode);
}
inline Value mutableCopyWithDeepCopiedMutableValuesJSONEncoded(const Value& value) {
    return copyWithDeepCopiedMutableValues(value, true, JSONOperation::Encode);
}
inline Value mutableCopyWithDeepCopiedMutableValuesJSONDecoded(const Value& value) {
    return copyWithDeepCopiedMutableValues(value, true, JSONOperation::Decode);
}

// --- Conversions --------------------------------------------------------------------------------

std::optional<Bytes> serializedObjectData(const Value& value);
std::optional<std::string> serializedObjectString(const Value& value);
std::optional<Bytes> archivedObjectData(const Value& value);

Value objectWithSerializedString(std::string_view text);  // any property-list format, immutable
Value objectWithJSONString(std::string_view text);
Value objectWithJSONData(const Bytes& data);  // immutable; tagged strings stay strings
Value objectWithArchivedData(const Bytes& data);  // the root is not type-checked here

// Pretty-printed JSON of the JSON-encoded tree. A tree JSON cannot hold (a set, for instance)
// gives nothing; a writer that reports an error gives what it wrote (nothing or empty).
std::optional<Bytes> jsonDataWithObject(const Value& value);

void wakeUpRunLoop(RunLoop* runLoop);
