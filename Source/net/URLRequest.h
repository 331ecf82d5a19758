#pragma once
// URLRequest: what the HTTP client (URLConnection) sends: a URL, a method, header fields, a body,
// and the cache policy and time-out interval that callers pass around with it. The hub's stand-in
// for the platform's URL request, with the hub's own builders on top.
//
// Making one
//   auto request = URLRequest::mutableURLRequestFromStringURL("http://10.0.0.5/status");   // GET
//   auto raw = URLRequest::mutableURLRequestFromStringRequest("POST http://h/x\nA: b\n\nbody");
//   URLRequest manual(*URL::URLWithString("https://example.com/"));
//   manual.setHTTPMethod("PUT");
//   manual.setValue("text/plain", "Content-Type");
//   Every builder gives nothing when its input fails its checks (an unparsable URL, a missing host,
//   a method it does not know, a head line without a colon).
//
// Header fields
//   Names compare without regard to case, as HTTP says: setValue replaces the value of a field of
//   the same name in any case (the first spelling is kept), addValue joins a second value with
//   ",". allHTTPHeaderFields() lists them in the order they were first set.
//
// Text forms
//   absoluteString()       "METHOD url" then "\nName: value" per field in ascending name order,
//                          without Host and User-Agent: the text handsets relay and the file cache
//                          keys on (mutableURLRequestFromStringRequest reads it back). It holds
//                          credentials, so it is never logged: loggingDescription() is the same
//                          text with secrets masked (HTTPTraceMasking.h).
//
// Object store and home graph
//   The object-store requests are signed with its signature version 2 (URLConnection's
//   generateAmazonS3HeaderValueFromMethod) and sent to amazonS3Host() (default
//   "s3.amazonaws.com"); uploads go to the bucket's own host "<bucket>.<store host>". The
//   request-sync call goes to googleHomeGraphHost() (default "homegraph.googleapis.com"). Both
//   hosts are settings of the process, so that tests and other deployments can point them
//   elsewhere.
//
// Redirects
//   The client never follows a redirect itself. A caller that does builds the next request with
//   requestForRedirectToLocation(), which drops Authorization, Proxy-Authorization and Cookie
//   when the new URL leaves the origin (scheme, host and port) of the request.
//
// A request is a plain value: copy it freely; it is not shared between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/URL.h"
#include "platform/Value.h"

// The platform's cache policies, numbered as there (callers pass the numbers around).
enum class URLRequestCachePolicy : unsigned {
    UseProtocolCachePolicy = 0,
    ReloadIgnoringLocalCacheData = 1,
    ReturnCacheDataElseLoad = 2,
    ReturnCacheDataDontLoad = 3,
};

struct HTTPCookie {
    std::string name;
    std::string value;
};

class URLRequest {
public:
    static constexpr double defaultTimeoutInterval = 60.0;

    URLRequest() = default;  // without a URL: no connection accepts it
    explicit URLRequest(URL url, URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                        double timeoutInterval = defaultTimeoutInterval);

    // --- The request ---
    const std::optional<URL>& url() const { return url_; }
    void setURL(URL url) { url_ = std::move(url); }
    const std::string& HTTPMethod() const { return method_; }  // "GET" unless set
    void setHTTPMethod(std::string method) { method_ = std::move(method); }
    const Bytes& HTTPBody() const { return body_; }
    void setHTTPBody(Bytes body) { body_ = std::move(body); }
    URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(URLRequestCachePolicy cachePolicy) { cachePolicy_ = cachePolicy; }
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

    // --- Header fields ---
    Dictionary allHTTPHeaderFields() const;
    const std::vector<std::pair<std::string, std::string>>& headerFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
    void setValue(std::string_view value, std::string_view field);
    void addValue(std::string_view value, std::string_view field);
    void removeValueForHTTPHeaderField(std::string_view field);

    // --- Reading (what the client and the logs need) ---
    bool sslEnabled() const;
    std::optional<std::string> absoluteString() const;
    std::string loggingDescription() const;

    // --- Builders ---
    static std::optional<URLRequest> mutableURLRequestFromStringURL(std::string_view urlString,
                                                                    URLRequestCachePolicy cachePolicy);
    static std::optional<URLRequest> mutableURLRequestFromStringURL(std::string_view urlString);
    static std::optional<URLRequest> mutableURLRequestFromStringRequest(std::string_view requestString,
                                                                        URLRequestCachePolicy cachePolicy);
    static std::optional<URLRequest> mutableURLRequestFromStringRequest(std::string_view requestString);

    static std::optional<URLRequest> mutableURLRequestForListFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                                std::string_view ak, std::string_view sk);
    static std::optional<URLRequest> mutableURLRequestForListFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                                std::string_view nextMarker,
                                                                                std::string_view ak, std::string_view sk);
    static std::optional<URLRequest> mutableURLRequestForMetadataFromAmazonS3Bucket(std::string_view bucket,
                                                                                    std::string_view path,
                                                                                    std::string_view ak, std::string_view sk);
    static std::optional<URLRequest> mutableURLRequestForFileFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                                std::string_view ak, std::string_view sk);
    static std::optional<URLRequest> mutableURLRequestForPutFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                               const Bytes& data, std::string_view contentType,
                                                                               std::string_view ak, std::string_view sk);
    static std::optional<URLRequest> mutableURLRequestFromAmazonS3WithMethod(std::string_view method, std::string_view bucket,
                                                                             std::string_view path, const Bytes& data,
                                                                             std::string_view contentType,
                                                                             std::string_view ak, std::string_view sk);
    static std::optional<URLRequest> mutableURLRequestForPostFromGoogleHomeGraphRequestSyncForAgentUserID(
        std::string_view agentUserID, std::string_view ak);

    // Sets "Cookie" to the name=value pairs joined by "; ", replacing an earlier value.
    void addNSHTTPCookies(const std::vector<HTTPCookie>& cookies);
    // Sets "Authorization: Basic ..." when both are given (empty texts count as given).
    void basicAuthWithUsername(const std::optional<std::string>& username, const std::optional<std::string>& password);

    // The request for a redirect's Location (absolute or relative to this request's URL); nothing
    // when it cannot be read as a URL.
    std::optional<URLRequest> requestForRedirectToLocation(std::string_view location) const;

    // --- Service hosts (settings of the process; any thread) ---
    static std::string amazonS3Host();
    static void setAmazonS3Host(std::string host);
    static std::string googleHomeGraphHost();
    static void setGoogleHomeGraphHost(std::string host);

private:
    std::optional<URL> url_;
    std::string method_ = "GET";
    std::vector<std::pair<std::string, std::string>> headers_;
    Bytes body_;
    URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
    double timeoutInterval_ = defaultTimeoutInterval;
};
