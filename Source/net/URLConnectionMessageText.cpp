// URLConnection's operations on raw HTTP text, shared with the device connections that read HTTP
// replies from their own sockets.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/DataHelpers.h"
#include "foundation/StringParsing.h"
#include "net/HTTPText.h"
#include "net/URLConnection.h"

std::optional<HTTPHeadSplit> URLConnection::splitRangeFromData(const Bytes& data, std::size_t from) {
    // Whichever blank line comes first ends the head: a body may well hold the other kind.
    const std::uint8_t* const bytes = data.data();
    const std::size_t size = data.size();
    for (std::size_t i = from; i + 1 < size;) {
        const void* found = std::memchr(bytes + i, '\n', size - i - 1);
        if (!found) break;
        const std::size_t lf = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
        if (bytes[lf + 1] == '\n') return HTTPHeadSplit{lf, 2};
        if (lf >= 1 && bytes[lf - 1] == '\r' && lf + 2 < size && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') {
            return HTTPHeadSplit{lf - 1, 4};
        }
        i = lf + 1;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> URLConnection::splitHeadersFromHeadersData(const Bytes& data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (text.empty()) return std::nullopt;
    const std::string_view lineEnd = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::vector<std::string_view> lines = componentsSeparatedByString(text, lineEnd);
    return std::vector<std::string>(lines.begin(), lines.end());
}

std::int64_t URLConnection::statusCodeFromStatusHeader(std::string_view statusLine) {
    const std::vector<std::string_view> parts = componentsSeparatedByString(statusLine, " ");
    if (parts.size() < 2) return -1;
    std::string_view word = parts[1];
    while (!word.empty() && isHTTPWhitespace(word.front())) word.remove_prefix(1);
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; digits < word.size() && std::isdigit(static_cast<unsigned char>(word[digits])); ++digits) {
        if (value > (INT64_MAX - 9) / 10) return -1;
        value = value * 10 + (word[digits] - '0');
    }
    if (digits == 0) return -1;
    return negative && value != 0 ? -1 : value;
}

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

std::string URLConnection::headersStringFromHeadersDictionary(const Dictionary& headers) {
    std::string text;
    for (const auto& [name, value] : headers) text.append(stringWithFormat("%@: %@\n", name, value));
    text.append("\n");
    return text;
}

std::optional<Bytes> URLConnection::headersDataFromResultData(const Bytes& data, bool* outIsGzipEncoding,
                                                              bool* outIsImageType) {
    if (outIsGzipEncoding) *outIsGzipEncoding = false;
    if (outIsImageType) *outIsImageType = false;
    if (data.empty()) return std::nullopt;
    const std::optional<HTTPHeadSplit> split = splitRangeFromData(data);
    if (!split) return std::nullopt;
    Bytes head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(split->bodyStart()));
    if (auto lines = splitHeadersFromHeadersData(head)) {
        for (const std::string& line : *lines) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string_view name = trimmedHTTPWhitespace(std::string_view(line).substr(0, colon));
            const std::string_view value = trimmedHTTPWhitespace(std::string_view(line).substr(colon + 1));
            if (outIsGzipEncoding && equalsIgnoringASCIICase(name, "Content-Encoding") &&
                containsIgnoringASCIICase(value, "gzip")) {
                *outIsGzipEncoding = true;
            }
            if (outIsImageType && containsIgnoringASCIICase(name, "Content-Type") &&
                containsIgnoringASCIICase(value, "image/")) {
                *outIsImageType = true;
            }
        }
    }
    return head;
}

std::optional<Bytes> URLConnection::bodyDataFromResultData(const Bytes& data) {
    const std::optional<HTTPHeadSplit> split = splitRangeFromData(data);
    if (!split) return std::nullopt;
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(split->bodyStart()), data.end());
}

std::optional<std::string> URLConnection::bodyStringFromResultString(std::string_view text) {
    const std::optional<Bytes> body = bodyDataFromResultData(bytesFromString(text));
    if (!body) return std::nullopt;
    return utf8String(*body);
}

std::optional<std::string> URLConnection::hasRedirectURL(const Dictionary& headers) {
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringASCIICase(name, "Location")) return value.asString();
    }
    return std::nullopt;
}

std::optional<std::string> URLConnection::hasFoundLocation(const Dictionary& headers) { return hasRedirectURL(headers); }
