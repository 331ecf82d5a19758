#include "net/URL.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace urls = boost::urls;

std::optional<URL> URL::URLWithString(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const urls::url_view& view = *parsed;

    URL url;
    if (view.has_port() && !view.port().empty()) {
        const std::string_view port = view.port();
        // port_number() wraps silently; a port must fit 16 bits.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
        url.port_ = static_cast<std::uint16_t>(value);
    }
    url.absoluteString_ = std::string(text);
    url.scheme_ = std::string(view.scheme());
    url.hasAuthority_ = view.has_authority();
    url.host_ = view.host_address();
    url.hostIsIPv6Literal_ = view.host_type() == urls::host_type::ipv6;
    if (view.has_userinfo()) {
        url.user_ = view.user();
        if (view.has_password()) url.password_ = view.password();
    }
    url.path_ = std::string(view.encoded_path());
    if (view.has_query()) url.query_ = std::string(view.encoded_query());
    return url;
}

std::string_view URL::resourceSpecifier() const {
    return std::string_view(absoluteString_).substr(scheme_.size() + 1);
}

std::optional<URL> URL::URLWithString(std::string_view reference, const URL& base) {
    auto parsedBase = urls::parse_uri(base.absoluteString());
    auto parsedReference = urls::parse_uri_reference(reference);
    if (!parsedBase || !parsedReference) return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(*parsedBase, *parsedReference, resolved)) return std::nullopt;
    return URLWithString(resolved.buffer());
}
