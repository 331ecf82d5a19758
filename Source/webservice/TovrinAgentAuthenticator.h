#pragma once
// TovrinAgentAuthenticator: the handset authenticator held by the web service, as far as the web
// service's gate uses it: the authentication cookies "ra" that the hub hands out at login, and the
// resets that a change of the remote-access agent record calls for. Pairing belongs to the sync
// subsystem and is not here; this object keeps no pending pairings, so clearing them does nothing.
//
//   HTTPCookie cookie = authenticator.authenticationCookieForServerURL(url);   // remembered
//   authenticator.haveValidAuthenticationCookie(request->cookies());          // true for it
//   authenticator.clearAuthenticationCookies();                               // every handset logs in again
//
// Thread-safe: one lock guards the remembered values.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/URLRequest.h"

class TovrinWebService;

class TovrinAgentAuthenticator {
public:
    static constexpr const char* cookieName = "ra";

    static std::unique_ptr<TovrinAgentAuthenticator> authenticatorWithWebService(TovrinWebService* webService);

    // True when one of the cookies is named "ra" and carries a value this authenticator handed out.
    bool haveValidAuthenticationCookie(const std::vector<HTTPCookie>& cookies);
    // A new cookie "ra" with 32 lower-case hexadecimal digits (16 random bytes), remembered;
    // nothing when no random bytes can be had.
    std::optional<HTTPCookie> authenticationCookieForServerURL(const std::optional<std::string>& url);
    void clearAuthenticationCookies();
    void clearPendingPairingTransactions();

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> cookieValues_;
};
