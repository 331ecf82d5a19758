// URLConnection's operations on raw HTTP text, shared with the device connections that read HTTP
// replies from their own sockets.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/DataHelpers.h"
#include "foundation/StringParsing.h"
#include "net/HTTPText.h"
#include "net/URLConnection.h"

Dictionary URLConnection::headersFromHeadersArray(const std::vector<std::string>& lines) {
    MutableDictionary headers = MutableDictionary::make();
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = trimmedHTTPWhitespace(std::string_view(line).substr(0, colon));
        const std::string_view value = trimmedHTTPWhitespace(std::string_view(line).substr(colon + 1));
        if (!name.empty() && !value.empty()) headers.setObject(std::string(value), name);
    }
    return headers.copy();
}

// Headers keep the case they arrived in, hence the scan instead of a key lookup. The status code
// is not looked at here.
std::optional<std::string> URLConnection::hasRedirectURL(const Dictionary& headers) {
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringASCIICase(name, "Location")) return value.asString();
    }
    return std::nullopt;
}

std::optional<std::string> URLConnection::hasFoundLocation(const Dictionary& headers) { return hasRedirectURL(headers); }
