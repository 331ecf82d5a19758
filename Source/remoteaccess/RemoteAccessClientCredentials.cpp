/*
 * Keeps what a client needs to log in remotely: a token in the keychain, and cookies and counts of
 * rejected logins in process memory, which are lost on exit. Set-Cookie headers are first parsed
 * into cookies, and the save step then filters them before they replace the held ones. Rejected
 * logins are counted per host, and asking whether the threshold is reached uses the count up. One
 * mutex guards cookies and counts; the token calls do not take it.
 */
#include "remoteaccess/RemoteAccessClientCredentials.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "foundation/KeychainHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Keychain.h"

namespace {

// A repeated report raises a host's count in place, so the order of badLogins is that of first
// reports, not of the latest.
struct ClientCredentialState {
    std::mutex mutex;
    std::vector<HTTPCookie> cookies;
    std::vector<std::pair<std::string, std::size_t>> badLogins;  // oldest first
};

// Never deleted, so calls made while other statics are being destroyed still find a live mutex.
ClientCredentialState& clientCredentialState() {
    static ClientCredentialState* const state = new ClientCredentialState();
    return *state;
}

// Reading, saving and clearing share this query. A change to its service or account would leave a
// token stored earlier out of reach.
Dictionary clientTokenQuery() {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, RemoteAccessClientCredentials::tokenService},
                             {Keychain::attrAccount, RemoteAccessClientCredentials::tokenAccount}});
}

// Strips spaces and tabs at the ends only: " a b " becomes "a b", and blank text becomes empty.
std::string trimmedCookieText(std::string text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> RemoteAccessClientCredentials::clientAuthenticationToken() {
    std::optional<std::string> token = KeychainHelper::stringForQuery(clientTokenQuery());
    // An empty stored string counts as no token, so callers need not test for it.
    if (token && token->empty()) return std::nullopt;
    return token;
}

bool RemoteAccessClientCredentials::haveClientAuthenticationToken() { return clientAuthenticationToken().has_value(); }

void RemoteAccessClientCredentials::saveClientAuthenticationToken(const std::string& token) {
    // An empty token is refused and the stored one stays; removal goes through
    // clearClientAuthenticationToken.
    if (token.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "saveClientAuthenticationToken: missing auth token");
        return;
    }
    if (haveClientAuthenticationToken()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "saveClientAuthenticationToken: overwriting existing token");
    }
    // Logs the length only, which keeps the token itself out of the log.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "saveClientAuthenticationToken: saving token (%lu characters)", token.size());
    KeychainHelper::setString(token, clientTokenQuery());
}

void RemoteAccessClientCredentials::clearClientAuthenticationToken() { Keychain::shared().deleteItems(clientTokenQuery()); }

std::vector<HTTPCookie> RemoteAccessClientCredentials::clientAuthenticationCookies() {
    ClientCredentialState& state = clientCredentialState();
    std::lock_guard lock(state.mutex);
    return state.cookies;
}

void RemoteAccessClientCredentials::saveClientAuthenticationCookies(const std::vector<HTTPCookie>& cookies) {
    std::vector<HTTPCookie> kept;
    for (const HTTPCookie& cookie : cookies) {
        // The first maximumCookies matches are kept and later ones dropped.
        if (cookie.name == cookieName && !cookie.value.empty() && kept.size() < maximumCookies) kept.push_back(cookie);
    }
    // A reply without a usable cookie leaves the held ones in place instead of wiping them.
    if (kept.empty()) return;
    ClientCredentialState& state = clientCredentialState();
    std::lock_guard lock(state.mutex);
    state.cookies = std::move(kept);
}

void RemoteAccessClientCredentials::clearClientAuthenticationCookies() {
    ClientCredentialState& state = clientCredentialState();
    std::lock_guard lock(state.mutex);
    state.cookies.clear();
}

std::vector<HTTPCookie> RemoteAccessClientCredentials::cookiesFromSetCookieHeaders(const std::vector<std::string>& headerValues) {
    std::vector<HTTPCookie> cookies;
    for (const std::string& value : headerValues) {
        const std::string pair = value.substr(0, value.find(';'));
        // Split at the first equals sign, so the value may contain more: "sid=ab=c; Path=/" gives
        // "sid" and "ab=c".
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        HTTPCookie cookie{trimmedCookieText(pair.substr(0, equals)), trimmedCookieText(pair.substr(equals + 1))};
        // "=x" is dropped for want of a name. "sid=" passes with an empty value, which the save
        // step then filters out.
        if (!cookie.name.empty()) cookies.push_back(std::move(cookie));
    }
    return cookies;
}

void RemoteAccessClientCredentials::reportLoginBadRequestForHost(const std::string& identifier) {
    if (identifier.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "reportLoginBadRequestForHost: unable to track login errors");
        return;
    }
    ClientCredentialState& state = clientCredentialState();
    // Copied out under the lock so that the logging can happen after it is released.
    std::size_t count = 1;
    {
        std::lock_guard lock(state.mutex);
        auto counted = std::find_if(state.badLogins.begin(), state.badLogins.end(), [&](const auto& entry) { return entry.first == identifier; });
        if (counted != state.badLogins.end()) {
            count = ++counted->second;
        } else {
            // When the table is full, the host first reported longest ago makes room; if it fails
            // again, it starts from 1.
            if (state.badLogins.size() >= maximumCountedHosts) state.badLogins.erase(state.badLogins.begin());
            state.badLogins.emplace_back(identifier, 1);
        }
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "reportLoginBadRequestForHost: %@ %@", identifier, std::to_string(count));
}

bool RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost(const std::string& identifier) {
    if (identifier.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "loginBadRequestThresholdReachedForHost: unable to track login errors");
        // A host that cannot be tracked is treated as having reached the threshold.
        return true;
    }
    ClientCredentialState& state = clientCredentialState();
    std::lock_guard lock(state.mutex);
    auto counted = std::find_if(state.badLogins.begin(), state.badLogins.end(), [&](const auto& entry) { return entry.first == identifier; });
    if (counted == state.badLogins.end() || counted->second < loginBadRequestThreshold) return false;
    // The count is used up by a true answer: asking again returns false until
    // loginBadRequestThreshold new reports have come in.
    state.badLogins.erase(counted);
    return true;
}
