#pragma once
// HTTPMessage: an HTTP/1.1 request that writes itself as bytes. The HTTP client and the device
// connections that speak HTTP over their own sockets build their requests with it.
//
//   auto message = HTTPMessage::httpRequestWithMethod("GET", *URL::URLWithString("http://h:8080/a?b=1"));
//   message->headers().setObject("*/*", "Accept");
//   message->setBody(bytesFromString("x=1"));
//   std::optional<Bytes> bytes = message->serialize();
//     -> "GET /a?b=1 HTTP/1.1\r\nAccept: */*\r\n\r\nx=1"
//
// Parts
//   method()    the request method ("GET")
//   url()       the request target of the request line: a path with its query, not a full URL
//   headers()   exact-case names, one value per name, written in the dictionary's order
//   body()      optional bytes written after the head
//
// Refused input
//   serialize() gives nothing (and logs which part is at fault, never its value) when the method,
//   the target, a header name or a header value holds CR, LF or NUL, or a header name is empty or
//   holds a colon, a space or a tab: such a text would end the line early and let a value smuggle
//   in headers or a second request.
//
// A message is a plain value owned by its user; it is not shared between threads.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class URL;

class HTTPMessage {
public:
    // Nothing when either text is empty.
    static std::optional<HTTPMessage> httpRequestWithMethod(std::string_view method, std::string_view urlString);
    // The target is the URL's text after its authority ("/" when nothing follows it); nothing when
    // the URL has no "//" authority or an empty one.
    static std::optional<HTTPMessage> httpRequestWithMethod(std::string_view method, const URL& url);

    const std::string& method() const { return method_; }
    void setMethod(std::string method) { method_ = std::move(method); }
    const std::string& url() const { return url_; }
    void setUrl(std::string url) { url_ = std::move(url); }
    MutableDictionary& headers() { return headers_; }
    const Dictionary& headers() const { return headers_; }
    const std::optional<Bytes>& body() const { return body_; }
    void setBody(std::optional<Bytes> body) { body_ = std::move(body); }

    std::optional<Bytes> serialize() const;

private:
    HTTPMessage(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

    std::string method_;
    std::string url_;
    MutableDictionary headers_ = MutableDictionary::make();
    std::optional<Bytes> body_;
};
