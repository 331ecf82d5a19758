/*
 * Pairs the newest OpenSSL error code with its text in an Error whose domain uses KeychainHelper's
 * prefix.
 */
#include "foundation/OpenSSLError.h"

#include <openssl/err.h>

#include <array>
#include <string>

#include "foundation/KeychainHelper.h"
#include "platform/Utf16.h"

std::optional<Error> lastOpenSSLError() {
    const unsigned long code = ERR_peek_last_error();
    std::array<char, 4096> text{};
    // Cuts the text to fit the buffer and ends it with a zero.
    ERR_error_string_n(code, text.data(), text.size());
    const std::string description(text.data());
    if (!isValidUtf8(description)) return std::nullopt;
    return Error(std::string(KeychainHelper::identifierPrefix) + ".error", static_cast<std::int64_t>(code), description);
}
