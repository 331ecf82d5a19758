#include "webservice/TovrinAgentAuthenticator.h"

#include <openssl/crypto.h>

#include "foundation/DataHelpers.h"

std::unique_ptr<TovrinAgentAuthenticator> TovrinAgentAuthenticator::authenticatorWithWebService(TovrinWebService*) {
    return std::make_unique<TovrinAgentAuthenticator>();
}

bool TovrinAgentAuthenticator::haveValidAuthenticationCookie(const std::vector<HTTPCookie>& cookies) {
    std::lock_guard lock(mutex_);
    for (const HTTPCookie& cookie : cookies) {
        if (cookie.name != cookieName || cookie.value.empty()) continue;
        // Compared in constant time, so that the answer's timing tells nothing of a remembered value.
        for (const std::string& value : cookieValues_) {
            if (value.size() == cookie.value.size() && CRYPTO_memcmp(value.data(), cookie.value.data(), value.size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

std::optional<HTTPCookie> TovrinAgentAuthenticator::authenticationCookieForServerURL(const std::optional<std::string>&) {
    const auto random = randomDataWithLength(16);
    if (!random) return std::nullopt;
    HTTPCookie cookie{cookieName, hexString(*random)};
    std::lock_guard lock(mutex_);
    cookieValues_.insert(cookie.value);
    return cookie;
}

void TovrinAgentAuthenticator::clearAuthenticationCookies() {
    std::lock_guard lock(mutex_);
    cookieValues_.clear();
}

void TovrinAgentAuthenticator::clearPendingPairingTransactions() {}
