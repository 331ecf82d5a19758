#pragma once
// RemoteAccessClientCredentials: what this node keeps to reach its hub as a paired client.
//
//   RemoteAccessClientCredentials::saveClientAuthenticationToken("tok")   the hub's token from pairing
//   RemoteAccessClientCredentials::clientAuthenticationToken()           nothing until one is saved
//   RemoteAccessClientCredentials::saveClientAuthenticationCookies(cookies)   the "ra" cookies of a login
//   RemoteAccessClientCredentials::clientAuthenticationCookies()         what a request to the hub carries
//   RemoteAccessClientCredentials::reportLoginBadRequestForHost("PHONE-1")   a login the hub refused (400)
//   RemoteAccessClientCredentials::loginBadRequestThresholdReachedForHost("PHONE-1")   11 or more: true,
//       and the count starts again
//
// The token is a secret: it lives in the keychain (mode 0600), never in the user defaults or the
// configuration, and no log line shows any of it. The cookies live in memory only, at most
// maximumCookies of them (a hub hands out one per login). The bad-login counts are kept for at most
// maximumCountedHosts identifiers; the oldest is forgotten first.
//
// Threads: any; one lock, no callbacks.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/URLRequest.h"

class RemoteAccessClientCredentials {
public:
    static constexpr const char* cookieName = "ra";
    static constexpr const char* tokenService = "com.tovrin.remoteaccess.client";
    static constexpr const char* tokenAccount = "cat";
    static constexpr std::size_t loginBadRequestThreshold = 11;
    static constexpr std::size_t maximumCookies = 4;
    static constexpr std::size_t maximumCountedHosts = 16;

    static std::optional<std::string> clientAuthenticationToken();
    static bool haveClientAuthenticationToken();
    static void saveClientAuthenticationToken(const std::string& token);
    static void clearClientAuthenticationToken();

    static std::vector<HTTPCookie> clientAuthenticationCookies();
    // Only cookies named "ra" are kept; they replace the ones kept before.
    static void saveClientAuthenticationCookies(const std::vector<HTTPCookie>& cookies);
    static void clearClientAuthenticationCookies();
    // The "name=value" cookies of "Set-Cookie" header values (attributes dropped).
    static std::vector<HTTPCookie> cookiesFromSetCookieHeaders(const std::vector<std::string>& headerValues);

    static void reportLoginBadRequestForHost(const std::string& identifier);
    static bool loginBadRequestThresholdReachedForHost(const std::string& identifier);
};
