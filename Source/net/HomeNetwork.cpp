#include "net/HomeNetwork.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "net/HTTPText.h"
#include "net/URL.h"

namespace {

bool isHomeIPv4(const std::uint8_t* a) {
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

std::string ownHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

bool HomeNetwork::isHomeAddressLiteral(std::string_view host) {
    const std::string text(host);  // inet_pton reads up to the terminator: all of the text
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return isHomeIPv4(bytes);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, loopback, 16) == 0) return true;
    if (std::memcmp(bytes, mapped, 12) == 0) return isHomeIPv4(bytes + 12);
    return (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) || (bytes[0] & 0xFE) == 0xFC;
}

bool HomeNetwork::isHomeName(std::string_view host) {
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find('\0') != std::string_view::npos) return false;
    if (equalsIgnoringASCIICase(name, "localhost") || hasSuffixIgnoringASCIICase(name, ".local")) return true;
    const std::string own = ownHostName();
    return !own.empty() && (equalsIgnoringASCIICase(name, own) || equalsIgnoringASCIICase(name, own + ".local"));
}

bool HomeNetwork::isHomeHost(std::string_view host) { return isHomeAddressLiteral(host) || isHomeName(host); }

bool HomeNetwork::isHomeNetworkURL(std::string_view text) {
    const std::optional<URL> url = URL::URLWithString(text);
    if (!url || !url->hasAuthority()) return false;
    if (!equalsIgnoringASCIICase(url->scheme(), "http") && !equalsIgnoringASCIICase(url->scheme(), "https")) return false;
    const std::string& host = url->encodedHost();
    return !host.empty() && host.find('%') == std::string::npos && isHomeHost(host);
}
