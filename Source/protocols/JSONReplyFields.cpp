/*
 * Implements the typed field reads on top of one shared helper. Each method hands readField a
 * conversion that gives nothing for an unsuitable value, and the helper decides whether that is
 * worth a log line. Callers get an empty result both for a missing field and for one of the wrong
 * kind.
 */
#include "protocols/JSONReplyFields.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The field's value when present and of the kind `read` accepts; logged and nothing otherwise.
template <class Read>
auto readField(const Dictionary& object, std::string_view family, std::string_view key, Read read) -> decltype(read(Value())) {
    const Value value = object.objectForKey(key);
    // A missing field returns before the conversion and so leaves no log line; optional fields may
    // be absent without noise.
    if (value.isNil()) return {};
    auto result = read(value);
    if (!result) JSONReplyFields::logWrongKind(family, key, value);
    return result;
}

}  // namespace

void JSONReplyFields::logWrongKind(std::string_view family, std::string_view key, const Value& value) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "%@ reply: ignoring \"%@\" of the wrong kind (%@)", std::string(family), std::string(key),
                     value.typeName());
}

std::optional<std::int64_t> wholeNumberFromValue(const Value& value) {
    // Checked first so that true and false are never taken for numbers such as 1 and 0.
    if (value.isBoolean()) return std::nullopt;
    return integerFromValue(value);
}

std::optional<std::string> JSONReplyFields::text(std::string_view key) const {
    return readField(object_, family_, key, [](const Value& v) { return v.asString(); });
}

std::optional<std::int64_t> JSONReplyFields::wholeNumber(std::string_view key) const {
    return readField(object_, family_, key, wholeNumberFromValue);
}

std::optional<bool> JSONReplyFields::boolean(std::string_view key) const {
    // The kind is tested before the conversion, so only a real boolean is accepted, not a value
    // that merely converts to one.
    return readField(object_, family_, key, [](const Value& v) { return v.isBoolean() ? v.asBool() : std::nullopt; });
}

std::optional<std::string> JSONReplyFields::textOrNumber(std::string_view key) const {
    return readField(object_, family_, key, textFromValue);
}

OptionalContainer<Array> JSONReplyFields::array(std::string_view key) const {
    return readField(object_, family_, key, [](const Value& v) { return v.asArray(); });
}

OptionalContainer<Dictionary> JSONReplyFields::dictionary(std::string_view key) const {
    return readField(object_, family_, key, [](const Value& v) { return v.asDictionary(); });
}
