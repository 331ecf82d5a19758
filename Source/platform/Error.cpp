/*
 * Formats errors as text, leaving out userInfo, and fills optional out-parameters.
 */
#include "platform/Error.h"

std::string Error::text() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
}

// Overwrites the whole earlier error, userInfo included.
void Error::set(Error* out, std::string domain, std::int64_t code, std::string description, Dictionary userInfo) {
    if (out) *out = Error(std::move(domain), code, std::move(description), std::move(userInfo));
}
