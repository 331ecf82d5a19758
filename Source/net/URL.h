#pragma once
// URL: an absolute URL (RFC 3986), parsed once and read by its parts. The hub's stand-in for the
// platform's URL object, as far as HTTP requests need one.
//
// Making one
//   auto url = URL::URLWithString("https://user:pw@example.com:8443/a/b?c=1#f");
//   Nothing for a text that is not an absolute URL: no scheme, characters that must be escaped
//   (a space, a quote, a control character), a malformed authority, a port beyond 65535.
//   URL::URLWithString("../c?d", base) resolves a reference against a base URL (RFC 3986, 5.2).
//
// Reading
//   absoluteString()      the text as given
//   scheme()              "https" (as written)
//   host()                "example.com"; an IPv6 literal without its brackets ("::1"); percent
//                         escapes decoded; empty when the URL has no authority
//   encodedHost()         the host as written, escapes kept ("%31.example" stays so)
//   port()                8443; nothing when the URL names none
//   user(), password()    decoded; nothing when absent
//   resourceSpecifier()   everything after "scheme:" ("//user:pw@example.com:8443/a/b?c=1#f")
//   path(), query()       as written (still escaped); query() is nothing without a "?"
//   hasAuthority()        the text after "scheme:" begins with "//"
//
// Values are immutable and may be copied and read from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class URL {
public:
    static std::optional<URL> URLWithString(std::string_view text);
    static std::optional<URL> URLWithString(std::string_view reference, const URL& base);

    const std::string& absoluteString() const { return absoluteString_; }
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    const std::string& encodedHost() const { return encodedHost_; }
    std::optional<std::uint16_t> port() const { return port_; }
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    std::string_view resourceSpecifier() const;
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    bool hasAuthority() const { return hasAuthority_; }
    // The host's address family as written: an IPv6 literal ("[::1]") or anything else.
    bool hostIsIPv6Literal() const { return hostIsIPv6Literal_; }

    friend bool operator==(const URL& a, const URL& b) { return a.absoluteString_ == b.absoluteString_; }

private:
    URL() = default;

    std::string absoluteString_;
    std::string scheme_;
    std::string host_;
    std::string encodedHost_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::string path_;
    std::optional<std::string> query_;
    bool hasAuthority_ = false;
    bool hostIsIPv6Literal_ = false;
};
