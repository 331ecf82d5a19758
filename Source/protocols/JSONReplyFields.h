#pragma once
// Typed reads of the fields of a device's JSON reply. A field of another kind than expected counts
// as absent and leaves one log line naming the family, the key and the kind it had (never the
// value: it may be a secret), so a malformed reply reports nothing rather than a made-up value.
//
//   const JSONReplyFields fields(object, "set-top box");
//   if (auto title = fields.text("title")) ...           // a JSON string
//   if (auto volume = fields.wholeNumber("volume")) ...  // a number or a decimal text, not a boolean
//   if (auto muted = fields.boolean("muted")) ...        // true or false

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class JSONReplyFields {
public:
    JSONReplyFields(const Dictionary& object, std::string_view family) : object_(object), family_(family) {}

    std::optional<std::string> text(std::string_view key) const;
    std::optional<std::int64_t> wholeNumber(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    // A text as it is, a number in its text form.
    std::optional<std::string> textOrNumber(std::string_view key) const;
    OptionalContainer<Array> array(std::string_view key) const;
    OptionalContainer<Dictionary> dictionary(std::string_view key) const;

    // Logs the one line for a field of the wrong kind.
    static void logWrongKind(std::string_view family, std::string_view key, const Value& value);

private:
    Dictionary object_;  // a handle: the reader may outlive the caller's temporary
    std::string_view family_;
};

// A number (not a boolean) or a decimal text as an integer; nothing for anything else.
std::optional<std::int64_t> wholeNumberFromValue(const Value& value);
