#pragma once
// Reading the cloud's entries and the stored cloud settings, where a value of another kind than
// expected counts as absent: it is logged (level 2, "cloud") under the reader's name, so that a
// garbled entry can be told from a missing one.
//   Value user = typedCloudPart("TovrinConfigPermission", "user", entry.objectForKey("user"), ValueFamily::Dictionary);
//   std::optional<std::string> email = typedCloudValue("TovrinConfigPermission", user, "email", ValueFamily::String).asString();

#include <optional>
#include <string>
#include <string_view>

#include "foundation/ObjectHelpers.h"
#include "platform/Value.h"

// The part itself when it is nil or of the family; nil otherwise.
Value typedCloudPart(std::string_view reader, std::string_view name, const Value& part, ValueFamily family);
// The dictionary's value for the key, the same way.
inline Value typedCloudValue(std::string_view reader, const Value& dictionary, std::string_view key, ValueFamily family) {
    return typedCloudPart(reader, key, dictionary.objectForKey(key), family);
}

inline std::optional<std::string> cloudTextForKey(std::string_view reader, const Value& dictionary, std::string_view key) {
    return typedCloudValue(reader, dictionary, key, ValueFamily::String).asString();
}
// Numbers of every kind (booleans among them) count; anything else is false.
inline bool cloudFlagForKey(std::string_view reader, const Value& dictionary, std::string_view key) {
    return typedCloudValue(reader, dictionary, key, ValueFamily::Number).asBool().value_or(false);
}
inline double cloudDoubleForKey(std::string_view reader, const Value& dictionary, std::string_view key) {
    return typedCloudValue(reader, dictionary, key, ValueFamily::Number).asDouble().value_or(0);
}
