/*
 * Tests, copies and converts Value trees. One recursive copy serves the immutable, mutable,
 * encoding and decoding variants, with tagged strings standing in for data, dates and nulls.
 * Writing JSON runs the encoding copy first, but reading JSON returns the parsed tree as it is, so
 * a caller that wants the tagged types back must run a decoding copy on the result. The readers,
 * the archiver and the JSON writer turn standard exceptions into an empty result plus a log entry;
 * the property-list writer catches none.
 */
#include "foundation/ObjectHelpers.h"

#include <cctype>
#include <charconv>
#include <exception>

#include "foundation/BlockHelper.h"
#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Error.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyListSerialization.h"

namespace {

// type_identity_t keeps the format out of template deduction, so Args come from the arguments
// alone and the format is then checked against those types.
template <class... Args>
void logObjectFailure(CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, format, args...);
    DebugBreak::debugBreak();
}

// "%@" of an exception: the reason of a named exception, the message of any other.
std::string exceptionText(const std::exception& exception) {
    if (const auto* named = dynamic_cast<const Exception*>(&exception)) return named->reason();
    return exception.what();
}

// Wraps raw bytes in a Value so that the log formats can print them with %@.
Value dataValue(const Bytes& bytes) { return Value(bytes); }

// Seconds since 1970 at the start of the text: white space skipped, trailing characters ignored.
std::optional<double> leadingDouble(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    // from_chars accepts neither leading white space nor a plus sign, so both are stepped over
    // first: " +12.5abc" gives 12.5.
    if (start < text.size() && text[start] == '+') ++start;
    double seconds = 0;
    const auto [end, status] = std::from_chars(text.data() + start, text.data() + text.size(), seconds);
    // Covers text without a number as well as a number outside the range of double.
    if (status != std::errc()) return std::nullopt;
    return seconds;
}

Value taggedString(std::string_view tag, std::string_view payload) {
    std::string text;
    text.reserve(tag.size() + payload.size());
    text.append(tag).append(payload);
    return Value(std::move(text));
}

// substr clamps the length, so a text shorter than the prefix is compared whole and does not
// match.
bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The decoded value of a tagged string; nil (with a log line) when the tag's payload is unreadable.
Value decodedString(const Value& value) {
    // The pointer is used unchecked because the copy calls this for string values only. The view
    // looks into the value's own text.
    const std::string_view text = *value.stringPointer();
    // A tag whose payload cannot be read falls out of this chain to the log line below, while a
    // string without a tag returns at once, unchanged.
    if (hasPrefix(text, kTovrinDataTag)) {
        if (auto bytes = dataFromBase64String(text.substr(kTovrinDataTag.size()))) return Value(std::move(*bytes));
    } else if (hasPrefix(text, kTovrinDateTag)) {
        if (auto seconds = leadingDouble(text.substr(kTovrinDateTag.size()))) return Date::dateWithTimeIntervalSince1970(*seconds);
    } else if (hasPrefix(text, kTovrinNullTag)) {
        // Only the prefix counts for null, so text after the tag is ignored.
        return Value::null();
    } else {
        return value;
    }
    // Dropping the entry is the documented outcome; say so, since it loses a value.
    logObjectFailure("copyWithDeepCopiedValues: cannot decode %@", value);
    return Value();
}

}  // namespace

// --- Type guards --------------------------------------------------------------------------------

bool isKindOfFamily(const Value& value, ValueFamily family) {
    switch (family) {
    case ValueFamily::Array: return value.isArray();
    case ValueFamily::Data: return value.isData();
    case ValueFamily::Date: return value.isDate();
    case ValueFamily::Dictionary: return value.isDictionary();
    case ValueFamily::Number: return value.isNumber();
    case ValueFamily::Set: return value.isSet();
    case ValueFamily::String: return value.isString();
    case ValueFamily::Null: return value.isNull();
    }
    // Reached only by an enum value outside the named families. The switch has no default, so
    // compilers can warn when a new family lacks a case.
    return false;
}

const char* familyTypeName(ValueFamily family) {
    switch (family) {
    case ValueFamily::Array: return "NSArray";
    case ValueFamily::Data: return "NSData";
    case ValueFamily::Date: return "NSDate";
    case ValueFamily::Dictionary: return "NSDictionary";
    case ValueFamily::Number: return "NSNumber";
    case ValueFamily::Set: return "NSSet";
    case ValueFamily::String: return "NSString";
    case ValueFamily::Null: return "NSNull";
    }
    return "NSObject";
}

Value requireClass(const Value& value, ValueFamily family) { return isKindOfFamily(value, family) ? value : Value(); }

bool isClassOfObject(const Value& receiver, const Value& other) {
    if (receiver.isNil()) return false;  // a message to nothing answers false
    // Null is not in this list, so a null receiver ends at the log line below, like any other
    // unlisted kind.
    static constexpr ValueFamily kOrder[] = {ValueFamily::Array,  ValueFamily::Data, ValueFamily::Date,
                                             ValueFamily::Dictionary, ValueFamily::Number, ValueFamily::Set,
                                             ValueFamily::String};
    for (const ValueFamily family : kOrder) {
        // The first family that fits the receiver decides the answer. With the integer 3 as
        // receiver, a real 2.5 gives true and the text "3" gives false.
        if (isKindOfFamily(receiver, family)) return isKindOfFamily(other, family);
    }
    logObjectFailure("isClassOfObject: unhandled class %@", receiver.typeName());
    return false;
}

// --- Deep copies --------------------------------------------------------------------------------

Value copyWithDeepCopiedMutableValues(const Value& value, bool mutableValues, JSONOperation operation) {
    // Carries the same mutability and operation down to each nested element, so a tree comes out
    // uniform at every depth.
    const auto copyOf = [&](const Value& element) { return copyWithDeepCopiedMutableValues(element, mutableValues, operation); };
    // Strings and data have no mutable form here, so "a mutable copy" of a leaf is the leaf itself.
    switch (value.kind()) {
    case Value::Kind::Nil:
        return Value();
    case Value::Kind::String:
        return operation == JSONOperation::Decode ? decodedString(value) : value;
    case Value::Kind::Data:
        if (operation == JSONOperation::Encode) return taggedString(kTovrinDataTag, base64EncodedString(*value.asData()));
        return value;
    case Value::Kind::Boolean:
    case Value::Kind::Integer:
    case Value::Kind::Real:
        return value;
    case Value::Kind::Date:
        if (operation == JSONOperation::Encode) {
            // Half a second after 1970 becomes ":TOVRIN_DATE:0.5000000000000000", which
            // leadingDouble reads back when decoding. Sixteen decimals keep the fraction of a
            // second.
            return taggedString(kTovrinDateTag, stringWithFormat("%.16f", value.asDate()->timeIntervalSince1970()));
        }
        return value;
    case Value::Kind::Null:
        return operation == JSONOperation::Encode ? Value(kTovrinNullTag) : value;
    case Value::Kind::Array: {
        std::vector<Value> elements;
        elements.reserve(value.count());
        for (const Value& element : value.asArray()->values()) {
            // A nil copy is left out, so later elements move up: decoding ["a", ":TOVRIN_DATE:x",
            // "b"] gives two elements, with "b" at index 1.
            if (Value copy = copyOf(element)) elements.push_back(std::move(copy));
        }
        if (mutableValues) return MutableArray::make(std::move(elements));
        return Array::make(std::move(elements));
    }
    case Value::Kind::Dictionary: {
        auto copy = MutableDictionary::make();
        for (const auto& entry : value.asDictionary()->entries()) copy.setObject(copyOf(entry.value), entry.key);
        if (mutableValues) return copy;
        // Entries can only be added to the mutable form, so the immutable variant is filled first
        // and then copied once more.
        return copy.copy();
    }
    case Value::Kind::Set: {
        // A set stays a set even when encoding; only its elements are converted. That is why a
        // tree with a set in it still cannot be written as JSON.
        auto copy = MutableSet::make();
        for (const Value& element : value.asSet()->values()) copy.addObject(copyOf(element));
        if (mutableValues) return copy;
        return copy.copy();
    }
    }
    // Reached when the kind matches no case above. The exception passes through all levels of the
    // recursion, so no partial tree is returned; jsonDataWithObject catches it, while direct
    // callers must handle it themselves.
    throw Exception("CopyWithDeepCopiedValues", stringWithFormat("unknown object class %@", value.typeName()));
}

// --- Conversions --------------------------------------------------------------------------------

std::optional<Bytes> serializedObjectData(const Value& value) {
    // Only the root is checked here. An element deeper down that a property list cannot hold is
    // left for the writer to report.
    if (!value.isArray() && !value.isDictionary()) {
        logObjectFailure("error: unsupported serialization class %@", value.typeName());
        return std::nullopt;
    }
    Error error;
    auto data = PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::XML, &error);
    // Empty output counts as failure, so a caller gets either at least one byte or nothing.
    if (!data || data->empty()) {
        logObjectFailure("error: serializing class %@ with value %@ failed %@", value.typeName(), value, error);
        return std::nullopt;
    }
    return data;
}

std::optional<std::string> serializedObjectString(const Value& value) {
    const auto data = serializedObjectData(value);
    // The failure has already been logged by serializedObjectData, so nothing is added here.
    if (!data) return std::nullopt;
    return utf8String(*data);
}

std::optional<Bytes> archivedObjectData(const Value& value) {
    if (!value.isArray() && !value.isDictionary() && !value.isNull() && !value.isNumber() && !value.isString()) {
        logObjectFailure("error: unsupported archive class %@", value.typeName());
        return std::nullopt;
    }
    std::optional<Bytes> data;
    try {
        Error error;
        data = KeyedArchiver::archivedDataWithRootObject(value, &error);
    } catch (const std::exception& exception) {
        // Logs without the debug break, because the check below logs again and breaks once for
        // both kinds of failure. An exception therefore leaves two log lines: this one with the
        // reason, the next with the type and value.
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "archivedObjectData: caught exception %@", exceptionText(exception));
        data.reset();
    }
    if (!data || data->empty()) {
        logObjectFailure("error: archiving class %@ with value %@ failed", value.typeName(), value);
        return std::nullopt;
    }
    return data;
}

Value objectWithSerializedString(std::string_view text) {
    try {
        Error error;
        // The null pointer is the place for the detected format, which is not needed here.
        Value object = PropertyListSerialization::propertyListWithData(bytesFromString(text), PropertyListMutability::Immutable,
                                                                      nullptr, &error);
        if (!object) logObjectFailure("objectWithSerializedString: error %@ deserializing string %@", error, text);
        return object;
    } catch (const std::exception& exception) {
        logObjectFailure("objectWithSerializedString: exception %@ deserializing string %@", exceptionText(exception), text);
        return Value();
    }
}

// Shares the byte reader, so text and bytes get the same parsing and failure handling.
Value objectWithJSONString(std::string_view text) { return objectWithJSONData(bytesFromString(text)); }

Value objectWithJSONData(const Bytes& data) {
    try {
        Error error;
        // The options are 0, so no reading option is switched on. Tagged strings arrive as plain
        // text; copyWithDeepCopiedValuesJSONDecoded turns them back into data, dates and nulls.
        Value object = JSONSerialization::JSONObjectWithData(data, 0, &error);
        if (!object) logObjectFailure("objectWithJSONString: error %@ deserializing JSON data %@", error, dataValue(data));
        return object;
    } catch (const std::exception& exception) {
        logObjectFailure("objectWithJSONString: exception %@ deserializing JSON data %@", exceptionText(exception), dataValue(data));
        return Value();
    }
}

Value objectWithArchivedData(const Bytes& data) {
    try {
        Error error;
        Value object = KeyedUnarchiver::unarchiveObjectWithData(data, &error);
        // A nil root is logged without the error text, unlike in the other readers.
        if (!object) logObjectFailure("objectWithArchivedData: error deserializing archived data %@", dataValue(data));
        return object;
    } catch (const std::exception& exception) {
        logObjectFailure("objectWithArchivedData: exceptoin %@ deserializing archived data %@", exceptionText(exception), dataValue(data));
        return Value();
    }
}

std::optional<Bytes> jsonDataWithObject(const Value& value) {
    try {
        // Encoding stays inside the try because the copy throws for an unknown kind. It must come
        // before the writer, since JSON has no form for data or dates. A null also becomes its tag
        // here, not a JSON null.
        const Value encoded = mutableCopyWithDeepCopiedMutableValuesJSONEncoded(value);
        Error error;
        auto data = JSONSerialization::dataWithJSONObject(encoded, JSONSerialization::PrettyPrinted, &error);
        if (!data || data->empty()) {
            logObjectFailure("jsonDataWithObject: error %@ JSON serializing object %@ %@", error, value.typeName(), value);
        }
        // Reached after a logged failure too, so a caller must check for empty bytes as well as
        // for nothing.
        return data;
    } catch (const std::exception& exception) {
        logObjectFailure("jsonDataWithObject: exception %@ JSON serializing object %@ %@", exceptionText(exception), value.typeName(),
                   value);
        return std::nullopt;
    }
}

void wakeUpRunLoop(RunLoop* runLoop) {
    // The block does nothing; queueing it is what wakes the loop. A null loop is ignored.
    if (runLoop) BlockHelper::runLoopBlockAsync(runLoop, [] {});
}
