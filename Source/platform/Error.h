#pragma once
// Error: what a failing operation reports, as the platform's error object does:
// a domain (usually the reporting class, such as "URLConnection"), a code, a description and
// optional user information. Failing functions take an `Error* error` out-parameter (may be null)
// and return an empty result.

#include <cstdint>
#include <string>

#include "platform/Value.h"

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;  // the localized description
    Dictionary userInfo = Dictionary::make();

    Error() = default;
    Error(std::string domain, std::int64_t code, std::string description, Dictionary userInfo = Dictionary::make())
        : domain(std::move(domain)), code(code), description(std::move(description)), userInfo(std::move(userInfo)) {}

    const std::string& localizedDescription() const { return description; }
    // "Error Domain=<domain> Code=<code> \"<description>\"", the platform's text form; used by "%@".
    std::string text() const;

    // Stores the error into an out-parameter when the caller gave one.
    static void set(Error* out, std::string domain, std::int64_t code, std::string description,
                    Dictionary userInfo = Dictionary::make());
};
