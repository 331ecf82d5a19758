// URLRequest's builders: requests from URL texts and raw request texts, signed object-store
// requests and the home-graph request-sync call.

#include "foundation/DateHelpers.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringParsing.h"
#include "net/HTTPText.h"
#include "net/URLConnection.h"
#include "net/URLConnectionHost.h"
#include "net/URLRequest.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"

namespace {

bool hasHTTPScheme(std::string_view text) {
    return hasPrefixIgnoringASCIICase(text, "http://") || hasPrefixIgnoringASCIICase(text, "https://");
}

// "host:port" as a Host field writes it; an IPv6 literal keeps its brackets.
std::string hostField(const URL& url, unsigned port) {
    // The port is written even when it is the scheme's default: "example.com" over http gives
    // "example.com:80".
    return url.hostIsIPv6Literal() ? stringWithFormat("[%@]:%u", url.host(), port) : stringWithFormat("%@:%u", url.host(), port);
}

}  // namespace

// The scheme is tested on the text before parsing and the host afterwards, so a result has an http
// or https URL with a host; otherwise nothing comes back.
std::optional<URLRequest> URLRequest::mutableURLRequestFromStringURL(std::string_view urlString,
                                                                     URLRequestCachePolicy cachePolicy) {
    if (urlString.empty() || !hasHTTPScheme(urlString)) return std::nullopt;
    std::optional<URL> url = URL::URLWithString(urlString);
    if (!url || url->host().empty()) return std::nullopt;
    URLRequest request(std::move(*url), cachePolicy, defaultTimeoutInterval);
    request.setValue(URLConnectionHost::current().userAgentFull(), "User-Agent");
    return request;
}

std::optional<URLRequest> URLRequest::mutableURLRequestFromStringURL(std::string_view urlString) {
    return mutableURLRequestFromStringURL(urlString, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
}

// Splits the text into request line, fields and body, and fills in default fields last, so that
// what the text says wins over a default. A malformed request line or field gives nothing rather
// than a partly filled request.
std::optional<URLRequest> URLRequest::mutableURLRequestFromStringRequest(std::string_view requestString,
                                                                         URLRequestCachePolicy /*cachePolicy*/) {
    // The line ending is decided once for the whole text: a single CRLF anywhere makes CRLF the
    // separator of the head's lines and of the empty line that ends the head.
    const bool crlf = requestString.find("\r\n") != std::string_view::npos;
    const std::string_view lineEnd = crlf ? "\r\n" : "\n";
    const std::string_view emptyLine = crlf ? "\r\n\r\n" : "\n\n";

    const std::size_t headEnd = requestString.find(emptyLine);
    const std::string_view head = requestString.substr(0, headEnd);
    const std::string_view bodyText =
        headEnd == std::string_view::npos ? std::string_view() : requestString.substr(headEnd + emptyLine.size());
    const std::vector<std::string_view> lines = componentsSeparatedByString(head, lineEnd);

    // Request line: "METHOD target [HTTP/x]" or a bare target (a GET).
    const std::string_view requestLine = lines.front();
    std::string method = "GET";
    std::string_view target = requestLine;
    if (const std::size_t space = requestLine.find(' '); space != std::string_view::npos) {
        method = std::string(requestLine.substr(0, space));
        // The comparison is case-sensitive, so "get" is refused. So is a bare target followed by a
        // version, since the URL before the space is then taken for the method.
        if (method != "DELETE" && method != "GET" && method != "HEAD" && method != "POST" && method != "PUT") return std::nullopt;
        target = requestLine.substr(space + 1);
    }
    // Only an absolute URL is accepted: a target such as "/index.html" is refused even if a Host
    // field follows.
    if (!hasHTTPScheme(target)) return std::nullopt;
    if (const std::size_t version = target.find(" HTTP/"); version != std::string_view::npos) target = target.substr(0, version);

    std::optional<URL> url = URL::URLWithString(target);
    if (!url) return std::nullopt;
    const std::optional<std::string> username = url->user();
    const std::optional<std::string> password = url->password();
    if (username || password) {
        std::string withoutUserInfo(target);
        const std::size_t authority = withoutUserInfo.find("://") + 3;
        withoutUserInfo.erase(authority, withoutUserInfo.find('@', authority) + 1 - authority);
        url = URL::URLWithString(withoutUserInfo);
        if (!url) return std::nullopt;
    }
    if (url->host().empty()) return std::nullopt;

    // The URL is copied, not moved, because its port and host are still needed for the Host field.
    URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, defaultTimeoutInterval);
    request.setHTTPMethod(method);
    if (username.value_or("").size() + password.value_or("").size() > 0) {
        request.basicAuthWithUsername(username.value_or(""), password.value_or(""));
    }

    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Only the first colon separates, so "Host: h:8080" keeps "h:8080" as its value.
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = trimmedHTTPWhitespace(lines[i].substr(0, colon));
        const std::string_view value = trimmedHTTPWhitespace(lines[i].substr(colon + 1));
        if (!name.empty() && !value.empty()) request.addValue(value, name);
    }

    if (!bodyText.empty()) {
        std::string body(bodyText);
        // Bare line feeds become CRLF only when the body has no CRLF yet, since an existing pair
        // would otherwise get a second carriage return. "a=1\nb=2", 7 bytes, becomes "a=1\r\nb=2",
        // 8 bytes.
        if (body.find('\n') != std::string::npos && body.find("\r\n") == std::string::npos) {
            std::string converted;
            for (char c : body) {
                if (c == '\n') converted.push_back('\r');
                converted.push_back(c);
            }
            body = std::move(converted);
        }
        request.setHTTPBody(bytesFromString(body));
    }

    auto addWhenAbsent = [&](std::string_view field, const std::string& value) {
        if (!request.valueForHTTPHeaderField(field)) request.setValue(value, field);
    };
    addWhenAbsent("Accept", "*/*");
    addWhenAbsent("Accept-Encoding", "gzip");
    addWhenAbsent("Accept-Language", "en-us");
    addWhenAbsent("Connection", "close");
    if (!bodyText.empty()) {
        // Measured on the request's body after the line-feed conversion, so the added carriage
        // returns are counted.
        addWhenAbsent("Content-Length", stringWithFormat("%lu", request.HTTPBody().size()));
        addWhenAbsent("Content-Type", "application/x-www-form-urlencoded");
    }
    const unsigned port = url->port() ? *url->port() : (hasPrefixIgnoringASCIICase(target, "https://") ? 443 : 80);
    addWhenAbsent("Host", hostField(*url, port));
    addWhenAbsent("User-Agent", URLConnectionHost::current().userAgentFull());
    return request;
}

std::optional<URLRequest> URLRequest::mutableURLRequestFromStringRequest(std::string_view requestString) {
    return mutableURLRequestFromStringRequest(requestString, URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
}

// --- Object store -------------------------------------------------------------------------------

std::optional<URLRequest> URLRequest::mutableURLRequestForListFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                                 std::string_view ak, std::string_view sk) {
    // "LIST" is the shared builder's own word for a bucket listing: it selects the query form
    // there, and the request itself goes out as a GET.
    return mutableURLRequestFromAmazonS3WithMethod("LIST", bucket, path, {}, "gzip", ak, sk);
}

// The marker travels inside the path: "photos" and "k1" become "photos?marker=k1", which the
// shared builder takes apart again at the "?".
std::optional<URLRequest> URLRequest::mutableURLRequestForListFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                                 std::string_view nextMarker,
                                                                                 std::string_view ak, std::string_view sk) {
    if (nextMarker.empty()) return mutableURLRequestForListFromAmazonS3Bucket(bucket, path, ak, sk);
    // The marker is the last key of the previous page: escaped, so that a key with a space or an
    // "&" neither breaks the URL nor adds a parameter.
    return mutableURLRequestForListFromAmazonS3Bucket(
        bucket, stringWithFormat("%@?marker=%@", path, percentEscapedWithSlash(nextMarker)), ak, sk);
}

std::optional<URLRequest> URLRequest::mutableURLRequestForMetadataFromAmazonS3Bucket(std::string_view bucket,
                                                                                     std::string_view path,
                                                                                     std::string_view ak, std::string_view sk) {
    return mutableURLRequestFromAmazonS3WithMethod("HEAD", bucket, path, {}, "", ak, sk);
}

std::optional<URLRequest> URLRequest::mutableURLRequestForFileFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                                 std::string_view ak, std::string_view sk) {
    return mutableURLRequestFromAmazonS3WithMethod("GET", bucket, path, {}, "", ak, sk);
}

std::optional<URLRequest> URLRequest::mutableURLRequestForPutFromAmazonS3Bucket(std::string_view bucket, std::string_view path,
                                                                                const Bytes& data, std::string_view contentType,
                                                                                std::string_view ak, std::string_view sk) {
    return mutableURLRequestFromAmazonS3WithMethod("PUT", bucket, path, data, contentType, ak, sk);
}

// Signs first and builds the URL afterwards. The type and date handed to the signer have to reach
// the store unchanged in the fields, because the store computes the signature again from them.
// Data and content type may be empty; another empty argument gives nothing.
std::optional<URLRequest> URLRequest::mutableURLRequestFromAmazonS3WithMethod(std::string_view method, std::string_view bucket,
                                                                              std::string_view path, const Bytes& data,
                                                                              std::string_view contentType,
                                                                              std::string_view ak, std::string_view sk) {
    if (method.empty() || bucket.empty() || path.empty() || ak.empty() || sk.empty()) return std::nullopt;
    const bool list = method == "LIST";
    std::optional<std::string_view> extraQuery;
    // Only a listing splits its path: "photos?marker=k1" gives the extra query "marker=k1" and the
    // path "photos". This comes before signing, so the signer's path is without the query. For
    // other methods a "?" stays in the path.
    if (list) {
        if (const std::size_t question = path.find('?'); question != std::string_view::npos) {
            extraQuery = path.substr(question + 1);
            path = path.substr(0, question);
        }
    }

    const std::string dataHash = URLConnection::generateAmazonS3DataHashFromData(data);
    const std::string type = contentType.empty() ? std::string("application/x-www-form-urlencoded; charset=utf-8")
                                                 : std::string(contentType);
    // The clock is read once and the text serves both the signature and the Date field; two
    // readings could fall in different seconds and no longer agree.
    const std::string date = rfc822String(Date::now());
    const std::optional<std::string> authorization =
        URLConnection::generateAmazonS3HeaderValueFromMethod(method, dataHash, type, date, bucket, path, ak, sk);
    if (!authorization) return std::nullopt;

    // The slash goes only after signing, so the signer gets the path with it. In the URL it would
    // make the prefix "/photos", which does not match keys that start with "photos". A path of
    // just "?marker=k1" is empty by now, hence the check before front().
    if (list && !path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::string escapedPath = percentEscaped(path);
    const std::string storeHost = amazonS3Host();

    std::string host;
    std::string urlText;
    // With data the bucket becomes part of the host name; without data it is the first path
    // component under the store's host. The Host field is set from the same variable, so it
    // matches the URL.
    if (!data.empty()) {
        host = stringWithFormat("%@.%@", bucket, storeHost);
        urlText = stringByAppendingURLPathComponent("https://" + host, escapedPath);
    } else if (list) {
        host = storeHost;
        // The extra query comes first: "marker=k1" and "photos" give
        // "marker=k1&delimiter=/&prefix=photos". The delimiter makes the store group the keys
        // below the next slash instead of listing them one by one.
        const std::string query = stringWithFormat("%@delimiter=/&prefix=%@",
                                                   extraQuery ? std::string(*extraQuery) + "&" : std::string(), escapedPath);
        urlText = stringWithFormat("%@?%@", stringByAppendingURLPathComponent("https://" + storeHost, bucket), query);
    } else {
        host = storeHost;
        urlText = stringByAppendingURLPathComponent(stringByAppendingURLPathComponent("https://" + storeHost, bucket),
                                                    escapedPath) + "?";
    }
    std::optional<URL> url = URL::URLWithString(urlText);
    if (!url) return std::nullopt;

    URLRequest request(std::move(*url), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, defaultTimeoutInterval);
    request.setValue(*authorization, "Authorization");
    if (!data.empty()) {
        request.setValue(stringWithFormat("%lu", data.size()), "Content-Length");
        request.setValue(dataHash, "Content-MD5");
    } else {
        request.setValue("0", "Content-Length");
    }
    request.setValue(type, "Content-Type");
    request.setValue(date, "Date");
    request.setValue(host, "Host");
    request.setValue(URLConnectionHost::current().userAgentFull(), "User-Agent");
    request.setHTTPBody(data);
    request.setHTTPMethod(list ? "GET" : std::string(method));
    return request;
}

// --- Home graph ---------------------------------------------------------------------------------

std::optional<URLRequest> URLRequest::mutableURLRequestForPostFromGoogleHomeGraphRequestSyncForAgentUserID(
    std::string_view agentUserID, std::string_view ak) {
    if (agentUserID.empty() || ak.empty()) return std::nullopt;
    std::optional<Bytes> body;
    // Serialization can fail by throwing or by returning nothing; callers see the same empty
    // result for both.
    try {
        body = JSONSerialization::dataWithJSONObject(Dictionary::make({{"agent_user_id", std::string(agentUserID)}}));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!body) return std::nullopt;
    std::optional<URL> url =
        URL::URLWithString(stringWithFormat("https://%@/v1/devices:requestSync?key=%@", googleHomeGraphHost(), ak));
    if (!url) return std::nullopt;
    URLRequest request(std::move(*url), URLRequestCachePolicy::ReloadIgnoringLocalCacheData, defaultTimeoutInterval);
    request.setHTTPMethod("POST");
    request.setHTTPBody(std::move(*body));
    request.setValue("application/json", "Content-Type");
    return request;
}
