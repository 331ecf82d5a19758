/*
 * Builds a request from a method and a target and turns it into bytes. The URL overload cuts out
 * the target and passes it to the text overload, which refuses empty texts. The setters check
 * nothing, so the format checks run in serialize(), on each call. It adds no header itself: Host
 * or Content-Length goes out only if the caller set it.
 */
#include "net/HTTPMessage.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "net/URL.h"

std::optional<HTTPMessage> HTTPMessage::httpRequestWithMethod(std::string_view method, std::string_view urlString) {
    if (method.empty() || urlString.empty()) return std::nullopt;
    return HTTPMessage(std::string(method), std::string(urlString));
}

std::optional<HTTPMessage> HTTPMessage::httpRequestWithMethod(std::string_view method, const URL& url) {
    std::string_view specifier = url.resourceSpecifier();
    if (specifier.substr(0, 2) != "//") return std::nullopt;
    specifier.remove_prefix(2);
    // For "//h:8080/a?b=1" the slash is found at 6, giving authority "h:8080" and target "/a?b=1".
    // With no slash, substr(0, npos) takes the whole rest as authority.
    const std::size_t slash = specifier.find('/');
    const std::string_view authority = specifier.substr(0, slash);
    if (authority.empty()) return std::nullopt;
    const std::string_view target = slash == std::string_view::npos ? std::string_view("/") : specifier.substr(slash);
    return httpRequestWithMethod(method, target);
}

namespace {

bool isValidHeaderName(std::string_view name) {
    return !name.empty() && !hasLineBreak(name) && name.find_first_of(": \t") == std::string_view::npos;
}

}  // namespace

std::optional<Bytes> HTTPMessage::serialize() const {
    // Spaces separate the three parts of the request line, so one inside the method would shift
    // the target.
    if (hasLineBreak(method_) || method_.find(' ') != std::string::npos) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "HTTPMessage: error: invalid request method");
        return std::nullopt;
    }
    if (hasLineBreak(url_) || url_.find(' ') != std::string::npos) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "HTTPMessage: error: invalid request target");
        return std::nullopt;
    }

    std::string head;
    head.reserve(256);
    head.append(method_).append(" ").append(url_).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : headers_) {
        // Values that aren't strings are written as their description, which then passes the same
        // line break check.
        const std::string text = value.isString() ? *value.stringPointer() : value.description();
        if (!isValidHeaderName(name)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "HTTPMessage: error: invalid header name");
            return std::nullopt;
        }
        if (hasLineBreak(text)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "HTTPMessage: error: line break in the value of header \"%@\"", name);
            return std::nullopt;
        }
        head.append(name).append(": ").append(text).append("\r\n");
    }
    head.append("\r\n");

    Bytes bytes(head.begin(), head.end());
    // The body is copied unchecked, since it may hold any bytes.
    if (body_) bytes.insert(bytes.end(), body_->begin(), body_->end());
    return bytes;
}
