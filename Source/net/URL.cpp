#include "net/URL.h"

#include <algorithm>

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace urls = boost::urls;

namespace {

// Boost.URL 1.81 reads the leading dotted quad of a name ("127.0.0.1.example.com") as an IPv4 host
// and the rest of the name as the path. After an authority the path is empty or begins with "/",
// so a path that begins otherwise shows the cut.
bool hostIsCutShort(const urls::url_view& view) {
    const std::string_view path = view.encoded_path();
    return view.has_authority() && !path.empty() && path.front() != '/';
}

// The whole name such a host was cut from, and the URL read again with a stand-in for it.
struct WholeHost {
    std::string encoded;
    std::string decoded;
    std::string standInText;
};

std::optional<WholeHost> wholeHostOf(std::string_view text, const urls::url_view& view) {
    const std::size_t begin = static_cast<std::size_t>(view.encoded_host().data() - text.data());
    const std::size_t end = std::min(text.find_first_of(":/?#", begin), text.size());
    const std::string_view name = text.substr(begin, end - begin);
    const auto regName = urls::grammar::parse(name, urls::pct_encoded_rule(urls::unreserved_chars + urls::sub_delim_chars));
    if (!regName) return std::nullopt;
    const urls::decode_view decoded = **regName;
    return WholeHost{std::string(name), std::string(decoded.begin(), decoded.end()),
                     std::string(text.substr(0, begin)) + "h" + std::string(text.substr(end))};
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    std::optional<WholeHost> wholeHost;
    if (hostIsCutShort(*parsed)) {
        wholeHost = wholeHostOf(text, *parsed);
        if (!wholeHost) return std::nullopt;
        parsed = urls::parse_uri(wholeHost->standInText);
        if (!parsed || hostIsCutShort(*parsed)) return std::nullopt;
    }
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
    url.host_ = wholeHost ? wholeHost->decoded : std::string(view.host_address());
    url.encodedHost_ = wholeHost ? wholeHost->encoded : std::string(view.encoded_host_address());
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
    // Resolving against a cut host would join the wrong parts; such names are left unresolved.
    if (hostIsCutShort(*parsedBase) || hostIsCutShort(*parsedReference)) return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(*parsedBase, *parsedReference, resolved)) return std::nullopt;
    return URLWithString(resolved.buffer());
}
